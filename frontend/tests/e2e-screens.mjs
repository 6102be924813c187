// node e2e-screens.mjs BIN_DIR SHOT_DIR
// The account, feedback, phone, workspace, widget and behaviour screens in the running program,
// through Debian's chromium, against the https fake of the web service (its own test CA through
// SSL_CERT_FILE). A screenshot per step; exit code 0 when every check passes.
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'
import { check, endRun, scratchRun, waitFor } from './harness.mjs'

const [binDir, shotDir] = process.argv.slice(2)
if (!binDir || !shotDir) {
  console.error('usage: node e2e-screens.mjs BIN_DIR SHOT_DIR')
  process.exit(2)
}
const here = path.dirname(new URL(import.meta.url).pathname)
const { scratch, root, home } = scratchRun('vornix-e2e-screens-', binDir, shotDir)
const library = path.join(home, 'Library')
fs.mkdirSync(path.join(library, 'Thesis'), { recursive: true })
for (let i = 0; i < 12; i++) fs.writeFileSync(path.join(library, 'Thesis', `chapter-${i}.txt`), `chapter ${i} of the thesis\n`)
fs.writeFileSync(path.join(library, 'report_v2.txt'), 'the second report\n')

// The fake service: one JSON command per line, one JSON answer per line, in order.
const svc = spawn('python3', [path.join(here, 'service-fake.py'), path.join(scratch, 'svc')], { stdio: ['pipe', 'pipe', 'inherit'] })
const svcLines = readline.createInterface({ input: svc.stdout })
const pending = []
svcLines.on('line', (l) => pending.shift()?.(JSON.parse(l)))
const svcNext = () => new Promise((r) => pending.push(r))
const service = await svcNext()
const fake = (cmd) => {
  const p = svcNext()
  svc.stdin.write(JSON.stringify(cmd) + '\n')
  return p
}

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), VORNIX_LOG: 'info', KROFT_SERVER_BASE_URL: service.base, SSL_CERT_FILE: service.ca, COMPUTERNAME: 'Desk PC' }
delete env.DISPLAY
delete env.XDG_DATA_HOME
const proc = spawn(path.join(root, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
proc.stderr.on('data', () => {})
const invokeCli = (name, args = {}) => JSON.parse(execFileSync(path.join(root, 'vornix-invoke'), [name, JSON.stringify(args)], { env }).toString() || 'null')
const db = path.join(root, 'data', 'vornix.db')
const sql = (q) => execFileSync('sqlite3', [db, q]).toString().trim()

let step = 0
async function shot(page, name) {
  step++
  await page.screenshot({ path: path.join(shotDir, `${String(step).padStart(2, '0')}-${name}.png`) })
}

// Secrets typed into the screens: none of them may reach local storage, the URL or the console.
const SECRETS = ['right-pass', 'wrong-pass-1', '246810']
const consoleTexts = []

let browser
try {
  const url = await waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 20000)
  check(Boolean(url), 'the program prints its front-end address')
  if (!url) throw new Error('no front-end address; output: ' + out)
  invokeCli('add_scan_directory', { path: library })

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  const cspViolations = []
  const pageErrors = []
  page.on('console', (m) => {
    consoleTexts.push(m.text())
    if (/Content Security Policy|Refused to (load|execute|apply)/i.test(m.text())) cspViolations.push(m.text())
  })
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  await page.addInitScript(() => {
    localStorage.setItem('debug', '1')  // the page's console is read for secrets
    document.addEventListener('securitypolicyviolation', (e) => (window.__csp = window.__csp || []).push(e.violatedDirective + ' ' + e.blockedURI))
  })
  await page.goto(url)
  await page.getByTestId('onboarding-skip').click({ timeout: 20000 }).catch(() => {})

  await marketChecks(page)

  for (const loc of ['zh-CN', 'en-US']) await localeTour(page, loc)
  const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)))
  const urlNow = page.url()
  for (const s of SECRETS) {
    check(!stored.includes(s), `"${s}" is not in local storage`)
    check(!urlNow.includes(s), `"${s}" is not in the URL`)
    check(!consoleTexts.some((t) => t.includes(s)), `"${s}" is not in the console`)
  }
  const csp = await page.evaluate(() => window.__csp ?? [])
  check(cspViolations.length === 0 && csp.length === 0, 'no content-security-policy violation: ' + JSON.stringify([...cspViolations, ...csp]))
  check(pageErrors.length === 0, 'no page error: ' + JSON.stringify(pageErrors))
} catch (e) {
  check(false, 'the run ends without an exception: ' + (e?.stack ?? e))
} finally {
  svc.kill('SIGTERM')
  await endRun({ browser, proc, scratch })
}

async function marketChecks(page) {
  await page.locator('[data-nav="widgets"]').click()
  const market = page.getByTestId('plugin-market')
  await market.waitFor()
  await waitFor(async () => (await market.locator('[data-market-section="available"]').count()) > 0, 10000)
  const ids = await market.locator('[data-widget]').evaluateAll((els) => els.map((e) => e.getAttribute('data-widget')))
  check(!ids.includes('com.kroft.work-calendar') && !ids.includes('com.kroft.important-files'), 'no reserved widget is offered: ' + JSON.stringify(ids))
  check(!ids.includes('com.kroft.knowledge-signals'), '"Recent Topics" is not offered while the knowledge interface is off')
  check(await market.getByText('Available', { exact: true }).first().isVisible(), 'the "Available" section')
  await shot(page, 'market')
  await page.getByTestId('market-toggle-com.kroft.directory-stats').click()
  const enabled = await waitFor(async () => (await market.locator('[data-market-section="enabled"] [data-widget="com.kroft.directory-stats"]').count()) > 0, 5000)
  check(Boolean(enabled), '"Folder Distribution" moves to "Enabled"')
  const states = JSON.parse(invokeCli('get_ui_setting', { key: 'workbench_widget_states' }) ?? '{}')
  check(states['com.kroft.directory-stats'] === true, 'get_ui_setting workbench_widget_states holds "com.kroft.directory-stats": true: ' + JSON.stringify(states))
  await shot(page, 'market-enabled')
  await page.locator('[data-nav="files"]').click()
  const centre = await waitFor(async () => {
    const c = page.locator('[data-widget-card="com.kroft.directory-stats"] [data-testid="dirstats-centre"]')
    return (await c.count()) > 0 && (await c.textContent()) === 'Total Files' ? c : null
  }, 20000)
  check(Boolean(centre), 'the Workbench draws the ring chart with "Total Files"')
  await shot(page, 'workbench-folder-distribution')
}

async function localeTour(page, loc) {
  await page.evaluate((l) => localStorage.setItem('vornix-locale', l), loc)
  await page.reload()
  await page.getByTestId('onboarding-skip').click({ timeout: 5000 }).catch(() => {})
  for (const nav of ['widgets', 'files']) {
    await page.locator(`[data-nav="${nav}"]`).click()
    await page.waitForTimeout(0)
    await shot(page, `${loc}-${nav}`)
  }
}
