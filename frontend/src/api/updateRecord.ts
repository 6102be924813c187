// The record of an "update_ready" event. Members of the wrong type read as absent, so a damaged
// event never starts an installer it does not name.
export interface UpdateInfo {
  version: string
  notes: string
  installer_path: string | null
}

export function readUpdateRecord(payload: unknown): UpdateInfo {
  const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  const path = text(p.installer_path)
  return { version: text(p.version), notes: text(p.notes), installer_path: path.trim() ? path : null }
}
