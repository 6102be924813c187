#!/usr/bin/env python3
"""Awkward trees through the running program: each scanned with a clear result and nothing lost.

    bench/scan_bad_input_e2e.py BIN_DIR [--work DIR] [--only NAME ...]

Trees (made once under WORK, default /var/tmp/vx-bad-input):
  wide    100,000 files in one folder
  deep    10,000 levels of nesting (a path of 20,000 bytes, far past PATH_MAX), a file every 100 levels
          (DEEP_LEVELS in the environment for another depth), one in ten with text
For wide, deep and long, the full-text tasks are then waited for (done, or failed and why).
  long    2,000 files with names of 255 bytes (ASCII, and 3-byte UTF-8 characters up to 255 bytes)
  full    the database on a tmpfs (24 MB beyond the word dictionaries) that fills during the scan
          of 60,000 files with long names; the jobs, their errors and get_processing_status's scan stage
          are read while it is full (the first job is given 120 s to end, then FULL_HOLD seconds pass,
          30 by default, for the full-text tasks to meet the full disk); then the tmpfs grows to 1 GB
          and, with no rescan asked for, the scan is waited for to resume by itself (the time from the
          growth until its job is queued and until it ends, the files found), then the full-text tasks
          (needs root, for mount)
For each: the folder's first scan job's status, the files the database holds against the files on
disk, peak RSS, whether the program still answers, and `PRAGMA integrity_check` of the database.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

query = vxbridge.read_only_query


rss_mb = vxbridge.rss_mb


class Peak(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak = pid, False, 0.0

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.2)


def make_wide(root):
    os.makedirs(root, exist_ok=True)
    for i in range(100_000):
        open(os.path.join(root, f"wide-{i}.txt"), "w").close()
    return 100_000


def make_deep(root):
    # Made relative to an open directory: the full path is longer than the kernel takes.
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    files = 0
    try:
        for level in range(int(os.environ.get("DEEP_LEVELS", "10000"))):
            os.mkdir("d", dir_fd=fd)
            nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            if level % 100 == 0:
                f = os.open(f"deep-{level}.txt", os.O_CREAT | os.O_WRONLY, dir_fd=fd)
                if level % 1000 == 0:  # some with text, which is read by the full path
                    os.write(f, f"deep text at level {level}\n".encode())
                os.close(f)
                files += 1
    finally:
        os.close(fd)
    return files


def long_name(i, utf8):
    if utf8:
        stem = f"{i:05d}" + "汉" * 80  # 5 + 240 bytes
        return stem + ".txt"
    return f"{i:05d}" + "n" * 246 + ".txt"  # 255 bytes


def make_long(root, n=2000):
    os.makedirs(root, exist_ok=True)
    for i in range(n):
        name = long_name(i, i % 2 == 1)
        assert len(name.encode()) <= 255
        with open(os.path.join(root, name), "w") as f:
            f.write("long name\n")
    return n


def scan_once(bin_dir, root, tree, expected, limit=1800, data_dir=None, after=None):
    """A fresh program over ROOT (its data directory DATA_DIR when given) scanning TREE."""
    vxbridge.make_root(bin_dir, root)
    if data_dir:
        dicts = os.path.join(root, "data", "dicts")
        if os.path.isdir(dicts):
            shutil.copytree(dicts, os.path.join(data_dir, "dicts"), dirs_exist_ok=True)
        shutil.rmtree(os.path.join(root, "data"), ignore_errors=True)
        os.symlink(data_dir, os.path.join(root, "data"))
    db = os.path.join(root, "data", "vornix.db")
    p, b = vxbridge.start_program(root, wait=120)
    peak = Peak(p.pid)
    peak.start()
    out = {}
    try:
        t0 = time.monotonic()
        ok, dir_id = b.invoke("add_scan_directory", {"path": tree})
        out["add"] = "ok" if ok else json.dumps(dir_id)[:200]
        if not ok:
            return out
        status = "timeout"
        while time.monotonic() - t0 < limit:
            try:
                r = query(db, "SELECT status FROM scan_jobs WHERE dir_id=? AND kind<>'scoped_subtree_resync' "
                              "ORDER BY id LIMIT 1", (dir_id,))
                if r and r[0][0] not in ("queued", "running", "stale", "unreachable"):
                    status = r[0][0]
                    break
            except sqlite3.Error:
                pass
            if p.poll() is not None:
                status = f"program ended ({p.returncode})"
                break
            time.sleep(0.2)
        out["job"] = f"{status} after {time.monotonic() - t0:.1f} s"
        try:
            r = query(db, "SELECT payload_json, last_error FROM scan_jobs WHERE dir_id=? ORDER BY id LIMIT 1", (dir_id,))
            payload = json.loads(r[0][0]) if r and r[0][0] else {}
            res = payload.get("result") or payload.get("scan_checkpoint") or {}
            out["job stats"] = json.dumps(res.get("stats", res))[:300]
            reason = (payload.get("resolution") or {}).get("reason_code")
            out["job error (column / resolution)"] = f"{(r[0][1] if r else None) or ''} / {reason or ''}"[:300]
        except (sqlite3.Error, ValueError) as e:
            out["job stats"] = f"unreadable: {e}"
        try:
            active = query(db, "SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
        except sqlite3.Error as e:
            active = f"unreadable: {e}"
        out["files in the database / on disk"] = f"{active} / {expected}"
        if after:
            out.update(after(p, b, db, dir_id))
        alive = p.poll() is None
        ok, st = b.invoke("get_db_status") if alive else (False, None)
        out["program answers"] = "yes" if ok else "no"
        out["peak RSS (MB)"] = f"{peak.peak:.0f}"
    finally:
        peak.stop = True
        vxbridge.stop_program(p)
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    out["integrity_check"] = c.execute("PRAGMA integrity_check").fetchone()[0]
    c.close()
    return out


def tasks_settle(p, b, db, dir_id, limit=600):
    """Every full-text task leaves the queue: done, or failed with its reason."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit and p.poll() is None:
        left = query(db, "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing')")
        if left[0][0] == 0:
            break
        time.sleep(0.5)
    return {"tasks settled after (s)": f"{time.monotonic() - t0:.1f}", **task_counts(db)}


