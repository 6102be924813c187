// Recently opened: the last 15 files and folders opened through the program.
import { invoke, listen } from '../../api/bridge'
import { FILE_OPENED, startDragOut, trackEvent } from '../../api/behavior'
import { ALL_PLATFORMS, type WidgetManifest } from '../registry'
import { cleanCard, h, startCard, iconFor, lastSegment, onCleanup } from '../dom'

interface RecentFile {
  file_path: string
  is_dir: boolean
  icon_type?: string
}

const MESSAGES = {
  'en-US': { empty: 'No recently opened files yet', loading: 'Loading recently opened files...', error: 'Unable to load recently opened files', selected: 'Selected {count} items' },
  'zh-CN': { empty: '还没有最近打开的文件', loading: '正在加载最近打开的文件...', error: '无法加载最近打开的文件', selected: '已选 {count} 项' },
}

export const recentWork: WidgetManifest = {
  id: 'com.kroft.recent-work',
  name: { 'en-US': 'Recently Opened', 'zh-CN': '最近打开' },
  minW: 4,
  minH: 3,
  supported_os: ALL_PLATFORMS,
  render(card, ctx) {
    const root = startCard(card, ctx.i18n.registerMessages, MESSAGES, 'w-recent', 'recent-work')
    const t = ctx.i18n.t
    const list = h('ul', { class: 'w-list' })
    const status = h('p', { class: 'w-muted' })
    const footer = h('div', { class: 'w-footer' })
    root.append(status, list, footer)
    const selected = new Set<string>()
    let files: RecentFile[] = []
    let state: 'loading' | 'ready' | 'error' = 'loading'
    let generation = 0
    let alive = true
    const icon = invoke<string>('get_drag_icon_path').catch(() => '')

    const drawFooter = () => {
      footer.textContent = selected.size ? t('selected', { count: selected.size.toLocaleString(ctx.i18n.getLocale()) }) : ''
    }
    const draw = () => {
      status.textContent = state === 'loading' ? t('loading') : state === 'error' ? t('error') : files.length ? '' : t('empty')
      list.replaceChildren(
        ...files.map((f) => {
          const box = h('input', { type: 'checkbox', 'aria-label': f.file_path })
          box.checked = selected.has(f.file_path)
          box.addEventListener('click', (e) => {
            e.stopPropagation()
            if (box.checked) selected.add(f.file_path)
            else selected.delete(f.file_path)
            drawFooter()
          })
          const row = h('li', { class: 'w-row', title: f.file_path, draggable: 'true', 'data-recent': f.file_path }, box, h('span', { class: 'w-icon' }, iconFor(f.icon_type, f.is_dir)), h('span', { class: 'w-name' }, lastSegment(f.file_path)))
          row.addEventListener('click', () => {
            if (f.is_dir) {
              window.dispatchEvent(new CustomEvent('trigger-search', { detail: { query: f.file_path, mode: 'mixed' } }))
              return
            }
            trackEvent(FILE_OPENED, f.file_path)
            invoke('open_file_native', { path: f.file_path }).catch((e) => console.warn('open_file_native', e))
          })
          row.addEventListener('dragstart', async (e) => {
            e.dataTransfer?.setData('text/plain', f.file_path)
            selected.add(f.file_path)
            drawFooter()
            startDragOut({ paths: [...selected], dragIconPath: (await icon) || '' })
          })
          return row
        }),
      )
      drawFooter()
    }
    const load = async () => {
      const mine = ++generation
      try {
        const answer = (await invoke<RecentFile[]>('get_recent_files', { limit: 15 })) ?? []
        if (!alive || mine !== generation) return
        files = Array.isArray(answer) ? answer.filter((f) => f && typeof f.file_path === 'string') : []
        state = 'ready'
      } catch (e) {
        if (!alive || mine !== generation) return
        console.warn('get_recent_files', e)
        state = 'error'
      }
      draw()
    }
    draw()
    load()
    onCleanup(card, listen('recent-activity-changed', load))
    onCleanup(card, ctx.i18n.onLocaleChange(draw))
    onCleanup(card, () => (alive = false))
  },
  unmount: cleanCard,
}
