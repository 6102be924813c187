#!/usr/bin/env python3
"""The cold scan of a large tree (add_scan_directory to the end of the folder's first job), for
several builds alternated in one run.

    bench/scan_cold_e2e.py FILES BIN_DIR [BIN_DIR ...] [--work DIR] [--repeat N] [--stages]
                           [--perf BIN_DIR] [--reader] [--timeline]

The word-named tree of FILES files (shared with bench/scan_scale_e2e.py under
/var/tmp/vx-scale-bench, read only) is scanned by each BIN_DIR's program into a fresh runtime root
under WORK (default /var/tmp/vx-cold-bench), N times (default 3) in turn, against `find -printf`
warm (median of 3). The program is stopped at the job's end (its full-text tasks are not waited
for) and its root removed. With --stages the program logs its batch timings (perf=debug) and the
sums are printed: the look-up before the write lock, the write transaction, the walk. With
--perf, a `perf record -g` of that build's last run (perf.data under WORK). With --reader, a
second process reads the database every 50 ms during each run, as in bench/scan_scale_e2e.py.
With --timeline, each run's steps from the add to the first full-text claim (log marks and the walk's
own offsets; it logs the scan at debug level). Each run goes on past its job's end to the first
full-text claim (polled from the database): add -> job end, add -> first claim, and the program's CPU
at both are printed. With --second N, a second folder of N small files is then added to the same
library and the tail of its scan (its walk's end to its job's recorded end, from the log and the
job's row) printed: the end-of-walk work that grows with the whole library. With --keep DIR, the last run's database is copied there before the program stops.
Pin the whole run (taskset -c CORES) so the program and find share the same cores.
"""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import READER, first_job_end, timed  # noqa: E402

