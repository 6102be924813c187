// Markdown shown safely: no scripts, styles or event attributes, remote images blocked, local
// images resolved by the back end, links never navigate the page.
import DOMPurify from 'dompurify'

const REMOVED_TAGS = ['style', 'script', 'iframe', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'meta', 'link', 'base', 'audio', 'video', 'source', 'track', 'picture', 'canvas']
const REMOVED_ATTRS = ['style', 'srcdoc', 'srcset', 'poster', 'background']
const IMAGE_TYPES = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico'])

export type ImageClass = 'remote' | 'local' | 'empty_src' | 'unsupported_image_src' | 'invalid_encoded_path' | 'unsafe_relative_path' | 'unsupported_image_type'

export function classifyImage(src: string): ImageClass {
  const s = src.trim()
  if (!s) return 'empty_src'
  if (s.startsWith('//') || /^https?:/i.test(s)) return 'remote'
  if (/^[a-z][a-z0-9+.-]*:/i.test(s) || s.startsWith('/') || s.startsWith('\\') || s.includes('?') || s.includes('#')) return 'unsupported_image_src'
  let decoded: string
  try {
    decoded = decodeURIComponent(s)
  } catch {
    return 'invalid_encoded_path'
  }
  const segments = decoded.split(/[\\/]/).filter((x) => x !== '' && x !== '.')
  if (!segments.length || segments.some((x) => x === '..' || x.includes(':'))) return 'unsafe_relative_path'
  const ext = /\.([^.]+)$/.exec(segments[segments.length - 1])?.[1]?.toLowerCase() ?? ''
  return IMAGE_TYPES.has(ext) ? 'local' : 'unsupported_image_type'
}

export function sanitizeMarkdownHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: REMOVED_TAGS, FORBID_ATTR: REMOVED_ATTRS, ALLOW_DATA_ATTR: false }) as string
}

// Images become placeholders or wait for resolve(); links keep only what is safe to follow.
export function prepareMarkdownDom(root: ParentNode, labels: { remote: string; blocked: string }): { img: HTMLImageElement; src: string }[] {
  const pending: { img: HTMLImageElement; src: string }[] = []
  for (const img of Array.from(root.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? ''
    for (const a of ['src', 'srcset', 'poster', 'background']) img.removeAttribute(a)
    const kind = classifyImage(src)
    if (kind === 'local') {
      img.setAttribute('loading', 'lazy')
      img.setAttribute('decoding', 'async')
      pending.push({ img, src })
    } else {
      img.replaceWith(placeholder(img, src, kind === 'remote' ? labels.remote : labels.blocked, kind))
    }
  }
  for (const a of Array.from(root.querySelectorAll('a'))) {
    a.removeAttribute('target')
    a.removeAttribute('rel')
    const href = a.getAttribute('href') ?? ''
    if (/^#./.test(href)) a.dataset.link = 'anchor'
    else if (/^https?:\/\//i.test(href)) a.dataset.link = 'external'
    else {
      a.removeAttribute('href')
      a.dataset.link = 'blocked'
      a.setAttribute('aria-disabled', 'true')
      a.classList.add('blocked-link')
    }
  }
  return pending
}

export function placeholder(img: HTMLImageElement, src: string, label: string, reason: string): HTMLElement {
  const span = document.createElement('span')
  span.className = 'image-placeholder'
  span.dataset.reason = reason
  span.textContent = label
  span.title = [img.getAttribute('alt') ?? '', src].filter(Boolean).join('\n')
  return span
}
