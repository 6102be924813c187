#!/usr/bin/env python3
"""Scans that start while the full-text daemon is indexing, through the running program.

    bench/scan_while_indexing_e2e.py BIN_DIR WORK_DIR CORPUS_DIR [ROUNDS [--fault] [--release-fault]]

Each round (default 3) starts `vornix --hidden` in a fresh runtime root under WORK_DIR, adds a
hard-linked copy of CORPUS_DIR (made by bench/make-corpus.sh; it gets a .git folder so that its
ignore file counts) and times, while the daemon still has thousands of tasks queued:
  scan        `scan_directory` once the initial scan has ended;
  rescan      `scan_directory` after every English file's time changed (it queues them all again);
  gitignore   a .gitignore that hides zh/ (the watcher's scoped resync, whose deletes go through
              the daemon's handoff), until those rows are no longer active;
  after_fault with --fault: the database refuses to move a commit batch to 'committing' until the
              daemon has met it once; then `scan_directory`, whose drain waits for that batch;
  after_release_fault with --release-fault: `scan_directory` while the database refuses to give
              claimed tasks back to the queue (the scan's pause returns those the daemon holds
              unsent), until the daemon has met the refusal; the scan's drain waits for them;
  scan_after  `scan_directory` right after the ignore file, which meets that handoff;
  queue_empty until no scan job is due or running and every task is done.
Prints the times and the handoff and drain lines of the log; checks that every scan completes in
under 60 s (a scan held by a drain waits 300 s) and that no drain timed out. Exits 1 when a check
fails. The watcher's resyncs of the touched files wait for their horizon and are not waited for.
"""
import os, re, shutil, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

BIN, WORK, CORPUS = sys.argv[1], sys.argv[2], sys.argv[3]
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
# --fault: also let the database refuse a commit batch once, then time the next scan.
FAULT = "--fault" in sys.argv[5:]
# --release-fault: also let the database refuse to return claims to the queue during a scan.
RELEASE_FAULT = "--release-fault" in sys.argv[5:]
SCAN_LIMIT = 60  # seconds; a scan held up by a drain waits 300 s
check = vxbridge.Checks()


def counts(db):
    rows = vxbridge.read_only_query(db, "SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status")
    return dict(rows)


def idle_jobs(db):
    """No scan job runs or is due (the watcher's resyncs of touched files wait for their horizon)."""
    now_s = int(time.time())
    return not vxbridge.read_only_query(
        db, "SELECT 1 FROM scan_jobs WHERE status = 'running' OR (status = 'queued' AND CASE WHEN next_run_at >= "
            "100000000000 THEN next_run_at / 1000 ELSE next_run_at END <= ?1) LIMIT 1", (now_s,))


def step(n, name, br, dir_id, lib, db, times):
    """One timed `scan_directory`, until its job has ended when it was queued behind another one."""
    before = counts(db)
    t0 = time.monotonic()
    ok, ans = br.invoke("scan_directory", {"dirId": dir_id, "dirPath": lib}, timeout=900)
    status = ans.get("status") if ok and isinstance(ans, dict) else None
    if status == "queued":
        # Another job held the scan worker: the scan runs as the queued job; its end counts.
        job = ans.get("jobId")
        vxbridge.wait_for(lambda: vxbridge.read_only_query(
            db, "SELECT status NOT IN ('queued', 'running') FROM scan_jobs WHERE id = ?1", (job,))[0][0], 900)
        status = "queued, then " + vxbridge.read_only_query(db, "SELECT status FROM scan_jobs WHERE id = ?1", (job,))[0][0]
    times[name] = time.monotonic() - t0
    check(f"r{n}: {name}: scan_directory completes", status in ("completed", "queued, then succeeded"), ans)
    print(f"     r{n} {name}: {times[name]:.1f} s, {status}, tasks before: {before}", flush=True)


def refuse_committing(n, root, db):
    """The injected fault: while the rescan's tasks are indexed, the database refuses to move a
    commit batch to 'committing' (a trigger) until the daemon has met it, then takes it again."""
    import sqlite3
    w = sqlite3.connect(db, timeout=30)
    w.execute("CREATE TRIGGER e2e_refuse_committing BEFORE UPDATE OF status ON file_fts_tasks WHEN "
              "NEW.status = 'committing' AND OLD.status = 'processing' BEGIN SELECT RAISE(ABORT, 'refused'); END")
    w.commit()
    met = vxbridge.wait_for(lambda: "Failed to move a batch of" in vxbridge.log_text(root), 30)
    w.execute("DROP TRIGGER e2e_refuse_committing")
    w.commit()
    w.close()
    check(f"r{n}: a commit batch met the refusal", met)
    print(f"     r{n} refusal met, tasks now: {counts(db)}", flush=True)


