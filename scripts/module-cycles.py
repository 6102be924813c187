#!/usr/bin/env python3
"""Folder-level include graph of the application's sources and its cycles.

A module is a top-level folder of src/ (a file directly in src/ is a module of its own name);
an edge is a quoted #include of a file that exists below src/. Every strongly connected
component of more than one module is a cycle. Exit status 1 when there is one, so the build's
test run keeps the modules pointing one way.

  module-cycles.py [SRC_DIR]               cycles, or "no cycles"
  module-cycles.py --namespaces [SRC_DIR]  also lists namespaces that are not their folder's
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
NAMESPACE = re.compile(r'^namespace\s+tessaro_lib(?:::([a-z_0-9]+))?[a-z_0-9:]*\s*\{')


def module_of(rel):
    parts = rel.split('/')
    return os.path.splitext(parts[0])[0] if len(parts) == 1 else parts[0]


def sources(root):
    for d, _, files in os.walk(root):
        for f in sorted(files):
            if f.endswith(('.h', '.cpp', '.inc')):
                path = os.path.join(d, f)
                yield os.path.relpath(path, root), path


def include_graph(root):
    graph = collections.defaultdict(set)
    for rel, path in sources(root):
        m = module_of(rel)
        with open(path, errors='ignore') as fh:
            for line in fh:
                hit = INCLUDE.match(line)
                if hit and os.path.exists(os.path.join(root, hit.group(1))):
                    t = module_of(hit.group(1))
                    if t != m:
                        graph[m].add(t)
    return graph


def cycles(graph):
    """Tarjan's strongly connected components, iteratively; only those with two or more nodes."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def namespace_mismatches(root):
    """Files whose tessaro_lib namespaces do not start with the file's module (lib/ is the root)."""
    found = []
    for rel, path in sources(root):
        m = module_of(rel)
        if m in ('support', 'platform'):
            continue
        with open(path, errors='ignore') as fh:
            for line in fh:
                hit = NAMESPACE.match(line)
                if not hit:
                    continue
                first = hit.group(1)
                if (first is None and m == 'lib') or first == m:
                    continue
                found.append((rel, line.strip().rstrip('{').strip()))
    return found


def main(argv):
    args = [a for a in argv if not a.startswith('--')]
    root = args[0] if args else 'src'
    graph = include_graph(root)
    found = cycles(graph)
    for comp in found:
        print('CYCLE:', comp)
        for a in comp:
            for b in sorted(graph[a]):
                if b in comp:
                    print('   ', a, '->', b)
    if not found:
        print('no cycles')
    if '--namespaces' in argv:
        for rel, ns in namespace_mismatches(root):
            print('NAMESPACE:', rel, ns)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
