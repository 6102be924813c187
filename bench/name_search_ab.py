#!/usr/bin/env python3
"""Name-only search_files of two or more builds on the same indexed data, round after round.

    bench/name_search_ab.py DATA_ROOT BIN_DIR [BIN_DIR ...] [--work DIR] [--rounds R] [--searches N]
                            [--cores LIST] [--plocate DB] [--reader]

DATA_ROOT is a runtime root the program indexed (scan_scale_e2e.py's WORK/FILES/runtime or
name_search_e2e.py's WORK/FILES/indexed). Each BIN_DIR gets its own root over a copy of that data
(vxbridge.linked_root, under WORK), made once. In every round each build in turn is started there,
waited for until idle, pinned to CORES with this script, and answers the same N name-only searches
(random file names, page 1, pageSize 20) on one kept-alive connection: p50/p99, the CPU time per
search of the threads that serve it (the command's and the search pool's, each apart) and of the
program's other threads meanwhile, the process's minor page
faults per search, and the md5 of every
answer (the page's rows and the total) so that the builds can be seen to answer alike, and the
segments of that build's copy after the round: its idle work may merge them, so a later round may
meet fewer segments than the first (a runtime already settled gives every round the same). With
--plocate, `plocate -d DB -l 20 NAME` with its process start runs in every round too, on CORES.
With --reader, a second process reads the program's database every 50 ms on CORES while the
searches (and plocate's) run, as in scan_scale_e2e.py.
With --perf FILE, build0's searches of the last round run under `perf record` (timings then move).
The builds alternate, so a neighbour's load falls on all of them alike; each round prints one line.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from name_search_e2e import pin, serves_searches, threads_cpu  # noqa: E402
from scan_scale_e2e import READER, index_segments, pct, query  # noqa: E402


def search_cpu_since(before, now):
    """CPU seconds between two threads_cpu readings by kind of thread at the second: the command
    threads', the search pool's (the threads that serve a search) and the program's other threads',
    by thread id: a thread renamed to serve them in between brings only its CPU since the first
    reading, one that ended in between none."""
    by_tid = {tid: cpu for (tid, _), cpu in before.items()}
    out = {"command": 0.0, "pool": 0.0, "other": 0.0}
    for (tid, name), cpu in now.items():
        kind = ("pool" if name.startswith("search-") else "command") if serves_searches(name) else "other"
        out[kind] += cpu - by_tid.get(tid, 0.0)
    return out


def minor_faults(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[7])


def one_round(root, cores, queries, perf=None, reader=False):
    p, b = vxbridge.start_program(root, wait=120)
    rec = rd = None
    try:
        # Searches of a program still at work would time that work too.
        if vxbridge.wait_idle(p.pid, limit=900) is None:
            raise SystemExit(f"{root}: the program was not idle within 900 s")
        pin(p.pid, cores)
        if reader:
            rd = subprocess.Popen([sys.executable, "-c", READER, os.path.join(root, "data", "vornix.db")])
            time.sleep(1)
        conn = vxbridge.RawKeptAlive(b)
        if perf:
            rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "--call-graph", "dwarf,32768", "-F", "2000",
                                    "-p", str(p.pid), "-o", perf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        digest = hashlib.md5()
        cpu, faults = threads_cpu(p.pid), minor_faults(p.pid)
        ms = vxbridge.timed_name_searches(
            conn, queries, lambda ans: digest.update(json.dumps(ans, sort_keys=True, ensure_ascii=False).encode()))
        return (ms, digest.hexdigest(),
                {k: v * 1000 / len(queries) for k, v in search_cpu_since(cpu, threads_cpu(p.pid)).items()},
                (minor_faults(p.pid) - faults) / len(queries))
    finally:
        if rec:
            rec.send_signal(2)
            rec.wait()
        if rd:
            rd.kill()
            rd.wait()
        vxbridge.stop_program(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data_root")
    ap.add_argument("bin_dirs", nargs="+")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--searches", type=int, default=600)
    ap.add_argument("--cores", default="8-11")
    ap.add_argument("--plocate")
    ap.add_argument("--reader", action="store_true", help="a second process reads the database every 50 ms meanwhile")
    ap.add_argument("--perf", help="perf record (cpu-clock, dwarf call graphs) of build0's searches of the last round")
    a = ap.parse_args()
    pin(os.getpid(), a.cores)
    roots = []
    for k, bin_dir in enumerate(a.bin_dirs):
        root = os.path.join(a.work, f"build{k}")
        roots.append(vxbridge.linked_root(os.path.abspath(bin_dir), a.data_root, root))
        print(f"build{k}: {os.path.abspath(bin_dir)}", flush=True)
    db = os.path.join(roots[0], "data", "vornix.db")
    names = [r[0] for r in query(db, "SELECT filename FROM files WHERE status='active' ORDER BY id")]
    rng = random.Random(7)
    queries = [rng.choice(names) for _ in range(a.searches)]
    print(f"{len(names)} active files, {a.searches} searches a round, cores {a.cores}", flush=True)
    for r in range(a.rounds):
        for k, root in enumerate(roots):
            perf = a.perf if a.perf and k == 0 and r == a.rounds - 1 else None
            ms, md5, cpu, faults = one_round(root, a.cores, queries, perf, a.reader)
            # The idle work of an earlier round may have merged this copy's segments.
            segments = index_segments(os.path.join(root, "data", "vornix.db"))
            print(f"round {r} build{k}: p50 {pct(ms, 0.5):.2f} ms  p99 {pct(ms, 0.99):.2f} ms  mean "
                  f"{sum(ms) / len(ms):.2f} ms  cpu {cpu['command'] + cpu['pool']:.2f} ms (command {cpu['command']:.2f}, "
                  f"pool {cpu['pool']:.2f}, other threads {cpu['other']:.2f})  faults {faults:.0f}  answers md5 {md5}  segments {segments}  load {os.getloadavg()[0]:.1f}",
                  flush=True)
        if a.plocate:
            rd = subprocess.Popen([sys.executable, "-c", READER, db]) if a.reader else None
            time.sleep(1 if rd else 0)
            pms = []
            for k, q in enumerate(queries[:220]):
                t = time.perf_counter()
                subprocess.run(["plocate", "-d", a.plocate, "-l", "20", q], capture_output=True)
                if k >= 20:  # the first ones warm the cache
                    pms.append((time.perf_counter() - t) * 1000)
            if rd:
                rd.kill()
                rd.wait()
            print(f"round {r} plocate -l 20: p50 {pct(pms, 0.5):.2f} ms  p99 {pct(pms, 0.99):.2f} ms", flush=True)
    if os.environ.get("KEEP_ROOTS") != "1":
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
