#!/usr/bin/env python3
"""The claim round's candidate read, statement by statement, on a copy of a database.

    bench/fts_candidate_read.py DB [--pending N] [--in-flight K] [--limit L] [--repeat R] [--plans]

DB is the program's database after a scan (bench/fts_task_phase_e2e.py --keep leaves one). On a
copy, N tasks (default: all) go back to 'pending' without their name document, the oldest K of
them are taken as held in memory (left out of the read), the rest stay 'done'. Each statement of
the read (the program's text) then runs R times (default 5); its median time and row count are
printed, with its query plan under --plans. "json" leaves the held files out with a JSON array
read in each statement; "temp" with a temporary table filled once before the read (its fill is
timed on its own line). Both forms must give the same rows. The last line sums the statements the
read runs before the limit fills: as it was (a JSON array in each, the metadata stages read
apart, the ordinary content's ordered walk), with the table refilled for each read, and as it is
now, with the reader's table changed by one round's files (a read's files in, as many out); then
the metadata read of pending and done tasks as it was (each status from the front with a limit
of its own) against the reader's now (one merged walk, each status from its first free row, with
the checks of the files let go). With --done-unanalyzable the tasks of files read by name alone
are queued 'done', as a scan queues them.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

COLUMNS = ("t.dir_id, t.file_id, t.status, IFNULL(f.path,''), IFNULL(f.dict_version,0), IFNULL(t.hash,''), t.source, "
           "IFNULL(t.attempt_id,0), t.observed_file_state_version, t.claim_id, t.lease_expires_at, "
           "CASE WHEN t.status='pending_delete' THEN 0 WHEN f.status='active' AND "
           "(t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL) THEN 1 ELSE 0 END, t.updated_at")
DELETE = "t.claim_id IS NULL AND t.observed_file_state_version = f.state_version"
MISSING = "f.status='active' AND (t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL)"
VISIBLE = " AND t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT NULL"
CONTENT = ("f.status='active' AND t.source NOT IN ('ocr_projection','manual_rebuild') AND "
           "IFNULL(f.can_analyze,0)=1" + VISIBLE)
# (name, status, filter, whether the held files are left out); the two last are the program's
# one read of the metadata queue for both of its stages and its probe before the ordinary content.
STATEMENTS = [
    ("deletions", "pending_delete", DELETE, False),
    ("metadata, scan, pending", "pending", MISSING + " AND t.source IN ('scan','scan_modified')", True),
    ("metadata, scan, done", "done", MISSING + " AND t.source IN ('scan','scan_modified')", True),
    ("metadata, other, pending", "pending", MISSING + " AND t.source NOT IN ('scan','scan_modified')", True),
    ("metadata, other, done", "done", MISSING + " AND t.source NOT IN ('scan','scan_modified')", True),
    ("priority content", "pending", "f.status='active' AND (t.source='ocr_projection' OR (t.source='manual_rebuild' "
     "AND IFNULL(f.can_analyze,0)=1))" + VISIBLE + " AND t.source IN ('ocr_projection', 'manual_rebuild')", True),
    ("ordinary content", "pending", CONTENT, True),
    ("metadata, every source, pending", "pending", MISSING, True),
    ("probe of ordinary content", "pending", VISIBLE[5:] + " AND t.source IS NOT 'ocr_projection'", True),
]
PROBE = "probe of ordinary content"
EXCLUDE = {"json": " AND t.file_id NOT IN (SELECT value FROM json_each(?3))",
           "temp": " AND t.file_id NOT IN temp.fts_held"}


def statement(name, status, filt, exclude):
    if name == PROBE:
        return (f"SELECT 1 FROM file_fts_tasks t INDEXED BY idx_file_fts_visible_content LEFT JOIN files f ON "
                f"f.id=t.file_id WHERE t.status='{status}' AND ({filt}){exclude} LIMIT ?2")
    return (f"SELECT {COLUMNS} FROM file_fts_tasks t LEFT JOIN files f ON f.id=t.file_id WHERE t.status='{status}' "
            f"AND ({filt}){exclude} ORDER BY t.updated_at, t.file_id LIMIT ?2")


def timed(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--pending", type=int)
    ap.add_argument("--in-flight", type=int, default=13000)
    ap.add_argument("--limit", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--plans", action="store_true")
    ap.add_argument("--done-unanalyzable", action="store_true",
                    help="queue the tasks of files read by name alone as 'done', as a scan does")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="fts-candidate-read-")
    try:
        copy = os.path.join(tmp, "copy.db")
        src = sqlite3.connect(f"file:{a.db}?mode=ro", uri=True)
        dst = sqlite3.connect(copy)
        src.backup(dst)
        src.close()
        c = dst
        c.execute("PRAGMA journal_mode=WAL")
        for (name,) in c.execute("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='file_fts_tasks'").fetchall():
            c.execute(f'DROP TRIGGER "{name}"')  # the copy's state is set by hand; no OCR rows follow it
        n = a.pending or c.execute("SELECT COUNT(*) FROM file_fts_tasks").fetchone()[0]
        c.execute("UPDATE file_fts_tasks SET status='done'")
        c.execute("UPDATE file_fts_tasks SET status='pending', metadata_visible_at=NULL, metadata_visible_state_version=NULL, "
                  "claim_id=NULL WHERE file_id IN (SELECT file_id FROM file_fts_tasks ORDER BY updated_at, file_id LIMIT ?)", (n,))
        if a.done_unanalyzable:
            # As a scan queues them: a file read by name alone has its task 'done', its name to come.
            c.execute("UPDATE file_fts_tasks SET status='done' WHERE metadata_visible_at IS NULL AND "
                      "file_id IN (SELECT id FROM files WHERE IFNULL(can_analyze,0)=0)")
        c.commit()
        held = [r[0] for r in c.execute("SELECT file_id FROM file_fts_tasks WHERE metadata_visible_at IS NULL "
                                        "ORDER BY updated_at, file_id LIMIT ?", (a.in_flight,))]
        ids = json.dumps(held)
        print(f"| pending / held / limit | {n} / {len(held)} / {a.limit} |")

        # As the program's reader: its table of held files is kept in memory.
        c.execute("PRAGMA temp_store=MEMORY")

        def fill():
            c.execute("CREATE TEMP TABLE IF NOT EXISTS fts_held(file_id INTEGER PRIMARY KEY)")
            c.execute("DELETE FROM temp.fts_held")
            c.execute("INSERT INTO temp.fts_held SELECT value FROM json_each(?1)", (ids,))
        fill_ms, _ = timed(fill, a.repeat)
        print(f"| temp table fill (ms) | {fill_ms:.2f} |")
        # The program's reader keeps its table between reads: a round's change is the files of a
        # read joining it and as many settled ones leaving it.
        joining = json.dumps([r[0] for r in c.execute(
            "SELECT file_id FROM file_fts_tasks WHERE metadata_visible_at IS NULL ORDER BY updated_at, file_id "
            "LIMIT ? OFFSET ?", (a.limit, len(held)))])
        leaving = json.dumps(held[:a.limit])

        def change(add, drop):
            c.execute("DELETE FROM temp.fts_held WHERE file_id IN (SELECT value FROM json_each(?1))", (drop,))
            c.execute("INSERT OR IGNORE INTO temp.fts_held SELECT value FROM json_each(?1)", (add,))
        times = []
        for _ in range(a.repeat):
            t = time.perf_counter()
            change(joining, leaving)
            times.append(time.perf_counter() - t)
            change(leaving, joining)  # back to the held files, untimed
        change_ms = statistics.median(times) * 1e3
        print(f"| temp table change, {a.limit} files in and {a.limit} out, a model of the reader's (ms) | {change_ms:.2f} |")
        print("| statement | rows | json (ms) | temp (ms) |")
        got = {}
        for name, status, filt, excl in STATEMENTS:
            row = [name]
            results = {}
            for form in ("json", "temp"):
                sql = statement(name, status, filt, EXCLUDE[form] if excl else "")
                limit = 1 if name == PROBE else a.limit
                params = ("", limit, ids) if form == "json" and excl else ("", limit)
                ms, rows = timed(lambda: c.execute(sql, params).fetchall(), a.repeat)
                results[form] = rows
                row.append(ms)
                if a.plans and form == "json":
                    plan = c.execute("EXPLAIN QUERY PLAN " + sql, params).fetchall()
                    print(f"  plan of {name}: " + " / ".join(p[3] for p in plan))
            assert results["json"] == results["temp"], name
            got[name] = (len(results["json"]), row[1], row[2])
            print(f"| {name} | {len(results['json'])} | {row[1]:.2f} | {row[2]:.2f} |")
        print(f"| the read as before: json in each statement / with the table refilled / with the table "
              f"changed (ms) | {read_before(got, a.limit):.2f} / {read_now(got, a.limit, fill_ms):.2f} / "
              f"{read_now(got, a.limit, change_ms):.2f} |")
        # The metadata read as the reader makes it now against before: before, each status read
        # from the front with a whole limit of its own; now one merged walk of both, each from its
        # first free row, after the check that no file let go since (a read's worth of them, none
        # before the starts: each is looked up) is claimable before a start.
        cols = statement("metadata, every source, pending", "pending", MISSING, EXCLUDE["temp"])
        cols = cols[:cols.index(" FROM ")]

        def arm(status, bound):
            return (f"{cols} FROM file_fts_tasks t LEFT JOIN files f ON f.id=t.file_id WHERE t.status='{status}' "
                    f"AND ({MISSING}){EXCLUDE['temp']}{bound}")
        starts, arms, params = {}, [], ["", a.limit]
        for status in ("pending", "done"):
            starts[status] = c.execute(f"SELECT t.updated_at, t.file_id FROM file_fts_tasks t LEFT JOIN files f ON "
                                       f"f.id=t.file_id WHERE t.status='{status}' AND ({MISSING}){EXCLUDE['temp']} "
                                       f"ORDER BY t.updated_at, t.file_id LIMIT 1").fetchone()
            if starts[status]:
                n = len(params)
                arms += [arm(status, f" AND t.updated_at=?{n + 1} AND t.file_id>=?{n + 2}"), arm(status, f" AND t.updated_at>?{n + 1}")]
                params += list(starts[status])
            else:
                arms.append(arm(status, ""))
        merged = " UNION ALL ".join(arms) + " ORDER BY 13, 2 LIMIT ?2"
        check = (f"SELECT 1 FROM json_each(?2) j CROSS JOIN file_fts_tasks t ON t.file_id=j.value LEFT JOIN files f "
                 f"ON f.id=t.file_id WHERE t.status=?1 AND ({MISSING}) AND (t.updated_at<?3 OR "
                 f"(t.updated_at=?3 AND t.file_id<?4)) LIMIT 1")
        apart = {st: statement("metadata, every source, pending", st, MISSING, EXCLUDE["temp"]) for st in ("pending", "done")}

        def before():
            rows = c.execute(apart["pending"], ("", a.limit)).fetchall() + c.execute(apart["done"], ("", a.limit)).fetchall()
            return sorted(rows, key=lambda r: (r[12], r[1]))[:a.limit]

        def checks():
            return [c.execute(check, (st, joining, *starts[st])).fetchall() for st in starts if starts[st]]
        before_ms, old = timed(before, a.repeat)
        now_ms, new = timed(lambda: c.execute(merged, params).fetchall(), a.repeat)
        check_ms, hits = timed(checks, a.repeat)
        assert old == new and not any(hits)
        print(f"| metadata read, pending and done: apart from the front / one walk from the starts + the checks "
              f"of {a.limit} files let go (ms) | {before_ms:.2f} / {now_ms:.2f} + {check_ms:.2f} |")
    finally:
        shutil.rmtree(tmp)


def read_before(got, limit):
    """The statements the read ran, each with its JSON array, until the limit filled."""
    n, ms = 0, 0.0
    for stage in (["deletions"], ["metadata, scan, pending", "metadata, scan, done"],
                  ["metadata, other, pending", "metadata, other, done"], ["priority content"], ["ordinary content"]):
        if n >= limit:
            break
        n += sum(got[s][0] for s in stage)
        ms += sum(got[s][1] for s in stage)
    return ms


def read_now(got, limit, fill_ms):
    """The same read with the temporary table, one read of the metadata queue when it comes back
    short (these copies hold scan sources only) and the probe before the ordinary content."""
    ms = fill_ms + got["deletions"][2]
    n = got["deletions"][0]
    if n < limit:
        ms += got["metadata, every source, pending"][2] + got["metadata, scan, done"][2]
        n += got["metadata, every source, pending"][0] + got["metadata, scan, done"][0]
    if n < limit:
        ms += got["metadata, other, done"][2] + got["priority content"][2] + got[PROBE][2]
        n += got["metadata, other, done"][0] + got["priority content"][0]
        if got[PROBE][0]:
            ms += got["ordinary content"][2]
    return ms


if __name__ == "__main__":
    main()
