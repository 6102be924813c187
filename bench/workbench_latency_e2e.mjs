// node bench/workbench_latency_e2e.mjs BIN_DIR [FILES] [SHOT_DIR]
// The workbench on a large library, in Debian's chromium: how long after the Enter key the first
// rows are drawn beyond the search_files round trip of the same search (the page's own resource
// timing), and how smoothly the list scrolls through 1,000 rows (frame intervals and long tasks
// of the page). FILES (default 100000) small text files are made in 1,000 folders first.
// Fails when the rows take over 100 ms beyond the round trip (90th percentile) or a long task over
// 50 ms runs while scrolling. VX_PROFILE=1 prints where the page spent its time while scrolling;
// VX_TRACE=1 records Chromium's performance trace of the scroll (scroll-trace.json in SHOT_DIR) and
// prints what the page's main thread did in each task over 16 ms.
import { execFileSync, spawn } from 'node:child_process'
import path from 'node:path'
import { createRequire } from 'node:module'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'))
const { chromium } = require('playwright-core')
const { endRun, fail, scratchRun, waitFor } = await import(path.join(here, '..', 'frontend', 'tests', 'harness.mjs'))

const [binDir, filesArg, shotArg] = process.argv.slice(2)
if (!binDir) {
  console.error('usage: node bench/workbench_latency_e2e.mjs BIN_DIR [FILES] [SHOT_DIR]')
  process.exit(2)
}
const FILES = Number(filesArg) || 100000
const shotDir = shotArg || path.join(binDir, '..', 'workbench-latency')
const { scratch, root, home } = scratchRun('vornix-wblat-', binDir, shotDir)
const library = path.join(home, 'Big')
const { WORDS, makeBigLibrary } = await import(path.join(here, 'big_library.mjs'))
makeBigLibrary(library, FILES)
let t0 = Date.now()

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') }
delete env.DISPLAY
const proc = spawn(path.join(root, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
const invoke = (name, args = '{}') => execFileSync(path.join(root, 'vornix-invoke'), [name, args], { env, maxBuffer: 1 << 28 }).toString().trim()
// The renderer main thread's tasks over `ms` in a trace, each with the events inside it, by name
// (nested events count in full under their own name).
function traceTasks(events, ms) {
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  if (!main) return ['trace: no renderer main thread']
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur !== undefined)
  const tasks = mine.filter((e) => (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') && e.dur > ms * 1000)
  const t0 = Math.min(...mine.map((e) => e.ts))
  return tasks.map((t) => {
    const by = new Map()
    for (const e of mine) if (e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e.name !== t.name) by.set(e.name, (by.get(e.name) ?? 0) + e.dur)
    const top = [...by].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([n, d]) => `${n} ${(d / 1000).toFixed(1)}`)
    return `task at ${((t.ts - t0) / 1000).toFixed(0)} ms: ${(t.dur / 1000).toFixed(1)} ms: ${top.join(', ')}`
  })
}
// Time of the renderer main thread's work by kind, per frame.
function traceShare(events, frames) {
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  if (!main) return 'no renderer main thread'
  const kinds = { script: ['EventDispatch', 'FireAnimationFrame', 'TimerFire', 'FunctionCall'], style: ['UpdateLayoutTree'], layout: ['Layout'], prepaint: ['PrePaint'], paint: ['Paint'], layerize: ['Layerize'], gc: ['MajorGC', 'MinorGC'], parse: ['HTMLDocumentParser::append'], tasks: ['RunTask', 'ThreadControllerImpl::RunTask'] }
  const sums = Object.fromEntries(Object.keys(kinds).map((k) => [k, 0]))
  for (const e of events) {
    if (e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X' || e.dur === undefined) continue
    for (const [k, names] of Object.entries(kinds)) if (names.includes(e.name)) sums[k] += e.dur
  }
  return Object.entries(sums).map(([k, v]) => `${k} ${(v / 1000 / frames).toFixed(2)} ms`).join(', ')
}
const pct = (v, p) => (v.length ? [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.round(p * (v.length - 1)))] : 0)

let browser
let page
try {
  const url = await waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 30000)
  if (!url) throw new Error('no front-end address')
  // The launch address is short-lived: the page opens before the long scan.
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  page = await (await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })).newPage()
  await page.goto(url)
  const skip = page.getByTestId('onboarding-skip')
  if (await waitFor(async () => (await skip.isVisible()) || null, 10000)) await skip.click()
  const box = page.getByTestId('search-box')
  await box.waitFor()
  t0 = Date.now()
  invoke('add_scan_directory', JSON.stringify({ path: library }))
  const settled = await waitFor(async () => {
    const s = JSON.parse(invoke('get_processing_status'))
    const open = s.tasks.filter((x) => x.kind !== 'ocr').reduce((n, x) => n + x.pending, 0)
    return s.total_files >= FILES && open === 0 && s.tasks.every((x) => x.state !== 'running') ? s : null
  }, 1800000, 2000)
  if (!settled) throw new Error('the library was not scanned and indexed in time')
  console.log(`library: scanned and indexed in ${((Date.now() - t0) / 1000).toFixed(1)} s (${settled.total_files} files)`)

  // Enter to the first rows drawn, less the search_files request of that search.
  const beyond = []
  const trips = []
  for (let round = 0; round < 12; round++) {
    const q = `${WORDS[round % WORDS.length]} ${round % 2 ? '' : 'note'}`.trim()
    await box.fill('')
    await box.press('Enter')
    await waitFor(async () => (await page.locator('.result-row').count()) === 0 || null, 10000, 20)
    await box.fill(q)
    const armed = page.evaluate(
      () =>
        new Promise((resolve) => {
          performance.clearResourceTimings()
          let pressed = 0
          document.addEventListener('keydown', (e) => e.key === 'Enter' && !pressed && (pressed = performance.now()), { capture: true })
          const watch = new MutationObserver(() => {
            if (!pressed || !document.querySelector('.result-row')) return
            watch.disconnect()
            requestAnimationFrame(() =>
              setTimeout(() => {
                const r = performance.getEntriesByType('resource').filter((e) => e.name.includes('/invoke/search_files')).pop()
                resolve({ total: performance.now() - pressed, trip: r ? r.responseEnd - r.startTime : null })
              }, 0),
            )
          })
          watch.observe(document.body, { childList: true, subtree: true })
        }),
    )
    await box.press('Enter')
    const r = await armed
    if (round < 2 || r.trip === null) continue // the first rounds warm the caches
    trips.push(r.trip)
    beyond.push(r.total - r.trip)
  }
  const rows = await page.getByTestId('result-list').getAttribute('data-loaded')
  console.log(`search: search_files round trip p50 ${pct(trips, 0.5).toFixed(1)} ms, p90 ${pct(trips, 0.9).toFixed(1)} ms`)
  console.log(`search: Enter to first rows drawn beyond the round trip p50 ${pct(beyond, 0.5).toFixed(1)} ms, p90 ${pct(beyond, 0.9).toFixed(1)} ms, max ${Math.max(...beyond).toFixed(1)} ms (goal <= 100 ms; ${rows} rows loaded)`)
  if (pct(beyond, 0.9) > 100) fail('the rows take more than 100 ms beyond the round trip')
  await page.screenshot({ path: path.join(shotDir, '01-large-result.png') })

  let cdp = null
  if (process.env.VX_PROFILE) {
    cdp = await page.context().newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
  }
  if (process.env.VX_TRACE) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink'] })
  // Scrolling 1,000 rows: one step of rows each frame, the page's long tasks observed meanwhile.
  const scroll = await page.getByTestId('result-list').evaluate(async (el) => {
    const longTasks = []
    const longAt = []
    const started = performance.now()
    const obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => (longTasks.push(e.duration), longAt.push([Math.round(e.startTime - started), Math.round(e.duration)]))))
    obs.observe({ entryTypes: ['longtask'] })
    const frame = () => new Promise((r) => requestAnimationFrame(r))
    const gaps = []
    let last = await frame()
    const rowsToScroll = 1000
    const perFrame = 10
    for (let i = 0; i < rowsToScroll / perFrame; i++) {
      el.scrollTop += perFrame * 90
      const now = await frame()
      gaps.push(now - last)
      last = now
    }
    await new Promise((r) => setTimeout(r, 100))
    obs.disconnect()
    gaps.sort((a, b) => a - b)
    return { frames: gaps.length, p50: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)], max: gaps[gaps.length - 1], longest: Math.max(0, ...longTasks), longTasks: longTasks.length, top: el.scrollTop, longAt, pages: performance.getEntriesByType('resource').filter((e) => e.name.includes('/invoke/') && e.responseEnd > started).map((e) => [e.name.split('/invoke/')[1], Math.round(e.responseEnd - started)]) }
  })
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop')
    const self = new Map()
    const dt = profile.timeDeltas
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    profile.samples.forEach((id, i) => {
      const n = byId.get(id)
      const k = n.callFrame.functionName + ' ' + n.callFrame.url.split('/').pop() + ':' + n.callFrame.lineNumber + ':' + n.callFrame.columnNumber
      self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0) / 1000)
    })
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => v.toFixed(1) + ' ms ' + k).join('\n'))
  }
  if (process.env.VX_TRACE) {
    const trace = await browser.stopTracing()
    fs.writeFileSync(path.join(shotDir, 'scroll-trace.json'), trace)
    const events = JSON.parse(trace.toString()).traceEvents
    for (const line of traceTasks(events, 50)) console.log(line)
    console.log('trace: main thread per scrolled frame: ' + traceShare(events, scroll.frames))
  }
  if (process.env.VX_PROFILE) console.log('long tasks [start, ms] from the scroll start: ' + JSON.stringify(scroll.longAt) + '; answers meanwhile: ' + JSON.stringify(scroll.pages))
  console.log(`scroll: 1,000 rows in ${scroll.frames} frames; frame interval p50 ${scroll.p50.toFixed(1)} ms, p95 ${scroll.p95.toFixed(1)} ms, max ${scroll.max.toFixed(1)} ms; long tasks ${scroll.longTasks} (longest ${scroll.longest.toFixed(0)} ms)`)
  if (scroll.longest > 50) fail('a long task over 50 ms while scrolling')
  await page.screenshot({ path: path.join(shotDir, '02-scrolled.png') })
} catch (e) {
  fail(e && e.stack ? e.stack : String(e))
  if (page) await page.screenshot({ path: path.join(shotDir, 'failed.png') }).catch(() => {})
}
await endRun({ browser, proc, scratch })
