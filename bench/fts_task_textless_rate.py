#!/usr/bin/env python3
"""How fast files with no text settle through the running program on one core.

    bench/fts_task_textless_rate.py BIN_DIR WORK_DIR [--files N] [--core C] [--bin-share S]

A tree of N empty files (empty plain texts, and the share S of files read by name only) is added
to a fresh program pinned to core C (`taskset -c C`, the whole process). From the task rows,
sampled every 100 ms, the script prints: the cold scan (add to the job's end), the tasks done at
the job's end, the time from the job's end to every task done, the files settled a second in that
phase (its mean, and the best one-second window), and the program's CPU seconds.
"""
import argparse
import os
import shutil
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import first_job_end  # noqa: E402

query = vxbridge.read_only_query


def make_tree(lib, n, bin_share):
    per_dir = 1000
    every = round(1 / bin_share) if bin_share > 0 else 0
    for i in range(n):
        d = os.path.join(lib, f"d{i // per_dir:04d}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        ext = ".bin" if every and i % every == 0 else ".txt"
        open(os.path.join(d, f"empty-{i}{ext}"), "wb").close()


def done_count(db):
    try:
        return query(db, "SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'")[0][0]
    except sqlite3.Error:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("work")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--core", default="0")
    ap.add_argument("--bin-share", type=float, default=0.0)
    ap.add_argument("--limit", type=float, default=1800)
    a = ap.parse_args()
    root, lib = os.path.join(a.work, "root"), os.path.join(a.work, "lib")
    shutil.rmtree(a.work, ignore_errors=True)
    make_tree(lib, a.files, a.bin_share)
    vxbridge.make_root(a.bin_dir, root)
    db = os.path.join(root, "data", "vornix.db")
    p, br = vxbridge.start_program(root, wrap=("taskset", "-c", a.core))
    try:
        t_add = time.monotonic()
        ok, r = br.invoke("add_scan_directory", {"path": lib})
        if not ok:
            raise SystemExit(f"add_scan_directory: {r}")
        dir_id = query(db, "SELECT id FROM scan_directories ORDER BY id DESC LIMIT 1")[0][0]
        t_end, status = first_job_end(db, dir_id, 0, limit=a.limit)
        if t_end is None:
            raise SystemExit("the scan job did not end")
        at_end = done_count(db) or 0
        samples = [(t_end, at_end)]
        deadline = time.monotonic() + a.limit
        while time.monotonic() < deadline:
            n = done_count(db)
            if n is not None:
                samples.append((time.monotonic(), n))
                if n >= a.files:
                    break
            time.sleep(0.1)
        cpu = vxbridge.cpu_seconds(p.pid)
    finally:
        vxbridge.stop_program(p)
    t_last, n_last = samples[-1]
    phase = t_last - t_end
    best = 0.0
    j = 0
    for i in range(len(samples)):
        while samples[i][0] - samples[j][0] > 1.0:
            j += 1
        if samples[i][0] - samples[j][0] >= 0.9:
            best = max(best, (samples[i][1] - samples[j][1]) / (samples[i][0] - samples[j][0]))
    print(f"| files (empty; read by name only: {a.bin_share:.0%}) | {a.files} |")
    print(f"| core | {a.core} |")
    print(f"| cold scan, add to job end (s, {status}) | {t_end - t_add:.2f} |")
    print(f"| tasks done at the job's end | {at_end} |")
    print(f"| job end to every task done (s) | {phase:.2f} ({n_last} done) |")
    print(f"| files settled a second after the job's end, mean | {(n_last - at_end) / max(phase, 1e-9):.0f} |")
    print(f"| files settled a second, best one-second window | {best:.0f} |")
    print(f"| program CPU, add to every task done (s) | {cpu:.2f} |")
    shutil.rmtree(a.work, ignore_errors=True)
    if n_last < a.files:
        raise SystemExit(f"not all done ({n_last} of {a.files}) within {a.limit:.0f} s")


if __name__ == "__main__":
    main()
