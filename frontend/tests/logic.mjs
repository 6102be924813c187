// node --test tests/logic.mjs: the front end's plain logic (no browser), loaded from its sources.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { keysOutsideTree, localeDifferences, missingKeys } from './catalogue.mjs'
import { loadTs } from './tsload.mjs'

const srcDir = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'src')
// Echoes the key and its values, so a case shows which message and which filling it got.
const t = (k, v) => (v ? `${k}${JSON.stringify(v)}` : k)

test('the catalogue holds only keys of its fixed tree, the same in both locales, and every key the screens name', () => {
  assert.deepEqual(keysOutsideTree(srcDir), [])
  assert.deepEqual(localeDifferences(srcDir), [])
  assert.deepEqual(missingKeys(srcDir).missing, [])
})

test('directory errors map to their messages, the first matching rule winning', async () => {
  const { directoryErrorMessage } = await loadTs('src/scanErrors.ts')
  const cases = [
    ['ERROR_GITIGNORE_EXCLUDED', 'config.scanGitignoreDirectoryExcluded'],
    ['GITIGNORE_PARSE_FAILED|x', 'config.scanGitignoreUnavailable'],
    ['ERROR_SYSTEM_BUSY_NO_FTS', 'errors.systemBusy'],
    ['Error: ERROR_DIR_EXISTS', 'errors.dirExists'],
    ['ERROR_PARENT_MANAGED|/home/u/Work', 'errors.parentManaged{"path":"/home/u/Work"}'],
    ['ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION| /a/A ||/a/B', 'errors.childManagedRequiresCover{"paths":"/a/A\\n/a/B"}'],
    ['ERROR_CHILD_MANAGED|/a/A', 'errors.childManaged{"path":"/a/A"}'],
    ['ERROR_SYSTEM_DRIVE_ROOT_NOT_ALLOWED', 'errors.systemDriveNotAllowed'],
    ['ERROR_DIR_EXISTS_LATER', 'ERROR_DIR_EXISTS_LATER'],
    ['COMMAND_NOT_AVAILABLE|name=add_scan_directory', 'COMMAND_NOT_AVAILABLE|name=add_scan_directory'],
  ]
  for (const [code, want] of cases) assert.equal(directoryErrorMessage(code, t), want, code)
})

test('dates: seconds and milliseconds name the same moment, and a bare date-time text is UTC', async () => {
  const { formatDate } = await loadTs('src/api/text.ts')
  process.env.TZ = 'Asia/Shanghai'  // a local zone away from UTC, so a text read as local time shows
  assert.equal(formatDate(1714550400, 'en-US'), formatDate(1714550400000, 'en-US'))
  assert.equal(formatDate('2024-05-01 08:00:00', 'en-US'), formatDate(Date.UTC(2024, 4, 1, 8), 'en-US'))
  assert.equal(formatDate('1714550400', 'en-US'), formatDate(1714550400, 'en-US'))
  assert.equal(formatDate('not a date', 'en-US'), 'not a date')
  assert.equal(formatDate('', 'en-US'), '-')
  // A file dated 2300 by a wrong clock (seconds past 10^10) is shown in 2300, as the list sorts it.
  assert.match(formatDate(10413792000, 'en-US'), /2300/)
  assert.equal(formatDate(10413792000, 'en-US'), formatDate(10413792000000, 'en-US'))
})

test('a term is found across a line break inside Chinese or Japanese text, not across a blank line or Latin text', async () => {
  const { termFinder } = await loadTs('src/api/text.ts')
  const cases = [
    ['地区', '主要来自华东地 \n  区的', [6, 6]],
    ['地区', '华东地\r\n区', [2, 4]],
    ['地区', '地区和地\n区', [0, 2], 1, [3, 3]],
    ['地区', '华东地\n\n区', [-1, 0]],
    ['データ', 'デー\nタ', [0, 4]],
    ['ab', 'a\nb ab', [4, 2]],
    ['a.b', 'axb a.b', [4, 3]],
    ['𠀀𠀁', '𠀀\n𠀁', [0, 5]],
    ['paragraph', 'a para\u00ADgraph', [2, 10]],
    ['para', 'pa\u00ADra para', [0, 5], 1, [6, 4]],
  ]
  for (const [term, text, want, from, next] of cases) {
    const find = termFinder(term)
    assert.deepEqual(find(text, 0), want, term + ' in ' + JSON.stringify(text))
    if (from !== undefined) assert.deepEqual(find(text, from), next, 'from ' + from)
  }
})

test('result columns follow the width: spacious columns, a folded meta column, the file column alone', async () => {
  const { columnLayout } = await loadTs('src/components/resultColumns.ts')
  const all = { path: true, created: true, modified: true, size: true }
  const wide = columnLayout(1200, all)
  assert.deepEqual([wide.mode, wide.created, wide.modified, wide.size, wide.meta, wide.metaFields], ['spacious', 90, 90, 72, 210, ['path']])
  assert.equal(wide.file, 1200 - 64 - 90 - 90 - 72 - 210)
  const mid = columnLayout(900, all)
  assert.deepEqual([mid.mode, mid.created, mid.meta, mid.metaFields], ['balanced', 0, 154, ['path', 'modified', 'size']])
  const narrow = columnLayout(700, { ...all, path: false })
  assert.deepEqual([narrow.mode, narrow.meta, narrow.metaFields], ['compact', 126, ['modified', 'size']])
  for (const w of [559, 300]) assert.deepEqual([columnLayout(w, all).meta, columnLayout(w, all).file], [0, Math.max(0, w - 64)], 'width ' + w)
  const none = columnLayout(900, { path: false, created: true, modified: false, size: false })
  assert.equal(none.meta, 0, 'a meta column without a field to show is left out')
})

test('row keys: a native path keeps its case and backslashes, a Windows path folds both', async () => {
  const { rowKey } = await loadTs('src/components/resultColumns.ts')
  const keys = (rows) => new Set(rows.map(rowKey)).size
  assert.equal(keys([{ id: -1, path: '/src/Makefile' }, { id: -2, path: '/src/makefile' }]), 2)
  assert.equal(keys([{ id: -1, path: '/src/a\\b' }, { id: -2, path: '/src/a/b' }]), 2)
  assert.equal(keys([{ id: -1, path: 'C:\\Docs\\A.txt' }, { id: -2, path: 'c:/docs/a.txt' }]), 1)
  assert.equal(rowKey({ id: 7, path: ' /x/A.txt ' }), 'managed:7:/x/A.txt')
})

test('a next page that starts with rows already held (a file came in between the pages) adds only the new ones', async () => {
  const { appendPage } = await loadTs('src/components/resultColumns.ts')
  const r = (id, path = `/l/${id}.txt`) => ({ id, path })
  const ids = (rows) => rows.map((x) => x.id)
  assert.deepEqual(ids(appendPage([r(1), r(2), r(3)], [r(3), r(4)])), [1, 2, 3, 4])
  assert.deepEqual(ids(appendPage([r(1), r(2)], [r(1), r(2)])), [1, 2])
  assert.deepEqual(ids(appendPage([r(1)], [r(2), r(3)])), [1, 2, 3])
  // A file renamed between the pages stays one row; rows outside the library are told by path.
  assert.deepEqual(ids(appendPage([r(1)], [r(1, '/l/renamed.txt')])), [1])
  assert.deepEqual(ids(appendPage([r(-1, '/x/a'), r(-2, '/x/b')], [r(-3, '/x/a'), r(-4, '/x/c')])), [-1, -2, -4])
})

test('client sort: natural order of names, times with their fallbacks, ties by name then path', async () => {
  const { compareRows, nextSort, timeValue } = await loadTs('src/components/resultColumns.ts')
  const rows = [
    { path: '/b/file10.txt', filename: 'file10.txt', size: 5, modified_at: 300 },
    { path: '/a/file2.txt', filename: 'file2.txt', size: 50, created_at: '1970-01-01T00:10:00Z', modified_at: 100 },
    { path: '/c/file2.txt', filename: 'file2.txt', size: 5, modified_at: '200' },
  ]
  const order = (key, asc) => rows.slice().sort(compareRows(key, asc)).map((r) => r.path)
  assert.deepEqual(order('filename', true), ['/a/file2.txt', '/c/file2.txt', '/b/file10.txt'])
  assert.deepEqual(order('size', false), ['/a/file2.txt', '/b/file10.txt', '/c/file2.txt'])
  assert.deepEqual(order('modified_at', true), ['/a/file2.txt', '/c/file2.txt', '/b/file10.txt'])
  // created_at falls back to the modified time: 600 s for /a against 300 s and 200 s.
  assert.deepEqual(order('created_at', true), ['/c/file2.txt', '/b/file10.txt', '/a/file2.txt'])
  assert.equal(timeValue(1e11), 1e11)
  assert.equal(timeValue(99999999999), 99999999999000)
  assert.deepEqual(nextSort({ key: 'size', ascending: true }, 'size'), { key: 'size', ascending: false })
  assert.deepEqual(nextSort({ key: 'size', ascending: false }, 'path'), { key: 'path', ascending: true })
})

