#!/usr/bin/env python3
"""Restarts of the running program and the ignore files of a managed folder inside a repository.

    bench/watch_restart_e2e.py BIN_DIR WORK_DIR

A start with every ignore file as the last run left it queues no resync; an ignore file edited
while the program was stopped (above the folder, or the folder's own) queues one at the next
start, whose rows then follow the new rules. One line per check; exit status 1 when one failed.
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import (Checks, make_root, read_only_query, save_filter_switches, start_program,  # noqa: E402
                      stop_program)
import vxbridge  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROOT, HOME, REPO = os.path.join(WORK, "runtime"), os.path.join(WORK, "home"), os.path.join(WORK, "repo")
SRC = os.path.join(REPO, "src")
DB = os.path.join(ROOT, "data", "vornix.db")
ENV = dict(os.environ, HOME=HOME, VORNIX_LOG="info,tessaro_lib::scanner::watcher=debug")
check = Checks()


def q(sql, params=()):
    return read_only_query(DB, sql, params)


def put(rel, text):
    p = os.path.join(REPO, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(text)


def idle():
    jobs = q("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running','stale')")[0][0]
    tasks = q("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing',"
              "'pending_delete','processing_delete')")[0][0]
    return jobs == 0 and tasks == 0




def resync_marks():
    """(id, last_requested_at) of every scoped resync: a new or refreshed one changes the set."""
    return set(q("SELECT id, last_requested_at FROM scan_jobs WHERE kind = 'scoped_subtree_resync'"))


def log_text():
    return vxbridge.log_text(ROOT)


def restart(settle=12):
    """Stops nothing; starts the program and answers (process, bridge, resyncs queued within `settle` s)."""
    before = resync_marks()
    p, br = start_program(ROOT, env=ENV)
    time.sleep(settle)
    return p, br, resync_marks() - before


def rows(status):
    return {r[0] for r in q("SELECT path FROM files WHERE status = ?1 AND path LIKE ?2", (status, SRC + "/%"))}


shutil.rmtree(WORK, ignore_errors=True)
make_root(BIN, ROOT)
os.makedirs(HOME)
os.makedirs(os.path.join(REPO, ".git"))
put("src/a.txt", "alpha\n")
put("src/gen/x.txt", "generated x\n")
put("src/gen/y.txt", "generated y\n")
put("src/keep/z.txt", "kept z\n")

p, br = start_program(ROOT, env=ENV)
ok, r = save_filter_switches(br, True)
check("the ignore-file switch is on", ok, r)
ok, r = br.invoke("add_scan_directory", {"path": SRC})
check("the folder inside the repository is added", ok, r)
check("its scan and first ignore-file resync settle", vxbridge.wait_for(idle, 120) and len(rows("active")) == 4, rows("active"))
time.sleep(3)
stop_program(p)

for n in (1, 2):
    p, br, queued = restart()
    check(f"start {n} with unchanged ignore files queues no resync", not queued, queued)
    stop_program(p)
check("the log says the rules were unchanged",
      "Git ignore rules unchanged since the last run" in log_text())

# Edited above the folder while stopped.
put(".gitignore", "gen/\n")
p, br, queued = restart(settle=10)
payloads = [q("SELECT payload_json, normalized_path FROM scan_jobs WHERE id = ?1", (i,))[0] for i, _ in queued]
check("an ignore file edited above the folder while stopped queues its resync within 10 s",
      any("gitignore_changed" in pl and path == SRC for pl, path in payloads), payloads)
GEN = os.path.join(SRC, "gen") + "/%"
seen_excluded = []
check("after it the generated files are no longer active",
      vxbridge.wait_for(lambda: seen_excluded.extend(q("SELECT path FROM files WHERE status = 'deleted' AND deleted_reason = "
                                              "'excluded' AND path LIKE ?1", (GEN,))) or
               (idle() and not q("SELECT 1 FROM files WHERE status = 'active' AND path LIKE ?1", (GEN,))), 60),
      q("SELECT path, status, deleted_reason FROM files"))
print(f"     generated rows seen as 'deleted' ('excluded'): {len(set(seen_excluded))}; left in files at the end: "
      f"{q('SELECT COUNT(*) FROM files WHERE path LIKE ?1', (GEN,))[0][0]}")
check("the other files stay active", rows("active") == {os.path.join(SRC, "a.txt"), os.path.join(SRC, "keep/z.txt")},
      rows("active"))
time.sleep(2)
stop_program(p)

p, br, queued = restart()
check("the next start, with the edit already resynced, queues none", not queued, queued)
stop_program(p)

# The folder's own ignore file, edited while stopped.
put("src/.gitignore", "keep/\n")
p, br, queued = restart(settle=10)
check("the folder's own ignore file edited while stopped queues its resync", len(queued) >= 1, queued)
check("after it the kept folder's file is excluded too",
      vxbridge.wait_for(lambda: idle() and rows("active") == {os.path.join(SRC, "a.txt")}, 60), rows("active"))
stop_program(p)

# A touched but unchanged ignore file is no change.
os.utime(os.path.join(REPO, ".gitignore"))
p, br, queued = restart()
check("an ignore file touched without a change queues none", not queued, queued)
stop_program(p)

shutil.rmtree(WORK, ignore_errors=True)
check.exit()
