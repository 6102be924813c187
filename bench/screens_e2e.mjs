// node bench/screens_e2e.mjs BIN_DIR [FILES] [SHOT_DIR]
// The account, phone, workspace and widget screens in Debian's chromium, in two runs of the program:
// 1. Recent Topics with the knowledge interface on: a small library of two projects is mined, the
//    market offers "Recent Topics", its card draws the mined topics and a topic opens its view, in
//    both locales (a screenshot each).
// 2. On a library of FILES (default 100,000) small files, signed in at the https fake of the web
//    service: how long each of seven screens takes from its click to drawn with its commands
//    answered, beside the sum of those commands' bridge round trips in the same click (the page's
//    own resource timing), and a market switch to its card drawn. Goals: 300 ms a screen, 200 ms
//    the switch (medians of 5 clicks each; the worst click is printed too).
// Exit code 1 when a check or a goal fails.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'
import { createRequire } from 'node:module'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '..', 'frontend', 'package.json'))
const { chromium } = require('playwright-core')
const { check, endRun, linkRuntimeRoot, scratchRun, waitFor } = await import(path.join(here, '..', 'frontend', 'tests', 'harness.mjs'))
const { makeBigLibrary, notePath } = await import(path.join(here, 'big_library.mjs'))

const [binDir, filesArg, shotArg] = process.argv.slice(2)
if (!binDir) {
  console.error('usage: node bench/screens_e2e.mjs BIN_DIR [FILES] [SHOT_DIR]')
  process.exit(2)
}
const FILES = Number(filesArg) || 100000
const ROUNDS = 5
const shotDir = shotArg || path.join(binDir, '..', 'screens-bench')
const { scratch, root, home } = scratchRun('vornix-screens-', binDir, shotDir)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

let step = 0
async function shot(page, name) {
  step++
  await page.screenshot({ path: path.join(shotDir, `${String(step).padStart(2, '0')}-${name}.png`) })
}

function startProgram(runRoot, env) {
  const proc = spawn(path.join(runRoot, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  const invoke = (name, args = {}) => {
    const text = execFileSync(path.join(runRoot, 'vornix-invoke'), ['--root', runRoot, name, JSON.stringify(args)], { env, maxBuffer: 1 << 28 }).toString().trim()
    return JSON.parse(text || 'null')
  }
  return { proc, invoke, url: () => waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 30000) }
}
async function stopProgram(p) {
  if (p?.proc.exitCode === null) {
    p.proc.kill('SIGTERM')
    await new Promise((r) => p.proc.once('exit', r))
  }
}
const baseEnv = (h) => {
  const env = { ...process.env, HOME: h, XDG_CONFIG_HOME: path.join(h, '.config'), VORNIX_LOG: 'info' }
  delete env.DISPLAY
  delete env.XDG_DATA_HOME
  return env
}

// The launch address is good for one page: a page is opened once and reloaded for another locale.
async function openPage(browser, url) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(url)
  const skip = page.getByTestId('onboarding-skip')
  if (await waitFor(async () => (await skip.isVisible()) || null, 3000)) await skip.click()
  await page.getByTestId('search-box').waitFor()
  return { page, errors }
}

