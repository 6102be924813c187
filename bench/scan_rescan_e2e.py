#!/usr/bin/env python3
"""The unchanged rescan of a large tree, for several builds on the same prepared rows.

    bench/scan_rescan_e2e.py FILES BIN_DIR [BIN_DIR ...] [--work DIR] [--repeat N] [--perf BIN_DIR] [--tree DIR]

The word-named tree of FILES files (shared with bench/scan_scale_e2e.py under
/var/tmp/vx-scale-bench, read only; --tree names another) is scanned once by the first BIN_DIR's program into WORK
(default /var/tmp/vx-rescan-bench/FILES), until every task is done. Then each BIN_DIR's program
runs on those rows (hard-linked), waits until idle and times N (default 3) rescans of the folder
(scan_directory to the job's end), against `find -printf` warm (median of 3). With --perf, a
`perf record -g` of the program runs through that build's last rescan (perf.data under WORK).
Pin the whole run (taskset -c CORES) so the program and find share the same cores.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import all_done, first_job_end, jobs_of, timed  # noqa: E402

query = vxbridge.read_only_query


def prepare(a, tree, data_root):
    if os.path.exists(os.path.join(data_root, ".ready")):
        return
    shutil.rmtree(data_root, ignore_errors=True)
    vxbridge.make_root(a.bins[0], data_root)
    p, b = vxbridge.start_program(data_root, wait=120)
    try:
        ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
        if not ok:
            raise SystemExit(f"add_scan_directory: {dir_id}")
        db = os.path.join(data_root, "data", "vornix.db")
        if not vxbridge.wait_for(lambda: all_done(db) and jobs_of(db, dir_id), limit=3600):
            raise SystemExit("the cold scan's tasks did not end")
        vxbridge.wait_idle(p.pid)
    finally:
        vxbridge.stop_program(p)
    open(os.path.join(data_root, ".ready"), "w").close()


def rescans(a, bin_dir, data_root, tree):
    prog = vxbridge.linked_root(bin_dir, data_root)
    db = os.path.join(prog, "data", "vornix.db")
    p, b = vxbridge.start_program(prog, wait=120)
    times = []
    try:
        vxbridge.wait_idle(p.pid)
        dir_id = query(db, "SELECT id FROM scan_directories ORDER BY id LIMIT 1")[0][0]
        for k in range(a.repeat):
            perf = None
            if a.perf and os.path.samefile(a.perf, bin_dir) and k == a.repeat - 1:
                perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,32768", "-F", "499", "-p", str(p.pid), "-o",
                                         os.path.join(a.work, "perf.data")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            after = max(j[0] for j in jobs_of(db, dir_id))
            t0 = time.monotonic()
            ok, ans = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree})
            if not ok:
                raise SystemExit(f"scan_directory: {ans}")
            t1, status = first_job_end(db, dir_id, after)
            if perf:
                perf.send_signal(2)
                perf.wait()
            times.append((t1 - t0, status))
            vxbridge.wait_for(lambda: all_done(db), limit=600)
        changed = query(db, "SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done'")[0][0]
    finally:
        vxbridge.stop_program(p)
    return times, changed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", type=int)
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--work", default=None)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--perf", default=None)
    ap.add_argument("--tree", default=None)
    a = ap.parse_args()
    a.bins = [os.path.abspath(x) for x in a.bins]
    a.work = os.path.abspath(a.work or f"/var/tmp/vx-rescan-bench/{a.files}")
    tree = os.path.realpath(a.tree or f"/var/tmp/vx-scale-bench/{a.files}/tree")
    if not os.path.isdir(tree):
        raise SystemExit(f"no tree at {tree}: bench/scan_scale_e2e.py makes it")
    os.makedirs(a.work, exist_ok=True)
    data_root = os.path.join(a.work, "rows")
    prepare(a, tree, data_root)
    find_cmd = ["sh", "-c", f"find '{tree}' -printf '%s %T@ %p\\n' > /dev/null"]
    subprocess.run(["find", tree], stdout=subprocess.DEVNULL)
    find_s = sorted(timed(find_cmd) for _ in range(3))[1]
    print(f"| {a.files} files | |\n|---|---|")
    print(f"| find -printf, warm (s, median of 3) | {find_s:.2f} |", flush=True)
    for bin_dir in a.bins:
        times, open_tasks = rescans(a, bin_dir, data_root, tree)
        secs = sorted(t for t, _ in times)
        statuses = ",".join(sorted({s for _, s in times}))
        print(f"| {bin_dir}: rescans (s, {statuses}) | {' '.join(f'{t:.2f}' for t, _ in times)} |")
        print(f"| {bin_dir}: median / find | {secs[len(secs) // 2]:.2f} s, {secs[len(secs) // 2] / find_s:.1f}x |")
        print(f"| {bin_dir}: tasks not done after | {open_tasks} |", flush=True)


if __name__ == "__main__":
    main()
