// Texts from the back end are shown as text: only its own <mark> survives as markup.
export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}

const ENTITIES: Record<string, string> = { '&lt;': '<', '&gt;': '>', '&amp;': '&', '&quot;': '"', '&#39;': "'" }

// The back end may send its text entity-encoded: decoded first, so it is escaped once, not twice.
export function markedHtml(s: string): string {
  return s
    .split(/(<\/?mark>)/)
    .map((part) => (part === '<mark>' || part === '</mark>' ? part : escapeHtml(part.replace(/&(lt|gt|amp|quot|#39);/g, (e) => ENTITIES[e]))))
    .join('')
}

// Characters of the scripts written without spaces between words (CJK punctuation, kana,
// ideographs, full- and half-width forms), whose lines break inside words as often as between them.
const UNSPACED = /^[\u{2E80}-\u{9FFF}\u{F900}-\u{FAFF}\u{FE30}-\u{FE4F}\u{FF00}-\u{FFEF}\u{20000}-\u{3134F}]$/u

// Finds a lower-cased term in a lower-cased text from an index on: its index and length there, or
// -1. As the search reads such text, a single line break (spaces and tabs around it) may stand
// between two of the term's Chinese or Japanese characters ("地区" in "华东地\n区"), and a soft
// hyphen between any two ("paragraph" in "para\u00ADgraph").
export function termFinder(term: string): (lower: string, from: number) => [number, number] {
  const chars = [...term]
  let plain = ''
  let soft = ''
  let across = false
  chars.forEach((c, k) => {
    const piece = c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
    plain += piece
    soft += piece
    if (k + 1 < chars.length && UNSPACED.test(c) && UNSPACED.test(chars[k + 1])) {
      plain += '(?:[ \\t]*\\r?\\n[ \\t]*)?'
      soft += '(?:[ \\t]*\\r?\\n[ \\t]*)?'
      across = true
    }
    if (k + 1 < chars.length) soft += '\u00AD?'
  })
  const plainRe = across ? new RegExp(plain, 'g') : null
  const softRe = new RegExp(soft, 'g')
  let seen: string | null = null
  let hasSoft = false
  return (lower, from) => {
    if (lower !== seen) {
      seen = lower
      hasSoft = lower.includes('\u00AD')
    }
    const re = hasSoft ? softRe : plainRe
    if (!re) return [lower.indexOf(term, from), term.length]
    re.lastIndex = from
    const m = re.exec(lower)
    return m ? [m.index, m[0].length] : [-1, 0]
  }
}

const MARKERS: [string, string][] = [
  ['[_SYS_EMPTY_CONTENT_]', 'snippet.emptyContent'],
  ['[_SYS_CORRUPTED_]', 'snippet.corrupted'],
  ['[_SYS_WAITING_QUEUE_]', 'snippet.waitingQueue'],
  ['[_SYS_INDEX_UNAVAILABLE_]', 'snippet.indexUnavailable'],
  ['[_SYS_PREVIEW_TOO_LONG_]', 'snippet.previewTooLong'],
  ['[Content truncated: low-density machine-generated text]', 'snippet.truncatedLowDensity'],
]

export function snippetText(s: string | null | undefined, t: (k: string) => string): string {
  if (!s) return s ?? ''
  let out = s
  // The back end wraps its markers in <i>…</i>; the text shown in their place needs no wrapper.
  // Most snippets hold no marker: the catalogue is asked only for those present.
  for (const [marker, key] of MARKERS) if (out.includes(marker)) out = out.split('<i>' + marker + '</i>').join(t(key)).split(marker).join(t(key))
  return out
}

export function formatSize(n: number | null | undefined): string {
  if (n == null) return '-'
  const units = ['B', 'KB', 'MB', 'GB']
  let v = n
  let i = 0
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  // A no-break space: a narrow column never leaves the unit alone on a line.
  return (i === 0 ? String(v) : v.toFixed(1)) + '\u00a0' + units[i]
}

const dateCache = new Map<string, string>()
// Building a formatter costs far more than using one: one per locale serves every row.
const formatters = new Map<string, Intl.DateTimeFormat>()
function dateFormat(locale: string): Intl.DateTimeFormat {
  let f = formatters.get(locale)
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })
    formatters.set(locale, f)
  }
  return f
}
// A time as milliseconds: a number below 10^11 counts as seconds (up to the year 5138), else as
// milliseconds (from March 1973), so that a file a wrong clock dated past 2286 keeps its year.
// The dates shown and the list's sort both read numbers by it.
export function unixMillis(n: number): number {
  return n < 1e11 ? n * 1000 : n
}

// "YYYY-MM-DD hh:mm:ss[.f]" is a moment in UTC; any other text goes to the date parser, then is
// tried as a number; what still cannot be read stays as it is.
function moment(value: unknown): Date | null {
  const fromNumber = (n: number) => new Date(unixMillis(n))
  if (typeof value === 'number') return fromNumber(value)
  const s = String(value)
  if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/.test(s)) return new Date(s.replace(' ', 'T') + 'Z')
  const parsed = Date.parse(s)
  if (!Number.isNaN(parsed)) return new Date(parsed)
  return /^\s*-?\d+(\.\d+)?\s*$/.test(s) ? fromNumber(Number(s)) : null
}

function dateText(value: unknown, locale: string): string {
  const d = moment(value)
  return d && !Number.isNaN(d.getTime()) ? dateFormat(locale).format(d) : String(value)
}

export function formatDate(value: unknown, locale: string): string {
  if (value === null || value === undefined || value === '') return '-'
  const key = locale + '|' + String(value)
  const hit = dateCache.get(key)
  if (hit) return hit
  return keep(dateCache, 2000, 500, key, dateText(value, locale))
}

// A bounded cache: once full, its oldest entries make room.
function keep(cache: Map<string, string>, limit: number, drop: number, key: string, value: string): string {
  if (cache.size >= limit) {
    let n = 0
    for (const k of cache.keys()) {
      if (n++ >= drop) break
      cache.delete(k)
    }
  }
  cache.set(key, value)
  return value
}

// The rows' highlighted texts, made once: past 1000 texts the oldest 200 are dropped.
const markupCache = new Map<string, string>()
export function cachedMarkup(key: string, make: () => string): string {
  const hit = markupCache.get(key)
  if (hit !== undefined) return hit
  return keep(markupCache, 1000, 200, key, make())
}

// Words of the box: split at blanks, every run of CJK characters into single characters.
export function findTokens(text: string): string[] {
  const out: string[] = []
  for (const word of text.toLowerCase().split(/\s+/).filter(Boolean)) {
    for (const part of word.split(/([\u3400-\u9fff\uf900-\ufaff]+)/)) {
      if (!part) continue
      if (/^[\u3400-\u9fff\uf900-\ufaff]+$/.test(part)) out.push(...part)
      else out.push(part)
    }
  }
  return [...new Set(out)]
}