const task = (kind, over = {}) => ({ kind, state: 'complete', unit: kind === 'scan' ? 'directories' : 'files', completed: 0, pending: 0, partial: 0, failed: 0, counts_complete: true, current_item: null, reason: null, ...over })
const snapshot = (tasks, over = {}) => ({ health: { level: 'healthy', reasonCodes: [] }, total_files: 3, index_cleanup_pending: 0, tasks, ...over })
const fourTasks = (over = {}) => ['scan', 'text', 'ocr', 'search'].map((k) => task(k, over[k]))

test('a processing snapshot is refused with the reason of its first fault', async () => {
  const { validateSnapshot } = await loadTs('src/views/processingStatus.ts')
  const progress = (p) => ({ ocr: { active_files: [{ name: 'a.png', progress: { file_id: 1, processed: 0, failed: 0, total: null, ...p } }] } })
  const cases = [
    [snapshot(fourTasks().slice(0, 3)), 'Invalid processing snapshot'],
    [snapshot([...fourTasks().slice(0, 3), task('scan')]), 'Invalid processing snapshot'],
    [snapshot(fourTasks(), { total_files: -1 }), 'Invalid processing snapshot'],
    [snapshot(fourTasks({ text: { state: 'busy' } })), 'Invalid processing task'],
    [snapshot(fourTasks({ text: { processed: 1.5 } })), 'Invalid processed count'],
    [snapshot(fourTasks({ text: { unreleased: -2 } })), 'Invalid unreleased file count'],
    [snapshot(fourTasks({ ocr: { concurrency: { target: 3, adjusting: false, error: false } } })), 'Invalid OCR speed'],
    [snapshot(fourTasks({ ocr: { active_files: Array(7).fill({ name: 'x', progress: { file_id: 1, processed: 0, failed: 0, total: 1 } }) } })), 'Invalid OCR active files'],
    [snapshot(fourTasks(progress({ processed: 3, total: 2 }))), 'Invalid image progress'],
    [snapshot(fourTasks(progress({ processed: 1, failed: 2, total: 5 }))), 'Invalid image progress'],
  ]
  for (const [s, want] of cases) assert.throws(() => validateSnapshot(s), { message: want })
  const ok = validateSnapshot(snapshot(fourTasks(progress({ processed: 2, failed: 1, total: 2 }))))
  // The back end writes absent optional members as null.
  assert.ok(validateSnapshot(snapshot(fourTasks({ text: { concurrency: null, active_progress: null, processed: null } }))))
  assert.equal(ok.tasks.length, 4)
})

test('task states, groups and the headline of a snapshot', async () => {
  const { displayState, taskGroups, headline, busy, pollDelay } = await loadTs('src/views/processingStatus.ts')
  assert.equal(displayState(task('text', { state: 'attention', pending: 2 })), 'waiting')
  assert.equal(displayState(task('text', { state: 'attention' })), 'complete')
  assert.equal(displayState(task('text', { state: 'complete', counts_complete: false })), 'waiting')
  const s = snapshot(fourTasks({ scan: { state: 'running' }, ocr: { state: 'disabled' }, search: { pending: 4 } }))
  assert.deepEqual(taskGroups(s).map((g) => [g.group, g.tasks.map((t) => t.kind)]), [['active', ['scan']], ['pending', ['search']], ['complete', ['text']], ['disabled', ['ocr']]])
  assert.equal(headline(s), 'scan')
  assert.equal(headline(snapshot(fourTasks({ scan: { state: 'running' }, text: { state: 'running' } }))), 'text')
  assert.equal(headline(snapshot(fourTasks(), { index_cleanup_pending: 1 })), 'waiting')
  assert.equal(headline(snapshot(fourTasks())), 'complete')
  assert.equal(headline(null), 'loading')
  assert.equal(busy(snapshot(fourTasks())), false)
  // Opening the panel while work runs polls every second instead of every five.
  assert.deepEqual([pollDelay(true, false), pollDelay(true, true), pollDelay(false, true)], [5000, 1000, 30000])
})

test('the OCR speed control sends the latest choice and gives up on a back end that confirms another target', async () => {
  const { OcrSpeedControl } = await loadTs('src/views/processingStatus.ts')
  const settle = () => new Promise((r) => setTimeout(r, 0))
  // A back end that always confirms 2: asked once more, then the control fails and shows 2.
  let sent = []
  let changed = 0
  const stubborn = new OcrSpeedControl(async (v) => (sent.push(v), { target: 2 }), () => changed++)
  stubborn.choose(6)
  await settle()
  assert.deepEqual(sent, [6, 6])
  assert.deepEqual([stubborn.failed, stubborn.selected, changed], [true, 2, 0])
  // A choice made while a request runs is sent after it; the change is announced once.
  sent = []
  let release
  const agreeing = new OcrSpeedControl((v) => (sent.push(v), new Promise((r) => (release = () => r({ target: v })))), () => changed++)
  agreeing.choose(4)
  agreeing.choose(1)
  release()
  await settle()
  release()
  await settle()
  assert.deepEqual([sent, agreeing.selected, agreeing.failed, changed], [[4, 1], 1, false, 1])
  // Snapshots that still report the old target do not move the selection back.
  agreeing.choose(6)
  agreeing.reported(1)
  assert.equal(agreeing.selected, 6)
  release()
  await settle()
  agreeing.reported(6)
  agreeing.reported(2)
  assert.equal(agreeing.selected, 2)
  // A failed request returns to the last confirmed target.
  const failing = new OcrSpeedControl(async () => {
    throw new Error('OCR_RUNTIME_UNAVAILABLE')
  }, () => {})
  failing.reported(4)
  failing.choose(1)
  await settle()
  assert.deepEqual([failing.failed, failing.selected], [true, 4])
})

test('scan recovery pages and the words of their items', async () => {
  const { validRecoveryPage, recoveryPhaseKey, recoveryReasonKey } = await loadTs('src/views/processingStatus.ts')
  const item = { job_id: 7, path: '/w', reason_code: 'SCAN_PENDING', phase: 'scan', status: 'waiting', next_retry_at: 0 }
  assert.ok(validRecoveryPage({ items: [item], total: 21 }))
  for (const bad of [{ items: [item] }, { items: [{ ...item, job_id: '7' }], total: 1 }, { items: [{ ...item, next_retry_at: 1.5 }], total: 1 }, { items: 'x', total: 0 }])
    assert.equal(validRecoveryPage(bad), null, JSON.stringify(bad))
  assert.equal(recoveryPhaseKey({ phase: 'cleanup', status: 'running' }), 'processing.scanRecovery.cleanup')
  assert.equal(recoveryPhaseKey({ phase: 'scan', status: 'running' }), 'processing.scanRecovery.scanning')
  assert.equal(recoveryPhaseKey({ phase: 'scan', status: 'waiting' }), 'processing.scanRecovery.waiting')
  assert.equal(recoveryReasonKey('GITIGNORE_READ_FAILED'), 'processing.scanRecovery.filterUnavailable')
  assert.equal(recoveryReasonKey('SCAN_SOMETHING_NEW'), 'processing.scanRecovery.errors')
})

