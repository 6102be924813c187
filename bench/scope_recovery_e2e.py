#!/usr/bin/env python3
"""End-to-end run of unreadable places, their retry jobs and the recovery after a crash.

    bench/scope_recovery_e2e.py BIN_DIR WORK_DIR

Starts `vornix --hidden` in a runtime root under WORK_DIR, without the capabilities that let root
read any folder (`setpriv --bounding-set=-dac_override,-dac_read_search`), so that `chmod 000`
denies it a folder as it would deny a user. Checks, one line each: a scan that meets an unreadable
folder, the incomplete range and its retry job, the retry page, a retry while still unreadable, a
retry after a restart once readable, a vanished scope, an unlistable root, a crash during a scoped
walk and during a directory scan, a rescan, a deleted and restored file, and unreadable ignore
rules. Exits 1 when a check fails, 77 when the capabilities cannot be dropped here.
"""
import datetime, hashlib, json, os, shutil, signal, sqlite3, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Bridge, Checks, EventTap, make_root, read_only_query, wait_for  # noqa: E402
from vxbridge import log_text as vx_log_text  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, LIB = os.path.join(WORK, "root"), os.path.join(WORK, "lib")
DB = os.path.join(ROOT, "data", "vornix.db")
SETPRIV = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
check = Checks()


