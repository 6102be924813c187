#!/usr/bin/env python3
"""Segments of the full-text index and search latency through the running program, before and after
the idle-time compaction of small segments.

    bench/compaction_e2e.py BIN_DIR WORK_DIR CORPUS_DIR [FILES=1500] [EDITS=20] [RUNS=20]

Copies FILES corpus files into a library, lets `vornix --hidden` index it, then changes EDITS files
one at a time (each change is a commit of its own, as the watcher makes them), times search_files,
restarts the program and waits for the storage maintenance pass to compact, and times again. Prints
a table and one line per check; exits 1 when a check fails. The program's resident memory is sampled
every second while it compacts (its peak and VmHWM are printed with the table).
"""
import os, re, shutil, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, KeptAlive, log_text, make_root, read_only_query, start_program, stop_program, wait_indexed

BIN, WORK, CORPUS = sys.argv[1], sys.argv[2], sys.argv[3]
FILES = int(sys.argv[4]) if len(sys.argv) > 4 else 1500
EDITS = int(sys.argv[5]) if len(sys.argv) > 5 else 20
RUNS = int(sys.argv[6]) if len(sys.argv) > 6 else 20
ROOT, LIB = os.path.join(WORK, "root"), os.path.join(WORK, "lib")
DB = os.path.join(ROOT, "data", "vornix.db")
QUERIES = ["memory", "interrupt handler", "device tree", "kernel", "文件", "配置文件", "系统", "usb"]
check = Checks()


def open_tasks():
    return read_only_query(DB, "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing',"
                               "'committing','pending_delete','processing_delete')")[0][0]


def last_segments(text):
    found = re.findall(r"after=segments=(\d+)", text)
    return int(found[-1]) if found else None


def timed_searches(bridge):
    ka, us, names = KeptAlive(bridge), [], {}
    for q in QUERIES:
        for i in range(RUNS):
            t0 = time.perf_counter()
            ok, r = ka.invoke("search_files", {"query": q, "page": 1, "pageSize": 50})
            us.append((time.perf_counter() - t0) * 1e6)
            if i == 0:
                names[q] = (r[1], sorted(x["path"] for x in r[0])) if ok else None
    us.sort()
    return us[len(us) // 2], us[min(len(us) - 1, len(us) * 99 // 100)], names


def edits_found(bridge):
    found = set()
    for k in range(EDITS):
        ok, r = bridge.invoke("search_files", {"query": f"zqxcompact{k}", "page": 1, "pageSize": 10})
        if ok and r[1] == 1:
            found.add(k)
    return found


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    everything = sorted(os.path.join(d, f) for d, _, fs in os.walk(CORPUS) for f in fs if not f.startswith("."))
    picked = sorted({everything[i * len(everything) // FILES] for i in range(FILES)})
    for i, src in enumerate(picked):
        dst = os.path.join(LIB, f"{i // 200:02d}", f"{i:05d}_" + os.path.basename(src))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(src, dst)
    make_root(BIN, ROOT)
    env = dict(os.environ, VORNIX_LOG="info")
    p, br = start_program(ROOT, env)
    try:
        ok, _ = br.invoke("add_scan_directory", {"path": LIB})
        took, files = wait_indexed(DB, len(picked))
        check(f"library indexed ({files} files)", took is not None, files)
        # Files whose text is indexed (a manual page's ".1" is indexed by its name alone).
        texts = sorted(os.path.join(d, f) for d, _, fs in os.walk(LIB) for f in fs
                       if os.path.splitext(f)[1] in (".txt", ".rst", ".c", ".h", ".html"))
        for k in range(EDITS):
            path = texts[k * len(texts) // EDITS]
            with open(path, "a", encoding="utf-8") as f:
                f.write(f"\nzqxcompact{k} marker line\n")
            before = last_segments(log_text(ROOT))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (last_segments(log_text(ROOT)) == before or open_tasks()):
                time.sleep(0.3)
        segs_before = last_segments(log_text(ROOT))
        p50_b, p99_b, names_b = timed_searches(br)
        found_b = edits_found(br)
        print(f"edits searchable before the compaction: {len(found_b)} of {EDITS}", flush=True)
    finally:
        stop_program(p)

    p, br = start_program(ROOT, env)
    try:
        t0 = time.monotonic()
        done = None
        peak_rss = 0
        while time.monotonic() - t0 < 420 and not done:
            done = re.search(r"\[STORAGE_MAINTENANCE\] Lumbra compaction finished: merges=(\d+), elapsed_secs=(\d+)",
                             log_text(ROOT))
            peak_rss = max(peak_rss, status_kb(p.pid, "VmRSS"))
            time.sleep(1)
        hwm = status_kb(p.pid, "VmHWM")
        check("the maintenance pass compacted", done is not None)
        segs_after = last_segments(log_text(ROOT))
        p50_a, p99_a, names_a = timed_searches(br)
        # A first page of a query with more hits may trade files at its margin: scores count
        # deleted documents until a merge drops them. Those compare by their totals.
        changed = [q for q in QUERIES if names_a.get(q) != names_b.get(q) and
                   (names_a.get(q) is None or names_b.get(q) is None or names_a[q][0] != names_b[q][0] or names_a[q][0] <= 50)]
        check("search results unchanged", not changed, changed)
        found_a = edits_found(br)
        check(f"the same edits searchable after ({len(found_a)})", found_a == found_b, sorted(found_a ^ found_b))
        merge_lines = re.findall(r"Compaction merge completed: merged=(\d+).*?elapsed=([0-9.]+m?s)", log_text(ROOT))
    finally:
        stop_program(p)

    print(f"\n| | segments | search_files p50 | search_files p99 |\n|---|---|---|---|")
    print(f"| before compaction | {segs_before} | {p50_b / 1000:.1f} ms | {p99_b / 1000:.1f} ms |")
    print(f"| after compaction | {segs_after} | {p50_a / 1000:.1f} ms | {p99_a / 1000:.1f} ms |")
    if done:
        print(f"\ncompaction: {done.group(1)} merges, {done.group(2)} s in all; merges: {merge_lines}")
    print(f"program RSS while compacting: sampled peak {peak_rss // 1024} MB, VmHWM {hwm // 1024} MB")
    print(f"{len(QUERIES)} queries x {RUNS} runs, {len(picked)} files, {EDITS} one-file commits")
    check.exit()


main()
