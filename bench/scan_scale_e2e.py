#!/usr/bin/env python3
"""A home folder of many files through the running program, against find and plocate.

    bench/scan_scale_e2e.py BIN_DIR [FILES ...] [--work DIR] [--no-reader] [--cold-find] [--searches N]
                            [--searches-at-done N] [--recorded-searches N] [--scan-only]

For each FILES (default 200000 and 1000000) a word-named tree (bench/word_tree.py) is made once
under WORK (default /var/tmp/vx-scale-bench), and one run prints a table: `find -printf` and
`updatedb.plocate` over the tree; then a fresh program: the cold scan (add_scan_directory to the end
of the folder's first scan job), the time until every full-text task is done and the program idle
(with the CPU the program and each kind of thread used from the job's end to then), the scan jobs
the folder got, when get_processing_status said "complete" after the last job ended, peak RSS
(sampled every 0.2 s, and VmHWM), the largest `-wal` seen (sampled every second) while a second
process reads the database every 50 ms, idle RSS 60 s after the work, name-only search_files over
one kept-alive connection (p50/p99, RSS before and after N searches, 20 random files looked up by
their names) against `plocate -d DB -l 20 QUERY` with its process start, the unchanged rescan, and a
restart (what the program finds to do beyond its start-up checks).
The full-text index's segment count (its meta.json, every 0.2 s) is printed up to every task done;
with --searches-at-done N, N name searches also run right then, before the idle compaction; with
--recorded-searches N, N more after the idle ones, each followed by record_search_history as the
front end does (only the searches are timed).
Host steal is printed for each tree: figures from a run where the host took much are the host's.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_steal  # noqa: E402
import vxbridge  # noqa: E402
from word_tree import make_tree  # noqa: E402


def pct(values, p):
    v = sorted(values)
    return v[min(int(p * (len(v) - 1) + 0.5), len(v) - 1)] if v else 0.0


# Calls that warm caches before the ones compared.
WARM = 20

rss_mb = vxbridge.rss_mb


def index_segments(db):
    """The segments of the full-text index's last commit (its meta.json), or None."""
    try:
        with open(os.path.join(os.path.dirname(db), "fts", "meta.json")) as f:
            return len(json.load(f)["segments"])
    except (OSError, ValueError, KeyError):
        return None


class Sampler(threading.Thread):
    """RSS and the full-text index's segment count every 0.2 s and the -wal file's size every
    second, until stopped; the segment counts until `segments_until` is set."""

    def __init__(self, pid, db):
        super().__init__(daemon=True)
        self.pid, self.db, self.stop = pid, db, False
        self.peak_rss, self.peak_wal = 0.0, 0
        self.segments, self.segments_until = [], None

    def run(self):
        k = 0
        while not self.stop:
            self.peak_rss = max(self.peak_rss, rss_mb(self.pid))
            if k % 5 == 0:
                try:
                    self.peak_wal = max(self.peak_wal, os.path.getsize(self.db + "-wal"))
                except OSError:
                    pass
            if self.segments_until is None:
                n = index_segments(self.db)
                if n is not None:
                    self.segments.append(n)
            k += 1
            time.sleep(0.2)


class StatusWatch(threading.Thread):
    """get_processing_status every 250 ms: (wall time, scan stage state) of every answer, so that the
    status's end is timed against the job's own recorded end, not against the slower poll loop."""

    def __init__(self, bridge):
        super().__init__(daemon=True)
        self.bridge, self.stop, self.samples = bridge, False, []

    def run(self):
        while not self.stop:
            try:
                ok, st = self.bridge.invoke("get_processing_status")
                state = next((t.get("state") for t in st["tasks"] if t.get("kind") == "scan"), None) if ok else None
                self.samples.append((time.time(), state))
            except Exception:  # noqa: BLE001 - the program may be busy or stopping
                pass
            time.sleep(0.25)

    def first_after(self, at, pred):
        return next((t - at for t, s in self.samples if t >= at and pred(s)), None)