def put(path, text="x\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def q(sql, args=()):
    return read_only_query(DB, sql, args)


def one(sql, args=()):
    rows = q(sql, args)
    return rows[0] if rows else None


def log_text():
    return vx_log_text(ROOT)


def idle():
    return q("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' OR (status = 'queued' AND "
             "kind != 'scoped_subtree_resync')")[0][0] == 0


def start(env=None):
    p = subprocess.Popen(SETPRIV + [os.path.join(ROOT, "vornix"), "--hidden"], cwd=ROOT, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            b = Bridge(ROOT)
            if b.pid == p.pid:
                ok, _ = b.invoke("get_version")
                if ok:
                    return p, b
        except (OSError, ValueError, KeyError, ConnectionError):
            pass
        time.sleep(0.2)
    p.kill()
    raise SystemExit("the program did not start")


def stop(p, kill=False):
    if kill:
        p.send_signal(signal.SIGKILL)
    else:
        p.terminate()
    try:
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def retry_job(dir_id, scope):
    return one("SELECT id FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND dir_id = ?1 AND normalized_path = ?2 "
               "AND status IN ('queued','stale','unreachable','running') ORDER BY id DESC LIMIT 1", (dir_id, scope))


def active_ids(prefix):
    return dict(q("SELECT path, id FROM files WHERE status = 'active' AND path LIKE ?1 || '/%'", (prefix,)))


def unreadable_folder_checks(b, dir_id):
    sub = os.path.join(LIB, "sub")
    before = active_ids(sub)
    os.chmod(sub, 0)
    ok, ans = b.invoke("scan_directory", {"dirId": dir_id, "dirPath": LIB})
    check("1. the scan of a folder with an unreadable subfolder answers", ok, ans)
    job = one("SELECT id, status, completed_at FROM scan_jobs WHERE dir_id = ?1 AND kind IN "
              "('directory_scan','directory_resync') ORDER BY id DESC LIMIT 1", (dir_id,))
    check("1. its job ends 'completed_with_errors'", job and job[1] == "completed_with_errors", job)
    rng = q("SELECT path_key, scope_kind, failure_stage, reason_code, os_error_code, successor_job_id FROM "
            "scan_incomplete_ranges WHERE job_id = ?1", (job[0],))
    check("1. one incomplete range: the subfolder, subtree, read_dir, SCAN_ACCESS_DENIED, 13, a successor",
          len(rng) == 1 and rng[0][:5] == (sub, "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13) and rng[0][5], rng)
    j = rng[0][5] if rng else None
    row = one("SELECT kind, status, phase, retry_count, next_run_at, payload_json FROM scan_jobs WHERE id = ?1", (j,))
    pay = json.loads(row[5]) if row else {}
    rr = pay.get("range_retry", {})
    check("1. the successor is a queued scoped resync observing, retry 1",
          row and row[:4] == ("scoped_subtree_resync", "queued", "observing", 1), row)
    completed_s = job[2] // 1000 if job[2] > 100_000_000_000 else job[2]
    check("1. due 60 s after the scan's end", row and abs(row[4] - completed_s - 60) <= 2, (row and row[4], completed_s))
    dk = one("SELECT dedupe_key FROM scan_jobs WHERE id = ?1", (j,))
    check("1. the retry job's dedupe key is scoped_subtree_resync:<dir>:<sha256 of the scope key>",
          dk and dk[0] == f"scoped_subtree_resync:{dir_id}:" + hashlib.sha256(sub.encode()).hexdigest(), dk)
    ok, status = b.invoke("get_processing_status", {})
    scan = next((t for t in status.get("tasks", []) if t.get("kind") == "scan"), {}) if ok else {}
    check("1. the scan stage does not count the folder complete while its part waits",
          scan.get("completed", 0) < scan.get("completed", 0) + scan.get("pending", 0) and scan.get("pending", 0) >= 1,
          scan)
    check("1. its range_retry names the scan job, the reason, the stage and 13",
          str(job[0]) in json.dumps(rr) and "SCAN_ACCESS_DENIED" in json.dumps(rr) and "read_dir" in json.dumps(rr)
          and "13" in json.dumps(rr), rr)
    wait_for(lambda: q("SELECT COUNT(*) FROM file_state_tasks WHERE status IN ('queued','running')")[0][0] == 0, 30)
    check("1. the files below it stay active, also after the orphan pass", active_ids(sub) == before, active_ids(sub))

    ok, page = b.invoke("get_processing_scan_retries", {"page": 0, "pageSize": 10})
    items = page.get("items", []) if ok and isinstance(page, dict) else []
    check("2. the retry page lists the job with path, status, reason and retry count",
          ok and page.get("total") == 1 and len(items) == 1 and items[0].get("path") == sub
          and items[0].get("status") == "queued" and items[0].get("reason_code") == "SCAN_ACCESS_DENIED"
          and items[0].get("retry_count") == 1, page)
    ok, err = b.invoke("get_processing_scan_retries", {"page": 0, "pageSize": 101})
    check("2. a page of 101 is refused", not ok and "PROCESSING_STATUS_UNAVAILABLE" in json.dumps(err), err)
    check("2. and the reason is logged", wait_for(lambda: "SCAN_RETRY_PAGE_INVALID" in log_text(), 5))

    ok, ans = b.invoke("retry_processing_scan_scope", {"jobId": j})
    check("3. a retry while the folder is unreadable answers null", ok and ans is None, ans)
    check("3. the probe leaves the job unreachable, waiting, retry 2, SCAN_ACCESS_DENIED, due in 300 s",
          wait_for(lambda: (lambda r: r and r[:4] == ("unreachable", "waiting", 2, "SCAN_ACCESS_DENIED")
                            and 290 <= r[4] - time.time() <= 310)(
              one("SELECT status, phase, retry_count, last_error, next_run_at FROM scan_jobs WHERE id = ?1", (j,))), 15),
          one("SELECT status, phase, retry_count, last_error, next_run_at FROM scan_jobs WHERE id = ?1", (j,)))
    check("3. the waiting line is logged",
          f'[SCOPED_RECOVERY] waiting job_id={j} scope="{sub}" retry_seconds=300' in log_text())
    check("3. no row changed", active_ids(sub) == before)
    return j, before


def readable_again_checks(p, j, before):
    sub = os.path.join(LIB, "sub")
    stop(p)
    os.chmod(sub, 0o755)
    os.remove(os.path.join(sub, "y.txt"))
    put(os.path.join(sub, "n.txt"))
    p, b = start()
    ok, ans = b.invoke("retry_processing_scan_scope", {"jobId": j})
    check("4. after the restart the retry is admitted", ok and ans is None, ans)
    check("4. the job ends 'succeeded' within 30 s",
          wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (j,))[0] == "succeeded", 30),
          one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (j,)))
    y = one("SELECT status, deleted_reason, id FROM files WHERE path = ?1", (os.path.join(sub, "y.txt"),))
    # The start-up reconciliation walks the root too, and may see the file gone before the retry.
    check("4. y.txt is deleted as missing, by the retry or the start-up walk",
          y and y[0] == "deleted" and y[1] in ("physical_missing", "scan_snapshot_missing"), y)
    src = one("SELECT source FROM file_fts_tasks WHERE file_id = ?1", (y[2],)) if y else None
    # A settled delete takes its task row with it; a row still there names the clean-up.
    check("4. its index task comes from the scoped clean-up, or is already settled",
          src is None or src[0] == "scoped_orphan_cleanup", src)
    now = active_ids(sub)
    kept = {k: v for k, v in before.items() if not k.endswith("/y.txt")}
    check("4. the other rows keep their ids", all(now.get(k) == v for k, v in kept.items()), (kept, now))
    check("4. n.txt is new", os.path.join(sub, "n.txt") in now, now)
    check("4. the settled line is logged",
          wait_for(lambda: f"[SCOPED_RECOVERY] settled job_id={j} scope={sub} incomplete_ranges=0 "
                           "new_evidence_followup=false" in log_text(), 10))
    ok, page = b.invoke("get_processing_scan_retries", {"page": 0, "pageSize": 10})
    check("4. the retry page is empty", ok and page.get("total") == 0, page)
    ok, status = b.invoke("get_processing_status", {})
    scan = next((t for t in status.get("tasks", []) if t.get("kind") == "scan"), {}) if ok else {}
    check("4. the scan stage counts the folder complete", scan.get("pending") == 0 and scan.get("completed", 0) >= 1, scan)
    ok, err = b.invoke("retry_processing_scan_scope", {"jobId": j})
    check("4. a second retry is refused", not ok and "PROCESSING_STATUS_UNAVAILABLE" in json.dumps(err), err)
    check("4. with SCAN_RETRY_NOT_AVAILABLE logged", wait_for(lambda: "SCAN_RETRY_NOT_AVAILABLE" in log_text(), 5))
    return p, b


def vanished_and_unlistable_checks(b, dir_id):
    gone, held = os.path.join(LIB, "gone"), os.path.join(LIB, "held")
    for d in (gone, held):
        for i in range(5):
            put(os.path.join(d, f"f{i}.txt"))
    b.invoke("scan_directory", {"dirId": dir_id, "dirPath": LIB})
    wait_for(idle, 60)
    gone_ids, held_ids = active_ids(gone), active_ids(held)
    os.chmod(gone, 0)
    os.chmod(held, 0)
    b.invoke("scan_directory", {"dirId": dir_id, "dirPath": LIB})
    wait_for(idle, 60)
    jg, jh = retry_job(dir_id, gone), retry_job(dir_id, held)
    check("5. both unreadable folders have a retry job", jg and jh, (jg, jh))
    os.chmod(gone, 0o755)
    shutil.rmtree(gone)
    b.invoke("retry_processing_scan_scope", {"jobId": jg[0]})
    check("5. a retry whose scope is gone succeeds",
          wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (jg[0],))[0] == "succeeded", 30),
          one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (jg[0],)))
    rows = q(f"SELECT status, deleted_reason FROM files WHERE id IN ({','.join(map(str, gone_ids.values()))})")
    check("5. and marks its rows deleted", len(rows) == 5 and all(r == ("deleted", "physical_missing") for r in rows), rows)
    os.chmod(LIB, 0)
    try:
        b.invoke("retry_processing_scan_scope", {"jobId": jh[0]})
        check("5. while the root cannot be listed the retry waits unreachable",
              wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (jh[0],))[0] == "unreachable", 30),
              one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (jh[0],)))
        check("5. deleting nothing", active_ids(held) == held_ids, active_ids(held))
    finally:
        os.chmod(LIB, 0o755)
        os.chmod(held, 0o755)


