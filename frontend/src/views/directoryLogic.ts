// The directory manager's plain rules: durations, the progress percentage, and the warning a row
// shows when a rule of the ignored files covers it.
import { COVER_PREFIX, codeParts } from '../scanErrors'

type Translate = (k: string, v?: Record<string, unknown>) => string

export function durationText(value: unknown, t: Translate): string {
  const s = Math.max(0, Math.round(typeof value === 'number' && Number.isFinite(value) ? value : 0))
  if (s < 60) return t('scandir.timeSecs', { secs: s })
  if (s < 3600) return t('scandir.timeMinsSecs', { mins: Math.floor(s / 60), secs: s % 60 })
  return t('scandir.timeHoursMins', { hours: Math.floor(s / 3600), mins: Math.floor((s % 3600) / 60) })
}

export function percent(current: number, total: number): number {
  return total > 0 ? Math.min(Math.round((current / total) * 100), 100) : 0
}

export interface ScanDecision { allowed?: boolean; source?: string; pattern?: string; ruleFile?: string; ruleLine?: number; evaluationError?: string | null }
export interface ExclusionRule { enabled?: boolean; scope?: string; exclusion_type?: string; pattern: string; match_kind?: string }

export function exclusionWarning(path: string, decision: ScanDecision | null | undefined, rules: ExclusionRule[], t: Translate): string | null {
  if (decision && decision.source === 'gitignore' && decision.allowed === false) {
    if (decision.evaluationError) return t('config.scanGitignoreUnavailable')
    return t('config.scanGitignoreMatch', { file: decision.ruleFile ?? '', line: decision.ruleLine ?? '' }) + ' · ' + (decision.pattern ?? '')
  }
  const norm = path.replace(/\\/g, '/')
  const parts = norm.split('/').filter(Boolean)
  const trimmed = norm.length > 1 ? norm.replace(/\/+$/, '') : norm
  for (const r of rules) {
    if (r.enabled === false) continue
    const kind = r.scope ?? (r.exclusion_type === 'path' ? 'path' : 'directory')
    if (kind === 'directory') {
      if (parts.length && parts[parts.length - 1] === r.pattern) return t('scandir.exclusionHitName') + ' (' + r.pattern + ')'
      if (parts.includes(r.pattern)) return t('scandir.exclusionHitNameParent') + ' (' + r.pattern + ')'
      continue
    }
    const raw = r.pattern.replace(/\\/g, '/')
    const pattern = raw.length > 1 ? raw.replace(/\/+$/, '') : raw
    const matchKind = r.match_kind ?? (/^[A-Za-z]:$/.test(pattern) ? 'drive_root' : '')
    const hit =
      matchKind === 'drive_root'
        ? trimmed.toLowerCase() === pattern.toLowerCase() || trimmed.toLowerCase() === pattern.toLowerCase() + '/'
        : trimmed === pattern || trimmed.startsWith(pattern.endsWith('/') ? pattern : pattern + '/')
    if (hit) return t('scandir.exclusionHitPath') + ' (' + r.pattern + ')'
  }
  return null
}

// The managed folders inside a folder being added, from the back end's refusal, or null when
// the refusal is another one.
export function coveredChildren(errorText: string): string[] | null {
  const text = errorText.startsWith('Error: ') ? errorText.slice(7) : errorText
  return text.startsWith(COVER_PREFIX) ? codeParts(text, COVER_PREFIX) : null
}

export type ProgressStep = 'reload' | 'ignore' | 'preparing' | 'finished' | 'queued' | 'error' | 'update'

// What a "scan-progress" status asks of the screen. The event names a finished scan "complete"
// (the scan command's answer says "completed"); both end the scan.
export function progressStep(status: string): ProgressStep {
  if (status.startsWith('sync_')) return status === 'sync_completed' ? 'reload' : 'ignore'
  if (status === 'preparing') return 'preparing'
  if (status === 'complete' || status === 'completed') return 'finished'
  if (status === 'queued' || status === 'error') return status
  return 'update'
}

// Whether a "scan-progress" payload reports a finished scan (sync passes are not scans).
export function scanFinished(payload: unknown): boolean {
  return progressStep(String((payload as { status?: unknown })?.status ?? '')) === 'finished'
}
