#!/usr/bin/env python3
"""get_files and the empty-query search_files through the running program, over the rows that
`bench_file_list make DATA_ROOT COUNT` wrote.

    bench/file_list_e2e.py BIN_DIR DATA_ROOT CALLS [--rounds N] [--answers FILE] [--prog DIR]

CALLS is bench/file_list_calls.json (get_files arguments; tags named by "tagNames" and
"excludeTagNames", looked up once the program has started, as it makes the time tags anew). The
program's root (--prog, default DATA_ROOT/../prog-NAME of BIN_DIR's parent) gets BIN_DIR's files
and DATA_ROOT's data hard-linked. Each call goes through the bridge twice in a row: "fresh" right
after a commit by another process (the library changed since the last listing) and "again" (the
user scrolls back or sorts anew). For every call without a search text the empty-query search_files
(name_only, the same page, sort and filters) follows, timed the same way, and its answer must equal
get_files'. Round 0 warms the caches and is not counted. --answers writes the get_files answers of
the last round, one line per call, to compare two binaries.
"""
import argparse
import json
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402


def pct(values, p):
    v = sorted(values)
    return v[min(int(p * (len(v) - 1) + 0.5), len(v) - 1)] if v else 0.0


def resolve(db, args):
    out = dict(args)
    for key, ids in (("tagNames", "tagIds"), ("excludeTagNames", "excludeTagIds")):
        if key in out:
            names = out.pop(key)
            found = []
            for n in names:
                rows = vxbridge.read_only_query(db, "SELECT id FROM tags WHERE name = ?", (n,))
                if not rows:
                    raise SystemExit(f"no tag {n!r}")
                found.append(rows[0][0])
            out[ids] = found
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("data_root")
    ap.add_argument("calls")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--answers")
    ap.add_argument("--prog")
    a = ap.parse_args()

    calls = json.load(open(a.calls, encoding="utf-8"))
    prog = vxbridge.linked_root(a.bin_dir, a.data_root, a.prog)
    db = os.path.join(prog, "data", "vornix.db")
    p, b = vxbridge.start_program(prog, wait=120)
    try:
        conn = vxbridge.RawKeptAlive(b)
        ok, ans = conn.invoke("get_db_status")  # waits until the database is ready
        if not ok:
            raise SystemExit("get_db_status: " + json.dumps(ans))
        vxbridge.wait_for(lambda: "[FTS_DIAG]" in vxbridge.log_text(prog), limit=20)
        idle = vxbridge.wait_idle(p.pid)
        print(f"idle after {idle:.1f} s" if idle is not None else "the program did not become idle")
        conn = vxbridge.RawKeptAlive(b)  # the bridge closes a connection left idle meanwhile
        resolved = [(c["name"], resolve(db, c["args"])) for c in calls]
        writer = sqlite3.connect(db, timeout=30)
        touch = 0
        names = [n for n, _ in resolved]
        ms = {(n, kind, rep): [] for n in names for kind in ("get_files", "search_files") for rep in ("fresh", "again")}
        last = {}
        mismatch = []
        cpu0 = 0.0
        for rnd in range(a.rounds + 1):
            if rnd == 1:
                cpu0 = vxbridge.cpu_seconds(p.pid)
            for name, args in resolved:
                commands = [("get_files", args)]
                if "searchQuery" not in args:
                    s = {k: v for k, v in args.items()}
                    s.update({"query": "", "searchMode": "name_only"})
                    commands.append(("search_files", s))
                answers = {}
                for kind, cargs in commands:
                    for rep in ("fresh", "again"):
                        if rep == "fresh":
                            touch += 1
                            writer.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('bench.touch', ?)",
                                           (str(touch),))
                            writer.commit()
                        t = time.perf_counter()
                        ok, ans = conn.invoke(kind, cargs)
                        d = (time.perf_counter() - t) * 1000
                        if not ok:
                            raise SystemExit(f"{kind} {name}: {json.dumps(ans)[:300]}")
                        if rnd:
                            ms[(name, kind, rep)].append(d)
                        answers.setdefault(kind, ans)
                        if ans != answers[kind]:
                            mismatch.append(f"{kind} {name}: the second answer differs")
                if "search_files" in answers and answers["search_files"] != answers["get_files"]:
                    mismatch.append(f"search_files {name}: not get_files' answer")
                if rnd == a.rounds:
                    last[name] = answers["get_files"]
        cpu = vxbridge.cpu_seconds(p.pid) - cpu0
        writer.close()
        runs = sum(len(v) for v in ms.values())
        print(f"{'call':<24} {'get fresh':>10} {'get again':>10} {'srch fresh':>10} {'srch again':>10} {'total':>8}")
        for n in names:
            cells = [pct(ms[(n, k, r)], 0.5) for k in ("get_files", "search_files") for r in ("fresh", "again")]
            srch = [f"{c:10.2f}" if ms[(n, "search_files", "fresh")] else f"{'-':>10}" for c in cells[2:]]
            print(f"{n:<24} {cells[0]:10.2f} {cells[1]:10.2f} {srch[0]} {srch[1]} {last[n][1]:8d}")
        for kind in ("get_files", "search_files"):
            for rep in ("fresh", "again"):
                v = [x for n in names for x in ms[(n, kind, rep)]]
                print(f"all {kind} {rep}: {len(v)} runs, p50 {pct(v, 0.5):.2f} ms, p99 {pct(v, 0.99):.2f} ms")
        print(f"program cpu {cpu * 1000 / runs:.2f} ms per call")
        for m in mismatch:
            print("MISMATCH " + m)
        if a.answers:
            with open(a.answers, "w", encoding="utf-8") as f:
                for n in names:
                    f.write(n + "\t" + json.dumps(last[n], ensure_ascii=False, separators=(",", ":")) + "\n")
        if mismatch:
            raise SystemExit(1)
    finally:
        vxbridge.stop_program(p)


if __name__ == "__main__":
    main()
