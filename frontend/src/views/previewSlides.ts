// Slides drawn as positioned boxes: text boxes, tables and pictures at their place on the slide,
// placeholders placed by their layout or master. Slide text is put in as text nodes, never as
// markup, so a crafted deck cannot add elements to the page. Charts are drawn from their cached
// values; embedded PDFs are not drawn.
import JSZip from 'jszip'
import { REL_NS, byLocal, readPart, resolvePartPath } from './ooxml'
import { drawChart, readChart } from './previewChart'
import { type Box, type Placeholder, inheritedBox } from './slidePlaceholders'

const EMU_PER_PX = 9525
export const SLIDE_BATCH = 4

export interface SlideDeck {
  width: number
  height: number
  slides: SlidePart[]
  close: () => void
}
interface SlidePart { path: string; text: string }

const child = (el: Element, name: string): Element | undefined => Array.from(el.children).find((c) => c.localName === name)
// A relationship attribute (r:id, r:embed), told apart from a plain attribute of the same name.
const relAttr = (el: Element | undefined, name: string): string | null => el?.getAttributeNS(REL_NS, name) ?? null
const attr = (el: Element | undefined, name: string): string | null => el?.getAttribute(name) ?? null

const relsOf = (path: string) => {
  const parts = path.split('/')
  const file = parts.pop()
  return [...parts, '_rels', file + '.rels'].join('/')
}

class Package {
  private urls: string[] = []
  constructor(private zip: JSZip) {}
  xml(path: string): Promise<Document | null> {
    return readPart(this.zip, path)
  }
  async rels(path: string): Promise<Map<string, string>> {
    const doc = await this.xml(relsOf(path))
    const map = new Map<string, string>()
    for (const r of doc ? byLocal(doc, 'Relationship') : []) {
      if (r.getAttribute('TargetMode') === 'External') continue
      map.set(r.getAttribute('Id') ?? '', resolvePartPath(path, r.getAttribute('Target') ?? ''))
    }
    return map
  }
  async blobUrl(path: string): Promise<string | null> {
    const f = this.zip.file(path)
    if (!f || !/\.(png|jpe?g|gif|bmp|webp|svg)$/i.test(path)) return null
    const type = /\.svg$/i.test(path) ? 'image/svg+xml' : 'image/' + (path.split('.').pop() ?? 'png').toLowerCase().replace('jpg', 'jpeg')
    const url = URL.createObjectURL(new Blob([await f.async('uint8array')], { type }))
    this.urls.push(url)
    return url
  }
  close() {
    for (const u of this.urls) URL.revokeObjectURL(u)
    this.urls = []
  }
}

function xfrm(el: Element): Box | null {
  const x = child(child(el, 'spPr') ?? child(el, 'grpSpPr') ?? el, 'xfrm')
  const off = x && child(x, 'off')
  const ext = x && child(x, 'ext')
  if (!off || !ext) return null
  return { x: Number(off.getAttribute('x')) || 0, y: Number(off.getAttribute('y')) || 0, w: Number(ext.getAttribute('cx')) || 0, h: Number(ext.getAttribute('cy')) || 0 }
}

// A group's children are placed in its own child space, mapped onto the group's box.
type Map2 = (b: Box) => Box
function groupMap(grp: Element, outer: Map2): Map2 {
  const x = child(child(grp, 'grpSpPr') ?? grp, 'xfrm')
  const off = x && child(x, 'off'), ext = x && child(x, 'ext'), chOff = x && child(x, 'chOff'), chExt = x && child(x, 'chExt')
  if (!off || !ext || !chOff || !chExt) return outer
  const n = (e: Element, a: string) => Number(e.getAttribute(a)) || 0
  const sx = n(chExt, 'cx') ? n(ext, 'cx') / n(chExt, 'cx') : 1
  const sy = n(chExt, 'cy') ? n(ext, 'cy') / n(chExt, 'cy') : 1
  return (b) => outer({ x: n(off, 'x') + (b.x - n(chOff, 'x')) * sx, y: n(off, 'y') + (b.y - n(chOff, 'y')) * sy, w: b.w * sx, h: b.h * sy })
}

function placeholderOf(sp: Element): { type: string; idx: string } | null {
  const ph = byLocal(sp, 'ph')[0]
  return ph ? { type: ph.getAttribute('type') ?? 'body', idx: ph.getAttribute('idx') ?? '' } : null
}

async function placeholders(pkg: Package, path: string): Promise<Placeholder[]> {
  const doc = await pkg.xml(path)
  const out: Placeholder[] = []
  for (const sp of doc ? byLocal(doc, 'sp') : []) {
    const ph = placeholderOf(sp)
    const box = xfrm(sp)
    if (ph && box) out.push({ ...ph, box })
  }
  return out
}

// All text of a slide, paragraphs on their own lines (for finding the slide of a search word).
function slideText(doc: Document): string {
  return byLocal(doc, 'p')
    .filter((p) => p.namespaceURI?.includes('drawingml'))
    .map((p) => byLocal(p, 't').map((t) => t.textContent ?? '').join(''))
    .join('\n')
}

export async function openDeck(bytes: ArrayBuffer): Promise<SlideDeck & { pkg: Package }> {
  const zip = await JSZip.loadAsync(bytes)
  const pkg = new Package(zip)
  const pres = await pkg.xml('ppt/presentation.xml')
  if (!pres) throw new Error('not a presentation')
  const size = byLocal(pres, 'sldSz')[0]
  const width = Number(size?.getAttribute('cx')) || 12192000
  const height = Number(size?.getAttribute('cy')) || 6858000
  const rels = await pkg.rels('ppt/presentation.xml')
  const slides: SlidePart[] = []
  for (const id of byLocal(pres, 'sldId')) {
    const path = rels.get(relAttr(id, 'id') ?? '')
    const doc = path ? await pkg.xml(path) : null
    if (path && doc) slides.push({ path, text: slideText(doc) })
  }
  return { width, height, slides, pkg, close: () => pkg.close() }
}

