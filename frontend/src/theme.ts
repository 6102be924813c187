import { reactive } from 'vue'
import { invoke } from './api/bridge'
import { THEME_KEY } from './i18n'

export const PALETTES = [
  { id: 'petrol-light', scheme: 'light' }, { id: 'sage-light', scheme: 'light' }, { id: 'silver-light', scheme: 'light' },
  { id: 'nova-light', scheme: 'light' }, { id: 'rose-light', scheme: 'light' }, { id: 'aurum-light', scheme: 'light' },
  { id: 'ink-dark', scheme: 'dark' }, { id: 'graphite-dark', scheme: 'dark' }, { id: 'silver-dark', scheme: 'dark' },
  { id: 'nova-dark', scheme: 'dark' }, { id: 'rose-dark', scheme: 'dark' }, { id: 'aurum-dark', scheme: 'dark' },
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
