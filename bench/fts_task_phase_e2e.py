#!/usr/bin/env python3
"""The full-text task phase of a cold add through the running program, timed alone.

    bench/fts_task_phase_e2e.py BIN_DIR TREE [--work DIR] [--no-reader] [--perf OUT] [--keep]

A fresh program in WORK/runtime adds TREE (a word-named tree such as the scale bench's) and the
script prints: the cold scan (add to the folder's first job end), the time until every full-text
task is done, the tasks settled a second after the job ended, the program's CPU seconds, and
peak RSS and the largest `-wal` seen. A second process reads the database every 50 ms as in
bench/scan_scale_e2e.py. With --perf, `perf record -g` samples the program from the add to the
last task and writes OUT. With --waits the program logs its timing lines and the script sums them:
the commit thread's move to committing, its wait for the index actor's commit, its settlement and
the gaps between two commits, the settlement a row (from the commit's completed to its settled
line, which main logs too; and from the settlement's own line: its BEGIN IMMEDIATE's wait, its
statements, their thread's CPU and its COMMIT),
the claim rounds and their candidate reads, and the writes of files without text (the actor's
answers). Pin the whole run with `taskset -c CORES`.
"""
import argparse
import os
import re
import statistics
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import READER, Sampler, all_done, first_job_end  # noqa: E402

query = vxbridge.read_only_query


def counts(db):
    rows = dict(query(db, "SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status"))
    open_n = sum(rows.get(s, 0) for s in ("pending", "processing", "committing", "pending_delete",
                                          "processing_delete"))
    return open_n, rows.get("done", 0)


def fresh_program(bin_dir, work, env=None):
    """The program started in a new runtime root under WORK: (root, database, process, bridge)."""
    root = os.path.join(work, "runtime")
    shutil.rmtree(root, ignore_errors=True)
    vxbridge.make_root(bin_dir, root)
    p, b = vxbridge.start_program(root, env=env, wait=120)
    return root, os.path.join(root, "data", "vornix.db"), p, b


WAITS_LOG = "info,lumbra=warn,perf=debug,webview=off"


