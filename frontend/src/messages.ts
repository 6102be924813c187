// The one application message dialog: screens ask through window events and get one answer each.
export interface MessageRequest {
  text: string
  title?: string
  kind?: 'success' | 'error' | 'info' | 'warning'
  mode?: 'message' | 'confirm'
  confirmLabel?: string
  cancelLabel?: string
  resultEvent: string
}

function resultName(): string {
  const id = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}:${Math.random()}`
  return 'app-dialog-result:' + id
}

function ask(req: Omit<MessageRequest, 'resultEvent'>): Promise<boolean> {
  const resultEvent = resultName()
  return new Promise((resolve) => {
    window.addEventListener(resultEvent, (e) => resolve(Boolean((e as CustomEvent).detail?.confirmed)), { once: true })
    window.dispatchEvent(new CustomEvent('show-app-message-dialog', { detail: { ...req, resultEvent } }))
  })
}

export function showMessage(text: string, title = '', kind: MessageRequest['kind'] = 'info'): Promise<void> {
  return ask({ text, title, kind, mode: 'message' }).then(() => undefined)
}

export function confirmMessage(text: string, opts: { title?: string; kind?: MessageRequest['kind']; confirmLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
  return ask({ text, title: opts.title ?? '', kind: opts.kind ?? 'warning', mode: 'confirm', confirmLabel: opts.confirmLabel, cancelLabel: opts.cancelLabel })
}
