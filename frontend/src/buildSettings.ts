// Addresses of the product's web presence, set when the front end is built (VITE_* variables);
// each has a Chinese and an English page and opens in the system browser.
const env = ((import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {}) as Record<string, string | undefined>

function pick(zh: string | undefined, en: string | undefined, fallback: string) {
  return (locale: string) => ((locale.startsWith('zh') ? zh : en) || fallback + (locale.startsWith('zh') ? 'zh' : 'en'))
}

export const helpUrl = pick(env.VITE_HELP_URL_ZH, env.VITE_HELP_URL_EN, 'https://www.vornix.invalid/help/')
export const privacyUrl = pick(env.VITE_PRIVACY_URL_ZH, env.VITE_PRIVACY_URL_EN, 'https://www.vornix.invalid/privacy/')
export const phoneAppUrl = pick(env.VITE_PHONE_APP_URL_ZH, env.VITE_PHONE_APP_URL_EN, 'https://m.vornix.invalid/')

// Only http and https addresses leave the page.
export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url)
    return u.protocol === 'https:' || u.protocol === 'http:'
  } catch {
    return false
  }
}
