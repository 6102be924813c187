import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served by the program's own bridge: no development server settings are needed.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    // The entry page must carry no inline module preload helper: the policy admits scripts by hash.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    sourcemap: false,
  },
})
