// node bench/watch_limit_e2e.mjs BIN_DIR SHOT_DIR
// The watcher past the inotify watch limit, through the running program and its front end. The
// machine's limit is shared and stays as it is: a preloaded shim makes inotify_add_watch fail
// with ENOSPC after a few watches and shows that number as fs.inotify.max_user_watches. Checks
// the log line, the processing status's health, the status bar and the folder manager, with a
// screenshot of each screen.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'))
const { chromium } = require('playwright-core')
const { check, endRun, fail, scratchRun, waitFor } = await import(path.join(here, '..', 'frontend', 'tests', 'harness.mjs'))

const [binDir, shotDir] = process.argv.slice(2)
if (!binDir || !shotDir) {
  console.error('usage: node bench/watch_limit_e2e.mjs BIN_DIR SHOT_DIR')
  process.exit(2)
}
const LIMIT = 4
const { scratch, root, home } = scratchRun('vornix-watchlimit-', binDir, shotDir)
const library = path.join(home, 'Deep')
for (let i = 0; i < 12; i++) {
  fs.mkdirSync(path.join(library, `d${i}`, 'inner'), { recursive: true })
  fs.writeFileSync(path.join(library, `d${i}`, 'inner', `note${i}.txt`), `watch limit note ${i}\n`)
}

const shim = path.join(scratch, 'watchlimit.c')
fs.writeFileSync(
  shim,
  `#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int added;
int inotify_add_watch(int fd, const char *p, uint32_t mask) {
  static int (*real)(int, const char *, uint32_t);
  if (!real) real = (int (*)(int, const char *, uint32_t))dlsym(RTLD_NEXT, "inotify_add_watch");
  if (__atomic_add_fetch(&added, 1, __ATOMIC_RELAXED) > ${LIMIT}) { errno = ENOSPC; return -1; }
  return real(fd, p, mask);
}
FILE *fopen(const char *p, const char *m) {
  static FILE *(*real)(const char *, const char *);
  static char limit[] = "${LIMIT}\\n";
  if (!real) real = (FILE * (*)(const char *, const char *))dlsym(RTLD_NEXT, "fopen");
  if (strcmp(p, "/proc/sys/fs/inotify/max_user_watches") == 0) return fmemopen(limit, strlen(limit), "r");
  return real(p, m);
}
`,
)
const so = path.join(scratch, 'watchlimit.so')
execFileSync('cc', ['-shared', '-fPIC', '-O1', '-o', so, shim, '-ldl'])

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), LD_PRELOAD: so }
delete env.DISPLAY
const proc = spawn(path.join(root, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
const cliEnv = { ...env }
delete cliEnv.LD_PRELOAD
const invoke = (name, args = '{}') => execFileSync(path.join(root, 'vornix-invoke'), [name, args], { env: cliEnv }).toString().trim()
const readLog = () => fs.readdirSync(path.join(root, 'logs')).map((f) => fs.readFileSync(path.join(root, 'logs', f), 'utf8')).join('')
let browser
try {
  const url = await waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 30000)
  if (!url) throw new Error('no front-end address')
  invoke('add_scan_directory', JSON.stringify({ path: library }))
  const TEXT = `inotify watch limit reached (fs.inotify.max_user_watches = ${LIMIT})`
  const logged = await waitFor(async () => readLog().includes(TEXT) || null, 30000)
  check(Boolean(logged) && !readLog().includes('No space left on device'), 'the log names the watch limit: ' + JSON.stringify(TEXT))
  const health = await waitFor(async () => {
    const h = JSON.parse(invoke('get_processing_status')).health
    return h.level === 'degraded' && (h.reasonDetails?.WATCHER_PATH_UNAVAILABLE ?? '').includes(TEXT) ? h : null
  }, 30000)
  check(Boolean(health), 'the processing status reports the watcher degraded with its reason: ' + JSON.stringify(health))

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  const page = await (await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })).newPage()
  await page.goto(url)
  const skip = page.getByTestId('onboarding-skip')
  if (await waitFor(async () => (await skip.isVisible()) || null, 10000)) await skip.click()
  const bar = await waitFor(async () => ((await page.getByTestId('health-summary').count()) ? page.getByTestId('health-summary').innerText() : null), 30000)
  check(Boolean(bar) && bar.includes('Some services are unavailable') && bar.includes('Some folders are not being watched'), 'the status bar shows the degraded watcher: ' + JSON.stringify(bar))
  await page.getByTestId('health-summary').click()
  const detail = await waitFor(async () => ((await page.getByTestId('health-detail').count()) ? page.getByTestId('health-detail').first().innerText() : null), 10000)
  check(Boolean(detail) && detail.includes(TEXT), 'the processing panel gives the reason: ' + JSON.stringify(detail))
  await page.screenshot({ path: path.join(shotDir, '01-status-degraded.png') })
  await page.keyboard.press('Escape')
  await page.locator('[data-nav="directories"]').click()
  const state = await waitFor(async () => {
    const el = page.locator(`[data-dir="${library}"] [data-testid="dir-state"]`)
    const txt = (await el.count()) ? await el.innerText() : ''
    return txt.includes('Watching for changes, except some folders below it') ? txt : null
  }, 15000)
  check(Boolean(state) && state.includes(TEXT), 'the folder manager shows the folder as watched but for some folders below it, with the reason: ' + JSON.stringify(state))
  await page.screenshot({ path: path.join(shotDir, '02-folder-partly-watched.png') })
} catch (e) {
  fail(e && e.stack ? e.stack : String(e))
}
await endRun({ browser, proc, scratch })
