// The settings panel's rules that need no page: the wake shortcut's capture and display, the
// texts of configuration errors, the acceleration status line and the per-key save queue.
import { errorText } from '../api/errors'

export interface KeyPress {
  code: string
  key?: string
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  metaKey: boolean
}

const NAMED_KEYS = new Set([
  'Space', 'Enter', 'Tab', 'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight',
  'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash',
])

function mainKey(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return m[1]
  m = /^Digit([0-9])$/.exec(code)
  if (m) return m[1]
  if (/^F([1-9]|1[0-2])$/.test(code)) return code
  return NAMED_KEYS.has(code) ? code : null
}

// A key press while capturing, as a shortcut text ("Control+Shift+K"); null when the press has no
// key of the table or no modifier.
export function shortcutFromKey(e: KeyPress): string | null {
  const key = mainKey(e.code)
  if (!key) return null
  const mods = [e.ctrlKey && 'Control', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter(Boolean) as string[]
  if (mods.length === 0) return null
  return [...mods, key].join('+')
}

const MAC_SYMBOLS: Record<string, string> = { Control: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' }
const PC_NAMES: Record<string, string> = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Win' }

export function formatShortcut(shortcut: string, platform: string): string {
  if (!shortcut) return ''
  const parts = shortcut.split('+')
  if (/Mac|iPhone|iPad/.test(platform)) return parts.map((p) => MAC_SYMBOLS[p] ?? p).join('')
  return parts.map((p) => PC_NAMES[p] ?? p).join('+')
}

const CONFIG_ERRORS: Record<string, string> = {
  GITIGNORE_WATCH_UNAVAILABLE: 'config.scanSavedSyncFailed',
  CONFIG_INVALID_KEY: 'config.errInvalidConfigKey',
  CONFIG_INVALID_VALUE: 'config.errInvalidConfigValue',
  CONFIG_AUTOSTART_FAILED: 'config.errAutostartFailed',
  CONFIG_PERSIST_FAILED: 'config.errPersistFailed',
  GLOBAL_SHORTCUT_CONFLICT: 'config.globalShortcut.error.conflict',
  GLOBAL_SHORTCUT_UNSUPPORTED: 'config.globalShortcut.error.unsupported',
  GLOBAL_SHORTCUT_INVALID: 'config.globalShortcut.error.invalid',
  GLOBAL_SHORTCUT_ERROR: 'config.globalShortcut.error.error',
  GLOBAL_SHORTCUT_PERSIST_FAILED: 'config.globalShortcut.error.persist',
}

function bareText(e: unknown): string {
  const text = errorText(e).trim()
  return text.startsWith('Error: ') ? text.slice(7) : text
}

// The message of a failed configuration command: a known code names its catalogue entry, any
// other text is shown as it came.
export function configErrorMessage(e: unknown, t: (key: string) => string): string {
  const text = bareText(e)
  return CONFIG_ERRORS[text] ? t(CONFIG_ERRORS[text]) : text
}

// The message of a failed shortcut change: only the shortcut codes have their own text.
export function shortcutErrorMessage(e: unknown, t: (key: string) => string): string {
  const text = bareText(e)
  return text.startsWith('GLOBAL_SHORTCUT_') && CONFIG_ERRORS[text] ? t(CONFIG_ERRORS[text]) : t('config.globalShortcut.error.fallback')
}

export type ShortcutStatus = 'registered' | 'conflict' | 'unsupported' | 'invalid' | 'error' | null

// The status chip: its catalogue key and its style.
export function shortcutChip(enabled: boolean, applying: boolean, status: ShortcutStatus): { key: string; style: string } {
  const base = 'config.globalShortcut.status.'
  const style = !enabled || status === null ? 'disabled' : status === 'registered' ? 'registered' : 'problem'
  if (!enabled) return { key: base + 'disabled', style }
  if (applying) return { key: base + 'saving', style }
  return { key: base + (status ?? 'loading'), style }
}

export interface Acceleration {
  requested?: string
  effective?: string
  state?: string
  reason_code?: string | null
}

// The key of the hardware-acceleration status line.
export function accelerationLineKey(acc: Acceleration, ocrEnabled: boolean): string {
  const base = 'ocr.acceleration.'
  if (acc.requested === 'cpu') return base + 'cpuSelected'
  if (acc.reason_code === 'unsupported_platform') return base + 'unsupportedSystem'
  if (acc.reason_code === 'backend_not_built') return base + 'unsupportedVersion'
  if (!ocrEnabled) return base + 'onDemand'
  if (acc.state === 'fallback') return base + 'fallback'
  if (acc.effective === 'directml') return base + 'active'
  if (acc.effective === 'cpu') return base + 'cpuSelected'
  if (acc.state === 'selecting') return base + 'preparing'
  return base + 'onDemand'
}

export type ConfigValue = boolean | number | string

export interface ConfigSaverHooks {
  // Sends one key; rejects with the back end's error.
  send: (key: string, value: string) => Promise<unknown>
  // Shows a value in the key's control.
  show: (key: string, value: ConfigValue) => void
  // Called after a key's value was stored.
  saved: (key: string, value: ConfigValue) => void
  // Called once per failed save, after the control was rolled back; for `auto_start` it reads the
  // system entry again and answers the value to show (null when that read fails too).
  failed: (key: string, error: unknown) => void
  rereadAutostart: () => Promise<boolean | null>
}

// One save at a time per key: a value chosen while the key saves waits (the newest wins) and is
// sent when the running save succeeds; a failure drops it and returns the control to the last
// value the back end confirmed.
export class ConfigSaver {
  readonly confirmed: Record<string, ConfigValue> = {}
  private readonly saving = new Set<string>()
  private readonly pending = new Map<string, ConfigValue>()

  constructor(private readonly hooks: ConfigSaverHooks) {}

  isSaving(key: string): boolean {
    return this.saving.has(key)
  }

  anySaving(): boolean {
    return this.saving.size > 0
  }

  async save(key: string, value: ConfigValue): Promise<void> {
    if (this.saving.has(key)) {
      this.pending.set(key, value)
      return
    }
    this.saving.add(key)
    try {
      let next: ConfigValue | undefined = value
      while (next !== undefined) {
        const v: ConfigValue = next
        this.hooks.show(key, v)
        try {
          await this.hooks.send(key, String(v))
        } catch (e) {
          this.pending.delete(key)
          await this.rollback(key)
          this.hooks.failed(key, e)
          return
        }
        const stored = key === 'behavior_tracking_blacklist' ? String(v).trim() : v
        this.confirmed[key] = stored
        this.hooks.show(key, stored)
        this.hooks.saved(key, stored)
        next = this.pending.get(key)
        this.pending.delete(key)
      }
    } finally {
      this.saving.delete(key)
    }
  }

  private async rollback(key: string) {
    if (key === 'auto_start') {
      const now = await this.hooks.rereadAutostart()
      if (now !== null) {
        this.confirmed[key] = now
        this.hooks.show(key, now)
        return
      }
    }
    this.hooks.show(key, this.confirmed[key])
  }
}

const FILE_TYPE_ERRORS: Record<string, string> = {
  FILE_TYPE_SYSTEM_PROTECTED: 'settings.errFileTypeSystemProtected',
  FILE_TYPE_INVALID_PARENT: 'settings.errFileTypeInvalidParent',
  FILE_TYPE_INVALID_TARGET: 'settings.errFileTypeInvalidTarget',
}

// The catalogue key of a failed file-type change, or null to show the error as it came.
export function fileTypeErrorKey(e: unknown): string | null {
  return FILE_TYPE_ERRORS[bareText(e)] ?? null
}

// Typed extensions: split at commas, trimmed, lower-cased, empty pieces dropped.
export function parseExtensions(text: string): string[] {
  return text
    .split(',')
    .map((x) => x.trim().toLowerCase())
    .filter((x) => x.length > 0)
}
