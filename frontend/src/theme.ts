import { reactive } from 'vue'
import { invoke } from './api/bridge'
import { THEME_KEY } from './i18n'

// Each palette with its three preview colours (background, primary, accent) as style.css sets them.
export const PALETTES = [
  { id: 'petrol-light', scheme: 'light', preview: { bg: '#f4f7f6', primary: '#0f766e', accent: '#f97316' } },
  { id: 'sage-light', scheme: 'light', preview: { bg: '#f6f7f2', primary: '#2f7d57', accent: '#d97706' } },
  { id: 'silver-light', scheme: 'light', preview: { bg: '#f5f6f8', primary: '#0066cc', accent: '#ff9f0a' } },
  { id: 'nova-light', scheme: 'light', preview: { bg: '#f6f9ff', primary: '#2563eb', accent: '#06b6d4' } },
  { id: 'rose-light', scheme: 'light', preview: { bg: '#fbf4f7', primary: '#be185d', accent: '#ca8a04' } },
  { id: 'aurum-light', scheme: 'light', preview: { bg: '#fbf6ec', primary: '#92400e', accent: '#1c1917' } },
  { id: 'ink-dark', scheme: 'dark', preview: { bg: '#0f1417', primary: '#2dd4bf', accent: '#fb923c' } },
  { id: 'graphite-dark', scheme: 'dark', preview: { bg: '#151719', primary: '#38bdf8', accent: '#f59e0b' } },
  { id: 'silver-dark', scheme: 'dark', preview: { bg: '#1c1c1e', primary: '#0a84ff', accent: '#ff9f0a' } },
  { id: 'nova-dark', scheme: 'dark', preview: { bg: '#07111f', primary: '#22d3ee', accent: '#a78bfa' } },
  { id: 'rose-dark', scheme: 'dark', preview: { bg: '#1b1018', primary: '#f472b6', accent: '#fbbf24' } },
  { id: 'aurum-dark', scheme: 'dark', preview: { bg: '#12100b', primary: '#f5c451', accent: '#d4af37' } },
] as const
type Mode = 'light' | 'dark' | 'auto'
interface ThemeSetting { mode: Mode; lightPaletteId: string; darkPaletteId: string }
const DEFAULT: ThemeSetting = { mode: 'auto', lightPaletteId: 'petrol-light', darkPaletteId: 'ink-dark' }

function schemeOf(id: string) {
  return PALETTES.find((p) => p.id === id)?.scheme
}

export function readTheme(raw: string | null): ThemeSetting {
  if (!raw) return { ...DEFAULT }
  if (raw === 'light' || raw === 'dark' || raw === 'auto') return { ...DEFAULT, mode: raw }
  try {
    const v = JSON.parse(raw)
    return {
      mode: v.mode === 'light' || v.mode === 'dark' || v.mode === 'auto' ? v.mode : 'auto',
      lightPaletteId: schemeOf(v.lightPaletteId) === 'light' ? v.lightPaletteId : DEFAULT.lightPaletteId,
      darkPaletteId: schemeOf(v.darkPaletteId) === 'dark' ? v.darkPaletteId : DEFAULT.darkPaletteId,
    }
  } catch {
    return { ...DEFAULT }
  }
}

export const theme = reactive<ThemeSetting>(readTheme(localStorage.getItem(THEME_KEY)))
const media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null

export function applyTheme(persist: boolean) {
  const scheme = theme.mode === 'auto' ? (media?.matches ? 'dark' : 'light') : theme.mode
  const palette = scheme === 'dark' ? theme.darkPaletteId : theme.lightPaletteId
  const root = document.documentElement
  root.setAttribute('data-theme', palette)
  root.setAttribute('data-theme-mode', theme.mode)
  root.setAttribute('data-color-scheme', schemeOf(palette) ?? 'light')
  if (persist) localStorage.setItem(THEME_KEY, JSON.stringify({ ...theme }))
  invoke('set_window_theme', { theme: schemeOf(palette) ?? 'light' }).catch(() => {})
}

export function setMode(mode: Mode) {
  theme.mode = mode
  applyTheme(true)
}

export function setPalette(id: string) {
  const s = schemeOf(id)
  if (s === 'light') theme.lightPaletteId = id
  else if (s === 'dark') theme.darkPaletteId = id
  else return
  applyTheme(true)
}

media?.addEventListener('change', () => applyTheme(false))
