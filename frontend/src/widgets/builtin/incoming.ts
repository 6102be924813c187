// Incoming files: what automatic discovery found in the watched folders, by day, with the way to
// organise it into a folder.
import { invoke, listen } from '../../api/bridge'
import { errorText } from '../../api/errors'
import { showMessage } from '../../messages'
import { chooseFolder } from '../../components/chooseFolder'
import { ALL_PLATFORMS, type WidgetManifest } from '../registry'
import { cleanCard, h, startCard, iconFor, lastSegment, onCleanup } from '../dom'
import { monthGrid, periodRange, sameFolderKey, sourceAppName, type View } from './incomingLogic'

export const ARCHIVE_PATH_KEY = 'kroft_last_archive_path'

interface IncomingFile {
  id: number
  path: string
  discovered_at: number
  is_processed: boolean
  intent?: string
  icon_type?: string
  source_app?: unknown
}
interface IncomingSettings {
  enabled: boolean
  watched_paths: string[]
  preset_paths: string[]
  archive_mode?: string
}

const MESSAGES = {
  'en-US': {
    title: 'Incoming Files', empty: 'No new files today', emptyDesc: 'With automatic discovery on, new files from watched folders appear here.', emptySettingsAction: 'Review folder settings', archive: 'Organize', settingsTitle: 'Folder Settings', enableScanner: 'Find New Files Automatically', watchedPaths: 'Watched Folders', noWatchedPaths: 'No watched folders', preset: 'System preset', confirm: 'Add', archiveMode: 'How to Organize', archiveModeCopy: 'Copy (Keep original)', archiveModeMove: 'Move (remove from original location)', batchArchive: 'Organize Selected Files',
    intents: { ImportantKnowledge: 'Important File', NeedsArchive: 'Suggested', Temporary: 'Temp', PendingDecision: 'Pending' },
    selectedItems: 'Selected {count} items', selectArchiveDir: 'Choose Where to Save', recommendDirDesc: 'Suggested locations based on the filename and content', selectOtherDir: 'Select other directory...', archived: 'Organized', viewWeek: 'Week', viewMonth: 'Month', viewYear: 'Year', today: 'Today', selectAll: 'Select All', deselectAll: 'Deselect All', prev: 'Previous', next: 'Next', close: 'Close', remove: 'Remove', loading: 'Loading...', error: 'Error', unknown: 'Unknown', selectMonitorDir: 'Choose a Folder to Watch',
    errPathBlacklisted: 'To ensure system performance, root directories and system caches cannot be monitored.', errSaveSettings: 'Failed to save settings',
  },
  'zh-CN': {
    title: '待整理文件', empty: '今天没有收到新文件', emptyDesc: '开启自动发现后，关注文件夹中的新文件会出现在这里。', emptySettingsAction: '检查文件夹设置', archive: '整理', settingsTitle: '文件夹设置', enableScanner: '自动发现新文件', watchedPaths: '关注文件夹', noWatchedPaths: '暂无关注文件夹', preset: '系统预置', confirm: '添加', archiveMode: '整理方式', archiveModeCopy: '复制 (保留原文件)', archiveModeMove: '移动（原位置不再保留）', batchArchive: '整理所选文件',
    intents: { ImportantKnowledge: '重要文件', NeedsArchive: '建议整理', Temporary: '临时文件', PendingDecision: '待决定' },
    selectedItems: '已选 {count} 项', selectArchiveDir: '选择保存位置', recommendDirDesc: '根据文件名和内容，为你推荐保存位置', selectOtherDir: '选择其他文件夹...', archived: '已整理', viewWeek: '周', viewMonth: '月', viewYear: '年', today: '今天', selectAll: '全选', deselectAll: '取消全选', prev: '向前', next: '向后', close: '关闭', remove: '移除', loading: '加载中...', error: '错误', unknown: '未知', selectMonitorDir: '选择要关注的文件夹',
    errPathBlacklisted: '为保证系统性能，无法将系统级缓存区或根目录设为待整理区域。', errSaveSettings: '保存设置失败',
  },
}

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

