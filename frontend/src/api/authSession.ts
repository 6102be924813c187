// The signed-in session as the back end reports it, shared by the shell and the account screens.
// Refreshes carry sequence numbers: only the latest applies its answer and clears "pending".
import { reactive } from 'vue'
import { invoke, listen } from './bridge'

export interface AuthSession {
  accountStatus?: string
  userId?: string
  email?: string
  deviceId?: string
  serverBaseUrl?: string
  accessTokenExpiresAt?: number
  lastLoginAt?: number
  lastSyncAt?: number
}

export const auth = reactive({ session: null as AuthSession | null, pending: false, error: false, revision: 0 })

export const isSignedIn = (s: AuthSession | null | undefined): s is AuthSession => Boolean(s && typeof s.email === 'string' && s.email)

let seq = 0
let subscribed = false

// Applies a session a screen already holds (after sign-in or sign-out), without a round trip.
export function setSession(s: AuthSession | null) {
  seq++
  const before = auth.session?.userId ?? null
  auth.session = s && typeof s === 'object' ? s : null
  auth.pending = false
  if ((auth.session?.userId ?? null) !== before) auth.revision++
}

export async function refreshAuthSession(): Promise<AuthSession | null> {
  if (!subscribed) {
    subscribed = true
    listen('auth-session-changed', () => void refreshAuthSession())
  }
  const mine = ++seq
  auth.pending = true
  auth.error = false
  try {
    const s = await invoke<AuthSession | null>('get_auth_session')
    if (mine === seq) {
      const before = auth.session?.userId ?? null
      auth.session = s && typeof s === 'object' ? s : null
      if ((auth.session?.userId ?? null) !== before) auth.revision++
    }
  } catch (e) {
    console.warn('get_auth_session', e)
    if (mine === seq) {
      if (auth.session) auth.revision++
      auth.session = null
      auth.error = true
    }
  } finally {
    if (mine === seq) auth.pending = false
  }
  return auth.session
}
