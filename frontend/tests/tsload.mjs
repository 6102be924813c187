// Loads a plain TypeScript module of the front end (and the relative modules it imports) into
// node by transpiling it with the project's own TypeScript: the logic tests run without a bundler.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '..', 'package.json'))
const ts = require('typescript')
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vornix-tsload-'))
process.on('exit', () => fs.rmSync(out, { recursive: true, force: true }))
const done = new Map()

function emit(file) {
  if (done.has(file)) return done.get(file)
  const target = path.join(out, path.relative(path.join(here, '..'), file)).replace(/\.ts$/, '.mjs')
  done.set(file, target)
  const source = fs.readFileSync(file, 'utf8')
  let js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 } }).outputText
  js = js.replace(/(from\s+|import\s*\(\s*)(['"])(\.{1,2}\/[^'"]+)\2/g, (m, lead, q, spec) => {
    const dep = path.resolve(path.dirname(file), spec.endsWith('.ts') ? spec : spec + '.ts')
    const emitted = emit(dep)
    const rel = path.relative(path.dirname(target), emitted)
    return lead + q + (rel.startsWith('.') ? rel : './' + rel) + q
  })
  fs.mkdirSync(path.dirname(target), { recursive: true })
  fs.writeFileSync(target, js)
  return target
}

export async function loadTs(relative) {
  return import(pathToFileURL(emit(path.resolve(here, '..', relative))).href)
}
