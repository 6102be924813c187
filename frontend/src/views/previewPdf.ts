// PDF pages drawn one at a time by pdf.js, its worker, CMaps, fonts and decoders served from the
// program's own embedded assets (vite.config.ts copies them to /pdfjs/).
import type { PDFDocumentProxy, RenderTask } from 'pdfjs-dist'
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'

const ASSETS = '/pdfjs/'
// One page never takes more canvas pixels than this, whatever the zoom and screen density.
export const MAX_PAGE_PIXELS = 8388608
export const CANVAS_LIMIT_BYTES = 33554432
export const ZOOM_MIN = 0.5
export const ZOOM_MAX = 3
export const ZOOM_STEP = 0.25

type PdfLib = typeof import('pdfjs-dist')
let lib: Promise<PdfLib> | null = null
function pdfjs(): Promise<PdfLib> {
  lib ??= import('pdfjs-dist').then((m) => {
    m.GlobalWorkerOptions.workerSrc = workerUrl
    return m
  })
  return lib
}

// An open document and the way to release it (its worker and memory).
export interface OpenPdf { doc: PDFDocumentProxy; close: () => void }

export async function openPdf(bytes: ArrayBuffer): Promise<OpenPdf> {
  const m = await pdfjs()
  const task = m.getDocument({
    data: new Uint8Array(bytes),
    cMapUrl: ASSETS + 'cmaps/',
    cMapPacked: true,
    standardFontDataUrl: ASSETS + 'standard_fonts/',
    wasmUrl: ASSETS + 'wasm/',
    iccUrl: ASSETS + 'iccs/',
    canvasMaxAreaInBytes: CANVAS_LIMIT_BYTES,
    enableXfa: false,
    stopAtErrors: false,
  })
  try {
    return { doc: await task.promise, close: () => void task.destroy() }
  } catch (e) {
    void task.destroy()
    throw e
  }
}

// A page's text: its items joined, a line end after items that end a line.
export async function pageText(doc: PDFDocumentProxy, n: number): Promise<string> {
  const content = await (await doc.getPage(n)).getTextContent()
  let out = ''
  for (const it of content.items) {
    if ('str' in it) out += it.str + (it.hasEOL ? '\n' : '')
  }
  return out
}

// The first page holding one of the terms (lower-cased); without terms the first page with text.
// 1 when no page qualifies.
export async function firstPageWith(doc: PDFDocumentProxy, terms: string[], stale: () => boolean): Promise<number> {
  for (let n = 1; n <= doc.numPages; n++) {
    if (stale()) return 1
    const text = (await pageText(doc, n)).toLowerCase()
    if (terms.length ? terms.some((t) => text.includes(t)) : text.trim() !== '') return n
    if (!terms.length) break
  }
  return 1
}

export function clampZoom(z: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z / ZOOM_STEP) * ZOOM_STEP))
}

// The canvas resolution factor: the screen's, lowered so that w × h × factor² stays within the cap.
export function resolutionFactor(dpr: number, w: number, h: number): number {
  const cap = Math.sqrt(MAX_PAGE_PIXELS / Math.max(1, w * h))
  return Math.min(dpr || 1, cap)
}

// Draws pages into one canvas and one text layer; a newer draw cancels the one still running.
export class PageDrawer {
  private task: RenderTask | null = null
  private drawSeq = 0

  async draw(doc: PDFDocumentProxy, n: number, canvas: HTMLCanvasElement, textLayer: HTMLElement, width: number, zoom: number, rotation: number): Promise<boolean> {
    const mine = ++this.drawSeq
    this.task?.cancel()
    this.task = null
    const m = await pdfjs()
    const page = await doc.getPage(n)
    const turn = (page.rotate + rotation) % 360
    const base = page.getViewport({ scale: 1, rotation: turn })
    const scale = (Math.max(1, width) / base.width) * zoom
    const vp = page.getViewport({ scale, rotation: turn })
    const ratio = resolutionFactor(window.devicePixelRatio, vp.width, vp.height)
    const off = document.createElement('canvas')
    off.width = Math.max(1, Math.floor(vp.width * ratio))
    off.height = Math.max(1, Math.floor(vp.height * ratio))
    const task = page.render({ canvas: off, viewport: vp, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined })
    this.task = task
    try {
      await task.promise
    } catch (e) {
      if (mine !== this.drawSeq || (e as { name?: string })?.name === 'RenderingCancelledException') return false
      throw e
    }
    if (mine !== this.drawSeq) return false
    canvas.width = off.width
    canvas.height = off.height
    canvas.style.width = `${Math.floor(vp.width)}px`
    canvas.style.height = `${Math.floor(vp.height)}px`
    canvas.getContext('2d')?.drawImage(off, 0, 0)
    textLayer.replaceChildren()
    textLayer.style.setProperty('--scale-factor', String(scale))
    textLayer.style.setProperty('--total-scale-factor', String(scale))
    const layer = new m.TextLayer({ textContentSource: page.streamTextContent({ includeMarkedContent: true, disableNormalization: true }), container: textLayer, viewport: vp })
    await layer.render()
    return mine === this.drawSeq
  }

  cancel() {
    this.drawSeq++
    this.task?.cancel()
    this.task = null
  }
}
