// Project workspaces: where the picker opens, the "last used" time and the failure texts.

export const PICKER_WIDTH = 288
export const PICKER_HEIGHT = 368

// The picker stays inside the window, 8 px from its edges.
export function pickerPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(x, width - PICKER_WIDTH)), top: Math.max(8, Math.min(y, height - PICKER_HEIGHT)) }
}

// The back end stores "YYYY-MM-DD HH:MM:SS" in UTC; shown in local time to the minute.
export function lastUsedText(v: string | null | undefined, never: string): string {
  if (!v) return never
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(v))
  const d = m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0))) : new Date(NaN)
  if (Number.isNaN(d.getTime())) return String(v)
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

// The back end's codes a person can act on; anything else keeps its own text.
export function workspaceErrorKey(text: string): string | null {
  if (text.includes('ERROR_NAME_DUPLICATED')) return 'smartFolder.errorNameDuplicated'
  if (text.includes('ERROR_EMPTY_NAME')) return 'smartFolder.errorEmptyName'
  if (text.includes('ERROR_FOLDER_NOT_FOUND')) return 'smartFolder.errorFolderNotFound'
  return null
}

// "@name" opens the workspace of that name; letter case is ignored only when no workspace has
// the name as typed, since "Alpha" and "alpha" may both be active.
export function workspaceNamed<W extends { name: string }>(list: W[], name: string): W | undefined {
  const lower = name.toLowerCase()
  return list.find((w) => w.name === name) ?? list.find((w) => w.name.toLowerCase() === lower)
}
