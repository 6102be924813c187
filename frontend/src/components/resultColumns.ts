// The result list's columns: which ones fit the list's width, and how rows sort by them.

import { unixMillis } from '../api/text'

export type LayoutMode = 'spacious' | 'balanced' | 'compact'
export type SortKey = 'filename' | 'path' | 'created_at' | 'modified_at' | 'size' | 'tags'
export type MetaField = 'path' | 'created' | 'modified' | 'size'
export interface UserColumns { path: boolean; created: boolean; modified: boolean; size: boolean }
export interface ColumnLayout {
  mode: LayoutMode
  file: number
  meta: number
  created: number
  modified: number
  size: number
  metaFields: MetaField[]
}

const MODES: { mode: LayoutMode; from: number; mainMin: number; meta: number }[] = [
  { mode: 'spacious', from: 1120, mainMin: 360, meta: 210 },
  { mode: 'balanced', from: 760, mainMin: 320, meta: 154 },
  { mode: 'compact', from: 0, mainMin: 280, meta: 126 },
]
export const SIDE_PADDING = 16
export const GAP = 8

export function columnLayout(width: number, cols: UserColumns): ColumnLayout {
  const m = MODES.find((x) => width >= x.from) ?? MODES[2]
  const inner = Math.max(0, width - 2 * SIDE_PADDING - 4 * GAP)
  const spacious = m.mode === 'spacious'
  const created = spacious && cols.created ? 90 : 0
  const modified = spacious && cols.modified ? 90 : 0
  const size = spacious && cols.size ? 72 : 0
  // Spacious rows give the times and the size their own columns; narrower ones fold the modified
  // time and the size into the meta column and leave the created time out.
  const metaFields: MetaField[] = spacious
    ? cols.path ? ['path'] : []
    : (['path', 'modified', 'size'] as const).filter((f) => cols[f])
  const left = inner - created - modified - size
  const metaFits = metaFields.length > 0 && left >= m.mainMin + m.meta && !(m.mode === 'compact' && width < 560)
  const meta = metaFits ? m.meta : 0
  return { mode: m.mode, file: Math.max(0, left - meta), meta, created, modified, size, metaFields: metaFits ? metaFields : [] }
}

export const USER_COLUMN_KEYS: Record<MetaField, string> = { path: 'col_path', created: 'col_created', modified: 'col_modified', size: 'col_size' }

export function readUserColumns(storage: Pick<Storage, 'getItem'>): UserColumns {
  const on = (f: MetaField) => storage.getItem(USER_COLUMN_KEYS[f]) !== 'false'
  return { path: on('path'), created: on('created'), modified: on('modified'), size: on('size') }
}

export const META_SORT: Record<MetaField, SortKey> = { path: 'path', created: 'created_at', modified: 'modified_at', size: 'size' }

// A number as the dates show it (seconds or milliseconds); a text is read as a number first.
export function timeValue(v: unknown): number | null {
  if (v === null || v === undefined || v === '') return null
  if (typeof v === 'number') return Number.isFinite(v) ? unixMillis(v) : null
  const s = String(v).trim()
  if (/^-?\d+(\.\d+)?$/.test(s)) return timeValue(Number(s))
  const d = Date.parse(s)
  return Number.isNaN(d) ? null : d
}

export interface SortableRow {
  path: string
  filename?: string
  name?: string
  size?: number
  created_at?: unknown
  modified_at?: unknown
  keywords?: unknown
  [k: string]: unknown
}

// A row's selection key: managed files by id and path, others by path alone. A Windows-form path
// is one file whatever its letter case and separators; a native one keeps both, since "Makefile"
// and "makefile" (or "a\\b" and "a/b") are two files there.
export function rowKey(r: { id: number; path?: unknown }): string {
  const raw = String(r.path ?? '').trim()
  const p = /^[A-Za-z]:|^\\/.test(raw) ? raw.replace(/\\/g, '/').toLowerCase() : raw
  return r.id > 0 ? `managed:${r.id}:${p}` : `path:${p}`
}

// The next page joins the rows held without the ones already there: a file added or changed
// between two page requests moves the others by one, and the page then starts with a row held.
// A managed file is one row by its id, even when it was renamed in between.
export function appendPage<R extends { id: number; path?: unknown }>(held: R[], page: R[]): R[] {
  const key = (r: R) => (r.id > 0 ? r.id : rowKey(r))
  const seen = new Set<number | string>(held.map(key))
  return held.concat(page.filter((r) => !seen.has(key(r))))
}

const collator = new Intl.Collator('zh-CN', { numeric: true })
const nameOf = (r: SortableRow) => String(r.filename || r.name || r.path.split(/[\\/]/).pop() || r.path)
const num = (v: number | null) => (v === null ? -Infinity : v)

function keyCompare(key: SortKey, a: SortableRow, b: SortableRow): number {
  switch (key) {
    case 'filename':
      return collator.compare(nameOf(a), nameOf(b))
    case 'path':
      return collator.compare(a.path, b.path)
    case 'size':
      return num(typeof a.size === 'number' ? a.size : null) - num(typeof b.size === 'number' ? b.size : null)
    case 'created_at':
      return num(timeValue(a.created_at) ?? timeValue(a.modified_at)) - num(timeValue(b.created_at) ?? timeValue(b.modified_at))
    case 'modified_at':
      return num(timeValue(a.modified_at)) - num(timeValue(b.modified_at))
    case 'tags': {
      const words = (r: SortableRow) => (Array.isArray(r.keywords) ? r.keywords.join(' ') : String(r.keywords ?? ''))
      return collator.compare(words(a), words(b))
    }
  }
}

// Ties fall to the filename, then the path; descending reverses the whole comparison.
export function compareRows(key: SortKey, ascending: boolean) {
  return (a: SortableRow, b: SortableRow): number => {
    const c = keyCompare(key, a, b) || collator.compare(nameOf(a), nameOf(b)) || collator.compare(a.path, b.path)
    return ascending ? c : -c
  }
}

// A click on the current key flips the direction; another key starts ascending.
export function nextSort(current: { key: SortKey | null; ascending: boolean }, clicked: SortKey) {
  return current.key === clicked ? { key: clicked, ascending: !current.ascending } : { key: clicked, ascending: true }
}
