// Directory error codes from the back end, as the user reads them.
import { errorCode, errorText } from './api/errors'

export function directoryErrorText(e: unknown, t: (k: string, v?: Record<string, unknown>) => string): string {
  const text = errorText(e)
  const code = errorCode(e)
  const detail = text.includes('|') ? text.slice(text.indexOf('|') + 1) : ''
  switch (code) {
    case 'ERROR_PARENT_MANAGED':
      return t('errors.parentManaged', { path: detail })
    case 'ERROR_DIR_NOT_FOUND':
    case 'ERROR_PATH_NOT_FOUND':
      return t('errors.notFound')
    case 'ERROR_SYSTEM_DRIVE_NOT_ALLOWED':
    case 'ERROR_SYSTEM_DRIVE_ROOT_NOT_ALLOWED':
      return t('errors.systemRoot')
    case 'ERROR_SYSTEM_DIR_NOT_ALLOWED':
      return t('errors.systemDir')
    case 'ERROR_APP_DIR_NOT_ALLOWED':
      return t('errors.appDir')
    case 'COMMAND_NOT_AVAILABLE':
      return t('errors.notAvailable')
    default:
      return text
  }
}
