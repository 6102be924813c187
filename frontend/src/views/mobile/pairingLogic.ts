// The pairing panel's and the phone list's plain rules.
import { failureCode } from '../../api/mobileAccessCodes'

export function pairingErrorKey(text: string): string {
  const code = failureCode(text)
  if (code === 'MOBILE_NUMERIC_CONFIRMATION_REQUIRED' || code === 'MOBILE_PAIRING_BUDGET') return 'numericPairing.errors.' + code
  const known = ['MOBILE_PAIRING_EXPIRED', 'MOBILE_PAIRING_PENDING', 'MOBILE_AUTH_BINDING_FAILED', 'MOBILE_KEY_STORAGE_FAILED', 'MOBILE_IDENTITY_CHANGED', 'MOBILE_TRUST_REQUIRED', 'UNAUTHORIZED']
  return 'mobilePairing.errors.' + (known.includes(code) ? code : 'UNKNOWN')
}

export const secondsLeft = (ms: number) => Math.max(0, Math.ceil((Number(ms) || 0) / 1000))

// A peer's key id (unpadded Base64url of 32 bytes) as 8 groups of 8 upper-case hex digits; null
// when it is not exactly that.
export function fingerprintGroups(keyId: string): string[] | null {
  if (typeof keyId !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(keyId)) return null
  const b64 = keyId.replace(/-/g, '+').replace(/_/g, '/') + '='
  let bin: string
  try {
    bin = atob(b64)
  } catch {
    return null
  }
  if (bin.length !== 32) return null
  const back = btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  if (back !== keyId) return null
  const hex = [...bin].map((c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join('').toUpperCase()
  return hex.match(/.{8}/g)!
}

export interface Peer {
  key_id: string
  public_key?: string
  display_name?: string | null
  identity_epoch?: number
  approved_at?: number
  last_authenticated_at?: number | null
}
export interface Binding {
  key_id: string
  identity_epoch?: number
  fingerprint_hash?: string | null
  display_name?: string | null
  last_authenticated_at?: number | null
}
export interface Device {
  id: string
  kind?: string
  displayName?: string
  status?: string
  isCurrent?: boolean
  hasActiveSession?: boolean
  browserFingerprintHash?: string | null
  lastSeenAt?: string
}
export interface Row {
  id: string
  name: string
  device: Device | null
  peer: Peer | null
  state: 'paired' | 'unpaired' | 'unknown'
  lastAuth: number | null
}

// Peers first, each joined to its browser only when exactly one binding and one signed-in browser
// share its fingerprint; then the signed-in browsers no peer claimed.
export function buildRows(devices: Device[] | null, peers: Peer[] | null, bindings: Binding[]): Row[] {
  const browsers = (devices ?? []).filter((d) => d.kind === 'browser' && d.status === 'active' && d.hasActiveSession === true)
  const ps = peers ?? []
  const matched = bindings.filter((b) => ps.some((p) => p.key_id === b.key_id && p.identity_epoch === b.identity_epoch))
  const used = new Set<string>()
  const rows: Row[] = ps.map((p) => {
    const binding = matched.find((b) => b.key_id === p.key_id && b.identity_epoch === p.identity_epoch) ?? null
    const fp = binding?.fingerprint_hash ?? null
    let device: Device | null = null
    if (fp && matched.filter((b) => b.fingerprint_hash === fp).length === 1) {
      const hits = browsers.filter((d) => d.browserFingerprintHash === fp)
      if (hits.length === 1) device = hits[0]
    }
    if (device) used.add(device.id)
    return { id: 'peer:' + p.key_id, name: p.display_name || binding?.display_name || '', device, peer: p, state: 'paired', lastAuth: binding?.last_authenticated_at ?? p.last_authenticated_at ?? null }
  })
  for (const d of browsers) if (!used.has(d.id)) rows.push({ id: 'browser:' + d.id, name: d.displayName ?? '', device: d, peer: null, state: peers && !peers.length ? 'unpaired' : 'unknown', lastAuth: null })
  return rows
}
