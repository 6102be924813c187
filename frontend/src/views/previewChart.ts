// Charts of a slide, drawn as SVG from the values the chart part caches: bar and column charts,
// lines and areas, pies and doughnuts. Labels go in as text nodes, never as markup.
const SVG_NS = 'http://www.w3.org/2000/svg'
const PALETTE = ['#4472c4', '#ed7d31', '#a5a5a5', '#ffc000', '#5b9bd5', '#70ad47', '#264478', '#9e480e']

export interface ChartSeries { name: string; values: number[] }
export interface ChartData { kind: 'bar' | 'column' | 'line' | 'area' | 'pie'; title: string; categories: string[]; series: ChartSeries[] }

const kids = (el: Element | undefined, name: string) => (el ? Array.from(el.children).filter((c) => c.localName === name) : [])
const kid = (el: Element | undefined, name: string) => kids(el, name)[0]

// The cached points of a reference (strRef/numRef) or literal (strLit/numLit), in index order.
function points(el: Element | undefined): string[] {
  if (!el) return []
  const cache = kid(kid(el, 'strRef'), 'strCache') ?? kid(kid(el, 'numRef'), 'numCache') ?? kid(el, 'strLit') ?? kid(el, 'numLit')
  const out: string[] = []
  for (const pt of kids(cache, 'pt')) {
    const i = Number(pt.getAttribute('idx'))
    if (Number.isInteger(i) && i >= 0 && i < 10000) out[i] = kid(pt, 'v')?.textContent ?? ''
  }
  return Array.from(out, (v) => v ?? '')
}

const textOf = (el: Element | undefined) => (el ? Array.from(el.getElementsByTagNameNS('*', 't')).map((t) => t.textContent ?? '').join('') : '')

export function readChart(doc: Document): ChartData | null {
  const chart = doc.getElementsByTagNameNS('*', 'chart')[0]
  const plot = kid(chart, 'plotArea')
  if (!plot) return null
  const kinds: [string, ChartData['kind']][] = [['barChart', 'column'], ['bar3DChart', 'column'], ['lineChart', 'line'], ['line3DChart', 'line'], ['areaChart', 'area'], ['pieChart', 'pie'], ['pie3DChart', 'pie'], ['doughnutChart', 'pie']]
  for (const [name, base] of kinds) {
    const group = kid(plot, name)
    if (!group) continue
    const kind = base === 'column' && kid(group, 'barDir')?.getAttribute('val') === 'bar' ? 'bar' : base
    const sers = kids(group, 'ser')
    const categories = points(kid(sers[0], 'cat'))
    const series = sers.map((s, i) => ({
      name: points(kid(s, 'tx'))[0] || textOf(kid(s, 'tx')) || `Series ${i + 1}`,
      values: points(kid(s, 'val')).map((v) => (Number.isFinite(Number(v)) ? Number(v) : 0)),
    }))
    if (!series.length) return null
    return { kind, title: textOf(kid(chart, 'title')), categories, series }
  }
  return null
}

function el<K extends keyof SVGElementTagNameMap>(name: K, attrs: Record<string, string | number>, text?: string): SVGElementTagNameMap[K] {
  const node = document.createElementNS(SVG_NS, name)
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v))
  if (text !== undefined) node.textContent = text
  return node
}

