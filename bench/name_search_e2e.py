#!/usr/bin/env python3
"""Name-only search_files on a word-named tree, against plocate, in one run.

    bench/name_search_e2e.py BIN_DIR [FILES ...] [--work DIR] [--trees DIR] [--searches N]
                             [--cores LIST] [--reuse] [--prog DIR] [--answers FILE] [--settle SECONDS]

The tree of FILES files (default 200000) is bench/word_tree.py's, made once under TREES (default
/var/tmp/vx-scale-bench, shared with scan_scale_e2e.py). The first run indexes it in a runtime root
under WORK/FILES (add_scan_directory, every task done, the program idle) and times the searches in
that same process, right after the indexing. With --reuse a later run starts BIN_DIR's program on
the data indexed before (the database copied, the index segments hard-linked), so a change is timed in a minute, not a scan.
That copy goes to WORK/FILES/prog, or to PROG/FILES with --prog, so that two runs need not share it.

The timed part runs pinned to CORES (default 0,1): the program's threads are moved there once it
is idle, and plocate runs there too. N name-only search_files (page 1, pageSize 20) of random file
names on one kept-alive connection: p50/p99, RSS before and after (and what changed, by mapping), the index's segment count and
the CPU the program's other threads took meanwhile; the same again SETTLE seconds later, once the
program is idle again (its storage maintenance merges segments after the work, so the first round
meets the scan's many small segments and that merging); the round trip of a command that does
nothing (get_version), the bridge's own share of a call; then 20 of the names looked up again, each
file among its 20 rows; then `plocate -d DB -l 20 NAME` with its process start for the same names.
--answers writes every answer of the first round (the page's ids, every field of its rows, the
total), one JSON line per query, so that two binaries can be compared on the same data.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import all_done, first_job_end, pct, query  # noqa: E402
from word_tree import make_tree  # noqa: E402


def tree_of(a, files):
    work = os.path.join(a.trees, str(files))
    tree = os.path.join(work, "tree")
    if not os.path.exists(os.path.join(work, ".tree-done")):
        os.makedirs(work, exist_ok=True)
        shutil.rmtree(tree, ignore_errors=True)
        make_tree(tree, files)
        open(os.path.join(work, ".tree-done"), "w").close()
    pdb = os.path.join(a.work, str(files), "plocate.db")
    if shutil.which("updatedb.plocate") and not os.path.exists(pdb):
        os.makedirs(os.path.dirname(pdb), exist_ok=True)
        subprocess.run(["updatedb.plocate", "-U", tree, "-o", pdb, "-l", "0"], check=True)
    return tree, pdb


def segments(root):
    try:
        with open(os.path.join(root, "data", "fts", "meta.json"), encoding="utf-8") as f:
            return len(json.load(f)["segments"])
    except (OSError, ValueError, KeyError):
        return "?"


def serves_searches(name):
    return name in ("command-task", "bridge") or name.startswith("search-")


def threads_cpu(pid):
    """CPU seconds so far by (thread id, name) of each of the program's live threads."""
    tick, out = os.sysconf("SC_CLK_TCK"), {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        out[(t, name)] = (int(fields[11]) + int(fields[12])) / tick
    return out


def other_threads_cpu(pid):
    """CPU seconds so far by (thread id, name) of the program's threads that do not serve a search."""
    return {k: v for k, v in threads_cpu(pid).items() if not serves_searches(k[1])}


def busy_elsewhere(pid):
    """CPU seconds so far of the program's threads that do not serve a search: its idle work (at
    1,000,000 files the database's idle integrity check takes 11-12 s of a core) competes with the
    searches on the same two cores."""
    return sum(other_threads_cpu(pid).values())


def rss_by_mapping(pid):
    """Resident kB of PID by what is mapped: the database, the index's files by kind, other files,
    the anonymous memory (heap, stacks)."""
    out, kind = {}, "anon"
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as f:
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and len(head) >= 5 and ":" in head[3]:
                    path = head[5].strip() if len(head) > 5 else ""
                    # A file replaced or removed while mapped (a merged-away segment) is still its kind.
                    path = path.removesuffix(" (deleted)")
                    if not path or path.startswith("["):
                        kind = "anon"
                    elif "/data/fts/" in path:
                        kind = "index ." + path.rsplit(".", 1)[-1]
                    elif path.endswith(".db") or path.endswith(".db-shm"):
                        kind = os.path.basename(path)
                    else:
                        kind = "other files"
                elif head[0] == "Rss:":
                    out[kind] = out.get(kind, 0) + int(head[1])
    except OSError:
        pass
    return out


def growth(before, after):
    """The largest changes between two rss_by_mapping() readings, in MB."""
    d = sorted(((after.get(k, 0) - before.get(k, 0)) / 1024, k) for k in set(before) | set(after))
    d = [x for x in d if abs(x[0]) >= 0.5]
    d.sort(key=lambda x: -abs(x[0]))
    return ", ".join(f"{k} {v:+.0f}" for v, k in d[:4]) or "none"


def pin(pid, cores):
    subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], check=True, stdout=subprocess.DEVNULL)


def read_calls(pid):
    """The process's read system calls so far (read, pread and the like, every thread's): a count
    the load does not change."""
    with open(f"/proc/{pid}/io", encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("syscr:"))