def refuse_release(n, root, db, br, dir_id, lib, times):
    """The injected fault: while a scan pauses the daemon, the database refuses to move a claimed
    task from 'processing' back to 'pending' (a trigger) until the daemon has met it, then takes
    it again. The scan is timed from its start, the refusal included. A scan that meets no release
    (nothing was claimed ahead when it paused the daemon: 'processing' also counts tasks in the
    workers' hands and written ones awaiting their commit) is tried again, five times at most, each
    time with the English files queued again when the queue has run low."""
    import sqlite3, threading
    def releases():
        return len(re.findall(r"Failed to release", vxbridge.log_text(root)))
    for attempt in range(1, 6):
        if counts(db).get("pending", 0) < 2000:
            stamp = time.time() + 5 + attempt
            for d, _, names in os.walk(os.path.join(lib, "en")):
                for name in names:
                    os.utime(os.path.join(d, name), (stamp, stamp))
            br.invoke("scan_directory", {"dirId": dir_id, "dirPath": lib}, timeout=900)
            vxbridge.wait_for(lambda: idle_jobs(db), 120)
        # Tasks claimed ahead of the workers are what the scan's pause gives back.
        vxbridge.wait_for(lambda: counts(db).get("processing", 0) >= 20, 60)
        w = sqlite3.connect(db, timeout=30)
        w.execute("CREATE TRIGGER e2e_refuse_release BEFORE UPDATE OF status ON file_fts_tasks WHEN NEW.status = "
                  "'pending' AND OLD.status = 'processing' BEGIN SELECT RAISE(ABORT, 'refused'); END")
        w.commit()
        seen = releases()
        scan = threading.Thread(target=step, args=(n, "after_release_fault", br, dir_id, lib, db, times))
        scan.start()
        met = vxbridge.wait_for(lambda: releases() > seen, 20)
        held = counts(db).get("processing", 0)
        w.execute("DROP TRIGGER e2e_refuse_release")
        w.commit()
        w.close()
        scan.join()
        if met:
            break
    check(f"r{n}: a release met the refusal (attempt {attempt})", met)
    lines = [l for l in vxbridge.log_text(root).splitlines() if "Failed to release" in l]
    print(f"     r{n} release refusal met ({len(lines)} lines, {held} rows 'processing' when lifted), e.g.:", flush=True)
    for l in lines[:2]:
        print("       " + l[:220])


def one_round(n):
    work = os.path.join(WORK, f"r{n}")
    shutil.rmtree(work, ignore_errors=True)
    root, lib = os.path.join(work, "root"), os.path.join(work, "lib")
    db = os.path.join(root, "data", "vornix.db")
    os.makedirs(work)
    subprocess.run(["cp", "-al", CORPUS, lib], check=True)
    os.makedirs(os.path.join(lib, ".git"))
    vxbridge.make_root(BIN, root)
    env = dict(os.environ, VORNIX_LOG="info,tessaro_lib::scanner::scoped_fts_handoff=debug")
    p, br = vxbridge.start_program(root, env=env)
    times = {}
    try:
        ok, r = vxbridge.save_filter_switches(br, True)
        check(f"r{n}: the ignore-file switch is on", ok, r)
        ok, dir_id = br.invoke("add_scan_directory", {"path": lib})
        check(f"r{n}: add_scan_directory", ok, dir_id)
        # The initial scan has ended and the daemon still has thousands of tasks queued.
        busy = vxbridge.wait_for(lambda: idle_jobs(db) and counts(db).get("pending", 0) >= 2000, 120)
        check(f"r{n}: indexing is under way after the initial scan", busy, counts(db))
        step(n, "scan", br, dir_id, lib, db, times)

        # Every English file changes: the next scan queues them all again.
        stamp = time.time() + 5
        for d, _, names in os.walk(os.path.join(lib, "en")):
            for name in names:
                os.utime(os.path.join(d, name), (stamp, stamp))
        step(n, "rescan", br, dir_id, lib, db, times)

        if FAULT:
            refuse_committing(n, root, db)
            step(n, "after_fault", br, dir_id, lib, db, times)
        if RELEASE_FAULT:
            refuse_release(n, root, db, br, dir_id, lib, times)

        zh = os.path.join(lib, "zh") + "/%"
        before = counts(db)
        t0 = time.monotonic()
        with open(os.path.join(lib, ".gitignore"), "w") as f:
            f.write("zh/\n")
        hidden = vxbridge.wait_for(lambda: not vxbridge.read_only_query(
            db, "SELECT 1 FROM files WHERE status = 'active' AND path LIKE ?1 LIMIT 1", (zh,)), 400)
        times["gitignore"] = time.monotonic() - t0
        check(f"r{n}: the ignore file hides zh/", hidden)
        print(f"     r{n} .gitignore until zh/ is gone: {times['gitignore']:.1f} s (tasks before: {before})", flush=True)
        step(n, "scan_after", br, dir_id, lib, db, times)

        t0 = time.monotonic()
        drained = vxbridge.wait_for(lambda: idle_jobs(db) and not (set(counts(db)) - {"done", "failed"}), 600)
        times["queue_empty"] = time.monotonic() - t0
        check(f"r{n}: every due scan job ends and the task queue empties", drained,
              (counts(db), vxbridge.read_only_query(db, "SELECT id, kind, status FROM scan_jobs WHERE status IN "
                                                        "('queued','running')")))
    finally:
        vxbridge.stop_program(p)
    log = vxbridge.log_text(root)
    lines = [l for l in log.splitlines() if re.search(r"FTS_HANDOFF|FTS_INFLIGHT|drain", l)]
    print(f"     r{n} handoff/drain lines: {len(lines)}")
    for l in lines[-12:]:
        print("       " + l[:220])
    for name, t in times.items():
        if name != "queue_empty":
            check(f"r{n}: {name} takes under {SCAN_LIMIT} s ({t:.1f} s)", t < SCAN_LIMIT, t)
    for code in ("FTS_INFLIGHT_DRAIN_TIMEOUT", "FTS_HANDOFF_DRAIN_TIMEOUT", "drain_timeout"):
        check(f"r{n}: no {code} in the log", code not in log, [l for l in lines if code in l][:3])
    return times


def main():
    all_times = [one_round(n) for n in range(1, ROUNDS + 1)]
    print("round  " + "  ".join(f"{k:>10}" for k in all_times[0]))
    for i, t in enumerate(all_times, 1):
        print(f"r{i:<5} " + "  ".join(f"{v:>9.1f}s" for v in t.values()))
    check.exit()


if __name__ == "__main__":
    main()
