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

export async function loadWidgetStates(): Promise<Record<string, boolean>> {
  try {
    widgetStates.value = parseWidgetStates(await invoke<string | null>('get_ui_setting', { key: WIDGET_STATES_KEY }))
  } catch (e) {
    console.warn('get_ui_setting', e)
  }
  return widgetStates.value
}

// The whole map is written with the one change; a refused write puts the previous map back.
export async function setWidgetEnabled(id: string, enabled: boolean): Promise<boolean> {
  const before = widgetStates.value
  const next = { ...before, [id]: enabled }
  widgetStates.value = next
  try {
    await invoke('set_ui_setting', { key: WIDGET_STATES_KEY, value: JSON.stringify(next) })
    return true
  } catch (e) {
    console.warn('set_ui_setting', e)
    if (widgetStates.value === next) widgetStates.value = before
    return false
  }
}