test('directory screen: durations, the percentage and the ignored-file warning of a row', async () => {
  const { durationText, percent, exclusionWarning, coveredChildren, progressStep, scanFinished } = await loadTs('src/views/directoryLogic.ts')
  // The event names a finished scan "complete"; the scan command's answer says "completed".
  const steps = ['complete', 'completed', 'preparing', 'scanning', 'sync_completed', 'sync_progress', 'queued', 'error'].map(progressStep)
  assert.deepEqual(steps, ['finished', 'finished', 'preparing', 'update', 'reload', 'ignore', 'queued', 'error'])
  // The workbench and the dashboard reload on the event's own word for a finished scan.
  assert.deepEqual([{ status: 'complete' }, { status: 'completed' }, { status: 'sync_completed' }, {}, null].map(scanFinished), [true, true, false, false, false])
  assert.equal(durationText(59.6, t), 'scandir.timeMinsSecs{"mins":1,"secs":0}')
  assert.equal(durationText(3725, t), 'scandir.timeHoursMins{"hours":1,"mins":2}')
  assert.equal(durationText('x', t), 'scandir.timeSecs{"secs":0}')
  assert.deepEqual([percent(5, 0), percent(12, 10), percent(1, 3)], [0, 100, 33])
  const rules = [
    { enabled: true, scope: 'path', pattern: 'D:' },
    { enabled: true, exclusion_type: 'path', pattern: '/home/u/Work/' },
    { enabled: false, pattern: 'Skipped' },
    { enabled: true, pattern: 'node_modules' },
  ]
  const warn = (p) => exclusionWarning(p, null, rules, t)
  assert.equal(warn('d:/'), 'scandir.exclusionHitPath (D:)')
  assert.equal(warn('D:/Docs'), null)
  assert.equal(warn('/home/u/Work/a'), 'scandir.exclusionHitPath (/home/u/Work/)')
  assert.equal(warn('/home/u/Workshop'), null)
  assert.equal(warn('/p/node_modules'), 'scandir.exclusionHitName (node_modules)')
  assert.equal(warn('/p/node_modules/x'), 'scandir.exclusionHitNameParent (node_modules)')
  assert.equal(warn('/p/Skipped'), null)
  assert.equal(exclusionWarning('/p', { source: 'gitignore', allowed: false, ruleFile: '/p/.gitignore', ruleLine: 3, pattern: 'p/' }, [], t), 'config.scanGitignoreMatch{"file":"/p/.gitignore","line":3} · p/')
  assert.equal(exclusionWarning('/p', { source: 'gitignore', allowed: false, evaluationError: 'bad' }, [], t), 'config.scanGitignoreUnavailable')
  assert.deepEqual(coveredChildren('Error: ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION| /a ||/b'), ['/a', '/b'])
  assert.equal(coveredChildren('ERROR_CHILD_MANAGED|/a'), null)
})

test('related topics are grouped by the strength of their relation and explained from their evidence', async () => {
  const { clueExplanation, groupClues } = await loadTs('src/views/knowledge.ts')
  const clue = (relation_type, explanation) => ({ id: 1, display_alias: 'x', relation_type, explanation })
  const cases = [
    [clue('STATIC', '{"source":"filename","file_name":"plan.docx"}'), 'knowledge.clueTypeFilename: plan.docx'],
    [clue('FILENAME_COOCCUR', { file_name: 'a.txt' }), 'knowledge.clueTypeFilename: a.txt'],
    [clue('PROJECT_CONTEXT', '{"dir_name":"Garden"}'), 'knowledge.clueTypeProject: Garden'],
    [clue('STATIC', '{"file_path":"/home/u/Work/notes.md"}'), 'knowledge.clueTypeSource: notes.md'],
    // A backslash is part of a name here, not a separator.
    [clue('STATIC', '{"file_path":"/home/u/a\\\\b.md"}'), 'knowledge.clueTypeSource: a\\b.md'],
    [clue('SESSION', null), 'knowledge.strongSession'],
    [clue('OPEN', 'not json'), 'knowledge.strongOpen'],
    [clue('STATIC', 'seen together'), 'seen together'],
  ]
  for (const [c, want] of cases) assert.equal(clueExplanation(c, t), want, JSON.stringify(c))
  const g = groupClues([clue('OPEN'), clue('STATIC'), clue('UNKNOWN'), clue('SESSION')])
  assert.deepEqual([g.strong.map((c) => c.relation_type), g.weak.map((c) => c.relation_type)], [['OPEN', 'SESSION'], ['STATIC']])
})

test('wake shortcut: key presses while capturing, and the shortcut shown per platform', async () => {
  const { shortcutFromKey, formatShortcut } = await loadTs('src/views/configLogic.ts')
  const press = (code, mods = '') => ({ code, ctrlKey: mods.includes('c'), altKey: mods.includes('a'), shiftKey: mods.includes('s'), metaKey: mods.includes('m') })
  const cases = [
    [press('KeyK', 'cs'), 'Control+Shift+K'],
    [press('Digit7', 'ma'), 'Alt+Super+7'],
    [press('F12', 'a'), 'Alt+F12'],
    [press('Slash', 'c'), 'Control+Slash'],
    [press('KeyK'), null], // no modifier
    [press('PageUp', 'c'), null], // not in the key table
    [press('F13', 'c'), null],
    [press('ShiftLeft', 's'), null], // a modifier alone
  ]
  for (const [e, want] of cases) assert.equal(shortcutFromKey(e), want, e.code)
  assert.equal(formatShortcut('Control+Shift+K', 'Linux x86_64'), 'Ctrl+Shift+K')
  assert.equal(formatShortcut('Super+Alt+Space', 'Win32'), 'Win+Alt+Space')
  assert.equal(formatShortcut('Control+Alt+Shift+Super+K', 'MacIntel'), '⌃⌥⇧⌘K')
})

test('configuration errors, the shortcut chip and the acceleration line', async () => {
  const { configErrorMessage, shortcutErrorMessage, shortcutChip, accelerationLineKey } = await loadTs('src/views/configLogic.ts')
  const t = (k) => '<' + k + '>'
  assert.equal(configErrorMessage({ text: 'CONFIG_AUTOSTART_FAILED' }, t), '<config.errAutostartFailed>')
  assert.equal(configErrorMessage(new Error('GLOBAL_SHORTCUT_CONFLICT'), t), '<config.globalShortcut.error.conflict>')
  // Only the whole text is a code; anything else is shown as it came.
  assert.equal(configErrorMessage({ text: 'CONFIG_INVALID_VALUE: level 9' }, t), 'CONFIG_INVALID_VALUE: level 9')
  assert.equal(shortcutErrorMessage({ text: 'GLOBAL_SHORTCUT_PERSIST_FAILED' }, t), '<config.globalShortcut.error.persist>')
  assert.equal(shortcutErrorMessage({ text: 'CONFIG_PERSIST_FAILED' }, t), '<config.globalShortcut.error.fallback>')
  assert.deepEqual(shortcutChip(false, true, 'registered'), { key: 'config.globalShortcut.status.disabled', style: 'disabled' })
  assert.deepEqual(shortcutChip(true, true, 'conflict'), { key: 'config.globalShortcut.status.saving', style: 'problem' })
  assert.deepEqual(shortcutChip(true, false, null), { key: 'config.globalShortcut.status.loading', style: 'disabled' })
  assert.deepEqual(shortcutChip(true, false, 'registered'), { key: 'config.globalShortcut.status.registered', style: 'registered' })
  const lines = [
    [{ requested: 'cpu', effective: 'directml', state: 'fallback', reason_code: 'unsupported_platform' }, true, 'cpuSelected'],
    [{ requested: 'auto', reason_code: 'unsupported_platform' }, true, 'unsupportedSystem'],
    [{ requested: 'auto', reason_code: 'backend_not_built' }, false, 'unsupportedVersion'],
    [{ requested: 'auto', effective: 'directml', state: 'fallback' }, true, 'fallback'],
    [{ requested: 'auto', effective: 'directml' }, true, 'active'],
    [{ requested: 'auto', effective: 'directml' }, false, 'onDemand'],
    [{ requested: 'auto', effective: 'cpu' }, true, 'cpuSelected'],
    [{ requested: 'auto', state: 'selecting' }, true, 'preparing'],
    [{ requested: 'auto' }, true, 'onDemand'],
  ]
  for (const [acc, on, want] of lines) assert.equal(accelerationLineKey(acc, on), 'ocr.acceleration.' + want, JSON.stringify(acc) + on)
})

