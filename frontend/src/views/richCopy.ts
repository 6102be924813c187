// Copying from the viewer's text surfaces: pictures held as data URLs are tagged with a fresh marker
// while the page copies, and the back end then normalizes the tagged pictures on the clipboard.
import { invoke } from '../api/bridge'
import { errorText } from '../api/errors'

const ATTR = 'data-vornix-rich-copy'
const DATA_IMAGE = /^data:(image\/(png|jpeg|gif|webp|bmp|svg\+xml)|application\/octet-stream);base64,/i
let copies = 0
let pending: ReturnType<typeof setTimeout> | undefined

function imagesIn(range: Range): HTMLImageElement[] {
  const root = range.commonAncestorContainer
  const host = root instanceof Element ? root : root.parentElement
  if (!host) return []
  const all = host.tagName === 'IMG' ? [host as HTMLImageElement] : Array.from(host.querySelectorAll('img'))
  return all.filter((img) => range.intersectsNode(img) && DATA_IMAGE.test(img.getAttribute('src') ?? ''))
}

// Tags the pictures of the range for the copy now running; a newer copy supersedes a pending one.
export function tagRichImages(range: Range): Promise<void> {
  const images = imagesIn(range)
  if (!images.length) return Promise.resolve()
  const marker = `vornix-${++copies}-${Math.random().toString(36).slice(2, 10)}`
  for (const img of images) img.setAttribute(ATTR, marker)
  setTimeout(() => images.forEach((img) => img.getAttribute(ATTR) === marker && img.removeAttribute(ATTR)), 0)
  clearTimeout(pending)
  return new Promise((resolve, reject) => {
    pending = setTimeout(() => {
      invoke('normalize_rich_clipboard_images', { expectedMarker: marker, expectedImageCount: images.length }).then(
        () => resolve(),
        (e) => {
          // Where the back end cannot reach the clipboard at all, the browser's own copy stands.
          if (errorText(e).includes('RICH_CLIPBOARD_HTML_FORMAT_UNAVAILABLE')) {
            console.warn('rich clipboard unavailable', errorText(e))
            resolve()
          } else reject(e)
        },
      )
    }, 25)
  })
}

// Restores the kept selection and copies it as the page's own copy command does.
export async function copySelection(range: Range): Promise<void> {
  const sel = window.getSelection()
  if (!sel) throw new Error('no selection')
  sel.removeAllRanges()
  sel.addRange(range)
  let tagged: Promise<void> = Promise.resolve()
  // This copy is tagged here; the viewer's own keyboard-copy listener does not see it.
  const onCopy = (e: Event) => {
    e.stopImmediatePropagation()
    tagged = tagRichImages(range)
  }
  document.addEventListener('copy', onCopy, { once: true, capture: true })
  const ok = document.execCommand('copy')
  document.removeEventListener('copy', onCopy, { capture: true })
  if (!ok) throw new Error('the copy command was refused')
  await tagged
}
