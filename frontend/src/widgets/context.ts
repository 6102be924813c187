// The context the dashboard hands each widget: its own messages, the folder counts, the
// "data-changed" signal and the colour scheme.
import { watch } from 'vue'
import { i18n } from '../i18n'
import { invoke } from '../api/bridge'
import { widgetNamespace, type FolderCount, type WidgetContext } from './registry'

type Listener = () => void
const dataListeners = new Set<Listener>()

// Raised by the dashboard after file changes, directory changes and completed scans.
export function raiseDataChanged() {
  for (const fn of [...dataListeners]) fn()
}

function currentScheme(): 'light' | 'dark' {
  return document.documentElement.getAttribute('data-color-scheme') === 'dark' ? 'dark' : 'light'
}

export function makeWidgetContext(id: string, size: () => { w: number; h: number } = () => ({ w: 0, h: 0 })): WidgetContext {
  const ns = widgetNamespace(id)
  const g = i18n.global
  return {
    i18n: {
      registerMessages(messages) {
        for (const [loc, msgs] of Object.entries(messages)) g.mergeLocaleMessage(loc, { [ns]: msgs })
      },
      t(key, values) {
        const full = ns + '.' + key
        if (g.te(full)) return g.t(full, values ?? {})
        if (g.te(full, 'en-US')) return g.t(full, values ?? {}, { locale: 'en-US' })
        return g.t(key, values ?? {})
      },
      getLocale: () => g.locale.value,
      onLocaleChange: (fn) => watch(g.locale, (loc) => fn(loc)),
    },
    data: {
      getDirectoryStats: async () => (await invoke<FolderCount[]>('get_directory_file_counts')) ?? [],
      getDirectoryDrilldownStats: async (parentPath) => (await invoke<FolderCount[]>('get_directory_drilldown_stats', { parentPath })) ?? [],
    },
    events: {
      on(_event, fn) {
        dataListeners.add(fn)
        return () => dataListeners.delete(fn)
      },
    },
    theme: {
      getCurrent: currentScheme,
      onChange(fn) {
        const obs = new MutationObserver(() => fn(currentScheme()))
        obs.observe(document.documentElement, { attributes: true, attributeFilter: ['data-color-scheme'] })
        return () => obs.disconnect()
      },
    },
    size,
  }
}
