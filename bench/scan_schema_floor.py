#!/usr/bin/env python3
"""What the stored schema costs a cold scan, measured on a copy of a scanned database.

    bench/scan_schema_floor.py DB [--batch N ...] [--only NAME ...] [--per-index] [--per-trigger]
                               [--order COLUMN ...] [--log-pages] [--repeat N]

DB is the program's database after a cold scan (the scale bench leaves one under its work
folder; copy it first). Its files are written again, in transactions of N files (default 4000,
as the scan writes them), into fresh copies of its schema, with the scan's own statements: the
new file rows, the batch's tasks and its type tags in statements of up to 64 rows each
(--rows-at-once 1: one insert per row), as a
first scan writes them (tasks 'pending', or 'done' for a file read by name only). The copies
have the scan writer's settings (foreign keys, a page cache raised before each batch to a quarter
of the copy up to 64 MB, an automatic checkpoint every 16384 pages) and a thread that copies the
log back every 50 ms, as the scan's checkpoint thread does. The rows are read into memory first, so the timings are of the
writes alone: the floor a scan of that schema cannot go below.

Variants: as stored; without triggers; without the secondary indexes (and triggers); with
--per-index (--per-trigger), as stored less one index of `files` or `file_fts_tasks` (one trigger)
at a time, which names the expensive ones; with --order, as stored with each batch's rows in the
order of a column (the ids follow it). --only runs the named variants ("stored", "no-triggers",
"bare", "order:COLUMN", an index or a trigger). Several --batch sizes run every variant at each.
--log-pages replays each variant once more without checkpoints and counts the log's pages: what
its commits wrote, as the scan's commits write them.
"""
import argparse
import os
import sqlite3
import statistics
import tempfile
import threading
import time

TABLES = ("files", "file_tags", "file_fts_tasks")
FILE_COLS = ("path", "filename", "filename_pinyin", "path_pinyin", "extension", "size", "file_hash",
             "modified_at", "keywords", "created_at", "accessed_at", "can_analyze", "managed_dir_id",
             "last_seen_scan_job_id", "last_seen_at", "scoped_path_key", "volume_serial_number", "file_index")
# The scan's file row insert, its tasks' and its tags' statements (src/db_ops/files.cpp).
FILE_SQL = ("INSERT INTO files (path, filename, filename_pinyin, path_pinyin, extension, size, file_hash,"
            " modified_at, keywords, created_at, accessed_at, status, can_analyze, created_at_db,"
            " modified_at_db, managed_dir_id, last_seen_scan_job_id, last_seen_at, deleted_reason,"
            " scoped_path_key, volume_serial_number, file_index)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'active', ?12, datetime('now'),"
            " datetime('now'), ?13, ?14, ?15, NULL, ?16, ?17, ?18)")
# The sizes of the scan's new-row statements (kRowsAtOnce in src/db_ops/files.cpp): a batch
# takes the largest that fit.
ROWS_AT_ONCE = (64, 8, 1)


def file_rows_sql(n):
    head, values = FILE_SQL.split(" VALUES ")
    def row(r):
        # ?18 before ?1 of the same row, so no number is renamed twice.
        out = values
        for k in range(18, 0, -1):
            out = out.replace(f"?{k}", f"?#{r * 18 + k}")
        return out.replace("?#", "?")
    return head + " VALUES " + ", ".join(row(r) for r in range(n))


def insert_file_rows(dst, part, statements):
    # statements: {rows: SQL text}, built before the clock starts, as the scan builds its own once.
    ids = []
    at = 0
    while at < len(part):
        n = next(k for k in statements if k <= len(part) - at)
        chunk = part[at:at + n]
        dst.execute(statements[n], [v for f in chunk for v in f[1:]])
        last = dst.execute("SELECT last_insert_rowid()").fetchone()[0]
        # The program confirms each statement's ids by the paths at both ends.
        dst.execute("SELECT (SELECT path FROM files WHERE id = ?1), (SELECT path FROM files WHERE id = ?2)",
                    (last - n + 1, last)).fetchone()
        ids.extend(range(last - n + 1, last + 1))
        at += n
    return ids


# The scan's task statement (task_rows_sql in src/db_ops/files.cpp): a new row's version is the
# one a plain insert leaves, 0, bound, not read again. ?1 the directory, ?2 the time, ?3 the job,
# then four a row: file id, status, source, version. A first scan meets no conflict, but the
# clause is the program's, so the statement (and its triggers) compiles as the program's does.
TASK_HEAD = ("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, error, source, dirty,"
             " observed_file_state_version, metadata_visible_at, metadata_visible_state_version,"
             " metadata_visible_requested_at, scan_run_id, claim_id, lease_owner, lease_expires_at,"
             " lease_heartbeat_at, actor_dead_failures) VALUES ")
