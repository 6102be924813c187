// Folder distribution: a ring chart of the files per managed folder, entered folder by folder.
import { ALL_PLATFORMS, type FolderCount, type WidgetManifest } from '../registry'
import { cleanCard, h, startCard, lastSegment, onCleanup } from '../dom'

const SVG = 'http://www.w3.org/2000/svg'
export const LOOSE_FILES = '<LOOSE_FILES>'
const COLOURS = ['blue', 'green', 'amber', 'red', 'sky', 'purple', 'teal', 'pink'].map((c) => `var(--color-chart-${c})`)

const MESSAGES = {
  'en-US': { empty: 'No folders added', title: 'File Distribution', back: 'Back', enter: 'Enter Folder', loose: 'Loose Files', total: 'Total Files', folder: 'Folder' },
  'zh-CN': { empty: '还没有添加文件夹', title: '文件分布', back: '返回', enter: '进入文件夹', loose: '散落文件', total: '文件总数', folder: '文件夹' },
}

// Braces read as placeholders in chart labels elsewhere; here they are shown as full-width ones.
export function sliceName(path: string, loose: string): string {
  return path === LOOSE_FILES ? loose : lastSegment(path).replace(/\{/g, '｛').replace(/\}/g, '｝')
}

export function share(count: number, total: number): string {
  if (!total) return '0'
  return String(Math.round((count / total) * 1000) / 10)
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag)
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v))
  return el
}

function arc(cx: number, cy: number, r0: number, r1: number, a0: number, a1: number): string {
  const p = (r: number, a: number) => `${cx + r * Math.cos(a)} ${cy + r * Math.sin(a)}`
  const large = a1 - a0 > Math.PI ? 1 : 0
  if (a1 - a0 >= 2 * Math.PI - 1e-6) {
    // A full ring is two halves: one arc cannot start and end on the same point.
    const m = a0 + Math.PI
    return `M ${p(r1, a0)} A ${r1} ${r1} 0 1 1 ${p(r1, m)} A ${r1} ${r1} 0 1 1 ${p(r1, a0)} M ${p(r0, a0)} A ${r0} ${r0} 0 1 0 ${p(r0, m)} A ${r0} ${r0} 0 1 0 ${p(r0, a0)} Z`
  }
  return `M ${p(r1, a0)} A ${r1} ${r1} 0 ${large} 1 ${p(r1, a1)} L ${p(r0, a1)} A ${r0} ${r0} 0 ${large} 0 ${p(r0, a0)} Z`
}

export const directoryStats: WidgetManifest = {
  id: 'com.kroft.directory-stats',
  name: { 'en-US': 'Folder Distribution', 'zh-CN': '文件夹分布' },
  minW: 4,
  minH: 4,
  supported_os: ALL_PLATFORMS,
  render(card, ctx) {
    const root = startCard(card, ctx.i18n.registerMessages, MESSAGES, 'w-dirstats', 'directory-stats')
    const t = ctx.i18n.t
    const trail: string[] = []
    let rows: FolderCount[] = []
    let generation = 0
    let alive = true

    const draw = () => {
      root.replaceChildren()
      const nav = h('div', { class: 'w-nav' })
      if (trail.length) {
        const back = h('button', { class: 'link', 'data-testid': 'dirstats-back' }, '← ' + t('back'))
        back.addEventListener('click', () => {
          trail.pop()
          load()
        })
        const enter = h('button', { class: 'link', 'data-testid': 'dirstats-enter' }, t('enter') + ' →')
        const here = trail[trail.length - 1]
        enter.addEventListener('click', () => window.dispatchEvent(new CustomEvent('trigger-search', { detail: { query: here, mode: 'mixed' } })))
        nav.append(back, enter)
        root.append(nav)
      }
      if (!rows.length) {
        root.append(h('p', { class: 'w-muted' }, t('empty')))
        return
      }
      const total = rows.reduce((s, r) => s + (Number(r.count) || 0), 0)
      const W = 320
      const H = 240
      const cx = W / 2
      const cy = H / 2
      const R = Math.min(W, H) / 2
      const inner = R * 0.45
      const outer = R * 0.65
      const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'w-ring', role: 'img', 'aria-label': t('title') })
      let a = -Math.PI / 2
      rows.forEach((r, i) => {
        const count = Number(r.count) || 0
        const span = total ? (count / total) * 2 * Math.PI : 2 * Math.PI / rows.length
        const name = sliceName(r.path, t('loose'))
        const slice = svg('path', { d: arc(cx, cy, inner, outer, a, a + span), fill: COLOURS[i % COLOURS.length], 'data-slice': r.path, class: r.path === LOOSE_FILES ? 'slice' : 'slice enterable' })
        const tip = svg('title', {})
        tip.textContent = `${name}: ${count} (${share(count, total)}%)`
        slice.append(tip)
        if (r.path !== LOOSE_FILES)
          slice.addEventListener('click', () => {
            trail.push(r.path)
            load()
          })
        chart.append(slice)
        const mid = a + span / 2
        const lx = cx + (outer + 16) * Math.cos(mid)
        const ly = cy + (outer + 16) * Math.sin(mid)
        const label = svg('text', { x: lx, y: ly, 'text-anchor': Math.cos(mid) >= 0 ? 'start' : 'end', class: 'w-ring-label' })
        const l1 = svg('tspan', { x: lx, dy: 0 })
        l1.textContent = name
        const l2 = svg('tspan', { x: lx, dy: 12, class: 'w-muted' })
        l2.textContent = String(count)
        label.append(l1, l2)
        chart.append(label)
        a += span
      })
      const { w, h: ch } = ctx.size()
      const side = Math.min(w || W, ch || H)
      const countPx = clamp(side / 8, 16, 32)
      const namePx = clamp(side / 18, 10, 14)
      const here = trail.length ? lastSegment(trail[trail.length - 1]) || t('folder') : t('total')
      const c1 = svg('text', { x: cx, y: cy - 4, 'text-anchor': 'middle', 'font-size': namePx, class: 'w-ring-centre', 'data-testid': 'dirstats-centre' })
      c1.textContent = here
      const c2 = svg('text', { x: cx, y: cy + countPx * 0.9, 'text-anchor': 'middle', 'font-size': countPx, 'font-weight': 600, 'data-testid': 'dirstats-total' })
      c2.textContent = String(total)
      chart.append(c1, c2)
      root.append(chart)
    }

    const load = async () => {
      const mine = ++generation
      try {
        const here = trail[trail.length - 1]
        const answer = here ? await ctx.data.getDirectoryDrilldownStats(here) : await ctx.data.getDirectoryStats()
        if (!alive || mine !== generation) return
        rows = (Array.isArray(answer) ? answer : []).filter((r) => r && typeof r.path === 'string')
      } catch (e) {
        if (!alive || mine !== generation) return
        console.warn('directory stats', e)
        rows = []
      }
      draw()
    }
    load()
    onCleanup(card, ctx.events.on('data-changed', load))
    onCleanup(card, ctx.i18n.onLocaleChange(draw))
    onCleanup(card, ctx.theme.onChange(() => (root.replaceChildren(), draw())))
    onCleanup(card, () => {
      alive = false
      trail.length = 0
    })
  },
  unmount: cleanCard,
}