// ---- 1. Recent Topics with the knowledge interface on ----
async function topicsRun(browser) {
  const lib = path.join(scratch, 'topics')
  // The two-project library of the knowledge check, with its fillers.
  execFileSync('python3', ['-c', `import sys; sys.path.insert(0, ${JSON.stringify(here)}); sys.argv = ['x', '', ${JSON.stringify(lib)}]; import knowledge_done_e2e as k; k.make_library()`])
  const env = baseEnv(home)
  let p = startProgram(root, env)
  check(Boolean(await p.url()), 'topics: the program starts and makes its database')
  await stopProgram(p)
  // The knowledge switches are read at start: written while the program is stopped.
  const db = path.join(root, 'data', 'vornix.db')
  execFileSync('sqlite3', [db, `INSERT OR REPLACE INTO settings(key, value) VALUES('config.knowledge', '{"time_cluster_threshold_days":7,"ui_enabled":true,"auto_mining_enabled":true,"auto_reindex_enabled":true,"search_dictionary_integration_enabled":true}')`])
  p = startProgram(root, env)
  try {
    const url = await p.url()
    p.invoke('add_scan_directory', { path: path.join(lib, 'library') })
    const signals = await waitFor(async () => ((s) => (Array.isArray(s) && s.length >= 2 ? s : null))(p.invoke('get_knowledge_signals', {})), 120000, 1000)
    const names = (signals ?? []).map((s) => s.display_alias ?? s.canonical_name)
    check(names.includes('星河计划') && names.includes('青松行动'), 'topics: the library is mined: ' + JSON.stringify(names))
    const { page, errors } = await openPage(browser, url)
    for (const loc of ['en-US', 'zh-CN']) {
      if (loc !== 'en-US') {
        await page.evaluate((l) => localStorage.setItem('vornix-locale', l), loc)
        await page.reload()
        await page.getByTestId('search-box').waitFor()
      }
      await page.locator('[data-nav="widgets"]').click()
      const offered = page.locator('[data-market-section] [data-widget="com.kroft.knowledge-signals"]')
      check(Boolean(await waitFor(async () => (await offered.count()) === 1, 10000)), `topics ${loc}: the market offers "Recent Topics" while the knowledge interface is on`)
      if (loc === 'en-US') await page.getByTestId('market-toggle-com.kroft.knowledge-signals').click()
      const enabled = await waitFor(async () => (await page.locator('[data-market-section="enabled"] [data-widget="com.kroft.knowledge-signals"]').count()) === 1, 10000)
      check(Boolean(enabled), `topics ${loc}: "Recent Topics" is enabled`)
      await shot(page, `topics-${loc}-market`)
      await page.locator('[data-nav="files"]').click()
      const card = page.locator('[data-widget-card="com.kroft.knowledge-signals"]')
      const drawn = await waitFor(async () => ((t) => (t.includes('星河计划') && t.includes('青松行动') ? t : null))(await card.locator('.w-topic-name').allInnerTexts().then((x) => x.join(' '))), 20000)
      check(Boolean(drawn), `topics ${loc}: the card draws the mined topics: ` + JSON.stringify(drawn))
      await shot(page, `topics-${loc}-card`)
      await card.locator('.w-topic-name', { hasText: '星河计划' }).click()
      const modal = page.getByTestId('topic-modal')
      const opened = await waitFor(async () => ((await modal.count()) === 1 && (await modal.innerText()).includes('星河计划')) || null, 10000)
      check(Boolean(opened), `topics ${loc}: a topic opens its view`)
      await shot(page, `topics-${loc}-topic`)
      await page.keyboard.press('Escape')
    }
    check(errors.length === 0, 'topics: no page error: ' + JSON.stringify(errors))
    await page.context().close()
  } finally {
    await stopProgram(p)
  }
}

// ---- 2. The seven screens on a large library ----
// One timed click in the page: from the click to the first frame after READY matches (and, when
// given, contains TEXT), with the /invoke/ requests that started in between.
async function timed(page, click, ready, text = null) {
  return page.evaluate(
    ([click, ready, text]) =>
      new Promise((resolve, reject) => {
        performance.clearResourceTimings()
        const el = document.querySelector(click)
        if (!el) return reject(new Error('nothing to click: ' + click))
        const t0 = performance.now()
        el.click()
        const deadline = t0 + 20000
        const tick = () => {
          const r = document.querySelector(ready)
          if (r && (!text || r.textContent.includes(text))) {
            requestAnimationFrame(() => {
              const t1 = performance.now()
              const trips = performance.getEntriesByType('resource').filter((e) => e.name.includes('/invoke/') && e.startTime >= t0 && e.startTime <= t1)
              resolve({ ms: t1 - t0, trips: trips.reduce((n, e) => n + e.duration, 0), names: trips.map((e) => decodeURIComponent(e.name.split('/invoke/')[1])) })
            })
          } else if (performance.now() > deadline) reject(new Error('not ready: ' + ready))
          else requestAnimationFrame(tick)
        }
        tick()
      }),
    [click, ready, text],
  )
}

