// The incoming-files widget's plain rules: periods, the month grid, folder identity, sources.
export type View = 'week' | 'month' | 'year'

// Watched folders are compared after trimming and dropping one trailing "/". Paths on this system
// are case-sensitive and "\" belongs to a name, so neither is folded.
export function sameFolderKey(p: string): string {
  const t = p.trim()
  return t.length > 1 && t.endsWith('/') ? t.slice(0, -1) : t
}

// The shown period, in local time, from its first millisecond to its last.
export function periodRange(view: View, anchor: Date): { start: Date; end: Date } {
  const y = anchor.getFullYear()
  const m = anchor.getMonth()
  if (view === 'year') return { start: new Date(y, 0, 1), end: new Date(y, 11, 31, 23, 59, 59, 999) }
  if (view === 'month') return { start: new Date(y, m, 1), end: new Date(y, m + 1, 0, 23, 59, 59, 999) }
  const start = new Date(y, m, anchor.getDate() - anchor.getDay())
  return { start, end: new Date(start.getFullYear(), start.getMonth(), start.getDate() + 6, 23, 59, 59, 999) }
}

// The 42 days of a month grid: the end of the month before, the month, the start of the next.
export function monthGrid(anchor: Date): Date[] {
  const first = new Date(anchor.getFullYear(), anchor.getMonth(), 1)
  const start = new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay())
  return Array.from({ length: 42 }, (_, i) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + i))
}

export function sourceAppName(v: unknown, unknown: string): string {
  if (typeof v === 'string' && v) return v
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>
    if (typeof o.Custom === 'string' && o.Custom) return o.Custom
    const keys = Object.keys(o)
    if (keys.length === 1) return keys[0]
  }
  return unknown
}