test('a configuration key saves once at a time, sends the newest waiting value and rolls back on failure', async () => {
  const { ConfigSaver } = await loadTs('src/views/configLogic.ts')
  const settle = () => new Promise((r) => setTimeout(r, 0))
  const make = (send, reread = async () => null) => {
    const log = { shown: {}, saved: [], failed: [], sent: [] }
    const saver = new ConfigSaver({
      send: (k, v) => (log.sent.push(v), send(k, v)),
      show: (k, v) => (log.shown[k] = v),
      saved: (k, v) => log.saved.push([k, v]),
      failed: (k, e) => log.failed.push([k, String(e.message)]),
      rereadAutostart: reread,
    })
    return { saver, log }
  }
  // Values chosen while a save runs wait; only the newest is sent after it.
  const releases = []
  const a = make(() => new Promise((r) => releases.push(r)))
  a.saver.save('close_to_tray', true)
  a.saver.save('close_to_tray', false)
  a.saver.save('close_to_tray', true)
  assert.equal(a.saver.isSaving('close_to_tray'), true)
  releases.shift()()
  await settle()
  releases.shift()()
  await settle()
  assert.deepEqual(a.log.sent, ['true', 'true'])
  assert.equal(a.saver.isSaving('close_to_tray'), false)
  // The blacklist is sent as typed and kept trimmed.
  const b = make(async () => null)
  await b.saver.save('behavior_tracking_blacklist', '  keepass,vim  ')
  assert.deepEqual([b.log.sent, b.log.shown.behavior_tracking_blacklist, b.log.saved], [['  keepass,vim  '], 'keepass,vim', [['behavior_tracking_blacklist', 'keepass,vim']]])
  // A failure drops the waiting value and shows the confirmed one; start at log-in shows what the
  // system entry says afterwards.
  let release
  const c = make(() => new Promise((_, no) => (release = () => no(new Error('CONFIG_AUTOSTART_FAILED')))), async () => false)
  c.saver.confirmed.auto_start = true
  c.saver.confirmed.minimize_to_tray = false
  const run = c.saver.save('auto_start', false)
  c.saver.save('auto_start', true)
  release()
  await run
  assert.deepEqual([c.log.sent, c.log.shown.auto_start, c.saver.confirmed.auto_start, c.log.failed], [['false'], false, false, [['auto_start', 'CONFIG_AUTOSTART_FAILED']]])
  const d = make(async () => {
    throw new Error('CONFIG_PERSIST_FAILED')
  })
  d.saver.confirmed.minimize_to_tray = false
  await d.saver.save('minimize_to_tray', true)
  assert.deepEqual([d.log.shown.minimize_to_tray, d.log.saved], [false, []])
})

test('ignored files: rule classes, duplicates by identity, and what a save would send', async () => {
  const x = await loadTs('src/views/exclusionLogic.ts')
  const rule = (o) => ({ id: 1, pattern: 'p', ...o })
  const classes = [
    [rule({ exclusion_type: 'path', pattern: '/srv/a' }), 'custom', 'absolutePath', '/srv/a'],
    [rule({ exclusion_type: 'name', is_readonly: true }), 'protected', 'directoryName', 'p'],
    [rule({ exclusion_type: 'ext', pattern: 'log', is_default: true }), 'default', 'fileExtension', '.log'],
    [rule({ exclusion_type: 'prefix', pattern: '~$' }), 'custom', 'filePrefix', '~$'],
    [rule({ scope: 'file', match_kind: 'exact', pattern: 'Thumbs.db', source: 'protected' }), 'protected', 'fileName', 'Thumbs.db'],
    [rule({ scope: 'directory', match_kind: 'absolute_path', pattern: '/proc' }), 'custom', 'absolutePath', '/proc'],
  ]
  for (const [r, cls, group, shown] of classes) assert.deepEqual([x.sourceClass(r), x.groupOf(r), x.displayPattern(r)], [cls, group, shown], JSON.stringify(r))
  // A leading dot does not make a new extension rule; letter case does.
  const log = x.newRule('ext', ' log ', -1)
  assert.equal(x.identityKey(x.newRule('ext', '.log', -2)), x.identityKey(log))
  assert.notEqual(x.identityKey(x.newRule('ext', 'LOG', -2)), x.identityKey(log))
  assert.deepEqual([log.pattern, log.match_pattern, log.exclusion_type, log.scope], ['log', 'log', 'ext', 'file'])
  // Path rules and checks take full paths only.
  const paths = [['/srv/a', true], [' /srv/a', true], ['C:\\Data', true], ['d:/data', true], ['\\\\server\\share', true], ['notes/x.txt', false], ['~/Documents', false], ['C:Data', false], ['./a', false], ['Docs', false]]
  assert.deepEqual(paths.map(([p]) => x.isAbsolutePath(p)), paths.map(([, ok]) => ok))

  const loaded = [
    { id: 1, pattern: 'node_modules', source: 'default', scope: 'directory', match_kind: 'exact', exclusion_type: 'name', enabled: true },
    { id: 2, pattern: 'tmp', source: 'default', scope: 'file', match_kind: 'extension', exclusion_type: 'ext' },
    { id: 3, pattern: '/proc', source: 'protected', scope: 'path', match_kind: 'absolute_path', exclusion_type: 'path' },
    { id: 4, pattern: 'build', source: 'custom', scope: 'directory', match_kind: 'exact', exclusion_type: 'name' },
  ]
  const sw = { ...x.SWITCH_DEFAULTS }
  // Toggling a default rule off and on again leaves nothing to save.
  let working = loaded.map((r) => (r.id === 1 ? { ...r, enabled: false } : { ...r }))
  assert.equal(x.pendingChanges(loaded, working, sw, sw, []).changed, true)
  working = working.map((r) => (r.id === 1 ? { ...r, enabled: true } : r))
  assert.equal(x.pendingChanges(loaded, working, sw, sw, []).changed, false)
  // Added, removed, toggled rules and a switch, as the save sends them.
  working = [...working.filter((r) => r.id !== 4).map((r) => (r.id === 2 ? { ...r, enabled: false } : r)), log]
  const input = x.pendingChanges(loaded, working, sw, { ...sw, ignoreHiddenFiles: false }, ['dir'])
  assert.deepEqual(
    [input.rules, input.addRules, input.removeRuleIds, input.resetTypes, input.switches.ignoreHiddenFiles, input.changed],
    [[{ id: 2, enabled: false }], [{ pattern: 'log', exclusionType: 'ext' }], [4], ['dir'], false, true],
  )
  // Restoring the directory family brings back the loaded default directory rules only.
  const restored = x.restoreFamily(working.map((r) => (r.id === 1 ? { ...r, enabled: false } : r)), loaded, 'dir')
  assert.deepEqual(restored.filter((r) => r.id === 1).map((r) => r.enabled), [true])
  assert.deepEqual(restored.filter((r) => r.id === 2).map((r) => r.enabled), [false])
  // Save outcomes.
  const outcomes = [
    [{ syncQueued: true, needsClean: true, needsRescan: true }, 'queued'],
    [{ syncError: 'watch failed', syncQueued: true }, 'sync-error'],
    [{ needsClean: true, needsRescan: true }, 'sync'],
    [{ needsClean: true }, 'clean'],
    [{ needsRescan: true }, 'rescan'],
    [{}, 'saved'],
  ]
  for (const [a, want] of outcomes) assert.equal(x.statusAfterSave(a), want, JSON.stringify(a))
  assert.equal(x.statusLineKey(false, true, 'saved'), 'config.scanUnsavedChanges')
  assert.equal(x.statusLineKey(false, false, 'dirty'), '')
})

test('file-type extensions are split, trimmed and lower-cased, and file-type errors keep their own texts', async () => {
  const { parseExtensions, fileTypeErrorKey } = await loadTs('src/views/configLogic.ts')
  assert.deepEqual(parseExtensions(' MP4, avi ,, MKV,'), ['mp4', 'avi', 'mkv'])
  assert.equal(fileTypeErrorKey({ text: 'FILE_TYPE_SYSTEM_PROTECTED' }), 'settings.errFileTypeSystemProtected')
  assert.equal(fileTypeErrorKey({ text: 'DB_LOCKED' }), null)
})

