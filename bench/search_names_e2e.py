#!/usr/bin/env python3
"""Name-only search_files through the running program, over rows bench_search_files made.

    bench/search_names_e2e.py BIN_DIR DATA_ROOT WORDS_FILE [--rounds N] [--answers FILE] [--prog DIR]

DATA_ROOT is the root that `bench_search_files names DATA_ROOT COUNT WORDS_FILE` filled (its
data/vornix.db and data/fts). The program's runtime root (--prog, default DATA_ROOT/../prog-NAME
of BIN_DIR's parent) gets BIN_DIR's files and DATA_ROOT's data hard-linked, so two binaries can be
timed one after the other on the same rows. The query list is the driver's: words[(k * 31 + 3) %
n] for k = 0..19. Each query is one `search_files` call (name_only, page 1, pageSize 20) on a
kept-alive bridge connection, timed from request to parsed answer; round 0 warms the caches and is
not counted. Each query goes once through a lean client ("program": the request written in one
piece, the answer read by its length) and once through http.client ("program_hc", whose own
request building and header parsing add about half a millisecond), alternating. "body" is the
command's own time as its "[SEARCH] === 搜索完成 ===" log line gives it (whole milliseconds), and
"cpu" the program's CPU time per call (every thread). --answers writes every answer of the last
round, one JSON line per query, so the answers of two binaries can be compared.
"""
import argparse
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
import host_steal  # noqa: E402


def pct(values, p):
    v = sorted(values)
    return v[min(int(p * (len(v) - 1) + 0.5), len(v) - 1)] if v else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("data_root")
    ap.add_argument("words")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--answers")
    ap.add_argument("--prog")
    a = ap.parse_args()

    words = [w.strip() for w in open(a.words, encoding="utf-8") if w.strip()]
    queries = [words[(k * 31 + 3) % len(words)] for k in range(20)]
    prog = vxbridge.linked_root(a.bin_dir, a.data_root, a.prog)
    p, b = vxbridge.start_program(prog, wait=120)
    try:
        conn = vxbridge.KeptAlive(b)
        ok, ans = conn.invoke("get_db_status")  # waits until the database is ready
        if not ok:
            raise SystemExit("get_db_status: " + json.dumps(ans))
        # The daemon's start checks begin a few seconds after the set-up ends and read every row
        # (on these rows they end with the ledger line): the program only counts as idle after
        # them, not in the quiet moment before.
        vxbridge.wait_for(lambda: "[FTS_DIAG]" in vxbridge.log_text(prog), limit=20)
        idle = vxbridge.wait_idle(p.pid)  # passes the program runs over new rows once (OCR registration)
        print(f"idle after {idle:.1f} s" if idle is not None else "the program did not become idle")
        clients = {"program": vxbridge.RawKeptAlive(b), "program_hc": vxbridge.KeptAlive(b)}
        ms = {k: [] for k in clients}
        last = []
        log_before = len(vxbridge.log_text(prog))
        cpu0 = 0.0
        for rnd in range(a.rounds + 1):
            if rnd == 1:
                cpu0 = vxbridge.cpu_seconds(p.pid)
                steal = host_steal.Meter()
            for q in queries:
                for kind, conn in clients.items():
                    t = time.perf_counter()
                    ok, ans = conn.invoke("search_files", {"query": q, "page": 1, "pageSize": 20, "searchMode": "name_only"})
                    d = (time.perf_counter() - t) * 1000
                    if not ok:
                        raise SystemExit(f"search_files {q!r}: {json.dumps(ans)[:300]}")
                    if rnd:
                        ms[kind].append(d)
                    if rnd == a.rounds and kind == "program":
                        last.append(json.dumps({"query": q, "answer": ans}, ensure_ascii=False, sort_keys=True))
        cpu = vxbridge.cpu_seconds(p.pid) - cpu0
        calls = sum(len(v) for v in ms.values())
        body = [int(m.group(1)) for m in re.finditer(r"\[SEARCH\] === 搜索完成 === .*?总耗时: (\d+)ms",
                                                      vxbridge.log_text(prog)[log_before:])][2 * len(queries):]
        hits = sum(json.loads(x)["answer"][1] for x in last) // len(last)
        print(f"{'kind':<10} {'runs':>6} {'p50_ms':>8} {'p99_ms':>8} {'hits':>8}")
        for kind, v in ms.items():
            print(f"{kind:<10} {len(v):6d} {pct(v, 0.5):8.2f} {pct(v, 0.99):8.2f} {hits:8d}")
        print(f"body p50 {pct(body, 0.5)} ms, p99 {pct(body, 0.99)} ms (whole ms, {len(body)} lines); "
              f"cpu {cpu * 1000 / calls:.2f} ms per call; lean client connections {clients['program'].connects}; "
              f"host steal {steal.share():.0f}% of busy CPU time")
        if a.answers:
            with open(a.answers, "w", encoding="utf-8") as f:
                f.write("\n".join(last) + "\n")
    finally:
        vxbridge.stop_program(p)


if __name__ == "__main__":
    main()