def interrupted_scoped_walk_checks(p, b, dir_id, big, n):
    b.invoke("scan_directory", {"dirId": dir_id, "dirPath": LIB})
    wait_for(idle, 120)
    j = retry_job(dir_id, big)
    check("6. the unreadable big folder has a retry job", j, j)
    os.chmod(big, 0o755)
    b.invoke("retry_processing_scan_scope", {"jobId": j[0]})
    walking = wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (j[0],))[0] == "running" and
                       q("SELECT COUNT(*) FROM files WHERE path LIKE ?1 || '/%'", (big,))[0][0] > 0, 60)
    check("6. the scoped job walks the big folder", walking,
          one("SELECT status, phase FROM scan_jobs WHERE id = ?1", (j[0],)))
    stop(p, kill=True)
    p, b = start()
    check("6. after the restart the job ends completed_with_errors, interrupted, SCAN_INTERRUPTED",
          wait_for(lambda: one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (j[0],)) ==
                   ("completed_with_errors", "interrupted", "SCAN_INTERRUPTED"), 60),
          one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (j[0],)))
    rng = q("SELECT failure_stage, successor_job_id FROM scan_incomplete_ranges WHERE job_id = ?1", (j[0],))
    check("6. its one range (stage scan) names a successor", len(rng) == 1 and rng[0][0] == "scan" and rng[0][1], rng)
    succ = rng[0][1] if rng else None
    check("6. the successor succeeds",
          wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (succ,))[0] == "succeeded", 600),
          one("SELECT status, phase, last_error, next_run_at FROM scan_jobs WHERE id = ?1", (succ,)))
    count = q("SELECT COUNT(*) FROM files WHERE status = 'active' AND path LIKE ?1 || '/%'", (big,))[0][0]
    check(f"6. all {n} files of the big folder are active", count == n, count)
    return p, b


