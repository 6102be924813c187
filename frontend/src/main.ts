import { createApp } from 'vue'
import App from './App.vue'
import { i18n } from './i18n'
import { invoke } from './api/bridge'
import './style.css'
import { formatDate } from './api/text'

// The page's own console output stays silent unless local storage holds "debug".
if (!localStorage.getItem('debug')) {
  for (const k of ['log', 'warn', 'info', 'debug'] as const) console[k] = () => {}
}

// The page never navigates away: links to other places go to the system's opener.
document.addEventListener(
  'click',
  (e) => {
    const a = (e.target as HTMLElement | null)?.closest?.('a[href]') as HTMLAnchorElement | null
    if (!a || a.origin === location.origin) return
    e.preventDefault()
    if (/^(https?:|mailto:|tel:)/i.test(a.href)) invoke('open_external_url', { url: a.href }).catch(() => {})
  },
  true,
)

const app = createApp(App)
app.use(i18n)
app.config.errorHandler = (err, _vm, info) => {
  const msg = String((err as Error)?.message ?? err)
  if (msg.includes('ResizeObserver loop')) return
  const el = document.createElement('div')
  el.className = 'render-error-banner'
  el.textContent = msg + '\n' + ((err as Error)?.stack ?? '') + '\n' + info
  document.body.appendChild(el)
}
app.mount('#app')
// The first date a page formats loads the locale's calendar data (tens of milliseconds): done
// while the page is idle, not when the first results are drawn.
const warmDates = () => formatDate(Date.now(), i18n.global.locale.value)
if ('requestIdleCallback' in window) window.requestIdleCallback(warmDates, { timeout: 2000 })
else setTimeout(warmDates, 200)
