// Small DOM helpers for the widgets: every text goes in as a text node, never as markup, and
// each card keeps the list of what its unmount must release.

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, ...children: (Node | string | null | undefined)[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag)
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') el.className = v
    else el.setAttribute(k, v)
  }
  for (const c of children) if (c !== null && c !== undefined) el.append(typeof c === 'string' ? document.createTextNode(c) : c)
  return el
}

const cleanups = new WeakMap<HTMLElement, (() => void)[]>()

export function onCleanup(card: HTMLElement, fn: () => void) {
  const list = cleanups.get(card) ?? []
  list.push(fn)
  cleanups.set(card, list)
}

// Releases what an earlier rendering left and empties the card.
export function cleanCard(card: HTMLElement) {
  const list = cleanups.get(card) ?? []
  cleanups.delete(card)
  for (const fn of list.reverse()) {
    try {
      fn()
    } catch (e) {
      console.warn('widget cleanup', e)
    }
  }
  card.replaceChildren()
}

// A widget's rendering begins the same way: the card emptied of an earlier rendering, the
// widget's messages registered, and one body element of its own.
export function startCard(card: HTMLElement, registerMessages: (m: Record<string, Record<string, unknown>>) => void, messages: Record<string, Record<string, unknown>>, cls: string, body: string): HTMLElement {
  cleanCard(card)
  registerMessages(messages)
  const root = h('div', { class: cls, 'data-widget-body': body })
  card.append(root)
  return root
}

export function lastSegment(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed.split('/').pop() || trimmed || path
}

// Icons by kind as plain symbols the page's own fonts hold (no emoji font is assumed).
const ICONS: Record<string, string> = { image: '▨', video: '▶', audio: '♪', archive: '▥', pdf: '▤', word: '▤', doc: '▤', excel: '▦', sheet: '▦', ppt: '▧', slides: '▧', folder: '▰' }
export function iconFor(iconType: string | undefined, isDir = false): string {
  if (isDir) return ICONS.folder
  return ICONS[iconType ?? ''] ?? '▢'
}
