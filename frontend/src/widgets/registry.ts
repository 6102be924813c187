// The widget registry: every card the workbench dashboard can show, kept by identifier in the
// order of registration. Widget ids are stored in the interface settings, so they never change.

export type LocalizedText = Record<string, string>
export type Platform = 'win32' | 'darwin' | 'linux'

export interface WidgetI18n {
  registerMessages(messages: Record<string, Record<string, unknown>>): void
  t(key: string, values?: Record<string, unknown>): string
  getLocale(): string
  onLocaleChange(fn: (locale: string) => void): () => void
}

export interface FolderCount {
  path: string
  count: number
}

export interface WidgetContext {
  i18n: WidgetI18n
  data: {
    getDirectoryStats(): Promise<FolderCount[]>
    getDirectoryDrilldownStats(parentPath: string): Promise<FolderCount[]>
  }
  events: { on(event: 'data-changed', fn: () => void): () => void }
  theme: { getCurrent(): 'light' | 'dark'; onChange(fn: (scheme: 'light' | 'dark') => void): () => void }
  // The card's size in pixels, for widgets whose texts follow it.
  size(): { w: number; h: number }
}

export interface WidgetAction {
  id: string
  label: LocalizedText
  icon: string
  danger?: boolean
}

export interface WidgetManifest {
  id: string
  name: LocalizedText
  minW: number
  minH: number
  supported_os: Platform[]
  actions?: WidgetAction[]
  onAction?(actionId: string, el: HTMLElement, ctx: WidgetContext, options?: Record<string, unknown>): void
  render(el: HTMLElement, ctx: WidgetContext, options?: Record<string, unknown>): void
  unmount(el: HTMLElement): void
}

export const ALL_PLATFORMS: Platform[] = ['win32', 'darwin', 'linux']
// Registered so that stored layouts keep their place, but never offered.
export const RESERVED_WIDGETS = ['com.kroft.work-calendar', 'com.kroft.important-files']
export const KNOWLEDGE_WIDGET = 'com.kroft.knowledge-signals'
export const WIDGET_STATES_KEY = 'workbench_widget_states'
export const WIDGET_LAYOUT_KEY = 'workbench_layout'

const widgets = new Map<string, WidgetManifest>()

export const registry = {
  register(w: WidgetManifest) {
    widgets.set(w.id, w)
  },
  get(id: string): WidgetManifest | undefined {
    return widgets.get(id)
  },
  getAll(): WidgetManifest[] {
    return [...widgets.values()]
  },
}

// The locale's text when not blank, else en-US, else the first non-blank one, else ''.
export function pickLocalized(rec: LocalizedText | null | undefined, locale: string): string {
  if (!rec || typeof rec !== 'object') return ''
  const ok = (v: unknown): v is string => typeof v === 'string' && v.trim() !== ''
  if (ok(rec[locale])) return rec[locale]
  if (ok(rec['en-US'])) return rec['en-US']
  for (const v of Object.values(rec)) if (ok(v)) return v
  return ''
}

// A widget's own messages live under its id with dots made underscores.
export function widgetNamespace(id: string): string {
  return id.replace(/\./g, '_')
}

export function platformOf(name: string): Platform {
  const n = (name || '').toLowerCase()
  if (n.includes('win')) return 'win32'
  if (n.includes('mac')) return 'darwin'
  return 'linux'
}

// A stored interface setting as JSON text; unparsable text reads as nothing, with a console line.
function parseStored(raw: unknown, what: string): unknown {
  if (raw === null || raw === undefined || raw === '') return null
  if (typeof raw !== 'string') return raw
  try {
    return JSON.parse(raw)
  } catch {
    console.warn(`Failed to parse ${what} from IPC`)
    return null
  }
}

export function parseWidgetStates(raw: unknown): Record<string, boolean> {
  const v = parseStored(raw, 'workbench widget states')
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {}
  const out: Record<string, boolean> = {}
  for (const [k, b] of Object.entries(v as Record<string, unknown>)) if (typeof b === 'boolean') out[k] = b
  return out
}

export function parseLayout(raw: unknown): unknown[] {
  const v = parseStored(raw, 'workbench layout')
  return Array.isArray(v) ? v : []
}

export type MarketStatus = 'enabled' | 'available' | 'unsupported'

// The widgets the market offers, each with its state: the reserved ones never, recent topics only
// while the knowledge interface is on.
export function offeredWidgets(states: Record<string, boolean>, platform: Platform, knowledgeOn: boolean): { widget: WidgetManifest; status: MarketStatus }[] {
  return registry
    .getAll()
    .filter((w) => !RESERVED_WIDGETS.includes(w.id) && (knowledgeOn || w.id !== KNOWLEDGE_WIDGET))
    .map((widget) => {
      const supported = widget.supported_os.includes(platform)
      return { widget, status: !supported ? 'unsupported' : states[widget.id] === true ? 'enabled' : 'available' }
    })
}

// The widgets the dashboard shows, in registration order.
export function enabledWidgets(states: Record<string, boolean>, platform: Platform, knowledgeOn: boolean): WidgetManifest[] {
  return offeredWidgets(states, platform, knowledgeOn)
    .filter((o) => o.status === 'enabled')
    .map((o) => o.widget)
}

// h(k): Knuth's multiplicative hash folded once, in [0, 1).
export function topicHash(k: number): number {
  let x = Math.imul(k | 0, 2654435761) >>> 0
  x = (x ^ (x >>> 16)) >>> 0
  return x / 4294967296
}
