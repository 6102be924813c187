// Workbooks read as plain tables: the first sheets, their first row as headers and the rows after
// it. Text cells show their text; numeric cells read as their style's number format shows them
// (a date, a time, a percent), not as the stored serial or binary float.
import JSZip from 'jszip'
import { REL_NS, byLocal, readPart, resolvePartPath } from './ooxml'
import { GENERAL, formatNumber, numberFormat, type CellFormat } from './sheetFormat'

export interface SheetTable { name: string; rows: string[][] }

export const MAX_SHEETS = 5
export const MAX_BODY_ROWS = 100
const MAX_COLUMNS = 256

// Text of a shared or inline string: its runs, without phonetic guides.
function stringText(si: Element): string {
  let out = ''
  for (const t of byLocal(si, 't')) {
    if (t.parentElement && t.parentElement.localName === 'rPh') continue
    out += t.textContent ?? ''
  }
  return out
}

// "AB12" → column 27 (0-based), row 12; null for a malformed reference.
export function cellRef(ref: string): { col: number; row: number } | null {
  const m = /^([A-Z]{1,3})(\d+)$/.exec(ref)
  if (!m) return null
  let col = 0
  for (const ch of m[1]) col = col * 26 + (ch.charCodeAt(0) - 64)
  return { col: col - 1, row: Number(m[2]) }
}

// The number format of each cell style, by the style's index. Without a readable styles part
// every number is shown as General: a damaged style must not cost the preview.
async function readCellFormats(zip: JSZip): Promise<CellFormat[]> {
  try {
    const doc = await readPart(zip, 'xl/styles.xml')
    const xfs = doc ? byLocal(doc, 'cellXfs')[0] : undefined
    if (!doc || !xfs) return []
    const codes = new Map<number, string>()
    for (const f of byLocal(doc, 'numFmt')) codes.set(Number(f.getAttribute('numFmtId')), f.getAttribute('formatCode') ?? '')
    // Direct children only: cellStyleXfs holds xf elements of its own.
    return Array.from(xfs.children)
      .filter((xf) => xf.localName === 'xf')
      .map((xf) => {
        const id = Number(xf.getAttribute('numFmtId') ?? 0)
        return numberFormat(id, codes.get(id))
      })
  } catch {
    return []
  }
}

export async function readWorkbook(bytes: ArrayBuffer): Promise<SheetTable[]> {
  const zip = await JSZip.loadAsync(bytes)
  const book = await readPart(zip, 'xl/workbook.xml')
  if (!book) throw new Error('not a workbook')
  const rels = await readPart(zip, 'xl/_rels/workbook.xml.rels')
  const targets = new Map<string, string>()
  for (const r of rels ? byLocal(rels, 'Relationship') : []) targets.set(r.getAttribute('Id') ?? '', r.getAttribute('Target') ?? '')
  const shared: string[] = []
  const sst = await readPart(zip, 'xl/sharedStrings.xml')
  if (sst) for (const si of byLocal(sst, 'si')) shared.push(stringText(si))
  const formats = await readCellFormats(zip)
  const date1904 = /^(1|true)$/.test(byLocal(book, 'workbookPr')[0]?.getAttribute('date1904') ?? '')

  const sheets: SheetTable[] = []
  for (const s of byLocal(book, 'sheet').slice(0, MAX_SHEETS)) {
    const target = targets.get(s.getAttributeNS(REL_NS, 'id') ?? '')
    const doc = target ? await readPart(zip, resolvePartPath('xl/workbook.xml', target)) : null
    const rows: string[][] = []
    if (doc) {
      let next = 1
      for (const row of byLocal(doc, 'row')) {
        const r = Number(row.getAttribute('r')) || next
        next = r + 1
        if (r > MAX_BODY_ROWS + 1) break
        const cells: string[] = []
        let col = 0
        for (const c of byLocal(row, 'c')) {
          const at = cellRef(c.getAttribute('r') ?? '')
          col = at ? at.col : col
          if (col >= MAX_COLUMNS) break
          const type = c.getAttribute('t')
          const v = byLocal(c, 'v')[0]?.textContent ?? ''
          let text: string
          if (type === 's') text = shared[Number(v)] ?? ''
          else if (type === 'inlineStr') text = byLocal(c, 'is')[0] ? stringText(byLocal(c, 'is')[0]) : ''
          else if (type === 'b') text = v === '1' ? 'TRUE' : v === '0' ? 'FALSE' : v
          else if (type === null || type === 'n') text = formatNumber(v, formats[Number(c.getAttribute('s') ?? 0)] ?? GENERAL, date1904)
          else text = v
          while (cells.length < col) cells.push('')
          cells[col] = text
          col++
        }
        while (rows.length < r - 1) rows.push([])
        rows[r - 1] = cells
      }
    }
    const width = rows.reduce((w, r) => Math.max(w, r.length), 0)
    sheets.push({ name: s.getAttribute('name') ?? `Sheet${sheets.length + 1}`, rows: rows.map((r) => [...r, ...Array(width - r.length).fill('')]) })
  }
  return sheets
}
