// Every message key the screens name literally must be in both locales of the catalogue.
import fs from 'node:fs'
import path from 'node:path'

function load(file) {
  const text = fs.readFileSync(file, 'utf8').replace(/^\s*export default\s*/m, 'return ')
  return new Function(text)()
}

function has(tree, key) {
  let node = tree
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !(part in node)) return false
    node = node[part]
  }
  return typeof node === 'string'
}

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name)
    if (e.isDirectory()) return e.name === 'i18n' ? [] : sources(p)
    return /\.(vue|ts)$/.test(e.name) ? [p] : []
  })
}

function paths(tree, prefix = '') {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : paths(v, prefix + k + '.')))
}

// Both locales hold the same tree of keys: the keys one has and the other lacks.
export function localeDifferences(srcDir) {
  const en = new Set(paths(load(path.join(srcDir, 'i18n/en-US.ts'))))
  const zh = new Set(paths(load(path.join(srcDir, 'i18n/zh-CN.ts'))))
  return [...[...en].filter((k) => !zh.has(k)).map((k) => 'zh-CN lacks ' + k), ...[...zh].filter((k) => !en.has(k)).map((k) => 'en-US lacks ' + k)]
}

// The catalogue's key tree is fixed (tests/catalogue-keys.txt). Four groups exist only here: the
// in-page folder chooser that stands in for the desktop's folder dialog, the controls of the
// program's own image viewer, what the browser's front end may not read (the file scope), and a
// folder watched but for some folders below it (inotify watches each folder on its own).
export const PLATFORM_GROUPS = ['scandir.chooser.', 'viewer.image.', 'main.fileScope.', 'scandir.linuxWatch.']

export function keysOutsideTree(srcDir) {
  const tree = new Set(fs.readFileSync(path.join(srcDir, '..', 'tests', 'catalogue-keys.txt'), 'utf8').split('\n').filter(Boolean))
  return paths(load(path.join(srcDir, 'i18n/en-US.ts'))).filter((k) => !tree.has(k) && !PLATFORM_GROUPS.some((g) => k.startsWith(g)))
}

export function catalogueSize(srcDir) {
  return paths(load(path.join(srcDir, 'i18n/en-US.ts'))).length
}

export function catalogueNamespaces(srcDir) {
  return Object.keys(load(path.join(srcDir, 'i18n/en-US.ts')))
}

// Keys passed as a whole string literal to t(), $t() or i18n.global.t().
export function missingKeys(srcDir) {
  const locales = { 'en-US': load(path.join(srcDir, 'i18n/en-US.ts')), 'zh-CN': load(path.join(srcDir, 'i18n/zh-CN.ts')) }
  const used = new Map()
  for (const file of sources(srcDir)) {
    const text = fs.readFileSync(file, 'utf8')
    for (const m of text.matchAll(/(?<![\w$.])\$?t\(\s*(['"])([A-Za-z][\w-]*(?:\.[\w-]+)+)\1\s*[,)]/g)) {
      if (!used.has(m[2])) used.set(m[2], path.relative(srcDir, file))
    }
  }
  const missing = []
  for (const [key, file] of used) for (const [loc, tree] of Object.entries(locales)) if (!has(tree, key)) missing.push(`${loc}:${key} (${file})`)
  return { used: used.size, missing }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const r = missingKeys(process.argv[2])
  console.log(`${r.used} keys used, ${r.missing.length} missing`)
  for (const m of r.missing) console.log('  ' + m)
  process.exit(r.missing.length ? 1 : 0)
}
