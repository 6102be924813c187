// Selection rules of the tag and directory filters: a node always moves with its descendants.
export interface TreeNode {
  id: number | string
  name: string
  parent_id: number | string | null
  children?: TreeNode[]
  i18n_key?: string | null
  file_count?: number
}
export type Key = TreeNode['id']

export function descendants(n: TreeNode): Key[] {
  const out: Key[] = [n.id]
  for (const c of n.children ?? []) out.push(...descendants(c))
  return out
}

export function ancestors(roots: TreeNode[], id: Key): Key[] {
  const walk = (nodes: TreeNode[], trail: Key[]): Key[] | null => {
    for (const n of nodes) {
      if (n.id === id) return trail
      const hit = walk(n.children ?? [], [...trail, n.id])
      if (hit) return hit
    }
    return null
  }
  return walk(roots, []) ?? []
}

// A click on a chip toggles it and all below it in one set and takes them out of the other.
export function toggleNode(roots: TreeNode[], n: TreeNode, into: Set<Key>, other: Set<Key>) {
  const below = descendants(n)
  if (below.every((k) => into.has(k))) {
    for (const k of below) into.delete(k)
    for (const k of ancestors(roots, n.id)) into.delete(k)
  } else {
    for (const k of below) {
      into.add(k)
      other.delete(k)
    }
  }
}

export function clearNode(roots: TreeNode[], n: TreeNode, a: Set<Key>, b: Set<Key>) {
  for (const k of [...descendants(n), ...ancestors(roots, n.id)]) {
    a.delete(k)
    b.delete(k)
  }
}

const TIME_LIKE = [/时间/, /近\d+天/, /\d+个月内/, /半年内/, /\d+年内/]
export function orderChips(nodes: TreeNode[], label: (n: TreeNode) => string, locale: string): TreeNode[] {
  if (nodes.some((n) => TIME_LIKE.some((r) => r.test(n.name)))) return nodes
  const latin = (s: string) => /^[A-Za-z0-9]/.test(s)
  const coll = new Intl.Collator(locale, { numeric: true })
  return [...nodes].sort((a, b) => {
    const la = label(a)
    const lb = label(b)
    if (latin(la) !== latin(lb)) return latin(la) ? -1 : 1
    return coll.compare(la, lb)
  })
}
