#!/usr/bin/env python3
"""Name searches against the program's idle maintenance (the database's full check), in one run.

    bench/name_search_idle_e2e.py BIN_DIR DATA_ROOT [--work DIR] [--cores LIST] [--when during|from-start]
                                  [--seconds S] [--pace MS] [--linger S]

DATA_ROOT is a runtime root with indexed data (name_search_e2e.py's WORK/FILES/indexed); BIN_DIR's
program starts on a copy of it (vxbridge.linked_root) pinned to CORES. The program's first
maintenance pass comes 30 s after its start; on a large database it runs the full check then.
--when during: quiet until that check runs (the thread "db-idle-check", or 33 s where a build has
none), then name-only searches every PACE ms for S seconds; from-start: the same from the start.
Prints p50/p99 per 5 s window with the CPU the program's other threads took in it, and the log's
lines of the check (with --linger, those of the passes after the searches too).
"""
import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from name_search_e2e import other_threads_cpu, pin  # noqa: E402
from scan_scale_e2e import pct, query  # noqa: E402


def window_cpu(before, after):
    """The window's CPU seconds in all (threads that ended in it leave theirs out) and its two busiest
    thread names."""
    by_name = {}
    for key, v in after.items():
        by_name[key[1]] = by_name.get(key[1], 0) + v - before.get(key, 0)
    top = sorted(by_name.items(), key=lambda kv: -kv[1])[:2]
    return sum(by_name.values()), ", ".join(f"{n} {v:.2f}" for n, v in top if v >= 0.05) or "-"


def check_thread(pid):
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm", encoding="utf-8") as f:
                if f.read().strip() == "db-idle-check":
                    return True
        except OSError:
            pass
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("data_root")
    ap.add_argument("--work", default="/var/tmp/vx-name-idle")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--when", choices=["during", "from-start"], default="during")
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--pace", type=float, default=100)
    ap.add_argument("--linger", type=float, default=0,
                    help="keep the program running this long after the searches (the next pass is 300 s later)")
    a = ap.parse_args()
    root = vxbridge.linked_root(os.path.abspath(a.bin_dir), a.data_root,
                                os.path.join(a.work, "prog-" + os.path.basename(os.path.abspath(a.bin_dir))))
    db = os.path.join(root, "data", "vornix.db")
    names = [r[0] for r in query(db, "SELECT filename FROM files WHERE status='active' ORDER BY id")]
    rng = random.Random(7)
    p, b = vxbridge.start_program(root, wait=120, wrap=["taskset", "-c", a.cores])
    started = time.monotonic()
    try:
        pin(os.getpid(), a.cores)
        if a.when == "during":
            while time.monotonic() - started < 33 and not check_thread(p.pid):
                time.sleep(0.05)
            seen = check_thread(p.pid)
            print(f"searches begin {time.monotonic() - started:.1f} s after the start"
                  f" (check thread {'running' if seen else 'not seen'})")
        conn = vxbridge.RawKeptAlive(b)
        args = lambda q: {"query": q, "page": 1, "pageSize": 20, "searchMode": "name_only"}  # noqa: E731
        t_end = time.monotonic() + a.seconds
        windows = []
        while time.monotonic() < t_end:
            w_end = min(t_end, time.monotonic() + 5)
            ms, threads0 = [], other_threads_cpu(p.pid)
            while time.monotonic() < w_end:
                t = time.perf_counter()
                ok, ans = conn.invoke("search_files", args(rng.choice(names)))
                ms.append((time.perf_counter() - t) * 1000)
                if not ok:
                    raise SystemExit("search_files failed")
                time.sleep(max(0.0, a.pace / 1000 - (time.perf_counter() - t)))
            windows.append((ms, *window_cpu(threads0, other_threads_cpu(p.pid)), check_thread(p.pid)))
        print("| window (s) | searches | p50 / p99 (ms) | other threads' CPU (s) | busiest of them (s) | check thread at its end |")
        print("|---|---|---|---|---|---|")
        for k, (ms, cpu, top, chk) in enumerate(windows):
            print(f"| {5 * k}-{5 * k + 5} | {len(ms)} | {pct(ms, 0.5):.2f} / {pct(ms, 0.99):.2f} | {cpu:.2f} | {top} | {chk} |")
        every = [m for w in windows for m in w[0]]
        print(f"all: {len(every)} searches, p50 / p99 {pct(every, 0.5):.2f} / {pct(every, 0.99):.2f} ms;"
              f" load average {os.getloadavg()[0]:.2f}", flush=True)
        time.sleep(a.linger)
    finally:
        vxbridge.stop_program(p)
    for f in sorted(os.listdir(os.path.join(root, "logs"))):
        with open(os.path.join(root, "logs", f), encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if "integrity_check" in line or "quick_check" in line:
                    print(line.rstrip())


if __name__ == "__main__":
    main()
