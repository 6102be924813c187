import { createI18n } from 'vue-i18n'
import enUS from './en-US'
import zhCN from './zh-CN'

export const TITLE_ZH = 'Vornix Sorvel，真正懂你找文件的方式'
export const TITLE_EN = 'Vornix, built around the way you look for files'
export const LOCALE_KEY = 'vornix-locale'
export const THEME_KEY = 'vornix-theme'
export type Locale = 'zh-CN' | 'en-US'

// Stored choice first; else the web view's language: any Chinese tag is zh-CN, the rest en-US.
export function initialLocale(): Locale {
  const stored = localStorage.getItem(LOCALE_KEY)
  if (stored === 'zh-CN' || stored === 'en-US') return stored
  return (navigator.language || '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US'
}

export function titleFor(locale: string): string {
  return locale === 'zh-CN' ? TITLE_ZH : TITLE_EN
}

export const i18n = createI18n({
  legacy: false,
  locale: initialLocale(),
  fallbackLocale: 'en-US',
  missingWarn: false,
  fallbackWarn: false,
  messages: { 'en-US': enUS, 'zh-CN': zhCN },
})