export function drawChart(data: ChartData, width: number, height: number): SVGSVGElement {
  const svg = el('svg', { width, height, viewBox: `0 0 ${width} ${height}`, class: 'slide-chart', role: 'img' })
  const font = Math.max(8, Math.min(14, height / 18))
  const top = data.title ? font * 2 : font / 2
  if (data.title) svg.appendChild(el('text', { x: width / 2, y: font * 1.3, 'text-anchor': 'middle', 'font-size': font * 1.2, 'font-weight': 600 }, data.title))
  const legend = font * 1.6
  const area = { x: font * 3, y: top, w: Math.max(1, width - font * 4), h: Math.max(1, height - top - font * 2 - legend) }
  data.series.forEach((s, i) => {
    const x = area.x + i * (width / Math.max(1, data.series.length))
    svg.appendChild(el('rect', { x, y: height - legend * 0.8, width: font * 0.8, height: font * 0.8, fill: PALETTE[i % PALETTE.length] }))
    svg.appendChild(el('text', { x: x + font, y: height - legend * 0.8 + font * 0.75, 'font-size': font }, s.name))
  })
  if (data.kind === 'pie') {
    const values = data.series[0].values.map((v) => Math.max(0, v))
    const sum = values.reduce((a, b) => a + b, 0) || 1
    const r = Math.min(area.w, area.h) / 2
    const cx = area.x + area.w / 2, cy = area.y + area.h / 2
    let angle = -Math.PI / 2
    values.forEach((v, i) => {
      const next = angle + (v / sum) * Math.PI * 2
      const large = next - angle > Math.PI ? 1 : 0
      const p = (a: number) => `${cx + r * Math.cos(a)} ${cy + r * Math.sin(a)}`
      const d = values.length === 1 ? `M ${cx - r} ${cy} a ${r} ${r} 0 1 0 ${2 * r} 0 a ${r} ${r} 0 1 0 ${-2 * r} 0` : `M ${cx} ${cy} L ${p(angle)} A ${r} ${r} 0 ${large} 1 ${p(next)} Z`
      const slice = el('path', { d, fill: PALETTE[i % PALETTE.length], class: 'chart-slice' })
      slice.appendChild(el('title', {}, `${data.categories[i] ?? ''}: ${v}`))
      svg.appendChild(slice)
      angle = next
    })
    return svg
  }
  const all = data.series.flatMap((s) => s.values)
  const max = Math.max(0, ...all), min = Math.min(0, ...all)
  const span = max - min || 1
  const count = Math.max(1, data.categories.length, ...data.series.map((s) => s.values.length))
  const horizontal = data.kind === 'bar'
  const along = horizontal ? area.h : area.w
  const across = horizontal ? area.w : area.h
  const slot = along / count
  const zero = ((0 - min) / span) * across
  svg.appendChild(el('line', horizontal ? { x1: area.x + zero, y1: area.y, x2: area.x + zero, y2: area.y + area.h, stroke: '#888' } : { x1: area.x, y1: area.y + area.h - zero, x2: area.x + area.w, y2: area.y + area.h - zero, stroke: '#888' }))
  for (let c = 0; c < count; c++) {
    const label = data.categories[c] ?? ''
    if (label)
      svg.appendChild(horizontal ? el('text', { x: area.x - 4, y: area.y + slot * (c + 0.5), 'text-anchor': 'end', 'font-size': font }, label) : el('text', { x: area.x + slot * (c + 0.5), y: area.y + area.h + font * 1.2, 'text-anchor': 'middle', 'font-size': font }, label))
  }
  data.series.forEach((s, i) => {
    const color = PALETTE[i % PALETTE.length]
    const at = (v: number) => ((v - min) / span) * across
    if (data.kind === 'line' || data.kind === 'area') {
      const pts = s.values.map((v, c) => [area.x + slot * (c + 0.5), area.y + area.h - at(v)])
      const d = pts.map(([x, y], k) => `${k ? 'L' : 'M'} ${x} ${y}`).join(' ')
      if (data.kind === 'area' && pts.length)
        svg.appendChild(el('path', { d: `${d} L ${pts[pts.length - 1][0]} ${area.y + area.h - zero} L ${pts[0][0]} ${area.y + area.h - zero} Z`, fill: color, opacity: 0.5, class: 'chart-area' }))
      svg.appendChild(el('path', { d, fill: 'none', stroke: color, 'stroke-width': 2, class: 'chart-line' }))
      return
    }
    const band = (slot * 0.8) / data.series.length
    s.values.forEach((v, c) => {
      const start = slot * c + slot * 0.1 + band * i
      const a = at(v), lo = Math.min(a, zero), len = Math.abs(a - zero)
      const bar = horizontal
        ? el('rect', { x: area.x + lo, y: area.y + start, width: len, height: band, fill: color, class: 'chart-bar' })
        : el('rect', { x: area.x + start, y: area.y + area.h - lo - len, width: band, height: len, fill: color, class: 'chart-bar' })
      bar.appendChild(el('title', {}, `${s.name} · ${data.categories[c] ?? ''}: ${v}`))
      svg.appendChild(bar)
    })
  })
  return svg
}
