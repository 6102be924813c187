// The knowledge views' plain parts: whether they are on, and how a related clue is worded.
import { lastSegment } from '../widgets/dom'

export interface Clue { id: number; display_alias: string; relation_type: string; explanation: unknown }
type Translate = (k: string, v?: Record<string, unknown>) => string

const STRONG = ['SESSION', 'OPEN']
const WEAK = ['STATIC', 'FILENAME_COOCCUR', 'PROJECT_CONTEXT']

export function groupClues(clues: Clue[]): { strong: Clue[]; weak: Clue[] } {
  return { strong: clues.filter((c) => STRONG.includes(c.relation_type)), weak: clues.filter((c) => WEAK.includes(c.relation_type)) }
}

// The explanation is a JSON text (or object) naming where the relation was seen.
export function clueExplanation(c: Clue, t: Translate): string {
  let ev: Record<string, unknown> | null = null
  if (c.explanation && typeof c.explanation === 'object') ev = c.explanation as Record<string, unknown>
  else if (typeof c.explanation === 'string') {
    try {
      const parsed = JSON.parse(c.explanation)
      if (parsed && typeof parsed === 'object') ev = parsed
    } catch {
      ev = null
    }
  }
  const str = (k: string) => (ev && typeof ev[k] === 'string' ? (ev[k] as string) : '')
  const fileName = str('file_name')
  const dirName = str('dir_name')
  const filePath = str('file_path')
  if (fileName && (str('source') === 'filename' || c.relation_type === 'FILENAME_COOCCUR')) return t('knowledge.clueTypeFilename') + ': ' + fileName
  if (dirName && (str('source') === 'path' || c.relation_type === 'PROJECT_CONTEXT')) return t('knowledge.clueTypeProject') + ': ' + dirName
  if (filePath) return t('knowledge.clueTypeSource') + ': ' + lastSegment(filePath)
  if (c.relation_type === 'SESSION') return t('knowledge.strongSession')
  if (c.relation_type === 'OPEN') return t('knowledge.strongOpen')
  return typeof c.explanation === 'string' ? c.explanation : ''
}

// An error in the catalogue's words when it has them (under `errors.`), else as it came.
export function knowledgeError(e: unknown, t: Translate, te: (k: string) => boolean): string {
  const text = e && typeof e === 'object' && 'text' in e ? String((e as { text: unknown }).text) : e instanceof Error ? e.message : String(e)
  return te('errors.' + text) ? t('errors.' + text) : text
}
