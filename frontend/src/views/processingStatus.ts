// The processing snapshot as the status bar and its panel accept it: validation, the shown state
// of each task, the groups, the headline, and the OCR speed control's request loop.

// What the status bar shows of the file list: the mode searched, whether it loads, and the count.
// stale: a file change touched the rows shown; the status bar offers a refresh.
export interface ListState { literal: boolean; filtering: boolean; loading: boolean; mode: string; completedMode: string | null; total: number; stale?: boolean }

// Paths compared as the list keys them: slashes one way, lower case, no long-path prefix, no
// trailing separator (except after a drive root).
export function pathKey(p: string): string {
  let k = p.trim().replace(/\//g, '\\').toLowerCase()
  if (k.startsWith('\\\\?\\')) k = k.slice(4)
  while (k.length > 1 && k.endsWith('\\') && !/^[a-z]:\\$/.test(k)) k = k.slice(0, -1)
  return k
}

// Whether a changed path touches what the list shows: the browsed folder or a path under it, a
// listed row, or a path under a listed folder row. "*" and blank name nothing.
export function touchesList(changed: string, browsed: string | null, rows: { path: string; is_dir?: boolean }[]): boolean {
  if (!changed.trim() || changed.trim() === '*') return false
  const c = pathKey(changed)
  const under = (base: string) => c === base || c.startsWith(base.endsWith('\\') ? base : base + '\\')
  if (browsed && under(pathKey(browsed))) return true
  return rows.some((r) => (r.is_dir ? under(pathKey(r.path)) : pathKey(r.path) === c))
}

export type TaskKind = 'scan' | 'text' | 'ocr' | 'search'
export interface Progress { file_id: number; processed: number; failed: number; total: number | null }
export interface Task {
  kind: TaskKind
  state: 'running' | 'waiting' | 'complete' | 'disabled' | 'attention'
  unit: 'files' | 'directories'
  completed: number
  pending: number
  partial: number
  failed: number
  counts_complete: boolean
  current_item: string | null
  reason: string | null
  pending_scopes?: number
  processed?: number | null
  unreleased?: number | null
  concurrency?: { target: 1 | 2 | 4 | 6; adjusting: boolean; error: boolean } | null
  active_files?: { name: string; progress: Progress }[] | null
  active_progress?: Progress | null
}
export interface Snapshot {
  // reasonDetails: what went wrong, by reason code, where the back end knows it (the watch limit).
  health: { level: 'healthy' | 'degraded' | 'critical'; reasonCodes: string[]; reasonDetails?: Record<string, string> }
  refresh_failed?: boolean
  total_files: number
  index_cleanup_pending: number
  tasks: Task[]
  revision?: unknown
}

const KINDS: TaskKind[] = ['scan', 'text', 'ocr', 'search']
export const OCR_SPEEDS = [1, 2, 4, 6] as const
const count = (v: unknown) => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0
const obj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
// The back end writes an absent optional member as null.
const given = (v: unknown) => v !== undefined && v !== null
const fail = (m: string): never => {
  throw new Error(m)
}

function progress(v: unknown): Progress {
  if (!obj(v) || !count(v.file_id) || !count(v.processed) || !count(v.failed) || !(v.total === null || count(v.total))) fail('Invalid image progress')
  const p = v as unknown as Progress
  if ((p.total !== null && p.processed > p.total) || p.failed > p.processed) fail('Invalid image progress')
  return p
}

function task(v: unknown): Task {
  if (!obj(v)) return fail('Invalid processing task')
  const ok =
    KINDS.includes(v.kind as TaskKind) &&
    ['running', 'waiting', 'complete', 'disabled', 'attention'].includes(String(v.state)) &&
    (v.unit === 'files' || v.unit === 'directories') &&
    ['completed', 'pending', 'partial', 'failed'].every((k) => count(v[k])) &&
    typeof v.counts_complete === 'boolean' &&
    (v.current_item === null || typeof v.current_item === 'string') &&
    (v.reason === null || typeof v.reason === 'string') &&
    (!given(v.pending_scopes) || count(v.pending_scopes))
  if (!ok) fail('Invalid processing task')
  if (given(v.processed) && !count(v.processed)) fail('Invalid processed count')
  if (given(v.unreleased) && !count(v.unreleased)) fail('Invalid unreleased file count')
  if (given(v.concurrency)) {
    const c = v.concurrency
    if (!obj(c) || !OCR_SPEEDS.includes(c.target as 1) || typeof c.adjusting !== 'boolean' || typeof c.error !== 'boolean') fail('Invalid OCR speed')
  }
  if (given(v.active_files)) {
    if (!Array.isArray(v.active_files) || v.active_files.length > 6 || v.active_files.some((f) => !obj(f) || typeof f.name !== 'string')) fail('Invalid OCR active files')
    for (const f of v.active_files as Record<string, unknown>[]) progress(f.progress)
  }
  if (given(v.active_progress)) progress(v.active_progress)
  return v as unknown as Task
}

export function validateSnapshot(v: unknown): Snapshot {
  if (!obj(v) || !obj(v.health)) return fail('Invalid processing snapshot')
  const h = v.health
  const healthOk = ['healthy', 'degraded', 'critical'].includes(String(h.level)) && Array.isArray(h.reasonCodes) && h.reasonCodes.every((r) => typeof r === 'string')
  if (!healthOk || !count(v.total_files) || !count(v.index_cleanup_pending) || (given(v.refresh_failed) && typeof v.refresh_failed !== 'boolean')) fail('Invalid processing snapshot')
  if (!Array.isArray(v.tasks) || v.tasks.length !== 4) fail('Invalid processing snapshot')
  const tasks = (v.tasks as unknown[]).map(task)
  if (new Set(tasks.map((t) => t.kind)).size !== 4) fail('Invalid processing snapshot')
  const details: Record<string, string> = {}
  if (obj(h.reasonDetails)) for (const [k, d] of Object.entries(h.reasonDetails)) if (typeof d === 'string' && d) details[k] = d
  return { ...(v as unknown as Snapshot), health: { level: h.level as Snapshot['health']['level'], reasonCodes: [...(h.reasonCodes as string[])], reasonDetails: details }, tasks }
}

const HEALTH_REASONS: Record<string, string> = {
  LOG_FILE_UNAVAILABLE: 'logFileUnavailable',
  BEHAVIOR_EVENT_LOG_WORKER_UNAVAILABLE: 'behaviorLogUnavailable',
  BEHAVIOR_KNOWLEDGE_LOG_WORKER_UNAVAILABLE: 'behaviorLogUnavailable',
  FILE_STATE_WORKER_UNAVAILABLE: 'fileStateWorkerUnavailable',
  DEADLINE_SCHEDULER_UNAVAILABLE: 'deadlineSchedulerUnavailable',
  WATCHER_PATH_UNAVAILABLE: 'watcherPathUnavailable',
  WATCHER_MANAGER_UNAVAILABLE: 'watcherUnavailable',
  WATCHER_BACKEND_UNAVAILABLE: 'watcherUnavailable',
}

// The runtime health as lines to show: each reason's label and, when known, its detail.
export function healthLines(s: Snapshot | null): { key: string; detail: string }[] {
  if (!s || s.health.level === 'healthy') return []
  return s.health.reasonCodes.map((code) => ({ key: 'statusbar.healthReasons.' + (HEALTH_REASONS[code] ?? 'unknown'), detail: s.health.reasonDetails?.[code] ?? '' }))
}

// How far a managed folder is watched: a watcher reason whose detail names the folder (or one
// that stops all watching) says it is not; "cannot watch N directories below it" says the folder
// is watched but for those.
export type FolderWatch = 'watched' | 'partly' | 'unwatched'
export function folderWatch(health: Snapshot['health'] | null, path: string): FolderWatch {
  if (!health) return 'watched'
  const codes = health.reasonCodes
  if (codes.includes('WATCHER_MANAGER_UNAVAILABLE') || codes.includes('WATCHER_BACKEND_UNAVAILABLE')) return 'unwatched'
  if (!codes.includes('WATCHER_PATH_UNAVAILABLE')) return 'watched'
  if (!health.reasonDetails?.WATCHER_PATH_UNAVAILABLE) return 'unwatched'
  const own = folderWatchDetail(health, path)
  if (!own) return 'watched'
  return own.split('\n').some((line) => /^cannot watch \d+ directories below /.test(line)) ? 'partly' : 'unwatched'
}

// The lines of the watcher's detail about one folder: the detail has a line for each folder that
// is not wholly watched, "cannot watch <folder>: <why>" or "cannot watch N directories below <folder>: <why>".
export function folderWatchDetail(health: Snapshot['health'] | null, path: string): string {
  const detail = health?.reasonDetails?.WATCHER_PATH_UNAVAILABLE ?? ''
  const own = new RegExp('^cannot watch (\\d+ directories below )?' + path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ':')
  return detail.split('\n').filter((line) => own.test(line)).join('\n')
}

export type DisplayState = 'running' | 'waiting' | 'complete' | 'disabled'
export function displayState(t: Task): DisplayState {
  if (t.state === 'disabled' || t.state === 'running') return t.state
  return t.pending > 0 || !t.counts_complete ? 'waiting' : 'complete'
}

const PANEL_ORDER: TaskKind[] = ['search', 'text', 'ocr', 'scan']
const GROUP_OF: Record<DisplayState, 'active' | 'pending' | 'complete' | 'disabled'> = { running: 'active', waiting: 'pending', complete: 'complete', disabled: 'disabled' }
export function taskGroups(s: Snapshot) {
  const ordered = PANEL_ORDER.map((k) => s.tasks.find((t) => t.kind === k)).filter((t): t is Task => Boolean(t))
  return (['active', 'pending', 'complete', 'disabled'] as const)
    .map((g) => ({ group: g, tasks: ordered.filter((t) => GROUP_OF[displayState(t)] === g) }))
    .filter((g) => g.tasks.length)
}

export function headline(s: Snapshot | null): 'loading' | TaskKind | 'waiting' | 'complete' {
  if (!s) return 'loading'
  const running = PANEL_ORDER.map((k) => s.tasks.find((t) => t.kind === k)).find((t) => t && displayState(t) === 'running')
  if (running) return running.kind
  if (s.index_cleanup_pending > 0 || s.tasks.some((t) => displayState(t) === 'waiting')) return 'waiting'
  return 'complete'
}

export function busy(s: Snapshot | null): boolean {
  return !s || s.index_cleanup_pending > 0 || s.tasks.some((t) => ['running', 'waiting'].includes(displayState(t)))
}

// Polling: every second while busy with the panel open, every 5 s while busy, every 30 s idle.
export function pollDelay(isBusy: boolean, detailOpen: boolean): number {
  return isBusy ? (detailOpen ? 1000 : 5000) : 30000
}

export function outcomeLabelKey(stage: string, outcome: string): string {
  if (outcome === 'partial') return 'processing.partialLabels.' + stage
  return stage === 'text' ? 'processing.noBodyLabel' : 'processing.failedLabel'
}

export function scanFailureReasonKey(code: string): string {
  if (code.startsWith('GITIGNORE_')) return 'config.scanGitignoreUnavailable'
  if (['TRANSIENT_BUSY', 'ERROR_SYSTEM_BUSY', 'ERROR_SYSTEM_BUSY_NO_FTS'].includes(code)) return 'errors.systemBusy'
  return 'errors.scanJobFailed'
}

export const scanFailureTitleKey = (dirId: number) => (dirId === 0 ? 'scandir.allScanFail' : 'scandir.scanFail')

// A scan scope awaiting recovery: its phase and reason in the list's words.
export function recoveryPhaseKey(item: { phase: string; status: string }): string {
  if (item.phase === 'cleanup') return 'processing.scanRecovery.cleanup'
  if (item.phase === 'finalize') return 'processing.scanRecovery.finalize'
  return item.status === 'running' ? 'processing.scanRecovery.scanning' : 'processing.scanRecovery.waiting'
}
export function recoveryReasonKey(code: string): string {
  const known: Record<string, string> = {
    SCAN_CHECKPOINT_STALE: 'processing.scanRecovery.changed',
    SCAN_PENDING: 'processing.scanRecovery.pending',
    SCAN_DATABASE_BUSY: 'processing.scanRecovery.databaseBusy',
    SCAN_ACCESS_DENIED: 'processing.scanRecovery.accessDenied',
  }
  if (known[code]) return known[code]
  return code.startsWith('GITIGNORE_') ? 'processing.scanRecovery.filterUnavailable' : 'processing.scanRecovery.errors'
}
export interface RecoveryItem { job_id: number; path: string; reason_code: string; phase: string; status: string; next_retry_at: number }
export function validRecoveryPage(v: unknown): { items: RecoveryItem[]; total: number } | null {
  if (!obj(v) || !Array.isArray(v.items) || !count(v.total)) return null
  const ok = v.items.every(
    (i) => obj(i) && Number.isInteger(i.job_id) && ['path', 'reason_code', 'phase', 'status'].every((k) => typeof i[k] === 'string') && Number.isInteger(i.next_retry_at),
  )
  return ok ? (v as unknown as { items: RecoveryItem[]; total: number }) : null
}

// The OCR speed control. One request at a time; a choice made while one runs is sent after it.
// When the back end confirms a target other than the one asked, the choice is sent once more and
// then given up as failed, so a back end that never agrees is not asked without end.
export class OcrSpeedControl {
  selected = 2
  failed = false
  private confirmed: number | null = null
  private running = false
  private ignoring = false
  private awaited: number | null = null

  constructor(
    private send: (value: number) => Promise<{ target?: number } | null | undefined>,
    private changed: () => void,
    private redraw: () => void = () => {},
  ) {}

  get busy() {
    return this.running
  }

  // A target reported by the snapshot; ignored after a choice until it equals the confirmed one.
  reported(target: number) {
    if (this.ignoring) {
      if (this.awaited === null || target !== this.awaited) return
      this.ignoring = false
    }
    this.confirmed = target
    if (!this.running) this.selected = target
    this.redraw()
  }

  choose(value: number) {
    this.selected = value
    this.failed = false
    this.ignoring = true
    this.awaited = null
    this.redraw()
    if (!this.running) void this.pump()
  }

  private async pump() {
    this.running = true
    let disagreed = 0
    try {
      for (;;) {
        const want = this.selected
        const answer = await this.send(want)
        const target = Number(answer?.target)
        if (!OCR_SPEEDS.includes(target as 1)) throw new Error('unconfirmed OCR speed')
        this.confirmed = target
        this.awaited = target
        if (this.selected !== want) {
          disagreed = 0
          continue
        }
        if (target === want) {
          this.changed()
          break
        }
        if (++disagreed > 1) {
          this.failed = true
          this.selected = target
          break
        }
      }
    } catch {
      this.failed = true
      this.ignoring = false
      if (this.confirmed !== null) this.selected = this.confirmed
    } finally {
      this.running = false
      this.redraw()
    }
  }
}