def one_tree(a, files):
    tree, pdb = tree_of(a, files)
    work = os.path.join(a.work, str(files))
    data_root = os.path.join(work, "indexed")
    print(f"\n| {files} files | |\n|---|---|")

    def row(name, value):
        print(f"| {name:<48} | {value:>20} |", flush=True)

    fresh = not (a.reuse and os.path.exists(os.path.join(work, ".indexed")))
    if fresh:
        shutil.rmtree(data_root, ignore_errors=True)
        vxbridge.make_root(a.bin_dir, data_root)
        root = data_root
    else:
        root = vxbridge.linked_root(a.bin_dir, data_root,
                                    os.path.join(a.prog, str(files)) if a.prog else os.path.join(work, "prog"))
    db = os.path.join(root, "data", "vornix.db")
    p, b = vxbridge.start_program(root, wait=120)
    try:
        if fresh:
            t0 = time.monotonic()
            ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
            if not ok:
                raise SystemExit("add_scan_directory: " + json.dumps(dir_id))
            first_job_end(db, dir_id, 0)
            if not vxbridge.wait_for(lambda: all_done(db), limit=a.limit):
                raise SystemExit("the tasks were not done within the limit")
            row("indexed, every task done (s)", f"{time.monotonic() - t0:.1f}")
        vxbridge.wait_idle(p.pid, limit=a.limit)
        pin(p.pid, a.cores)
        pin(os.getpid(), a.cores)
        names = [r[0] for r in query(db, "SELECT filename FROM files WHERE status='active' ORDER BY id")]
        rng = random.Random(7)
        queries = [rng.choice(names) for _ in range(a.searches)]
        args = lambda q: {"query": q, "page": 1, "pageSize": 20, "searchMode": "name_only"}  # noqa: E731

        def timed_searches(label):
            row(f"index segments ({label})", f"{segments(root)}")
            conn = vxbridge.RawKeptAlive(b)  # the bridge closes a connection left idle
            before, mapped = vxbridge.rss_mb(p.pid), rss_by_mapping(p.pid)
            elsewhere = busy_elsewhere(p.pid)
            reads = read_calls(p.pid)
            ms, answers = [], []
            for q in queries:
                t = time.perf_counter()
                ok, ans = conn.invoke("search_files", args(q))
                ms.append((time.perf_counter() - t) * 1000)
                if not ok:
                    raise SystemExit("search_files: " + json.dumps(ans)[:300])
                answers.append((q, ans[0], ans[1]))
            after = vxbridge.rss_mb(p.pid)
            row(f"name search p50 / p99 (ms, {a.searches} calls, {label})", f"{pct(ms, 0.5):.2f} / {pct(ms, 0.99):.2f}")
            row(f"RSS before / after the searches (MB, {label})", f"{before:.0f} / {after:.0f}")
            row(f"RSS change by mapping (MB, {label})", growth(mapped, rss_by_mapping(p.pid)))
            row(f"CPU of the program's other threads meanwhile (s, {label})", f"{busy_elsewhere(p.pid) - elsewhere:.2f}")
            row(f"read calls per search (all threads, {label})", f"{(read_calls(p.pid) - reads) / a.searches:.1f}")
            return answers

        answers = timed_searches("first")
        # The program's storage maintenance merges the segments a while after the work: the same
        # searches again once it is idle again.
        time.sleep(a.settle)
        vxbridge.wait_idle(p.pid, limit=a.limit)
        timed_searches("settled")
        conn = vxbridge.RawKeptAlive(b)
        # The bridge's own share of a call: a command that does nothing, on the same connection.
        ms = []
        for _ in range(a.searches):
            t = time.perf_counter()
            ok, ans = conn.invoke("get_version")
            ms.append((time.perf_counter() - t) * 1000)
            if not ok:
                raise SystemExit("get_version: " + json.dumps(ans)[:300])
        row("bridge round trip p50 / p99 (ms, get_version)", f"{pct(ms, 0.5):.3f} / {pct(ms, 0.99):.3f}")
        found = 0
        for q in queries[:20]:
            ok, ans = conn.invoke("search_files", args(q))
            found += ok and any(f.get("filename") == q for f in ans[0])
        row("random files found by their names (of 20)", f"{found}")
        if a.answers:
            with open(a.answers, "w", encoding="utf-8") as out:
                for q, rows, total in answers:
                    out.write(json.dumps({"query": q, "ids": [f["id"] for f in rows], "total": total, "rows": rows},
                                         ensure_ascii=False, sort_keys=True) + "\n")
        if os.path.exists(pdb):
            pms = []
            for k, q in enumerate(queries[:220]):
                t = time.perf_counter()
                subprocess.run(["taskset", "-c", a.cores, "plocate", "-d", pdb, "-l", "20", q], capture_output=True)
                if k >= 20:  # the first ones warm the cache
                    pms.append((time.perf_counter() - t) * 1000)
            row("plocate -l 20 p50 / p99 (ms, with its start)", f"{pct(pms, 0.5):.2f} / {pct(pms, 0.99):.2f}")
        row("load average (1 min)", f"{os.getloadavg()[0]:.2f}")
    finally:
        vxbridge.stop_program(p)
    if fresh:
        open(os.path.join(work, ".indexed"), "w").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("files", nargs="*", type=int, default=[200000])
    ap.add_argument("--work", default="/var/tmp/vx-name-search")
    ap.add_argument("--trees", default="/var/tmp/vx-scale-bench")
    ap.add_argument("--searches", type=int, default=600)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--reuse", action="store_true")
    ap.add_argument("--prog")
    ap.add_argument("--answers")
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--limit", type=float, default=3600)
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    for n in a.files:
        one_tree(a, n)


if __name__ == "__main__":
    main()
