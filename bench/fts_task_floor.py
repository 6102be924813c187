#!/usr/bin/env python3
"""What the task table's schema costs the full-text task phase, measured on a copy of a database.

    bench/fts_task_floor.py DB [--batch N] [--variants NAME ...]

DB is the program's database after every task of a scan is done (bench/fts_task_phase_e2e.py
--keep or the scale bench leave one). On a copy, every task goes back to 'pending'; then, in
batches of N (default 1000), the three writes each task of a file without text costs the program
are replayed with the program's statements: the claim (pending to processing under a lease),
the move to committing and the settlement (done, with its name document visible). Each phase's
time per task is printed for the schema as stored, without each trigger of the task table in
turn, without any trigger, and without the triggers and the secondary indexes; and the same
writes as one prepared statement per row in the same transactions ("per-row"), against the one
statement per batch the program runs. The index actor's check of the claims before it writes
(a read) is timed too: per file in the per-row form, one statement per batch otherwise. The
per-row figures include Python's own cost of a call (a few us). With --unclaimed the tasks are
not claimed: each batch is settled from 'pending' in the one guarded statement the program runs
for tasks it holds in memory (claim and committing then read 0); --unclaimed-set drops columns
from that statement's SET list (columns the guard already holds at their value), to show what
each costs.
"""
import argparse
import json
import os
import shutil
import sqlite3
import tempfile
import time
import uuid

BATCH_ROWS = ("(SELECT value->>0 AS k_file, value->>1 AS k_claim, value->>2 AS k_attempt, value->>3 AS k_a, "
              "value->>4 AS k_b, value->>5 AS k_c, value->>6 AS k_d FROM json_each(?1)) k")
BATCH_CLAIM = "file_fts_tasks.file_id = k.k_file AND +claim_id = k.k_claim AND +attempt_id = k.k_attempt"
FILE_UNCHANGED = ("EXISTS (SELECT 1 FROM files f WHERE f.id = file_fts_tasks.file_id AND f.status = 'active' AND "
                  "f.state_version = file_fts_tasks.observed_file_state_version)")
ACTIVE_VERSION = ("COALESCE((SELECT f.state_version FROM files f WHERE f.id = file_fts_tasks.file_id AND "
                  "f.status = 'active'), observed_file_state_version)")
CLEAR_CLAIM = ("claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, "
               "actor_dead_failures = 0")
CLEAR_FAILURE = "failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL"

CLAIM = ("UPDATE file_fts_tasks SET status=k.k_a, attempt_id=attempt_id+1, claim_id=k.k_claim, lease_owner=?2, "
         "lease_expires_at=?3, lease_heartbeat_at=?4, updated_at=?4 FROM " + BATCH_ROWS +
         " WHERE file_fts_tasks.file_id=k.k_file AND +status=k.k_b AND +claim_id IS NULL AND +source=k.k_c "
         "AND observed_file_state_version=k.k_d AND observed_file_state_version = "
         "(SELECT f.state_version FROM files f WHERE f.id=k.k_file) RETURNING file_id, attempt_id")
COMMITTING = ("UPDATE file_fts_tasks SET status = 'committing', updated_at = ?2, lease_heartbeat_at = ?2, "
              "actor_dead_failures = 0 FROM " + BATCH_ROWS + " WHERE " + BATCH_CLAIM +
              " AND +status = 'processing' AND +lease_expires_at > ?2 RETURNING file_id, attempt_id")
CONTENT = ("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'done' END, dirty = 0, "
           "observed_file_state_version = CASE WHEN dirty = 1 THEN " + ACTIVE_VERSION +
           " ELSE observed_file_state_version END, hash = CASE WHEN dirty = 1 THEN hash ELSE COALESCE(k.k_a, hash) END, "
           "content_revision = CASE WHEN dirty = 1 THEN content_revision ELSE ?3 END, "
           "source = CASE WHEN dirty = 0 AND source IN ('scan_modified', 'watcher_content_changed') AND " +
           FILE_UNCHANGED + " THEN 'physical_change_applied' ELSE source END, "
           "metadata_visible_at = CASE WHEN dirty = 1 THEN metadata_visible_at ELSE ?2 END, "
           "metadata_visible_state_version = CASE WHEN dirty = 1 THEN metadata_visible_state_version "
           "ELSE observed_file_state_version END, error = NULL, " + CLEAR_FAILURE + ", " + CLEAR_CLAIM +
           " FROM " + BATCH_ROWS + " WHERE " + BATCH_CLAIM + " AND +status = 'committing' RETURNING file_id, attempt_id")
