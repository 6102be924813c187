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
import { catalogueNamespaces } from './catalogue.mjs'

const [binDir, shotDir] = process.argv.slice(2)
if (!binDir || !shotDir) {
  console.error('usage: node e2e-screens.mjs BIN_DIR SHOT_DIR')
  process.exit(2)
}
const here = path.dirname(new URL(import.meta.url).pathname)
const namespaces = catalogueNamespaces(path.join(here, '..', 'src'))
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
const invokeCli = (name, args = {}) => JSON.parse(execFileSync(path.join(root, 'vornix-invoke'), [name, JSON.stringify(args)], { env }).toString().trim() || 'null')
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

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')
const png = (name, size = 0) => ({ name, mimeType: 'image/png', buffer: size ? Buffer.concat([PNG, Buffer.alloc(size - PNG.length)]) : PNG })
const multipartField = (body, name) => new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)`).exec(body)?.[1]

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
  await accountChecks(page)
  await feedbackChecks(page)
  await workspaceChecks(page)
  await behaviourChecks(page)
  await phoneChecks(page)
  await widgetChecks(page)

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
  // A read of the stored map made before the switch and answered after it: the switch stays.
  await page.locator('[data-nav="files"]').click()
  let release
  const gate = new Promise((r) => (release = r))
  let read
  const readDone = new Promise((r) => (read = r))
  await page.route('**/invoke/get_ui_setting', async (r) => {
    const answer = await r.fetch()
    read()
    await gate
    await r.fulfill({ response: answer })
  })
  await page.locator('[data-nav="widgets"]').click()
  await readDone
  await page.getByTestId('market-toggle-com.kroft.directory-stats').click()
  await waitFor(async () => (await page.locator('[data-market-section="enabled"] [data-widget="com.kroft.directory-stats"]').count()) > 0, 5000)
  const late = page.waitForResponse((r) => r.url().endsWith('/invoke/get_ui_setting'))
  release()
  await late
  await page.unroute('**/invoke/get_ui_setting')
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const enabled = await waitFor(async () => (await market.locator('[data-market-section="enabled"] [data-widget="com.kroft.directory-stats"]').count()) > 0, 5000)
  check(Boolean(enabled), '"Folder Distribution" moves to "Enabled"')
  // The screen shows the switch at once; the write may still be on its way.
  const storedStates = () => JSON.parse(invokeCli('get_ui_setting', { key: 'workbench_widget_states' }) ?? '{}')
  const states = (await waitFor(async () => (storedStates()['com.kroft.directory-stats'] === true ? storedStates() : null), 5000)) ?? storedStates()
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

// Every screen of this part in the locale: a shot each, and no message shown as its dotted key.
async function localeTour(page, loc) {
  await page.evaluate((l) => localStorage.setItem('vornix-locale', l), loc)
  await page.reload()
  await page.getByTestId('onboarding-skip').click({ timeout: 5000 }).catch(() => {})
  const rawKeys = async () => page.evaluate((ns) => {
    const re = new RegExp('(?<![\\w./-])(' + ns.join('|') + ')\\.[A-Za-z][\\w-]*(\\.[\\w-]+)*', 'g')
    const texts = [document.body.innerText, ...[...document.querySelectorAll('[title],[placeholder],[aria-label],[alt]')].flatMap((el) => ['title', 'placeholder', 'aria-label', 'alt'].map((a) => el.getAttribute(a) ?? ''))]
    return texts.flatMap((t) => t.match(re) ?? []).filter((k) => !/\.(txt|md|pdf|org|com)$/i.test(k))
  }, namespaces)
  const seen = []
  for (const nav of ['widgets', 'smart', 'account', 'files']) {
    await page.locator(`[data-nav="${nav}"]`).click()
    await page.locator({ widgets: '[data-testid="plugin-market"]', smart: '[data-testid="project-workspace"]', account: '[data-testid="account-center"]', files: '[data-testid="search-box"]' }[nav]).waitFor()
    if (nav === 'account') {
      await page.locator('[data-account-tab="feedback"]').click()
      await page.getByTestId('feedback-form').waitFor()
    }
    await shot(page, `${loc}-${nav}`)
    seen.push(...(await rawKeys()))
  }
  await openPhoneTab(page)
  await waitFor(async () => (await page.getByTestId('mobile-sign-in').count()) === 1, 10000)
  await shot(page, `${loc}-phone`)
  seen.push(...(await rawKeys()))
  await page.locator('.settings-main .close').click()
  check(seen.length === 0, `${loc}: no message shows as its key: ` + JSON.stringify(seen))
}

function dialog(page) {
  return page.locator('[role="alertdialog"]')
}
async function answerDialog(page, confirm) {
  const d = dialog(page)
  await d.waitFor({ timeout: 10000 })
  const text = await d.locator('.dialog-text').innerText()
  await d.locator(confirm ? 'button.primary' : 'button:not(.primary)').click()
  return text
}

// Slides the puzzle with the mouse to about a third of the rail, as a person would.
async function placeTile(page) {
  const slider = page.getByTestId('captcha-slider')
  await slider.waitFor({ timeout: 15000 })
  const b = await slider.boundingBox()
  await page.mouse.move(b.x + 22, b.y + b.height / 2)
  await page.mouse.down()
  for (let i = 1; i <= 8; i++) await page.mouse.move(b.x + 22 + (i * b.width) / 24, b.y + b.height / 2)
  await page.mouse.up()
  return waitFor(async () => (await page.getByTestId('captcha-status').innerText()) === 'Tile placed', 5000)
}

async function signInForm(page, address, password) {
  const email = page.getByTestId('auth-email')
  await email.fill(address)
  await email.blur()
  await page.getByTestId('captcha-stage').waitFor({ timeout: 15000 })
  const placed = await placeTile(page)
  await page.getByTestId('auth-password').fill(password)
  return placed
}

async function accountChecks(page) {
  await fake({ op: 'set', name: 'echo_email', value: true })
  await page.locator('[data-nav="account"]').click()
  await page.getByTestId('auth-form').waitFor({ timeout: 15000 })
  check(await page.getByTestId('auth-submit').innerText() === 'Sign In', 'signed out: the "Sign In" form')
  check((await page.getByTestId('captcha-empty').count()) === 1, 'no puzzle before a valid address')
  await shot(page, 'account-signed-out')

  // A wrong password: the error text and a new puzzle.
  await fake({ op: 'mode', path: '/v1/auth/login/prepare', value: ['error', 401, 'INVALID_CREDENTIALS'] })
  const placed = await signInForm(page, ' Tester@Example.COM ', 'wrong-pass-1')
  const asked = await fake({ op: 'requests', path: '/v1/captcha/slide' })
  const body = JSON.parse(asked.at(-1)?.body ?? '{}')
  check(body.email === 'tester@example.com' && body.purpose === 'login', 'leaving the field asks for the puzzle of tester@example.com, purpose login: ' + JSON.stringify({ email: body.email, purpose: body.purpose }))
  check(Boolean(placed), 'dragging the slider with the mouse: "Tile placed"')
  await shot(page, 'account-tile-placed')
  await page.getByTestId('auth-submit').click()
  const bad = await waitFor(async () => (await page.getByTestId('account-error').innerText()) === 'Email or password is incorrect. Try again.', 10000)
  check(Boolean(bad), 'INVALID_CREDENTIALS: "Email or password is incorrect. Try again."')
  const renewed = await waitFor(async () => (await fake({ op: 'requests', path: '/v1/captcha/slide' })).length === asked.length + 1 && (await page.getByTestId('captcha-stage').count()) === 1, 10000)
  check(Boolean(renewed), 'after INVALID_CREDENTIALS a new puzzle is loaded')
  await shot(page, 'account-invalid-credentials')

  // A busy puzzle service keeps the puzzle on show.
  await fake({ op: 'mode', path: '/v1/auth/login/prepare', value: ['error', 503, 'CAPTCHA_BUSY'] })
  await placeTile(page)
  await page.getByTestId('auth-password').fill('wrong-pass-1')
  const before = (await fake({ op: 'requests', path: '/v1/captcha/slide' })).length
  await page.getByTestId('auth-submit').click()
  const busy = await waitFor(async () => (await page.getByTestId('account-error').innerText()) === 'Could not load the puzzle. Try again shortly.', 10000)
  check(Boolean(busy), 'CAPTCHA_BUSY: "Could not load the puzzle. Try again shortly."')
  check((await fake({ op: 'requests', path: '/v1/captcha/slide' })).length === before && (await page.getByTestId('captcha-stage').count()) === 1, 'CAPTCHA_BUSY keeps the puzzle')

  // The computer limit: two computers to remove.
  await fake({ op: 'mode', path: '/v1/auth/login/prepare', value: null })
  await fake({ op: 'set', name: 'required_removals', value: 2 })
  await fake({ op: 'set', name: 'op_device_count', value: 3 })
  await signInForm(page, 'full@example.org', 'right-pass')
  await page.getByTestId('auth-submit').click()
  await page.getByTestId('device-login').waitFor({ timeout: 15000 })
  const prep = (await fake({ op: 'requests', path: '/v1/auth/login/prepare' })).at(-1)
  const sent = JSON.parse(prep?.body ?? '{}')
  const cap = sent.captcha ?? {}
  check(sent.email === 'full@example.org' && ['token', 'x', 'y', 'width', 'height'].every((k) => k in cap), 'the fake gets /v1/auth/login/prepare with the address and a captcha {token,x,y,width,height}: ' + JSON.stringify(Object.keys(cap)))
  check((await page.getByTestId('device-login-heading').innerText()) === 'The computer limit has been reached', '"The computer limit has been reached"')
  const primary = page.getByTestId('device-login-primary')
  const boxes = page.locator('[data-op-device]')
  check(await primary.isDisabled(), 'the primary button is disabled with no box ticked')
  await boxes.nth(1).check()
  check(await primary.isDisabled(), 'and with one box ticked')
  await boxes.nth(2).check()
  check(await primary.isEnabled(), 'and enabled with two ticked')
  await shot(page, 'account-device-selection')
  await primary.click()
  const confirmText = await answerDialog(page, true)
  check(confirmText.startsWith('Remove these computers to sign in on this one:') && confirmText.includes('Old PC · windows\nd-old') && confirmText.includes('The selected computers will need to sign in again.'), 'the removal confirmation lists the chosen computers: ' + JSON.stringify(confirmText))
  // The back end commits the removal and claims the sign-in in one step; a completed operation
  // that still waits for its claim shows "Devices updated. Complete sign-in" first.
  const after = await waitFor(async () => {
    if ((await page.getByTestId('account-signed-in').count()) === 1) return 'signed-in'
    const h = page.getByTestId('device-login-heading')
    return (await h.count()) && (await h.innerText()) === 'Devices updated. Complete sign-in' ? 'completed' : null
  }, 15000)
  check(Boolean(after), 'the removal is resolved: ' + after)
  if (after === 'completed') await page.getByTestId('device-login-primary').click()
  const signedIn = await waitFor(async () => (await page.getByTestId('account-heading').innerText()) === 'full@example.org', 15000)
  check(Boolean(signedIn), 'signed in: the panel heading is the address')
  const sidebarName = await page.locator('[data-nav="account"]').getAttribute('aria-label')
  check(sidebarName === 'full@example.org', 'the sidebar entry is named by the address: ' + sidebarName)
  await shot(page, 'account-signed-in')

  // Devices: the current one cannot be removed; another asks first and the list follows.
  await page.locator('[data-account-tab="devices"]').click()
  await page.locator('[data-device]').first().waitFor({ timeout: 15000 })
  const current = page.locator('[data-device="d-ada"]')
  check((await current.getByTestId('current-device').count()) === 1 && (await current.locator('[data-remove-device]').count()) === 0, '"Current device" has no Remove')
  await shot(page, 'account-devices')
  await page.locator('[data-remove-device="d/2?x"]').click()
  const ask = await answerDialog(page, true)
  check(ask.startsWith('Remove “Odd”?') && ask.includes('Device ID: d/2?x'), 'removing another asks "Remove “Odd”?": ' + JSON.stringify(ask.split('\n')[0]))
  const gone = await waitFor(async () => (await page.locator('[data-device="d/2?x"]').count()) === 0 && (await page.locator('[data-device]').count()) > 0, 10000)
  check(Boolean(gone), 'the new list no longer shows it')
  await shot(page, 'account-device-removed')

  // Sign Out: the form again.
  await page.locator('[data-account-tab="account"]').click()
  await page.getByTestId('logout').click()
  const out = await waitFor(async () => (await page.getByTestId('auth-form').count()) === 1, 15000)
  check(Boolean(out), '"Sign Out": the sign-in form again')
  check((await page.locator('[data-nav="account"]').getAttribute('aria-label')) === 'Account', 'the sidebar entry reads "Account" again')
  await shot(page, 'account-signed-out-again')
  await fake({ op: 'set', name: 'required_removals', value: 1 })
  await fake({ op: 'set', name: 'op_device_count', value: 2 })
}

async function feedbackChecks(page) {
  // Signed out: the puzzle comes first and the feedback goes as soon as the piece is placed.
  await page.locator('[data-nav="account"]').click()
  await page.locator('[data-account-tab="feedback"]').click()
  const form = page.getByTestId('feedback-form')
  await form.waitFor()
  const file = page.getByTestId('feedback-file')
  await file.setInputFiles([png('big.png', 12 * 1024 * 1024), png('a.png')])
  const skipped = await waitFor(async () => (await page.getByTestId('feedback-thumb').count()) === 1 && (await page.getByTestId('feedback-error').innerText()) === 'Each image must be no larger than 10MiB.', 15000)
  check(Boolean(skipped), 'a 12 MiB image is skipped with "Each image must be no larger than 10MiB." and the other attached')
  await file.setInputFiles(['b', 'c', 'd', 'e', 'f', 'g'].map((n) => png(n + '.png')))
  const five = await waitFor(async () => (await page.getByTestId('feedback-thumb').count()) === 5 && (await page.getByTestId('feedback-error').innerText()) === 'You can attach up to 5 images.', 15000)
  check(Boolean(five), 'six more images: five attached in all and "You can attach up to 5 images."')
  await shot(page, 'feedback-images')
  await page.getByTestId('feedback-description').fill('The search box forgets my last query.')
  // The puzzle service busy first: the check says so, not the sign-in's hint to enter an email.
  await fake({ op: 'mode', path: '/v1/captcha/slide', value: ['error', 503, 'CAPTCHA_BUSY'] })
  await page.getByTestId('feedback-submit').click()
  await page.getByTestId('feedback-verify').waitFor({ timeout: 60000 })
  const refused = await waitFor(async () => (await page.getByTestId('captcha-error').innerText()) === 'Could not load the puzzle. Try again shortly.', 15000)
  check(Boolean(refused) && (await page.getByTestId('captcha-empty').count()) === 0 && (await page.getByTestId('feedback-error').count()) === 0,
    'a puzzle that cannot load: "Could not load the puzzle. Try again shortly." in the check, and no "expired" above it')
  await shot(page, 'feedback-puzzle-busy')
  await fake({ op: 'mode', path: '/v1/captcha/slide', value: null })
  await page.getByTestId('captcha-refresh').click()
  await page.getByTestId('captcha-stage').waitFor({ timeout: 15000 })
  check((await page.getByTestId('captcha-error').count()) === 0, 'refreshed: the puzzle, and the error gone')
  check((await fake({ op: 'requests', path: '/v1/feedback' })).length === 0, 'signed out: nothing is sent before the puzzle')
  await shot(page, 'feedback-puzzle')
  await placeTile(page)
  const sentOut = await waitFor(async () => (await page.getByTestId('feedback-receipt').count()) === 1, 60000)
  const first = (await fake({ op: 'requests', path: '/v1/feedback' })).at(-1)?.body ?? ''
  check(Boolean(sentOut) && multipartField(first, 'captcha')?.includes('"token"'), 'placing the piece sends it, with the puzzle answer')
  check(/Feedback received\. Reference: fb-\d+/.test(await page.getByTestId('feedback-receipt').innerText()), '"Feedback received. Reference: <id>"')
  await shot(page, 'feedback-received-signed-out')

  // Signed in: sent at once, with the description, the pictures and the diagnostics.
  await page.locator('[data-account-tab="account"]').click()
  await signInForm(page, 'ada@example.org', 'right-pass')
  await page.getByTestId('auth-submit').click()
  await page.getByTestId('account-signed-in').waitFor({ timeout: 15000 })
  await page.locator('[data-account-tab="feedback"]').click()
  await page.getByTestId('feedback-file').setInputFiles([png('one.png'), png('two.png')])
  await waitFor(async () => (await page.getByTestId('feedback-thumb').count()) === 2, 15000)
  await page.getByTestId('feedback-description').fill('Signed in, with two pictures.')
  check(await page.getByTestId('feedback-diagnostics').isChecked(), '"Include diagnostic data" is ticked for a problem')
  await fake({ op: 'mode', path: '/v1/feedback', value: 'hangup' })
  await page.getByTestId('feedback-submit').click()
  const retry = await waitFor(async () => (await page.getByTestId('feedback-submit').innerText()).trim() === 'Retry submission', 60000)
  check(Boolean(retry), 'after a network failure the button reads "Retry submission": ' + (await page.getByTestId('feedback-error').innerText().catch(() => '')))
  await shot(page, 'feedback-network-failure')
  await fake({ op: 'mode', path: '/v1/feedback', value: null })
  await page.getByTestId('feedback-submit').click()
  const done = await waitFor(async () => (await page.getByTestId('feedback-receipt').count()) === 1, 60000)
  const tries = (await fake({ op: 'requests', path: '/v1/feedback' })).slice(-2).map((r) => r.body)
  const ids = tries.map((b) => multipartField(b, 'clientSubmissionId'))
  check(Boolean(done) && ids.length === 2 && ids[0] && ids[0] === ids[1], '"Retry submission" resends the same clientSubmissionId: ' + JSON.stringify(ids))
  const last = tries[1] ?? ''
  check(multipartField(last, 'description') === 'Signed in, with two pictures.' && (last.match(/name="images"/g) ?? []).length === 2 && last.includes('name="diagnostics"') && !last.includes('name="captcha"'),
    'the multipart /v1/feedback holds the description, two "images" parts and "diagnostics", and no puzzle')
  await shot(page, 'feedback-received-signed-in')
  await page.locator('[data-account-tab="account"]').click()
  await page.getByTestId('logout').click()
  await page.getByTestId('auth-form').waitFor({ timeout: 15000 })
}

async function searchFor(page, text) {
  await page.locator('[data-nav="files"]').click()
  const box = page.getByTestId('search-box')
  // The rows of an earlier search of the same text would pass for this one's, and its answer would
  // then replace them under the next click: the list is emptied first.
  await box.fill('')
  await box.press('Enter')
  await waitFor(async () => (await page.locator('.result-row').count()) === 0, 10000, 100)
  return waitFor(async () => {
    await box.fill(text)
    await box.press('Enter')
    await waitFor(async () => (await page.getByTestId('list-loading').count()) === 0, 10000, 100)
    const r = page.locator('.result-row')
    return (await r.count()) > 0 ? r : null
  }, 60000, 1000)
}

async function workspaceChecks(page) {
  await page.locator('[data-nav="smart"]').click()
  await page.getByTestId('project-workspace').waitFor()
  await waitFor(async () => (await page.getByTestId('ws-empty').count()) === 1, 10000)
  await shot(page, 'workspace-empty')
  // A name of spaces: refused before any command.
  await page.getByTestId('ws-new').click()
  await page.getByTestId('ws-name').fill('   ')
  await page.getByTestId('ws-confirm').click()
  check((await answerDialog(page, true)) === 'Name cannot be empty', 'a name of spaces: "Name cannot be empty"')
  check(invokeCli('search_active_smart_folders', { query: '' }).length === 0, 'and nothing is created')
  // The search box opens a workspace by "@" and at most 128 characters of its name.
  await page.getByTestId('ws-name').fill('w'.repeat(200))
  check((await page.getByTestId('ws-name').inputValue()).length === 128, 'a workspace name stops at 128 characters')
  await page.getByTestId('ws-name').fill('Thesis')
  await page.getByTestId('ws-confirm').click()
  const toast = await waitFor(async () => (await page.getByTestId('ws-toast').innerText()) === 'Successfully created workspace "Thesis".', 10000)
  check(Boolean(toast), 'toast \'Successfully created workspace "Thesis".\'')
  const card = page.locator('[data-workspace="Thesis"]')
  const zero = await waitFor(async () => (await card.getByTestId('ws-count').innerText()) === '0 files', 10000)
  check(Boolean(zero), 'a card "Thesis" with "0 files"')
  check((await card.innerText()).includes('Last used: Never used'), 'a workspace never used reads "Last used: Never used"')
  await shot(page, 'workspace-created')
  // Renaming onto another workspace's name: the duplicate text, the modal stays.
  // The name box takes the typing as the dialog opens; Esc closes it, and a new one starts empty.
  await page.getByTestId('ws-new').click()
  await page.keyboard.type('Draft')
  check((await page.getByTestId('ws-name').inputValue()) === 'Draft', 'the name box has the focus as the dialog opens')
  await page.keyboard.press('Escape')
  check((await page.getByTestId('ws-modal').count()) === 0, 'Esc closes the name dialog')
  await page.getByTestId('ws-new').click()
  await page.keyboard.type('Notes')
  await page.keyboard.press('Enter')
  const notes = page.locator('[data-workspace="Notes"]')
  await notes.waitFor({ timeout: 10000 })
  await notes.click({ button: 'right' })
  await page.getByTestId('ws-menu').locator('[data-action="rename-workspace"]').click()
  check((await page.getByTestId('ws-name').inputValue()) === 'Notes' && (await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'ws-name', 'the rename field holds the current name and the focus')
  await page.getByTestId('ws-name').fill('Thesis')
  await page.getByTestId('ws-confirm').click()
  check((await answerDialog(page, true)) === 'An active project workspace with the same name already exists!', 'renaming onto "Thesis": the duplicate text')
  check((await page.getByTestId('ws-modal').count()) === 1, 'the rename modal stays open')
  await page.getByTestId('ws-modal').locator('button', { hasText: 'Cancel' }).click()
  // Dissolve, then restore.
  await notes.getByTestId('ws-card-more').click()
  await page.getByTestId('ws-menu').locator('[data-action="dissolve-workspace"]').click()
  const ask = await answerDialog(page, true)
  check(ask.startsWith('Dissolve the project workspace "Notes"?'), 'dissolving asks first: ' + JSON.stringify(ask.split('\n')[0]))
  await page.getByTestId('ws-more').click()
  await page.getByTestId('ws-history').click()
  const inHistory = await waitFor(async () => (await page.locator('[data-archived="Notes"]').count()) === 1 && (await notes.count()) === 0, 10000)
  check(Boolean(inHistory), '"Dissolve Workspace" moves it to "Workspace History"')
  await shot(page, 'workspace-history')
  await page.locator('[data-archived="Notes"]').getByTestId('ws-restore').click()
  const back = await waitFor(async () => (await notes.count()) === 1 && (await page.getByTestId('ws-toast').innerText()) === 'Successfully restored workspace "Notes".', 10000)
  check(Boolean(back), '"Restore this workspace" brings it back, with its toast')
  // Eleven files: the warning comes before opening, and declining sends nothing.
  const notesId = invokeCli('search_active_smart_folders', { query: '' }).find((w) => w.name === 'Notes').id
  const eleven = Array.from({ length: 11 }, (_, i) => path.join(library, 'Thesis', `chapter-${i}.txt`))
  invokeCli('add_external_paths_to_smart_folder', { folderId: notesId, filePaths: eleven })
  await page.locator('[data-nav="widgets"]').click()
  await page.locator('[data-nav="smart"]').click()
  await waitFor(async () => (await notes.getByTestId('ws-count').innerText()) === '11 files', 10000)
  await notes.getByTestId('ws-open-batch').click()
  const warn = await answerDialog(page, false)
  check(warn === 'Warning: There are 11 files in this folder. Are you sure you want to open all of them at once?', 'with 11 files the warning comes before opening')

  // A search result's menu adds it to "Thesis" through the picker.
  const rows = await searchFor(page, 'report_v2')
  check(Boolean(rows), 'the search lists report_v2.txt')
  if (!rows) return
  await rows.first().click({ button: 'right' })
  await page.getByTestId('file-menu').locator('[data-action="add-to-workspace"]').click()
  await page.getByTestId('workspace-picker').locator('[data-folder="Thesis"]').click()
  const added = await answerDialog(page, true)
  check(added === 'Successfully added to workspace "Thesis"', 'the picker: \'Successfully added to workspace "Thesis"\'')
  const thesisId = invokeCli('search_active_smart_folders', { query: '' }).find((w) => w.name === 'Thesis').id
  const files = invokeCli('get_smart_folder_files', { folderId: thesisId })
  check(files.some((f) => String(f.path).endsWith('/report_v2.txt')), 'get_smart_folder_files lists it')
  // In an 800 × 600 window, opened at the bottom right corner.
  await page.setViewportSize({ width: 800, height: 600 })
  await rows.first().evaluate((el) => el.dispatchEvent(new MouseEvent('contextmenu', { clientX: 799, clientY: 599, button: 2, bubbles: true, cancelable: true })))
  await page.getByTestId('file-menu').locator('[data-action="add-to-workspace"]').click()
  const picker = page.getByTestId('workspace-picker')
  await picker.waitFor()
  const box = await picker.boundingBox()
  check(box && Math.round(box.x) === 512 && Math.round(box.y) === 232, 'the picker sits at left 512, top 232: ' + JSON.stringify(box && [box.x, box.y]))
  await shot(page, 'workspace-picker-800x600')
  await page.keyboard.press('Escape')
  await page.mouse.click(10, 590)
  await page.setViewportSize({ width: 1280, height: 800 })
}

async function behaviourChecks(page) {
  const events = (kind) => Number(sql(`SELECT count(*) FROM file_event_log WHERE event_kind = ${kind} AND file_path LIKE '%/report_v2.txt'`))
  const rows = await searchFor(page, 'report_v2')
  if (!rows) return
  // Opening a result (its menu's "Open File"): event 200 and its row in file_event_log (the log
  // writes in batches).
  await rows.first().click({ button: 'right' })
  await page.getByTestId('file-menu').locator('[data-action="open-file"]').click()
  const opened = await waitFor(async () => events(200) > 0, 20000, 500)
  check(Boolean(opened), 'opening a result sends log_file_event 200 and a file_event_log row appears')
  // Without a desktop the opener fails and says so; its message is closed.
  if (await dialog(page).count()) await dialog(page).locator('button.primary').click()
  const group = sql("SELECT logical_group_id FROM file_event_log WHERE event_kind = 200 AND file_path LIKE '%/report_v2.txt' LIMIT 1")
  check(group === 'report.txt', 'its logical group is report.txt: ' + group)
  // The viewer: 100 on showing, 101 with its duration on leaving.
  await rows.first().locator('.file-name').click()
  await page.getByTestId('preview').waitFor({ timeout: 10000 })
  await page.keyboard.press('Escape')
  await page.getByTestId('viewer').waitFor({ state: 'detached', timeout: 10000 })
  const left = await waitFor(async () => events(100) > 0 && Number(sql("SELECT count(*) FROM file_event_log WHERE event_kind = 101 AND duration_ms IS NOT NULL AND file_path LIKE '%/report_v2.txt'")) > 0, 20000, 500)
  check(Boolean(left), 'the viewer sends 100, and on leaving 101 with duration_ms')
  // A drag out: 300, then the end once through internal-drag-end, then 301.
  await page.evaluate(() => {
    window.__dragEnds = 0
    window.addEventListener('internal-drag-end', () => window.__dragEnds++)
  })
  await rows.first().dragTo(page.getByTestId('search-box'))
  const dragged = await waitFor(async () => events(300) > 0 && events(301) > 0, 20000, 500)
  check(Boolean(dragged), 'a drag out sends 300, then 301')
  check((await page.evaluate(() => window.__dragEnds)) === 1, 'the drag ends once, with internal-drag-end')
  const order = sql("SELECT group_concat(event_kind) FROM (SELECT event_kind FROM file_event_log WHERE event_kind IN (300, 301) AND file_path LIKE '%/report_v2.txt' ORDER BY timestamp, rowid)")
  check(order === '300,301', '300 comes before 301: ' + order)
  await page.keyboard.press('Escape')
}

async function openPhoneTab(page) {
  await page.locator('[data-nav="settings"]').click()
  await page.locator('[data-tab="mobileAccess"]').click()
  await page.getByTestId('settings-mobileAccess').waitFor({ timeout: 10000 })
}

async function phoneChecks(page) {
  // The sign-in cannot be read: the tab says so, and its Retry reads it again.
  await page.route('**/invoke/get_auth_session', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('NETWORK_ERROR|request failed') }))
  await openPhoneTab(page)
  const unread = page.getByTestId('mobile-session-failed')
  const failed = await waitFor(async () => (await unread.innerText()).startsWith('Could not check whether you are signed in. Try again.'), 10000)
  check(Boolean(failed), 'the session unread: "Could not check whether you are signed in. Try again." with Retry')
  await shot(page, 'phone-session-failed')
  await page.unroute('**/invoke/get_auth_session')
  await unread.locator('button').click()
  // Signed out: the tab asks for a sign-in, and the phone entry's QR is the phone address.
  const signIn = await waitFor(async () => (await page.getByTestId('mobile-sign-in').innerText()).startsWith('Sign in to set up mobile access.'), 10000)
  check(Boolean(signIn), 'signed out: "Sign in to set up mobile access."')
  await page.locator('.phone-entry-box summary').click()
  const qr = page.getByTestId('settings-mobileAccess').getByTestId('phone-qr')
  await qr.waitFor({ timeout: 10000 })
  const src = await qr.getAttribute('src')
  const size = await qr.evaluate((i) => [i.naturalWidth, i.naturalHeight])
  const svg = decodeURIComponent(src.slice('data:image/svg+xml;charset=utf-8,'.length))
  const url = await page.getByTestId('phone-url').innerText()
  check(src.startsWith('data:image/svg+xml;charset=utf-8,') && svg.startsWith('<svg') && size[0] === 176 && size[1] === 176, 'the QR is an SVG data URL, 176 × 176: ' + JSON.stringify(size))
  check(/^https:\/\//.test(url), 'of the build\'s phone address: ' + url)
  await shot(page, 'phone-signed-out')
  // "Sign In" leads to the account centre and back.
  await page.getByTestId('mobile-sign-in-button').click()
  await page.getByTestId('account-return').waitFor({ timeout: 10000 })
  await signInForm(page, 'ada@example.org', 'right-pass')
  await page.getByTestId('auth-submit').click()
  await page.getByTestId('account-signed-in').waitFor({ timeout: 15000 })
  await page.getByTestId('account-return').click()
  await page.getByTestId('settings-mobileAccess').waitFor({ timeout: 10000 })
  // Signed in: a folder's switch turns phone access on for that folder, the last one off turns it off.
  const accessSent = []
  const onAccess = (r) => r.url().endsWith('/invoke/set_mobile_access') && accessSent.push(r.postDataJSON())
  page.on('request', onAccess)
  const row = page.locator('[data-scope-dir] input[type="checkbox"]').first()
  await row.waitFor({ timeout: 15000 })
  const dirId = Number(await page.locator('[data-scope-dir]').first().getAttribute('data-scope-dir'))
  check(!(await row.isChecked()), 'signed in: the folder is not shared yet')
  await row.click()
  const on = await waitFor(async () => (await page.getByTestId('phone-status').innerText()) === 'Phone link · Enabled', 20000)
  const status = invokeCli('get_mobile_access_status', {})
  check(accessSent.length >= 1 && accessSent[0].enabled === true && JSON.stringify(accessSent[0].directoryIds) === JSON.stringify([dirId]) && !('allowServerRelay' in accessSent[0]),
        'a folder switch sends set_mobile_access with enabled true and its id, no relay member: ' + JSON.stringify(accessSent))
  check(Boolean(on) && status && status.enabled === true, 'get_mobile_access_status enabled, the status bar "Phone link · Enabled": ' + JSON.stringify(status))
  const connects = await fake({ op: 'requests', path: '/v1/mobile/computers/self/connect' })
  check(connects.length >= 1, 'the computer connects to the service: ' + connects.length)
  // "Add phone": the six-digit pairing window with its time and attempts.
  await page.getByTestId('add-phone').click()
  const win = await waitFor(async () => /^\d+ seconds left · 3 attempts remaining$/.test(await page.getByTestId('pairing-window').innerText()), 20000)
  check(Boolean(win), '"Add phone": "… seconds left · 3 attempts remaining"')
  await shot(page, 'phone-pairing-window')
  const list = await waitFor(async () => (await page.getByTestId('mobile-devices').innerText()).includes('No phones or browsers yet.'), 15000)
  check(Boolean(list), 'the phones and browsers list reads the trust store: "No phones or browsers yet."')
  // The scripted phone pairs over the computer's channel and waits for approval here.
  const session = invokeCli('get_auth_session')
  await fake({ op: 'phone_start', user: session.userId, device: session.deviceId })
  const digits = await waitFor(async () => ((await page.getByTestId('pairing-phase').innerText()) === 'Phone confirmed. Compare the digits and approve here.' && (await page.getByTestId('pairing-digits').count()) === 1 ? page.getByTestId('pairing-digits').innerText() : null), 30000)
  const phoneSide = await fake({ op: 'phone_state' })
  check(/^\d{6}$/.test(digits ?? '') && digits === phoneSide.code, 'the phone reaches waiting_approval: the six digits shown are the phone\'s: ' + JSON.stringify([digits, phoneSide.code]))
  const approve = page.getByTestId('pairing-approve')
  check(await approve.isDisabled(), '"Allow this browser to access files" is disabled until the box is ticked')
  await page.getByTestId('pairing-checked').check()
  check(await approve.isEnabled(), 'and enabled once it is ticked')
  await shot(page, 'phone-pairing-digits')
  await approve.click()
  const committed = await waitFor(async () => (await page.getByTestId('pairing-result').innerText()).startsWith('Trust committed on this computer.'), 30000)
  const phoneDone = await waitFor(async () => ((s) => (s.done ? s : null))(await fake({ op: 'phone_state' })), 30000)
  check(Boolean(committed), 'approving: "Trust committed on this computer. …"')
  check(Boolean(phoneDone) && phoneDone.sealed.length === 3 && phoneDone.sealed.every(Boolean), 'the phone finished the pairing, every message of the computer sealed by its key: ' + JSON.stringify(phoneDone))
  const ended = await waitFor(async () => (await page.getByTestId('pairing-phase').innerText()) === 'This pairing wait has ended.', 20000)
  check(Boolean(ended), 'the phone\'s receipt ends the wait: "This pairing wait has ended." (' + (await page.getByTestId('pairing-phase').innerText().catch(() => '')) + ')')
  const paired = await waitFor(async () => (await page.getByTestId('mobile-devices').locator('[data-testid="mobile-row-state"]').allInnerTexts()).includes('Paired'), 20000)
  check(Boolean(paired), 'under "Phones and browsers" the phone is "Paired"')
  check(invokeCli('list_mobile_trusted_peers', { expectedUserId: session.userId }).length === 1, 'list_mobile_trusted_peers holds the phone')
  await shot(page, 'phone-paired')
  const peerRow = page.getByTestId('mobile-devices').locator('[data-mobile-row^="peer:"]').first()
  await peerRow.locator('.device-text > details > summary').click()
  await peerRow.getByTestId('mobile-revoke').click()
  await answerDialog(page, true)
  const revoked = await waitFor(async () => (await page.getByTestId('mobile-devices-message').innerText()) === 'This browser is no longer trusted.', 15000)
  check(Boolean(revoked) && invokeCli('list_mobile_trusted_peers', { expectedUserId: session.userId }).length === 0, '"Revoke file access", confirmed: "This browser is no longer trusted." and the trust store is empty')
  await shot(page, 'phone-revoked')
  await page.getByTestId('pairing-close').click().catch(() => {})
  await row.click()
  const off = await waitFor(async () => accessSent.length >= 2 && accessSent.at(-1).enabled === false && JSON.stringify(accessSent.at(-1).directoryIds) === '[]', 15000)
  check(Boolean(off), 'the last folder off sends enabled false with []: ' + JSON.stringify(accessSent.at(-1)))
  page.off('request', onAccess)
  await shot(page, 'phone-signed-in')
  // The computer name: saved through the service, then back to the default.
  await page.getByTestId('computer-name-edit').click()
  const field = page.getByTestId('computer-name-field')
  await field.fill('Studio PC')
  await page.getByTestId('computer-name-save').click()
  const saved = await waitFor(async () => (await page.getByTestId('computer-name-saved').innerText()) === 'Name saved. Refresh the computer list on your phone.', 15000)
  const named = (await fake({ op: 'requests', path: '/v1/devices/self/name' })).map((r) => JSON.parse(r.body))
  check(Boolean(saved) && JSON.stringify(named.at(-1)) === '{"display_name":"Studio PC"}', 'computer name "Studio PC": the fake gets {"display_name":"Studio PC"} and "Name saved. …": ' + JSON.stringify(named.at(-1)))
  check((await page.getByTestId('computer-name-current').innerText()) === 'Studio PC', 'the name in use is "Studio PC"')
  await shot(page, 'phone-computer-name')
  // "Restore default" sends no name; the back end then gives the service the system's name.
  const sent = []
  const onRequest = (r) => r.url().endsWith('/invoke/set_computer_name') && sent.push(r.postDataJSON())
  page.on('request', onRequest)
  await page.getByTestId('computer-name-edit').click()
  await page.getByTestId('computer-name-reset').click()
  const reset = await waitFor(async () => (await fake({ op: 'requests', path: '/v1/devices/self/name' })).length === named.length + 1 && (await page.getByTestId('computer-name-current').innerText()) === 'Desk PC', 15000)
  page.off('request', onRequest)
  check(Boolean(reset) && sent.length === 1 && sent[0].name === null, '"Restore default" sends set_computer_name with name null, and the default name is in use: ' + JSON.stringify(sent))
  await page.keyboard.press('Escape')
  await page.locator('.settings-main .close').click().catch(() => {})
  // Sign out again for the tours.
  await page.locator('[data-nav="account"]').click()
  await page.getByTestId('logout').click()
  await page.getByTestId('auth-form').waitFor({ timeout: 15000 })
}

async function widgetChecks(page) {
  // A watched folder of incoming files, and a file dropped into it today.
  const inbox = path.join(home, 'Inbox')
  fs.mkdirSync(inbox, { recursive: true })
  invokeCli('update_incoming_settings', { enabled: true, watchedPaths: [inbox], archiveMode: 'copy' })
  fs.writeFileSync(path.join(inbox, 'invoice-2026.pdf'), '%PDF-1.4 dropped today\n')
  // Opening a file through the program hands it to the desktop's opener, which records it in the
  // desktop's list of recently used files; without a desktop here, the list is written as it would.
  const opened = path.join(library, 'report_v2.txt')
  fs.mkdirSync(path.join(home, '.local', 'share'), { recursive: true })
  fs.writeFileSync(path.join(home, '.local', 'share', 'recently-used.xbel'),
    `<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0"><bookmark href="file://${opened.split('/').map(encodeURIComponent).join('/')}" added="${new Date().toISOString()}" modified="${new Date().toISOString()}" visited="${new Date().toISOString()}"/></xbel>\n`)
  invokeCli('force_scan_recent')
  await page.locator('[data-nav="widgets"]').click()
  for (const id of ['com.kroft.recent-work', 'com.kroft.unarchived']) {
    await page.getByTestId('market-toggle-' + id).click()
    await waitFor(async () => (await page.locator(`[data-market-section="enabled"] [data-widget="${id}"]`).count()) === 1, 5000)
  }
  await page.locator('[data-nav="files"]').click()
  await page.getByTestId('search-box').fill('')
  await page.getByTestId('search-box').press('Enter')
  const recent = await waitFor(async () => (await page.locator('[data-widget-card="com.kroft.recent-work"] [data-recent$="/report_v2.txt"]').count()) === 1, 15000)
  check(Boolean(recent), '"Recently Opened" lists the file opened through the program')
  const incoming = await waitFor(async () => {
    const card = page.locator('[data-widget-card="com.kroft.unarchived"]')
    if ((await card.locator('[data-incoming$="/invoice-2026.pdf"]').count()) === 1) return true
    await card.locator('[data-widget-action="refresh"]').click()
    return null
  }, 30000, 1000)
  check(Boolean(incoming), '"Incoming Files" shows the file dropped into the watched folder today')
  await shot(page, 'workbench-widgets')
}
