#!/usr/bin/env python3
"""How long a diagnostic bundle takes on a large library, against the sqlite3 CLI running the
summaries' statements on the same file in the same run.

    bench/diagnostic_bundle_bench.py BIN_DIR WORK_DIR [FILES]

Makes a runtime root, lets the program create its schema, fills `files`, `file_fts_tasks` and
`file_state_tasks` with FILES rows (1,000,000 by default) in WAL mode, writes 100 MiB of structured
log lines and 50 crash reports, then times `create_diagnostic_bundle` with the logs and without
them, and `prepare_feedback_diagnostics`, and prints the archive's size."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

SUMMARY_SQL = """
SELECT COUNT(*) FROM files; SELECT COUNT(*) FROM scan_directories; SELECT COUNT(*) FROM scan_jobs;
SELECT COUNT(*) FROM file_state_tasks; SELECT COUNT(*) FROM file_fts_tasks;
SELECT COUNT(*) FROM knowledge_entities; SELECT COUNT(*) FROM knowledge_reindex_tasks;
SELECT status, COUNT(*) FROM files GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT 17;
SELECT status, COUNT(*) FROM scan_jobs GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT 17;
SELECT kind, COUNT(*) FROM scan_jobs GROUP BY kind ORDER BY COUNT(*) DESC, kind LIMIT 17;
SELECT status, COUNT(*) FROM file_state_tasks GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT 17;
SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT 17;
SELECT COUNT(*) FROM file_fts_tasks;
SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status ORDER BY COUNT(*) DESC, status LIMIT 17;
SELECT source, COUNT(*) FROM file_fts_tasks GROUP BY source ORDER BY COUNT(*) DESC, source LIMIT 17;
SELECT COUNT(*) FROM file_fts_tasks WHERE dirty != 0;
SELECT COUNT(*) FROM file_fts_tasks WHERE claim_id IS NOT NULL;
SELECT COUNT(*) FROM file_fts_tasks WHERE lease_owner IS NOT NULL;
SELECT COUNT(*) FROM file_fts_tasks WHERE actor_dead_failures > 0;
SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing','committing','pending_delete',
  'processing_delete');
SELECT COUNT(*) FROM scan_directories WHERE enabled != 0;
SELECT COUNT(*) FROM scan_directories WHERE active_scan_job_id IS NOT NULL;
SELECT status, COUNT(*) FROM file_fts_tasks WHERE source = 'watcher' GROUP BY status LIMIT 17;
SELECT status, COUNT(*) FROM file_state_tasks WHERE source = 'watcher' GROUP BY status LIMIT 17;
SELECT status, COUNT(*) FROM scan_jobs WHERE kind = 'scoped_subtree_resync' GROUP BY status LIMIT 17;
SELECT COUNT(*) FROM scan_jobs; SELECT COUNT(*) FROM scan_directories;
"""


def columns(con, table):
    return [(r[1], r[2], r[3], r[4]) for r in con.execute(f"PRAGMA table_info({table})")]


def fill(con, table, n, overrides):
    """`n` rows of `table`: every NOT NULL column without a default gets a value."""
    cols, vals = [], []
    for name, ctype, notnull, default in columns(con, table):
        if name == "id":
            continue
        if name in overrides:
            cols.append(name)
            vals.append(overrides[name])
        elif notnull and default is None:
            cols.append(name)
            vals.append("'x'" if "TEXT" in (ctype or "").upper() else "0")
    select = ", ".join(vals)
    con.execute(f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {n}) "
                f"INSERT INTO {table} ({', '.join(cols)}) SELECT {select} FROM n")


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) == 4 else 1_000_000
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "runtime")
    vxbridge.make_root(bin_dir, root)
    db = os.path.join(root, "data", "vornix.db")
    env = dict(os.environ, VORNIX_LOG="info,lumbra=warn,perf=warn,webview=off",
               KROFT_SERVER_BASE_URL="https://127.0.0.1:9")
    p, b = vxbridge.start_program(root, env)
    vxbridge.stop_program(p)

    t0 = time.monotonic()
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=WAL")
    fill(con, "files", n, {"path": "'/lib/f' || i", "filename": "'f' || i", "file_hash": "'h'",
                           "status": "CASE i % 10 WHEN 0 THEN 'deleted' ELSE 'active' END"})
    fill(con, "file_fts_tasks", n, {"file_id": "i", "status": "CASE i % 3 WHEN 0 THEN 'done' ELSE 'pending' END"})
    fill(con, "file_state_tasks", n, {"file_id": "i", "dedupe_key": "'k' || i", "run_id": "'r' || i"})
    con.commit()
    con.close()
    print(f"filled {n} rows per table in {time.monotonic() - t0:.1f} s")

    diag = os.path.join(root, "diagnostics")
    logs = os.path.join(diag, "logs")
    os.makedirs(logs, exist_ok=True)
    line = json.dumps({"id": "e", "message_redacted": "opened [redacted_path:x]", "context_redacted": {"a": 1}}) + "\n"
    for k in range(10):
        with open(os.path.join(logs, f"diagnostics-2026-12-{k + 1:02d}-0001.jsonl"), "w") as f:
            f.write(line * (10 * 1024 * 1024 // len(line)))
    os.makedirs(os.path.join(diag, "crash-reports"), exist_ok=True)
    for k in range(50):
        with open(os.path.join(diag, "crash-reports", f"crash-{k:04x}.json"), "w") as f:
            json.dump({"created_at": 1_700_000_000 + k, "panic_message_redacted": "x" * 20000}, f)

    p, b = vxbridge.start_program(root, env)
    try:
        def bundle():
            t = time.monotonic()
            ok, path = b.invoke("create_diagnostic_bundle", {"reason": "bench"})
            assert ok, path
            return time.monotonic() - t

        def cli():
            t = time.monotonic()
            subprocess.run(["sqlite3", db], input=SUMMARY_SQL, capture_output=True, text=True, check=True)
            return time.monotonic() - t

        bundle()  # warm the page cache once
        with_logs = min(bundle() for _ in range(3))
        sql_cli = min(cli() for _ in range(3))
        moved = os.path.join(work, "logs-aside")
        shutil.move(logs, moved)
        os.makedirs(logs)
        without_logs = min(bundle() for _ in range(3))
        shutil.rmtree(logs)
        shutil.move(moved, logs)
        t = time.monotonic()
        ok, prep = b.invoke("prepare_feedback_diagnostics")
        prep_secs = time.monotonic() - t
        print(f"create_diagnostic_bundle with 100 MiB of logs: {with_logs:.2f} s (goal <= 5 s)")
        print(f"sqlite3 CLI, the summaries' statements:       {sql_cli:.2f} s (bundle - cli = {with_logs - sql_cli:.2f} s,"
              " goal <= 1 s)")
        print(f"create_diagnostic_bundle without logs:         {without_logs:.2f} s (difference "
              f"{with_logs - without_logs:.2f} s, goal <= 0.2 s)")
        print(f"prepare_feedback_diagnostics: {prep_secs:.2f} s, {'ok' if ok else prep} "
              f"zipBytes={prep.get('zipBytes') if ok else '-'}")
    finally:
        vxbridge.stop_program(p)


if __name__ == "__main__":
    main()