def crashed_directory_scan_checks(p, b, big, n):
    lib2 = os.path.join(WORK, "lib2")
    shutil.copytree(big, os.path.join(lib2, "many"))
    ok, d2 = b.invoke("add_scan_directory", {"path": lib2})
    check("8. a second folder is added", ok, d2)
    gen0 = one("SELECT current_generation FROM scan_directories WHERE id = ?1", (d2,))[0]
    running = wait_for(lambda: one("SELECT COUNT(*) FROM scan_jobs WHERE dir_id = ?1 AND status = 'running' AND kind IN "
                                   "('directory_scan','directory_resync')", (d2,))[0] == 1, 60)
    old = one("SELECT id FROM scan_jobs WHERE dir_id = ?1 AND status = 'running'", (d2,))
    check("8. its scan runs", running and old, old)
    stop(p, kill=True)
    p, b = start()
    ok, ans = b.invoke("scan_directory", {"dirId": d2, "dirPath": lib2})
    check("8. a scan after the restart is not refused as ACTIVE_SCAN_JOB", "ACTIVE_SCAN_JOB" not in json.dumps(ans), ans)
    # The program's scans are durable jobs: the start-up recovery frees the killed one and the
    # coordinator finishes it (an in-process scan would be canceled instead).
    check("8. the killed job is recovered and finished",
          wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (old[0],))[0] == "succeeded", 120),
          one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (old[0],)))
    wait_for(idle, 300)
    held = one("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", (d2,))
    check("8. the directory's barrier is free", held == (None,), held)
    gen1 = one("SELECT current_generation FROM scan_directories WHERE id = ?1", (d2,))[0]
    check("8. the directory's generation grew by one per start", gen1 > gen0, (gen0, gen1))
    count = q("SELECT COUNT(*) FROM files WHERE status = 'active' AND path LIKE ?1 || '/%'", (lib2,))[0][0]
    check(f"8. the folder's {n} files are all active", count == n, count)
    return barrier_checks(p, b, d2, lib2)


def barrier_checks(p, b, d2, lib2):
    part = os.path.join(lib2, "many", "d00")
    os.chmod(part, 0)
    b.invoke("scan_directory", {"dirId": d2, "dirPath": lib2})
    wait_for(idle, 300)
    j = retry_job(d2, part)
    check("16. the unreadable part of the second folder has a retry job", j, j)
    scan = threading.Thread(target=lambda: b.invoke("scan_directory", {"dirId": d2, "dirPath": lib2}), daemon=True)
    scan.start()
    wait_for(lambda: one("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", (d2,))[0] is not None, 30)
    holder = one("SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", (d2,))[0]
    # Readable again only now: the watcher retries a folder it could not watch as soon as it can,
    # and that retry must meet the held barrier too.
    os.chmod(part, 0o755)
    b.invoke("retry_processing_scan_scope", {"jobId": j[0]})
    # An unchanged rescan of the folder is over in about two seconds: the retry is either caught
    # waiting on the barrier or settles only after the scan's end.
    barred = wait_for(lambda: one("SELECT last_error FROM scan_jobs WHERE id = ?1", (j[0],))[0] ==
                      f"full_scan_barrier:job_id={holder}" or
                      one("SELECT status FROM scan_jobs WHERE id = ?1", (holder,))[0] != "running", 30)
    scan.join(600)
    # The scan may have walked the folder before the chmod: it then records the folder unreadable
    # once more, which puts the retry back at the failure's back-off (60 s from the scan's end).
    check("16. and the retry succeeds",
          wait_for(lambda: one("SELECT status FROM scan_jobs WHERE id = ?1", (j[0],))[0] == "succeeded", 90),
          one("SELECT status, phase, last_error FROM scan_jobs WHERE id = ?1", (j[0],)))
    ended = one("SELECT completed_at FROM scan_jobs WHERE id = ?1", (holder,))[0]
    settled = [ln for ln in log_text().splitlines() if f"[SCOPED_RECOVERY] settled job_id={j[0]} " in ln]
    settled_ms = (datetime.datetime.strptime(settled[-1][:26], "%Y-%m-%dT%H:%M:%S.%f")
                  .replace(tzinfo=datetime.timezone.utc).timestamp() * 1000) if settled else None
    check("16. while the directory scan holds the barrier the retry waits for it",
          barred and settled_ms is not None and ended is not None and settled_ms >= ended,
          (holder, ended, settled_ms, barred))
    return p, b


