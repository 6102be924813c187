// Failures arrive as texts that start with an upper-case code ("CODE|k=v" or "CODE: message").
export function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'text' in e) return String((e as { text: string }).text)
  if (e instanceof Error) return e.message
  return String(e)
}

export function errorCode(e: unknown): string {
  let t = errorText(e).trim()
  if (t.startsWith('Error: ')) t = t.slice(7)
  const m = /^([A-Z][A-Z0-9_]*)/.exec(t)
  return m ? m[1] : ''
}
