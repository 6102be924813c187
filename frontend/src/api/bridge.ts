// The page's only way to the back end: commands over POST /invoke/<name> and events over one
// server-sent event stream. The session cookie authenticates both; the browser adds the Origin.

export class CommandError extends Error {
  constructor(public readonly text: string) {
    super(text)
  }
}

export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let res: Response
  try {
    res = await fetch('/invoke/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    })
  } catch (e) {
    throw new CommandError('BRIDGE_UNREACHABLE|' + String(e))
  }
  const text = await res.text()
  let body: unknown = text
  try {
    body = text ? JSON.parse(text) : null
  } catch {
    /* a non-JSON answer stays text */
  }
  if (!res.ok) throw new CommandError(typeof body === 'string' ? body : JSON.stringify(body))
  return body as T
}

type Handler = (payload: unknown) => void
const handlers = new Map<string, Set<Handler>>()
let source: EventSource | null = null

function ensureSource() {
  if (source) return
  source = new EventSource('/events')
}

export function listen(event: string, fn: Handler): () => void {
  ensureSource()
  let set = handlers.get(event)
  if (!set) {
    set = new Set()
    handlers.set(event, set)
    source!.addEventListener(event, (e) => {
      let payload: unknown = null
      try {
        payload = JSON.parse((e as MessageEvent).data)
      } catch {
        payload = (e as MessageEvent).data
      }
      for (const h of handlers.get(event) ?? []) h(payload)
    })
  }
  set.add(fn)
  return () => set!.delete(fn)
}

// Subfolders of a folder for the in-page folder chooser (symlinks are not followed).
export interface FolderListing {
  path: string
  parent: string | null
  dirs: { name: string; path: string; hidden: boolean }[]
}
export async function listFolders(path: string): Promise<FolderListing> {
  const res = await fetch('/fs/list?path=' + encodeURIComponent(path), { credentials: 'same-origin' })
  const text = await res.text()
  if (!res.ok) throw new CommandError(text.startsWith('"') ? JSON.parse(text) : text)
  return JSON.parse(text) as FolderListing
}

// The bridge address of a local file (images, audio and video load from it).
export function localFileUrl(path: string): string {
  return '/local-file?path=' + encodeURIComponent(path)
}

// A local file's bytes, for the viewer.
export async function readLocalFile(path: string): Promise<ArrayBuffer> {
  const res = await fetch(localFileUrl(path), { credentials: 'same-origin' })
  if (!res.ok) {
    const text = await res.text()
    throw new CommandError(text.startsWith('"') ? JSON.parse(text) : text)
  }
  return res.arrayBuffer()
}

// A command whose argument is raw bytes (a picture to stage), with its own request headers.
export async function invokeRaw<T = unknown>(name: string, body: Blob | ArrayBuffer, headers: Record<string, string> = {}): Promise<T> {
  let res: Response
  try {
    res = await fetch('/invoke/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', ...headers },
      body,
      credentials: 'same-origin',
    })
  } catch (e) {
    throw new CommandError('BRIDGE_UNREACHABLE|' + String(e))
  }
  const text = await res.text()
  let parsed: unknown = text
  try {
    parsed = text ? JSON.parse(text) : null
  } catch {
    /* a non-JSON answer stays text */
  }
  if (!res.ok) throw new CommandError(typeof parsed === 'string' ? parsed : JSON.stringify(parsed))
  return parsed as T
}

// A channel a command reports on (its messages arrive as "channel:<id>" events on the stream);
// channel ids are decimal digits.
let channelSeq = 0
export function openChannel(onMessage: (payload: unknown) => void): { ref: string; close: () => void } {
  const id = String(Date.now() % 1e9) + String(++channelSeq)
  const close = listen('channel:' + id, onMessage)
  return { ref: '__CHANNEL__:' + id, close }
}