async function benchRun(browser) {
  const bigHome = path.join(scratch, 'big-home')
  const bigRoot = path.join(scratch, 'big-root')
  fs.mkdirSync(bigRoot, { recursive: true })
  linkRuntimeRoot(binDir, bigRoot)
  const library = path.join(bigHome, 'Big')
  makeBigLibrary(library, FILES)
  let t0

  const svc = spawn('python3', [path.join(here, '..', 'frontend', 'tests', 'service-fake.py'), path.join(scratch, 'svc')], { stdio: ['pipe', 'pipe', 'inherit'] })
  const service = await new Promise((r) => readline.createInterface({ input: svc.stdout }).once('line', (l) => r(JSON.parse(l))))
  const env = { ...baseEnv(bigHome), KROFT_SERVER_BASE_URL: service.base, SSL_CERT_FILE: service.ca }
  const p = startProgram(bigRoot, env)
  try {
    const url = await p.url()
    if (!url) throw new Error('no front-end address')
    // The launch address is short-lived: the page opens before the long scan and is reloaded after.
    const { page, errors } = await openPage(browser, url)
    t0 = Date.now()
    const dirId = p.invoke('add_scan_directory', { path: library })
    const settled = await waitFor(async () => {
      const s = p.invoke('get_processing_status')
      const open = s.tasks.filter((x) => x.kind !== 'ocr').reduce((n, x) => n + x.pending, 0)
      return s.total_files >= FILES && open === 0 && s.tasks.every((x) => x.state !== 'running') ? s : null
    }, 1800000, 2000)
    if (!settled) throw new Error('the library was not scanned and indexed in time')
    console.log(`library: scanned and indexed in ${((Date.now() - t0) / 1000).toFixed(1)} s (${settled.total_files} files)`)
    // Signed in, phone access on for the library, one workspace with a few files.
    const login = p.invoke('auth_login', { input: { email: 'ada@example.org', password: 'right-pass', captcha: { token: 'cap-tok-1', x: 12, y: 40, width: 320, height: 160 }, honeypot: { name: 'website', value: '' } } })
    const user = login.session.userId
    p.invoke('set_mobile_access', { enabled: true, directoryIds: [dirId], expectedUserId: user })
    const ws = p.invoke('create_smart_folder', { name: 'Thesis' })
    const wsId = typeof ws === 'number' ? ws : p.invoke('search_active_smart_folders', { query: '' }).find((w) => w.name === 'Thesis').id
    p.invoke('add_external_paths_to_smart_folder', { folderId: wsId, filePaths: [0, 1, 2].map((i) => notePath(library, i)) })

    await page.reload()
    await page.getByTestId('search-box').waitFor()
    const results = []
    async function measure(name, goal, prepare, click, ready, text, after) {
      const runs = []
      for (let r = 0; r < ROUNDS; r++) {
        await prepare()
        runs.push(await timed(page, click, ready, text))
        await after?.()
      }
      const row = { name, goal, ms: median(runs.map((x) => x.ms)), worst: Math.max(...runs.map((x) => x.ms)), trips: median(runs.map((x) => x.trips)), commands: [...new Set(runs.flatMap((x) => x.names))] }
      results.push(row)
      console.log(`${name}: ${row.ms.toFixed(1)} ms (worst ${row.worst.toFixed(1)}), round trips ${row.trips.toFixed(1)} ms: ${row.commands.join(', ')}`)
      return row
    }
    const nav = (v) => page.locator(`[data-nav="${v}"]`).click()
    const settings = async (tab) => {
      if (!(await page.locator('.settings-main').count())) await nav('settings')
      await page.locator(`[data-tab="${tab}"]`).click()
    }

    await measure('Project Workspace', 300, () => nav('files'), '[data-nav="smart"]', '[data-workspace="Thesis"] [data-testid="ws-count"]', '3 files')
    await measure('Plugin Market', 300, () => nav('files'), '[data-nav="widgets"]', '[data-market-section="available"] [data-widget]')
    const toggle = '[data-testid="market-toggle-com.kroft.directory-stats"]'
    await measure('market switch', 200, async () => {
      await nav('widgets')
      await page.locator('[data-market-section="available"] [data-widget="com.kroft.directory-stats"]').waitFor()
    }, toggle, '[data-market-section="enabled"] [data-widget="com.kroft.directory-stats"]', null, async () => {
      await page.locator(toggle).click()
      await page.locator('[data-market-section="available"] [data-widget="com.kroft.directory-stats"]').waitFor()
    })
    await measure('Account', 300, () => nav('files'), '[data-nav="account"]', '[data-testid="account-heading"]', 'ada@example.org')
    await measure('Feedback', 300, async () => {
      await nav('account')
      await page.locator('[data-account-tab="account"]').click()
    }, '[data-account-tab="feedback"]', '[data-testid="feedback-form"]')
    await shot(page, 'bench-feedback')
    await measure('Phone link', 300, () => settings('general'), '[data-tab="mobileAccess"]', '[data-scope-dir] input[type="checkbox"]:checked')
    await shot(page, 'bench-phone-link')
    await measure('Pairing window', 300, async () => {
      await settings('mobileAccess')
      await page.locator('[data-testid="add-phone"]:not([disabled])').waitFor()
    }, '[data-testid="add-phone"]', '[data-testid="pairing-window"]', null, async () => {
      await page.getByTestId('pairing-close').click()
      await page.getByTestId('pairing-window').waitFor({ state: 'detached' })
    })
    await shot(page, 'bench-pairing')
    await page.locator('.settings-main .close').click()
    await nav('files')
    const box = page.getByTestId('search-box')
    await box.fill('budget-1')
    await box.press('Enter')
    await page.locator('.result-row').first().waitFor({ timeout: 30000 })
    await measure('Workspace picker', 300, async () => {
      await page.locator('.result-row').first().click({ button: 'right' })
      await page.getByTestId('file-menu').waitFor()
    }, '[data-testid="file-menu"] [data-action="add-to-workspace"]', '[data-testid="workspace-picker"] [data-folder="Thesis"]', null, async () => {
      await page.keyboard.press('Escape')
      await page.getByTestId('workspace-picker').waitFor({ state: 'detached' })
    })
    await shot(page, 'bench-picker')
    console.log(`\n| screen (${FILES} files) | click to drawn, median of ${ROUNDS} | worst | commands' round trips, median | goal |\n|---|---|---|---|---|`)
    for (const r of results) {
      console.log(`| ${r.name} | ${r.ms.toFixed(1)} ms | ${r.worst.toFixed(1)} ms | ${r.trips.toFixed(1)} ms | ≤ ${r.goal} ms: ${r.ms <= r.goal ? 'met' : 'missed'} |`)
      check(r.ms <= r.goal, `${r.name}: ${r.ms.toFixed(1)} ms ≤ ${r.goal} ms`)
    }
    check(errors.length === 0, 'no page error: ' + JSON.stringify(errors))
  } finally {
    await stopProgram(p)
    svc.kill('SIGTERM')
  }
}

let browser
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  await topicsRun(browser)
  await benchRun(browser)
} catch (e) {
  check(false, 'the run ends without an exception: ' + (e?.stack ?? e))
} finally {
  await endRun({ browser, proc: null, scratch })
}