test('the query box text: literal searches, local paths, workspaces, and what cannot be searched', async () => {
  const { classifyInput, emptyKind } = await loadTs('src/views/mainInput.ts')
  const cases = [
    ['', 'empty', 'empty', ''],
    ['   ', 'empty', 'empty', ''],
    ['z', 'unsupportedOrInvalid', 'tooShort', ''],
    [' 文 ', 'unsupportedOrInvalid', 'tooShort', ''],
    ['ab', 'literalSearch', 'valid', 'ab'],
    ['budget\n\tplan', 'literalSearch', 'valid', 'budget plan'],
    ['a\u0001b', 'unsupportedOrInvalid', 'controlCharacter', ''],
    ['x'.repeat(257), 'unsupportedOrInvalid', 'tooLong', ''],
    ['virtual://x', 'unsupportedOrInvalid', 'unsupported', ''],
    ['/home/me/Docs', 'localPathBrowse', 'valid', '/home/me/Docs'],
    ['c:/Users/x', 'localPathBrowse', 'valid', 'C:\\Users\\x'],
    ['d:', 'localPathBrowse', 'valid', 'D:\\'],
    ['//server/share', 'localPathBrowse', 'valid', '\\\\server\\share'],
    ['@ Trips ', 'smartFolderRef', 'valid', 'Trips'],
    ['@' + 'w'.repeat(129), 'unsupportedOrInvalid', 'tooLong', ''],
  ]
  // The Windows forms of paths; every other row reads the same under either rules.
  const expectAll = (rows, rules) => {
    for (const [raw, intent, validation, value] of rows) {
      const got = classifyInput(raw, rules)
      assert.deepEqual([got.intent, got.validation, got.normalizedValue], [intent, validation, value], JSON.stringify(raw))
    }
  }
  expectAll(cases, 'windows')
  // On Linux a drive letter or two backslashes are search text; only an absolute path is a path.
  const linux = [
    ['c:report', 'literalSearch', 'valid', 'c:report'],
    ['d:', 'literalSearch', 'valid', 'd:'],
    ['\\\\srv\\share', 'literalSearch', 'valid', '\\\\srv\\share'],
    ['//server/share', 'localPathBrowse', 'valid', '//server/share'],
    ['/home/me/Docs', 'localPathBrowse', 'valid', '/home/me/Docs'],
  ]
  expectAll(linux, undefined)
  // The empty list's words: no files only for an empty library with nothing asked.
  assert.equal(emptyKind(classifyInput(''), false, 0), 'noFiles')
  assert.equal(emptyKind(classifyInput(''), false, 17884), 'home')
  assert.equal(emptyKind(classifyInput('nomatchword'), false, 17884), 'noMatch')
  assert.equal(emptyKind(classifyInput(''), true, 17884), 'noMatch')
  assert.equal(emptyKind(classifyInput('q'), false, 17884), 'tooShort')
})

test('the breadcrumbs of a browsed path carry the full path up to each segment', async () => {
  const { classifyInput, pathSegments } = await loadTs('src/views/mainInput.ts')
  const cases = [
    ['/home/me/Docs', [['/', '/'], ['home', '/home'], ['me', '/home/me'], ['Docs', '/home/me/Docs']]],
    ['/', [['/', '/']]],
    ['/tmp//x/', [['/', '/'], ['tmp', '/tmp'], ['x', '/tmp/x']]],
    ['c:/Users/x', [['C:\\', 'C:\\'], ['Users', 'C:\\Users'], ['x', 'C:\\Users\\x']]],
    ['d:', [['D:\\', 'D:\\']]],
    ['//server/share/Team/Q1', [['\\\\server\\share', '\\\\server\\share'], ['Team', '\\\\server\\share\\Team'], ['Q1', '\\\\server\\share\\Team\\Q1']]],
  ]
  for (const [raw, want] of cases)
    assert.deepEqual(pathSegments(classifyInput(raw, 'windows').normalizedValue).map((s) => [s.label, s.path]), want, raw)
})

test('runtime health: labels with their details, and which folders the watcher misses', async () => {
  const { healthLines, folderWatch, folderWatchDetail } = await loadTs('src/views/processingStatus.ts')
  const snap = (level, reasonCodes, reasonDetails) => ({ health: { level, reasonCodes, reasonDetails }, tasks: [], total_files: 0, index_cleanup_pending: 0 })
  assert.deepEqual(healthLines(snap('healthy', [], {})), [])
  const limit = 'cannot watch 3 directories below /home/u/Deep: inotify watch limit reached (fs.inotify.max_user_watches = 8192)'
  assert.deepEqual(healthLines(snap('degraded', ['WATCHER_PATH_UNAVAILABLE', 'NEW_CODE'], { WATCHER_PATH_UNAVAILABLE: limit })), [
    { key: 'statusbar.healthReasons.watcherPathUnavailable', detail: limit },
    { key: 'statusbar.healthReasons.unknown', detail: '' },
  ])
  const h = snap('degraded', ['WATCHER_PATH_UNAVAILABLE'], { WATCHER_PATH_UNAVAILABLE: limit }).health
  assert.equal(folderWatch(h, '/home/u/Deep'), 'partly', 'some folders below it fail: the rest is watched')
  assert.equal(folderWatch(h, '/home/u/Dee'), 'watched', 'a name that only begins the same is another folder')
  assert.equal(folderWatch(h, '/home/u/Docs'), 'watched')
  const gone = snap('degraded', ['WATCHER_PATH_UNAVAILABLE'], { WATCHER_PATH_UNAVAILABLE: 'cannot watch /home/u/Deep: Permission denied' }).health
  assert.equal(folderWatch(gone, '/home/u/Deep'), 'unwatched', 'its own watch failed')
  assert.equal(folderWatch({ level: 'critical', reasonCodes: ['WATCHER_BACKEND_UNAVAILABLE'] }, '/x'), 'unwatched')
  assert.equal(folderWatch(null, '/x'), 'watched')
  // A line for each folder not wholly watched: the others are watched, each shows its own line.
  const away = 'cannot watch /media/u/Stick: it is gone; it is watched again once it is back'
  const both = snap('degraded', ['WATCHER_PATH_UNAVAILABLE'], { WATCHER_PATH_UNAVAILABLE: limit + '\n' + away }).health
  assert.deepEqual(['/home/u/Deep', '/media/u/Stick', '/media/u/Stic', '/home/u/Docs'].map((p) => folderWatch(both, p)),
    ['partly', 'unwatched', 'watched', 'watched'])
  assert.equal(folderWatchDetail(both, '/media/u/Stick'), away)
  assert.equal(folderWatchDetail(both, '/home/u/Deep'), limit)
  assert.equal(folderWatchDetail(both, '/home/u/Docs'), '')
  assert.equal(folderWatch({ level: 'degraded', reasonCodes: ['WATCHER_PATH_UNAVAILABLE'] }, '/x'), 'unwatched', 'no detail: nothing says it is watched')
})

test('a drop into a workspace carries local paths only; a failed creation says why', async () => {
  const { droppedPaths, createErrorKey } = await loadTs('src/views/workspaceAdd.ts')
  const drop = (data) => droppedPaths((type) => data[type] ?? '')
  const cases = [
    [{ 'text/uri-list': '# from a file manager\r\nfile:///home/u/a%20b.txt\r\nfile:///home/u/%E6%96%87.md\r\n' }, ['/home/u/a b.txt', '/home/u/文.md']],
    [{ 'text/uri-list': 'file://server/share/x.txt\nhttps://example.org/y' }, []],
    [{ 'text/uri-list': 'file://localhost/tmp/z' }, ['/tmp/z']],
    [{ 'text/plain': '/home/u/one.txt\n  \nrelative.txt\n/home/u/two.txt' }, ['/home/u/one.txt', '/home/u/two.txt']],
    [{ 'text/uri-list': 'file:///a', 'text/plain': '/b' }, ['/a']],
    [{}, []],
  ]
  for (const [data, want] of cases) assert.deepEqual(drop(data), want, JSON.stringify(data))
  assert.equal(createErrorKey('ERROR_NAME_DUPLICATED'), 'smartFolder.errorNameDuplicated')
  assert.equal(createErrorKey('x ERROR_EMPTY_NAME'), 'smartFolder.errorEmptyName')
  assert.equal(createErrorKey('DB_LOCKED'), 'smartFolder.createFailed')
})

