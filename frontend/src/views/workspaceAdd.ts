// Adding outside files to a project workspace: the dropped paths, and the words for a failed
// creation.

// The paths a drop carries: file addresses first, else absolute paths one per line. Blank
// entries and anything that is not a local path are left out.
export function droppedPaths(getData: (type: string) => string): string[] {
  const uris = getData('text/uri-list')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'))
  const fromUris = uris.flatMap((u) => {
    if (!u.startsWith('file://')) return []
    try {
      const url = new URL(u)
      return url.host && url.host !== 'localhost' ? [] : [decodeURIComponent(url.pathname)]
    } catch {
      return []
    }
  })
  if (fromUris.length) return fromUris
  return getData('text/plain')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.startsWith('/'))
}

export function createErrorKey(text: string): string {
  if (text.includes('ERROR_NAME_DUPLICATED')) return 'smartFolder.errorNameDuplicated'
  if (text.includes('ERROR_EMPTY_NAME')) return 'smartFolder.errorEmptyName'
  return 'smartFolder.createFailed'
}