METADATA = ("UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN " + FILE_UNCHANGED +
            " THEN k.k_a ELSE 'pending' END, dirty = 0, observed_file_state_version = " + ACTIVE_VERSION +
            ", metadata_visible_at = CASE WHEN dirty = 0 AND " + FILE_UNCHANGED +
            " THEN ?2 ELSE metadata_visible_at END, metadata_visible_state_version = CASE WHEN dirty = 0 AND " +
            FILE_UNCHANGED + " THEN observed_file_state_version ELSE metadata_visible_state_version END, " +
            CLEAR_CLAIM + ", error = CASE WHEN ?3 IS NULL THEN error ELSE ?3 END, updated_at = ?2 FROM " +
            BATCH_ROWS + " WHERE " + BATCH_CLAIM + " AND +status = 'committing' RETURNING file_id, attempt_id")

# The settlement of tasks never claimed, from 'pending': ?1 rows are [file, attempt, version,
# updated_at, source, hash, status read]. {clear} is the claim columns the statement clears. A copy
# of src/fts_queue/settlement.cpp's statement (that one is the source): the program's form leaves
# claim_id out, which is --unclaimed-set's default.
UNCLAIMED = ("UPDATE file_fts_tasks SET status = 'done', dirty = 0, hash = COALESCE(k.k_hash, hash), "
             "content_revision = CASE WHEN k.k_hash IS NULL THEN content_revision ELSE ?3 END, "
             "source = CASE WHEN k.k_hash IS NOT NULL AND source IN ('scan_modified', 'watcher_content_changed') "
             "THEN 'physical_change_applied' ELSE source END, "
             "metadata_visible_at = ?2, metadata_visible_state_version = observed_file_state_version, "
             "error = CASE WHEN k.k_hash IS NULL THEN error END, "
             "failure_code = CASE WHEN k.k_hash IS NULL THEN failure_code END, "
             "failure_state_version = CASE WHEN k.k_hash IS NULL THEN failure_state_version END, "
             "failure_incident_id = CASE WHEN k.k_hash IS NULL THEN failure_incident_id END, "
             "{clear}updated_at = ?2 FROM "
             "(SELECT value->>0 AS k_file, value->>1 AS k_attempt, value->>2 AS k_version, value->>3 AS k_updated, "
             "value->>4 AS k_source, value->>5 AS k_hash, value->>6 AS k_status FROM json_each(?1)) k "
             "WHERE file_fts_tasks.file_id = k.k_file AND +status = k.k_status AND +claim_id IS NULL AND "
             "+attempt_id = k.k_attempt AND +observed_file_state_version = k.k_version AND +updated_at = k.k_updated "
             "AND +source = k.k_source AND " + FILE_UNCHANGED + " RETURNING file_id, attempt_id")


def unclaimed_sql(dropped):
    kept = [c for c in CLEAR_CLAIM.split(", ") if c.split(" = ")[0] not in dropped]
    return UNCLAIMED.replace("{clear}", "".join(c + ", " for c in kept))


# The index actor's check of a claim before it writes the file's document: one file, and the batch form.
GUARD_ONE = ("SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 AND "
             "t.claim_id = ?2 AND t.attempt_id = ?3 AND +t.status = ?4 AND t.lease_expires_at > ?5 AND "
             "t.observed_file_state_version = ?6 AND f.state_version = ?6 AND f.status = 'active'")
GUARD_BATCH = ("SELECT t.file_id FROM json_each(?1) j JOIN file_fts_tasks t ON t.file_id = j.value->>0 "
               "JOIN files f ON f.id = t.file_id WHERE +t.claim_id = j.value->>1 AND +t.attempt_id = j.value->>2 AND "
               "+t.status = 'processing' AND +t.lease_expires_at > ?2 AND +t.observed_file_state_version = j.value->>3 "
               "AND f.state_version = j.value->>3 AND f.status = 'active'")

# The same writes one row at a time: ?1.. are the batch row's fields in the order above.
ROW = ("(SELECT ?1 AS k_file, ?2 AS k_claim, ?3 AS k_attempt, ?4 AS k_a, ?5 AS k_b, ?6 AS k_c, ?7 AS k_d) k")