def task_counts(db):
    rows = query(db, "SELECT status, COALESCE(substr(error, 1, 80), ''), COUNT(*) FROM file_fts_tasks GROUP BY 1, 2")
    return {"tasks by status": "; ".join(f"{s} {n}" + (f" ({e})" if e else "") for s, e, n in rows)}


def status_summary(st):
    """Each stage of get_processing_status: kind, state, and its counts."""
    keys = ("state", "pending", "failed", "completed", "processed", "reason")
    return "; ".join(" ".join([str(t.get("kind"))] + [f"{k}={t.get(k)}" for k in keys if t.get(k) not in (None, 0)])
                     for t in (st or {}).get("tasks", []))[:600]


def log_lines(root, words, n=3):
    text = vxbridge.log_text(root)
    lines = [ln for ln in text.splitlines() if any(w in ln for w in words)]
    return [ln[:240] for ln in lines[-n:]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--work", default="/var/tmp/vx-bad-input")
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin_dir)
    os.makedirs(a.work, exist_ok=True)
    makers = {"wide": make_wide, "deep": make_deep, "long": make_long}
    for name in ("wide", "deep", "long", "full"):
        if a.only and name not in a.only:
            continue
        print(f"\n| {name} | |\n|---|---|", flush=True)
        if name != "full":
            tree = os.path.join(a.work, name, "tree")
            marker = os.path.join(a.work, name, ".made")
            if name == "deep" and os.path.exists(marker) and os.environ.get("DEEP_LEVELS"):
                os.remove(marker)  # another depth asked for
            if not os.path.exists(marker):
                subprocess.run(["rm", "-rf", tree])  # shutil cannot remove a path past PATH_MAX
                n = makers[name](tree)
                with open(marker, "w") as f:
                    f.write(str(n))
            expected = int(open(marker).read())
            root = os.path.join(a.work, name, "runtime")
            shutil.rmtree(root, ignore_errors=True)
            res = scan_once(bin_dir, root, tree, expected, after=tasks_settle)
            res["log"] = " // ".join(log_lines(root, (" ERROR ", " WARN tessaro_lib::scanner", "  WARN tessaro_lib::scanner:")))
        else:
            tree = os.path.join(a.work, "full", "tree")
            marker = os.path.join(a.work, "full", ".made")
            if not os.path.exists(marker):
                shutil.rmtree(tree, ignore_errors=True)
                n = make_long(tree, 60_000)
                with open(marker, "w") as f:
                    f.write(str(n))
            expected = int(open(marker).read())
            root = os.path.join(a.work, "full", "runtime")
            mnt = os.path.join(a.work, "full", "data-tmpfs")
            subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(mnt, exist_ok=True)
            # The word dictionaries are copied in first: 24 MB beyond them fill during the scan.
            dicts = os.path.join(bin_dir, "data", "dicts")
            dict_mb = sum(os.path.getsize(os.path.join(dicts, f)) for f in os.listdir(dicts)) // 2**20 + 1 \
                if os.path.isdir(dicts) else 0
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={24 + dict_mb}m", "tmpfs", mnt], check=True)
            try:
                def grow_and_wait(p, b, db, dir_id):
                    # The full-text daemon meets the full disk too before it is read.
                    time.sleep(float(os.environ.get("FULL_HOLD", "30")))
                    out = {"log when full": " // ".join(log_lines(root, ("full", "SQLITE_FULL", "disk", "ENOSPC"), 2))}
                    jobs = query(db, "SELECT id, kind, status, phase, COALESCE(last_error, '') FROM scan_jobs ORDER BY id")
                    out["jobs while full"] = "; ".join(" ".join(str(c) for c in j) for j in jobs)[:400]
                    ok, st = b.invoke("get_processing_status")
                    scan = next((t for t in (st or {}).get("tasks", []) if t.get("kind") == "scan"), st) if ok else st
                    out["get_processing_status scan while full"] = json.dumps(scan)[:300]
                    out["get_processing_status while full"] = status_summary(st) if ok else ""
                    out.update({k + " while full": v for k, v in task_counts(db).items()})
                    ok, failed = b.invoke("get_processing_directories", {"outcome": "failed"})
                    out["get_processing_directories failed while full"] = json.dumps(failed)[:100]
                    last = query(db, "SELECT MAX(id) FROM scan_jobs WHERE dir_id=?", (dir_id,))[0][0]
                    subprocess.run(["mount", "-o", "remount,size=1g", mnt], check=True)
                    # A failure the full disk kept from being written is recorded once space returns.
                    t0 = t_grown = time.monotonic()
                    while time.monotonic() - t0 < 60:
                        first = query(db, "SELECT status, COALESCE(last_error, '') FROM scan_jobs WHERE dir_id=? "
                                          "ORDER BY id LIMIT 1", (dir_id,))
                        if first and first[0][0] not in ("queued", "running"):
                            break
                        time.sleep(0.2)
                    out["first job once space returns"] = f"{' / '.join(map(str, first[0])) if first else ''} " \
                                                          f"after {time.monotonic() - t0:.1f} s"
                    # No rescan is asked for: the stopped scan is to resume by itself.
                    status, resumed = "no job", None
                    while time.monotonic() - t_grown < 120 and resumed is None:
                        r = query(db, "SELECT id FROM scan_jobs WHERE dir_id=? AND id>? AND kind<>'scoped_subtree_resync' "
                                      "ORDER BY id LIMIT 1", (dir_id, last))
                        if r:
                            resumed = r[0][0]
                        else:
                            time.sleep(0.2)
                    out["resumed job queued after space returned"] = \
                        f"{time.monotonic() - t_grown:.1f} s" if resumed else "never (120 s)"
                    while resumed and time.monotonic() - t_grown < 900:
                        r = query(db, "SELECT status FROM scan_jobs WHERE id=?", (resumed,))
                        if r and r[0][0] not in ("queued", "running", "stale", "unreachable"):
                            status = r[0][0]
                            break
                        time.sleep(0.2)
                    out["resumed job"] = f"{status} after {time.monotonic() - t_grown:.1f} s from space returning"
                    out["log on resume"] = " // ".join(log_lines(root, ("resumes", "room"), 2))
                    active = query(db, "SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
                    out["files after the resume / on disk"] = f"{active} / {expected}"
                    out.update(tasks_settle(p, b, db, dir_id))
                    # The published status follows the database: how long until it says the text is done.
                    t0 = time.monotonic()
                    while True:
                        ok, st = b.invoke("get_processing_status")
                        text = next((t for t in (st or {}).get("tasks", []) if t.get("kind") == "text"), {}) if ok else {}
                        if text.get("state") == "complete" or time.monotonic() - t0 > 60:
                            break
                        time.sleep(0.5)
                    out[f"get_processing_status {time.monotonic() - t0:.1f} s after the tasks settled"] = \
                        status_summary(st) if ok else json.dumps(st)[:300]
                    return out

                res = scan_once(bin_dir, root, tree, expected, limit=120, data_dir=mnt, after=grow_and_wait)
            finally:
                subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        for k, v in res.items():
            print(f"| {k} | {v} |", flush=True)


if __name__ == "__main__":
    main()
