// The widgets that come with the program, registered once in this order.
import { registry } from './registry'
import { recentWork } from './builtin/recentWork'
import { importantFiles, workCalendar } from './builtin/reserved'
import { incoming } from './builtin/incoming'
import { directoryStats } from './builtin/directoryStats'
import { knowledgeSignals } from './builtin/knowledgeSignals'

let done = false
export function registerBuiltinWidgets() {
  if (done) return
  done = true
  for (const w of [recentWork, workCalendar, importantFiles, incoming, directoryStats, knowledgeSignals]) registry.register(w)
}

export * from './registry'
export { makeWidgetContext, raiseDataChanged } from './context'