def per_row(sql):
    # ?1 (the batch) becomes the row's fields; the other parameters move past them.
    out = sql.replace(BATCH_ROWS, ROW.replace("?", "?R"))
    for n in range(4, 1, -1):
        out = out.replace(f"?{n}", f"?{n + 6}")
    return out.replace("?R", "?")


def prepare_copy(src, dst, drop_triggers, drop_indexes, cache_mb):
    shutil.copyfile(src, dst)
    c = sqlite3.connect(dst, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    # The program's connection settings.
    c.execute("PRAGMA synchronous=NORMAL")
    c.execute("PRAGMA foreign_keys=ON")
    c.execute(f"PRAGMA cache_size=-{cache_mb * 1000}")
    c.execute("PRAGMA journal_size_limit=67108864")
    for name in drop_triggers:
        c.execute(f'DROP TRIGGER "{name}"')
    for name in drop_indexes:
        c.execute(f'DROP INDEX "{name}"')
    # Every task back in the queue, as the scan leaves it.
    c.execute("BEGIN")
    c.execute("UPDATE file_fts_tasks SET status='pending', " + CLEAR_CLAIM + ", hash=''")
    c.execute("COMMIT")
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return c


def run_unclaimed(c, batch, dropped):
    rows = c.execute("SELECT t.file_id, t.attempt_id, t.observed_file_state_version, t.updated_at, t.source, "
                     "f.can_analyze FROM file_fts_tasks t JOIN files f ON f.id = t.file_id "
                     "ORDER BY t.updated_at, t.file_id").fetchall()
    now = int(time.time())
    sql = unclaimed_sql(dropped)
    spent = {"claim": 0.0, "guard": 0.0, "committing": 0.0, "settle": 0.0}
    for start in range(0, len(rows), batch):
        part = [[f, a, v, u, src, f"0:{now}:1" if can == 1 else None, "pending"]
                for f, a, v, u, src, can in rows[start:start + batch]]
        t = time.perf_counter()
        c.execute("BEGIN IMMEDIATE")
        c.execute(sql, (json.dumps(part), now, 4295032833)).fetchall()
        c.execute("COMMIT")
        spent["settle"] += time.perf_counter() - t
    left = c.execute("SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done'").fetchone()[0]
    return len(rows), spent, left


def run(c, batch, per_row_form, settler=None):
    """settler: a second connection for the committing move and the settlement, as the program's
    commit thread has; its writes then empty the first one's page cache and the other way round."""
    writer = c
    rows = c.execute("SELECT t.file_id, t.source, t.observed_file_state_version, f.can_analyze FROM file_fts_tasks t "
                     "JOIN files f ON f.id = t.file_id ORDER BY t.updated_at, t.file_id").fetchall()
    now = int(time.time())
    spent = {"claim": 0.0, "guard": 0.0, "committing": 0.0, "settle": 0.0}

    def write(phase, sql, batch_rows, *params):
        c = writer if phase == "claim" or settler is None else settler
        t = time.perf_counter()
        c.execute("BEGIN IMMEDIATE")
        out = []
        if per_row_form:
            q = per_row(sql)
            for r in batch_rows:
                out += c.execute(q, tuple(r) + (None,) * (7 - len(r)) + params).fetchall()
        else:
            out = c.execute(sql, (json.dumps(batch_rows),) + params).fetchall()
        c.execute("COMMIT")
        spent[phase] += time.perf_counter() - t
        return dict(out)

    for start in range(0, len(rows), batch):
        part = rows[start:start + batch]
        claims = [[fid, uuid.uuid4().hex, 0, "processing", "pending", src, ver] for fid, src, ver, _ in part]
        attempts = write("claim", CLAIM, claims, "fts-worker-pool", now + 300, now)
        keys = [[r[0], r[1], attempts[r[0]]] for r in claims if r[0] in attempts]
        version = {r[0]: r[6] for r in claims}
        t = time.perf_counter()
        if per_row_form:
            held = sum(c.execute(GUARD_ONE, (k[0], k[1], k[2], "processing", now, version[k[0]])).fetchone()[0]
                       for k in keys)
        else:
            held = len(c.execute(GUARD_BATCH, (json.dumps([k + [version[k[0]]] for k in keys]), now)).fetchall())
        spent["guard"] += time.perf_counter() - t
        assert held == len(keys), (held, len(keys))
        write("committing", COMMITTING, keys, now)
        analyze = {p[0]: p[3] for p in part}
        content = [k + [f"0:{now}:1"] for k in keys if analyze[k[0]] == 1]
        metadata = [k + ["done"] for k in keys if analyze[k[0]] != 1]
        c = settler or writer
        t = time.perf_counter()
        c.execute("BEGIN IMMEDIATE")
        if per_row_form:
            for r in content:
                c.execute(per_row(CONTENT), tuple(r) + (None,) * 3 + (now, 4295032833)).fetchall()
            for r in metadata:
                c.execute(per_row(METADATA), tuple(r) + (None,) * 3 + (now, None)).fetchall()
        else:
            if content:
                c.execute(CONTENT, (json.dumps(content), now, 4295032833)).fetchall()
            if metadata:
                c.execute(METADATA, (json.dumps(metadata), now, None)).fetchall()
        c.execute("COMMIT")
        spent["settle"] += time.perf_counter() - t
        c = writer
    left = c.execute("SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done'").fetchone()[0]
    return len(rows), spent, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--variants", nargs="*")
    ap.add_argument("--cache-mb", type=int, default=8, help="the page cache (the program's is 8 MB)")
    ap.add_argument("--two-connections", action="store_true",
                    help="the claim on one connection, the committing move and the settlement on another")
    ap.add_argument("--unclaimed", action="store_true", help="settle from 'pending' without a claim")
    ap.add_argument("--unclaimed-set", nargs="*", default=["claim_id"],
                    help="with --unclaimed: claim columns left out of the settlement's SET list "
                         "(default claim_id, as the program's statement)")
    a = ap.parse_args()
    if a.unclaimed and a.two_connections:
        ap.error("--two-connections times the claimed moves: it does not apply with --unclaimed")
    src = sqlite3.connect(f"file:{a.db}?mode=ro", uri=True)
    triggers = [r[0] for r in src.execute("SELECT name FROM sqlite_master WHERE type='trigger' AND "
                                          "tbl_name='file_fts_tasks' AND sql LIKE '%UPDATE OF%'")]
    all_triggers = [r[0] for r in src.execute("SELECT name FROM sqlite_master WHERE type='trigger' AND "
                                              "tbl_name='file_fts_tasks'")]
    indexes = [r[0] for r in src.execute("SELECT name FROM sqlite_master WHERE type='index' AND "
                                         "tbl_name='file_fts_tasks' AND sql IS NOT NULL")]
    src.close()
    variants = [("as stored", [], [], False), ("as stored, per-row", [], [], True)]
    variants += [(f"without {t}", [t], [], False) for t in triggers]
    variants += [("without triggers", all_triggers, [], False),
                 ("without triggers and indexes", all_triggers, indexes, False)]
    if a.unclaimed:
        # One statement a batch is all the unclaimed settlement has: no per-row form to time.
        variants = [v for v in variants if not v[3]]
    if a.variants:
        variants = [v for v in variants if v[0] in a.variants]
    print(f"| schema ({a.batch} tasks a transaction, {a.cache_mb} MB page cache) | claim | guard check (read) | "
          "committing | settle | writes (us per task) |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(a.db))) as d:
        for name, drop_t, drop_i, rowwise in variants:
            dst = os.path.join(d, "copy.db")
            c = prepare_copy(a.db, dst, drop_t, drop_i, a.cache_mb)
            settler = None
            if a.two_connections:
                settler = sqlite3.connect(dst, isolation_level=None)
                settler.execute("PRAGMA foreign_keys=ON")
                settler.execute(f"PRAGMA cache_size=-{a.cache_mb * 1000}")
            if a.unclaimed:
                n, spent, left = run_unclaimed(c, a.batch, a.unclaimed_set)
            else:
                n, spent, left = run(c, a.batch, rowwise, settler)
            c.close()
            if settler:
                settler.close()
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(dst + suffix):
                    os.remove(dst + suffix)
            us = {k: v * 1e6 / max(n, 1) for k, v in spent.items()}
            note = f" ({left} not done)" if left else ""
            writes = us["claim"] + us["committing"] + us["settle"]
            print(f"| {name}{note} | {us['claim']:.1f} | {us['guard']:.1f} | {us['committing']:.1f} | "
                  f"{us['settle']:.1f} | {writes:.1f} |", flush=True)


if __name__ == "__main__":
    main()
