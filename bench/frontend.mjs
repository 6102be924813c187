// node bench/frontend.mjs BIN_DIR LIBRARY_DIR QUERY [RUNS]
// The browser front end on a real library: the program indexes LIBRARY_DIR, then Debian's chromium
// opens the front end RUNS times (default 5) and measures first contentful paint from navigation,
// the bytes index.html loads before that paint (gzip-compressed, as a web server would send them),
// and the time from Enter in the search box to the drawn results. Peer in the same run: the time of
// the same search_files call through the bridge without the page. Prints medians; nothing is timed
// inside the unit tests. Last, the result list on a result of 100,000 rows (answered by the
// bench in place of the back end): all pages loaded, then frame times while the view jumps and scrolls.
import { createRequire } from 'node:module'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'))
const { chromium } = require('playwright-core')
const [binDir, library, query, runsArg] = process.argv.slice(2)
if (!binDir || !library || !query) {
  console.error('usage: node bench/frontend.mjs BIN_DIR LIBRARY_DIR QUERY [RUNS]')
  process.exit(2)
}
const runs = Number(runsArg || 5)
const dist = path.join(binDir, '..', 'frontend-dist')
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vornix-bench-'))
const root = path.join(scratch, 'root')
fs.mkdirSync(root)
for (const n of ['vornix', 'vornix-invoke', 'libpdfium.so']) fs.linkSync(path.join(binDir, n), path.join(root, n))
execFileSync('cp', ['-al', path.join(binDir, 'data'), path.join(root, 'data')])
const env = { ...process.env, HOME: path.join(scratch, 'home'), VORNIX_LOG: 'warn' }
delete env.DISPLAY
fs.mkdirSync(env.HOME)
const proc = spawn(path.join(root, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
const cli = (name, args = '{}') => execFileSync(path.join(root, 'vornix-invoke'), [name, args], { env }).toString()

try {
  while (!/Front end:/.test(out)) await sleep(100)
  const bridge = JSON.parse(fs.readFileSync(path.join(root, 'vornix.bridge'), 'utf8'))
  const invoke = async (name, args) => {
    const t0 = performance.now()
    const r = await fetch(`http://127.0.0.1:${bridge.port}/invoke/${name}`, {
      method: 'POST',
      headers: { 'X-Vornix-Token': bridge.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    })
    const body = await r.json()
    return { ms: performance.now() - t0, body }
  }

  const t0 = Date.now()
  cli('add_scan_directory', JSON.stringify({ path: library }))
  // Indexed when no stage of the processing snapshot runs and its counts hold for three polls
  // (files the pipeline holds back for a later retry stay "waiting").
  let quiet = 0
  let last = ''
  let snapshot = null
  while (quiet < 3) {
    await sleep(2000)
    snapshot = JSON.parse(cli('get_processing_status'))
    const tasks = snapshot.tasks ?? []
    const counts = JSON.stringify(tasks.map((t) => [t.kind, t.state, t.completed, t.pending]))
    quiet = tasks.every((t) => t.state !== 'running') && counts === last ? quiet + 1 : 0
    last = counts
  }
  const files = /\d+/.exec(JSON.parse(cli('get_db_status')))?.[0]
  const search = (snapshot.tasks ?? []).find((t) => t.kind === 'search') ?? {}
  console.log(`library: ${files} files, ${search.completed} searchable, ${search.pending} held back, in ${((Date.now() - t0) / 1000).toFixed(1)} s`)

  // The page's own first request: 1000 rows, snippets streamed afterwards.
  const searchArgs = { query, searchMode: 'mixed', page: 1, pageSize: 1000, includeSnippet: false }
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] })
  const fcp = [], drawn = [], bridgeMs = [], preBytes = [], inPage = []
  let hits = 0
  for (let i = 0; i < runs; i++) {
    const url = execFileSync(path.join(root, 'vornix-invoke'), ['--url'], { env }).toString().trim()
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' })
    const page = await context.newPage()
    await page.goto(url, { waitUntil: 'load' })
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0)
    const timing = await page.evaluate(() => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0].startTime
      const nav = performance.getEntriesByType('navigation')[0]
      // The launch redirect counts from the navigation's start, as the user waits for it.
      const early = performance.getEntriesByType('resource').filter((e) => e.startTime < paint).map((e) => new URL(e.name).pathname)
      return { paint, nav: nav ? nav.startTime : 0, early }
    })
    fcp.push(timing.paint)
    let bytes = zlib.gzipSync(fs.readFileSync(path.join(dist, 'index.html'))).length
    for (const p of timing.early) {
      const f = path.join(dist, p)
      if (fs.existsSync(f)) bytes += zlib.gzipSync(fs.readFileSync(f)).length
    }
    preBytes.push(bytes)
    const box = page.getByTestId('search-box')
    await box.fill('qqqqnothingqqqq')
    await box.press('Enter')
    await page.waitForFunction(() => document.querySelectorAll('.result-row').length === 0)
    await box.fill(query)
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const input = document.querySelector('[data-testid="search-box"]')
          let start = 0
          const obs = new MutationObserver(() => {
            if (document.querySelectorAll('.result-row').length > 0) {
              obs.disconnect()
              requestAnimationFrame(() => resolve(performance.now() - start))
            }
          })
          obs.observe(document.body, { childList: true, subtree: true })
          start = performance.now()
          input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
        }),
    )
    drawn.push(ms)
    const request = await page.evaluate(() => {
      const e = performance.getEntriesByType('resource').filter((r) => r.name.includes('/invoke/search_files')).pop()
      return e ? e.responseEnd - e.startTime : 0
    })
    inPage.push(request)
    hits = await page.locator('.result-row').count()
    await context.close()
    bridgeMs.push((await invoke('search_files', searchArgs)).ms)
  }
  const scroll = await scrollRun(browser)
  await browser.close()
  const sizes = { raw: 0, gzip: 0, files: 0 }
  for (const f of fs.readdirSync(dist, { recursive: true })) {
    const p = path.join(dist, f)
    if (!fs.statSync(p).isFile()) continue
    const b = fs.readFileSync(p)
    sizes.files++
    sizes.raw += b.length
    sizes.gzip += zlib.gzipSync(b).length
  }
  console.log(`query "${query}": ${hits} rows drawn`)
  console.log(`first contentful paint: median ${median(fcp).toFixed(0)} ms (runs ${fcp.map((x) => x.toFixed(0)).join(', ')}; target <= 1000)`)
  console.log(`results drawn after Enter: median ${median(drawn).toFixed(0)} ms (runs ${drawn.map((x) => x.toFixed(0)).join(', ')}; target <= 150)`)
  console.log(`of which the page's search_files request: median ${median(inPage).toFixed(0)} ms (runs ${inPage.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`search_files through the bridge: median ${median(bridgeMs).toFixed(0)} ms (runs ${bridgeMs.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`loaded before first paint: ${(median(preBytes) / 1024).toFixed(1)} KB gzipped (target <= 500 KB)`)
  console.log(`100,000-row list: all pages loaded in ${scroll.loadMs} ms; while scrolling ${scroll.frames} frames: median ${scroll.p50} ms, p95 ${scroll.p95} ms, max ${scroll.max} ms a frame; at most ${scroll.rows} rows in the page`)
  console.log(`dist: ${sizes.files} files, ${(sizes.raw / 1024).toFixed(1)} KB, ${(sizes.gzip / 1024).toFixed(1)} KB gzipped`)
} finally {
  proc.kill('SIGTERM')
  await sleep(1500)
  if (proc.exitCode === null) proc.kill('SIGKILL')
  fs.rmSync(scratch, { recursive: true, force: true })
}

async function scrollRun(browser) {
  const TOTAL = 100000
  const probe = 'benchscrollprobe'
  const url = execFileSync(path.join(root, 'vornix-invoke'), ['--url'], { env }).toString().trim()
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' })
  const page = await context.newPage()
  await page.route('**/invoke/search_files', async (route) => {
    const args = JSON.parse(route.request().postData() || '{}')
    if (args.query !== probe) return route.continue()
    const from = (args.page - 1) * args.pageSize
    const items = []
    for (let i = from; i < Math.min(TOTAL, from + args.pageSize); i++)
      items.push({ id: -(i + 1), path: `/bench/d${i % 97}/report-${i}.txt`, filename: `report-${i}.txt`, extension: 'txt', size: 1000 + i, modified_at: 1700000000 + i, snippet: `line ${i} of the <mark>bench</mark> text` })
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([items, TOTAL]) })
  })
  await page.goto(url, { waitUntil: 'load' })
  const box = page.getByTestId('search-box')
  await box.fill(probe)
  await box.press('Enter')
  await page.waitForFunction(() => document.querySelector('[data-testid="result-list"]')?.dataset.loaded === '1000')
  const r = await page.getByTestId('result-list').evaluate(async (el, total) => {
    const frame = () => new Promise((res) => requestAnimationFrame(res))
    const t0 = performance.now()
    while (Number(el.dataset.loaded) < total) {
      const before = Number(el.dataset.loaded)
      el.scrollTop = el.scrollHeight
      while (Number(el.dataset.loaded) === before) await frame()
    }
    const loadMs = Math.round(performance.now() - t0)
    const times = []
    let rows = 0
    let last = await frame()
    // Half the frames jump to far places, half scroll on by a screen.
    for (let i = 0; i < 300; i++) {
      el.scrollTop = i % 2 ? ((i * 7919) % total) * 90 : el.scrollTop + el.clientHeight
      const now = await frame()
      times.push(now - last)
      last = now
      rows = Math.max(rows, el.querySelectorAll('.result-row').length)
    }
    times.sort((a, b) => a - b)
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1)
    return { loadMs, frames: times.length, p50: at(0.5), p95: at(0.95), max: times[times.length - 1].toFixed(1), rows }
  }, TOTAL)
  await context.close()
  return r
}