test('behaviour: versions and copies share one logical group; extras split into fields and extra_json', async () => {
  const { getLogicalGroupId, filePayload, startNewSearchSession, clearSearchSession } = await loadTs('src/api/behavior.ts')
  const cases = [
    ['/home/u/report_v2.docx', 'report.docx'],
    ['C:\\Users\\u\\report(1).docx', 'report.docx'],
    ['report-FINAL.docx', 'report.docx'],
    ['report_Copy.txt', 'report.txt'],
    ['report.docx', 'report.docx'],
    ['plan_v2', 'plan'],
    ['notes_version.md', 'notes_version.md'],
    ['/home/u/line1\nline2_v2.txt', 'line1\nline2.txt'],
    ['/home/u/', ''],
  ]
  for (const [p, want] of cases) assert.equal(getLogicalGroupId(p), want, p)
  const p = filePayload(101, '/a/b_v3.pdf', { duration_ms: 1500, note: 'x' }, 1000)
  assert.equal(p.duration_ms, 1500)
  assert.equal(p.extra_json, '{"note":"x"}')
  assert.equal(p.logical_group_id, 'b.pdf')
  assert.equal(filePayload(200, '/a', {}, 1).extra_json, null)
  assert.match(p.session_id, /^[0-9a-z]{9,}$/)
  // One search session lasts while calls come within five minutes of each other.
  clearSearchSession()
  const s1 = startNewSearchSession('a', 1_000_000)
  assert.equal(startNewSearchSession('b', 1_000_000 + 299_000), s1)
  assert.notEqual(startNewSearchSession('c', 1_000_000 + 299_000 + 300_001), s1)
})

test('widgets: the localized pick, the topic hash and layout, and what the market offers', async () => {
  const { pickLocalized, topicHash, platformOf, parseWidgetStates, parseLayout, registry, offeredWidgets } = await loadTs('src/widgets/registry.ts')
  assert.equal(pickLocalized({ 'zh-CN': '最近打开', 'en-US': 'Recently Opened' }, 'zh-CN'), '最近打开')
  assert.equal(pickLocalized({ 'zh-CN': '  ', 'en-US': 'Recently Opened' }, 'zh-CN'), 'Recently Opened')
  assert.equal(pickLocalized({ fr: 'Récents', 'en-US': '' }, 'zh-CN'), 'Récents')
  assert.equal(pickLocalized({}, 'en-US'), '')
  assert.equal(pickLocalized(null, 'en-US'), '')
  // h(k) = ((k·2654435761 mod 2³²) xor itself >> 16) / 2³², computed here with BigInt.
  for (const k of [0, 1, 2, 999, 123456, 2 ** 31 - 1]) {
    const x = (BigInt(k) * 2654435761n) & 0xffffffffn
    assert.equal(topicHash(k), Number(x ^ (x >> 16n)) / 4294967296, String(k))
    assert.ok(topicHash(k) >= 0 && topicHash(k) < 1)
  }
  assert.deepEqual(['Win32', 'MacIntel', 'Linux x86_64', ''].map(platformOf), ['win32', 'darwin', 'linux', 'linux'])
  assert.deepEqual(parseWidgetStates('{"a":true,"b":false,"c":1}'), { a: true, b: false })
  for (const bad of ['{', '[1]', 'null', null, '"x"']) assert.deepEqual(parseWidgetStates(bad), {}, String(bad))
  assert.deepEqual(parseLayout('[{"i":"a"}]'), [{ i: 'a' }])
  assert.deepEqual(parseLayout('{"i":1}'), [])
  const w = (id, os = ['win32', 'darwin', 'linux']) => ({ id, name: { 'en-US': id }, minW: 4, minH: 3, supported_os: os, render() {}, unmount() {} })
  for (const id of ['com.kroft.recent-work', 'com.kroft.work-calendar', 'com.kroft.important-files', 'com.kroft.unarchived', 'com.kroft.directory-stats', 'com.kroft.knowledge-signals']) registry.register(w(id))
  registry.register(w('x.mac-only', ['darwin']))
  const states = { 'com.kroft.recent-work': true, 'com.kroft.work-calendar': true, 'x.mac-only': true }
  const off = offeredWidgets(states, 'win32', false).map((o) => o.widget.id + ':' + o.status)
  assert.deepEqual(off, ['com.kroft.recent-work:enabled', 'com.kroft.unarchived:available', 'com.kroft.directory-stats:available', 'x.mac-only:unsupported'])
  assert.ok(offeredWidgets({}, 'linux', true).some((o) => o.widget.id === 'com.kroft.knowledge-signals'))
})

test('recent topics: 1 centre, up to 6 on the ring and 11 in the tail, inside 10..90 %', async () => {
  const { topicLayout } = await loadTs('src/widgets/builtin/knowledgeSignals.ts')
  const tiers = (n) => topicLayout(Array.from({ length: n }, (_, i) => i + 1)).map((p) => p.tier)
  assert.deepEqual(tiers(3), ['primary', 'secondary', 'secondary'])
  const t18 = tiers(18)
  assert.deepEqual([t18.filter((t) => t === 'primary').length, t18.filter((t) => t === 'secondary').length, t18.filter((t) => t === 'tail').length], [1, 6, 11])
  const all = topicLayout(Array.from({ length: 18 }, (_, i) => 1000 + i))
  assert.deepEqual([all[0].x, all[0].y], [50, 50])
  assert.deepEqual([all[1].x, all[1].y], [76, 50])
  for (const p of all) assert.ok(p.x >= 10 && p.x <= 90 && p.y >= 10 && p.y <= 90)
})

test('incoming files: the shown week runs Sunday 00:00 to Saturday 23:59:59.999; watched folders keep case and "\\\\"', async () => {
  const { periodRange, monthGrid, sameFolderKey, sourceAppName } = await loadTs('src/widgets/builtin/incomingLogic.ts')
  const wk = periodRange('week', new Date(2026, 11, 23, 15))
  assert.equal(wk.start.getTime(), new Date(2026, 11, 20).getTime())
  assert.equal(wk.end.getTime(), new Date(2026, 11, 26, 23, 59, 59, 999).getTime())
  const inWeek = (d) => d >= wk.start && d <= wk.end
  assert.ok(inWeek(new Date(2026, 11, 20, 0, 30)) && inWeek(new Date(2026, 11, 26, 23, 59)) && !inWeek(new Date(2026, 11, 27)))
  const mo = periodRange('month', new Date(2026, 1, 10))
  assert.equal(mo.end.getDate(), 28)
  const grid = monthGrid(new Date(2026, 11, 5))
  assert.equal(grid.length, 42)
  assert.equal(grid[0].getDay(), 0)
  assert.ok(grid.some((d) => d.getMonth() === 10) && grid.some((d) => d.getMonth() === 0))
  assert.equal(sameFolderKey(' /home/u/Downloads/ '), '/home/u/Downloads')
  assert.notEqual(sameFolderKey('/home/u/downloads'), sameFolderKey('/home/u/Downloads'))
  assert.notEqual(sameFolderKey('/home/u/a\\b'), sameFolderKey('/home/u/a/b'))
  assert.equal(sameFolderKey('/'), '/')
  assert.deepEqual([sourceAppName('Chrome', '?'), sourceAppName({ Custom: 'WeChat' }, '?'), sourceAppName({ Browser: null }, '?'), sourceAppName({}, '?')], ['Chrome', 'WeChat', 'Browser', '?'])
})

test('dashboard cards: saved places kept, new cards in two columns, none covering another', async () => {
  const { placeCards, layoutEntries } = await loadTs('src/widgets/layout.ts')
  const ws = [
    { id: 'a', minW: 4, minH: 5 },
    { id: 'b', minW: 4, minH: 3 },
    { id: 'c', minW: 4, minH: 4 },
  ]
  const fresh = placeCards(ws, []).map((c) => [c.id, c.x, c.y, c.w, c.h])
  // The third card's default row 4 lies under the first card (5 rows high): it moves down to 5.
  assert.deepEqual(fresh, [['a', 0, 0, 4, 5], ['b', 6, 0, 4, 3], ['c', 0, 5, 4, 4]])
  const saved = [{ id: 'b', x: 0, y: 0, w: 8, locked: true }, { id: 'a', x: 11, y: 'x', h: 2 }, 'junk', { x: 1 }]
  const placed = placeCards(ws, saved)
  assert.deepEqual(placed.map((c) => [c.id, c.x, c.y, c.w, c.h, c.locked]), [['a', 8, 0, 4, 5, false], ['b', 0, 0, 8, 3, true], ['c', 0, 4, 4, 4, false]])
  assert.deepEqual(layoutEntries(placed, ws), [{ id: 'a', x: 8, y: 0 }, { id: 'b', x: 0, y: 0, w: 8, locked: true }, { id: 'c', x: 0, y: 4 }])
})

