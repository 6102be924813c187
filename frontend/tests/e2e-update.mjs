// node e2e-update.mjs BIN_DIR SHOT_DIR
// The update prompt in the running program: the update test profile of the program (its updater
// talks to a local https fake of the release host, signed with a key made here) downloads 26.11.209;
// the page shows the bubble and the settings box in both locales, and "Update Now" installs it: the
// program ends and the new one comes up from the package. A screenshot per step.
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'
import { check, endRun, scratchRun, waitFor } from './harness.mjs'

const [binDir, shotDir] = process.argv.slice(2)
if (!binDir || !shotDir) {
  console.error('usage: node e2e-update.mjs BIN_DIR SHOT_DIR')
  process.exit(2)
}
const here = path.dirname(new URL(import.meta.url).pathname)
const { scratch, root, home } = scratchRun('vornix-e2e-update-', binDir, shotDir)
fs.linkSync(path.join(binDir, 'vornix-update-test'), path.join(root, 'vornix-update-test'))

const rel = spawn('python3', [path.join(here, 'release-fake.py'), path.join(scratch, 'release'), binDir], { stdio: ['pipe', 'pipe', 'inherit'] })
const relLines = readline.createInterface({ input: rel.stdout })
const pending = []
relLines.on('line', (l) => pending.shift()?.(JSON.parse(l)))
const relNext = () => new Promise((r) => pending.push(r))
const release = await relNext()
const releaseLog = () => {
  const p = relNext()
  rel.stdin.write('{"op":"log"}\n')
  return p
}

// A short period: the event comes again while the page is open, so a reloaded page gets it too.
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  VORNIX_LOG: 'info',
  SSL_CERT_FILE: release.ca,
  VORNIX_UPDATE_TEST_KEYS: release.keys,
  VORNIX_UPDATE_TEST_PORT: String(release.port),
  VORNIX_UPDATE_TEST_VERSION: '26.11.100',
  VORNIX_UPDATE_TEST_PERIOD: '6',
}
delete env.DISPLAY
delete env.XDG_DATA_HOME
const proc = spawn(path.join(root, 'vornix-update-test'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
proc.stderr.on('data', () => {})
const kept = path.join(root, 'temp_update', `vornix_setup_${release.version}.tar.gz`)
const bridgePid = () => {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'vornix.bridge'), 'utf8')).pid
  } catch {
    return null
  }
}

let step = 0
async function shot(page, name) {
  step++
  await page.screenshot({ path: path.join(shotDir, `${String(step).padStart(2, '0')}-${name}.png`) })
}

const TEXTS = {
  'en-US': { title: 'New Version Found', desc: 'The update has been downloaded and is ready. Restart to install now?', later: 'Later', now: 'Update Now', install: 'Restart to Install Update' },
  'zh-CN': { title: '发现新版本', desc: '更新已下载完成。现在重启安装吗？', later: '稍后', now: '立即更新', install: '重启以安装更新' },
}
const NOTES = `Release notes: https://code.vornix.test/vornix-release/vornix/releases/tag/v${release.version}`