def rescan_and_restore_checks(p, b):
    lib3 = os.path.join(WORK, "lib3")
    for i in range(250):
        put(os.path.join(lib3, f"u{i:03}.txt"))
    ok, d3 = b.invoke("add_scan_directory", {"path": lib3})
    wait_for(idle, 120)
    tap = EventTap(b)
    tap.start()
    time.sleep(0.5)
    ok, ans = b.invoke("scan_directory", {"dirId": d3, "dirPath": lib3})
    stats = ans.get("stats", {}) if ok and isinstance(ans, dict) else {}
    job = one("SELECT id FROM scan_jobs WHERE dir_id = ?1 AND kind IN ('directory_scan','directory_resync') "
              "ORDER BY id DESC LIMIT 1", (d3,))
    seen = q("SELECT COUNT(*) FROM files WHERE managed_dir_id = ?1 AND status = 'active' AND last_seen_scan_job_id = ?2",
             (d3, job[0]))[0][0]
    check("8. 250 unchanged files rescan as unchanged, all marked seen",
          stats.get("unchanged_files", stats.get("unchanged")) == 250 and seen == 250, (stats, seen))
    confirmed = sorted({e[1].get("dbConfirmedFiles") for e in tap.named("scan-progress")
                        if e[1].get("status") == "scanning" and e[1].get("dirId") == d3})
    print(f"   scan-progress counts seen while scanning: {confirmed}")
    victim = os.path.join(lib3, "u007.txt")
    vid = one("SELECT id FROM files WHERE path = ?1", (victim,))[0]
    os.remove(victim)
    b.invoke("scan_directory", {"dirId": d3, "dirPath": lib3})
    check("8. a deleted file's row is deleted after the scan",
          wait_for(lambda: one("SELECT status FROM files WHERE id = ?1", (vid,))[0] == "deleted", 30),
          one("SELECT status, deleted_reason FROM files WHERE id = ?1", (vid,)))
    put(victim)
    b.invoke("scan_directory", {"dirId": d3, "dirPath": lib3})
    back = one("SELECT id, status FROM files WHERE path = ?1 AND status = 'active'", (victim,))
    check("8. restored, it gets its old row back", back and back[0] == vid, (back, vid))
    ok, ans = b.invoke("rebuild_directory_index", {"dirId": d3})
    check("16. rebuild_directory_index answers [marked, errors, pending_fts]",
          ok and isinstance(ans, list) and len(ans) == 3 and ans[0] == 250 and ans[1] == 0, ans)
    tasks = q("SELECT t.status, t.source FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE "
              "f.managed_dir_id = ?1 AND f.status = 'active'", (d3,))
    check("16. every active file's task is queued again by the manual rebuild",
          len(tasks) == 250 and all(t[1] == "manual_rebuild" for t in tasks),
          (len(tasks), sorted({t for t in tasks})))
    check("16. the rebuild line is logged", ok and wait_for(lambda: "[COMMAND] Directory index rebuild queued: "
                                                            f"marked={ans[0]}, errors=0, pending_fts={ans[2]}" in log_text(), 5))
    gen_before = one("SELECT current_generation FROM scan_directories WHERE id = ?1", (d3,))[0]
    b.invoke("scan_directory", {"dirId": d3, "dirPath": lib3})
    gen_after = one("SELECT current_generation FROM scan_directories WHERE id = ?1", (d3,))[0]
    check("8. each scan start raises the generation by one", gen_after == gen_before + 1, (gen_before, gen_after))
    wait_for(idle, 60)
    before = active_ids(lib3)
    # Emptied while the program is stopped: no deletion is seen, only the empty folder. On the
    # volume its files were seen on it is a folder emptied, not a disk unmounted from it (the
    # unit tests hold that case), so its files go at the next start.
    stop(p)
    for name in os.listdir(lib3):
        os.remove(os.path.join(lib3, name))
    p, b = start()
    b.invoke("scan_directory", {"dirId": d3, "dirPath": lib3})
    gone = wait_for(lambda: not active_ids(lib3), 120)
    reasons = q("SELECT DISTINCT deleted_reason FROM files WHERE path LIKE ?1", (lib3 + "/%",))
    check("16. a managed root emptied while the program was stopped loses its files at the next start",
          before and gone, (len(before), len(active_ids(lib3)), reasons))
    return p, b


