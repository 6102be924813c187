// A numeric cell as a reader of the workbook sees it: dates and times as dates and times, percents
// as percents, other numbers without float noise. Only the kind of a number format is read, not
// its layout, so a date always shows as YYYY-MM-DD whatever order the workbook's locale uses.

export type CellFormat =
  | { kind: 'general' }
  | { kind: 'percent'; decimals: number }
  // `either`: a locale-dependent code that is a date in some locales and a time in others; a value
  // under one day is then taken as a time. `elapsed`: hours past 24 count on instead of wrapping.
  | { kind: 'datetime'; date: boolean; time: boolean; seconds: boolean; elapsed: boolean; either: boolean }

export const GENERAL: CellFormat = { kind: 'general' }

const dt = (date: boolean, time: boolean, seconds = false, extra: { elapsed?: boolean; either?: boolean } = {}): CellFormat =>
  ({ kind: 'datetime', date, time, seconds, elapsed: extra.elapsed ?? false, either: extra.either ?? false })

// Formats a workbook may use by id alone, without writing out their code.
const BUILT_IN = new Map<number, CellFormat>([
  [9, { kind: 'percent', decimals: 0 }], [10, { kind: 'percent', decimals: 2 }],
  [14, dt(true, false)], [15, dt(true, false)], [16, dt(true, false)], [17, dt(true, false)],
  [18, dt(false, true)], [19, dt(false, true, true)], [20, dt(false, true)], [21, dt(false, true, true)],
  [22, dt(true, true)], [45, dt(false, true, true)], [46, dt(false, true, true, { elapsed: true })], [47, dt(false, true, true)],
  // East-Asian ids, whose codes depend on the locale: dates in Chinese, Japanese and Korean, times for 32 and 33…
  ...[27, 28, 29, 30, 31, 36, 50, 51, 52, 53, 54, 57, 58].map((id): [number, CellFormat] => [id, dt(true, false)]),
  [32, dt(false, true)], [33, dt(false, true, true)],
  // …but Chinese makes these times of day where Japanese and Korean make them dates.
  [34, dt(true, true, false, { either: true })], [35, dt(true, true, true, { either: true })],
  [55, dt(true, true, false, { either: true })], [56, dt(true, true, true, { either: true })],
])

// The first section of a code with its literal text taken out: quoted text, escaped and padding
// characters, and bracketed colours, locales and conditions. Elapsed-time brackets ([h], [mm],
// [ss]) keep their letters, being part of the time.
function bareSection(code: string): { text: string; elapsed: boolean } {
  let text = ''
  let elapsed = false
  for (let i = 0; i < code.length; i++) {
    const ch = code[i]
    if (ch === ';') break
    if (ch === '"') {
      const end = code.indexOf('"', i + 1)
      if (end < 0) break
      i = end
    } else if (ch === '\\' || ch === '_' || ch === '*') {
      i++
    } else if (ch === '[') {
      const end = code.indexOf(']', i + 1)
      if (end < 0) break
      const inner = code.slice(i + 1, end)
      if (/^(h+|m+|s+)$/i.test(inner)) {
        text += inner
        elapsed = true
      }
      i = end
    } else {
      text += ch
    }
  }
  return { text: text.toLowerCase().replace(/general/g, ''), elapsed }
}

// What a cell style's number format makes of a number: `code` is the workbook's own code for the
// id, when it writes one.
export function numberFormat(id: number, code?: string | null): CellFormat {
  if (code == null || code === '') return BUILT_IN.get(id) ?? GENERAL
  const { text, elapsed } = bareSection(code)
  if (/[ymdhs]/.test(text)) {
    const time = /[hs]/.test(text)
    // A lone m is a month; next to an hour or a second it is minutes.
    const date = /[yd]/.test(text) || (!time && text.includes('m'))
    return dt(date, time, text.includes('s'), { elapsed: elapsed && !date })
  }
  const trimmed = text.trim()
  if (trimmed.endsWith('%')) {
    const m = /\.([0#?]*)/.exec(trimmed)
    return { kind: 'percent', decimals: Math.min(30, m ? m[1].length : 0) }
  }
  return GENERAL
}

// Stored values are plain decimal numbers; anything else (empty, hex, "Infinity") is not one.
const NUMERIC = /^-?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i

// Excel keeps 15 significant digits; the digits past them are binary noise.
const significant = (n: number): number => Number(n.toPrecision(15))

function generalText(text: string): string {
  if (!NUMERIC.test(text) || /^-?\d+$/.test(text)) return text
  return String(significant(Number(text)))
}

// Half away from zero on the first 15 significant digits, as a spreadsheet rounds (1.005 → 1.01,
// where toFixed gives 1.00).
function rounded(n: number, decimals: number): string {
  const [mantissa, exp] = Math.abs(n).toExponential(14).split('e')
  const scaled = Math.round(Number(`${mantissa}e${Number(exp) + decimals}`)) / 10 ** decimals
  return (Math.sign(n) * scaled).toFixed(decimals)
}

const pad = (n: number, width = 2): string => String(n).padStart(width, '0')
const DAY_SECONDS = 86400
const DAY_MS = DAY_SECONDS * 1000

// Day number of a serial as a calendar date. Excel's 1900 system counts a 29 February 1900 that
// never was (serial 60), so the days either side of it count from different epochs.
function dayText(days: number, date1904: boolean): string | null {
  if (!date1904 && days === 60) return '1900-02-29'
  const epoch = date1904 ? Date.UTC(1904, 0, 1) : days < 60 ? Date.UTC(1899, 11, 31) : Date.UTC(1899, 11, 30)
  const d = new Date(epoch + days * DAY_MS)
  const year = d.getUTCFullYear()
  if (!(year <= 9999)) return null
  return `${pad(year, 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`
}

function dateTimeText(serial: number, f: Extract<CellFormat, { kind: 'datetime' }>, date1904: boolean): string | null {
  const total = Math.round(serial * DAY_SECONDS)
  const days = Math.floor(total / DAY_SECONDS)
  const secs = total - days * DAY_SECONDS
  let showDate = f.date
  let showTime = f.time
  if (showTime && days === 0) showDate = false
  else if (f.either) showTime = false
  let out = ''
  if (showDate) {
    const d = dayText(days, date1904)
    if (d === null) return null
    out = d
  }
  if (showTime) {
    const hours = f.elapsed && !showDate ? Math.floor(total / 3600) : Math.floor(secs / 3600)
    const time = `${pad(hours)}:${pad(Math.floor(secs / 60) % 60)}` + (f.seconds ? `:${pad(secs % 60)}` : '')
    out = out ? `${out} ${time}` : time
  }
  return out
}

// The text a numeric cell shows under its format; a value the format cannot take (text in a
// date cell, a negative date, a date past 9999) is shown as stored.
export function formatNumber(text: string, format: CellFormat, date1904 = false): string {
  if (format.kind === 'general') return generalText(text)
  if (!NUMERIC.test(text)) return text
  const n = Number(text)
  if (format.kind === 'percent') return rounded(n * 100, format.decimals) + '%'
  if (n < 0) return text
  return dateTimeText(n, format, date1904) ?? text
}
