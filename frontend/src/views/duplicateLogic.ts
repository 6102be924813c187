// Page arithmetic, progress texts and sizes of the duplicate files screen.
export const GROUP_PAGE = 50
export const FILE_PAGE = 100
export const FILE_CACHE = 6

export function totalPages(count: number, size: number): number {
  return Math.max(1, Math.ceil(Math.max(0, count || 0) / size))
}

export function pageOfCursor(cursor: number, size: number): number {
  return Math.floor(cursor / size) + 1
}

// Page numbers typed by the user are clamped; 0 or a non-number means page 1.
export function cursorOfPage(requested: unknown, count: number, size: number): number {
  const n = Math.trunc(Number(requested))
  const asked = !Number.isFinite(n) || n === 0 ? 1 : n
  return (Math.min(totalPages(count, size), Math.max(1, asked)) - 1) * size
}

export function progressText(message: string | undefined, t: (k: string, a?: Record<string, unknown>) => string): string {
  const m = message ?? ''
  if (m.startsWith('MSG_COMPARING|')) {
    const [, name = '', count = ''] = m.split('|')
    return t('duplicates.msgComparing', { name, count })
  }
  if (m === 'MSG_GATHERING') return t('duplicates.msgGathering')
  if (m === 'MSG_DONE') return t('duplicates.msgAnalysisDone')
  return m === '' ? t('duplicates.analyzing') : m
}

export function dupSize(n: number | null | undefined): string {
  const v = Math.max(0, Number(n) || 0)
  if (v < 1024) return v + '\u00a0B'
  if (v < 1024 ** 2) return (v / 1024).toFixed(1) + '\u00a0KB'
  if (v < 1024 ** 3) return (v / 1024 ** 2).toFixed(1) + '\u00a0MB'
  return (v / 1024 ** 3).toFixed(2) + '\u00a0GB'
}

export const GROUP_GUESS = 88
export const GROUP_GAP = 12
export const FILE_ROW = 64
export const FILE_ROWS_DRAWN = 18

export interface GroupWindow {
  // Drawn groups [start, end), the visible ones [first, last], and the heights the spacers stand for.
  start: number
  end: number
  first: number
  last: number
  above: number
  below: number
}

// Visible groups run from the first whose bottom reaches the scroll position until their heights
// pass the viewport; three more are drawn on each side.
export function groupWindow(heights: number[], scrollTop: number, viewport: number): GroupWindow {
  const n = heights.length
  if (!n) return { start: 0, end: 0, first: 0, last: -1, above: 0, below: 0 }
  const view = viewport > 0 ? viewport : 600
  const limit = scrollTop + Math.max(view, GROUP_GUESS)
  let y = 0
  let first = -1
  let last = n - 1
  for (let i = 0; i < n; i++) {
    const bottom = y + heights[i]
    if (first < 0 && bottom >= scrollTop) first = i
    if (first >= 0 && bottom >= limit) {
      last = i
      break
    }
    y = bottom
  }
  if (first < 0) first = last = n - 1
  const start = Math.max(0, first - 3)
  const end = Math.min(n, last + 4)
  let above = 0
  let below = 0
  for (let i = 0; i < start; i++) above += heights[i]
  for (let i = end; i < n; i++) below += heights[i]
  return { start, end, first, last, above, below }
}

// Rows of one group's file page: 18 at a time, from 3 rows above the first visible one.
export function fileWindow(scrollTop: number, count: number): [number, number] {
  const start = Math.max(0, Math.min(Math.floor(scrollTop / FILE_ROW) - 3, count - 1))
  return [start, Math.min(count, start + FILE_ROWS_DRAWN)]
}
