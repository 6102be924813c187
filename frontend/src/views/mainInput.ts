// What the text of the query box asks for: a literal search, browsing a local folder, a project
// workspace by name, or nothing the search road can serve.
export type Intent = 'empty' | 'localPathBrowse' | 'smartFolderRef' | 'literalSearch' | 'unsupportedOrInvalid'
export type Validation = 'empty' | 'valid' | 'tooShort' | 'tooLong' | 'controlCharacter' | 'unsupported'
export interface MainInput {
  raw: string
  trimmed: string
  intent: Intent
  normalizedValue: string
  validation: Validation
}

const CONTROL = /[\u0000-\u001f\u007f]/
// The most characters of a workspace name after "@"; the boxes that name a workspace stop there,
// so that every workspace made in them opens from the search box.
export const WORKSPACE_NAME_MAX = 128
const CONTROL_NOT_SPACE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/
const codePoints = (s: string) => [...s].length

function invalid(raw: string, trimmed: string, validation: Validation): MainInput {
  return { raw, trimmed, intent: 'unsupportedOrInvalid', normalizedValue: '', validation }
}

// Which texts are local paths: on Windows a drive (c:, d:foo) or a UNC path (\\srv, //srv); on
// Linux, where the program runs, an absolute path only, so that c:report is search text.
export type PathRules = 'posix' | 'windows'

// A drive path gets the upper-case letter and backslashes; under Windows rules a path of two
// forward slashes becomes a UNC path; any other path stays as typed.
export function normalizeLocalPath(p: string, rules: PathRules = 'posix'): string {
  const drive = /^([A-Za-z]):(.*)$/.exec(p)
  if (drive) {
    let rest = drive[2].replace(/\//g, '\\')
    if (!rest.startsWith('\\')) rest = '\\' + rest
    return drive[1].toUpperCase() + ':' + rest
  }
  if (rules === 'windows' && p.startsWith('//')) return p.replace(/\//g, '\\')
  return p
}

export function classifyInput(raw: string, rules: PathRules = 'posix'): MainInput {
  const trimmed = raw.trim()
  if (!trimmed) return { raw, trimmed, intent: 'empty', normalizedValue: '', validation: 'empty' }
  if (trimmed.startsWith('virtual://')) return invalid(raw, trimmed, 'unsupported')
  const windowsPath = rules === 'windows' && (/^[A-Za-z]:/.test(trimmed) || trimmed.startsWith('\\\\'))
  if (windowsPath || trimmed.startsWith('/')) {
    if (CONTROL.test(trimmed)) return invalid(raw, trimmed, 'controlCharacter')
    if (codePoints(trimmed) > 4096) return invalid(raw, trimmed, 'tooLong')
    return { raw, trimmed, intent: 'localPathBrowse', normalizedValue: normalizeLocalPath(trimmed, rules), validation: 'valid' }
  }
  if (trimmed.startsWith('@')) {
    const name = trimmed.slice(1).trim()
    if (CONTROL.test(name)) return invalid(raw, trimmed, 'controlCharacter')
    if (codePoints(name) > WORKSPACE_NAME_MAX) return invalid(raw, trimmed, 'tooLong')
    return { raw, trimmed, intent: 'smartFolderRef', normalizedValue: name, validation: 'valid' }
  }
  if (CONTROL_NOT_SPACE.test(trimmed)) return invalid(raw, trimmed, 'controlCharacter')
  const text = trimmed
    .replace(/(\S)[\t\r\n]+(?=\S)/g, '$1 ')
    .replace(/[\t\r\n]/g, '')
    .trim()
  if (!text) return { raw, trimmed, intent: 'empty', normalizedValue: '', validation: 'empty' }
  if (codePoints(text) < 2) return invalid(raw, trimmed, 'tooShort')
  if (codePoints(text) > 256) return invalid(raw, trimmed, 'tooLong')
  return { raw, trimmed, intent: 'literalSearch', normalizedValue: text, validation: 'valid' }
}

// The list area's empty state: the library has no file, a query or filter matched nothing, the
// text is too short to search, or the home state with nothing to show.
export type EmptyKind = 'noFiles' | 'noMatch' | 'tooShort' | 'home'
export function emptyKind(input: MainInput, filtered: boolean, libraryFiles: number): EmptyKind {
  if (input.validation === 'tooShort') return 'tooShort'
  if (input.intent !== 'empty' || filtered) return 'noMatch'
  return libraryFiles > 0 ? 'home' : 'noFiles'
}

// The segments of a browsed path, each with the full path up to it: a drive's root, a UNC
// server and share, or the "/" root, then one segment per folder.
export interface PathSegment { label: string; path: string }
export function pathSegments(path: string): PathSegment[] {
  const out: PathSegment[] = []
  const push = (label: string, full: string) => label && out.push({ label, path: full })
  let rest: string[]
  let base: string
  let sep: string
  const drive = /^([A-Za-z]:)\\?(.*)$/.exec(path)
  if (drive) {
    sep = '\\'
    base = drive[1] + '\\'
    push(base, base)
    rest = drive[2].split('\\')
  } else if (path.startsWith('\\\\')) {
    sep = '\\'
    const parts = path.slice(2).split('\\').filter(Boolean)
    base = '\\\\' + parts.slice(0, 2).join('\\')
    push(base, base)
    rest = parts.slice(2)
  } else if (path.startsWith('/')) {
    sep = '/'
    base = '/'
    push('/', '/')
    rest = path.split('/')
  } else return [{ label: path, path }]
  for (const name of rest.filter(Boolean)) {
    base = base.endsWith(sep) ? base + name : base + sep + name
    push(name, base)
  }
  return out
}
