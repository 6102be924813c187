// node e2e.mjs BIN_DIR SHOT_DIR
// Drives the running program through Debian's chromium: the first-run guide, adding a folder
// through the directory manager's chooser, a content search with its snippet and preview, and
// switching the language. Every step leaves a screenshot in SHOT_DIR. Exit code 0 when all pass.
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { catalogueNamespaces, localeDifferences, missingKeys } from './catalogue.mjs'
import { check, fail, failures, scratchRun, waitFor } from './harness.mjs'

const [binDir, shotDir] = process.argv.slice(2)
if (!binDir || !shotDir) {
  console.error('usage: node e2e.mjs BIN_DIR SHOT_DIR')
  process.exit(2)
}
const WORD = 'zephyrquill'
const { scratch, root, home } = scratchRun('vornix-e2e-', binDir, shotDir)
const library = path.join(home, 'Library')
execFileSync('python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'make-library.py'), library, WORD])

const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), VORNIX_LOG: 'info' }
delete env.DISPLAY
const proc = spawn(path.join(root, 'vornix'), ['--hidden'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let out = ''
proc.stdout.on('data', (d) => (out += d))
proc.stderr.on('data', () => {})

let step = 0
function invokeCli(name, args = '{}') {
  return execFileSync(path.join(root, 'vornix-invoke'), [name, args], { env }).toString().trim()
}
// A message the catalogue lacks shows as its dotted key: every screenshot step looks for one.
const srcDir = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'src')
const namespaces = catalogueNamespaces(srcDir)
const rawKeysSeen = new Set()
async function shot(page, name) {
  step++
  await page.screenshot({ path: path.join(shotDir, `${String(step).padStart(2, '0')}-${name}.png`) })
  const found = await page.evaluate((ns) => {
    const texts = [document.body.innerText, document.title]
    for (const el of document.querySelectorAll('[title],[placeholder],[aria-label],[alt]'))
      for (const a of ['title', 'placeholder', 'aria-label', 'alt']) if (el.getAttribute(a)) texts.push(el.getAttribute(a))
    const re = new RegExp('(?<![\\w./-])(' + ns.join('|') + ')\\.[A-Za-z][\\w-]*(\\.[\\w-]+)*', 'g')
    return texts.flatMap((t) => t.match(re) ?? []).filter((k) => !/\.(txt|md|pdf|docx|xlsx|pptx|png|jpg|py|zip)$/i.test(k))
  }, namespaces)
  for (const k of found) rawKeysSeen.add(name + ': ' + k)
}
let browser
try {
  const keys = missingKeys(srcDir)
  check(keys.missing.length === 0, `both locales hold the ${keys.used} message keys the screens name: ` + JSON.stringify(keys.missing))
  const differ = localeDifferences(srcDir)
  check(differ.length === 0, 'both locales hold the same keys: ' + JSON.stringify(differ))
  const url = await waitFor(async () => /Front end: (http:\/\/\S+)/.exec(out)?.[1], 20000)
  check(Boolean(url), 'the program prints its front-end address')
  if (!url) throw new Error('no front-end address; output: ' + out)
  const logs = fs.readdirSync(path.join(root, 'logs')).map((f) => fs.readFileSync(path.join(root, 'logs', f), 'utf8')).join('')
  check(!logs.includes(url.split('/launch/')[1]), 'the launch code is in no log')

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
  const page = await context.newPage()
  const cspViolations = []
  const pageErrors = []
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to (load|execute|apply)/i.test(m.text())) cspViolations.push(m.text())
  })
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      ;(window.__csp = window.__csp || []).push(e.violatedDirective + ' ' + e.blockedURI)
    })
  })

  const resp = await page.goto(url)
  check(resp && resp.ok() && new URL(page.url()).pathname === '/', 'the launch address redirects to "/"')
  const cookies = await context.cookies()
  const session = cookies.find((c) => c.name === 'vornix_session')
  check(session && session.httpOnly && session.sameSite === 'Strict', 'the session cookie is HttpOnly and SameSite=Strict')
  await waitFor(async () => (await page.title()) === 'Vornix, built around the way you look for files', 10000)
  check((await page.title()) === 'Vornix, built around the way you look for files', 'the English title')
  const guide = await waitFor(async () => (await page.getByText('Choose folders to search').isVisible()) || null, 10000)
  check(Boolean(guide), 'the first-run guide "Choose folders to search"')
  await shot(page, 'first-run-guide')
  await page.getByTestId('onboarding-skip').click()
  // Nothing added yet: the list says there are no files, and how to add some.
  const noFiles = await waitFor(async () => ((await page.getByTestId('list-empty').getAttribute('data-empty').catch(() => null)) === 'noFiles' ? page.getByTestId('list-empty').innerText() : null), 10000, 100)
  check(Boolean(noFiles) && noFiles.includes('No Files') && noFiles.includes('Add a directory'), 'an empty library shows "No Files": ' + JSON.stringify(noFiles))
  await shot(page, 'no-files')

  // Add the folder through the directory manager's chooser.
  await page.locator('[data-nav="directories"]').click()
  // As the desktop's folder dialog, the chooser takes the typing in its path box and Esc cancels it.
  await page.getByTestId('add-folder').click()
  await page.getByTestId('folder-chooser').waitFor()
  check((await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'chooser-path', 'the chooser opens with the focus in its path box')
  await page.keyboard.press('Escape')
  check((await page.getByTestId('folder-chooser').count()) === 0, 'Esc cancels the chooser')
  await page.getByTestId('add-folder').click()
  // The chooser opens on the home folder first: its answer, landing while the path is typed,
  // would mix into the typed text.
  await waitFor(async () => ((await page.getByTestId('chooser-select').isEnabled()) && (await page.getByTestId('chooser-path').inputValue()) === home) || null, 10000, 100)
  await page.getByTestId('chooser-path').fill(library)
  await page.getByTestId('chooser-go').click()
  // The typed path proves nothing: the chooser has opened the folder once it lists the folder's
  // own subfolders. A click lost while the dialog grew is given again, never over a listing still
  // on its way (the select button is disabled while one is).
  const chooserOpened = await waitFor(async () => {
    const names = await page.getByTestId('folder-chooser').locator('.chooser-list button').allInnerTexts()
    if (names.some((n) => /(^|\s)trip$/.test(n.trim())) && (await page.getByTestId('chooser-path').inputValue()) === library) return true
    if (await page.getByTestId('chooser-select').isEnabled()) await page.getByTestId('chooser-go').click()
    return null
  }, 10000, 500)
  check(Boolean(chooserOpened), 'the folder chooser opens the typed folder')
  await shot(page, 'folder-chooser')
  await page.getByTestId('chooser-select').click()
  let lastSummary = ''
  const progress = await waitFor(async () => {
    const s = (lastSummary = await page.getByTestId('processing-summary').innerText())
    const p = await page.getByTestId('scan-progress').count()
    if (p > 0 || /Scanning directories|Reading file text|Updating search|Tasks waiting/.test(s)) return s
    // A scan quicker than the status poll ends on the file list, where a completed scan leads.
    return (await page.getByTestId('search-box').isVisible()) ? 'completed: ' + s : null
  }, 15000, 100)
  check(Boolean(progress), 'scan or indexing progress shows, or the completed scan leads to the file list: ' + (progress ?? 'last summary ' + JSON.stringify(lastSummary)))
  await shot(page, 'scan-progress')
  await page.locator('[data-nav="directories"]').click()
  const listed = await waitFor(async () => {
    if ((await page.locator(`[data-dir="${library}"]`).count()) > 0) return true
    // A list read while the add was still on its way is read again when the screen opens again.
    await page.locator('[data-nav="files"]').click()
    await page.locator('[data-nav="directories"]').click()
    return (await page.locator(`[data-dir="${library}"]`).waitFor({ timeout: 2000 }).then(() => true).catch(() => false)) || null
  }, 15000, 500)
  check(Boolean(listed), 'the folder is listed by the directory manager')

  // The word exists only inside the docx.
  await page.locator('[data-nav="files"]').click()
  const box = page.getByTestId('search-box')
  // The index may still be filling: the search is submitted again until a row comes, each time
  // after the list has answered the last one.
  const found = await waitFor(async () => {
    await box.fill(WORD)
    await box.press('Enter')
    await waitFor(async () => (await page.getByTestId('list-loading').count()) === 0, 10000, 100)
    return (await page.locator('.result-row').count()) > 0
  }, 90000, 1000)
  check(Boolean(found), 'the search lists a result')
  const rows = await page.locator('.result-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-path')))
  check(rows.length === 1 && rows[0].endsWith('report.docx'), 'only the docx is listed: ' + JSON.stringify(rows))
  const snippet = await waitFor(async () => {
    const h = await page.getByTestId('snippet').first().innerHTML()
    return h.toLowerCase().includes('<mark>' + WORD) ? h : null
  }, 15000)
  check(Boolean(snippet), 'the snippet highlights the word: ' + snippet)
  await shot(page, 'search-results')

  await page.locator('.result-row .file-name').first().click()
  const marked = await waitFor(async () => {
    const n = await page.getByTestId('preview').locator('mark').count()
    return n > 0 ? (await page.getByTestId('preview').locator('mark').first().innerText()) : null
  }, 15000)
  check(marked && marked.toLowerCase() === WORD, 'the preview highlights the word')
  await shot(page, 'preview')
  // The extracted text, searched in the view; then a file of the same folder opens in its place.
  await page.getByTestId('mode-text').click()
  const textHit = await waitFor(async () => {
    const n = await page.getByTestId('reader-text').locator('mark.search-highlight').count()
    const c = await page.getByTestId('find-count').innerText()
    return n === 2 && c === '1/1' ? c : null
  }, 10000)
  check(Boolean(textHit), 'the text view marks the word twice in its one matching paragraph')
  await page.getByTestId('related').locator('[data-tab="same"]').click()
  const sibling = await waitFor(async () => {
    const r = page.getByTestId('related-list').locator('.related-row[data-path$="/notes.txt"]')
    return (await r.count()) > 0 ? r : null
  }, 10000)
  check(Boolean(sibling), 'the same-folder list names a neighbour')
  if (sibling) {
    await sibling.first().click()
    check(Boolean(await waitFor(async () => (await page.locator('.viewer-title').innerText()) === 'notes.txt', 5000)), 'choosing it shows that file')
  }
  await shot(page, 'reader-text')
  await page.keyboard.press('Escape')

  // Previews through the back end's detection: Markdown images, a GBK text, an archive listing.
  async function previewOf(fileName) {
    await box.fill(fileName)
    await box.press('Enter')
    const row = await waitFor(async () => {
      const r = page.locator(`.result-row[data-path$="/${fileName}"] .file-name`)
      return (await r.count()) > 0 ? r : null
    }, 20000)
    if (!row) return false
    await row.first().click()
    return true
  }
  const cspBefore = cspViolations.length
  check(await previewOf('pictures-guide.md'), 'the Markdown file is found')
  const localImg = await waitFor(async () => {
    const src = await page.getByTestId('preview').locator('img').first().getAttribute('src')
    const ok = src && src.startsWith('/local-file?path=') && (await page.getByTestId('preview').locator('img').first().evaluate((i) => i.naturalWidth)) > 0
    return ok ? src : null
  }, 10000)
  check(Boolean(localImg) && decodeURIComponent(localImg).endsWith('/img/dot.png'), 'the local Markdown image is resolved and drawn: ' + localImg)
  const holders = await page.getByTestId('preview').locator('.image-placeholder').evaluateAll((els) => els.map((e) => e.dataset.reason))
  check(JSON.stringify(holders.sort()) === JSON.stringify(['remote', 'unsafe_relative_path', 'unsupported_image_type']), 'remote and escaping images are blocked: ' + JSON.stringify(holders))
  check((await page.evaluate(() => [window.__md_script, window.__md_onerror])).every((v) => v === undefined), 'scripts in Markdown never run')
  // Chromium reports the hostile handler while the sanitiser parses it; the policy blocks it too.
  const hostile = cspViolations.splice(cspBefore)
  check(hostile.every((v) => v.startsWith('Executing inline event handler')), 'only the hostile handler met the policy: ' + JSON.stringify(hostile))
  check((await page.getByTestId('preview').locator('a.blocked-link').count()) === 1, 'a file: link is blocked')
  await shot(page, 'preview-markdown')
  await page.getByTestId('viewer-path').click()
  check(await page.getByTestId('viewer-details').isVisible(), 'the path bar opens the file details')
  await page.keyboard.press('Escape')

  check(await previewOf('gbk-poem.txt'), 'the GBK text is found')
  const poem = await waitFor(async () => {
    const txt = await page.getByTestId('preview').innerText()
    return txt.includes('床前明月光') ? txt : null
  }, 10000)
  check(Boolean(poem), 'a GBK text is shown in its encoding')
  await page.keyboard.press('Escape')

  check(await previewOf('bundle.zip'), 'the archive is found')
  const listing = await waitFor(async () => {
    const txt = await page.getByTestId('archive-list').innerText()
    return txt.includes('docs/a.txt') && txt.includes('2 entries') ? txt : null
  }, 10000)
  check(Boolean(listing), 'the archive lists its entries: ' + JSON.stringify(listing))
  await shot(page, 'preview-archive')
  await page.keyboard.press('Escape')

  // A name of 200 characters with no space to wrap at leaves the drawer's buttons in reach.
  const longName = 'Quarterly_report_of_the_northern_region_'.repeat(5) + 'final.txt'
  fs.writeFileSync(path.join(library, longName), 'A report with a long name.\n')
  const indexed = await waitFor(async () => invokeCli('search_files', JSON.stringify({ query: 'northern region', page: 1, pageSize: 20 })).includes(longName) || null, 15000)
  check(Boolean(indexed) && (await previewOf(longName)), 'the file with a long name is found')
  const inReach = await waitFor(async () => {
    const [drawer, close] = [await page.locator('.viewer-drawer').boundingBox(), await page.locator('.viewer-header .close').boundingBox()]
    return drawer && close && close.x + close.width <= drawer.x + drawer.width ? true : null
  }, 10000)
  check(Boolean(inReach), "a long name leaves the drawer's close button in reach")
  await page.keyboard.press('Escape')

  // A query that is a stop word alone ("were", "没有") finds the name that holds it, marked.
  fs.writeFileSync(path.join(library, 'were.txt'), 'past tense\n')
  fs.writeFileSync(path.join(library, '没有.txt'), '没有问题\n')
  const byName = (q) => JSON.parse(invokeCli('search_files', JSON.stringify({ query: q, page: 1, pageSize: 20, searchMode: 'name_only' })))[0].map((r) => r.filename_highlight)
  const stopHits = await waitFor(async () => {
    const got = [byName('were'), byName('没有'), byName('The were')]
    return got.every((g) => g.length) ? got : null
  }, 15000)
  check(Boolean(stopHits) && stopHits[0].includes('<mark>were</mark>.txt') && stopHits[1].includes('<mark>没有</mark>.txt') && stopHits[2].includes('<mark>were</mark>.txt'), 'a query of stop words alone finds the names that hold them, marked: ' + JSON.stringify(stopHits))

  // The default window at 200 % zoom (400 × 300): the panes scroll, the page itself never does,
  // the status bar keeps one line, and menus end inside the window.
  await page.setViewportSize({ width: 400, height: 300 })
  await page.waitForTimeout(300)
  const small = await page.evaluate(() => {
    const inside = (r) => r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5
    const bar = document.querySelector('.status-bar').getBoundingClientRect()
    const barLines = [...document.querySelectorAll('.status-bar > :not(.processing-panel)')].every((el) => { const r = el.getBoundingClientRect(); return r.height === 0 || (r.top >= bar.top - 0.5 && r.bottom <= bar.bottom + 0.5) })
    const last = [...document.querySelectorAll('.nav-entry')].pop()
    last.scrollIntoView()
    const queryEnd = [...document.querySelectorAll('.query-bar > *')].every((el) => el.getBoundingClientRect().right <= document.querySelector('.main-area').getBoundingClientRect().right + 0.5)
    return { page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight, document.scrollingElement.scrollTop], bar: inside(bar) && barLines, nav: inside(last.getBoundingClientRect()), queryEnd }
  })
  check(small.page[0] <= 400 && small.page[1] <= 300 && small.page[2] === 0 && small.bar && small.nav && small.queryEnd, 'at 400 × 300 the page does not scroll, the status bar keeps one line, the last navigation entry and the search bar are in reach: ' + JSON.stringify(small))
  await page.locator('.result-row').first().click({ button: 'right' })
  const menu = await page.evaluate(() => { const m = document.querySelector('.context-menu'); const r = m.getBoundingClientRect(); return { inside: r.top >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5, scrolls: m.scrollHeight <= m.clientHeight || getComputedStyle(m).overflowY === 'auto' } })
  await page.keyboard.press('Escape')
  if (await page.locator('.viewer-header .close').isVisible()) await page.locator('.viewer-header .close').click()
  await page.locator('.result-header [data-sort="filename"]').click({ button: 'right', position: { x: 200, y: 5 } })
  const columns = await page.getByTestId('column-menu').boundingBox()
  check(menu.inside && menu.scrolls && columns && columns.x + columns.width <= 400, 'at 400 × 300 the file menu and the column menu end inside the window: ' + JSON.stringify({ menu, columns }))
  await page.getByTestId('status-count').click()
  await page.setViewportSize({ width: 1280, height: 800 })
  await page.waitForTimeout(300)

  // Code is highlighted as text; the selection menu copies from it; full screen and back with Esc.
  check(await previewOf('planter.py'), 'the code file is found')
  const codeSnippet = await waitFor(async () => {
    const sn = page.locator('.result-row[data-path$="/planter.py"] [data-testid="snippet"]')
    const text = (await sn.count()) ? await sn.innerText() : ''
    return text.includes('<b>some</b>') ? text : null
  }, 10000)
  check(Boolean(codeSnippet), 'markup in a snippet is shown once as text: ' + JSON.stringify(codeSnippet))
  const code = await waitFor(async () => {
    const n = await page.getByTestId('preview').locator('code.hljs .hljs-keyword').count()
    return n > 0 ? await page.getByTestId('preview').innerText() : null
  }, 10000)
  check(Boolean(code) && code.includes('<img src=x onerror=window.__code_xss=1>'), 'the code is highlighted and its markup shown as text')
  check((await page.getByTestId('preview').locator('img, b').count()) === 0 && (await page.evaluate(() => window.__code_xss)) === undefined, 'no markup of the file reaches the page')
  await page.getByTestId('preview').click({ button: 'right' })
  check(await page.getByTestId('selection-menu').locator('[data-action="copy"]').isDisabled(), 'with nothing selected the selection menu cannot copy')
  await page.getByTestId('selection-menu').locator('[data-action="select-all"]').click()
  await page.getByTestId('preview').click({ button: 'right' })
  await page.getByTestId('selection-menu').locator('[data-action="copy"]').click()
  const copiedCode = await waitFor(async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText())
    return text.includes('def water(plants):') ? text : null
  }, 5000)
  check(Boolean(copiedCode), 'Select All then Copy puts the code on the clipboard: ' + JSON.stringify(copiedCode))
  await shot(page, 'preview-code')
  await page.getByTestId('fullscreen').click()
  const full = await page.getByTestId('viewer').boundingBox()
  check(full && full.width === 1280 && (await page.getByTestId('mode-text').count()) === 0, 'full screen covers the window and hides the text mode: ' + JSON.stringify(full))
  await page.keyboard.press('Escape')
  const back = await page.getByTestId('viewer').boundingBox()
  check(back && back.width < 1280 && (await page.getByTestId('fullscreen').evaluate((b) => b === document.activeElement)), 'Esc leaves full screen first and focuses the toggle')
  await page.keyboard.press('Escape')

  // Rich copy: the picture of a Word document is tagged for the back end while the page copies it.
  check(await previewOf('sketch.docx'), 'the Word document with a picture is found')
  const docImg = await waitFor(async () => {
    const src = await page.getByTestId('preview').locator('img').first().getAttribute('src').catch(() => null)
    return src && /^data:[a-z/+-]+;base64,/.test(src) ? src : null
  }, 10000)
  check(Boolean(docImg), 'the document shows its picture from a data URL: ' + String(docImg).slice(0, 40))
  // Its Letter page is wider than the pane: it starts inside the pane and scrolls, none of it out of reach.
  const edges = await page.getByTestId('preview').evaluate((b) => {
    const s = b.querySelector('.docx-wrapper > section')
    return s ? [Math.round(s.getBoundingClientRect().left), Math.round(b.getBoundingClientRect().left), s.offsetWidth, b.clientWidth] : null
  })
  check(edges && edges[2] > edges[3] && edges[0] >= edges[1], 'a Word page wider than the pane starts inside it: ' + JSON.stringify(edges))
  const normalizeCalls = []
  const onNormalize = (r) => r.url().endsWith('/invoke/normalize_rich_clipboard_images') && normalizeCalls.push(JSON.parse(r.postData() || '{}'))
  page.on('request', onNormalize)
  await page.getByTestId('preview').click({ button: 'right' })
  await page.getByTestId('selection-menu').locator('[data-action="select-all"]').click()
  await page.getByTestId('preview').click({ button: 'right' })
  await page.getByTestId('selection-menu').locator('[data-action="copy"]').click()
  const richCopied = await waitFor(async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText())
    return normalizeCalls.length && text.includes('Garden sketch with a picture') ? text : null
  }, 5000)
  check(Boolean(richCopied) && normalizeCalls.length === 1 && normalizeCalls[0].expectedImageCount === 1 && /^vornix-\d+-[a-z0-9]+$/.test(normalizeCalls[0].expectedMarker), 'the copy asks the back end to normalize its one picture: ' + JSON.stringify(normalizeCalls))
  await waitFor(async () => (await page.locator('[data-vornix-rich-copy]').count()) === 0, 5000, 100)
  check((await page.locator('[data-vornix-rich-copy]').count()) === 0 && (await page.getByRole('alertdialog').count()) === 0, 'the marker is gone after the copy, and a back end without a clipboard is no failure')
  page.off('request', onNormalize)
  await page.keyboard.press('Escape')

  // The image viewer: zoom, one-to-one, rotation, flips and reset.
  check(await previewOf('dot.png'), 'the image is found')
  const img = page.getByTestId('viewer-image')
  await waitFor(async () => (await img.evaluate((i) => i.naturalWidth).catch(() => 0)) > 0 && (await page.getByTestId('image-zoom').innerText()) === '100%', 10000)
  const look = () => img.evaluate((i) => ({ w: i.getBoundingClientRect().width, h: i.getBoundingClientRect().height, transform: i.style.transform }))
  const tool = (act) => page.getByTestId('image-toolbar').locator(`[data-act="${act}"]`).click()
  await tool('zoom-in')
  await tool('zoom-in')
  const zoomed = await look()
  await tool('one-to-one')
  await tool('rotate-right')
  await tool('flip-h')
  const turned = await look()
  await tool('reset')
  const again = await look()
  check(Math.round(zoomed.w) === 13 && /rotate\(90deg\) scale\(-1, 1\)/.test(turned.transform) && Math.round(turned.w) === 8 && /rotate\(0deg\) scale\(1, 1\)/.test(again.transform), 'the image zooms, turns, flips and resets: ' + JSON.stringify({ zoomed, turned, again }))
  await tool('rotate-left')
  await tool('flip-v')
  check(/rotate\(270deg\) scale\(1, -1\)/.test((await look()).transform), 'it turns left and flips vertically')
  await shot(page, 'preview-image')
  await page.keyboard.press('Escape')

  // A PDF opens on the first page holding the searched word, drawn with a text layer that marks it.
  await box.fill('wheelbarrow')
  await box.press('Enter')
  const pdfRow = await waitFor(async () => {
    const r = page.locator('.result-row[data-path$="/catalogue.pdf"] .file-name')
    return (await r.count()) > 0 ? r : null
  }, 20000)
  check(Boolean(pdfRow), 'the PDF is found by a word of its second page')
  if (pdfRow) {
    await pdfRow.first().click()
    const pdfShown = await waitFor(async () => {
      const pageText = await page.getByTestId('pdf-page').count() ? await page.getByTestId('pdf-page').innerText() : ''
      const w = await page.getByTestId('pdf-canvas').evaluate((c) => c.width).catch(() => 0)
      const mark = await page.getByTestId('pdf-text').locator('mark').count()
      return pageText === '2 / 3' && w > 0 && mark > 0 ? pageText : null
    }, 15000)
    check(Boolean(pdfShown), 'the PDF is drawn on page 2 of 3 with the word marked')
    await shot(page, 'preview-pdf')
    await page.getByTestId('pdf-toolbar').getByRole('button', { name: 'Next Page' }).click()
    check(Boolean(await waitFor(async () => (await page.getByTestId('pdf-page').innerText()) === '3 / 3', 5000)), 'the next page is drawn')
    await page.keyboard.press('Escape')
  }

  check(await previewOf('broken.pdf'), 'the damaged PDF is found')
  check(Boolean(await waitFor(async () => (await page.getByTestId('viewer-fallback').count()) > 0, 15000)), 'a damaged PDF ends in the fallback panel')
  await page.keyboard.press('Escape')

  // A workbook is shown as tables, one tab a sheet.
  check(await previewOf('prices.xlsx'), 'the workbook is found')
  const sheetShown = await waitFor(async () => {
    const n = await page.getByTestId('viewer-table').count()
    const txt = n ? await page.getByTestId('viewer-table').innerText() : ''
    return txt.includes('Plant') && txt.includes('Sunflower') && txt.includes('4.5') ? txt : null
  }, 10000)
  check(Boolean(sheetShown), 'the first sheet shows its header and cells: ' + JSON.stringify(sheetShown))
  await page.getByTestId('sheet-tabs').getByRole('button', { name: 'Tools' }).click()
  check(Boolean(await waitFor(async () => (await page.getByTestId('viewer-table').innerText()).includes('Rake'), 5000)), 'the second sheet tab shows its table')
  await shot(page, 'preview-xlsx')
  await page.keyboard.press('Escape')

  // A deck opens on the slide holding the searched word, past the first batch of slides drawn.
  await box.fill('trellis')
  await box.press('Enter')
  const deckRow = await waitFor(async () => {
    const r = page.locator('.result-row[data-path$="/garden.pptx"] .file-name')
    return (await r.count()) > 0 ? r : null
  }, 20000)
  check(Boolean(deckRow), 'the deck is found by a word of its fifth slide')
  if (deckRow) {
    await deckRow.first().click()
    const deckShown = await waitFor(async () => {
      if (!(await page.getByTestId('slide-page').count())) return null
      const at = await page.getByTestId('slide-page').innerText()
      const marked = await page.getByTestId('slide-view').locator('[data-slide="5"] mark').count()
      const title = await page.getByTestId('slide-view').locator('[data-slide="1"]').innerText().catch(() => '')
      const img = await page.getByTestId('slide-view').locator('[data-slide="3"] img').evaluate((i) => i.naturalWidth).catch(() => 0)
      return at === '5 / 6' && marked > 0 && title.includes('Garden plan') && img > 0 ? at : null
    }, 15000)
    check(Boolean(deckShown), 'the deck shows slide 5 of 6 with the word marked, the layout-placed title and the picture')
    await shot(page, 'preview-pptx')
    await page.getByTestId('slide-toolbar').getByRole('button', { name: 'Next Page' }).click()
    check(Boolean(await waitFor(async () => (await page.getByTestId('slide-view').locator('[data-slide="6"]').innerText()).includes('Seeds'), 5000)), 'the last slide is drawn with its table')
    const chart = await page.getByTestId('slide-view').locator('[data-slide="6"] svg.slide-chart').evaluate((svg) => {
      const bars = [...svg.querySelectorAll('rect.chart-bar')].map((r) => Number(r.getAttribute('height')))
      return { bars, text: svg.textContent, markup: svg.querySelectorAll('b').length }
    }).catch(() => null)
    check(Boolean(chart) && chart.bars.length === 2 && chart.bars[1] > chart.bars[0] * 2 && /Spend <b>by item<\/b>/.test(chart.text) && chart.markup === 0 && /Seeds/.test(chart.text),
      'the last slide draws its column chart from the cached values, the title as text: ' + JSON.stringify(chart))
    await page.keyboard.press('Escape')
  }

  // Filters: a file-type tag, then a subfolder of the managed folder.
  await box.fill('')
  await box.press('Enter')
  await waitFor(async () => (await page.getByTestId('home-dashboard').count()) > 0, 5000, 100)
  check((await page.locator('.result-row').count()) === 0 && (await page.getByTestId('home-dashboard').count()) === 1, 'no text and no filter: the list stays empty and the home state shows')
  const shownPaths = () => page.locator('.result-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-path')))
  await page.locator('[data-filter-kind="tag"] [data-pill="ft_root"]').click()
  await page.locator('[data-chip="ft_media"]').hover()
  await page.locator('.sub-tray [data-chip="ft_image"]').click()
  const images = await waitFor(async () => {
    const p = await shownPaths()
    return p.length === 3 && p.every((x) => /\.(png|jpg)$/.test(x)) ? p : null
  }, 10000)
  check(Boolean(images), 'the image type filter lists only the images: ' + JSON.stringify(await shownPaths()))
  const newestFirst = ['/trip/beach.jpg', '/beach copy.jpg', '/img/dot.png']
  check(Boolean(images) && images.every((p, i) => p.endsWith(newestFirst[i])), 'with no column chosen the filtered list is newest first: ' + JSON.stringify(images))
  await shot(page, 'filter-type')
  await page.locator('.sub-tray [data-chip="ft_image"]').click()
  await waitFor(async () => (await shownPaths()).length === 0, 10000)
  check((await shownPaths()).length === 0, 'clearing the chip returns to the empty start')
  await page.locator('[data-filter-kind="dir"] .pill').click()
  await page.locator(`[data-filter-kind="dir"] [data-chip="${path.basename(library)}"]`).hover()
  await page.locator('[data-filter-kind="dir"] .sub-tray [data-chip="trip"]').click()
  const inTrip = await waitFor(async () => {
    const p = await shownPaths()
    return p.length === 1 && p[0].endsWith('/trip/beach.jpg') ? p : null
  }, 10000)
  check(Boolean(inTrip), 'the folder filter lists the subfolder only: ' + JSON.stringify(await shownPaths()))
  await page.locator('[data-filter-kind="dir"] .sub-tray [data-chip="trip"]').click()
  await page.mouse.move(5, 400)

  // The row menu: a new workspace with one file, then the paths of two selected rows copied.
  await box.fill('notes readme')
  await box.press('Enter')
  await waitFor(async () => (await shownPaths()).length >= 2, 10000)
  await page.locator('.result-row[data-path$="/notes.txt"]').click({ button: 'right', position: { x: 20, y: 20 } })
  await shot(page, 'file-menu')
  await page.getByTestId('file-menu').locator('[data-action="create-workspace-and-add"]').click()
  await page.getByTestId('workspace-name').fill('Trips')
  await page.getByTestId('workspace-name').press('Enter')
  const added = await waitFor(async () => (await page.getByRole('alertdialog').innerText()) || null, 10000)
  check(/Successfully added to workspace "Trips"/.test(added ?? ''), 'the file is added to a new workspace: ' + JSON.stringify(added))
  const folderFiles = JSON.parse(invokeCli('search_active_smart_folders', JSON.stringify({ query: 'Trips' })))
  check(folderFiles.length === 1 && folderFiles[0].file_count === 1, 'the workspace holds the file: ' + JSON.stringify(folderFiles))
  await page.getByRole('alertdialog').locator('button.primary').click()
  await page.locator('.result-row[data-path$="/notes.txt"]').click({ position: { x: 20, y: 20 } })
  await page.locator('.result-row[data-path$="/readme.md"]').click({ modifiers: ['Control'], position: { x: 20, y: 20 } })
  await page.locator('.result-row[data-path$="/readme.md"]').click({ button: 'right', position: { x: 20, y: 20 } })
  await page.getByTestId('file-menu').locator('[data-action="copy-path"]').click()
  const pathsCopied = await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) || null, 5000)
  const shownOrder = (await shownPaths()).filter((p) => /\/(notes\.txt|readme\.md)$/.test(p))
  check(pathsCopied === shownOrder.join('\n'), 'copying the paths of two selected rows puts both lines, in list order: ' + JSON.stringify(pathsCopied))

  // What a new user trips over. A word that matches nothing says so; one character is too short
  // to search and offers no retry.
  const emptyState = async () => (await page.getByTestId('list-empty').count()) ? page.getByTestId('list-empty').getAttribute('data-empty') : null
  await box.fill('qqzzxxvvplugh')
  await box.press('Enter')
  const noMatch = await waitFor(async () => ((await emptyState()) === 'noMatch' ? page.getByTestId('list-empty').innerText() : null), 10000, 100)
  check(Boolean(noMatch) && noMatch.includes('No matching files') && !noMatch.includes('No Files'), 'a word that matches nothing shows the no-match text: ' + JSON.stringify(noMatch))
  await shot(page, 'no-match')
  await box.fill('z')
  await box.press('Enter')
  const tooShort = await waitFor(async () => ((await emptyState()) === 'tooShort' ? page.getByTestId('list-empty').innerText() : null), 10000, 100)
  check(tooShort === 'Enter at least 2 characters' && (await page.getByTestId('search-error').count()) === 0, 'one character shows the too-short text and no retry: ' + JSON.stringify(tooShort))
  await shot(page, 'too-short')

  // A name match is marked in the name column; the rest of the name stays text.
  await box.fill('x<b')
  await box.press('Enter')
  const oddName = page.locator('.result-row[data-path$="/<b>x<b>.txt"] .file-name')
  const nameShown = await waitFor(async () => ((await oddName.count()) ? { text: await oddName.innerText(), marks: await oddName.locator('mark').count(), bold: await oddName.locator('b').count() } : null), 10000, 100)
  check(nameShown && nameShown.text === '<b>x<b>.txt' && nameShown.marks > 0 && nameShown.bold === 0, 'the name match is marked and the name shows as text: ' + JSON.stringify(nameShown))
  await shot(page, 'name-marked')

  // Keyboard: Down from the box to the first row, Up and Down move, Enter previews, Escape closes
  // it, a second Escape clears the query and the list.
  // The answer to this search, not the longer list still shown from the last one.
  const twoFiles = async () => {
    const p = await shownPaths()
    return p.length === 2 && p.some((x) => x.endsWith('/notes.txt')) && p.some((x) => x.endsWith('/readme.md')) ? p : null
  }
  await box.fill('notes readme')
  await box.press('Enter')
  await waitFor(twoFiles, 10000, 100)
  const currentIndex = () => page.evaluate(() => document.activeElement?.closest('.result-row.current')?.getAttribute('data-index') ?? null)
  await box.press('ArrowDown')
  const k0 = await waitFor(currentIndex, 5000, 50)
  await page.keyboard.press('ArrowDown')
  const k1 = await waitFor(async () => ((await currentIndex()) === '1' ? '1' : null), 5000, 50)
  await page.keyboard.press('ArrowUp')
  const k2 = await waitFor(async () => ((await currentIndex()) === '0' ? '0' : null), 5000, 50)
  check(k0 === '0' && k1 === '1' && k2 === '0', 'Down from the box selects the first row; Down and Up move: ' + JSON.stringify([k0, k1, k2]))
  await shot(page, 'keyboard-row')
  await page.keyboard.press('Enter')
  const drawer = await waitFor(async () => (await page.getByTestId('viewer').isVisible()) || null, 10000, 100)
  check(Boolean(drawer), 'Enter on the row opens its preview')
  await shot(page, 'keyboard-preview')
  await page.keyboard.press('Escape')
  const closed = await waitFor(async () => ((await page.getByTestId('viewer').count()) === 0 ? true : null), 5000, 100)
  check(Boolean(closed) && (await box.inputValue()) === 'notes readme' && (await shownPaths()).length >= 2, 'Escape closes the preview and keeps the list')
  await page.keyboard.press('Escape')
  const cleared = await waitFor(async () => ((await box.inputValue()) === '' && (await shownPaths()).length === 0 ? true : null), 5000, 100)
  check(Boolean(cleared), 'a second Escape clears the query and the list')
  await shot(page, 'keyboard-cleared')

  // A new answer while a row holds the focus: the focus goes with its row to the row's new place;
  // when the row is gone the list keeps the focus, and Down selects the first row from there.
  await box.fill('notes readme')
  await box.press('Enter')
  const pair = await waitFor(twoFiles, 10000, 100)
  await box.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  const second = pair?.[1] ?? ''
  const focusedRow = () => page.evaluate(() => {
    const el = document.activeElement
    return el?.classList.contains('result-row') ? { path: el.getAttribute('data-path'), current: el.classList.contains('current') } : el?.getAttribute('data-testid') ?? el?.tagName ?? null
  })
  await waitFor(async () => (await focusedRow())?.path === second || null, 5000, 50)
  const trigger = (query) => page.evaluate((q) => window.dispatchEvent(new CustomEvent('trigger-search', { detail: { query: q, mode: 'mixed' } })), query)
  await trigger(path.basename(second).replace(/\.\w+$/, ''))
  const followed = await waitFor(async () => {
    const p = await shownPaths()
    return p[0] === second && !p.includes(pair[0]) ? focusedRow() : null
  }, 10000, 100)
  check(followed?.path === second && followed.current, 'a new answer moves the focus with its row: ' + JSON.stringify(followed))
  await trigger(WORD)
  const onList = await waitFor(async () => (JSON.stringify(await shownPaths()) === JSON.stringify([path.join(library, 'report.docx')]) ? focusedRow() : null), 10000, 100)
  await page.keyboard.press('ArrowDown')
  const afterDown = await waitFor(async () => ((await focusedRow())?.current ? focusedRow() : null), 5000, 50)
  check(onList === 'result-list' && afterDown?.path?.endsWith('/report.docx'), 'when its row is gone the list keeps the focus and Down selects the first row: ' + JSON.stringify([onList, afterDown]))

  // A slow answer to an older search never replaces a newer one; a failed search says so and
  // recovers through its reload button.
  let releaseSlow
  const slowHeld = new Promise((r) => (releaseSlow = r))
  await page.route('**/invoke/search_files', async (route) => {
    const q = JSON.parse(route.request().postData() || '{}').query
    if (q === 'planter') {
      await slowHeld
      return route.continue()
    }
    if (q === 'brokenprobe') return route.fulfill({ status: 500, contentType: 'application/json', body: '"ENGINE_UNAVAILABLE"' })
    return route.continue()
  })
  await box.fill('planter')
  await box.press('Enter')
  await box.fill('readme')
  await box.press('Enter')
  await waitFor(async () => (await shownPaths()).some((p) => p.endsWith('/readme.md')) || null, 10000, 100)
  // The held answer is let through; once it has arrived and a frame has passed, nothing changed.
  const slowDone = page.waitForResponse((r) => r.url().includes('/invoke/search_files') && JSON.parse(r.request().postData() || '{}').query === 'planter')
  releaseSlow()
  await slowDone
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const afterSlow = await shownPaths()
  check(afterSlow.length > 0 && afterSlow.every((p) => !p.endsWith('/planter.py')), 'an older answer that comes late does not replace the newer one: ' + JSON.stringify(afterSlow))
  await box.fill('brokenprobe')
  await box.press('Enter')
  const failedText = await waitFor(async () => ((await page.getByTestId('search-error').count()) ? page.getByTestId('search-error').innerText() : null), 10000, 100)
  check(Boolean(failedText) && failedText.includes('Could not load these results'), 'a failed search shows its error text: ' + JSON.stringify(failedText))
  await shot(page, 'search-failed')
  await page.unroute('**/invoke/search_files')
  await page.getByTestId('search-error').locator('button').click()
  check(Boolean(await waitFor(async () => ((await page.getByTestId('search-error').count()) === 0 && (await emptyState()) === 'noMatch') || null, 10000, 100)), 'its reload recovers: the list answers again')

  // History: three searches, then their first letters bring them back as suggestions.
  for (const q of ['planter', 'prices', 'pictures guide']) {
    await box.fill(q)
    await box.press('Enter')
    await waitFor(async () => (await page.getByTestId('list-loading').count()) === 0, 10000, 100)
  }
  // Recording commits to the history index on its own time: the letters are typed once it holds all three.
  await waitFor(async () => JSON.parse(invokeCli('get_search_history_suggestions', JSON.stringify({ input: 'p', offset: 0 }))).includes('pictures guide') || null, 10000)
  await box.fill('')
  await box.pressSequentially('p')
  await box.pressSequentially('i', { delay: 20 })
  const suggested = await waitFor(async () => {
    const list = page.getByTestId('history-list')
    if (!(await list.count()) || !(await list.isVisible())) return null
    const entries = await list.locator('[data-history]').evaluateAll((els) => els.map((e) => e.getAttribute('data-history')))
    // The recent history shows on focus; the matches for the letters replace it.
    return entries.includes('pictures guide') && !entries.includes('prices') ? entries : null
  }, 10000, 100)
  check(Boolean(suggested), 'typing the first letters suggests the earlier search and no other: ' + JSON.stringify(suggested))
  await shot(page, 'history-suggestions')
  await page.getByTestId('history-list').locator('[data-history="pictures guide"]').click()
  check(Boolean(await waitFor(async () => (await shownPaths()).some((p) => p.endsWith('/pictures-guide.md')) || null, 10000, 100)), 'choosing a suggestion searches it')
  // Deleting the entry the box holds while its record is pending: it stays deleted.
  const inHistory = (q) => execFileSync('sqlite3', [`file:${path.join(root, 'data', 'vornix.db')}?mode=ro`, `SELECT count(*) FROM search_history WHERE query = '${q}'`]).toString().trim()
  await box.fill('planter')
  await page.getByTestId('history-list').locator('[data-history="planter"] button').click()
  await waitFor(async () => inHistory('planter') === '0' || null, 5000, 50)
  await page.waitForTimeout(2500)
  await box.blur()
  await page.waitForTimeout(300)
  check(inHistory('planter') === '0', 'a history entry deleted while the box holds it is not recorded again: ' + inHistory('planter'))

  // The workspace made above, listed from the query box.
  await box.fill('@Trips')
  await box.press('Enter')
  const wsRows = await waitFor(async () => {
    const p = await shownPaths()
    return p.length === 1 && p[0].endsWith('/notes.txt') ? p : null
  }, 10000, 100)
  check(Boolean(wsRows), 'the workspace lists its file: ' + JSON.stringify(await shownPaths()))
  await page.locator('.result-row[data-path$="/notes.txt"]').click({ button: 'right', position: { x: 20, y: 20 } })
  check(await page.getByTestId('file-menu').locator('[data-action="remove-from-workspace"]').isVisible(), 'a workspace row offers "Remove from Current Workspace"')
  await shot(page, 'workspace-files')
  await page.keyboard.press('Escape')
  // A name that only begins a workspace's lists the workspace itself, which opens from its menu.
  await box.fill('@Tri')
  await box.press('Enter')
  const wsRow = page.locator('.result-row[data-path^="smart_folder:"]')
  check(Boolean(await waitFor(async () => (await wsRow.count()) === 1 || null, 10000, 100)), 'a partial workspace name lists the workspace')
  await wsRow.click({ button: 'right', position: { x: 20, y: 20 } })
  const wsActions = await page.getByTestId('file-menu').locator('[data-action]').evaluateAll((els) => els.map((e) => e.getAttribute('data-action')))
  check(JSON.stringify(wsActions) === '["open-workspace"]', 'a workspace row offers "Open Workspace" only: ' + JSON.stringify(wsActions))
  await page.getByTestId('file-menu').locator('[data-action="open-workspace"]').click()
  check(Boolean(await waitFor(async () => ((await box.inputValue()) === '@Trips' && (await shownPaths()).some((p) => p.endsWith('/notes.txt'))) || null, 10000, 100)), 'opening it lists its files')

  {
  // Add Files, in the open workspace: the in-page file chooser adds a ticked file.
  const fileChooser = page.getByTestId('folder-chooser')
  const readmeBox = fileChooser.locator('[data-chooser-file="readme.md"]')
  // The chooser is opened (again, should a first opening not have come up) and sent to the folder
  // until that folder's files are listed.
  let chooserTries = 0
  const listedFiles = await waitFor(async () => {
    chooserTries++
    if (!(await fileChooser.count())) await page.getByTestId('add-files').click()
    await fileChooser.getByTestId('chooser-path').fill(library)
    await fileChooser.getByTestId('chooser-go').click()
    return (await readmeBox.waitFor({ timeout: 3000 }).then(() => true).catch(() => false)) || null
  }, 20000, 200)
  check(Boolean(listedFiles), `the file chooser lists the files of a managed folder (try ${chooserTries})`)
  await readmeBox.check()
  await shot(page, 'add-files')
  await fileChooser.getByTestId('chooser-select').click()
  const withAdded = await waitFor(async () => {
    const p = await shownPaths()
    return p.some((x) => x.endsWith('/readme.md')) && p.some((x) => x.endsWith('/notes.txt')) ? p : null
  }, 10000, 100)
  check(Boolean(withAdded), 'Add Files puts the chosen file into the open workspace: ' + JSON.stringify(await shownPaths()))

  // The drop overlay: files dragged in from outside go to the workspace under the pointer.
  const poemPath = path.join(library, 'gbk-poem.txt')
  const dragIn = (where, type) =>
    page.evaluate(([sel, type, file]) => {
      const dt = new DataTransfer()
      dt.items.add(new File(['x'], 'gbk-poem.txt', { type: 'text/plain' }))
      dt.setData('text/uri-list', 'file://' + file.split('/').map(encodeURIComponent).join('/'))
      const el = sel ? document.querySelector(sel) : document.body
      el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true, clientX: 300, clientY: 300 }))
    }, [where, type, poemPath])
  await dragIn(null, 'dragenter')
  const cards = await waitFor(async () => {
    const c = await page.getByTestId('drop-overlay').locator('[data-drop-workspace]').evaluateAll((els) => els.map((e) => e.getAttribute('data-drop-workspace')))
    return c.includes('Trips') ? c : null
  }, 10000, 100)
  const overlayText = (await page.getByTestId('drop-overlay').innerText().catch(() => '')) ?? ''
  check(Boolean(cards) && overlayText.includes('Drop into Project Workspace') && overlayText.includes('Release to add without moving the original files') && overlayText.includes('Drop here to create new workspace') && /Trips\s+2 files/.test(overlayText), 'dragging files in opens the overlay with each workspace and its count: ' + JSON.stringify(overlayText))
  await shot(page, 'drop-overlay')
  await dragIn('[data-drop-workspace="Trips"]', 'dragover')
  await dragIn('[data-drop-workspace="Trips"]', 'drop')
  const dropToast = await waitFor(async () => (await page.getByTestId('app-toast').innerText()) || null, 10000, 100)
  // The shell's toast stays 3.5 s; a click at once closes it early.
  await shot(page, 'drop-toast')
  const toastClosed = await page.getByTestId('app-toast').click({ timeout: 2000 }).then(async () => (await page.getByTestId('app-toast').count()) === 0).catch(() => false)
  check(toastClosed, 'a click closes the toast early')
  const afterDrop = await waitFor(async () => ((await shownPaths()).includes(poemPath) ? true : null), 10000, 100)
  check(/Successfully added to workspace "Trips"/.test(dropToast ?? '') && Boolean(afterDrop) && (await page.getByTestId('drop-overlay').count()) === 0, 'the drop adds the file, says so and lists it in the open workspace: ' + JSON.stringify(dropToast))
  // Esc closes the overlay; a drop on the create card asks for a name, refuses a taken one and opens the new workspace.
  await dragIn(null, 'dragenter')
  await page.getByTestId('drop-overlay').waitFor()
  await page.keyboard.press('Escape')
  check(Boolean(await waitFor(async () => (await page.getByTestId('drop-overlay').count()) === 0 || null, 5000, 50)) && (await box.inputValue()) === '@Trips', 'Esc closes the overlay and nothing else')
  await dragIn(null, 'dragenter')
  await page.getByTestId('drop-create').waitFor()
  await dragIn('[data-testid="drop-create"]', 'drop')
  await page.getByTestId('drop-create-name').fill('Trips')
  await page.getByTestId('drop-create-confirm').click()
  const taken = await waitFor(async () => (await page.getByRole('alertdialog').innerText()) || null, 10000)
  check(/An active project workspace with the same name already exists!/.test(taken ?? ''), 'a taken name is refused: ' + JSON.stringify(taken))
  await page.getByRole('alertdialog').locator('button.primary').click()
  await page.getByTestId('drop-create-name').fill('Drafts')
  await page.getByTestId('drop-create-confirm').click()
  const drafts = await waitFor(async () => ((await box.inputValue()) === '@Drafts' && JSON.stringify(await shownPaths()) === JSON.stringify([poemPath])) || null, 10000, 100)
  check(Boolean(drafts), 'the workspace made for the drop holds the file and is opened: ' + JSON.stringify([await box.inputValue(), await shownPaths()]))
  // Rows dragged out of the list open the overlay too, and go to the workspace they are dropped on.
  await box.fill('@Trips')
  await box.press('Enter')
  await waitFor(async () => (await shownPaths()).some((x) => x.endsWith('/readme.md')) || null, 10000, 100)
  const readmeRow = page.locator('.result-row[data-path$="/readme.md"]')
  const from = await readmeRow.boundingBox()
  await page.mouse.move(from.x + 40, from.y + 30)
  await page.mouse.down()
  await page.mouse.move(from.x + 60, from.y + 50, { steps: 4 })
  const draftsCard = page.locator('[data-drop-workspace="Drafts"]')
  const cardShown = await waitFor(async () => (await draftsCard.count()) > 0 || null, 5000, 50)
  if (cardShown) {
    const to = await draftsCard.boundingBox()
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 4 })
  }
  await page.mouse.up()
  const dragged = await waitFor(async () => {
    const f = JSON.parse(invokeCli('search_active_smart_folders', JSON.stringify({ query: 'Drafts' })))
    return f[0]?.file_count === 2 ? f : null
  }, 10000, 200)
  check(Boolean(cardShown) && Boolean(dragged), 'a row dragged out of the list opens the overlay and joins the workspace it is dropped on')
  await waitFor(async () => (await page.getByTestId('drop-overlay').count()) === 0 || null, 5000, 50)
  // "Remove from Current Workspace": the row leaves the open list (the menu is gone by the time the removal answers).
  await page.locator(`.result-row[data-path="${poemPath}"]`).click({ button: 'right', position: { x: 20, y: 20 } })
  await page.getByTestId('file-menu').locator('[data-action="remove-from-workspace"]').click()
  const afterRemove = await waitFor(async () => {
    const p = await shownPaths()
    return !p.includes(poemPath) && p.some((x) => x.endsWith('/notes.txt')) ? p : null
  }, 10000, 100)
  check(Boolean(afterRemove), 'a file removed from the open workspace leaves its list: ' + JSON.stringify(await shownPaths()))
  }

  // The local browser: a managed folder's subfolders and files, with the browser's actions.
  await box.fill(library)
  await box.press('Enter')
  const browsed = await waitFor(async () => {
    const p = await shownPaths()
    return p.includes(path.join(library, 'trip')) && p.includes(path.join(library, 'notes.txt')) ? p : null
  }, 10000, 100)
  check(Boolean(browsed), 'browsing the managed folder lists its subfolders and files: ' + JSON.stringify(await shownPaths()))
  await page.locator(`.result-row[data-path="${path.join(library, 'trip')}"]`).click({ button: 'right', position: { x: 20, y: 20 } })
  const localMenu = page.getByTestId('file-menu')
  const localActions = await waitFor(async () => {
    const a = await localMenu.locator('[data-action]').evaluateAll((els) => els.map((e) => e.getAttribute('data-action')))
    return a.includes('manage-directory') ? a : null
  }, 5000, 100)
  check(Boolean(localActions) && localActions.includes('show-in-folder') && !localActions.includes('find-same-directory'), 'a folder of the browser offers "Add This Folder": ' + JSON.stringify(localActions))
  await shot(page, 'local-browser')
  await page.keyboard.press('Escape')

  {
  // Breadcrumbs: away from the box a browsed path shows as its segments; a segment browses its
  // folder, a click beside the segments gives the text back.
  const tripDir = path.join(library, 'trip')
  await box.fill(tripDir)
  await box.press('Enter')
  await waitFor(async () => (await shownPaths()).includes(path.join(tripDir, 'beach.jpg')) || null, 10000, 100)
  await box.evaluate((b) => b.blur())
  const crumbs = await page.getByTestId('breadcrumbs').locator('[data-crumb]').evaluateAll((els) => els.map((e) => e.getAttribute('data-crumb')))
  const wantCrumbs = ['/'].concat(tripDir.split('/').filter(Boolean).map((_, i, a) => '/' + a.slice(0, i + 1).join('/')))
  check(JSON.stringify(crumbs) === JSON.stringify(wantCrumbs) && (await page.getByTestId('mode-trigger').count()) === 0, 'the browsed path shows as breadcrumbs, without the mode switch: ' + JSON.stringify(crumbs))
  await shot(page, 'breadcrumbs')
  await page.locator(`[data-crumb="${library}"]`).click()
  const up = await waitFor(async () => ((await box.inputValue()) === library && (await shownPaths()).includes(tripDir)) || null, 10000, 100)
  check(Boolean(up), 'a segment browses its folder: ' + JSON.stringify([await box.inputValue(), await shownPaths()]))
  const crumbBox = await page.getByTestId('breadcrumbs').boundingBox()
  await page.mouse.click(crumbBox.x + crumbBox.width - 5, crumbBox.y + crumbBox.height / 2)
  check((await page.getByTestId('breadcrumbs').count()) === 0 && (await box.evaluate((b) => b === document.activeElement)), 'a click beside the segments returns to the text box')
  }

  // The home state: the dashboard's cards from the widget registry. None enabled: the empty card
  // with its two ways on; two enabled: side by side, the folder card entering a folder, a card
  // locked and removed through its options.
  {
    await box.fill('')
    await box.press('Enter')
    const empty = await waitFor(async () => (await page.getByTestId('widget-empty').innerText()) || null, 10000, 100)
    check(Boolean(empty) && empty.includes('No cards enabled yet') && empty.includes('Add Cards') && empty.includes('Directory Manager'), 'no card enabled: the empty dashboard offers cards and the directory manager: ' + JSON.stringify(empty))
    const stats = 'com.kroft.directory-stats'
    const recent = 'com.kroft.recent-work'
    invokeCli('set_ui_setting', JSON.stringify({ key: 'workbench_widget_states', value: JSON.stringify({ [stats]: true, [recent]: true }) }))
    // The dashboard reads the cards each time the home state begins.
    await box.fill('notes')
    await box.press('Enter')
    await waitFor(async () => (await shownPaths()).length > 0 || null, 10000, 100)
    await box.fill('')
    await box.press('Enter')
    const statsCard = page.locator(`[data-widget-card="${stats}"]`)
    const places = await waitFor(async () => {
      const p = await page.locator('[data-widget-card]').evaluateAll((els) => els.map((e) => [e.getAttribute('data-widget-card'), getComputedStyle(e).gridColumnStart, getComputedStyle(e).gridRowStart]))
      return p.length === 2 ? p : null
    }, 10000, 100)
    check(JSON.stringify(places) === JSON.stringify([[recent, '1', '1'], [stats, '7', '1']]), 'two cards sit side by side in registry order: ' + JSON.stringify(places))
    await statsCard.locator(`[data-slice="${library}"]`).dispatchEvent("click")
    const entered = await waitFor(async () => {
      const d = await statsCard.locator('[data-slice]').evaluateAll((els) => els.map((e) => e.getAttribute('data-slice')))
      return d.includes(path.join(library, 'trip')) ? d : null
    }, 10000, 100)
    check(Boolean(entered), 'the folder card enters a folder and shows its subfolders: ' + JSON.stringify(entered))
    await shot(page, 'dashboard-cards')
    // Resizing from the bottom-right corner, two cells wider and one row taller, is saved.
    // The cards glide to a new size or place: every glide started is noted from the frames.
    await page.evaluate(() => {
      const seen = new Set()
      window.__glides = []
      const note = () => {
        for (const a of document.getAnimations())
          if (a.id === 'glide' && !seen.has(a)) {
            seen.add(a)
            const k = a.effect.getKeyframes()
            window.__glides.push({ card: a.effect.target.getAttribute('data-widget-card'), from: parseFloat(k[0].height), to: parseFloat(k[k.length - 1].height) })
          }
        if (window.__glides) requestAnimationFrame(note)
      }
      requestAnimationFrame(note)
    })
    const heightBefore = (await statsCard.boundingBox()).height
    const corner = await statsCard.locator('[data-handle="se"]').boundingBox()
    const cell = ((await page.getByTestId('widget-area').boundingBox()).width - 11 * 12) / 12 + 12
    await page.mouse.move(corner.x + 5, corner.y + 5)
    await page.mouse.down()
    await page.mouse.move(corner.x + 5 + cell, corner.y + 5 + 46, { steps: 3 })
    await page.mouse.move(corner.x + 5 + 2 * cell, corner.y + 5 + 92, { steps: 3 })
    await page.mouse.up()
    const resized = await waitFor(async () => {
      const l = JSON.parse(JSON.parse(invokeCli('get_ui_setting', JSON.stringify({ key: 'workbench_layout' }))) || '[]')
      return l.some((e) => e.id === stats && e.x === 6 && e.w === 6 && e.h === 5) ? l : null
    }, 10000, 100)
    check(Boolean(resized) && (await statsCard.evaluate((e) => getComputedStyle(e).gridColumnEnd)) === 'span 6', 'resizing a card from its corner is saved in the layout: ' + JSON.stringify(resized))
    await page.waitForFunction(() => !document.getAnimations().some((a) => a.id === 'glide'))
    const heightAfter = (await statsCard.boundingBox()).height
    const glides = await page.evaluate(() => {
      const g = window.__glides
      window.__glides = null
      return g
    })
    check(heightAfter > heightBefore && glides.some((g) => g.card === stats && Math.abs(g.from - heightBefore) < 1 && Math.abs(g.to - heightAfter) < 1), 'the resized card glides from its old height to its new one: ' + JSON.stringify([heightBefore, heightAfter, glides]))
    await statsCard.getByTestId('widget-options').click()
    await statsCard.locator('[data-widget-option="lock"]').click()
    const layout = await waitFor(async () => {
      const l = JSON.parse(JSON.parse(invokeCli('get_ui_setting', JSON.stringify({ key: 'workbench_layout' }))) || '[]')
      return l.some((e) => e.id === stats && e.locked === true && e.x === 6 && e.y === 0) ? l : null
    }, 10000, 100)
    await statsCard.getByTestId('widget-options').click()
    const unlockLabel = await statsCard.locator('[data-widget-option="lock"]').innerText()
    check(Boolean(layout) && unlockLabel === 'Unlock Widget', 'locking a card saves the layout with it locked: ' + JSON.stringify(layout))
    await statsCard.locator('[data-widget-option="remove"]').click()
    const removeText = await waitFor(async () => (await page.getByRole('alertdialog').innerText()) || null, 5000)
    await page.getByRole('alertdialog').locator('button.primary').click()
    const removed = await waitFor(async () => {
      const states = JSON.parse(JSON.parse(invokeCli('get_ui_setting', JSON.stringify({ key: 'workbench_widget_states' }))) || '{}')
      return states[stats] === false && (await statsCard.count()) === 0 ? states : null
    }, 10000, 100)
    check(Boolean(removed) && /Are you sure you want to remove 'Folder Distribution' from the workbench\?/.test(removeText ?? '') && /re-enable it anytime in the Plugin Market/.test(removeText ?? ''), 'removing a card asks first, then turns it off: ' + JSON.stringify([removeText, removed]))
    invokeCli('set_ui_setting', JSON.stringify({ key: 'workbench_widget_states', value: '{}' }))
  }

  // Opening a file on a machine without a desktop: a note, no dialog to dismiss.
  await box.fill('notes')
  await box.press('Enter')
  await page.locator('.result-row[data-path$="/notes.txt"]').dblclick({ position: { x: 20, y: 20 } })
  const openNote = await waitFor(async () => ((await page.getByTestId('workbench-toast').count()) ? page.getByTestId('workbench-toast').innerText() : null), 10000, 100)
  check(Boolean(openNote) && (await page.getByRole('alertdialog').count()) === 0, 'a failed open shows a note, not a dialog: ' + JSON.stringify(openNote))
  await shot(page, 'open-failed')
  await page.keyboard.press('Escape')
  // A file that appears in the browsed folder: the status bar offers a refresh, which lists it.
  await box.fill(library)
  await box.press('Enter')
  await waitFor(async () => (await shownPaths()).includes(path.join(library, 'notes.txt')) || null, 10000, 100)
  fs.writeFileSync(path.join(library, 'fresh.txt'), 'A file that came while the folder was shown.\n')
  const staleShown = await waitFor(async () => (await page.getByTestId('results-stale').count()) > 0 || null, 15000, 100)
  check(Boolean(staleShown), 'a new file in the browsed folder offers a refresh in the status bar')
  await shot(page, 'results-stale')
  if (staleShown) {
    await page.getByTestId('results-stale').locator('button').click()
    const refreshed = await waitFor(async () => ((await page.getByTestId('results-stale').count()) === 0 && (await shownPaths()).includes(path.join(library, 'fresh.txt'))) || null, 10000, 100)
    check(Boolean(refreshed), 'the refresh lists the new file')
  }
  await page.keyboard.press('Escape')

  {
  // The search-mode switch: a listbox worked by the keyboard; a new mode searches at once and
  // the box takes the focus back without its suggestions.
  await box.fill('notes')
  await box.press('Enter')
  const trigger = page.getByTestId('mode-trigger')
  const modeTip = await trigger.getAttribute('title')
  await trigger.focus()
  await page.keyboard.press('ArrowDown')
  const modeList = page.getByTestId('mode-list')
  await modeList.waitFor()
  const listName = await modeList.getAttribute('aria-label')
  const activeOpt = await modeList.getAttribute('aria-activedescendant')
  await page.keyboard.press('End')
  const atEnd = await modeList.getAttribute('aria-activedescendant')
  await page.keyboard.press('ArrowDown')
  const wrapped = await modeList.getAttribute('aria-activedescendant')
  await shot(page, 'mode-list')
  await page.keyboard.press('ArrowDown')
  const searchedAgain = page.waitForRequest((r) => r.url().includes('/invoke/search_files') && r.postData()?.includes('"name_only"'), { timeout: 20000 }).then(() => true, () => false)
  await page.keyboard.press('Enter')
  const switched = await waitFor(async () => ((await trigger.innerText()).includes('Filename') && (await page.evaluate(() => localStorage.getItem('searchMode'))) === 'name_only') || null, 5000, 50)
  const focusBack = await box.evaluate((b) => b === document.activeElement)
  const historyShown = await page.locator('.history-list').isVisible().catch(() => false)
  check(
    modeTip === 'Current search mode: Smart Search' && listName === 'Choose a search mode' && activeOpt === 'search-mode-name_only' && atEnd === 'search-mode-content_only' && wrapped === 'search-mode-mixed' && Boolean(switched) && (await searchedAgain) && focusBack && !historyShown,
    'the mode listbox moves, wraps, stores the choice, searches again and refocuses the box: ' + JSON.stringify({ modeTip, listName, activeOpt, atEnd, wrapped, switched, searchedAgain, focusBack, historyShown }),
  )
  await trigger.click()
  await modeList.locator('[data-mode="mixed"]').click()
  await waitFor(async () => (await page.evaluate(() => localStorage.getItem('searchMode'))) === 'mixed' || null, 5000, 50)
  await trigger.focus()
  await page.keyboard.press('ArrowUp')
  await modeList.waitFor()
  await page.keyboard.press('Escape')
  check((await modeList.count()) === 0 && (await trigger.evaluate((b) => b === document.activeElement)) && (await box.inputValue()) === 'notes', 'Esc closes the listbox, back on its trigger, and leaves the search')

  // The theme switch: the menu's choice goes through the theme service.
  await page.getByTestId('theme-trigger').click()
  await page.getByTestId('theme-menu').locator('[data-theme-mode="dark"]').click()
  const dark = await page.evaluate(() => [document.documentElement.getAttribute('data-color-scheme'), JSON.parse(localStorage.getItem('vornix-theme') ?? '{}').mode])
  const darkTip = await page.getByTestId('theme-trigger').getAttribute('title')
  // Highlighted words and text on the primary colour stay readable on the dark palette.
  const darkContrast = await page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number)
    const lum = (c) => {
      const [r, g, b] = rgb(c).map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      return 0.2126 * r + 0.7152 * g + 0.0722 * b
    }
    const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05)
    return [...document.querySelectorAll('mark, .nav-entry.active, button.primary, button.danger, .inline-error')]
      .filter((el) => el.getClientRects().length)
      .map((el) => { const s = getComputedStyle(el); return { what: el.tagName + '.' + el.className, ratio: Math.round(ratio(s.color, s.backgroundColor) * 10) / 10 } })
  })
  check(darkContrast.some((c) => c.what.startsWith('MARK')) && darkContrast.every((c) => c.ratio >= 4.5), 'the dark theme\'s highlights and primary buttons have readable text: ' + JSON.stringify(darkContrast))
  await shot(page, 'theme-dark')
  await page.getByTestId('theme-trigger').click()
  const checked = await page.getByTestId('theme-menu').locator('[aria-checked="true"]').getAttribute('data-theme-mode')
  await page.getByTestId('theme-menu').locator('[data-theme-mode="auto"]').click()
  check(dark[0] === 'dark' && darkTip === 'Current Theme: Dark' && checked === 'dark' && (await page.getByTestId('theme-menu').count()) === 0, 'the theme switch sets the dark theme and marks it: ' + JSON.stringify({ dark, darkTip, checked }))
  }

  // The status bar counts what the processing status counts; the folder manager shows each
  // folder's count and state; the navigation names its entries.
  const statusTotal = () => JSON.parse(invokeCli('get_processing_status')).total_files
  const agreed = await waitFor(async () => {
    const shown = Number((await page.getByTestId('status-count').innerText()).replace(/\D+/g, ' ').trim().split(' ').pop())
    return shown === statusTotal() ? shown : null
  }, 10000)
  check(agreed !== null, 'the status bar\'s count equals the processing status\'s: ' + (await page.getByTestId('status-count').innerText()) + ' vs ' + statusTotal())
  await page.locator('[data-nav="directories"]').click()
  const counts = JSON.parse(invokeCli('get_directory_file_counts'))
  const libCount = counts.find((c) => c.path === library)?.count
  const dirState = await waitFor(async () => {
    const el = page.locator(`[data-dir="${library}"] [data-testid="dir-state"]`)
    const txt = (await el.count()) ? await el.innerText() : ''
    return txt.startsWith(`${libCount} files`) && txt.includes('Watching for changes') ? txt : null
  }, 10000, 100)
  check(Boolean(dirState), 'the folder manager shows the folder\'s file count and state: ' + JSON.stringify(dirState))
  const navLabels = await page.locator('.sidebar .nav-label').allInnerTexts()
  check(['Workbench', 'Find Duplicates', 'Dir Manager', 'Settings'].every((l) => navLabels.includes(l)), 'the navigation is labelled: ' + JSON.stringify(navLabels))
  await shot(page, 'directories-state')
  await page.locator('[data-nav="files"]').click()

  // A result of 100,000 rows (answered by the test in place of the back end): pages of 1000 are
  // loaded as the end comes near, while the page holds only the rows around the viewport.
  const PROBE = 'virtuallistprobe'
  const TOTAL = 100000
  await page.route('**/invoke/search_files', async (route) => {
    const args = JSON.parse(route.request().postData() || '{}')
    if (args.query !== PROBE) return route.continue()
    const from = (args.page - 1) * args.pageSize
    const items = []
    for (let i = from; i < Math.min(TOTAL, from + args.pageSize); i++) {
      items.push({ id: -(i + 1), path: `/probe/dir${i % 7}/file-${i}.txt`, filename: `file-${i}.txt`, extension: 'txt', size: i, modified_at: 1700000000 + i, is_dir: false, snippet: i % 2 ? `line <b>${i}</b> <mark>probe</mark>` : null })
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([items, TOTAL]) })
  })
  await box.fill(PROBE)
  await box.press('Enter')
  const firstPage = await waitFor(async () => (await page.getByTestId('result-list').getAttribute('data-loaded')) === '1000', 10000)
  const countText = await page.getByTestId('status-count').innerText()
  check(Boolean(firstPage) && /100,000 results/.test(countText), 'a large result loads its first page of 1000 rows: ' + countText)
  const scrolled = await page.getByTestId('result-list').evaluate(async (el, total) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
    let most = 0
    const t0 = performance.now()
    for (let guard = 0; guard < 400 && Number(el.dataset.loaded) < total; guard++) {
      const before = Number(el.dataset.loaded)
      el.scrollTop = el.scrollHeight
      for (let w = 0; w < 300 && Number(el.dataset.loaded) === before; w++) await frame()
      most = Math.max(most, el.querySelectorAll('.result-row').length)
    }
    el.scrollTop = 50000 * 90
    await frame()
    await frame()
    most = Math.max(most, el.querySelectorAll('.result-row').length)
    const top = [...el.querySelectorAll('.result-row')].map((r) => Number(r.dataset.index)).sort((a, b) => a - b)
    return { loaded: Number(el.dataset.loaded), most, first: top[0], last: top[top.length - 1], ms: Math.round(performance.now() - t0) }
  }, TOTAL)
  check(scrolled.loaded === TOTAL, 'scrolling to the end loads all 100,000 rows: ' + JSON.stringify(scrolled))
  check(scrolled.most <= 100 && scrolled.first <= 50000 - 40 && scrolled.last >= 50000 + 5 && scrolled.last <= 50000 + 60, 'the page holds only the rows around the viewport: ' + JSON.stringify(scrolled))
  const middle = await page.locator('.result-row[data-index="50001"] .snippet').innerHTML()
  check(middle === 'line &lt;b&gt;50001&lt;/b&gt; <mark>probe</mark>', 'a row drawn after a jump shows its snippet, markup as text: ' + middle)
  await shot(page, 'result-list-large')

  // Selection: click, Shift-click, Ctrl-click and Space, then the menu acts on all selected rows.
  await page.getByTestId('result-list').evaluate((el) => (el.scrollTop = 0))
  const rowAt = (i) => page.locator(`.result-row[data-index="${i}"]`)
  const picked = () => page.locator('.result-row[aria-selected="true"]').evaluateAll((els) => els.map((e) => Number(e.dataset.index)))
  await rowAt(0).locator('.file-name').click()
  await rowAt(4).locator('.file-name').click({ modifiers: ['Shift'] })
  check(JSON.stringify(await picked()) === '[0,1,2,3,4]', 'Shift-click selects the range: ' + JSON.stringify(await picked()))
  await rowAt(2).locator('.file-name').click({ modifiers: ['Control'] })
  await rowAt(4).locator('.file-name').click({ modifiers: ['Control'] })
  check(JSON.stringify(await picked()) === '[0,1,3]', 'Ctrl-click takes rows out: ' + JSON.stringify(await picked()))
  await rowAt(7).locator('.file-name').click({ modifiers: ['Shift'] })
  check(JSON.stringify(await picked()) === '[3,4,5,6,7]', 'Shift-click after Ctrl-click starts at the new current row: ' + JSON.stringify(await picked()))
  await rowAt(9).focus()
  await page.keyboard.press('Space')
  check(JSON.stringify(await picked()) === '[3,4,5,6,7,9]', 'Space toggles the focused row: ' + JSON.stringify(await picked()))
  await rowAt(5).click({ button: 'right', position: { x: 20, y: 20 } })
  await page.getByTestId('file-menu').locator('[data-action="copy-path"]').click()
  const copied = await waitFor(async () => {
    const text = await page.evaluate(() => navigator.clipboard.readText())
    return text.split('\n').length === 6 ? text : null
  }, 5000)
  check(copied === [3, 4, 5, 6, 7, 9].map((i) => `/probe/dir${i % 7}/file-${i}.txt`).join('\n'), 'the menu copies the paths of all selected rows in order: ' + JSON.stringify(copied))
  await shot(page, 'result-list-selection')
  await page.keyboard.press('Escape')
  await page.unroute('**/invoke/search_files')

  // Settings, general tab: a switch saves its key at once; start at log-in refused by the back end
  // shows what the system entry then reports and the mapped error on two lines; a captured
  // shortcut is applied and shown in the platform's form.
  let autostartReads = 0
  await page.route('**/invoke/get_auto_start_status', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(autostartReads++ > 0) }))
  await page.route('**/invoke/update_config_item', (route) =>
    JSON.parse(route.request().postData() || '{}').key === 'auto_start' ? route.fulfill({ status: 400, body: 'CONFIG_AUTOSTART_FAILED' }) : route.continue(),
  )
  const shortcutSent = []
  await page.route('**/invoke/update_global_wake_shortcut', (route) => {
    const a = JSON.parse(route.request().postData() || '{}')
    shortcutSent.push(a.shortcut)
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ enabled: a.enabled, shortcut: a.shortcut, status: 'registered', defaultShortcut: 'Alt+C' }) })
  })
  await page.locator('[data-nav="settings"]').click()
  const panel = page.getByTestId('settings')
  const trayBefore = JSON.parse(invokeCli('get_config')).close_to_tray
  await waitFor(async () => (await panel.getByTestId('config-close_to_tray').isChecked()) === trayBefore, 5000)
  await panel.getByTestId('config-close_to_tray').click()
  check(await waitFor(async () => JSON.parse(invokeCli('get_config')).close_to_tray === !trayBefore || null, 5000), 'the close-to-tray switch saves its key')
  await panel.getByTestId('config-close_to_tray').click()
  await waitFor(async () => JSON.parse(invokeCli('get_config')).close_to_tray === trayBefore || null, 5000)
  await waitFor(async () => await panel.getByTestId('config-auto_start').isEnabled(), 5000)
  await panel.getByTestId('config-auto_start').click()
  const dialog = page.locator('[role="alertdialog"]')
  await dialog.waitFor({ timeout: 5000 })
  check((await dialog.locator('.dialog-text').innerText()) === 'Failed to update config:\nSystem startup launch sync failed, so the setting was rolled back.', 'a refused start at log-in shows its error on two lines')
  check(await panel.getByTestId('config-auto_start').isChecked(), 'the start-at-log-in switch shows what the system entry reports after the failure')
  await shot(page, 'settings-autostart-failed')
  await page.keyboard.press('Escape')
  check((await page.getByTestId('settings').count()) === 1, 'Esc on the error dialog leaves the settings open')
  await panel.getByTestId('shortcut-key').click()
  await page.keyboard.press('KeyK')
  await page.keyboard.press('PageUp')
  check(shortcutSent.length === 0 && (await panel.getByTestId('shortcut-key').innerText()) === 'Press a new shortcut', 'a key without modifier or outside the table leaves capture on')
  await page.keyboard.press('Control+Shift+KeyK')
  await waitFor(async () => (await panel.getByTestId('shortcut-key').innerText()) === 'Ctrl+Shift+K', 5000)
  check(shortcutSent.join() === 'Control+Shift+K' && (await panel.getByTestId('shortcut-chip').innerText()) === 'Enabled', 'the captured shortcut is applied and shown: ' + shortcutSent.join())
  await page.unroute('**/invoke/get_auto_start_status')
  await page.unroute('**/invoke/update_config_item')
  await page.unroute('**/invoke/update_global_wake_shortcut')
  // Privacy: level 0 hides the ignored-apps field; the field saves what was typed, shown trimmed.
  await panel.locator('[data-tab="privacy"]').click()
  const cfg0 = JSON.parse(invokeCli('get_config'))
  await panel.getByTestId('config-behavior_tracking_level').selectOption('0')
  await waitFor(async () => JSON.parse(invokeCli('get_config')).behavior_tracking_level === 0 || null, 5000)
  check((await panel.getByTestId('config-behavior_tracking_blacklist').count()) === 0, 'level 0 hides the ignored-apps field')
  await panel.getByTestId('config-behavior_tracking_level').selectOption('2')
  const field = panel.getByTestId('config-behavior_tracking_blacklist')
  check((await field.inputValue()) === cfg0.behavior_tracking_blacklist, 'the field returns with the stored text')
  await field.fill('  keepass,vim  ')
  await field.press('Enter')
  await field.blur()
  check(await waitFor(async () => (await field.inputValue()) === 'keepass,vim' || null, 5000), 'the ignored apps are shown trimmed after saving')
  check(JSON.parse(invokeCli('get_config')).behavior_tracking_blacklist === 'keepass,vim', 'the ignored apps are stored')
  await field.fill(cfg0.behavior_tracking_blacklist)
  await field.blur()
  await panel.getByTestId('config-behavior_tracking_level').selectOption(String(cfg0.behavior_tracking_level))
  await waitFor(async () => JSON.parse(invokeCli('get_config')).behavior_tracking_level === cfg0.behavior_tracking_level || null, 5000)
  // Ignored files: a custom extension rule is added (a second spelling with a dot is refused),
  // saved after the confirmation, seen by the path check, then removed again.
  await page.route('**/invoke/scan_all_directories', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }))
  await panel.locator('[data-tab="scanExclusions"]').click()
  const ignored = panel.getByTestId('ignored-files')
  const extField = ignored.locator('[data-column="ext"] .add-row input')
  await extField.waitFor({ timeout: 5000 })
  check(await ignored.getByTestId('exclusions-save').isDisabled(), 'nothing to save before an edit')
  await extField.fill('e2eprobe')
  await extField.press('Enter')
  await extField.fill('.e2eprobe')
  await extField.press('Enter')
  await dialog.waitFor({ timeout: 5000 })
  check((await dialog.locator('.dialog-text').innerText()) === 'This exclusion rule already exists.', 'the same extension with a dot is refused as a duplicate')
  await dialog.locator('button.primary').click()
  check((await ignored.getByTestId('exclusions-status').innerText()) === 'You have unsaved ignored-file changes.', 'the tab reports unsaved changes')
  await ignored.getByTestId('exclusions-save').click()
  await dialog.waitFor({ timeout: 5000 })
  await dialog.locator('button.primary').click()
  const savedRules = await waitFor(async () => {
    const a = JSON.parse(invokeCli('get_scan_exclusion_settings'))
    return a.rules.some((r) => r.pattern === 'e2eprobe') ? a.rules : null
  }, 10000)
  check(Boolean(savedRules), 'the saved rule is stored')
  await waitFor(async () => (await ignored.getByTestId('exclusions-status').count()) > 0 && !(await ignored.getByTestId('exclusions-status').innerText()).startsWith('Saving'), 10000)
  await ignored.getByTestId('path-check-input').fill('/tmp/some/file.e2eprobe')
  await ignored.getByTestId('path-check-input').press('Enter')
  check(await waitFor(async () => (await ignored.getByTestId('path-check-answer').count()) > 0 && (await ignored.getByTestId('path-check-answer').innerText()) === 'This path will be excluded', 5000), 'the path check sees the new rule')
  // A relative path is no rule and no check: the screen asks for a full path.
  await ignored.getByTestId('path-check-input').fill('notes/file.e2eprobe')
  await ignored.getByTestId('path-check-input').press('Enter')
  check(await waitFor(async () => (await ignored.getByTestId('path-check-answer').innerText()) === 'Enter absolute path' || null, 5000), 'a relative path check asks for a full path')
  const relField = ignored.locator('[data-column="path"] .add-row input')
  await relField.fill('notes/drafts')
  await relField.press('Enter')
  await dialog.waitFor({ timeout: 5000 })
  check((await dialog.locator('.dialog-text').innerText()) === 'Enter absolute path' && (await relField.inputValue()) === 'notes/drafts', 'a relative path rule is refused and kept in its field')
  await dialog.locator('button.primary').click()
  await relField.fill('')
  await shot(page, 'settings-ignored-saved')
  await ignored.locator('[data-column="ext"] [data-rule-chip]', { hasText: '.e2eprobe' }).locator('.chip-x').click()
  await ignored.getByTestId('exclusions-save').click()
  await dialog.waitFor({ timeout: 5000 })
  await dialog.locator('button.primary').click()
  check(
    await waitFor(async () => !JSON.parse(invokeCli('get_scan_exclusion_settings')).rules.some((r) => r.pattern === 'e2eprobe') || null, 10000),
    'the removed rule is gone',
  )
  await waitFor(async () => (await dialog.count()) > 0, 3000)
  if ((await dialog.count()) > 0) await dialog.locator('button.primary').click()
  // A refused rule (a directory name with a slash) fails the save and keeps what was typed.
  const dirField = ignored.locator('[data-column="directory"] .add-row input')
  await dirField.fill('e2e/bad')
  await dirField.press('Enter')
  await extField.fill('e2ekept')
  await extField.press('Enter')
  const pathField = ignored.locator('[data-column="path"] .add-row input')
  await pathField.fill('/e2e/home/Projects/repository/my notes/')
  await pathField.press('Enter')
  const chipSpill = await ignored.locator('[data-column]').evaluateAll((cols) =>
    cols.flatMap((c) => [...c.querySelectorAll('[data-rule-chip]')].filter((x) => x.getBoundingClientRect().right > c.getBoundingClientRect().right + 1).map((x) => x.textContent)),
  )
  check(chipSpill.length === 0, 'a long rule stays inside its column: ' + chipSpill.join())
  await ignored.getByTestId('exclusions-save').click()
  await dialog.waitFor({ timeout: 5000 })
  await dialog.locator('button.primary').click()
  check(await waitFor(async () => ((await dialog.count()) > 0 && (await dialog.locator('.dialog-text').innerText()).includes('ERROR_INVALID_EXCLUSION_KIND')) || null, 5000), 'the refused rule is reported')
  await dialog.locator('button.primary').click()
  check(!JSON.parse(invokeCli('get_scan_exclusion_settings')).rules.some((r) => r.pattern === 'e2ekept'), 'a refused save stores nothing')
  check(
    (await ignored.locator('[data-rule-chip]', { hasText: 'e2e/bad' }).count()) === 1 && (await ignored.locator('[data-rule-chip]', { hasText: 'e2ekept' }).count()) === 1 && (await ignored.getByTestId('exclusions-save').isEnabled()),
    'the typed rules stay after a refused save, ready to mend',
  )
  await ignored.getByRole('button', { name: 'Reload' }).click()
  await waitFor(async () => (await ignored.locator('[data-rule-chip]', { hasText: 'e2ekept' }).count()) === 0 || null, 5000)
  await page.unroute('**/invoke/scan_all_directories')
  // File types: the extensions dialog saves typed extensions cleaned.
  await panel.locator('[data-tab="classification"]').click()
  const fileTypes = panel.getByTestId('file-types')
  await fileTypes.locator('[data-file-type]').first().waitFor({ timeout: 5000 })
  check((await fileTypes.locator('[data-file-type]').count()) > 5, 'the file-type tree is shown')
  await shot(page, 'settings-file-types')
  // OCR: the tab shows the back end's state.
  await panel.locator('[data-tab="ocr"]').click()
  const ocr = JSON.parse(invokeCli('get_ocr_status'))
  await waitFor(async () => await panel.getByTestId('ocr-enabled').isEnabled(), 5000)
  check((await panel.getByTestId('ocr-enabled').isChecked()) === Boolean(ocr.enabled), 'the OCR switch shows the back end state')
  await page.keyboard.press('Escape')

  // Settings: every tab in English, then switch to Simplified Chinese.
  await page.locator('[data-nav="settings"]').click()
  for (const tab of ['ocr', 'appearance', 'privacy', 'classification', 'scanExclusions', 'general']) {
    await page.getByTestId('settings').locator(`[data-tab="${tab}"]`).click()
    await page.getByTestId('settings').locator(`[data-tab="${tab}"].active`).waitFor()
    await shot(page, 'settings-' + tab)
  }
  await page.getByTestId('language-select').selectOption('zh-CN')
  const zhTitle = 'Vornix Sorvel，真正懂你找文件的方式'
  await waitFor(async () => (await page.title()) === zhTitle, 5000)
  check((await page.title()) === zhTitle, 'the Chinese title')
  check((await page.evaluate(() => localStorage.getItem('vornix-locale'))) === 'zh-CN', 'localStorage keeps zh-CN')
  await shot(page, 'settings-zh-CN')
  const stored = await waitFor(async () => {
    const cfg = JSON.parse(invokeCli('get_config'))
    return cfg.display_language === 'zh-CN' ? cfg.display_language : null
  }, 5000)
  check(stored === 'zh-CN', 'config.display_language is zh-CN')
  await page.reload()
  await waitFor(async () => (await page.title()) === zhTitle, 5000)
  check((await page.title()) === zhTitle, 'the Chinese title after a reload')
  await shot(page, 'after-reload')
  await page.locator('[data-nav="settings"]').click()
  for (const tab of ['appearance', 'classification', 'scanExclusions', 'general']) {
    await page.getByTestId('settings').locator(`[data-tab="${tab}"]`).click()
    await page.getByTestId('settings').locator(`[data-tab="${tab}"].active`).waitFor()
    await shot(page, 'settings-zh-' + tab)
  }
  await page.keyboard.press('Escape')
  await page.locator('[data-nav="directories"]').click()
  await page.locator('[data-dir]').first().waitFor()
  await shot(page, 'directories-zh')

  // The knowledge views, with the knowledge interface switched on and its answers given by the
  // test: the details panel's "Related Topics", the topic view with its archive and related
  // topics, a search started from it, and the topic view again when that search is cleared.
  const ARCHIVES = {
    501: { entity_name: 'Garden', file_count: 3, packages: [{ id: 7, title: 'Planting plan', file_count: 2 }], chains: [{ package_title: 'Planting plan', chain_type: 'WORKFLOW', items: [{ role: 'Draft', file_name: 'plan-v1.docx' }, { role: 'Final', file_name: 'plan-v2.docx' }] }] },
    502: { entity_name: 'Irrigation', file_count: 1, packages: [], chains: [] },
  }
  const CLUES = {
    501: [
      { id: 502, display_alias: 'Irrigation', relation_type: 'FILENAME_COOCCUR', explanation: '{"file_name":"garden-irrigation.txt"}' },
      { id: 503, display_alias: 'Budget', relation_type: 'SESSION', explanation: null },
    ],
    502: [],
  }
  const KNOWLEDGE_API = /\/invoke\/(get_config|get_file_primary_entity|get_knowledge_archive|get_related_recommendations|get_knowledge_package_files)$/
  await page.route(KNOWLEDGE_API, async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop()
    const args = JSON.parse(route.request().postData() || '{}')
    let body
    if (name === 'get_config') {
      body = await (await route.fetch()).json()
      body.knowledge = { ...(body.knowledge ?? {}), ui_enabled: true }
    } else if (name === 'get_file_primary_entity') body = 501
    else if (name === 'get_knowledge_archive') body = ARCHIVES[args.entityId] ?? {}
    else if (name === 'get_related_recommendations') body = CLUES[args.entityId] ?? []
    else body = [{ file_id: 1, filename: 'plan-v1.docx', path: library + '/plans/plan-v1.docx' }]
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
  })
  await page.reload()
  await waitFor(async () => (await page.title()) === zhTitle, 5000)
  await box.fill(WORD)
  await box.press('Enter')
  await waitFor(async () => (await page.locator('.result-row[data-path$="/report.docx"]').count()) > 0, 10000)
  await page.locator('.result-row[data-path$="/report.docx"]').click({ position: { x: 20, y: 20 } })
  const topicButton = await waitFor(async () => (await page.getByTestId('related-topics').isVisible()) || null, 10000)
  check(Boolean(topicButton), 'the details panel offers "Related Topics" for a file with a topic')
  await page.getByTestId('related-topics').click()
  const modal = page.getByTestId('topic-modal')
  const modalText = await waitFor(async () => {
    const text = (await modal.isVisible()) ? await modal.innerText() : ''
    return text.includes('Planting plan') && text.includes('Budget') ? text : null
  }, 10000)
  check(
    Boolean(modalText) && /Garden/.test(modalText) && modalText.includes('工作顺序') && modalText.includes('出现在同一文件名中: garden-irrigation.txt') && modalText.includes('在同一会话中查看'),
    'the topic view shows the archive, the work order and both kinds of related topics: ' + JSON.stringify(modalText),
  )
  const strongFirst = await modal.locator('.clue-group').evaluateAll((els) => els.map((e) => e.getAttribute('data-group')))
  check(JSON.stringify(strongFirst) === '["strong","weak"]', 'strong relations are listed before possible ones: ' + JSON.stringify(strongFirst))
  await shot(page, 'topic-modal')
  await modal.locator('[data-entity="502"]').click()
  const switched = await waitFor(async () => ((await modal.innerText()).includes('没有找到此主题的相关资料包') ? true : null), 5000)
  check(Boolean(switched) && (await modal.locator('h3').innerText()) === 'Irrigation', 'choosing a related topic shows that topic')
  await page.getByTestId('topic-search').click()
  await waitFor(async () => (await modal.count()) === 0, 5000)
  check((await box.inputValue()) === 'Irrigation' && (await modal.count()) === 0, 'the topic search fills the box and closes the view')
  await box.fill('')
  await box.press('Enter')
  const reopened = await waitFor(async () => ((await modal.count()) && (await modal.locator('h3').innerText()) === 'Irrigation' ? true : null), 5000)
  check(Boolean(reopened), 'clearing that search reopens the topic view on the same topic')
  await page.keyboard.press('Escape')
  await waitFor(async () => (await modal.count()) === 0, 5000)
  await box.fill(WORD)
  await box.press('Enter')
  await waitFor(async () => (await page.locator('.result-row[data-path$="/report.docx"]').count()) > 0, 10000)
  await page.locator('.result-row[data-path$="/report.docx"]').click({ position: { x: 20, y: 20 } })
  await waitFor(async () => (await page.getByTestId('related').locator('[data-tab="content"]').count()) > 0, 10000)
  await page.getByTestId('related').locator('[data-tab="content"]').click()
  const tabClues = await waitFor(async () => ((await page.getByTestId('related').innerText()).includes('Irrigation') ? true : null), 5000)
  check(Boolean(tabClues), 'the Related Content tab lists the related topics')
  await page.getByTestId('related').locator('[data-entity="502"]').click()
  const fromTab = await waitFor(async () => ((await modal.count()) && (await modal.locator('h3').innerText()) === 'Irrigation' ? true : null), 5000)
  check(Boolean(fromTab), 'a topic chosen in the tab opens the topic view')
  await page.keyboard.press('Escape')
  await page.getByTestId('related-topics').click()
  await waitFor(async () => ((await modal.count()) && (await modal.innerText()).includes('Planting plan') ? true : null), 5000)
  await page.getByTestId('topic-modal').locator('[data-package="7"]').click()
  await waitFor(async () => (await modal.count()) === 0, 5000)
  check((await box.inputValue()) === library + '/plans', 'a package searches the folder of its first file: ' + (await box.inputValue()))
  await page.unroute(KNOWLEDGE_API)
  await page.reload()
  await waitFor(async () => (await page.title()) === zhTitle, 5000)

  // A page of 50 duplicate groups (answered by the test): only the groups near the viewport are
  // drawn, expanded groups load their files when they come into view, six at a time at most.
  const DUP_API = /\/invoke\/(get_duplicate_result_summary|list_duplicate_groups|list_duplicate_group_files)$/
  const fileLoads = []
  await page.route(DUP_API, async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop()
    const args = JSON.parse(route.request().postData() || '{}')
    let body
    if (name === 'get_duplicate_result_summary') {
      body = { result_id: 9001, revision: 'r1', selection_revision: 1, group_count: 50, file_count: 5000, reclaimable_size: 1 << 30, selected_count: 0, fully_selected_group_count: 0, completed_at: 1700000000 }
    } else if (name === 'list_duplicate_groups') {
      const items = Array.from({ length: 50 }, (_, i) => ({ hash: 'h' + i, file_size: 2048, file_count: 100, reclaimable_size: 99 * 2048, icon_type: 'text', original_file_id: 1 }))
      body = { items, next_cursor: null, group_count: 50, file_count: 5000, reclaimable_size: 1 << 30 }
    } else {
      fileLoads.push(args.groupHash)
      const g = args.groupHash.slice(1)
      const items = Array.from({ length: 100 }, (_, i) => ({ id: Number(g) * 1000 + i + 1, path: `/dups/g${g}/copy-${i}.txt`, filename: `copy-${i}.txt`, extension: 'txt', size: 2048, created_at: 1700000000, modified_at: 1700000000, icon_type: 'text', selected: false }))
      body = { items, next_cursor: null }
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
  })
  await page.locator('[data-nav="duplicates"]').click()
  await waitFor(async () => (await page.locator('.dup-group').count()) > 0, 10000)
  const drawnGroups = () => page.locator('.dup-group').evaluateAll((els) => els.map((e) => Number(e.dataset.group)))
  const firstDrawn = await drawnGroups()
  check(firstDrawn.length > 3 && firstDrawn.length < 20 && firstDrawn[0] === 0, 'of 50 groups only those near the viewport are drawn: ' + JSON.stringify(firstDrawn))
  await page.getByTestId('dup-expand-all').click()
  await waitFor(async () => (await page.locator('.dup-group [data-testid="dup-files"]').count()) > 0, 10000)
  await page.waitForFunction(() => document.querySelectorAll('.dup-group .dup-files').length > 0)
  const autoLoaded = [...fileLoads]
  check(autoLoaded.length >= 1 && autoLoaded.length <= 6 && autoLoaded.every((h) => firstDrawn.includes(Number(h.slice(1)))), 'Expand All loads only visible groups, six at most: ' + JSON.stringify(autoLoaded))
  const rowsInGroup = await page.locator('.dup-group[data-group="0"] .dup-file').count()
  check(rowsInGroup > 0 && rowsInGroup <= 18, 'a group of 100 files draws at most 18 rows: ' + rowsInGroup)
  // Cards grow as their files arrive: the end is followed until the last group is drawn loaded.
  const lastLoaded = await waitFor(async () => {
    await page.getByTestId('dup-group-list').evaluate((el) => (el.scrollTop = el.scrollHeight))
    return fileLoads.includes('h49') && (await page.locator('.dup-group[data-group="49"] .dup-file').count()) > 0
  }, 10000)
  const atEnd = await drawnGroups()
  check(Boolean(lastLoaded) && atEnd.length < 20 && !atEnd.includes(0), 'scrolling to the end draws and loads the last groups: ' + JSON.stringify({ atEnd, fileLoads }))
  await shot(page, 'duplicates-window')
  await page.unroute(DUP_API)
  await page.locator('[data-nav="files"]').click()

  // Duplicates (in Chinese now): find the copies, keep the first found, move the other to the Trash.
  await page.locator('[data-nav="duplicates"]').click()
  await page.getByTestId('dup-check').click()
  const groupsShown = await waitFor(async () => (await page.locator('.dup-group').count()) > 0, 30000)
  check(Boolean(groupsShown), 'the duplicates screen lists a group')
  const groupName = await waitFor(async () => ((await page.getByTestId('dup-group-name').count()) ? page.getByTestId('dup-group-name').first().innerText() : null), 10000, 100)
  check(Boolean(groupName) && /\.(jpg|png)$/.test(groupName), 'a duplicate group is named by its file: ' + JSON.stringify(groupName))
  await page.locator('.dup-group-head').first().click()
  const dupRows = await waitFor(async () => ((await page.locator('.dup-file').count()) === 2 ? 2 : null), 10000)
  check(dupRows === 2, 'the group lists its two files')
  await page.getByTestId('dup-rule').click()
  await page.locator('[data-rule="first"]').click()
  const selected = await waitFor(async () => (await page.locator('.dup-file.selected').count()) === 1, 10000)
  check(Boolean(selected), 'keeping the first found marks one file to delete')
  const toDelete = await page.locator('.dup-file.selected').getAttribute('data-file')
  await page.locator('.dup-file.selected').click({ button: 'right' })
  check(await page.getByTestId('file-menu').locator('[data-action="keep-duplicate"]').isVisible(), 'the row menu offers "Keep This File"')
  await shot(page, 'duplicates-menu')
  await page.getByTestId('file-menu').locator('[data-action="toggle-duplicate-selection"]').click()
  await waitFor(async () => (await page.locator('.dup-file.selected').count()) === 0, 10000)
  check((await page.locator('.dup-file.selected').count()) === 0, 'unselecting the file from its menu clears the mark')
  await page.locator(`.dup-file[data-file="${toDelete}"]`).click()
  await waitFor(async () => (await page.locator('.dup-file.selected').count()) === 1, 10000)
  await waitFor(async () => !(await page.getByTestId('dup-delete').isDisabled()), 5000)
  await page.getByTestId('dup-delete-more').hover()
  await page.getByTestId('dup-trash').click()
  const toast = await waitFor(async () => (await page.getByTestId('dup-toast').innerText()) || null, 15000)
  check(/已成功删除 1 个重复文件/.test(toast ?? ''), 'the cleanup reports one deleted file: ' + toast)
  check(!fs.existsSync(toDelete) && fs.existsSync(path.join(home, '.local/share/Trash/files', path.basename(toDelete))), 'the copy is in the Trash')
  await shot(page, 'duplicates-cleaned')
  await page.getByTestId('processing-summary').click()
  check(await page.getByTestId('processing-panel').isVisible(), 'the processing panel opens from the status bar')
  const panelText = await page.getByTestId('processing-panel').innerText()
  check(panelText.includes('目录扫描') && panelText.includes('搜索更新') && !/\b(scan|search|complete|disabled)\b/.test(panelText), 'the panel names its tasks and states in the chosen language: ' + JSON.stringify(panelText))
  await shot(page, 'processing-panel')
  // A folder that went away puts its path and the system's reason in the panel: the line wraps
  // inside the panel instead of running past its edge.
  fs.renameSync(library, library + '-gone')
  const detail = await waitFor(async () => (await page.getByTestId('health-detail').count()) > 0 || null, 30000, 250)
  check(Boolean(detail), 'a vanished folder is reported in the processing panel')
  const spill = await page.getByTestId('processing-panel').evaluate((p) => [p.scrollWidth - p.clientWidth,
    ...[...p.querySelectorAll('[data-testid="health-detail"]')].map((d) => d.scrollWidth - d.clientWidth)])
  check(spill.every((d) => d <= 1), 'the panel\'s long lines wrap inside it: ' + JSON.stringify(spill))
  await shot(page, 'processing-panel-gone-folder')
  fs.renameSync(library + '-gone', library)

  // The tray's Quit asks first; keeping the program in the background removes the icon, and the
  // tray monitor registers it again.
  const bridgeInfo = JSON.parse(fs.readFileSync(path.join(root, 'vornix.bridge'), 'utf8'))
  const tray = await fetch(`http://127.0.0.1:${bridgeInfo.port}/tray/main_tray/quit`, { method: 'POST', headers: { 'X-Vornix-Token': bridgeInfo.token } })
  check(tray.ok, 'the bridge takes the tray choice')
  const keepDialog = await waitFor(async () => (await page.getByTestId('keep-running').isVisible()) || null, 10000)
  check(Boolean(keepDialog) && (await page.getByTestId('keep-running').innerText()).includes('后台'), 'the tray quit opens the keep-running dialog')
  await shot(page, 'keep-running')
  const readLog = () => fs.readdirSync(path.join(root, 'logs')).map((f) => fs.readFileSync(path.join(root, 'logs', f), 'utf8')).join('')
  const logBefore = readLog().length
  await page.getByTestId('keep-running').locator('button.primary').click()
  // With a notification area the monitor registers the icon again. Without one (no session bus
  // here, as start-up logged) there is nothing to register: the program goes on answering.
  const noArea = readLog().includes('[TRAY] Failed to initialize notification area icon')
  const answers = async () => (await fetch(`http://127.0.0.1:${bridgeInfo.port}/invoke/get_version`, {
    method: 'POST', headers: { 'X-Vornix-Token': bridgeInfo.token, 'Content-Type': 'application/json' }, body: '{}' })).ok
  const monitored = await waitFor(async () =>
    readLog().slice(logBefore).includes('[TRAY] Restored notification area registration') || (noArea && (await answers())) || null, 15000, 500)
  check(Boolean(monitored) && proc.exitCode === null, 'keeping it running leaves the program alive and the tray monitor answers for the icon')

  check(rawKeysSeen.size === 0, 'no screen shows a raw message key: ' + JSON.stringify([...rawKeysSeen]))
  const banner = await page.locator('[data-fatal-banner]').count()
  check(banner === 0 && !(await page.locator('body').innerText()).includes('FATAL JS ERROR'), 'no "FATAL JS ERROR" banner')
  const violations = cspViolations.concat(await page.evaluate(() => window.__csp || []))
  check(violations.length === 0, 'no CSP violation ' + JSON.stringify(violations))
  check(pageErrors.length === 0, 'no page error ' + JSON.stringify(pageErrors))
} catch (e) {
  fail(e && e.stack ? e.stack : String(e))
  for (const p of browser?.contexts().flatMap((c) => c.pages()) ?? []) await p.screenshot({ path: path.join(shotDir, 'failed.png') }).catch(() => {})
} finally {
  if (browser) await browser.close()
  // The program is given its shutdown; only one that hangs in it is killed.
  if (proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((r) => proc.once('exit', () => r(true)))
    proc.kill('SIGTERM')
    if (!(await Promise.race([exited, new Promise((r) => setTimeout(() => r(false), 15000))]))) proc.kill('SIGKILL')
  }
  // A failed run keeps the program's log beside its screenshots.
  if (failures()) {
    try {
      fs.cpSync(path.join(root, 'logs'), path.join(shotDir, 'logs'), { recursive: true, force: true })
    } catch (e) {
      console.log('the log could not be kept: ' + e)
    }
  }
  fs.rmSync(scratch, { recursive: true, force: true })
}
console.log(failures() ? `${failures()} check(s) failed` : 'all checks passed')
process.exit(failures() ? 1 : 0)
