#!/usr/bin/env python3
"""What the stored schema costs a cold scan, measured on a copy of a scanned database.

    bench/scan_schema_floor.py DB [--batch N] [--cache-mb M ...] [--stored-only]

DB is the program's database after a cold scan (the scale bench leaves one under its work
folder). Its rows of `files`, `file_tags` and `file_fts_tasks` are replayed, in transactions of
N files (default 1000, as the scan writes them), into three fresh copies of its schema: as it
stands, without the triggers, and without the triggers and the secondary indexes. The time per
file of each is the floor a scan of that schema cannot go below; the difference between them is
what the indexes and triggers cost. The rows are read into memory first, so the timings are of
the writes alone. The copies' page cache is the program's 8 MB unless --cache-mb gives others (each
is then replayed in turn).
"""
import argparse
import os
import sqlite3
import tempfile
import time

TABLES = ("files", "file_tags", "file_fts_tasks")


def schema(src, triggers, indexes):
    out = []
    for kind, name, sql in src.execute("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                       "AND name NOT LIKE 'sqlite_%' ORDER BY type = 'table' DESC, rowid"):
        if kind == "trigger" and not triggers:
            continue
        if kind == "index" and not indexes:
            continue
        out.append(sql)
    return out


def replay(src_path, rows, triggers, indexes, batch, cache_mb):
    src = sqlite3.connect(f"file:{src_path}?mode=ro", uri=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(src_path))) as d:
        dst = sqlite3.connect(os.path.join(d, "copy.db"), isolation_level=None)
        dst.execute("PRAGMA journal_mode=WAL")
        dst.execute("PRAGMA synchronous=NORMAL")
        dst.execute(f"PRAGMA cache_size=-{cache_mb * 1000}")
        for sql in schema(src, triggers, indexes):
            dst.execute(sql)
        # The single-row settings tables the triggers read.
        for (name,) in src.execute("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'ocr_s%'"):
            cols = [r[1] for r in src.execute(f'PRAGMA table_info("{name}")')]
            for r in src.execute(f'SELECT * FROM "{name}"'):
                dst.execute(f'INSERT OR REPLACE INTO "{name}" VALUES ({",".join("?" * len(cols))})', r)
        files, tags, tasks, tag_fid, task_fid = rows
        tags_of, tasks_of = {}, {}
        for r in tags:
            tags_of.setdefault(r[tag_fid], []).append(r)
        for r in tasks:
            tasks_of.setdefault(r[task_fid], []).append(r)
        ins = {t: f'INSERT INTO "{t}" VALUES ({",".join("?" * n)})' for t, n in
               (("files", len(files[0])), ("file_tags", len(tags[0]) if tags else 1),
                ("file_fts_tasks", len(tasks[0]) if tasks else 1))}
        t0 = time.perf_counter()
        for start in range(0, len(files), batch):
            dst.execute("BEGIN")
            for f in files[start:start + batch]:
                dst.execute(ins["files"], f)
                for r in tags_of.get(f[0], ()):
                    dst.execute(ins["file_tags"], r)
                for r in tasks_of.get(f[0], ()):
                    dst.execute(ins["file_fts_tasks"], r)
            dst.execute("COMMIT")
        elapsed = time.perf_counter() - t0
        dst.close()
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--cache-mb", type=int, nargs="+", default=[8])
    ap.add_argument("--stored-only", action="store_true", help="only the schema as stored")
    a = ap.parse_args()
    src = sqlite3.connect(f"file:{a.db}?mode=ro", uri=True)
    files = src.execute("SELECT * FROM files ORDER BY id").fetchall()
    fid = {t: [r[1] for r in src.execute(f'PRAGMA table_info("{t}")')].index("file_id") for t in TABLES[1:]}
    tags = src.execute("SELECT * FROM file_tags ORDER BY rowid").fetchall()
    tasks = src.execute("SELECT * FROM file_fts_tasks ORDER BY rowid").fetchall()
    src.close()
    n = len(files)
    print(f"| schema as replayed ({n} files, {len(tags)} tags, {len(tasks)} tasks) | page cache | s | us per file |\n"
          "|---|---|---|---|")
    variants = (("as stored", True, True), ("without triggers", False, True),
                ("without triggers and secondary indexes", False, False))
    for label, trig, idx in variants[:1] if a.stored_only else variants:
        for mb in a.cache_mb:
            s = replay(a.db, (files, tags, tasks, fid["file_tags"], fid["file_fts_tasks"]), trig, idx, a.batch, mb)
            print(f"| {label} | {mb} MB | {s:.2f} | {s * 1e6 / n:.1f} |", flush=True)


if __name__ == "__main__":
    main()
