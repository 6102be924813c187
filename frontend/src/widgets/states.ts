// The stored map of enabled widgets ("ui.workbench_widget_states"), shared by the market and
// the dashboard so a switch in one shows in the other at once.
import { ref } from 'vue'
import { invoke } from '../api/bridge'
import { parseWidgetStates, platformOf, WIDGET_STATES_KEY, type Platform } from './registry'

export const widgetStates = ref<Record<string, boolean>>({})

export function currentPlatform(): Platform {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } }
  return platformOf(nav.userAgentData?.platform || navigator.platform || '')
}

// A read that overlaps a switch may answer with the map from before it: such an answer is
// dropped, so a reload racing a click never turns the switch back.
let changes = 0
let writing = 0

export async function loadWidgetStates(): Promise<Record<string, boolean>> {
  const seen = changes
  try {
    const stored = parseWidgetStates(await invoke<string | null>('get_ui_setting', { key: WIDGET_STATES_KEY }))
    if (seen === changes && !writing) widgetStates.value = stored
  } catch (e) {
    console.warn('get_ui_setting', e)
  }
  return widgetStates.value
}

// The whole map is written with the one change; a refused write puts the previous map back.
export async function setWidgetEnabled(id: string, enabled: boolean): Promise<boolean> {
  const before = widgetStates.value
  const next = { ...before, [id]: enabled }
  changes++
  writing++
  widgetStates.value = next
  try {
    await invoke('set_ui_setting', { key: WIDGET_STATES_KEY, value: JSON.stringify(next) })
    return true
  } catch (e) {
    console.warn('set_ui_setting', e)
    if (widgetStates.value === next) widgetStates.value = before
    return false
  } finally {
    writing--
    changes++
  }
}
