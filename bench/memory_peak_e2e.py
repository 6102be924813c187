#!/usr/bin/env python3
"""What the program's peak memory is made of, during the cold scan and indexing of a word-named tree.

    bench/memory_peak_e2e.py BIN_DIR [FILES] [--work DIR] [--no-reader] [--malloc-conf OPTS]

A fresh program (pinned with `taskset -c 7,8 bench/memory_peak_e2e.py ...`) adds the tree
(bench/word_tree.py, made once under WORK as in scan_scale_e2e.py), while a second process reads
the database every 50 ms and get_processing_status is asked every 125 ms. RSS is sampled every
0.2 s; at each new high the process's status and smaps are kept. jemalloc prints its statistics
every 256 MiB allocated (MALLOC_CONF stats_interval, added to the program's own settings, which it
does not change); of the records printed just before and just after the high, the one nearer the
high's anonymous memory splits the heap into what is in use, what the arenas keep for reuse and
their metadata (a record is not taken at the high itself, so the split is close, not exact).
OPTS are further allocator settings to try.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from scan_scale_e2e import READER, all_done, first_job_end  # noqa: E402
from word_tree import make_tree  # noqa: E402

STATS = "stats_interval:268435456,stats_interval_opts:gdablxeh"
RECORD = re.compile(rb"Allocated: (\d+), active: (\d+), metadata: (\d+).*?resident: (\d+), mapped: (\d+)")


def status_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if v.strip().endswith("kB") or k == "Threads":
                out[k] = int(v.split()[0])
    return out


def mappings(smaps):
    """Resident kB per mapping name (anonymous ones as [anon])."""
    by, name = {}, None
    for line in smaps.splitlines():
        f = line.split()
        if f and "-" in f[0] and not f[0].endswith(":"):
            name = f[5] if len(f) > 5 else "[anon]"
        elif f and f[0] == "Rss:":
            by[name] = by.get(name, 0) + int(f[1])
    return by


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("files", nargs="?", type=int, default=200000)
    ap.add_argument("--work", default="/var/tmp/vx-scale-bench")
    ap.add_argument("--no-reader", action="store_true")
    ap.add_argument("--malloc-conf", default="")
    a = ap.parse_args()
    work = os.path.join(a.work, str(a.files))
    tree = os.path.realpath(os.path.join(work, "tree"))
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, ".tree-done")):
        shutil.rmtree(tree, ignore_errors=True)
        make_tree(tree, a.files)
        open(os.path.join(work, ".tree-done"), "w").close()
    root = os.path.join(work, "runtime-memory")
    shutil.rmtree(root, ignore_errors=True)
    vxbridge.make_root(os.path.abspath(a.bin_dir), root)
    stats_file = os.path.join(work, "allocator-stats.txt")
    env = dict(os.environ, MALLOC_CONF=",".join(x for x in (a.malloc_conf, STATS) if x))
    # The shell execs the program, so the bridge names the same process.
    p, b = vxbridge.start_program(root, env=env, wait=120, wrap=("sh", "-c", f'exec "$0" "$@" 2>"{stats_file}"'))
    db = os.path.join(root, "data", "vornix.db")
    reader = None if a.no_reader else subprocess.Popen([sys.executable, "-c", READER, db])
    stop = False

    def poll():
        while not stop:
            try:
                b.invoke("get_processing_status")
            except Exception:  # noqa: BLE001 - the program may be busy or stopping
                pass
            time.sleep(0.125)

    threading.Thread(target=poll, daemon=True).start()
    best, at_best = {"VmRSS": 0}, None
    try:
        t0 = time.monotonic()
        ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
        if not ok:
            raise SystemExit(f"add_scan_directory: {dir_id}")
        scan_end, done = None, None
        while time.monotonic() - t0 < 3600 and done is None:
            st = status_kb(p.pid)
            if st["VmRSS"] > best["VmRSS"]:
                try:
                    smaps = open(f"/proc/{p.pid}/smaps").read()
                except OSError:
                    smaps = ""
                best, at_best = st, (time.monotonic() - t0, smaps, os.path.getsize(stats_file))
            try:
                if scan_end is None:
                    t, _ = first_job_end(db, dir_id, 0, limit=0.01)
                    scan_end = t and t - t0
                elif all_done(db):
                    done = time.monotonic() - t0
            except Exception:  # noqa: BLE001 - the database is being written
                pass
            time.sleep(0.2)
    finally:
        stop = True
        if reader:
            reader.kill()
        vxbridge.stop_program(p)

    at, smaps, offset = at_best
    with open(stats_file, "rb") as f:
        text = f.read()
    before, after = RECORD.findall(text[:offset]), RECORD.findall(text[offset:])
    near = before[-1:] + after[:1]
    anon = best["RssAnon"] * 1024
    records = sorted(near, key=lambda r: abs(int(r[3]) - anon))[:1]
    by = mappings(smaps)
    mb = lambda kb: kb / 1024  # noqa: E731
    print(f"\n| {a.files} files: peak RSS {mb(best['VmRSS']):.0f} MB at {at:.1f} s "
          f"(scan ended {scan_end or 0:.1f} s, every task done {done or 0:.1f} s), {best.get('Threads')} threads | MB |")
    print("|---|---|")
    rows = [("anonymous (RssAnon)", mb(best["RssAnon"])), ("file-backed (RssFile)", mb(best["RssFile"]))]
    if records:
        alloc, active, meta, resident, _ = (int(x) / 2**20 for x in records[-1])
        rows += [("  heap in use (allocated)", alloc), ("  heap pages of partly used runs (active - allocated)", active - alloc),
                 ("  heap kept for reuse (resident - active - metadata)", resident - active - meta),
                 ("  allocator metadata", meta),
                 ("  other anonymous: stacks, maps (RssAnon - heap resident)", mb(best["RssAnon"]) - resident)]
    rows += [(f"  {os.path.basename(k)}", mb(v)) for k, v in sorted(by.items(), key=lambda kv: -kv[1])
             if k != "[anon]" and v >= 1024]
    for name, v in rows:
        print(f"| {name:<62} | {v:8.1f} |")


if __name__ == "__main__":
    main()