READER = r"""
import sqlite3, sys, time, os
db = sys.argv[1]
while not os.path.exists(db):
    time.sleep(0.05)
c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
while True:
    try:
        c.execute("SELECT COUNT(*) FROM files").fetchone()
        c.execute("SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status").fetchall()
    except sqlite3.Error:
        pass
    time.sleep(0.05)
"""


query = vxbridge.read_only_query


def jobs_of(db, dir_id):
    return query(db, "SELECT id, kind, status FROM scan_jobs WHERE dir_id=? ORDER BY id", (dir_id,))


def first_job_end(db, dir_id, after, limit=3600):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            r = query(db, "SELECT status FROM scan_jobs WHERE dir_id=? AND id>? AND kind<>'scoped_subtree_resync' "
                          "ORDER BY id LIMIT 1", (dir_id, after))
            if r and r[0][0] not in ("queued", "running", "stale", "unreachable"):
                return time.monotonic(), r[0][0]
        except sqlite3.Error:
            pass
        time.sleep(0.05)
    return None, "timeout"


def all_done(db):
    # A seek, not a count: counting the open tasks read every one of them (600,000 at a million
    # files' job end), and the poll took part of a core from the program it times.
    return not query(db, "SELECT EXISTS(SELECT 1 FROM file_fts_tasks WHERE status IN ('pending','processing',"
                         "'committing','pending_delete','processing_delete')) OR EXISTS(SELECT 1 FROM scan_jobs "
                         "WHERE status IN ('queued','running','stale','unreachable'))")[0][0]


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t