test('account input: addresses, passwords, codes and the error keys', async () => {
  const { normalizeEmail, isValidEmail, isValidPassword, cutPassword, cleanEmailCode, isValidEmailCode, authErrorKey, lastSeenText, removalList } = await loadTs('src/views/account/authLogic.ts')
  assert.equal(normalizeEmail(' Tester@Example.COM '), 'tester@example.com')
  const valid = ['tester@example.com', ' A.B+c@Mail.Example.org ', 'u@192.168.1.2', 'u@[10.0.0.1]', 'u@[::1]', 'u@localhost', '用户@例子.中国', "o'k#!@x_y.com"]
  const invalid = ['', 'no-at-sign', '@x.com', 'a..b@x.com', '.a@x.com', 'a@x.com.', 'a@123', 'a@1.2.3.999', 'a@-x.com', 'a@x-.com', 'a"b@x.com', 'a@x.com\nb', 'Name <a@x.com>', 'a@ｘ.com', 'a b@x.com', 'x'.repeat(65) + '@x.com', 'a@' + 'x'.repeat(64) + '.com']
  for (const v of valid) assert.ok(isValidEmail(v), 'valid: ' + v)
  for (const v of invalid) assert.ok(!isValidEmail(v), 'invalid: ' + JSON.stringify(v))
  assert.equal(cutPassword('a'.repeat(21)), 'a'.repeat(20))
  assert.equal([...cutPassword('密'.repeat(25))].length, 20)
  assert.ok(isValidPassword('abcdefg1') && !isValidPassword('abcdefgh'.repeat(2) + 'abcd') && !isValidPassword('1234567') && !isValidPassword('abcdefghij1234567890x'))
  assert.equal(cleanEmailCode(' 12a 34-5678'), '123456')
  assert.ok(isValidEmailCode('012345') && !isValidEmailCode('12345') && !isValidEmailCode('１２３４５６'))
  const cases = [
    ['LOGOUT_REMOTE_FAILED|status=500', 'logoutRemoteFailed'],
    ['Error: LOGOUT_CLEAR_FAILED|x', 'logoutClearFailed'],
    ['DEVICE_RECOVERY_EXPIRED|op', 'deviceRecoveryExpired'],
    ['AUTH_FAILED|INVALID_CREDENTIALS', 'invalidCredentials'],
    ['CAPTCHA_BUSY|retry later', 'captchaBusy'],
    ['NETWORK_ERROR|https required', 'network'],
    ['TIMEOUT|10s', 'network'],
    ['UNAUTHORIZED|token', 'unauthorized'],
    ['EMAIL_CODE_INVALID', 'emailCodeInvalid'],
    ['COMMAND_NOT_AVAILABLE|name=x', 'unknown'],
  ]
  for (const [text, key] of cases) assert.equal(authErrorKey({ text }), key, text)
  assert.equal(lastSeenText('not a date at all, really', () => 'x', 'never'), 'not a date at all, ')
  assert.equal(lastSeenText(null, () => 'x', 'never'), 'never')
  assert.equal(lastSeenText('2026-01-01T10:00:00Z', (ms) => String(ms), 'never'), String(Date.UTC(2026, 0, 1, 10)))
  assert.equal(removalList([{ id: 'd-1', displayName: 'Old PC', platform: 'windows' }, { id: 'd-2', platform: 'linux' }]), 'Old PC · windows\nd-1\n\nd-2 · linux\nd-2')
})

test('feedback: the checks before staging, in order, and the error keys', async () => {
  const { checkImage, feedbackErrorKey, isFinalFailure, stagingError, descriptionLength, isPastedImage } = await loadTs('src/views/feedbackLogic.ts')
  const MiB = 1024 * 1024
  assert.equal(checkImage({ size: 10, type: 'image/png' }, 5, 0), 'imageCount')
  assert.equal(checkImage({ size: 12 * MiB, type: 'image/png' }, 0, 0), 'imageTooLarge')
  assert.equal(checkImage({ size: 0, type: 'image/png' }, 0, 0), 'imageTooLarge')
  assert.equal(checkImage({ size: 10 * MiB, type: 'image/png' }, 0, 0), 'ok')
  assert.equal(checkImage({ size: 10, type: 'image/gif' }, 0, 0), 'imageInvalid')
  assert.equal(checkImage({ size: 10, type: '', name: 'x.JPEG' }, 0, 0), 'ok')
  assert.equal(checkImage({ size: 9 * MiB, type: 'image/webp' }, 3, 22 * MiB), 'imageTotal')
  assert.ok(isPastedImage({ type: 'image/gif' }) && isPastedImage({ name: 'a.BMP' }) && !isPastedImage({ type: 'text/plain', name: 'a.txt' }))
  const cases = [
    ['NETWORK_ERROR|connection reset', 'network'],
    ['CAPTCHA_REQUIRED', 'captcha'],
    ['FEEDBACK_IMAGE_SIGNATURE|x', 'imageInvalid'],
    ['FEEDBACK_IMAGE_IPC_REJECTED', 'imageStage'],
    ['FEEDBACK_DIAGNOSTICS_UNAVAILABLE', 'diagnostics'],
    ['FEEDBACK_IMAGES_LIMIT', 'tooLarge'],
    ['FEEDBACK_REQUEST_TOO_LARGE', 'tooLarge'],
    ['INTERNAL_ERROR|x', 'submit'],
  ]
  for (const [text, key] of cases) assert.equal(feedbackErrorKey({ text }), key, text)
  assert.ok(isFinalFailure({ text: 'FEEDBACK_IDEMPOTENCY_CONFLICT|x' }) && !isFinalFailure({ text: 'NETWORK_ERROR|x' }))
  assert.equal(stagingError({ text: 'FEEDBACK_IMAGE_SIGNATURE' }), 'FEEDBACK_IMAGE_SIGNATURE')
  assert.equal(stagingError({ text: 'BRIDGE_UNREACHABLE|x' }), 'FEEDBACK_IMAGE_IPC_REJECTED')
  assert.equal(descriptionLength('   '), 0)
  assert.equal(descriptionLength(' 𝒜b '), 2)
})

test('workspaces: the picker stays in the window, "last used" is local time, and the named failures', async () => {
  const { pickerPosition, lastUsedText, workspaceErrorKey, workspaceNamed } = await loadTs('src/views/workspaceLogic.ts')
  assert.deepEqual(pickerPosition(800, 600, 800, 600), { left: 512, top: 232 })
  assert.deepEqual(pickerPosition(0, 0, 800, 600), { left: 8, top: 8 })
  assert.deepEqual(pickerPosition(100, 50, 200, 200), { left: 8, top: 8 })
  process.env.TZ = 'Asia/Shanghai'
  assert.equal(lastUsedText('2026-03-04 10:00:00', 'never'), '2026-03-04 18:00')
  assert.equal(lastUsedText(null, 'Never used'), 'Never used')
  assert.equal(lastUsedText('yesterday', 'never'), 'yesterday')
  assert.equal(workspaceErrorKey('ERROR_NAME_DUPLICATED|Thesis'), 'smartFolder.errorNameDuplicated')
  assert.equal(workspaceErrorKey('ERROR_FOLDER_NOT_FOUND'), 'smartFolder.errorFolderNotFound')
  assert.equal(workspaceErrorKey('disk full'), null)
  // Newest first, as the back end lists them: the typed case wins over a newer other-case twin.
  const list = [{ id: 3, name: 'alpha' }, { id: 2, name: 'Beta' }, { id: 1, name: 'Alpha' }]
  assert.deepEqual([['Alpha', 1], ['alpha', 3], ['ALPHA', 3], ['beta', 2], ['Gamma', undefined]].map(([n]) => workspaceNamed(list, n)?.id), [1, 3, 3, 2, undefined])
})

