#!/usr/bin/env python3
"""The start-up reconciliation's cost: a library of N unchanged files (default 200,000, in folders
of 100; files whose content is not read, so the index holds only names) is scanned once, the
program stopped and started again; the resync every start makes of every managed folder is timed
from the start to its job's end, against `find -printf` over the same tree in the same run, and
the start's time to "ready" (the bridge answering) is given.

    bench/startup_reconcile_e2e.py BIN_DIR WORK_DIR [N]
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import make_root, read_only_query, start_program, stop_program  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
N = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
ROOT, LIB = os.path.join(WORK, "runtime"), os.path.join(WORK, "lib")
DB = os.path.join(ROOT, "data", "vornix.db")
ENV = dict(os.environ, VORNIX_LOG="info")


def q(sql):
    return read_only_query(DB, sql)


def open_work():
    return q("SELECT (SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running','stale')) + "
             "(SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing',"
             "'pending_delete','processing_delete'))")[0][0]


def wait_idle(limit):
    t0, calm = time.monotonic(), 0
    while time.monotonic() - t0 < limit:
        calm = calm + 1 if open_work() == 0 else 0
        if calm >= 3:
            return time.monotonic() - t0
        time.sleep(0.5)
    return None


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    for i in range(N):
        d = os.path.join(LIB, f"d{i // 100:05d}")
        if i % 100 == 0:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
            f.write(b"\x00\x01binary")
    make_root(BIN, ROOT)
    p, br = start_program(ROOT, env=ENV, wait=120)
    br.invoke("add_scan_directory", {"path": LIB})
    first = wait_idle(3600)
    rows = q("SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
    print(f"first scan: {first:.1f} s, active rows {rows}", flush=True)
    stop_program(p)
    t = time.monotonic()
    subprocess.run(["find", LIB, "-printf", "%p %s %T@\n"], stdout=subprocess.DEVNULL, check=True)
    find_s = time.monotonic() - t
    t0 = time.monotonic()
    p, br = start_program(ROOT, env=ENV, wait=120)
    ready = time.monotonic() - t0
    idle = wait_idle(3600)
    total = time.monotonic() - t0
    job = q("SELECT status, started_at, completed_at FROM scan_jobs WHERE kind='directory_resync' ORDER BY id DESC LIMIT 1")
    changed = q("SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
    stop_program(p)
    print(f"| files | find -printf (s) | start to ready (s) | start to reconciliation done (s) | job |")
    print(f"|---|---|---|---|---|")
    print(f"| {rows} | {find_s:.2f} | {ready:.2f} | {total:.2f} | {job} |")
    print(f"rows after: {changed}; idle reached: {idle is not None}")


if __name__ == "__main__":
    main()
