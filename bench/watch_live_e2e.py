#!/usr/bin/env python3
"""Live watching and incoming files through the running program, on real files.

    bench/watch_live_e2e.py BIN_DIR WORK_DIR

A scratch runtime root and HOME (the download folder named by the XDG user-dirs file). Checks:
the start-up lines; a mixed batch of changes (new, appended, renamed, removed file and folder, new
folder) with the renamed file keeping its row; a change made during a scan; 5,000 files in one
folder ending as one scoped resync with exactly their rows; an ignore-file edit above a managed
folder; the incoming files of the download folder, their archiving and refusals; the diagnostic
bundle. One line per check; exit status 1 when one failed. The watch-limit case is in
bench/watch_live.py.
"""
import json
import os
import shutil
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import (Checks, EventTap, make_root, read_only_query, save_filter_switches, start_program,  # noqa: E402
                      stop_program)
import vxbridge  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROOT, HOME = os.path.join(WORK, "runtime"), os.path.join(WORK, "home")
LIB, REPO = os.path.join(WORK, "lib"), os.path.join(WORK, "repo")
DL, DESK = os.path.join(HOME, "Dl"), os.path.join(HOME, "Desktop")
DB = os.path.join(ROOT, "data", "vornix.db")
ENV = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
ENV.update(HOME=HOME, VORNIX_LOG="info,tessaro_lib::scanner::watcher=debug")
check = Checks()


def q(sql, params=()):
    return read_only_query(DB, sql, params)


