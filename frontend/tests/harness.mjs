// What the browser checks of the running program share: a runtime root of its own, checks that
// count their failures, and waits that end on a condition.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

// The runtime root is the program's directory: link the program (and what it loads beside
// itself) into a fresh one, with the build's dictionaries.
export function linkRuntimeRoot(binDir, root) {
  for (const name of ['vornix', 'vornix-invoke', 'vornix-pdf-render', 'libpdfium.so', 'libonnxruntime.so.1']) {
    const from = path.join(binDir, name)
    if (fs.existsSync(from)) fs.linkSync(from, path.join(root, name))
  }
  execFileSync('cp', ['-al', path.join(binDir, 'data'), path.join(root, 'data')])
}

// A scratch directory with a fresh runtime root and home, and an empty screenshot directory.
export function scratchRun(prefix, binDir, shotDir) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  const root = path.join(scratch, 'root')
  const home = path.join(scratch, 'home')
  fs.mkdirSync(root)
  fs.mkdirSync(home)
  fs.rmSync(shotDir, { recursive: true, force: true })
  fs.mkdirSync(shotDir, { recursive: true })
  linkRuntimeRoot(binDir, root)
  return { scratch, root, home }
}

let failed = 0
export function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what)
  if (!ok) failed++
}
export const failures = () => failed
export function fail(what) {
  console.log('FAIL ' + what)
  failed++
}

// Every wait ends on a condition; its limit is only how long a loaded machine may take, so it is
// stretched by VX_E2E_SLACK (default 4) and never decides a check by itself running out.
const SLACK = Math.max(1, Number(process.env.VX_E2E_SLACK) || 4)
export async function waitFor(fn, ms, every = 250) {
  const end = Date.now() + ms * SLACK
  for (;;) {
    const v = await fn().catch(() => null)
    if (v) return v
    if (Date.now() > end) return null
    await new Promise((r) => setTimeout(r, every))
  }
}

// The end of a run: the browser and the program stop, the scratch directory goes, and the exit
// code tells whether every check passed.
export async function endRun({ browser, proc, scratch }) {
  if (browser) await browser.close()
  if (proc && proc.exitCode === null) {
    proc.kill('SIGTERM')
    await new Promise((r) => proc.once('exit', r))
  }
  fs.rmSync(scratch, { recursive: true, force: true })
  console.log(failed ? `${failed} check(s) failed` : 'all checks passed')
  process.exit(failed ? 1 : 0)
}
