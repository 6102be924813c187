// Adding a managed folder: a folder that holds folders already added is added in their place only
// after the user confirms it. Declining adds nothing and answers null.
import { invoke } from '../api/bridge'
import { errorText } from '../api/errors'
import { confirmMessage } from '../messages'
import { coveredChildren } from './directoryLogic'

type Translate = (k: string, v?: Record<string, unknown>) => string

export async function addManagedDirectory<T = unknown>(path: string, t: Translate): Promise<{ answer: T } | null> {
  try {
    return { answer: await invoke<T>('add_scan_directory', { path }) }
  } catch (e) {
    const children = coveredChildren(errorText(e))
    if (!children) throw e
    const ok = await confirmMessage(t('scandir.coverConfirmMessage', { path, children: children.join('\n') }), {
      title: t('scandir.coverConfirmTitle'),
      kind: 'warning',
      confirmLabel: t('scandir.coverConfirmAction'),
      cancelLabel: t('system.cancel'),
    })
    if (!ok) return null
    return { answer: await invoke<T>('add_scan_directory_with_confirmed_cover', { path }) }
  }
}