def put(path, text="x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)




def idle():
    return (q("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running','stale')")[0][0] == 0 and
            q("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing',"
              "'pending_delete','processing_delete')")[0][0] == 0)


def on_disk(tree):
    out = set()
    for d, _, files in os.walk(tree):
        for f in files:
            p = os.path.join(d, f)
            out.add((p, os.lstat(p).st_size))
    return out


def active(tree):
    return set(q("SELECT path, size FROM files WHERE status = 'active' AND path LIKE ?1", (tree + "/%",)))


def log_text():
    return vxbridge.log_text(ROOT)


def row_id(path, status="active"):
    r = q("SELECT id FROM files WHERE path = ?1 AND status = ?2", (path, status))
    return r[0][0] if r else 0


shutil.rmtree(WORK, ignore_errors=True)
make_root(BIN, ROOT)
for d in (DL, DESK, os.path.join(HOME, ".config")):
    os.makedirs(d)
with open(os.path.join(HOME, ".config", "user-dirs.dirs"), "w") as f:
    f.write('XDG_DOWNLOAD_DIR="$HOME/Dl"\n')
for name in ("b.txt", "c.txt", "old.txt", "sub/1.txt", "sub/2.txt", "sub/3.txt"):
    put(os.path.join(LIB, name), name + " body\n")
for i in range(20000):
    put(os.path.join(LIB, "big", f"g{i // 500:02d}", f"f{i:05d}.txt"), "big\n")

# ---- 1. start-up ------------------------------------------------------------------------------
p, br = start_program(ROOT, env=ENV)
ok, r = br.invoke("add_scan_directory", {"path": LIB})
check("the managed folder is added", ok, r)
check("its scan settles", vxbridge.wait_for(lambda: idle() and active(LIB) == on_disk(LIB), 300), len(active(LIB)))
stop_program(p)
mark = len(log_text())
p, br = start_program(ROOT, env=ENV)
time.sleep(2)
text = log_text()[mark:]
check("a restart logs the four watcher workers", "[WATCHER] Starting 4 worker threads" in text)
line = next((l for l in text.splitlines() if "[INIT] App startup complete: " in l), "")
check("and the start-up line with one watched folder and the incoming watcher",
      "watched_dirs=1, " in line and "incoming_watcher_scheduled=true" in line, line)
tap = EventTap(br)
tap.start()
time.sleep(1)
LIB_ID = q("SELECT id FROM scan_directories WHERE path = ?1", (LIB,))[0][0]

# ---- 2. a batch of changes --------------------------------------------------------------------
b_id = row_id(os.path.join(LIB, "b.txt"))
c_id = row_id(os.path.join(LIB, "c.txt"))
sub_ids = [row_id(os.path.join(LIB, "sub", n)) for n in ("1.txt", "2.txt", "3.txt")]
t0 = time.monotonic()
put(os.path.join(LIB, "new.txt"), "brand new\n")
with open(os.path.join(LIB, "old.txt"), "a") as f:
    f.write("appended\n")
os.rename(os.path.join(LIB, "b.txt"), os.path.join(LIB, "b-renamed.txt"))
os.remove(os.path.join(LIB, "c.txt"))
shutil.rmtree(os.path.join(LIB, "sub"))
for n in ("x.txt", "y.txt", "z.txt"):
    put(os.path.join(LIB, "fresh", n), "fresh " + n)
settled = vxbridge.wait_for(lambda: active(LIB) == on_disk(LIB), 10)
took = time.monotonic() - t0
check(f"within 10 s the active rows are the files on disk with their sizes ({took:.1f} s)", settled,
      (active(LIB) ^ on_disk(LIB)))
check("b-renamed.txt has b.txt's row", b_id and row_id(os.path.join(LIB, "b-renamed.txt")) == b_id,
      (b_id, row_id(os.path.join(LIB, "b-renamed.txt"))))
gone = q("SELECT id, status, deleted_reason FROM files WHERE id IN (%s)" % ",".join(map(str, [c_id] + sub_ids)))
check("c.txt and sub's three files are 'deleted' ('physical_missing')",
      len(gone) == 4 and all(s == "deleted" and r == "physical_missing" for _, s, r in gone), gone)
kinds = {e[1].get("kind") for e in tap.named("file-change") if isinstance(e[1], dict)}
check("GET /events carried \"file-change\" \"indexed\" and \"removed\"", {"indexed", "removed"} <= kinds, kinds)

# A change made while a scan owns the folder applies after it (the command answers at the scan's end).
scan_answer = []
scanner = threading.Thread(target=lambda: scan_answer.append(br.invoke("scan_directory",
                                                                      {"dirId": LIB_ID, "dirPath": LIB})))
scanner.start()
# An unchanged rescan of this folder can end within a tenth of a second: the job is looked for
# every 5 ms, and the file is written once it runs or the scan has ended.
running = False
deadline = time.monotonic() + 20
while not running and scanner.is_alive() and time.monotonic() < deadline:
    try:
        running = q("SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1 AND status = 'running' AND kind IN "
                    "('directory_scan', 'directory_resync')", (LIB_ID,))[0][0] > 0
    except sqlite3.Error:
        pass
    time.sleep(0.005)
during = os.path.join(LIB, "during-scan.txt")
put(during, "written during the scan\n")
scan_running_then = scanner.is_alive()
scanner.join()
check("a file written during a scan is in files after it",
      scan_answer and scan_answer[0][0] and vxbridge.wait_for(lambda: row_id(during) > 0, 30),
      (scan_answer, running, row_id(during)))
print(f"     (the scan's job was seen running: {running}; the scan was still running when the file was written: "
      f"{scan_running_then})")

# ---- 3. 5,000 files into one folder in a second -----------------------------------------------
burst = os.path.join(LIB, "burst")
os.makedirs(burst)
time.sleep(4)
t0 = time.monotonic()
for i in range(5000):
    with open(os.path.join(burst, f"b{i:04d}.txt"), "w") as f:
        f.write("b")
print(f"     5,000 files written in {time.monotonic() - t0:.2f} s")
key = f"{LIB_ID}|{burst}"


def burst_jobs(status_sql="status IN ('queued','running','stale','unreachable')"):
    return [r for r in q(f"SELECT id, payload_json FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND {status_sql}")
            if json.loads(r[1]).get("source_bucket_key") == key]


check("the burst is suppressed as high churn",
      vxbridge.wait_for(lambda: "[WATCHER] Suppressed high-churn event: " in log_text(), 10))
check(f"one open scoped resync with source_bucket_key {key!r}", vxbridge.wait_for(lambda: len(burst_jobs()) == 1, 10),
      q("SELECT id, status, payload_json FROM scan_jobs WHERE kind = 'scoped_subtree_resync'")[-3:])
burst_started = time.monotonic()

# ---- 5. an ignore file above a managed folder (while the burst waits) -------------------------
os.makedirs(os.path.join(REPO, ".git"))
for n in ("src/a.txt", "src/gen/x.txt", "src/gen/y.txt"):
    put(os.path.join(REPO, n), n)
SRC = os.path.join(REPO, "src")
ok, r = save_filter_switches(br, True)
check("the ignore-file switch is on", ok, r)
ok, r = br.invoke("add_scan_directory", {"path": SRC})
check("<repo>/src is added and scanned", ok and vxbridge.wait_for(lambda: len(active(SRC)) == 3, 60), (r, active(SRC)))
time.sleep(3)


def gitignore_jobs():
    return {(i, t) for i, t, pl in q("SELECT id, last_requested_at, payload_json FROM scan_jobs WHERE kind = "
                                      "'scoped_subtree_resync' AND normalized_path = ?1", (SRC,))
            if "gitignore_changed" in pl}


before = gitignore_jobs()
with open(os.path.join(REPO, ".gitignore"), "a") as f:
    f.write("gen/\n")
t0 = time.monotonic()
queued = vxbridge.wait_for(lambda: gitignore_jobs() - before, 10)
check(f"adding gen/ to <repo>/.gitignore queues a \"gitignore_changed\" resync of <repo>/src within 10 s "
      f"({time.monotonic() - t0:.1f} s)", queued, gitignore_jobs())
GEN = os.path.join(SRC, "gen") + "/%"
excluded = set()
check("after it src/gen's rows are no longer active",
      vxbridge.wait_for(lambda: excluded.update(r[0] for r in q("SELECT id FROM files WHERE path LIKE ?1 AND status = "
                                                       "'deleted' AND deleted_reason = 'excluded'", (GEN,))) or
               not q("SELECT 1 FROM files WHERE status = 'active' AND path LIKE ?1", (GEN,)), 60),
      q("SELECT path, status, deleted_reason FROM files WHERE path LIKE ?1", (GEN,)))
print(f"     src/gen rows seen as 'deleted' ('excluded'): {len(excluded)}, rows left: "
      f"{q('SELECT path, status, deleted_reason FROM files WHERE path LIKE ?1', (GEN,))}")

# ---- 6. incoming files and the bundle ---------------------------------------------------------
ok, s = br.invoke("get_incoming_settings", {})
listed = set(s.get("watched_paths", [])) if ok and isinstance(s, dict) else set()
check("get_incoming_settings lists the XDG download folder and the desktop", {DL, DESK} <= listed, s)
n_updates = len(tap.named("incoming_files_updated"))
put(os.path.join(DL, "report.pdf"), "%PDF-1.4 first\n")
put(os.path.join(DL, "noise.zzz"), "never offered\n")


def incoming():
    ok, r = br.invoke("get_incoming_files", {"startTime": 0, "endTime": 2 ** 62})
    return r.get("files", []) if ok and isinstance(r, dict) else []


def offered(name):
    return [f for f in incoming() if os.path.basename(f["path"]) == name]


t0 = time.monotonic()
got = vxbridge.wait_for(lambda: offered("report.pdf") and len(tap.named("incoming_files_updated")) > n_updates, 10)
report = offered("report.pdf")
check(f"report.pdf saved into the download folder is listed within 10 s after \"incoming_files_updated\" "
      f"({time.monotonic() - t0:.1f} s)", got and "DownloadsFolder" in json.dumps(report), report)
archive = os.path.join(WORK, "archive", "not-yet")
ok, r = br.invoke("batch_process_incoming_files", {"ids": [report[0]["id"]] if report else [], "action": "archive",
                                                   "targetPath": archive, "archiveMode": "copy"})
copy = os.path.join(archive, "report.pdf")
row = q("SELECT lifecycle_state, path FROM incoming_files WHERE id = ?1", (report[0]["id"],)) if report else []
check("archiving into a missing folder creates it and marks the row 'Archived' with the copy's path",
      ok and os.path.isfile(copy) and row == [("Archived", copy)], (r, row))
put(os.path.join(DESK, "report.pdf"), "%PDF-1.4 second\n")  # the same name, from the desktop
second = []
vxbridge.wait_for(lambda: second.extend(f for f in offered("report.pdf") if f["path"].startswith(DESK + "/")) or second, 15)
if second:
    ok, r = br.invoke("batch_process_incoming_files", {"ids": [second[0]["id"]], "action": "archive",
                                                       "targetPath": archive, "archiveMode": "copy"})
with open(copy) as f:
    first_kept = f.read() == "%PDF-1.4 first\n"
check("a same-named second file does not replace that copy", bool(second) and first_kept and
      len(os.listdir(archive)) == 2, (second, os.listdir(archive)))
ok, r = br.invoke("update_incoming_settings", {"enabled": True, "watchedPaths": ["/"], "archiveMode": "copy"})
check("watching \"/\" answers \"ERROR_PATH_BLACKLISTED|/\"", not ok and "ERROR_PATH_BLACKLISTED|/" in json.dumps(r), r)
check("a .zzz file is never listed", not offered("noise.zzz"), offered("noise.zzz"))
ok, r = br.invoke("create_diagnostic_bundle", {"reason": "watch end-to-end"})
check("the bundle command answers a path below <root>/diagnostics/bundles/",
      ok and isinstance(r, str) and r.startswith(os.path.join(ROOT, "diagnostics", "bundles") + "/"), r)

# ---- 3, continued: the burst's resync runs at the suppression's end ---------------------------
exact = vxbridge.wait_for(lambda: not burst_jobs() and len(active(burst)) == 5000 and active(burst) == on_disk(burst), 420)
print(f"     the burst's rows were exact {time.monotonic() - burst_started:.0f} s after the suppression began")
check("once the resync ran, 5,000 active rows", exact, len(active(burst)))
check("and only that one resync for the folder", len(burst_jobs("1")) == 1, burst_jobs("1"))

stop_program(p)
shutil.rmtree(WORK, ignore_errors=True)
check.exit()