def print_waits(root):
    """Sums of the program's timing lines (logged with WAITS_LOG)."""
    def secs(text):
        v, unit = re.match(r"([\d.]+)(ms|µs|us|s)", text).groups()
        return float(v) * {"s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6}[unit]

    lines = vxbridge.log_text(root)
    ev = {}
    for line in lines.splitlines():
        m = re.search(r"\[FTS_COMMIT\] (started|completed|settled) id=(\d+)", line)
        if not m:
            continue
        at = time.mktime(time.strptime(line[:19], "%Y-%m-%dT%H:%M:%S")) + float("0" + line[19:26])
        e = ev.setdefault(int(m.group(2)), {})
        e[m.group(1)] = at
        w = re.search(r"actor_wait_elapsed=(\S+)", line)
        if w:
            e["wait"] = secs(w.group(1))
        n = re.search(r"batch_ids=(\d+)", line)
        if n:
            e["rows"] = int(n.group(1))
    ids = sorted(i for i, e in ev.items() if {"started", "completed", "settled", "wait"} <= e.keys())
    if ids:
        move = sum(ev[i]["completed"] - ev[i]["wait"] - ev[i]["started"] for i in ids)
        actor = sum(ev[i]["wait"] for i in ids)
        settle = sum(ev[i]["settled"] - ev[i]["completed"] for i in ids)
        gaps = sum(ev[b]["started"] - ev[a]["settled"] for a, b in zip(ids, ids[1:]))
        print(f"| commits / their move to committing / actor's commit / settlement / gaps between (s) | "
              f"{len(ids)} / {move:.2f} / {actor:.2f} / {settle:.2f} / {gaps:.2f} |")
        rows = sum(ev[i].get("rows", 0) for i in ids)
        if rows:
            print(f"| settlement a row, commit's completed to settled (us) | {settle / rows * 1e6:.1f} |")
    claims = [int(x) / 1e6 for x in re.findall(r"claim round of \d+ candidates took (\d+) us", lines)]
    if claims:
        print(f"| claim rounds / their statements (s) | {len(claims)} / {sum(claims):.2f} |")
    reads = [(int(n), int(x) / 1e6) for n, x in re.findall(r"candidate read skipping (\d+) in flight(?: from \d+ starts)? took (\d+) us", lines)]
    if reads:
        print(f"| candidate reads / their time (s) / in flight, largest | {len(reads)} / "
              f"{sum(t for _, t in reads):.2f} / {max(n for n, _ in reads)} |")
    settles = [dict(kv.split("=") for kv in m.split()) for m in re.findall(r"\[FTS_SETTLE\] (.*)", lines)]
    rows = sum(int(x["rows"]) for x in settles)
    if rows:
        def per_row(*keys):
            return sum(int(x[k]) for x in settles for k in keys) / rows
        print(f"| settlement a row (us): begin + statements + commit / statements / their thread CPU | "
              f"{per_row('begin_us', 'statements_us', 'commit_us'):.1f} / {per_row('statements_us'):.1f} / "
              f"{per_row('cpu_us'):.1f} |")
    answers = [int(x) / 1e6 for x in re.findall(r"files without text written, actor answered in (\d+) us", lines)]
    if answers:
        print(f"| rounds of files without text / actor's answers, median (ms) / sum (s) | {len(answers)} / "
              f"{statistics.median(answers) * 1e3:.1f} / {sum(answers):.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("tree")
    ap.add_argument("--work", default="/var/tmp/vx-fts-task-phase")
    ap.add_argument("--no-reader", action="store_true")
    ap.add_argument("--perf")
    ap.add_argument("--keep", action="store_true", help="keep the runtime root for a later look")
    ap.add_argument("--threads", action="store_true",
                    help="the CPU of the program's threads by name, at the job's end and at the last task")
    ap.add_argument("--waits", action="store_true", help="sum the program's commit, claim and write timing lines")
    ap.add_argument("--limit", type=float, default=3600)
    a = ap.parse_args()
    env = dict(os.environ, VORNIX_LOG=WAITS_LOG) if a.waits else None
    root, db, p, b = fresh_program(a.bin_dir, a.work, env)
    reader = None if a.no_reader else subprocess.Popen([sys.executable, "-c", READER, db])
    sampler = Sampler(p.pid, db)
    sampler.start()
    perf = None
    try:
        cpu0 = vxbridge.cpu_seconds(p.pid)
        if a.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-F", "499", "-p", str(p.pid), "-o", a.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.monotonic()
        ok, dir_id = b.invoke("add_scan_directory", {"path": os.path.realpath(a.tree)})
        if not ok:
            raise SystemExit(f"add_scan_directory: {dir_id}")
        t1, status = first_job_end(db, dir_id, 0, a.limit)
        if t1 is None:
            raise SystemExit("the scan job did not end")
        at_end = counts(db)
        threads_at_end = vxbridge.thread_cpu(p.pid) if a.threads else {}
        done_at = None
        while time.monotonic() - t0 < a.limit:
            try:
                if all_done(db):
                    done_at = time.monotonic()
                    break
            except sqlite3.Error:
                pass
            time.sleep(0.1)
        if perf:
            perf.send_signal(2)
            perf.wait()
        cpu = vxbridge.cpu_seconds(p.pid) - cpu0
        threads_done = vxbridge.thread_cpu(p.pid) if a.threads else {}
        files = query(db, "SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
        print(f"| admitted files | {files} |")
        print(f"| cold scan, add to job end (s, {status}) | {t1 - t0:.2f} |")
        print(f"| tasks open / done at the job's end | {at_end[0]} / {at_end[1]} |")
        if done_at is None:
            print("| every task done | not within the limit |")
            return
        print(f"| every task done, after the add (s) | {done_at - t0:.2f} |")
        print(f"| task phase after the job's end (s) | {done_at - t1:.2f} |")
        if done_at > t1:
            print(f"| tasks settled a second after the job's end | {at_end[0] / (done_at - t1):.0f} |")
        print(f"| us per file to every task done | {(done_at - t0) * 1e6 / max(files, 1):.1f} |")
        print(f"| program CPU, add to every task done (s) | {cpu:.2f} |")
        print(f"| peak RSS (MB, sampled / VmHWM) | {sampler.peak_rss:.0f} / {vxbridge.peak_rss_mb(p.pid):.0f} |")
        print(f"| largest -wal seen (MB) | {sampler.peak_wal / 2**20:.0f} |")
        if sampler.segments:
            print(f"| index segments, most seen (every 0.2 s) | {max(sampler.segments)} |")
        if a.threads:
            # Threads that ended (one per index commit) are in the program's total only.
            print("| thread | CPU s to the job's end | CPU s after it |")
            before, after = vxbridge.by_name(threads_at_end), vxbridge.thread_cpu_since(threads_at_end, threads_done)
            for name, total in sorted(vxbridge.by_name(threads_done).items(), key=lambda kv: -kv[1]):
                if total >= 0.05:
                    print(f"| {name} | {before.get(name, 0.0):.2f} | {after.get(name, 0.0):.2f} |")
        if a.waits:
            print_waits(root)
    finally:
        sampler.stop = True
        if reader:
            reader.kill()
        vxbridge.stop_program(p)
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