def one_tree(a, files):
    work = os.path.join(a.work, str(files))
    tree = os.path.realpath(os.path.join(work, "tree"))  # a link may share one cached tree
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, ".tree-done")):
        shutil.rmtree(tree, ignore_errors=True)
        make_tree(tree, files)
        open(os.path.join(work, ".tree-done"), "w").close()
    steal = host_steal.Meter()
    rows = []

    def row(name, value):
        rows.append((name, value))
        print(f"| {name:<52} | {value:>16} |", flush=True)

    print(f"\n| {files} files | |\n|---|---|")
    find_cmd = ["sh", "-c", f"find '{tree}' -printf '%s %T@ %p\\n' > /dev/null"]
    if a.cold_find:
        # Dentries and inodes dropped (the whole machine's), then find once from the disk.
        subprocess.run(["sync"])
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("2\n")
        row("find -printf, cold caches (s)", f"{timed(find_cmd):.2f}")
    subprocess.run(["find", tree], stdout=subprocess.DEVNULL)  # the caches warm for both
    # The median of three warm runs: one run moved by a neighbour's load set the ratios before.
    find_s = sorted(timed(find_cmd) for _ in range(3))[1]
    row("find -printf, warm caches (s, median of 3)", f"{find_s:.2f}")
    row("find per file (us, warm)", f"{find_s * 1e6 / files:.2f}")
    if shutil.which("updatedb.plocate"):
        row("updatedb.plocate (s)",
            f"{timed(['updatedb.plocate', '-U', tree, '-o', os.path.join(work, 'plocate.db'), '-l', '0']):.2f}")

    root = os.path.join(work, "runtime")
    shutil.rmtree(root, ignore_errors=True)
    vxbridge.make_root(a.bin_dir, root)
    db = os.path.join(root, "data", "vornix.db")
    p, b = vxbridge.start_program(root, wait=120)
    reader = None if a.no_reader else subprocess.Popen([sys.executable, "-c", READER, db])
    sampler = Sampler(p.pid, db)
    sampler.start()
    status_watch = StatusWatch(b)
    status_watch.start()
    try:
        t0 = time.monotonic()
        ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
        if not ok:
            raise SystemExit("add_scan_directory: " + json.dumps(dir_id))
        t1, status = first_job_end(db, dir_id, 0)
        cold = t1 - t0
        row(f"cold scan, add to job end (s, {status})", f"{cold:.2f}")
        row("cold scan / find", f"{cold / find_s:.1f}")
        row("cold scan per file (us)", f"{cold * 1e6 / files:.1f}")
        if a.scan_only:
            row("peak RSS to the job end (MB, sampled)", f"{sampler.peak_rss:.0f}")
            row("largest -wal seen to the job end (MB)", f"{sampler.peak_wal / 2**20:.0f}")
            return rows
        # The task phase's CPU: the daemon waits through the walk, so its tasks run after the job.
        cpu_at_job = (vxbridge.cpu_seconds(p.pid), vxbridge.thread_cpu(p.pid))
        cpu_at_done = None
        # Each thread's last reading seen in the phase, so that a thread that ends before every
        # task is done (a commit's) still counts with its CPU up to then.
        last_seen = dict(cpu_at_job[1])
        # Every task done; get_processing_status watched meanwhile for its "complete".
        complete_at, done_at, jobs_end_at, left_running_at = None, None, None, None
        while time.monotonic() - t0 < a.limit:
            try:
                if jobs_end_at is None and query(db, "SELECT COUNT(*) FROM scan_jobs WHERE status IN "
                                                     "('queued','running','stale','unreachable')")[0][0] == 0:
                    jobs_end_at = time.monotonic()
                if done_at is None and all_done(db):
                    done_at = time.monotonic()
                    cpu_at_done = (vxbridge.cpu_seconds(p.pid), {**last_seen, **vxbridge.thread_cpu(p.pid)})
                elif done_at is None:
                    last_seen.update(vxbridge.thread_cpu(p.pid))
            except sqlite3.Error:
                pass
            ok, st = b.invoke("get_processing_status")
            scan_state = next((t.get("state") for t in st["tasks"] if t.get("kind") == "scan"), None) if ok else None
            if jobs_end_at is not None and complete_at is None and scan_state == "complete":
                complete_at = time.monotonic()
            if jobs_end_at is not None and left_running_at is None and scan_state != "running":
                left_running_at = time.monotonic()
            if jobs_end_at is None and scan_state == "complete":
                jobs_end_at = None  # "complete" before the jobs ended is not the truth either
            if done_at and complete_at:
                break
            time.sleep(0.25)
        if done_at is None:
            row("every task done (s)", "not within the limit")
            return rows
        sampler.segments_until = done_at
        row("every task done, after the add (s)", f"{done_at - t0:.2f}")
        row("every task done / find", f"{(done_at - t0) / find_s:.1f}")
        row("us per file to every task done", f"{(done_at - t0) * 1e6 / files:.1f}")
        by_thread = vxbridge.thread_cpu_since(cpu_at_job[1], cpu_at_done[1])
        top = sorted(((c, n) for n, c in by_thread.items() if c >= 0.1), reverse=True)
        # A thread that ended between two readings 0.25 s apart counts in the process's figure only.
        row("task phase CPU, job end to every task done (s, process)", f"{cpu_at_done[0] - cpu_at_job[0]:.1f}")
        row("task phase CPU by thread (s)", ", ".join(f"{n} {c:.1f}" for c, n in top))
        jobs = jobs_of(db, dir_id)
        row("scan jobs of the folder (walks)", f"{len(jobs)} ({sum(1 for j in jobs if j[1] != 'scoped_subtree_resync')})")
        row("scan state not running after the last job ended (s, poll loop)",
            f"{left_running_at - jobs_end_at:.2f}" if left_running_at and jobs_end_at else "never")
        row("scan state complete after the last job ended (s, poll loop)",
            f"{complete_at - jobs_end_at:.2f}" if complete_at and jobs_end_at else "never")
        # Against the job's recorded end, from answers every 250 ms.
        status_watch.stop = True  # not during the timed searches
        status_watch.join()
        ended = query(db, "SELECT MAX(completed_at) FROM scan_jobs WHERE dir_id=?", (dir_id,))[0][0]
        if ended:
            off = status_watch.first_after(ended / 1000, lambda s: s != "running")
            on = status_watch.first_after(ended / 1000, lambda s: s == "complete")
            row("scan state not running / complete after the job's recorded end (s)",
                f"{off:.2f} / {on:.2f}" if off is not None and on is not None else "never")
        ok, st = b.invoke("get_processing_status")
        active = query(db, "SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
        row("status total_files / active files", f"{st.get('total_files')} / {active}")
        if sampler.segments:
            seg = sorted(sampler.segments)
            row("index segments to every task done (max / p50, every 0.2 s)", f"{seg[-1]} / {pct(seg, 0.5)}")
        names = [r[0] for r in query(db, "SELECT filename FROM files WHERE status='active' ORDER BY id")]
        if a.searches_at_done:
            # Right after the last task, before the idle compaction: the segments the tasks left.
            rng = random.Random(11)
            conn = vxbridge.RawKeptAlive(b)
            segs = index_segments(db)
            ms = vxbridge.timed_name_searches(conn, [rng.choice(names) for _ in range(a.searches_at_done)])
            row(f"name search at every task done p50 / p99 (ms, {len(ms)} calls, {segs} segments)",
                f"{pct(ms, 0.5):.2f} / {pct(ms, 0.99):.2f}")
        idle = vxbridge.wait_idle(p.pid, limit=a.limit)
        row("idle after every task done (s)", f"{idle:.1f}" if idle is not None else "never")
        row("peak RSS during scan and indexing (MB, sampled / VmHWM)", f"{sampler.peak_rss:.0f} / {vxbridge.peak_rss_mb(p.pid):.0f}")
        row("largest -wal seen (MB)", f"{sampler.peak_wal / 2**20:.0f}")
        time.sleep(60)
        row("RSS 60 s later, idle (MB)", f"{rss_mb(p.pid):.0f}")

        # Name-only searches on one kept-alive connection.
        rng = random.Random(7)
        conn = vxbridge.RawKeptAlive(b)
        before = rss_mb(p.pid)
        queries = [rng.choice(names) for _ in range(a.searches)]
        segs = index_segments(db)
        ms = vxbridge.timed_name_searches(conn, queries)
        after = rss_mb(p.pid)
        row(f"name search p50 / p99 (ms, {a.searches} calls)", f"{pct(ms, 0.5):.2f} / {pct(ms, 0.99):.2f}")
        # plocate's first calls warm its database's pages and are left out below; the same for the
        # program's, whose first calls after the idle trim fault its freed pages in again.
        row(f"name search p50 / p99 (ms, the first {WARM} left out)",
            f"{pct(ms[WARM:], 0.5):.2f} / {pct(ms[WARM:], 0.99):.2f}")
        row("index segments before / after the searches", f"{segs} / {index_segments(db)}")
        row("RSS before / after the searches (MB)", f"{before:.0f} / {after:.0f}")
        found = 0
        for q in queries[:20]:
            ok, ans = conn.invoke("search_files", {"query": q, "page": 1, "pageSize": 20, "searchMode": "name_only"})
            found += ok and q in json.dumps(ans[0] if isinstance(ans, list) else ans, ensure_ascii=False)
        row("random files found by their names (of 20)", f"{found}")
        if a.recorded_searches:
            # As the front end searches: each search followed by its record_search_history (a
            # commit); only the searches are timed.
            def record(q):
                ok, ans = conn.invoke("record_search_history", {"query": q})
                if not ok:
                    raise SystemExit("record_search_history: " + json.dumps(ans)[:300])

            ms = vxbridge.timed_name_searches(conn, [rng.choice(names) for _ in range(a.recorded_searches)], then=record)
            row(f"name search after record_search_history p50 / p99 (ms, {len(ms)} calls)",
                f"{pct(ms, 0.5):.2f} / {pct(ms, 0.99):.2f}")
        pdb = os.path.join(work, "plocate.db")

        def plocate_calls():
            pms = []
            for q in queries[:100 + WARM]:
                t = time.perf_counter()
                subprocess.run(["plocate", "-d", pdb, "-l", "20", q], capture_output=True)
                pms.append((time.perf_counter() - t) * 1000)
            return pms

        if os.path.exists(pdb):
            pms = plocate_calls()
            row(f"plocate -l 20 p50 / p99 (ms, with its start, the first {WARM} left out)",
                f"{pct(pms[WARM:], 0.5):.2f} / {pct(pms[WARM:], 0.99):.2f}")
            row(f"plocate -l 20 p50 / p99 (ms, with its start, {len(pms)} calls)",
                f"{pct(pms, 0.5):.2f} / {pct(pms, 0.99):.2f}")

        # The unchanged rescan.
        after_job = max(j[0] for j in jobs_of(db, dir_id))
        t0 = time.monotonic()
        ok, _ = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree})
        t1, status = first_job_end(db, dir_id, after_job)
        row(f"unchanged rescan (s, {status})", f"{t1 - t0:.2f}")
        row("unchanged rescan / find", f"{(t1 - t0) / find_s:.1f}")
        vxbridge.wait_for(lambda: all_done(db), limit=a.limit)
        if reader:
            # The second reader stands for the log's worst case during the scan; the name searches
            # are timed once more without it, both sides alike, for how they compare unloaded.
            reader.kill()
            reader.wait()
            reader = None
            vxbridge.wait_idle(p.pid, limit=a.limit)
            conn = vxbridge.RawKeptAlive(b)  # the bridge closes a connection left idle that long
            ms = vxbridge.timed_name_searches(conn, queries)
            row(f"name search p50 / p99 (ms, no second reader, the first {WARM} left out)",
                f"{pct(ms[WARM:], 0.5):.2f} / {pct(ms[WARM:], 0.99):.2f}")
            if os.path.exists(pdb):
                pms = plocate_calls()
                row(f"plocate -l 20 p50 / p99 (ms, no second reader, the first {WARM} left out)",
                    f"{pct(pms[WARM:], 0.5):.2f} / {pct(pms[WARM:], 0.99):.2f}")
    finally:
        sampler.stop = True
        status_watch.stop = True
        if reader:
            reader.kill()
        vxbridge.stop_program(p)

    # A restart finds nothing to do beyond its start-up checks.
    tasks_before = query(db, "SELECT COUNT(*), MAX(updated_at) FROM file_fts_tasks")[0]
    jobs_before = query(db, "SELECT COUNT(*) FROM scan_jobs")[0][0]
    p, b = vxbridge.start_program(root, wait=120)
    try:
        idle = vxbridge.wait_idle(p.pid, limit=a.limit)
        time.sleep(5)
        idle2 = vxbridge.wait_idle(p.pid, limit=a.limit)
        tasks_after = query(db, "SELECT COUNT(*), MAX(updated_at) FROM file_fts_tasks")[0]
        jobs_after = query(db, "SELECT COUNT(*) FROM scan_jobs")[0][0]
        row("restart: new scan jobs / tasks touched",
            f"{jobs_after - jobs_before} / {'none' if tasks_after == tasks_before else 'some'}")
        row("restart: idle after (s)", f"{idle:.1f} + {idle2:.1f}" if idle is not None and idle2 is not None else "never")
    finally:
        vxbridge.stop_program(p)
    row("host steal (% of busy CPU time)", f"{steal.share():.0f}")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("files", nargs="*", type=int, default=[200000, 1000000])
    ap.add_argument("--work", default="/var/tmp/vx-scale-bench")
    ap.add_argument("--no-reader", action="store_true")
    ap.add_argument("--cold-find", action="store_true", help="also time find after dropping dentries and inodes")
    ap.add_argument("--searches", type=int, default=600)
    ap.add_argument("--searches-at-done", type=int, default=0,
                    help="also N name searches right after every task is done, before the idle wait")
    ap.add_argument("--recorded-searches", type=int, default=0,
                    help="also N name searches after the idle ones, each followed by record_search_history")
    ap.add_argument("--limit", type=float, default=3600)
    ap.add_argument("--scan-only", action="store_true", help="stop after the cold scan's job end")
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    for n in a.files:
        one_tree(a, n)


if __name__ == "__main__":
    main()
