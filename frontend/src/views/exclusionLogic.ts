// The ignored-files tab's model: how a rule is classed and shown, adding and restoring rules in
// the working copy, what counts as unsaved and what a save sends.

export interface ExclusionRule {
  id: number
  pattern: string
  exclusion_type?: string
  is_default?: boolean
  is_readonly?: boolean
  readonly?: boolean
  source?: string
  scope?: string
  match_kind?: string
  match_pattern?: string
  normalized_pattern?: string
  enabled?: boolean
  description?: string
}

export const SWITCH_KEYS = ['respectGitignore', 'ignoreHiddenDirs', 'ignoreRemovableVolumes', 'ignoreNetworkPaths', 'ignoreHiddenFiles', 'ignoreSystemFiles'] as const
export type SwitchKey = (typeof SWITCH_KEYS)[number]
export type Switches = Record<SwitchKey, boolean>
export const SWITCH_DEFAULTS: Switches = {
  respectGitignore: false,
  ignoreHiddenDirs: true,
  ignoreRemovableVolumes: true,
  ignoreNetworkPaths: true,
  ignoreHiddenFiles: true,
  ignoreSystemFiles: true,
}

export type SourceClass = 'protected' | 'default' | 'custom'
export type Group = 'absolutePath' | 'directoryName' | 'fileExtension' | 'filePrefix' | 'fileName'
export const GROUP_ORDER: Group[] = ['absolutePath', 'directoryName', 'fileExtension', 'filePrefix', 'fileName']
export const GROUP_TITLES: Record<Group, string> = {
  absolutePath: 'config.scanGroupAbsolutePath',
  directoryName: 'config.scanGroupDirectoryName',
  fileExtension: 'config.scanGroupFileExtension',
  filePrefix: 'config.scanGroupFilePrefix',
  fileName: 'config.scanGroupFileName',
}
export const SOURCE_LABELS: Record<SourceClass, string> = { protected: 'config.scanRuleProtected', default: 'config.scanRuleDefault', custom: 'config.scanRuleCustom' }

export function sourceClass(r: ExclusionRule): SourceClass {
  if (r.source === 'protected' || r.is_readonly === true || r.readonly === true) return 'protected'
  if (r.source === 'default' || r.is_default === true) return 'default'
  return 'custom'
}

export function scopeOf(r: ExclusionRule): string {
  if (r.scope) return r.scope
  if (r.exclusion_type === 'path') return 'path'
  if (r.exclusion_type === 'ext' || r.exclusion_type === 'prefix') return 'file'
  return 'directory'
}

export function matchKindOf(r: ExclusionRule): string {
  if (r.match_kind) return r.match_kind
  if (r.exclusion_type === 'ext') return 'extension'
  if (r.exclusion_type === 'prefix') return 'prefix'
  return 'exact'
}

export function groupOf(r: ExclusionRule): Group {
  const scope = scopeOf(r)
  const kind = matchKindOf(r)
  if (scope === 'path' || kind === 'absolute_path') return 'absolutePath'
  if (scope === 'directory') return 'directoryName'
  if (kind === 'extension') return 'fileExtension'
  if (kind === 'prefix') return 'filePrefix'
  return 'fileName'
}

export function displayPattern(r: ExclusionRule): string {
  if (scopeOf(r) === 'file' && matchKindOf(r) === 'extension' && !r.pattern.startsWith('.')) return '.' + r.pattern
  return r.pattern
}

export function hintKey(r: ExclusionRule): string {
  const scope = scopeOf(r)
  const kind = matchKindOf(r)
  if (scope === 'file' && kind === 'extension') return 'config.scanRuleHintExtension'
  if (scope === 'file' && kind === 'prefix') return 'config.scanRuleHintFilePrefix'
  if (scope === 'file') return 'config.scanRuleHintFileName'
  if (scope === 'path' || kind === 'absolute_path') return 'config.scanRuleHintAbsolutePath'
  return 'config.scanRuleHintDirectoryName'
}

export function identityKey(r: ExclusionRule): string {
  return [scopeOf(r), matchKindOf(r), r.match_pattern ?? r.pattern].join(':')
}

export const isEnabled = (r: ExclusionRule) => r.enabled !== false

export function summary(rules: ExclusionRule[]): { total: number; enabled: number; disabled: number } {
  const enabled = rules.filter(isEnabled).length
  return { total: rules.length, enabled, disabled: rules.length - enabled }
}

export function sortRules(rules: ExclusionRule[], locale: string): ExclusionRule[] {
  const text = (v: unknown) => (v === undefined || v === null ? '' : String(v))
  const plain = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)
  return [...rules].sort(
    (a, b) =>
      (a.match_pattern ?? a.pattern).localeCompare(b.match_pattern ?? b.pattern, locale) ||
      plain(text(a.source), text(b.source)) ||
      plain(text(a.scope), text(b.scope)) ||
      plain(text(a.match_kind), text(b.match_kind)) ||
      a.id - b.id,
  )
}

