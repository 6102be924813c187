// Where a slide's placeholder without a position of its own is drawn: at the layout's (then the
// master's) placeholder of the same index, else of the same type. An index names one
// placeholder; a type ("body") is shared by several, so it only decides when no index matches.
export interface Box { x: number; y: number; w: number; h: number }
export interface Placeholder { type: string; idx: string; box: Box }

export function inheritedBox(ph: { type: string; idx: string }, lists: Placeholder[][]): Box | null {
  for (const list of lists) {
    const hit = (ph.idx ? list.find((l) => l.idx === ph.idx) : undefined) ?? list.find((l) => l.type === ph.type)
    if (hit) return hit.box
  }
  return null
}