UNITS = {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(text):
    m = re.match(r"([0-9.]+)(ns|µs|ms|s)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else 0.0


def stage_sums(log):
    sums = {"batches": 0}
    for line in log.splitlines():
        if "[SCAN_BATCH_PERF]" in line:
            sums["batches"] += 1
            for key in ("lookup_elapsed", "seen_write_elapsed", "total_elapsed"):
                m = re.search(key + r"=(\S+)", line)
                if m:
                    sums[key] = sums.get(key, 0.0) + seconds(m.group(1))
        elif "Walk checkpoints:" in line:
            sums["checkpoints"] = line.split("Walk checkpoints:", 1)[1].strip().replace(" ", "")
        elif "[SCAN_PERF]" in line:
            for key in ("walk_elapsed", "db_batch_elapsed", "orphan_enqueue_elapsed", "progress_plan_elapsed",
                        "writer_idle", "walk_waited", "writes_end_elapsed", "touch_elapsed", "reindex_elapsed",
                        "diagnostics_elapsed", "marker_elapsed", "job_end_elapsed"):
                m = re.search(key + r"=(\S+)", line)
                if m:
                    sums[key] = seconds(m.group(1))
    return sums


def log_instant(line):
    """The wall time of a log line (its UTC stamp)."""
    import datetime
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


# Log lines that mark the steps of a cold scan, in their order.
MARKS = (("watch started", "[WATCHER] Started watching"), ("index drained", "Barrier answered by the index actor"),
         ("walk began", "[SCANNER] Scanning:"), ("checkpoints ended", "Walk checkpoints:"),
         ("traversal ended", "[SCANNER] Traversal ended"), ("job end recorded", "marker_elapsed="),
         ("orphans settled", "orphan_enqueue_elapsed="))


def first_claim_instant(log):
    """When the full-text daemon's first claim of tasks began (its claim round's log line, less the
    round's own time), as a wall time, or None."""
    for line in log.splitlines():
        m = re.search(r"\[FTS\] claim round of (\d+) candidates took (\d+) us", line)
        if m and int(m.group(1)) > 0:
            return log_instant(line) - int(m.group(2)) / 1e6
    return None


def timeline(log, added, db, dir_id):
    """(step, seconds after the add) for a cold scan: the marks of its log, the job's recorded
    claim and end, and the walk's own offsets (the first batch, the walk's end, the last write)."""
    out, began = [], None
    for name, needle in MARKS:
        line = next((l for l in log.splitlines() if needle in l), None)
        if line:
            out.append((name, log_instant(line) - added))
            if name == "walk began":
                began = out[-1][1]
    batches = [l for l in log.splitlines() if "[SCAN_BATCH_PERF]" in l]
    if batches:
        # A batch's line is logged at its end, with its whole time: any build's log gives these.
        m = re.search(r"total_elapsed=(\S+)", batches[0])
        out.append(("first batch began (batch log)", log_instant(batches[0]) - seconds(m.group(1)) - added))
        out.append(("last batch ended (batch log)", log_instant(batches[-1]) - added))
    perf = next((l for l in log.splitlines() if "first_batch_after=" in l), "")
    for key, name in (("first_batch_after", "first batch to the writer"), ("walk_end_after", "walk ended"),
                      ("last_write_after", "last batch written")):
        m = re.search(key + r"=(\S+)", perf)
        if m and began is not None:
            out.append((name, began + seconds(m.group(1))))
    claim = first_claim_instant(log)
    if claim is not None:
        out.append(("first full-text claim (log)", claim - added))
    rows = vxbridge.read_only_query(db, "SELECT started_at, completed_at FROM scan_jobs WHERE dir_id=? ORDER BY id "
                                        "LIMIT 1", (dir_id,))
    if rows and rows[0][0]:
        out.append(("job claimed", rows[0][0] / 1000 - added))
        if rows[0][1]:
            out.append(("job completed_at", rows[0][1] / 1000 - added))
    return sorted(out, key=lambda x: x[1])


CLAIMED = "SELECT EXISTS (SELECT 1 FROM file_fts_tasks WHERE status IN ('processing', 'committing', 'done', 'failed'))"


def first_claim(db, limit=600):
    """When a full-text task is first seen claimed (polled every 10 ms), or None."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            if vxbridge.read_only_query(db, CLAIMED)[0][0]:
                return time.monotonic()
        except Exception:
            pass
        time.sleep(0.01)
    return None


def second_tail(a, b, db, log_root):
    """Adds a second folder of a.second files and prints its walk's tail."""
    folder = os.path.join(a.work, f"second-{a.second}")
    if not os.path.isdir(folder):
        for i in range(a.second):
            sub = os.path.join(folder, f"d{i // 500}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"note{i}.txt"), "w") as f:
                f.write(f"note {i}\n")
    last = vxbridge.read_only_query(db, "SELECT COALESCE(MAX(id), 0) FROM scan_jobs")[0][0]
    ok, dir_id = b.invoke("add_scan_directory", {"path": folder})
    if not ok:
        raise SystemExit(f"add_scan_directory: {dir_id}")
    t, status = first_job_end(db, dir_id, last)
    if t is None:
        raise SystemExit("the second folder's job did not end")
    rows = vxbridge.read_only_query(db, "SELECT completed_at FROM scan_jobs WHERE dir_id=? AND id>? ORDER BY id LIMIT 1",
                                    (dir_id, last))
    log = vxbridge.log_text(log_root)
    ended = [l for l in log.splitlines() if "[SCANNER] Traversal ended" in l]
    diag = [re.search(r"diagnostics_elapsed=(\S+)", l) for l in log.splitlines() if "diagnostics_elapsed=" in l]
    tail = rows[0][0] / 1000 - log_instant(ended[-1]) if rows and rows[0][0] and ended else float("nan")
    extra = f", the check {seconds(diag[-1].group(1)) * 1000:.1f} ms" if diag and len(diag) >= 2 else ""
    print(f"  second folder ({a.second} files, {status}): traversal end -> job end {tail * 1000:.0f} ms{extra}")


def one_run(a, bin_dir, tree, label, perf):
    root = os.path.join(a.work, "runtime-" + label)
    shutil.rmtree(root, ignore_errors=True)
    vxbridge.make_root(bin_dir, root)
    env = dict(os.environ)
    if a.stages or a.timeline:
        env["VORNIX_LOG"] = "info,lumbra=warn,perf=debug,webview=off"
    if a.timeline:
        env["VORNIX_LOG"] += ",tessaro_lib::scanner::scan=debug,tessaro_lib::scanner::watcher=debug," \
                             "tessaro_lib::fts_engine=debug"
    db = os.path.join(root, "data", "vornix.db")
    p, b = vxbridge.start_program(root, env=env, wait=120)
    rec = None
    reader = subprocess.Popen([sys.executable, "-c", READER, db]) if a.reader else None
    try:
        if perf:
            rec = subprocess.Popen(["perf", "record", "-g", "-F", "999", "-p", str(p.pid), "-o",
                                    os.path.join(a.work, f"perf-{label}.data")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        cpu0 = vxbridge.cpu_seconds(p.pid)
        added = time.time()
        t0 = time.monotonic()
        ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
        if not ok:
            raise SystemExit(f"add_scan_directory: {dir_id}")
        t1, status = first_job_end(db, dir_id, 0)
        if t1 is None:
            raise SystemExit("the cold scan's job did not end")
        cpu = vxbridge.cpu_seconds(p.pid) - cpu0
        t2 = first_claim(db)
        if t2 is None:
            raise SystemExit("no full-text task was claimed")
        cpu_claim = vxbridge.cpu_seconds(p.pid) - cpu0
        files = vxbridge.read_only_query(db, "SELECT COUNT(*) FROM files WHERE managed_dir_id=?", (dir_id,))[0][0]
        # The cold scan's own log, before a second folder's lines join it.
        cold_log = vxbridge.log_text(root)
        if a.second:
            second_tail(a, b, db, log_root=root)
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            src = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
            dst = sqlite3.connect(os.path.join(a.keep, "vornix.db"))
            src.backup(dst)
            dst.close()
            src.close()
    finally:
        if reader:
            reader.kill()
            reader.wait()
        if rec:
            rec.send_signal(2)
            rec.wait()
        vxbridge.stop_program(p)
    sums = stage_sums(cold_log) if a.stages else {}
    if a.timeline:
        for name, at in timeline(cold_log, added, db, dir_id):
            print(f"  {at:7.3f} s  {name}")
        print(f"  {t1 - t0:7.3f} s  job end seen by the poll")
        print(f"  {t2 - t0:7.3f} s  first full-text claim seen by the poll")
    shutil.rmtree(root, ignore_errors=True)
    return t1 - t0, status, cpu, files, sums, t2 - t0, cpu_claim


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("files", type=int)
    ap.add_argument("bins", nargs="+")
    ap.add_argument("--work", default="/var/tmp/vx-cold-bench")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--stages", action="store_true")
    ap.add_argument("--perf", default=None)
    ap.add_argument("--reader", action="store_true")
    ap.add_argument("--timeline", action="store_true", help="print each run's steps, in seconds after the add")
    ap.add_argument("--second", type=int, default=0, help="then add a second folder of this many files")
    ap.add_argument("--keep", default=None, help="copy the last run's database into this directory")
    a = ap.parse_args()
    tree = os.path.realpath(os.path.join("/var/tmp/vx-scale-bench", str(a.files), "tree"))
    if not os.path.isdir(tree):
        raise SystemExit(f"no tree at {tree} (bench/scan_scale_e2e.py makes it)")
    os.makedirs(a.work, exist_ok=True)
    find_cmd = ["sh", "-c", f"find '{tree}' -printf '%s %T@ %p\\n' > /dev/null"]
    subprocess.run(["find", tree], stdout=subprocess.DEVNULL)
    find_s = sorted(timed(find_cmd) for _ in range(3))[1]
    print(f"find -printf warm, median of 3: {find_s:.2f} s", flush=True)
    times = {b: [] for b in a.bins}
    claims = {b: [] for b in a.bins}
    for r in range(a.repeat):
        for i, b in enumerate(a.bins):
            perf = a.perf is not None and os.path.samefile(a.perf, b) and r == a.repeat - 1
            s, status, cpu, files, sums, claim, cpu_claim = one_run(a, b, tree, str(i), perf)
            times[b].append(s)
            claims[b].append(claim)
            extra = " ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in sums.items())
            print(f"{b}: cold scan {s:.2f} s ({s / find_s:.1f}x find), {status}, {files} files, "
                  f"program CPU {cpu:.2f} s; first full-text claim {claim:.2f} s, program CPU {cpu_claim:.2f} s "
                  f"{extra}", flush=True)
    for b in a.bins:
        print(f"{b}: median {statistics.median(times[b]):.2f} s ({statistics.median(times[b]) / find_s:.1f}x), "
              f"runs {' '.join(f'{t:.2f}' for t in times[b])}; first claim median "
              f"{statistics.median(claims[b]):.2f} s, runs {' '.join(f'{t:.2f}' for t in claims[b])}")


if __name__ == "__main__":
    main()