export type AddKind = 'directory' | 'path' | 'ext' | 'prefix'

// A path rule or check is only meaningful for a full path: a relative one never matches a file.
export function isAbsolutePath(text: string): boolean {
  return /^(\/|\\\\|[A-Za-z]:[\\/])/.test(text.trim())
}

// The working rule a column's field adds (the id is given by the caller).
export function newRule(kind: AddKind, text: string, id: number): ExclusionRule {
  const pattern = text.trim()
  const type = kind === 'directory' ? 'name' : kind
  const scope = kind === 'directory' ? 'directory' : kind === 'path' ? 'path' : 'file'
  const match = kind === 'ext' ? 'extension' : kind === 'prefix' ? 'prefix' : 'exact'
  const normalized = kind === 'ext' && pattern.startsWith('.') ? pattern.slice(1) : pattern
  return {
    id,
    pattern,
    exclusion_type: type,
    is_default: false,
    is_readonly: false,
    source: 'custom',
    scope,
    match_kind: match,
    match_pattern: normalized,
    normalized_pattern: normalized,
    enabled: true,
  }
}

// The rules a family's "Restore ... Defaults" concerns.
export function inFamily(r: ExclusionRule, family: 'dir' | 'ext'): boolean {
  if (sourceClass(r) !== 'default') return false
  const scope = scopeOf(r)
  return family === 'dir' ? scope === 'directory' || scope === 'path' : scope === 'file' && matchKindOf(r) === 'extension'
}

export function restoreFamily(working: ExclusionRule[], loaded: ExclusionRule[], family: 'dir' | 'ext'): ExclusionRule[] {
  return [...working.filter((r) => !inFamily(r, family)), ...loaded.filter((r) => inFamily(r, family)).map((r) => ({ ...r }))]
}

export interface SaveInput {
  switches: Switches
  rules: { id: number; enabled: boolean }[]
  addRules: { pattern: string; exclusionType: string }[]
  removeRuleIds: number[]
  resetTypes: string[]
}

// What a save would send; `changed` is false when it would change nothing.
export function pendingChanges(loaded: ExclusionRule[], working: ExclusionRule[], loadedSwitches: Switches, switches: Switches, resetTypes: string[]): SaveInput & { changed: boolean } {
  const added = working.filter((r) => r.id < 0 && sourceClass(r) !== 'protected')
  const kept = new Set(working.filter((r) => r.id > 0).map((r) => r.id))
  const removeRuleIds = loaded.filter((r) => sourceClass(r) === 'custom' && !kept.has(r.id)).map((r) => r.id)
  const byId = new Map(loaded.map((r) => [r.id, r]))
  const toggled = working.filter((r) => {
    const before = byId.get(r.id)
    return r.id > 0 && sourceClass(r) !== 'protected' && before !== undefined && isEnabled(before) !== isEnabled(r)
  })
  const switchesChanged = SWITCH_KEYS.some((k) => Boolean(loadedSwitches[k]) !== Boolean(switches[k]))
  return {
    switches: { ...switches },
    rules: toggled.map((r) => ({ id: r.id, enabled: isEnabled(r) })),
    addRules: added.map((r) => ({ pattern: r.pattern, exclusionType: r.exclusion_type ?? 'name' })),
    removeRuleIds,
    resetTypes: [...resetTypes],
    changed: switchesChanged || added.length > 0 || removeRuleIds.length > 0 || toggled.length > 0 || resetTypes.length > 0,
  }
}

export type SaveStatus = '' | 'dirty' | 'saving' | 'saved' | 'clean' | 'rescan' | 'sync' | 'queued' | 'error' | 'sync-error'

// The status a successful save ends in.
export function statusAfterSave(a: { syncQueued?: boolean; needsClean?: boolean; needsRescan?: boolean; syncError?: unknown }): SaveStatus {
  if (a.syncError) return 'sync-error'
  if (a.syncQueued) return 'queued'
  if (a.needsClean && a.needsRescan) return 'sync'
  if (a.needsClean) return 'clean'
  if (a.needsRescan) return 'rescan'
  return 'saved'
}

const STATUS_KEYS: Partial<Record<SaveStatus, string>> = {
  clean: 'config.scanNeedsClean',
  rescan: 'config.scanNeedsRescan',
  sync: 'config.scanNeedsSync',
  saved: 'config.scanSaved',
  error: 'config.scanSaveError',
  'sync-error': 'config.scanSavedSyncFailed',
  queued: 'config.scanSyncQueued',
}

export function statusLineKey(saving: boolean, unsaved: boolean, status: SaveStatus): string {
  if (saving) return 'config.scanSaving'
  if (unsaved) return 'config.scanUnsavedChanges'
  return STATUS_KEYS[status] ?? ''
}
