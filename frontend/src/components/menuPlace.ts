// A menu opened at the pointer stays inside the window. Its height is taken as count × 42 + 20 px
// (at most 420); a window shorter than that scrolls the menu itself.
export function menuPlace(x: number, y: number, count: number, width = 236): { left: string; top: string } {
  const h = Math.min(count * 42 + 20, 420)
  const left = Math.min(Math.max(8, x), window.innerWidth - width - 8)
  const top = Math.min(Math.max(8, y), window.innerHeight - h - 8)
  return { left: Math.max(8, left) + 'px', top: Math.max(8, top) + 'px' }
}
