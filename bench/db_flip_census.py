#!/usr/bin/env python3
"""Which flipped bytes of the database the checks find, and what the ones they miss change.

    bench/db_flip_census.py BIN_DIR WORK_DIR [files=N] [per_page=N] [seed=N]

The running program indexes FILES small files; then, with it stopped, every page of its database
gets PER_PAGE flips (one byte at offset 8-100 of the page, as the damage trials flip), each on a
fresh copy: `quick_check`, `integrity_check`, and for the flips both miss, whether any row of any
table reads differently. Closing line: the counts by verdict and by the page's owner (dbstat).
"""
import collections
import os
import random
import shutil
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import make_root, read_only_query, start_program, stop_program  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
OPTS = dict(a.split("=", 1) for a in sys.argv[3:])
RNG = random.Random(int(OPTS.get("seed", 7)))


def check(path, pragma):
    c = sqlite3.connect(path)
    try:
        return c.execute(f"PRAGMA {pragma}(1)").fetchone()[0] == "ok"
    except sqlite3.DatabaseError:
        return False
    finally:
        c.close()


def dump(path):
    c = sqlite3.connect(path)
    out = []
    for (name,) in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
        try:
            out.append((name, sorted(map(repr, c.execute(f'SELECT * FROM "{name}"').fetchall()))))
        except sqlite3.DatabaseError as e:
            out.append((name, f"error {e}"))
    c.close()
    return out


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    root, lib = os.path.join(WORK, "runtime"), os.path.join(WORK, "lib")
    make_root(BIN, root)
    n = int(OPTS.get("files", 500))
    for i in range(n):
        p = os.path.join(lib, f"d{i % 10}", f"f{i}.txt")
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(" ".join(RNG.choice(["river", "stone", "garden", "amber"]) for _ in range(50)) + f" uq{i}\n")
    db = os.path.join(root, "data", "vornix.db")
    p, br = start_program(root, wait=90)
    br.invoke("add_scan_directory", {"path": lib})
    for _ in range(300):
        time.sleep(1)
        open_tasks = read_only_query(db, "SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done'")[0][0]
        if open_tasks == 0 and read_only_query(db, "SELECT COUNT(*) FROM files")[0][0] >= n:
            break
    stop_program(p)
    c = sqlite3.connect(db)
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    owner = {pg: (name, kind) for name, pg, kind in c.execute("SELECT name, pageno, pagetype FROM dbstat")}
    c.close()
    base, trial = os.path.join(WORK, "base.db"), os.path.join(WORK, "trial.db")
    shutil.copy(db, base)
    truth = dump(base)
    page = 4096
    verdicts, missed_by_owner = collections.Counter(), collections.Counter()
    for pg in range(2, os.path.getsize(base) // page + 1):
        for _ in range(int(OPTS.get("per_page", 2))):
            at = (pg - 1) * page + RNG.randrange(8, 100)
            shutil.copy(base, trial)
            with open(trial, "r+b") as f:
                f.seek(at)
                b = f.read(1)
                f.seek(at)
                f.write(bytes([b[0] ^ 0xFF]))
            quick, full = check(trial, "quick_check"), check(trial, "integrity_check")
            if not quick:
                verdicts["found by quick_check"] += 1
            elif not full:
                verdicts["found only by integrity_check"] += 1
            else:
                same = dump(trial) == truth
                verdicts["missed, no row changed" if same else "missed, rows changed"] += 1
                missed_by_owner[owner.get(pg, ("free page", ""))[0]] += 1
    print("verdicts:", dict(verdicts))
    print("missed flips by page owner:", missed_by_owner.most_common(12))


if __name__ == "__main__":
    main()
