import { reactive } from 'vue'

// The shell's toast: one at a time, at the top of the window. A new one replaces the shown one and
// starts its time again.
export const TOAST_MS = 3500
export const toastState = reactive({ text: '', title: '', shown: false })
let timer: number | undefined

export function showToast(text: string, title = '') {
  if (!text) return
  toastState.text = text
  toastState.title = title
  toastState.shown = true
  window.clearTimeout(timer)
  timer = window.setTimeout(closeToast, TOAST_MS)
}

export function closeToast() {
  window.clearTimeout(timer)
  timer = undefined
  toastState.shown = false
}