export const incoming: WidgetManifest = {
  id: 'com.kroft.unarchived',
  name: { 'en-US': 'Incoming Files', 'zh-CN': '待整理文件' },
  minW: 4,
  minH: 5,
  supported_os: ALL_PLATFORMS,
  actions: [
    { id: 'refresh', label: { 'en-US': 'Refresh', 'zh-CN': '刷新' }, icon: '⟳' },
    { id: 'settings', label: { 'en-US': 'Settings', 'zh-CN': '目录设置' }, icon: '⚙' },
  ],
  onAction(actionId, card) {
    controls.get(card)?.[actionId === 'refresh' ? 'refresh' : 'toggleSettings']()
  },
  render(card, ctx) {
    const root = startCard(card, ctx.i18n.registerMessages, MESSAGES, 'w-incoming', 'incoming')
    const t = ctx.i18n.t
    const loc = () => ctx.i18n.getLocale()
    let view: View = 'week'
    let anchor = new Date()
    let selectedDay = new Date()
    let files: IncomingFile[] = []
    let loading = false
    let settingsOpen = false
    let settings: IncomingSettings | null = null
    let picking: { ids: number[]; dirs: string[] } | null = null
    const selection = new Set<number>()
    let generation = 0
    let alive = true

    const load = async () => {
      const mine = ++generation
      const { start, end } = periodRange(view, anchor)
      loading = true
      draw()
      try {
        const answer = await invoke<{ files?: IncomingFile[] }>('get_incoming_files', { startTime: start.getTime(), endTime: end.getTime() })
        if (!alive || mine !== generation) return
        files = Array.isArray(answer?.files) ? answer!.files!.filter((f) => f && typeof f.path === 'string') : []
      } catch (e) {
        console.warn('get_incoming_files', e)
      }
      if (mine !== generation) return
      loading = false
      draw()
    }

    const hasFile = (pred: (d: Date) => boolean) => files.some((f) => pred(new Date(f.discovered_at)))

    const organise = async (ids: number[]) => {
      let dirs: string[] = []
      try {
        dirs = ((await invoke<string[]>('get_batch_recommended_dirs', { ids })) ?? []).filter((d) => typeof d === 'string')
      } catch (e) {
        console.warn('get_batch_recommended_dirs', e)
      }
      if (!dirs.length) return chooseOther(ids)
      picking = { ids, dirs }
      draw()
    }
    const chooseOther = async (ids: number[]) => {
      const dir = await chooseFolder(t('selectArchiveDir'), localStorage.getItem(ARCHIVE_PATH_KEY) ?? '')
      if (!dir) return
      return archiveTo(ids, dir)
    }
    const archiveTo = async (ids: number[], dir: string) => {
      picking = null
      localStorage.setItem(ARCHIVE_PATH_KEY, dir)
      try {
        const s = await invoke<IncomingSettings>('get_incoming_settings').catch(() => null)
        await invoke('batch_process_incoming_files', { ids, action: 'archive', targetPath: dir, archiveMode: s?.archive_mode || 'copy' })
      } catch (e) {
        console.warn('batch_process_incoming_files', e)
      }
      selection.clear()
      if (alive) load()
    }

    const loadSettings = async () => {
      try {
        const s = await invoke<IncomingSettings>('get_incoming_settings')
        settings = { enabled: Boolean(s?.enabled), watched_paths: Array.isArray(s?.watched_paths) ? s.watched_paths : [], preset_paths: Array.isArray(s?.preset_paths) ? s.preset_paths : [], archive_mode: s?.archive_mode === 'move' ? 'move' : 'copy' }
      } catch (e) {
        console.warn('get_incoming_settings', e)
        settings = null
      }
      draw()
    }
    const saveSettings = async (next: IncomingSettings) => {
      settings = next
      draw()
      try {
        await invoke('update_incoming_settings', { enabled: next.enabled, watchedPaths: next.watched_paths, archiveMode: next.archive_mode ?? 'copy' })
      } catch (e) {
        const text = errorText(e)
        if (text.includes('ERROR_PATH_BLACKLISTED')) {
          const path = text.split('|').slice(1).join('|')
          await showMessage(`${t('errPathBlacklisted')} (${path})`, t('error'), 'error')
        } else await showMessage(t('errSaveSettings'), t('error'), 'error')
        loadSettings()
      }
    }

    const drawSettings = () => {
      const close = h('button', { class: 'link', 'aria-label': t('close') }, '×')
      close.addEventListener('click', () => ((settingsOpen = false), draw()))
      const panel = h('div', { class: 'w-settings', 'data-testid': 'incoming-settings' }, h('div', { class: 'w-nav' }, h('strong', {}, t('settingsTitle')), close))
      if (!settings) {
        panel.append(h('p', { class: 'w-muted' }, t('loading')))
        return panel
      }
      const s = settings
      const toggle = h('input', { type: 'checkbox' })
      toggle.checked = s.enabled
      toggle.addEventListener('change', () => saveSettings({ ...s, enabled: toggle.checked }))
      const mode = h('select', { 'aria-label': t('archiveMode') }, h('option', { value: 'copy' }, t('archiveModeCopy')), h('option', { value: 'move' }, t('archiveModeMove')))
      mode.value = s.archive_mode ?? 'copy'
      mode.addEventListener('change', () => saveSettings({ ...s, archive_mode: mode.value }))
      const presets = new Set(s.preset_paths.map(sameFolderKey))
      const ul = h('ul', { class: 'w-list' })
      for (const p of s.watched_paths) {
        const rm = h('button', { class: 'link', title: t('remove') }, t('remove'))
        rm.addEventListener('click', () => saveSettings({ ...s, watched_paths: s.watched_paths.filter((x) => x !== p) }))
        ul.append(h('li', { class: 'w-row', title: p }, h('span', { class: 'w-name' }, p), presets.has(sameFolderKey(p)) ? h('span', { class: 'w-badge' }, t('preset')) : null, rm))
      }
      const add = h('button', {}, t('confirm'))
      add.addEventListener('click', async () => {
        const dir = await chooseFolder(t('selectMonitorDir'))
        if (!dir || !settings) return
        if (settings.watched_paths.some((x) => sameFolderKey(x) === sameFolderKey(dir))) return
        saveSettings({ ...settings, watched_paths: [...settings.watched_paths, dir] })
      })
      panel.append(
        h('label', { class: 'w-row' }, toggle, t('enableScanner')),
        h('label', { class: 'w-row' }, t('archiveMode'), mode),
        h('strong', {}, t('watchedPaths')),
        s.watched_paths.length ? ul : h('p', { class: 'w-muted' }, t('noWatchedPaths')),
        add,
      )
      return panel
    }

    const drawCalendar = () => {
      const cal = h('div', { class: 'w-calendar' })
      const label = view === 'year' ? String(anchor.getFullYear()) : anchor.toLocaleDateString(loc(), { year: 'numeric', month: 'long' })
      const move = (dir: number) => {
        const a = new Date(anchor)
        if (view === 'week') a.setDate(a.getDate() + 7 * dir)
        else if (view === 'month') a.setMonth(a.getMonth() + dir, 1)
        else a.setFullYear(a.getFullYear() + dir)
        anchor = a
        selectedDay = new Date(a)
        load()
      }
      const prev = h('button', { class: 'link', title: t('prev'), 'aria-label': t('prev') }, '‹')
      prev.addEventListener('click', () => move(-1))
      const next = h('button', { class: 'link', title: t('next'), 'aria-label': t('next') }, '›')
      next.addEventListener('click', () => move(1))
      const today = h('button', { class: 'link' }, t('today'))
      today.addEventListener('click', () => ((anchor = new Date()), (selectedDay = new Date()), load()))
      const sw = h('div', { class: 'w-switch' })
      for (const v of ['week', 'month', 'year'] as View[]) {
        const b = h('button', { class: v === view ? 'active' : '' }, t(v === 'week' ? 'viewWeek' : v === 'month' ? 'viewMonth' : 'viewYear'))
        b.addEventListener('click', () => ((view = v), load()))
        sw.append(b)
      }
      cal.append(h('div', { class: 'w-nav' }, prev, h('strong', {}, label), next, today, sw))
      const now = new Date()
      const dayButton = (d: Date, muted: boolean, text: string) => {
        const cls = ['w-day', muted ? 'other' : '', sameDay(d, now) ? 'today' : '', sameDay(d, selectedDay) ? 'selected' : '', hasFile((x) => sameDay(x, d)) ? 'dot' : ''].join(' ')
        const b = h('button', { class: cls, 'data-day': `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}` }, text)
        b.addEventListener('click', () => {
          selectedDay = d
          if (muted) {
            anchor = new Date(d)
            load()
          } else draw()
        })
        return b
      }
      const grid = h('div', { class: 'w-grid' })
      if (view === 'year') {
        for (let m = 0; m < 12; m++) {
          const d = new Date(anchor.getFullYear(), m, 1)
          const b = h('button', { class: 'w-day' + (hasFile((x) => x.getFullYear() === d.getFullYear() && x.getMonth() === m) ? ' dot' : '') }, d.toLocaleDateString(loc(), { month: 'short' }))
          b.addEventListener('click', () => ((view = 'month'), (anchor = d), (selectedDay = d), load()))
          grid.append(b)
        }
      } else {
        const first = periodRange('week', anchor).start
        const days = view === 'week' ? Array.from({ length: 7 }, (_, i) => new Date(first.getFullYear(), first.getMonth(), first.getDate() + i)) : monthGrid(anchor)
        for (const d of days.slice(0, 7)) grid.append(h('span', { class: 'w-weekday' }, d.toLocaleDateString(loc(), { weekday: 'short' })))
        for (const d of days) grid.append(dayButton(d, view === 'month' && d.getMonth() !== anchor.getMonth(), String(d.getDate())))
      }
      cal.append(grid)
      return cal
    }

    const drawList = () => {
      const box = h('div', { class: 'w-day-files' })
      if (picking) {
        const p = picking
        const other = h('button', { class: 'link' }, t('selectOtherDir'))
        other.addEventListener('click', () => ((picking = null), chooseOther(p.ids)))
        box.append(
          h('strong', {}, t('selectArchiveDir')),
          h('p', { class: 'w-muted' }, t('recommendDirDesc')),
          ...p.dirs.map((d) => {
            const b = h('button', { title: d }, lastSegment(d))
            b.addEventListener('click', () => archiveTo(p.ids, d))
            return b
          }),
          other,
        )
        return box
      }
      if (loading) box.append(h('p', { class: 'w-muted' }, t('loading')))
      const day = files
        .filter((f) => sameDay(new Date(f.discovered_at), selectedDay))
        .sort((a, b) => Number(a.is_processed) - Number(b.is_processed) || b.discovered_at - a.discovered_at)
      if (!day.length && !loading) {
        const review = h('button', {}, t('emptySettingsAction'))
        review.addEventListener('click', () => ((settingsOpen = true), loadSettings(), draw()))
        box.append(h('p', {}, t('empty')), h('p', { class: 'w-muted' }, t('emptyDesc')), review)
        return box
      }
      const open = day.filter((f) => !f.is_processed)
      if (selection.size) {
        const all = open.every((f) => selection.has(f.id))
        const toggle = h('button', { class: 'link' }, all ? t('deselectAll') : t('selectAll'))
        toggle.addEventListener('click', () => {
          for (const f of open) all ? selection.delete(f.id) : selection.add(f.id)
          draw()
        })
        const batch = h('button', {}, t('batchArchive'))
        batch.addEventListener('click', () => organise([...selection]))
        box.append(h('div', { class: 'w-nav' }, h('span', {}, t('selectedItems', { count: selection.size.toLocaleString(loc()) })), toggle, batch))
      }
      const ul = h('ul', { class: 'w-list' })
      for (const f of day) {
        const tip = sourceAppName(f.source_app, t('unknown')) + '\n' + f.path
        const row = h('li', { class: 'w-row', title: tip, 'data-incoming': f.path })
        if (f.is_processed) row.append(h('span', { class: 'w-mark' }, '✓'))
        else {
          const box2 = h('input', { type: 'checkbox', 'aria-label': f.path })
          box2.checked = selection.has(f.id)
          box2.addEventListener('change', () => (box2.checked ? selection.add(f.id) : selection.delete(f.id), draw()))
          row.append(box2)
        }
        row.append(h('span', { class: 'w-icon' }, iconFor(f.icon_type)), h('span', { class: 'w-name' }, lastSegment(f.path)))
        if (f.is_processed) row.append(h('span', { class: 'w-badge' }, t('archived')))
        else {
          if (f.intent && f.intent !== 'PendingDecision' && ['ImportantKnowledge', 'NeedsArchive', 'Temporary'].includes(f.intent)) row.append(h('span', { class: 'w-badge' }, t('intents.' + f.intent)))
          const org = h('button', { class: 'link' }, t('archive'))
          org.addEventListener('click', () => organise([f.id]))
          row.append(org)
        }
        ul.append(row)
      }
      box.append(ul)
      return box
    }

    const draw = () => {
      if (!alive) return
      root.replaceChildren(settingsOpen ? drawSettings() : drawCalendar(), settingsOpen ? h('span') : drawList())
    }

    controls.set(card, {
      refresh: () => {
        invoke('force_scan_incoming', { fullScan: true }).catch((e) => console.warn('force_scan_incoming', e)).finally(() => alive && load())
      },
      toggleSettings: () => {
        settingsOpen = !settingsOpen
        if (settingsOpen) loadSettings()
        draw()
      },
    })
    invoke('force_scan_incoming', { fullScan: false }).catch((e) => console.warn('force_scan_incoming', e))
    load()
    onCleanup(card, listen('incoming_files_updated', load))
    onCleanup(card, ctx.i18n.onLocaleChange(draw))
    onCleanup(card, () => {
      alive = false
      controls.delete(card)
    })
  },
  unmount: cleanCard,
}

const controls = new WeakMap<HTMLElement, { refresh(): void; toggleSettings(): void }>()