test('phone screens: error texts, seconds left, fingerprints and the rows of phones and browsers', async () => {
  const { mobileErrorKey, failureCode } = await loadTs('src/api/mobileAccessCodes.ts')
  const { pairingErrorKey, secondsLeft, fingerprintGroups, buildRows } = await loadTs('src/views/mobile/pairingLogic.ts')
  assert.deepEqual(['MOBILE_UNAVAILABLE', 'TIMEOUT', 'MOBILE_SCOPE_REQUIRED', 'COMMAND_NOT_AVAILABLE', null].map(mobileErrorKey), ['mobileAccess.unavailable', 'mobileAccess.connectionFailed', 'mobileAccess.selectScope', 'mobileAccess.failed', 'mobileAccess.failed'])
  assert.equal(failureCode('Error: MOBILE_SCOPE_REDUCED|dirs=2'), 'MOBILE_SCOPE_REDUCED')
  assert.equal(pairingErrorKey('Error: MOBILE_PAIRING_BUDGET|x'), 'numericPairing.errors.MOBILE_PAIRING_BUDGET')
  assert.equal(pairingErrorKey('MOBILE_PAIRING_EXPIRED'), 'mobilePairing.errors.MOBILE_PAIRING_EXPIRED')
  assert.equal(pairingErrorKey('COMMAND_NOT_AVAILABLE|plugin:numeric-pairing|status'), 'mobilePairing.errors.UNKNOWN')
  assert.deepEqual([1500, 0, 1000, 299001].map(secondsLeft), [2, 0, 1, 300])
  const key = Buffer.alloc(32, 0xab).toString('base64url')
  assert.deepEqual(fingerprintGroups(key), Array(8).fill('ABABABAB'))
  assert.equal(fingerprintGroups(key.slice(0, 42) + 'B'), null)  // decodes, but not back to the same text
  assert.equal(fingerprintGroups('short'), null)
  const peer = { key_id: 'k1', identity_epoch: 1, display_name: 'Phone', approved_at: 1 }
  const browser = (id, fp) => ({ id, kind: 'browser', status: 'active', hasActiveSession: true, browserFingerprintHash: fp, displayName: id })
  const rows = buildRows([browser('b1', 'f1'), browser('b2', 'f2')], [peer], [{ key_id: 'k1', identity_epoch: 1, fingerprint_hash: 'f1' }])
  assert.deepEqual(rows.map((r) => [r.id, r.state, r.device?.id ?? null]), [['peer:k1', 'paired', 'b1'], ['browser:b2', 'unknown', 'b2']])
  // Two bindings with one fingerprint: the peer's sign-in is unconfirmed and the browser has its own row.
  const two = buildRows([browser('b1', 'f1')], [peer, { ...peer, key_id: 'k2' }], [{ key_id: 'k1', identity_epoch: 1, fingerprint_hash: 'f1' }, { key_id: 'k2', identity_epoch: 1, fingerprint_hash: 'f1' }])
  assert.deepEqual(two.map((r) => [r.id, r.device?.id ?? null]), [['peer:k1', null], ['peer:k2', null], ['browser:b1', 'b1']])
  assert.equal(buildRows([browser('b1', 'f1')], [], [])[0].state, 'unpaired')
  assert.equal(buildRows([browser('b1', 'f1')], null, [])[0].state, 'unknown')
  assert.equal(buildRows(null, [peer], []).length, 1)
})

test('an update-ready record: members of the wrong type read as absent, a blank installer path as none', async () => {
  const { readUpdateRecord } = await loadTs('src/api/updateRecord.ts')
  const cases = [
    [{ version: '26.11.209', notes: 'a\nb', installer_path: '/r/temp_update/vornix_setup_26.11.209.tar.gz' }, { version: '26.11.209', notes: 'a\nb', installer_path: '/r/temp_update/vornix_setup_26.11.209.tar.gz' }],
    [{ version: '26.11.209', notes: 'x' }, { version: '26.11.209', notes: 'x', installer_path: null }],
    [{ version: 7, notes: null, installer_path: '  ' }, { version: '', notes: '', installer_path: null }],
    [{ installer_path: ['/a'] }, { version: '', notes: '', installer_path: null }],
    [null, { version: '', notes: '', installer_path: null }],
    ['text', { version: '', notes: '', installer_path: null }],
  ]
  for (const [payload, want] of cases) assert.deepEqual(readUpdateRecord(payload), want, JSON.stringify(payload))
})

test('a slide placeholder without a position takes its layout placeholder of the same index before one of its type', async () => {
  const { inheritedBox } = await loadTs('src/views/slidePlaceholders.ts')
  const box = (x) => ({ x, y: 0, w: 1, h: 1 })
  // As PowerPoint's "Content with Caption": a content placeholder (no type, read as body) and a
  // caption text placeholder of type body, told apart by their index.
  const layout = [
    { type: 'title', idx: '', box: box(1) },
    { type: 'body', idx: '1', box: box(2) },
    { type: 'body', idx: '2', box: box(3) },
  ]
  const master = [{ type: 'title', idx: '', box: box(10) }, { type: 'body', idx: '', box: box(11) }, { type: 'dt', idx: '10', box: box(12) }]
  const cases = [
    [{ type: 'body', idx: '2' }, 3],
    [{ type: 'body', idx: '1' }, 2],
    [{ type: 'title', idx: '' }, 1],
    [{ type: 'body', idx: '7' }, 2],   // no such index: the first of its type
    [{ type: 'dt', idx: '10' }, 12],   // not in the layout: the master's
  ]
  for (const [ph, x] of cases) assert.equal(inheritedBox(ph, [layout, master])?.x, x, JSON.stringify(ph))
  assert.equal(inheritedBox({ type: 'sldNum', idx: '12' }, [layout, master]), null)
})

test('spreadsheet numbers read as their format shows them: dates, times, percents, 15 digits', async () => {
  const { numberFormat, formatNumber } = await loadTs('src/views/sheetFormat.ts')
  // [numFmtId, the workbook's own code or null, stored value, 1904 system, shown text]
  const cases = [
    [14, null, '46082', false, '2026-03-01'],
    [14, null, '1', false, '1900-01-01'],
    [14, null, '60', false, '1900-02-29'],   // the leap day Excel counts though 1900 had none
    [14, null, '61', false, '1900-03-01'],
    [14, null, '44620', true, '2026-03-01'],
    [14, null, '0', true, '1904-01-01'],
    [164, 'yyyy-mm-dd hh:mm:ss', '46082.6041666', false, '2026-03-01 14:30:00'],   // 14:29:59.994 rounds up
    [22, null, '46082.999999999', false, '2026-03-02 00:00'],
    [22, null, '0.25', false, '06:00'],
    [20, null, '0.5', false, '12:00'],
    [20, null, '46082.5', false, '12:00'],
    [164, 'h:mm:ss AM/PM', '0.75', false, '18:00:00'],
    [164, '[h]:mm', '1.5', false, '36:00'],
    [45, null, '0.0015', false, '00:02:10'],
    [164, 'mm:ss', '0.0015', false, '00:02:10'],   // m beside s is minutes…
    [164, 'mmmm', '46082', false, '2026-03-01'],   // …and alone a month
    [164, 'yyyy"年"m"月"d"日"', '46082', false, '2026-03-01'],
    [164, '[$-F800]dddd, mmmm dd, yyyy', '46082', false, '2026-03-01'],
    [31, null, '46082', false, '2026-03-01'],
    [32, null, '0.5', false, '12:00'],
    [55, null, '0.5', false, '12:00'],
    [55, null, '46082', false, '2026-03-01'],
    [164, '[Red]0.00', '0.30000000000000004', false, '0.3'],
    [164, '0 "days"', '3', false, '3'],
    [164, '#,##0.0\\h', '46082', false, '46082'],
    [164, 'General', '0.30000000000000004', false, '0.3'],
    [9, null, '0.25', false, '25%'],
    [10, null, '0.123456', false, '12.35%'],
    [164, '0.00%', '0.01005', false, '1.01%'],
    [164, '0%;[Red]-0%', '-0.125', false, '-13%'],
    [164, '0.0%_)', '0.25', false, '25.0%'],
    [164, '0 "%"', '0.25', false, '0.25'],
    [164, '0\\%', '25', false, '25'],   // an escaped % is a literal sign, not a percent
    [0, null, '0.30000000000000004', false, '0.3'],
    [0, null, '1.0000000000000002', false, '1'],
    [0, null, '12345.5', false, '12345.5'],
    [2, null, '123456789012345678', false, '123456789012345678'],
    [14, null, 'n/a', false, 'n/a'],
    [14, null, '-1', false, '-1'],
    [14, null, '', false, ''],
    [14, null, '99999999', false, '99999999'],   // past 9999-12-31
  ]
  for (const [id, code, value, date1904, want] of cases) {
    assert.equal(formatNumber(value, numberFormat(id, code), date1904), want, `${id} ${code} ${value}${date1904 ? ' (1904)' : ''}`)
  }
})
