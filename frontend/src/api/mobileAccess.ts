// The phone-access status as the back end reports it, shared by the phone link tab and the status
// bar (each keeps a tracker of its own). Refreshes carry sequence numbers: only the latest counts.
import { reactive } from 'vue'
import { invoke, listen } from './bridge'
export { failureCode, mobileErrorKey } from './mobileAccessCodes'

export interface MobileAccessStatus {
  enabled: boolean
  available: boolean
  allowServerRelay: boolean
  directoryIds: number[]
  errorCode?: string | null
  warning: boolean
}

export type RefreshOutcome = { kind: 'applied'; status: MobileAccessStatus } | { kind: 'failed' } | { kind: 'superseded' }

function readStatus(v: unknown): MobileAccessStatus | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  return {
    enabled: o.enabled === true,
    available: o.available === true,
    allowServerRelay: o.allowServerRelay !== false,
    directoryIds: Array.isArray(o.directoryIds) ? o.directoryIds.filter((n): n is number => typeof n === 'number') : [],
    errorCode: typeof o.errorCode === 'string' ? o.errorCode : null,
    warning: o.warning === true,
  }
}

export function createStatusTracker() {
  const state = reactive({ status: null as MobileAccessStatus | null, refreshError: false })
  let seq = 0
  let discarded = false
  const refresh = async (): Promise<RefreshOutcome> => {
    const mine = ++seq
    try {
      const s = readStatus(await invoke('get_mobile_access_status'))
      if (discarded || mine !== seq) return { kind: 'superseded' }
      if (!s) throw new Error('unreadable status')
      state.status = s
      state.refreshError = false
      return { kind: 'applied', status: s }
    } catch (e) {
      if (discarded || mine !== seq) return { kind: 'superseded' }
      console.warn('get_mobile_access_status', e)
      state.refreshError = true
      return { kind: 'failed' }
    }
  }
  const onFocus = () => void refresh()
  const onVisible = () => document.visibilityState === 'visible' && void refresh()
  window.addEventListener('focus', onFocus)
  document.addEventListener('visibilitychange', onVisible)
  let unlisten: (() => void) | null = null
  try {
    unlisten = listen('mobile-access-status-changed', () => void refresh())
  } catch {
    state.refreshError = true
  }
  void refresh()
  return {
    state,
    refresh,
    discard() {
      discarded = true
      window.removeEventListener('focus', onFocus)
      document.removeEventListener('visibilitychange', onVisible)
      unlisten?.()
    },
  }
}

// The phone web page as a QR code: an SVG data address, level M, 4 modules of margin, 176 px.
export async function qrDataUrl(text: string): Promise<string> {
  const QR = await import('qrcode')
  const svg = await QR.toString(text, { type: 'svg', errorCorrectionLevel: 'M', margin: 4, width: 176 })
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg)
}
