import { cpSync } from 'node:fs'
import { join } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// pdf.js loads its CMaps, standard fonts, colour profiles and decoders at run time: they are
// served as the program's own assets under /pdfjs/, never fetched from elsewhere.
function pdfjsAssets(): Plugin {
  return {
    name: 'pdfjs-assets',
    apply: 'build',
    writeBundle(options) {
      const out = options.dir ?? 'dist'
      for (const dir of ['cmaps', 'standard_fonts', 'wasm', 'iccs']) {
        cpSync(join('node_modules/pdfjs-dist', dir), join(out, 'pdfjs', dir), { recursive: true })
      }
    },
  }
}

// The page is served by the program's own bridge: no development server settings are needed.
export default defineConfig({
  plugins: [vue(), pdfjsAssets()],
  base: '/',
  build: {
    // The program's page runs in a current Chromium; pdf.js needs newer syntax than the default.
    target: 'es2022',
    // The entry page must carry no inline module preload helper: the policy admits scripts by hash.
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    sourcemap: false,
  },
})