INFLIGHT = "file_fts_tasks.status IN ('processing', 'committing', 'processing_delete')"
TASK_CONFLICT = (
    " ON CONFLICT(file_id) DO UPDATE SET dir_id = ?1, updated_at = ?2,"
    f" status = CASE WHEN {INFLIGHT} THEN file_fts_tasks.status WHEN excluded.status = 'done' THEN 'done' ELSE 'pending' END,"
    " error = NULL, source = excluded.source,"
    f" dirty = CASE WHEN {INFLIGHT} THEN 1 ELSE file_fts_tasks.dirty END,"
    " failure_code = NULL, failure_state_version = NULL, failure_incident_id = NULL,"
    " observed_file_state_version = excluded.observed_file_state_version,"
    " metadata_visible_at = NULL, metadata_visible_state_version = NULL, metadata_visible_requested_at = ?2,"
    " scan_run_id = ?3,"
    + ",".join(f" {c} = CASE WHEN {INFLIGHT} THEN file_fts_tasks.{c} ELSE NULL END"
               for c in ("claim_id", "lease_owner", "lease_expires_at", "lease_heartbeat_at"))
    + f", actor_dead_failures = CASE WHEN {INFLIGHT} THEN file_fts_tasks.actor_dead_failures ELSE 0 END")


def task_rows_sql(n):
    def row(r):
        b = 4 + r * 4
        return (f"(?{b}, ?1, '', ?2, ?{b + 1}, NULL, ?{b + 2}, 0, ?{b + 3},"
                " NULL, NULL, ?2, ?3, NULL, NULL, NULL, NULL, 0)")
    return TASK_HEAD + ", ".join(row(r) for r in range(n)) + TASK_CONFLICT


def insert_rows(dst, rows, shared, statements):
    # rows: the parameters of each row (a task's [file id, status, source, version], a tag's
    # [file id, tag id]); statements: {rows: SQL text}, as for files.
    at = 0
    while at < len(rows):
        n = next(k for k in statements if k <= len(rows) - at)
        dst.execute(statements[n], list(shared) + [v for t in rows[at:at + n] for v in t])
        at += n


def tag_rows_sql(n):
    return ("INSERT OR IGNORE INTO file_tags (file_id, tag_id, source) VALUES "
            + ", ".join(f"(?{2 * r + 1}, ?{2 * r + 2}, 'system')" for r in range(n)))


