// Where the dashboard's cards sit: a grid of 12 columns and rows of 80 px. A saved entry keeps
// its place; a card without one takes the next place of two columns of six. Cards never float up:
// one that would cover an earlier card is pushed below it.
export const GRID_COLUMNS = 12

export interface CardPlace { id: string; x: number; y: number; w: number; h: number; locked: boolean }
interface Sized { id: string; minW: number; minH: number }

const int = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0, Math.round(v)) : null)

export function placeCards(widgets: Sized[], saved: unknown[]): CardPlace[] {
  const byId = new Map<string, Record<string, unknown>>()
  for (const e of saved) if (e && typeof e === 'object' && typeof (e as { id?: unknown }).id === 'string') byId.set((e as { id: string }).id, e as Record<string, unknown>)
  const placed: CardPlace[] = []
  widgets.forEach((wd, n) => {
    const e = byId.get(wd.id)
    const w = Math.min(GRID_COLUMNS, Math.max(wd.minW, int(e?.w) ?? wd.minW))
    const h = Math.max(wd.minH, int(e?.h) ?? wd.minH)
    const x0 = e ? int(e.x) : null
    const y0 = e ? int(e.y) : null
    const card: CardPlace = {
      id: wd.id,
      x: Math.min(GRID_COLUMNS - w, x0 ?? (n % 2) * 6),
      y: y0 ?? Math.floor(n / 2) * 4,
      w,
      h,
      locked: e?.locked === true,
    }
    placed.push(card)
  })
  return settle(placed)
}

const overlap = (a: CardPlace, b: CardPlace) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h

// Top to bottom, each card moves down until it covers none placed before it.
export function settle(cards: CardPlace[]): CardPlace[] {
  const order = cards.map((c, i) => ({ c: { ...c }, i })).sort((a, b) => a.c.y - b.c.y || a.c.x - b.c.x || a.i - b.i)
  const done: CardPlace[] = []
  for (const { c } of order) {
    for (let hit = done.find((d) => overlap(c, d)); hit; hit = done.find((d) => overlap(c, d))) c.y = hit.y + hit.h
    done.push(c)
  }
  const byId = new Map(done.map((c) => [c.id, c]))
  return cards.map((c) => byId.get(c.id)!)
}

// The stored form: id, x, y, locked when set; w and h only when they differ from 1 and from the
// card's minimum.
export function layoutEntries(cards: CardPlace[], widgets: Sized[]): Record<string, unknown>[] {
  const min = new Map(widgets.map((w) => [w.id, w]))
  return cards.map((c) => {
    const m = min.get(c.id)
    const e: Record<string, unknown> = { id: c.id, x: c.x, y: c.y }
    if (c.w !== 1 && c.w !== m?.minW) e.w = c.w
    if (c.h !== 1 && c.h !== m?.minH) e.h = c.h
    if (c.locked) e.locked = true
    return e
  })
}
