// Directory error codes from the back end, as the user reads them. The first rule that matches
// wins; the parts of a code are separated by "|".
import { errorText } from './api/errors'

type Translate = (k: string, v?: Record<string, unknown>) => string

const EXACT: Record<string, string> = {
  ERROR_GITIGNORE_EXCLUDED: 'config.scanGitignoreDirectoryExcluded',
  ERROR_SYSTEM_BUSY: 'errors.systemBusy',
  ERROR_SYSTEM_BUSY_NO_FTS: 'errors.systemBusy',
  ERROR_DIR_NOT_FOUND: 'errors.dirNotFound',
  ERROR_DIR_EXISTS: 'errors.dirExists',
  ERROR_ROOT_DIR_NOT_ALLOWED: 'errors.rootDirNotAllowed',
  ERROR_SYSTEM_DRIVE_NOT_ALLOWED: 'errors.systemDriveNotAllowed',
  ERROR_SYSTEM_DRIVE_ROOT_NOT_ALLOWED: 'errors.systemDriveNotAllowed',
  ERROR_SYSTEM_DIR_NOT_ALLOWED: 'errors.systemDirNotAllowed',
  ERROR_APP_DIR_NOT_ALLOWED: 'errors.appDirNotAllowed',
}

export const COVER_PREFIX = 'ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION|'

// The managed folders listed after a code's first part: trimmed, blanks dropped.
export function codeParts(text: string, prefix: string): string[] {
  return text
    .slice(prefix.length)
    .split('|')
    .map((p) => p.trim())
    .filter(Boolean)
}

export function directoryErrorMessage(raw: string, t: Translate): string {
  const text = raw.startsWith('Error: ') ? raw.slice(7) : raw
  if (text in EXACT) return t(EXACT[text])
  if (text.startsWith('GITIGNORE_')) return t('config.scanGitignoreUnavailable')
  if (text.startsWith('ERROR_PARENT_MANAGED|')) return t('errors.parentManaged', { path: text.split('|')[1] ?? '' })
  if (text.startsWith(COVER_PREFIX)) return t('errors.childManagedRequiresCover', { paths: codeParts(text, COVER_PREFIX).join('\n') })
  if (text.startsWith('ERROR_CHILD_MANAGED|')) return t('errors.childManaged', { path: text.split('|')[1] ?? '' })
  return raw
}

export function directoryErrorText(e: unknown, t: Translate): string {
  return directoryErrorMessage(errorText(e), t)
}

export const isBusy = (text: string) => /^(Error: )?ERROR_SYSTEM_BUSY(_NO_FTS)?\b/.test(text)
