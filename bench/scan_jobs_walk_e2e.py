#!/usr/bin/env python3
"""The scan jobs and the directory walk through the running program, end to end.

    bench/scan_jobs_walk_e2e.py BIN_DIR WORK_DIR

Runs `vornix --hidden` in a runtime root of its own under WORK_DIR, without the capabilities that
let root read any folder (so a folder sealed with chmod 000 is unreadable), on trees it makes
there: word-named nested folders with ignore files, links, special files, a second folder. Checks
the adds and their jobs, the admitted rows against what `evaluate_scan_path` lets in, the
unreadable folder, unchanged, appended and renamed files, the queued second scan, the scan of all
folders, the progress events, deleted files, a resync inserted while stopped and the worker
status. One line per check; the exit code is the number of failures (capped at 1)."""
import json
import os
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

WORDS = ("amber birch cedar delta ember fjord grove harbor island juniper kestrel lagoon meadow nectar orchid "
         "prairie quartz river summit timber umber valley willow xenon yarrow zephyr").split()
EXTS = ["txt", "md", "csv", "log", "json", "py"]


def make_tree(root, files, seed=15):
    """`files` files in word-named folders three deep, 50 a folder; an ignore file at the root and
    one in the first folder."""
    import random
    rng = random.Random(seed)
    made, d = 0, 0
    while made < files:
        parts = [WORDS[(d // (26 ** k)) % 26] + str(k) for k in range(3)]
        folder = os.path.join(root, *parts)
        os.makedirs(folder, exist_ok=True)
        for _ in range(min(50, files - made)):
            name = f"{rng.choice(WORDS)}-{made}.{EXTS[made % len(EXTS)]}"
            with open(os.path.join(folder, name), "w") as f:
                f.write(rng.choice(WORDS) * (made % 5))
            made += 1
        d += 1
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("*.log\nbuild/\n")
    first = os.path.join(root, *[WORDS[0] + str(k) for k in range(3)])
    with open(os.path.join(first, ".gitignore"), "w") as f:
        f.write("amber-*\n")
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    with open(os.path.join(root, "build", "out.txt"), "w") as f:
        f.write("ignored")


def regular_files(root):
    out = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if not os.path.islink(os.path.join(d, x))]
        for n in names:
            p = os.path.join(d, n)
            if stat.S_ISREG(os.lstat(p).st_mode):
                out.append(p)
    return out


def wait_until(pred, limit=120, step=0.2):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            v = pred()
            if v:
                return v
        except sqlite3.Error:
            pass
        time.sleep(step)
    return None


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tree, other = os.path.join(work, "library"), os.path.join(work, "second")
    make_tree(tree, 5000)
    make_tree(other, 300, seed=7)
    # Entries that are never files of the library.
    specials = os.path.join(tree, "specials")
    os.makedirs(specials)
    first_file = sorted(regular_files(tree))[0]
    os.symlink(first_file, os.path.join(specials, "file-link.txt"))
    os.symlink(os.path.join(tree, "build"), os.path.join(specials, "folder-link"))
    os.symlink(os.path.join(specials, "loop-b"), os.path.join(specials, "loop-a"))
    os.symlink(os.path.join(specials, "loop-a"), os.path.join(specials, "loop-b"))
    os.mkfifo(os.path.join(specials, "pipe.txt"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(specials, "sock.txt"))
    os.mknod(os.path.join(specials, "null.txt"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
    mounted = os.path.join(specials, "mounted")
    os.makedirs(mounted)
    mount_ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mounted],
                              stderr=subprocess.DEVNULL).returncode == 0
    if mount_ok:
        with open(os.path.join(mounted, "on-another-device.txt"), "w") as f:
            f.write("x")
    sealed = os.path.join(tree, "sealed")
    os.makedirs(sealed)
    for i in range(20):
        with open(os.path.join(sealed, f"sealed-{i}.txt"), "w") as f:
            f.write("s" * i)

    root = os.path.join(work, "runtime")
    vxbridge.make_root(bin_dir, root)
    db = os.path.join(root, "data", "vornix.db")
    log_dir = os.path.join(root, "logs")
    env = dict(os.environ, VORNIX_LOG="info,lumbra=warn,perf=warn,webview=off")
    # Without these two capabilities root is refused by a folder's permission bits.
    cmd_prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"]

    def start():
        p = subprocess.Popen(cmd_prefix + [os.path.join(root, "vornix"), "--hidden"], cwd=root, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bridge_file = os.path.join(root, "vornix.bridge")
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                b = vxbridge.Bridge(root)
                if b.pid == p.pid:
                    time.sleep(1)
                    return p, b
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        p.kill()
        raise SystemExit("the program wrote no bridge file " + bridge_file)

    def q(sql, params=()):
        return vxbridge.read_only_query(db, sql, params)

    def log_text():
        out = ""
        for n in sorted(os.listdir(log_dir)):
            with open(os.path.join(log_dir, n), encoding="utf-8", errors="replace") as f:
                out += f.read()
        return out

    def job_ended(job_id):
        r = q("SELECT status FROM scan_jobs WHERE id = ?", (job_id,))
        return r and r[0][0] not in ("queued", "running", "stale", "unreachable") and r[0][0]

    def quiet():
        busy = q("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running')")[0][0]
        tasks = q("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing',"
                  "'pending_delete','processing_delete')")[0][0]
        return busy == 0 and tasks == 0

    check = vxbridge.Checks()
    p, b = start()
    events = vxbridge.EventTap(b)
    events.start()
    try:
        # ---- the add and its job ----
        ok, answer = b.invoke("add_scan_directory", {"path": tree})
        check("add_scan_directory answers the id", ok and isinstance(answer, int), answer)
        dir_id = answer if isinstance(answer, int) else 0
        job = q("SELECT id, kind, priority, next_run_at FROM scan_jobs WHERE dir_id = ? ORDER BY id LIMIT 1",
                (dir_id,))
        check("its job is a directory_resync of priority 10 due in seconds",
              job and job[0][1] == "directory_resync" and job[0][2] == 10 and job[0][3] < 100_000_000_000, job)
        job_id = job[0][0] if job else 0
        lease = wait_until(lambda: q("SELECT lease_owner FROM scan_jobs WHERE id = ? AND status = 'running'",
                                     (job_id,)), limit=60, step=0.02)
        check("it runs under the resync lease",
              lease and lease[0][0] == f"pid:{b.pid}:resync:{job_id}", lease)
        status = wait_until(lambda: job_ended(job_id), limit=600)
        check("the job succeeded", status == "succeeded", status)
        d = q("SELECT current_generation, active_scan_job_id FROM scan_directories WHERE id = ?", (dir_id,))
        check("generation 1, the directory let go", d == [(1, None)], d)

        # ---- the rows against what the filter admits ----
        # A mount inside the root is not entered (its files are another device's).
        on_disk = [x for x in regular_files(tree) if not x.startswith(mounted + "/")]
        admitted = set()
        for path in on_disk:
            ok, verdict = b.invoke("evaluate_scan_path", {"path": path})
            if ok and verdict.get("allowed"):
                admitted.add(path)
        rows = q("SELECT id, path, filename, filename_pinyin, path_pinyin, size, modified_at, created_at, "
                 "scoped_path_key, last_seen_scan_job_id, can_analyze FROM files WHERE status = 'active'")
        active = {r[1]: r for r in rows}
        check("the active rows are the files the filter admits",
              set(active) == admitted and len(admitted) > 4000,
              f"rows={len(active)} admitted={len(admitted)} extra={sorted(set(active) - admitted)[:3]} "
              f"missing={sorted(admitted - set(active))[:3]}")
        first_folder = os.path.join(tree, *[WORDS[0] + str(k) for k in range(3)]) + "/"
        refused = [x for x in active if "/build/" in x or x.endswith(".log") or "/specials/" in x
                   or (x.startswith(first_folder) and os.path.basename(x).startswith("amber-"))]
        check("ignored, linked and special entries are not rows", not refused, refused[:3])
        # The first ignore-rule observation of a new root queues a scoped resync right after the
        # add, which marks the rows seen again.
        seen_by = {job_id} | {j for (j,) in q("SELECT id FROM scan_jobs WHERE dir_id = ? AND kind = "
                                              "'scoped_subtree_resync'", (dir_id,))}
        bad = []
        for path, r in active.items():
            st = os.stat(path)
            if (r[2] != os.path.basename(path) or not r[3] or not r[4] or r[5] != st.st_size
                    or r[6] != int(st.st_mtime) or r[8] != path or r[9] not in seen_by):
                bad.append(r)
        check("each row has its names, pinyin, size, times, path key and the job", not bad, bad[:2])
        untagged = q("SELECT COUNT(*) FROM files f WHERE status = 'active' AND extension IN ('txt','md','csv') AND "
                     "NOT EXISTS (SELECT 1 FROM file_tags t JOIN tags g ON g.id = t.tag_id WHERE t.file_id = f.id "
                     "AND g.tag_category = 'file_type')")[0][0]
        check("text, Markdown and CSV rows carry their file-type tag", untagged == 0, untagged)
        tasks = q("SELECT f.can_analyze, t.status, COUNT(*) FROM files f LEFT JOIN file_fts_tasks t ON t.file_id = f.id "
                  "WHERE f.status = 'active' GROUP BY 1, 2")
        check("every row has a task; not analysable ones are done",
              all(s is not None for _, s, _ in tasks) and all(s == "done" for c, s, _ in tasks if c == 0), tasks)
        n = len(admitted)
        check(f"one traversal line: total={n}, new={n}",
              f"[SCANNER] Traversal ended: total={n}, new={n}, unchanged=0, errors=0" in log_text(),
              [x for x in log_text().splitlines() if "Traversal ended" in x][:2])
        check("a mounted folder inside the root is not entered" if mount_ok else "other mount: not run (no mount)",
              not any("on-another-device" in x for x in active))

        ok, answer = b.invoke("add_scan_directory", {"path": os.path.join(tree, "sealed")})
        check("a folder below a managed one is refused", not ok and str(answer).startswith("ERROR_PARENT_MANAGED|"),
              answer)

        # ---- progress events of that scan ----
        progress = [e for n_, e in events.named("scan-progress")]
        statuses = [e.get("status") for e in progress]
        check("scan-progress went preparing, scanning, complete",
              "preparing" in statuses and "scanning" in statuses and "complete" in statuses, statuses[:5])
        keys = list(progress[0].keys()) if progress else []
        check("its keys in order, a null retry time, no reason code",
              keys[:4] == ["status", "dirId", "dirName", "current"] and all(e.get("nextRetryAt", 0) is None for e in progress)
              and not any("reasonCode" in e for e in progress), keys)
        # The times the events were sent are not in them: the walk's samples are spaced by the
        # program; what is seen here is that directories done never exceed the plan.
        check("scanning reports directories done of planned",
              all(e["current"] <= e["total"] for e in progress if e.get("status") == "scanning"),
              [(e["current"], e["total"]) for e in progress if e.get("status") == "scanning"][:3])

        # The walk samples at most every 100 ms, plus one after each batch of 100 files and the
        # fixed ones (start, first directory, first file, last planned directory, the end); the
        # publisher sends each as one event.
        scanning = [t for t, e in events.timed("scan-progress") if e.get("status") == "scanning"]
        span = scanning[-1] - scanning[0] if scanning else 0
        allowed = int(span / 0.1) + 1 + (n + 99) // 100 + 8
        check("scanning events: one per 100 ms plus one per batch at most", 0 < len(scanning) <= allowed,
              (len(scanning), allowed, span))

        wait_until(quiet, limit=900)
        # ---- an unreadable folder ----
        sealed_ids = {r[0] for p_, r in active.items() if p_.startswith(sealed + "/")}
        os.chmod(sealed, 0)
        ok, answer = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)
        os.chmod(sealed, 0o755)
        last = q("SELECT id, status FROM scan_jobs WHERE dir_id = ? AND kind <> 'scoped_subtree_resync' "
                 "ORDER BY id DESC LIMIT 1", (dir_id,))
        check("the scan with a sealed folder ends completed_with_errors",
              last and last[0][1] == "completed_with_errors", (answer, last))
        ranges = q("SELECT path, scope_kind, failure_stage, reason_code, os_error_code FROM scan_incomplete_ranges "
                   "WHERE job_id = ?", (last[0][0] if last else 0,))
        check("the sealed folder is an incomplete range", (sealed, "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13)
              in ranges, ranges)
        still = q(f"SELECT COUNT(*) FROM files WHERE status = 'active' AND id IN ({','.join(map(str, sealed_ids)) or 0})")
        check("the sealed folder's rows stay active", still[0][0] == len(sealed_ids) == 20, (still, len(sealed_ids)))
        wait_until(quiet, limit=900)

        # ---- unchanged, appended, renamed ----
        before = q("SELECT file_id, status, source, updated_at FROM file_fts_tasks ORDER BY file_id")
        ok, answer = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)
        stats = answer.get("stats", {}) if isinstance(answer, dict) else {}
        check("an unchanged rescan answers completed with five stats keys",
              ok and answer.get("status") == "completed" and len(stats) == 5, answer)
        check("every file unchanged", stats.get("unchangedFiles", stats.get("unchanged_files")) == n + 0
              and stats.get("newFiles", stats.get("new_files")) == 0, stats)
        after = q("SELECT file_id, status, source, updated_at FROM file_fts_tasks ORDER BY file_id")
        check("no task queued again", before == after,
              [x for x, y in zip(before, after) if x != y][:3])
        appended = sorted(x for x in admitted if x.endswith(".txt"))[:10]
        for path in appended:
            with open(path, "a") as f:
                f.write(" appended")
        ok, answer = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)
        stats = answer.get("stats", {}) if isinstance(answer, dict) else {}
        check("ten appended files are modified=10",
              stats.get("modifiedFiles", stats.get("modified_files")) == 10, answer)
        srcs = q(f"SELECT t.source FROM files f JOIN file_fts_tasks t ON t.file_id = f.id WHERE f.path IN "
                 f"({','.join('?' * len(appended))})", tuple(appended))
        check("their tasks come from scan_modified", [s for (s,) in srcs] == ["scan_modified"] * 10, srcs)
        wait_until(quiet, limit=900)
        moved = sorted(x for x in admitted if x.endswith(".md") and "/sealed/" not in x)[:30]
        ids = {}
        for path in moved:
            ids[path + ".renamed.md"] = active[path][0]
            os.rename(path, path + ".renamed.md")
        folder = os.path.dirname(sorted(x for x in admitted if x.endswith(".csv"))[-1])
        folder_rows = {r[0]: p_ for p_, r in active.items() if p_.startswith(folder + "/") and p_ not in moved}
        os.rename(folder, folder + "-moved")
        for fid, p_ in folder_rows.items():
            ids[folder + "-moved" + p_[len(folder):]] = fid
        tags_before = q("SELECT file_id, tag_id FROM file_tags ORDER BY 1, 2")
        ok, answer = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)
        if isinstance(answer, dict) and answer.get("status") == "queued":
            # The watcher saw the renames first and its resync runs; the scan comes after it.
            wait_until(lambda: job_ended(answer.get("jobId", 0)), limit=600)
        wait_until(quiet, limit=900)
        now_ids = dict(q("SELECT path, id FROM files WHERE status = 'active'"))
        same = [pth for pth, fid in ids.items() if now_ids.get(pth) == fid]
        check("thirty files and a folder renamed keep their row ids", len(same) == len(ids),
              (answer, len(same), len(ids)))
        deleted = q("SELECT COUNT(*) FROM files WHERE status <> 'active'")[0][0]
        check("nothing deleted by the renames", deleted == 0, deleted)
        check("their tags kept", q("SELECT file_id, tag_id FROM file_tags ORDER BY 1, 2") == tags_before)
        wait_until(quiet, limit=900)

        # ---- a second folder: queued behind a running scan, and the scan of all folders ----
        ok, other_id = b.invoke("add_scan_directory", {"path": other})
        wait_until(quiet, limit=900)
        first = {}

        def scan_first():
            first["answer"] = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)

        t = threading.Thread(target=scan_first)
        t.start()
        wait_until(lambda: q("SELECT 1 FROM scan_jobs WHERE dir_id = ? AND status = 'running' AND kind LIKE "
                             "'directory_%'", (dir_id,)), limit=60, step=0.01)
        ok, queued = b.invoke("scan_directory", {"dirId": other_id, "dirPath": other})
        t.join()
        check("a scan while another folder's runs is queued as TRANSIENT_BUSY",
              ok and queued.get("status") == "queued" and queued.get("reasonCode") == "TRANSIENT_BUSY", queued)
        qid = queued.get("jobId", 0) if isinstance(queued, dict) else 0
        check("and runs after it", wait_until(lambda: job_ended(qid), limit=600) == "succeeded")
        ok, answer = b.invoke("scan_directory", {"dirId": 987654, "dirPath": "x"})
        check("an unknown folder answers SCAN_JOB_FAILED", not ok and "SCAN_JOB_FAILED" in str(answer), answer)
        check("and logs the normalised failure",
              "[SCANNER] Normalized internal scan failure at public boundary: context=manual durable request, "
              "error=SCAN_DIRECTORY_NOT_FOUND|dir_id=987654" in log_text())
        wait_until(quiet, limit=900)
        mark = len(events.named("scan-progress"))
        all_answer = {}

        def scan_all():
            all_answer["v"] = b.invoke("scan_all_directories", {}, timeout=900)

        t = threading.Thread(target=scan_all)
        t.start()
        wait_until(lambda: q("SELECT 1 FROM scan_jobs WHERE kind = 'all_scan' AND status = 'running'"), limit=60,
                   step=0.01)
        ok2, busy = b.invoke("scan_all_directories", {})
        t.join()
        ok, results = all_answer.get("v", (False, None))
        check("scan_all_directories answers two results", ok and isinstance(results, list) and len(results) == 2,
              results)
        check("a second one meanwhile is refused", not ok2 and "ERROR_SYSTEM_BUSY_NO_FTS" in str(busy), busy)
        parent = q("SELECT id, status FROM scan_jobs WHERE kind = 'all_scan' ORDER BY id DESC LIMIT 1")
        kids = q("SELECT sequence_no FROM scan_jobs WHERE parent_job_id = ? ORDER BY sequence_no",
                 (parent[0][0] if parent else 0,))
        check("one all_scan parent succeeded with children 0 and 1",
              parent and parent[0][1] == "succeeded" and kids == [(0,), (1,)], (parent, kids))
        totals = {e["total"] for _, e in events.named("scan-progress")[mark:] if e.get("status") == "scanning"}
        check("its progress has one total", len(totals) == 1, totals)
        wait_until(quiet, limit=900)

        # ---- deleted files ----
        gone = sorted(x for x in admitted if x.endswith(".csv"))[:5]
        gone_ids = [now_ids[x] for x in gone]
        for x in gone:
            os.remove(x)
        ok, answer = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": tree}, timeout=900)
        marks = ",".join(map(str, gone_ids))
        rows_gone = wait_until(lambda: (lambda r: len(r) == 5 and all(x == ("deleted", "scan_snapshot_missing") for x in r)
                                        and r)(q(f"SELECT status, deleted_reason FROM files WHERE id IN ({marks})")),
                               limit=15)
        check("five deleted files are deleted rows within 15 s", bool(rows_gone),
              q(f"SELECT status, deleted_reason FROM files WHERE id IN ({marks})"))
        tasks_gone = q(f"SELECT status, source FROM file_fts_tasks WHERE file_id IN ({marks})")
        check("their tasks went to removal from the index (or were removed already)",
              all(s in ("pending_delete", "processing_delete", "committing") and src == "scan_orphan_cleanup"
                  for s, src in tasks_gone),
              tasks_gone)
        adoption = q("SELECT status FROM file_state_tasks WHERE task_type = 'orphan_adoption' ORDER BY id DESC LIMIT 1")
        check("the orphan adoption task succeeded", adoption == [("succeeded",)], adoption)
        ok, status_answer = b.invoke("get_processing_status", {})
        text = json.dumps(status_answer)
        check("no worker reported unavailable",
              "FILE_STATE_WORKER_UNAVAILABLE" not in text and "DEADLINE_SCHEDULER_UNAVAILABLE" not in text)
        wait_until(quiet, limit=900)
    finally:
        vxbridge.stop_program(p)

    # ---- a resync inserted while stopped runs after the start ----
    c = sqlite3.connect(db, timeout=10)
    due = int(time.time()) + 5
    payload = json.dumps({"request": {"dir_id": dir_id, "kind": "directory_resync", "path": tree,
                                      "requested_at_ms": due * 1000, "source": "system"}})
    c.execute("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, payload_json,"
              " status, phase, priority, next_run_at, last_requested_at) VALUES ('e2e-resync', ?, 'directory_resync', "
              "'directory', ?, ?, ?, ?, 'queued', 'queued', 10, ?, ?)",
              (f"scan_directory:{dir_id}", dir_id, tree, tree, payload, due, due * 1000))
    inserted = c.execute("SELECT last_insert_rowid()").fetchone()[0]
    c.commit()
    c.close()
    p, b = start()
    try:
        check("a resync inserted while stopped runs after the start",
              wait_until(lambda: job_ended(inserted), limit=300) == "succeeded",
              q("SELECT status, last_error FROM scan_jobs WHERE id = ?", (inserted,)))
        started = q("SELECT started_at FROM scan_jobs WHERE id = ?", (inserted,))
        check("not before it was due", started and started[0][0] is not None and
              (started[0][0] if started[0][0] < 100_000_000_000 else started[0][0] // 1000) >= due, (started, due))

        # ---- a stop between the completed-walk marker and the finish ----
        third = os.path.join(work, "third")
        make_tree(third, 1000, seed=3)
        c = sqlite3.connect(db, timeout=10)
        # Every finish of the walked job fails, as a stop right after the marker would leave it.
        c.execute("CREATE TRIGGER e2e_hold_finish BEFORE UPDATE OF status ON scan_jobs WHEN OLD.status = 'running' "
                  "AND NEW.status <> 'running' AND OLD.phase = 'finalize' AND OLD.kind = 'directory_resync' "
                  "BEGIN SELECT RAISE(ABORT, 'held by the end-to-end run'); END")
        c.commit()
        ok, third_id = b.invoke("add_scan_directory", {"path": third})
        third_job = q("SELECT id FROM scan_jobs WHERE dir_id = ? ORDER BY id LIMIT 1", (third_id,))[0][0]
        marked = wait_until(lambda: q("SELECT json_extract(payload_json, '$.completed_directory_walk.stats.new_files')"
                                      " FROM scan_jobs WHERE id = ? AND phase = 'finalize'", (third_job,)), limit=300)
        walked = marked[0][0] if marked else -1
        line = f"Traversal ended: total={walked}, new={walked}, unchanged=0"
        check("the walk wrote its marker and its finish was held",
              bool(marked) and walked > 0 and wait_until(lambda: line in log_text(), limit=30),
              q("SELECT status, phase FROM scan_jobs WHERE id = ?", (third_job,)))
        time.sleep(1)
        p.kill()
        p.wait()
        c.execute("DROP TRIGGER e2e_hold_finish")
        c.commit()
        c.close()
        p, b = start()
        check("after the stop the job finishes from its marker",
              wait_until(lambda: job_ended(third_job), limit=300) == "succeeded",
              q("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?", (third_job,)))
        check("without walking again (one traversal line)", log_text().count(line) == 1, log_text().count(line))
    finally:
        vxbridge.stop_program(p)
        if mount_ok:
            subprocess.run(["umount", mounted])
    check.exit()


if __name__ == "__main__":
    main()
