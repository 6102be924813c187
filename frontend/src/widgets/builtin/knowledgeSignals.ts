// Recent topics: the topics the library keeps meeting, drawn as one centre, a ring and a tail.
import { invoke } from '../../api/bridge'
import { TOPIC_CHOSEN, trackKnowledgeEvent } from '../../api/behavior'
import { ALL_PLATFORMS, KNOWLEDGE_WIDGET, topicHash, type WidgetManifest } from '../registry'
import { cleanCard, h, startCard, onCleanup } from '../dom'

interface Signal {
  id: number
  display_alias: string
}

const MESSAGES = {
  'en-US': { empty: 'Topics you view often will appear here over time', loading: 'Organizing recent topics...', error: 'Unable to load', hide: 'Hide', undo: 'Undo', hidden: 'Hidden', hiddenTitle: 'Hidden Topics', back: 'Back', noHidden: 'No hidden topics', restore: 'Restore', restoring: 'Restoring...' },
  'zh-CN': { empty: '你常看的主题会逐渐出现在这里', loading: '正在整理近期主题...', error: '无法加载', hide: '隐藏', undo: '撤销', hidden: '已隐藏', hiddenTitle: '已隐藏的主题', back: '返回', noHidden: '没有隐藏的主题', restore: '恢复', restoring: '正在恢复...' },
}

const clampPct = (v: number) => Math.min(90, Math.max(10, v))

// Where each topic sits, in percent of the card: the first at the centre, the next six on a
// ring, up to eleven more on an outer ring with a small stable jitter.
export function topicLayout(ids: number[]): { x: number; y: number; tier: 'primary' | 'secondary' | 'tail'; index: number }[] {
  const out: { x: number; y: number; tier: 'primary' | 'secondary' | 'tail'; index: number }[] = []
  const secondary = ids.slice(1, 7)
  const tail = ids.slice(7, 18)
  if (ids.length) out.push({ x: 50, y: 50, tier: 'primary', index: 0 })
  secondary.forEach((_, i) => {
    const a = (i / secondary.length) * 2 * Math.PI
    out.push({ x: clampPct(50 + 26 * Math.cos(a)), y: clampPct(50 + 20 * Math.sin(a)), tier: 'secondary', index: i })
  })
  tail.forEach((id, i) => {
    const a = (i / tail.length) * 2 * Math.PI + Math.PI / tail.length
    const jx = (topicHash(id) - 0.5) * 6
    const jy = (topicHash(id + 1) - 0.5) * 6
    out.push({ x: clampPct(50 + 38 * Math.cos(a) + jx), y: clampPct(50 + 32 * Math.sin(a) + jy), tier: 'tail', index: i })
  })
  return out
}

const views = new WeakMap<HTMLElement, { showHidden(): void }>()

