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
    return t('duplicates.comparing', { name, count })
  }
  if (m === 'MSG_GATHERING') return t('duplicates.gathering')
  if (m === 'MSG_DONE') return t('duplicates.analysisDone')
  return m === '' ? t('duplicates.analyzing') : m
}

export function dupSize(n: number | null | undefined): string {
  const v = Math.max(0, Number(n) || 0)
  if (v < 1024) return v + ' B'
  if (v < 1024 ** 2) return (v / 1024).toFixed(1) + ' KB'
  if (v < 1024 ** 3) return (v / 1024 ** 2).toFixed(1) + ' MB'
  return (v / 1024 ** 3).toFixed(2) + ' GB'
}
