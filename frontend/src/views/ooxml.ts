// Reading Office packages in the page: JSZip for the package, the browser's XML parser (which
// loads no external entities) for its parts, with a cap on the size of one part.
import type JSZip from 'jszip'

export const REL_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
const MAX_PART_BYTES = 64 * 1024 * 1024

export function parseXml(text: string): Document {
  const doc = new DOMParser().parseFromString(text, 'application/xml')
  if (doc.getElementsByTagName('parsererror').length) throw new Error('damaged package part')
  return doc
}

export const byLocal = (root: Document | Element, name: string): Element[] => Array.from(root.getElementsByTagNameNS('*', name))

// A part as XML, null when the package has no such part.
export async function readPart(zip: JSZip, path: string): Promise<Document | null> {
  const f = zip.file(path)
  if (!f) return null
  const size = (f as unknown as { _data?: { uncompressedSize?: number } })._data?.uncompressedSize
  if (size !== undefined && size > MAX_PART_BYTES) throw new Error('package part too large')
  return parseXml(await f.async('string'))
}

// A relationship target, relative to the part that names it, as a path inside the package.
export function resolvePartPath(base: string, target: string): string {
  const t = target.replace(/\\/g, '/')
  if (t.startsWith('/')) return t.slice(1)
  const out = base.split('/').slice(0, -1)
  for (const p of t.split('/')) {
    if (p === '..') out.pop()
    else if (p !== '.' && p !== '') out.push(p)
  }
  return out.join('/')
}