export const knowledgeSignals: WidgetManifest = {
  id: KNOWLEDGE_WIDGET,
  name: { 'en-US': 'Recent Topics', 'zh-CN': '近期主题' },
  minW: 4,
  minH: 3,
  supported_os: ALL_PLATFORMS,
  actions: [{ id: 'manage_hidden', label: { 'en-US': 'Hidden', 'zh-CN': '已隐藏' }, icon: '◌' }],
  onAction(actionId, card) {
    if (actionId === 'manage_hidden') views.get(card)?.showHidden()
  },
  render(card, ctx) {
    const root = startCard(card, ctx.i18n.registerMessages, MESSAGES, 'w-topics', 'knowledge-signals')
    const t = ctx.i18n.t
    const trail: string[] = []
    const timers = new Set<number>()
    let alive = true
    let generation = 0
    let first = true
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches
    const later = (fn: () => void, ms: number) => {
      const id = window.setTimeout(() => (timers.delete(id), alive && fn()), ms)
      timers.add(id)
    }

    const drawGraph = (signals: Signal[] | null, failed = false) => {
      root.replaceChildren()
      if (signals === null) {
        root.append(h('p', { class: 'w-muted' }, failed ? t('error') : t('loading')))
        return
      }
      if (!signals.length) {
        root.append(h('p', { class: 'w-muted' }, t('empty')))
        return
      }
      const stage = h('div', { class: 'w-topic-stage' })
      const lines = document.createElementNS('http://www.w3.org/2000/svg', 'svg')
      lines.setAttribute('class', 'w-topic-lines')
      lines.setAttribute('viewBox', '0 0 100 100')
      lines.setAttribute('preserveAspectRatio', 'none')
      stage.append(lines)
      const pos = topicLayout(signals.map((s) => s.id))
      signals.slice(0, 18).forEach((s, i) => {
        const p = pos[i]
        if (p.tier === 'secondary') {
          const l = document.createElementNS('http://www.w3.org/2000/svg', 'line')
          for (const [k, v] of Object.entries({ x1: 50, y1: 50, x2: p.x, y2: p.y })) l.setAttribute(k, String(v))
          lines.append(l)
        }
        const name = String(s.display_alias ?? '')
        const node = h('div', { class: `w-topic ${p.tier}`, style: `left:${p.x}%;top:${p.y}%`, 'data-topic': String(s.id) })
        if (!reduced) {
          const period = 4000 + topicHash(s.id + 999) * 2000
          const delay = p.tier === 'secondary' ? 0.3 * p.index : p.tier === 'tail' ? 0.2 * p.index : 0
          node.style.animation = `w-float ${period}ms ease-in-out ${delay}s infinite`
        }
        const label = h('button', { class: 'w-topic-name', title: name }, name)
        label.addEventListener('click', () => {
          node.classList.add('pulse')
          trail.push(name)
          while (trail.length > 4) trail.shift()
          trackKnowledgeEvent(TOPIC_CHOSEN, s.id, { label: name })
          invoke('record_knowledge_engagement', { id: s.id }).catch((e) => console.warn('record_knowledge_engagement', e))
          window.dispatchEvent(new CustomEvent('open-knowledge-modal', { detail: { entityId: s.id, entityName: name } }))
          later(load, 400)
        })
        const hide = h('button', { class: 'w-topic-hide', title: t('hide'), 'aria-label': t('hide') }, '×')
        hide.addEventListener('click', async () => {
          node.classList.add('hiding')
          try {
            await invoke('record_knowledge_dismissal', { id: s.id })
          } catch (e) {
            console.warn('record_knowledge_dismissal', e)
            node.classList.remove('hiding')
            return
          }
          toast(`${t('hidden')} [${name}]`, s.id)
          later(load, 300)
        })
        node.append(label, hide)
        stage.append(node)
      })
      root.append(stage)
      if (trail.length) root.append(h('p', { class: 'w-trail' }, trail.join(' → ')))
    }

    let toastEl: HTMLElement | null = null
    const toast = (text: string, id: number) => {
      toastEl?.remove()
      const undo = h('button', { class: 'link' }, t('undo'))
      const el = h('div', { class: 'w-toast', role: 'status' }, h('span', {}, text), undo)
      undo.addEventListener('click', () => {
        el.remove()
        invoke('undo_knowledge_dismissal', { id }).catch((e) => console.warn('undo_knowledge_dismissal', e)).finally(() => alive && load())
      })
      toastEl = el
      card.append(el)
      later(() => el.remove(), 5000)
    }

    const load = async () => {
      const mine = ++generation
      if (first) drawGraph(null)
      try {
        const answer = (await invoke<Signal[]>('get_knowledge_signals', { limit: 18 })) ?? []
        if (!alive || mine !== generation) return
        first = false
        drawGraph((Array.isArray(answer) ? answer : []).filter((s) => s && Number.isFinite(s.id)))
      } catch (e) {
        if (!alive || mine !== generation) return
        console.warn('get_knowledge_signals', e)
        drawGraph(null, true)
      }
    }

    const showHidden = async () => {
      const mine = ++generation
      root.replaceChildren(h('p', { class: 'w-muted' }, t('loading')))
      let list: Signal[] = []
      try {
        list = (await invoke<Signal[]>('get_suppressed_knowledge_signals')) ?? []
      } catch (e) {
        console.warn('get_suppressed_knowledge_signals', e)
      }
      if (!alive || mine !== generation) return
      const back = h('button', { class: 'link' }, '← ' + t('back'))
      back.addEventListener('click', load)
      const ul = h('ul', { class: 'w-list' })
      for (const s of list) {
        const btn = h('button', {}, t('restore'))
        const row = h('li', { class: 'w-row' }, h('span', { class: 'w-name' }, String(s.display_alias ?? '')), btn)
        btn.addEventListener('click', async () => {
          btn.textContent = t('restoring')
          btn.disabled = true
          try {
            await invoke('undo_knowledge_dismissal', { id: s.id })
            row.remove()
          } catch (e) {
            console.warn('undo_knowledge_dismissal', e)
            btn.textContent = t('restore')
            btn.disabled = false
          }
        })
        ul.append(row)
      }
      root.replaceChildren(back, h('h4', {}, t('hiddenTitle')), list.length ? ul : h('p', { class: 'w-muted' }, t('noHidden')))
    }

    views.set(card, { showHidden })
    load()
    onCleanup(card, ctx.i18n.onLocaleChange(load))
    onCleanup(card, () => {
      alive = false
      for (const id of timers) window.clearTimeout(id)
      views.delete(card)
    })
  },
  unmount: cleanCard,
}
