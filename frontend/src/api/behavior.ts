// How files and topics are used, recorded through the back end's behaviour log, and the drag of
// files out of the window. Every call is fire-and-forget: a failure only reaches the console.
import { invoke } from './bridge'
import { errorText } from './errors'

export const FILE_VIEWED = 100
export const FILE_VIEW_LEFT = 101
export const FILE_OPENED = 200
export const DRAG_STARTED = 300
export const DRAG_RESOLVED = 301
export const TOPIC_FILES_SEARCHED = 600
export const TOPIC_CHOSEN = 601
export const RELATED_TOPIC_CHOSEN = 602

function logFailure(e: unknown) {
  console.warn('Failed to log behavior event: ' + errorText(e))
}

export function generateSessionId(now = Date.now()): string {
  let tail = ''
  const bytes = new Uint8Array(8)
  crypto.getRandomValues(bytes)
  for (const b of bytes) tail += (b % 36).toString(36)
  return now.toString(36) + tail
}

let sessionId: string | null = null
export function getSessionId(): string {
  return (sessionId ??= generateSessionId())
}

const SEARCH_SESSION_MS = 300000
let searchSession: string | null = null
let lastSearchCall = 0
export function startNewSearchSession(_query = '', now = Date.now()): string {
  if (!searchSession || now - lastSearchCall > SEARCH_SESSION_MS) searchSession = generateSessionId(now)
  lastSearchCall = now
  return searchSession
}
export function clearSearchSession() {
  searchSession = null
}

// report_v2.docx, report-final.docx, report_copy.docx and report(1).docx are all report.docx.
// A name may hold a line break on Linux: the stem takes any character.
export function getLogicalGroupId(path: string): string {
  const seg = path.split(/[/\\]/).pop() ?? ''
  if (!seg) return ''
  const m = /^(.*?)(\.[A-Za-z0-9]+)?$/s.exec(seg)!
  const stem = m[1].replace(/(?:[_-](?:v\d+|final|copy)|\(\d+\))$/i, '')
  return stem + (m[2] ?? '')
}

const TOP_LEVEL = ['duration_ms', 'target_app_name', 'target_app_path', 'target_window_title'] as const

export function filePayload(kind: number, path: string, extra: Record<string, unknown> = {}, now = Date.now()): Record<string, unknown> {
  const rest: Record<string, unknown> = { ...extra }
  const payload: Record<string, unknown> = {
    file_path: path,
    event_kind: kind,
    timestamp: now,
    session_id: getSessionId(),
    work_segment_id: null,
    search_session_id: searchSession,
    logical_group_id: getLogicalGroupId(path),
  }
  // The back end reads every member; those not given are null.
  for (const k of TOP_LEVEL) {
    payload[k] = k in rest ? rest[k] : null
    delete rest[k]
  }
  payload.extra_json = Object.keys(rest).length ? JSON.stringify(rest) : null
  return payload
}

export function trackEvent(kind: number, path: string, extra?: Record<string, unknown>) {
  if (!path) return
  invoke('log_file_event', { payload: filePayload(kind, path, extra) }).catch(logFailure)
}

export function trackKnowledgeEvent(kind: number, entityId: number, extra: Record<string, unknown> = {}) {
  startNewSearchSession()
  const payload = {
    entity_id: entityId,
    event_kind: kind,
    timestamp: Date.now(),
    session_id: getSessionId(),
    work_segment_id: null,
    search_session_id: searchSession,
    extra_json: Object.keys(extra).length ? JSON.stringify(extra) : null,
  }
  invoke('log_knowledge_event', { payload }).catch(logFailure)
}

export function startCursorSampling() {
  invoke('start_drag_sampling').catch(() => {})
}

export async function resolveDragTarget(): Promise<Record<string, unknown>> {
  try {
    return ((await invoke<Record<string, unknown>>('end_drag_and_resolve_target')) ?? {}) as Record<string, unknown>
  } catch {
    return {}
  }
}

// A drag of files out of the window: event 300 for the first path, cursor sampling and
// `internal-drag-start`; its end dispatches `internal-drag-end` once, then the drop target is
// resolved and tracked as 301. Paths stay as they are: on this system "\" belongs to a name.
export interface DragOut {
  end(ev?: { cursorPos?: unknown; result?: string }): Promise<void>
}

export function beginDragOut(paths: string[], onDragEnd?: (result?: string) => void): DragOut | null {
  const list = paths.filter(Boolean)
  if (!list.length) return null
  trackEvent(DRAG_STARTED, list[0])
  startCursorSampling()
  window.dispatchEvent(new CustomEvent('internal-drag-start', { detail: { paths: list } }))
  let ended = false
  return {
    async end(ev) {
      if (ended) return
      ended = true
      window.dispatchEvent(new CustomEvent('internal-drag-end', { detail: { cursorPos: ev?.cursorPos, result: ev?.result } }))
      onDragEnd?.(ev?.result)
      trackEvent(DRAG_RESOLVED, list[0], await resolveDragTarget())
    },
  }
}

// Through the desktop shell's drag plugin. The bridge has none, so its refusal ends the drag at
// once, as an event without a result.
export async function startDragOut(opts: { paths: string[]; dragIconPath?: string; onDragEnd?: (result?: string) => void }) {
  const drag = beginDragOut(opts.paths, opts.onDragEnd)
  if (!drag) return
  try {
    const answer = await invoke<{ result?: string; cursorPos?: unknown } | null>('plugin:drag|start_drag', { item: opts.paths.filter(Boolean), image: opts.dragIconPath || 'default', options: {} })
    await drag.end(answer && (answer.result === 'Dropped' || answer.result === 'Cancelled') ? answer : undefined)
  } catch {
    await drag.end()
  }
}
