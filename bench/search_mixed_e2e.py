#!/usr/bin/env python3
"""search_files with snippets through the running program over an indexed corpus, beside lumbra-tool.

    bench/search_mixed_e2e.py BIN_DIR CORPUS_DIR WORK_DIR [--rounds N] [--keep]

CORPUS_DIR comes from bench/make-corpus.sh (for example `make-corpus.sh DIR 100`). The program runs
in a runtime root of its own under WORK_DIR (BIN_DIR's files hard-linked, its data/dicts copied),
adds the corpus with add_scan_directory and waits until the scan and every full-text task are done
and the program is idle. Then each query of a fixed list (English words, two-word queries, Chinese
words, misspelt words) is one `search_files` call (mixed, page 1, pageSize 20, with snippets) on a
kept-alive bridge connection, timed from request to parsed answer; round 0 warms the caches and is
not counted. The reference line is `lumbra-tool query DIR --limit 20 WORDS` (one process per
query, `--fuzzy 1` for the misspelt words) over an index that `lumbra-tool add` made of the same
files in the same run. With --keep the runtime root stays, so a second binary can be timed on the
program's own index with --reuse. --answers writes the answers of the last round, to compare two binaries.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
import host_steal  # noqa: E402

KINDS = {
    "english": ["memory", "interrupt", "driver", "scheduler", "buffer", "device", "kernel", "process"],
    "two-word": ["page table", "memory barrier", "device driver", "file system", "spin lock", "user space"],
    "chinese": ["文件", "命令", "选项", "用户", "系统", "目录"],
    "typo": ["memroy", "interupt", "schedular", "devcie", "proccess", "kernal"],
}


def pct(values, p):
    v = sorted(values)
    return v[min(int(p * (len(v) - 1) + 0.5), len(v) - 1)] if v else 0.0


def wait_indexed(db_path, limit=1800):
    start, settled = time.monotonic(), 0
    while time.monotonic() - start < limit:
        time.sleep(1)
        try:
            rows = vxbridge.read_only_query(
                db_path,
                "SELECT (SELECT COUNT(*) FROM file_fts_tasks), (SELECT COUNT(*) FROM file_fts_tasks WHERE status IN "
                "('pending','processing','committing','pending_delete','processing_delete')), (SELECT COUNT(*) FROM "
                "scan_jobs WHERE status IN ('queued','running')), (SELECT COUNT(*) FROM files WHERE status='active')")
        except sqlite3.Error:
            continue
        total, open_tasks, jobs, files = rows[0]
        settled = settled + 1 if total > 0 and open_tasks == 0 and jobs == 0 else 0
        if settled >= 3:
            return time.monotonic() - start, files
    return None, 0


def print_table(name, per_kind):
    every = [x for ms in per_kind.values() for x in ms]
    print(f"{name}:")
    print(f"  {'kind':<10} {'runs':>6} {'p50_ms':>8} {'p99_ms':>8}")
    for kind, ms in list(per_kind.items()) + [("mixed", every)]:
        print(f"  {kind:<10} {len(ms):6d} {pct(ms, 0.5):8.2f} {pct(ms, 0.99):8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("corpus")
    ap.add_argument("work")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--reuse", help="a runtime root kept by an earlier run (its index is used as it is)")
    ap.add_argument("--no-tool", action="store_true")
    ap.add_argument("--answers", help="write each query's last answer, one JSON line per query")
    a = ap.parse_args()
    corpus = os.path.abspath(a.corpus)
    os.makedirs(a.work, exist_ok=True)

    if a.reuse:
        prog = os.path.abspath(a.reuse)
        for name in os.listdir(a.bin_dir):  # this binary in the kept root
            src, dst = os.path.join(a.bin_dir, name), os.path.join(prog, name)
            if os.path.isfile(src):
                if os.path.exists(dst):
                    os.remove(dst)
                os.link(src, dst)
    else:
        prog = os.path.join(os.path.abspath(a.work), "prog")
        shutil.rmtree(prog, ignore_errors=True)
        vxbridge.make_root(a.bin_dir, prog)
        dicts = os.path.join(a.bin_dir, "data", "dicts")
        if os.path.isdir(dicts) and not os.path.isdir(os.path.join(prog, "data", "dicts")):
            shutil.copytree(dicts, os.path.join(prog, "data", "dicts"))
    db = os.path.join(prog, "data", "vornix.db")
    p, b = vxbridge.start_program(prog, wait=120)
    try:
        conn = vxbridge.KeptAlive(b)
        if not a.reuse:
            t = time.monotonic()
            ok, ans = conn.invoke("add_scan_directory", {"path": corpus})
            if not ok:
                raise SystemExit("add_scan_directory: " + json.dumps(ans))
            took, files = wait_indexed(db)
            if took is None:
                raise SystemExit("the corpus was not indexed in time")
            print(f"indexed {files} files in {time.monotonic() - t:.1f} s")
        idle = vxbridge.wait_idle(p.pid)
        conn = vxbridge.KeptAlive(b)  # the bridge closes a connection left idle
        print(f"idle after {idle:.1f} s" if idle is not None else "the program did not become idle")
        per_kind = {k: [] for k in KINDS}
        hits, last = {}, {}
        steal = host_steal.Meter()
        for rnd in range(a.rounds + 1):
            for kind, queries in KINDS.items():
                for q in queries:
                    t = time.perf_counter()
                    ok, ans = conn.invoke("search_files", {"query": q, "page": 1, "pageSize": 20})
                    d = (time.perf_counter() - t) * 1000
                    if not ok:
                        raise SystemExit(f"search_files {q!r}: {json.dumps(ans)[:300]}")
                    if rnd:
                        per_kind[kind].append(d)
                    hits[q] = (ans[1], sum(1 for r in ans[0] if r.get("snippet")))
                    last[q] = ans
        print_table(f"search_files (mixed, pageSize 20, snippets), load {os.getloadavg()[0]:.1f}, "
                    f"host steal {steal.share():.0f}%", per_kind)
        print("  hits and snippets of page 1: " + ", ".join(f"{q}={t}/{s}" for q, (t, s) in hits.items()))
        if a.answers:
            with open(a.answers, "w", encoding="utf-8") as f:
                for q, ans in last.items():
                    f.write(json.dumps({"query": q, "answer": ans}, ensure_ascii=False, sort_keys=True) + "\n")
    finally:
        vxbridge.stop_program(p)

    if not a.no_tool:
        tool = os.path.join(a.bin_dir, "lumbra-tool")
        index = os.path.join(os.path.abspath(a.work), "tool-index")
        shutil.rmtree(index, ignore_errors=True)
        subprocess.run([tool, "create", index], check=True, stdout=subprocess.DEVNULL)
        t = time.monotonic()
        subprocess.run([tool, "add", index, "--threads", "4", corpus], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        print(f"lumbra-tool add: {time.monotonic() - t:.1f} s")
        per_kind = {k: [] for k in KINDS}
        steal = host_steal.Meter()
        for rnd in range(a.rounds + 1):
            for kind, queries in KINDS.items():
                for q in queries:
                    args = [tool, "query", index, "--limit", "20"] + (["--fuzzy", "1"] if kind == "typo" else []) + q.split()
                    t = time.perf_counter()
                    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
                    d = (time.perf_counter() - t) * 1000
                    if rnd:
                        per_kind[kind].append(d)
        print_table(f"lumbra-tool query (one process per query), load {os.getloadavg()[0]:.1f}, "
                    f"host steal {steal.share():.0f}%", per_kind)
    if not a.keep and not a.reuse:
        shutil.rmtree(prog, ignore_errors=True)


if __name__ == "__main__":
    main()