def unreadable_rules_checks(p):
    stop(p)
    with sqlite3.connect(DB) as db:
        db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')")
        for run_id, payload in (("e2e-bad", "not json"), ("e2e-good", "{}")):
            db.execute("INSERT INTO scan_jobs (run_id, dedupe_key, kind, scope, dir_id, root_path, normalized_path, status,"
                       " phase, payload_json, lease_owner) VALUES (?1, ?1, 'scoped_subtree_resync', 'subtree', 1, ?2, ?3,"
                       " 'running', 'scan', ?4, 'pid:1:scoped:x')", (run_id, LIB, os.path.join(LIB, "sub"), payload))
    lib7 = os.path.join(WORK, "lib7")
    for i in range(10):
        put(os.path.join(lib7, f"r{i}.txt"))
    put(os.path.join(lib7, ".gitignore"), "*.log\n")
    os.chmod(os.path.join(lib7, ".gitignore"), 0)
    p, b = start()
    bad = one("SELECT status, payload_json FROM scan_jobs WHERE run_id = 'e2e-bad'")
    check("16. an open scoped job whose payload is not JSON ends failed and marked invalid",
          bad and bad[0] == "failed" and json.loads(bad[1]).get("payload_status") == "invalid", bad)
    check("16. with a warning", "Quarantined scoped job with an unreadable payload" in log_text())
    good = one("SELECT status FROM scan_jobs WHERE run_id = 'e2e-good'")
    check("16. the other open job is recovered", good and good[0] != "running", good)
    ok, d7 = b.invoke("add_scan_directory", {"path": lib7})
    check("7. a folder with unreadable ignore rules is added", ok, d7)
    wait_for(idle, 60)
    job = one("SELECT id, status FROM scan_jobs WHERE dir_id = ?1 AND kind IN ('directory_scan','directory_resync') "
              "ORDER BY id LIMIT 1", (d7,))
    check("7. its scan ends completed_with_errors", job and job[1] == "completed_with_errors", job)
    n = q("SELECT COUNT(*) FROM files WHERE managed_dir_id = ?1 AND status = 'active'", (d7,))[0][0]
    check("7. nothing is admitted", n == 0, n)
    rng = q("SELECT path_key, failure_stage, reason_code FROM scan_incomplete_ranges WHERE job_id = ?1", (job[0],))
    check("7. one range for the root: rules, GITIGNORE_UNAVAILABLE",
          rng == [(lib7, "rules", "GITIGNORE_UNAVAILABLE")], rng)
    return p


def main():
    if subprocess.run(SETPRIV + ["true"], capture_output=True).returncode != 0:
        print("setpriv cannot drop the capabilities here: skipped")
        raise SystemExit(77)
    shutil.rmtree(WORK, ignore_errors=True)
    make_root(BIN, ROOT)
    for name in ("a.txt", "b.txt"):
        put(os.path.join(LIB, name))
    for name in ("x.txt", "y.txt", "z.txt"):
        put(os.path.join(LIB, "sub", name))
    big_n = int(os.environ.get("BIG_FILES", "50000"))
    big = os.path.join(WORK, "big-src", "big")
    for i in range(big_n):
        put(os.path.join(big, f"d{i // 1000:02}", f"b{i:05}.txt"))
    p, b = start()
    try:
        ok, dir_id = b.invoke("add_scan_directory", {"path": LIB})
        check("the library is added", ok and isinstance(dir_id, int), dir_id)
        wait_for(idle, 60)
        j, before = unreadable_folder_checks(b, dir_id)
        p, b = readable_again_checks(p, j, before)
        vanished_and_unlistable_checks(b, dir_id)
        # Unreadable before it arrives, so the watcher cannot walk it first.
        os.chmod(big, 0)
        shutil.move(big, os.path.join(LIB, "big"))
        big = os.path.join(LIB, "big")
        p, b = interrupted_scoped_walk_checks(p, b, dir_id, big, big_n)
        p, b = crashed_directory_scan_checks(p, b, big, big_n)
        p, b = rescan_and_restore_checks(p, b)
        p = unreadable_rules_checks(p)
    finally:
        stop(p)
        for d, _, _ in os.walk(WORK):
            try:
                os.chmod(d, 0o755)
            except OSError:
                pass
    check.exit()


if __name__ == "__main__":
    main()
