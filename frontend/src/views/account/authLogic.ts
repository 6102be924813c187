// The account screens' checks on what the user types, and the mapping of back-end errors to
// catalogue keys. Every check and every command uses the normalised address.
import { errorText } from '../../api/errors'

export function normalizeEmail(v: string): string {
  return (v ?? '').trim().toLowerCase()
}

const utf8Bytes = (s: string) => new TextEncoder().encode(s).length
const LOCAL_ASCII = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~]$/

function localCharOk(ch: string): boolean {
  if (LOCAL_ASCII.test(ch)) return true
  const c = ch.codePointAt(0)!
  return (c >= 0xa1 && c <= 0xd7ff) || (c >= 0xf900 && c <= 0xfdcf) || (c >= 0xfdf0 && c <= 0xffef)
}

export function isIPv4(s: string): boolean {
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255 && (p === '0' || !p.startsWith('0')))
}

export function isIPv6(s: string): boolean {
  const bare = s.replace(/%[A-Za-z0-9._~-]+$/, '')
  if (!bare.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(bare)) return false
  try {
    return new URL('http://[' + bare + ']/').hostname.length > 2
  } catch {
    return false
  }
}

function labelOk(label: string): boolean {
  if (!label || [...label].length > 63 || label.startsWith('-') || label.endsWith('-')) return false
  for (const ch of label) {
    if (/^[A-Za-z0-9_-]$/.test(ch)) continue
    const c = ch.codePointAt(0)!
    if (c < 0xa1 || c > 0xffff || (c >= 0xff01 && c <= 0xff5e)) return false
  }
  return true
}

function domainOk(domain: string): boolean {
  if (!domain || utf8Bytes(domain) > 254) return false
  if (domain.startsWith('[') && domain.endsWith(']')) {
    const inner = domain.slice(1, -1)
    return isIPv4(inner) || isIPv6(inner)
  }
  if (isIPv4(domain) || isIPv6(domain)) return true
  const labels = domain.split('.')
  if (!labels.every(labelOk)) return false
  return !/^\d+$/.test(labels[labels.length - 1])
}

// A plain address: local part, "@", host name or IP address; no display name, no quotes.
export function isValidEmail(raw: string): boolean {
  const v = normalizeEmail(raw)
  if (!v || /[\r\n"]/.test(v) || utf8Bytes(v) > 254) return false
  const at = v.lastIndexOf('@')
  if (at <= 0) return false
  const local = v.slice(0, at)
  const domain = v.slice(at + 1)
  if (utf8Bytes(local) > 64) return false
  if (!local.split('.').every((atom) => atom.length > 0 && [...atom].every(localCharOk))) return false
  return domainOk(domain)
}

export function cutPassword(v: string): string {
  return [...(v ?? '')].slice(0, 20).join('')
}

export function isValidPassword(v: string): boolean {
  const n = [...(v ?? '')].length
  return n >= 8 && n <= 20 && /[A-Za-z]/.test(v) && /[0-9]/.test(v)
}

export function cleanEmailCode(v: string): string {
  return (v ?? '').replace(/\D/g, '').slice(0, 6)
}

export const isValidEmailCode = (v: string) => /^[0-9]{6}$/.test(v ?? '')

const CONTAINS: [string, string][] = [
  ['DEVICE_RECOVERY_EXPIRED', 'deviceRecoveryExpired'],
  ['DEVICE_RECOVERY_INVALID', 'deviceRecoveryInvalid'],
  ['DEVICE_RECOVERY_CONFLICT', 'deviceRecoveryConflict'],
  ['DEVICE_SELECTION_CHANGED', 'deviceSelectionChanged'],
  ['DEVICE_RECOVERY_UNAVAILABLE', 'deviceRecoveryUnavailable'],
  ['INVALID_CREDENTIALS', 'invalidCredentials'],
  ['EMAIL_ALREADY_EXISTS', 'emailExists'],
  ['EMAIL_CODE_INVALID', 'emailCodeInvalid'],
  ['EMAIL_INVALID', 'emailInvalid'],
  ['PASSWORD_WEAK', 'passwordWeak'],
  ['EMAIL_SEND_UNAVAILABLE', 'emailSendUnavailable'],
  ['CAPTCHA_INVALID', 'captchaInvalid'],
  ['AUTH_RATE_LIMITED', 'rateLimited'],
  ['CAPTCHA_BUSY', 'captchaBusy'],
  ['CLIENT_TYPE_NOT_ALLOWED', 'clientTypeNotAllowed'],
  ['TIMEOUT', 'network'],
  ['DEVICE_LIMIT_REACHED', 'deviceLimit'],
  ['CURRENT_DEVICE_REMOVAL_DENIED', 'currentDeviceRemoval'],
  ['NETWORK_ERROR', 'network'],
  ['UNAUTHORIZED', 'unauthorized'],
]

// The key under auth.errors for a command's failure; the first rule that matches wins.
export function authErrorKey(e: unknown): string {
  let text = errorText(e).trim()
  if (text.startsWith('Error: ')) text = text.slice(7)
  if (text.startsWith('LOGOUT_REMOTE_FAILED|')) return 'logoutRemoteFailed'
  if (text.startsWith('LOGOUT_CLEAR_FAILED|')) return 'logoutClearFailed'
  for (const [code, key] of CONTAINS) if (text.includes(code)) return key
  return 'unknown'
}

// Errors after which the puzzle stays: a new one would only be refused again.
export const keepsCaptcha = (key: string) => key === 'rateLimited' || key === 'captchaBusy'

export interface AccountDevice {
  id: string
  kind?: string
  displayName?: string
  platform?: string
  appVersion?: string
  lastSeenAt?: string
  status?: string
  isCurrent?: boolean
  hasActiveSession?: boolean
  browserFingerprintHash?: string | null
}

export function activeDevices(list: unknown): AccountDevice[] {
  return (Array.isArray(list) ? list : []).filter((d): d is AccountDevice => Boolean(d) && typeof d.id === 'string' && d.status === 'active')
}

export const canRemoveDevice = (d: AccountDevice) => d.status === 'active' && !d.isCurrent

// A device's last-seen time: a valid date in local time, an invalid one as its first 19 characters.
export function lastSeenText(v: string | undefined | null, format: (ms: number) => string, never: string): string {
  if (!v) return never
  const ms = Date.parse(v)
  return Number.isFinite(ms) ? format(ms) : String(v).slice(0, 19)
}

// Each chosen device as its name (else id) · platform, then its id; devices apart by a blank line.
export function removalList(devices: AccountDevice[]): string {
  return devices.map((d) => `${d.displayName || d.id} · ${d.platform ?? ''}\n${d.id}`).join('\n\n')
}