function textBody(body: Element, scale: number, into: HTMLElement) {
  for (const p of Array.from(body.children).filter((c) => c.localName === 'p')) {
    const para = document.createElement('div')
    para.className = 'slide-para'
    const algn = attr(child(p, 'pPr'), 'algn')
    if (algn === 'ctr') para.style.textAlign = 'center'
    else if (algn === 'r') para.style.textAlign = 'right'
    for (const r of Array.from(p.children)) {
      if (r.localName === 'br') {
        para.appendChild(document.createElement('br'))
        continue
      }
      if (r.localName !== 'r' && r.localName !== 'fld') continue
      const span = document.createElement('span')
      span.textContent = child(r, 't')?.textContent ?? ''
      const pr = child(r, 'rPr')
      const sz = Number(pr?.getAttribute('sz')) || 1800
      span.style.fontSize = `${((sz / 100) * 96 / 72) * scale}px`
      if (pr?.getAttribute('b') === '1') span.style.fontWeight = '600'
      if (pr?.getAttribute('i') === '1') span.style.fontStyle = 'italic'
      const color = byLocal(pr ?? r, 'srgbClr')[0]?.getAttribute('val')
      if (color && /^[0-9A-Fa-f]{6}$/.test(color)) span.style.color = '#' + color
      para.appendChild(span)
    }
    if (!para.childNodes.length) para.appendChild(document.createElement('br'))
    into.appendChild(para)
  }
}

function place(el: HTMLElement, box: Box, scale: number) {
  el.style.left = `${(box.x / EMU_PER_PX) * scale}px`
  el.style.top = `${(box.y / EMU_PER_PX) * scale}px`
  el.style.width = `${(box.w / EMU_PER_PX) * scale}px`
  el.style.height = `${(box.h / EMU_PER_PX) * scale}px`
}

// Draws one slide into `into` at `scale` screen pixels per slide pixel.
export async function drawSlide(deck: SlideDeck & { pkg: Package }, index: number, scale: number, into: HTMLElement) {
  const { pkg } = deck
  const part = deck.slides[index]
  const doc = await pkg.xml(part.path)
  if (!doc) return
  const rels = await pkg.rels(part.path)
  const layoutPath = [...rels.values()].find((p) => p.includes('slideLayouts/'))
  const layout = layoutPath ? await placeholders(pkg, layoutPath) : []
  const masterPath = layoutPath ? [...(await pkg.rels(layoutPath)).values()].find((p) => p.includes('slideMasters/')) : undefined
  const master = masterPath ? await placeholders(pkg, masterPath) : []
  const inherited = (ph: { type: string; idx: string }): Box | null => inheritedBox(ph, [layout, master])
  into.style.width = `${(deck.width / EMU_PER_PX) * scale}px`
  into.style.height = `${(deck.height / EMU_PER_PX) * scale}px`
  const tree = byLocal(doc, 'spTree')[0]
  if (!tree) return
  const walk = async (parent: Element, map: Map2) => {
    for (const el of Array.from(parent.children)) {
      if (el.localName === 'grpSp') {
        await walk(el, groupMap(el, map))
        continue
      }
      const ph = placeholderOf(el)
      const own = xfrm(el)
      const box = own ? map(own) : ph ? inherited(ph) : null
      if (!box) continue
      if (el.localName === 'sp') {
        const body = child(el, 'txBody')
        if (!body) continue
        const div = document.createElement('div')
        div.className = 'slide-shape'
        place(div, box, scale)
        textBody(body, scale, div)
        into.appendChild(div)
      } else if (el.localName === 'pic') {
        const embed = relAttr(byLocal(el, 'blip')[0], 'embed')
        const url = embed ? await pkg.blobUrl(rels.get(embed) ?? '') : null
        if (!url) continue
        const img = document.createElement('img')
        img.className = 'slide-shape'
        img.alt = ''
        img.src = url
        place(img, box, scale)
        into.appendChild(img)
      } else if (el.localName === 'graphicFrame') {
        const chartRef = byLocal(el, 'chart').find((c) => relAttr(c, 'id'))
        const chartPath = chartRef ? rels.get(relAttr(chartRef, 'id') ?? '') : undefined
        const chartDoc = chartPath ? await pkg.xml(chartPath) : null
        const chart = chartDoc ? readChart(chartDoc) : null
        if (chart) {
          const div = document.createElement('div')
          div.className = 'slide-shape'
          place(div, box, scale)
          div.appendChild(drawChart(chart, (box.w / EMU_PER_PX) * scale, (box.h / EMU_PER_PX) * scale))
          into.appendChild(div)
          continue
        }
        const tbl = byLocal(el, 'tbl')[0]
        if (!tbl) continue
        const div = document.createElement('div')
        div.className = 'slide-shape'
        place(div, box, scale)
        const table = document.createElement('table')
        table.className = 'slide-table'
        for (const tr of byLocal(tbl, 'tr')) {
          const row = table.insertRow()
          for (const tc of byLocal(tr, 'tc')) {
            const cell = row.insertCell()
            const body = child(tc, 'txBody')
            if (body) textBody(body, scale, cell)
          }
        }
        div.appendChild(table)
        into.appendChild(div)
      }
    }
  }
  await walk(tree, (b) => b)
}

export function slidesWith(deck: SlideDeck, terms: string[]): number[] {
  const out: number[] = []
  deck.slides.forEach((s, i) => {
    const text = s.text.toLowerCase()
    if (terms.some((t) => text.includes(t))) out.push(i)
  })
  return out
}