def schema(src, keep):
    # keep(kind, name): whether the copy has that index or trigger.
    out = []
    for kind, name, sql in src.execute("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                       "AND name NOT LIKE 'sqlite_%' ORDER BY type = 'table' DESC, rowid"):
        if kind in ("index", "trigger") and not keep(kind, name):
            continue
        out.append(sql)
    return out


def copy_small_tables(src, dst, skip):
    # The directories, tags and settings the statements and triggers read; no rows of files the
    # replay has not written yet.
    for (name,) in src.execute("SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE 'CREATE TABLE%'"):
        if name in skip or name.startswith("sqlite_"):
            continue
        if "file_id" in (r[1] for r in src.execute(f'PRAGMA table_info("{name}")')):
            continue
        n = src.execute(f'SELECT COUNT(*) FROM "{name}"').fetchone()[0]
        if n == 0 or n > 10000:
            continue
        cols = len(src.execute(f'SELECT * FROM "{name}" LIMIT 1').description)
        dst.executemany(f'INSERT OR IGNORE INTO "{name}" VALUES ({",".join("?" * cols)})',
                        src.execute(f'SELECT * FROM "{name}"'))


def checkpointer(path, stop):
    c = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    while not stop.wait(0.05):
        try:
            c.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        except sqlite3.Error:
            pass
    c.close()


def replay(src_path, rows, keep, batch, rows_at_once, order=None, log_pages=False):
    """Seconds for the writes, and the log pages written (with log_pages: no checkpoint, so the
    log holds every page each commit wrote; else None)."""
    src = sqlite3.connect(f"file:{src_path}?mode=ro", uri=True)
    files, tags_of = rows
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(src_path))) as d:
        path = os.path.join(d, "copy.db")
        dst = sqlite3.connect(path, isolation_level=None)
        dst.execute("PRAGMA journal_mode=WAL")
        for sql in schema(src, keep):
            dst.execute(sql)
        dst.execute("BEGIN")
        copy_small_tables(src, dst, TABLES)
        dst.execute("COMMIT")
        dst.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        # The scan writer's settings (src/database/database.cpp, src/scanner/scan/walk_progress.cpp).
        for p in ("synchronous=NORMAL", "foreign_keys=ON", "cache_size=-8000", "mmap_size=0",
                  "temp_store=MEMORY", "journal_size_limit=67108864",
                  "wal_autocheckpoint=" + ("0" if log_pages else "16384")):
            dst.execute("PRAGMA " + p)
        cache_kib = 8000
        stop = threading.Event()
        cp = threading.Thread(target=checkpointer, args=(path, stop))
        if not log_pages:
            cp.start()
        try:
            statements = {n: file_rows_sql(n) for n in ROWS_AT_ONCE if n <= rows_at_once}
            task_statements = {n: task_rows_sql(n) for n in ROWS_AT_ONCE if n <= rows_at_once}
            tag_statements = {n: tag_rows_sql(n) for n in ROWS_AT_ONCE if n <= rows_at_once}
            now = int(time.time())
            t0 = time.perf_counter()
            for start in range(0, len(files), batch):
                part = files[start:start + batch]
                if order is not None:
                    # The batch's rows in the order of one of their columns: the ids follow it.
                    part = sorted(part, key=lambda f: (f[order] is None, f[order]))
                # Raised only, as the database grows, as the scan's writer does before each batch.
                size = dst.execute("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()").fetchone()[0]
                wanted = min(max(size // 4096, 8000), 65536)
                if wanted > cache_kib:
                    dst.execute(f"PRAGMA cache_size=-{wanted}")
                    cache_kib = wanted
                dst.execute("BEGIN IMMEDIATE")
                ids = insert_file_rows(dst, part, statements)
                tasks = [[i, "pending" if f[12] else "done", "scan", 0] for i, f in zip(ids, part)]
                insert_rows(dst, tasks, (part[0][13], now, part[0][14]), task_statements)
                pairs = [[i, t] for i, f in zip(ids, part) for t in tags_of.get(f[0], ())]
                insert_rows(dst, pairs, (), tag_statements)
                dst.execute("COMMIT")
            elapsed = time.perf_counter() - t0
            pages = None
            if log_pages:
                # A frame is a page and its 24-byte header after the log's 32-byte one.
                pages = (os.path.getsize(path + "-wal") - 32) // (dst.execute("PRAGMA page_size").fetchone()[0] + 24)
        finally:
            stop.set()
            if cp.is_alive():
                cp.join()
            dst.close()
    return elapsed, pages


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--batch", type=int, nargs="+", default=[4000], help="files a transaction (several: each in turn)")
    ap.add_argument("--only", nargs="+", default=None)
    ap.add_argument("--per-index", action="store_true")
    ap.add_argument("--per-trigger", action="store_true")
    ap.add_argument("--order", nargs="+", default=[], choices=FILE_COLS,
                    help="also replay each batch ordered by this column")
    ap.add_argument("--log-pages", action="store_true", help="also count the log pages each variant writes")
    ap.add_argument("--repeat", type=int, default=1, help="timed runs a variant (0: with --log-pages, no timing)")
    ap.add_argument("--rows-at-once", type=int, default=64, choices=ROWS_AT_ONCE)
    a = ap.parse_args()
    src = sqlite3.connect(f"file:{a.db}?mode=ro", uri=True)
    files = src.execute(f"SELECT id, {', '.join(FILE_COLS)} FROM files ORDER BY id").fetchall()
    tags_of = {}
    for fid, tag in src.execute("SELECT file_id, tag_id FROM file_tags WHERE source = 'system' ORDER BY rowid"):
        tags_of.setdefault(fid, []).append(tag)
    indexes = [r[0] for r in src.execute("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"
                                         " AND tbl_name IN ('files', 'file_fts_tasks') ORDER BY tbl_name, name")]
    triggers = [r[0] for r in src.execute("SELECT name FROM sqlite_master WHERE type='trigger'"
                                          " AND tbl_name IN ('files', 'file_fts_tasks', 'file_tags') ORDER BY name")]
    src.close()
    # (label, keep(kind, name), the column a batch is ordered by)
    variants = [("stored", lambda k, n: True, None),
                ("no-triggers", lambda k, n: k != "trigger", None),
                ("bare", lambda k, n: False, None)]
    variants += [("order:" + c, lambda k, n: True, 1 + FILE_COLS.index(c)) for c in a.order]
    if a.per_index or a.only:
        variants += [(name, lambda k, n, x=name: n != x, None) for name in indexes]
    if a.per_trigger or a.only:
        variants += [(name, lambda k, n, x=name: n != x, None) for name in triggers]
    if a.only:
        variants = [v for v in variants if v[0] in a.only]
    n = len(files)
    print(f"| schema as replayed ({n} files, {sum(map(len, tags_of.values()))} tags, new rows up to"
          f" {a.rows_at_once} a statement) | files a commit | s | us per file | log pages | log pages per commit |\n"
          "|---|---|---|---|---|---|", flush=True)
    for batch in a.batch:
        for label, keep, order in variants:
            # --repeat 0: the log pages alone.
            runs = [replay(a.db, (files, tags_of), keep, batch, a.rows_at_once, order)[0] for _ in range(a.repeat)]
            s = statistics.median(runs) if runs else float("nan")
            pages = replay(a.db, (files, tags_of), keep, batch, a.rows_at_once, order, log_pages=True)[1] \
                if a.log_pages else None
            commits = -(-n // batch)
            name = {"stored": "as stored", "no-triggers": "without triggers",
                    "bare": "without triggers and secondary indexes"}.get(label)
            if name is None:
                name = f"ordered by {label[6:]}" if label.startswith("order:") else "without " + label
            timed = f"{s:.2f} | {s * 1e6 / n:.1f}" if runs else " | "
            print(f"| {name} | {batch} | {timed} | {pages if pages is not None else ''} |"
                  f" {pages // commits if pages is not None else ''} |", flush=True)


if __name__ == "__main__":
    main()