let browser
let successor = null
try {
  const url = await waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 20000)
  check(Boolean(url), 'the program prints its front-end address')
  if (!url) throw new Error('no front-end address; output: ' + out)
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  const page = await (await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })).newPage()
  const pageErrors = []
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) => (window.__csp = window.__csp || []).push(e.violatedDirective + ' ' + e.blockedURI)))
  const executed = []
  page.on('request', (r) => r.url().endsWith('/invoke/execute_update') && executed.push(r.postDataJSON()))
  await page.goto(url)
  await page.getByTestId('onboarding-skip').click({ timeout: 20000 }).catch(() => {})

  // The bubble comes with the download's "update_ready", and again with every later check, so the
  // page reloaded in the other locale gets it too.
  const bubble = page.getByTestId('update-bubble')
  async function bubbleShown(loc) {
    const x = TEXTS[loc]
    const shown = await waitFor(async () => (await bubble.count()) === 1, 60000)
    check(Boolean(shown), `${loc}: the update bubble shows once the package is verified`)
    if (!shown) throw new Error('no update bubble; log: ' + out.slice(-2000))
    const text = await bubble.innerText()
    check(text.includes(x.title) && text.includes(x.desc) && text.includes(x.later) && text.includes(x.now), `${loc}: the bubble reads "${x.title}", "${x.desc}", "${x.later}", "${x.now}": ` + JSON.stringify(text))
    check((await page.getByTestId('update-dot').count()) === 1, `${loc}: the settings entry carries its dot`)
    check(fs.existsSync(kept), `${loc}: the verified package is kept at ${kept}`)
    await shot(page, `${loc}-update-bubble`)
  }
  // The settings panel's general tab: the version, the notes and its own install button.
  async function settingsBox(loc) {
    const x = TEXTS[loc]
    await page.locator('[data-nav="settings"]').click()
    await page.locator('[data-tab="general"]').click()
    await page.getByTestId('settings-update').waitFor({ timeout: 10000 })
    check((await page.getByTestId('settings-update-title').innerText()) === `${x.title} ${release.version}`, `${loc}: the settings box reads "${x.title} ${release.version}"`)
    check((await page.getByTestId('settings-update-notes').innerText()) === NOTES, `${loc}: with the release notes: ` + (await page.getByTestId('settings-update-notes').innerText()))
    check((await page.getByTestId('settings-update-install').innerText()) === x.install, `${loc}: and "${x.install}"`)
    await shot(page, `${loc}-settings-update`)
  }

  await bubbleShown('en-US')
  await page.getByTestId('update-later').click()
  check((await bubble.count()) === 0 && (await page.getByTestId('update-dot').count()) === 1, 'en-US: "Later" hides the bubble; the dot stays')
  await settingsBox('en-US')
  await page.locator('.settings-main .close').click()

  await page.evaluate(() => localStorage.setItem('vornix-locale', 'zh-CN'))
  await page.reload()
  await page.getByTestId('onboarding-skip').click({ timeout: 5000 }).catch(() => {})
  await bubbleShown('zh-CN')
  // "Update Now" with the back end refusing the installer: the refusal is shown, nothing ends.
  await page.route('**/invoke/execute_update', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('UPDATE_INSTALLER_NOT_VERIFIED|installer refused') }))
  await page.getByTestId('update-now').click()
  const refusal = await waitFor(async () => (await page.locator('[role="alertdialog"] .dialog-text').innerText()) || null, 10000)
  check(executed.length === 1 && executed[0].installerPath === kept, '"Update Now" sends execute_update with the announced installer path: ' + JSON.stringify(executed))
  check(refusal === 'UPDATE_INSTALLER_NOT_VERIFIED|installer refused' && proc.exitCode === null, 'a refused install is shown as an error and the program keeps running: ' + JSON.stringify(refusal))
  await shot(page, 'update-refused')
  await page.locator('[role="alertdialog"] button.primary').click()
  await page.unroute('**/invoke/execute_update')

  const csp = await page.evaluate(() => window.__csp ?? [])
  check(csp.length === 0, 'no content-security-policy violation: ' + JSON.stringify(csp))
  // The settings button: the real install. The program ends, its successor is the package's.
  await settingsBox('zh-CN')
  const oldPid = bridgePid()
  await page.getByTestId('settings-update-install').dblclick()
  const ended = await waitFor(async () => proc.exitCode !== null, 60000)
  check(executed.length === 2 && executed[1].installerPath === kept, '"Restart to Install Update", clicked twice, sends execute_update once with the installer path: ' + JSON.stringify(executed.slice(1)))
  check(Boolean(ended), 'the program ends to be replaced')
  successor = await waitFor(async () => {
    const pid = bridgePid()
    return pid && pid !== oldPid && fs.existsSync(`/proc/${pid}`) ? pid : null
  }, 60000)
  check(Boolean(successor), 'a new program comes up in the same root: pid ' + successor)
  const placed = fs.existsSync(path.join(root, 'share', 'added-by-update.txt'))
  check(placed, 'its files are the package\'s')
  // What the programs said of the hand-over, for a run where the files are not the package's.
  if (!placed) {
    const logs = path.join(root, 'logs')
    const said = fs.existsSync(logs)
      ? fs.readdirSync(logs).flatMap((f) => fs.readFileSync(path.join(logs, f), 'utf8').split('\n')).filter((l) => /\[UPDATER\]|\[SINGLE_INSTANCE\]|\[PANIC|FATAL|ERROR/.test(l))
      : []
    console.log('hand-over log:\n' + said.slice(-30).join('\n'))
    console.log('temp_update: ' + JSON.stringify(fs.existsSync(path.join(root, 'temp_update')) ? fs.readdirSync(path.join(root, 'temp_update')) : []))
  }
  const version = successor ? JSON.parse(execFileSync(path.join(root, 'vornix-invoke'), ['--root', root, 'get_version', '{}'], { env }).toString()) : null
  check(typeof version === 'string' && version.length > 0, 'the new program answers get_version: ' + JSON.stringify(version))
  const asked = await releaseLog()
  check(asked.filter((p) => p.endsWith('.tar.gz')).length === 1, 'the package was fetched once: ' + JSON.stringify(asked))
  check(pageErrors.length === 0, 'no page error: ' + JSON.stringify(pageErrors))
} catch (e) {
  check(false, 'the run ends without an exception: ' + (e?.stack ?? e))
} finally {
  // The successor was started by the install, detached from this run: it is ended by its pid.
  if (successor) {
    try {
      process.kill(successor, 'SIGTERM')
      await waitFor(async () => !fs.existsSync(`/proc/${successor}`), 20000)
    } catch {
      /* already gone */
    }
  }
  rel.stdin.end()
  await endRun({ browser, proc, scratch })
}
