// The viewer's share of the behaviour log: 100 when a file is shown, 101 with the time it was
// shown when the viewer leaves it (for another file, or closing).
import { onBeforeUnmount, watch } from 'vue'
import { FILE_VIEWED, FILE_VIEW_LEFT, trackEvent } from './behavior'

export function useViewTracking(path: () => string) {
  let shown: { path: string; since: number } | null = null
  const leave = () => {
    if (shown) trackEvent(FILE_VIEW_LEFT, shown.path, { duration_ms: Math.max(0, Date.now() - shown.since) })
    shown = null
  }
  watch(
    path,
    (p) => {
      leave()
      if (!p) return
      shown = { path: p, since: Date.now() }
      trackEvent(FILE_VIEWED, p)
    },
    { immediate: true },
  )
  onBeforeUnmount(leave)
}
