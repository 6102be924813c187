#!/usr/bin/env python3
"""Crashes, stops and damage through the running program, on a library this script makes.

    bench/crash_trials_e2e.py BIN_DIR WORK_DIR [kill=N] [stopped=N] [index=N] [live=N] [db=N] [rebuild=N] [lost=1]
                              [files=N] [seed=N]

kill:    `add_scan_directory` of FILES files, a thread creating, renaming, deleting and appending
         meanwhile, `kill -9` 0.2-20 s later, a start, the wait for idle; then the database's
         integrity, no task left open, active rows equal to the folder (paths and sizes), one
         settled task per active row, and the unique word of a late-created file found.
stopped: a clean stop, 5 files added, 5 deleted, 5 appended to, 5 renamed, a start: rows and
         words right within 60 s of the bridge being up.
index:   with the program stopped, one index file truncated or one byte flipped; a start: the
         program answers, health names the damage (or the damage was harmless: the answers equal
         the undamaged ones), and after the automatic rebuild the answers of 10 queries are the
         undamaged ones again.
db:      with the program stopped, the database truncated or a byte of a table or index page
         flipped; a start: the program answers, the damaged file kept beside the new one, the
         managed folder back, the files rescanned.
rebuild: `rebuild_search_index` on a healthy index: every task 'done' and the answers as before.
lost:    with the program stopped, the index folder or its meta file deleted: health names it and
         the answers are right after the rebuild; the database deleted: no answer of the earlier
         one, and the folder added again answers as before.
live:    with the program running, one index file truncated or one byte flipped: the program
         lives on, the 10 queries asked at once answer right, fail, or differ with health naming
         the damage or the rebuild right after them (never silently wrong), health names it
         within 10 s, and after the automatic rebuild the answers are the undamaged ones.

One line per check and a closing count; exit status 1 when one failed.
"""
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, log_text, make_root, read_only_query, start_program, stop_program  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
OPTS = dict(a.split("=", 1) for a in sys.argv[3:])
FILES = int(OPTS.get("files", 3000))
RNG = random.Random(int(OPTS.get("seed", time.time())))
ENV = dict(os.environ, VORNIX_LOG="info")
WORDS = ("river stone garden lantern window paper copper silver meadow harbor violet amber orchard canyon "
         "falcon marble thunder willow cobalt ember glacier prairie saffron tundra velvet walnut zephyr").split()
OPEN_TASKS = "('pending','processing','committing','pending_delete','processing_delete')"
check = Checks()


class Trial:
    def __init__(self, name):
        self.dir = os.path.join(WORK, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.root, self.lib = os.path.join(self.dir, "runtime"), os.path.join(self.dir, "lib")
        self.db = os.path.join(self.root, "data", "vornix.db")
        make_root(BIN, self.root)
        self.p = self.br = None
        self.serial = 0

    def q(self, sql, params=()):
        return read_only_query(self.db, sql, params)

    def start(self):
        self.p, self.br = start_program(self.root, env=ENV, wait=90)
        return self.br

    def stop(self):
        if self.p:
            stop_program(self.p)
        self.p = None

    def kill9(self):
        os.kill(self.p.pid, signal.SIGKILL)
        self.p.wait()
        self.p = None

    def make_library(self, n):
        for i in range(n):
            self.write(os.path.join(self.lib, f"d{i % 30:02d}", f"s{(i // 30) % 5}", f"f{i:05d}.txt"),
                       " ".join(RNG.choice(WORDS) for _ in range(RNG.randint(5, 200))) + f" qzuniq{i}x\n")

    @staticmethod
    def write(path, text, mode="w"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)

    def disk(self):
        out = {}
        for d, _, fs in os.walk(self.lib):
            for f in fs:
                p = os.path.join(d, f)
                out[p] = os.lstat(p).st_size
        return out

    def rows(self):
        return dict(self.q("SELECT path, size FROM files WHERE status='active'"))

    def open_work(self):
        jobs = self.q("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running','stale')")[0][0]
        tasks = self.q(f"SELECT COUNT(*) FROM file_fts_tasks WHERE status IN {OPEN_TASKS}")[0][0]
        return jobs, tasks

    def wait_idle(self, limit=240, settle=3):
        """Seconds until no job and no task was open for `settle` polls in a row, or None."""
        t0, calm = time.monotonic(), 0
        while time.monotonic() - t0 < limit:
            try:
                calm = calm + 1 if self.open_work() == (0, 0) else 0
            except sqlite3.Error:
                calm = 0
            if calm >= settle:
                return time.monotonic() - t0
            time.sleep(0.5)
        return None

    def found(self, word):
        ok, r = self.br.invoke("search_files", {"query": word, "page": 1, "pageSize": 20})
        return ok and r[1] >= 1

    def answers(self, queries):
        out = {}
        for word in queries:
            ok, r = self.br.invoke("search_files", {"query": word, "page": 1, "pageSize": 200})
            # Above a page the order of equal scores may change with the segments: counts alone.
            out[word] = (r[1], sorted(x["path"] for x in r[0]) if r[1] <= 200 else []) if ok else ("error", str(r)[:200])
        return out

    def health(self):
        ok, r = self.br.invoke("get_runtime_health", {})
        return r if ok else {"error": r}

    def mutate(self, stop, late):
        """Creates, renames, deletes and appends until `stop` is set; the created files' unique words
        go to `late` (word, path)."""
        while not stop.is_set():
            self.serial += 1
            k, op = self.serial, RNG.random()
            files = [os.path.join(d, f) for d, _, fs in os.walk(self.lib) for f in fs]
            try:
                if op < 0.4 or not files:
                    word = f"qzlate{k}w"
                    path = os.path.join(self.lib, f"d{RNG.randrange(30):02d}", f"new{k}.txt")
                    self.write(path, f"fresh file {word} {RNG.choice(WORDS)}\n")
                    late.append((word, path))
                elif op < 0.6:
                    src = RNG.choice(files)
                    os.rename(src, os.path.join(os.path.dirname(src), f"ren{k}.txt"))
                elif op < 0.8:
                    os.remove(RNG.choice(files))
                else:
                    self.write(RNG.choice(files), f" appended{k} {RNG.choice(WORDS)}\n", "a")
            except OSError:
                pass
            time.sleep(RNG.uniform(0.005, 0.05))

    def index_documents(self):
        """Live documents of the committed index, as lumbra-tool counts them."""
        out = subprocess.run([os.path.join(BIN, "lumbra-tool"), "stats", os.path.join(self.root, "data", "fts")],
                             capture_output=True, text=True, timeout=60).stdout
        head = out.split("\n", 1)[0].split()
        return int(head[head.index("documents") - 1]) if "documents" in head else None

    def consistent(self, tag, late_words=()):
        """The checks every trial ends with; answers whether all held."""
        ok = True
        integrity = self.q("PRAGMA integrity_check")[0][0]
        ok &= check(f"{tag}: integrity_check", integrity == "ok", integrity)
        jobs, tasks = self.open_work()
        ok &= check(f"{tag}: no job or task left open", (jobs, tasks) == (0, 0), (jobs, tasks))
        disk, rows = self.disk(), self.rows()
        missing = sorted(set(disk) - set(rows))
        extra = sorted(set(rows) - set(disk))
        sizes = sorted(p for p in set(disk) & set(rows) if disk[p] != rows[p])
        ok &= check(f"{tag}: active rows equal the folder ({len(disk)} files)", not missing and not extra and not sizes,
                    f"missing={missing[:5]} ({len(missing)}) extra={extra[:5]} ({len(extra)}) sizes={sizes[:5]} "
                    f"({len(sizes)})")
        settled = self.q("SELECT COUNT(*) FROM files f JOIN file_fts_tasks t ON t.file_id = f.id "
                         "WHERE f.status='active' AND t.status='done'")[0][0]
        failed = self.q("SELECT t.error, COUNT(*) FROM files f JOIN file_fts_tasks t ON t.file_id = f.id "
                        "WHERE f.status='active' AND t.status<>'done' GROUP BY t.error")
        ok &= check(f"{tag}: every active row's task done", settled == len(rows), (settled, len(rows), failed))
        # Every file is written as one document under its file id: as many live documents as
        # active rows means one each, none left of a deleted or renamed file.
        docs = self.index_documents()
        ok &= check(f"{tag}: one document per active row", docs == len(rows), (docs, len(rows)))
        for word, path in late_words:
            if os.path.exists(path):
                ok &= check(f"{tag}: late word {word} found", self.found(word), path)
        return ok


def kill_trial(n):
    t = Trial(f"kill{n}")
    t.make_library(FILES)
    t.start()
    late, stop = [], threading.Event()
    ok, _ = t.br.invoke("add_scan_directory", {"path": t.lib})
    check(f"kill{n}: add_scan_directory", ok)
    th = threading.Thread(target=t.mutate, args=(stop, late))
    th.start()
    delay = RNG.uniform(0.2, 20)
    time.sleep(delay)
    t.kill9()
    stop.set()
    th.join()
    t.start()
    took = t.wait_idle()
    check(f"kill{n}: idle after the restart (killed at {delay:.1f} s)", took is not None)
    # The last three created files that still exist: the words written just before the kill.
    alive = [(w, p) for w, p in late if os.path.exists(p)][-3:]
    good = t.consistent(f"kill{n}", alive)
    t.stop()
    return good


def stopped_trial(n):
    t = Trial(f"stopped{n}")
    t.make_library(FILES)
    t.start()
    t.br.invoke("add_scan_directory", {"path": t.lib})
    check(f"stopped{n}: first index", t.wait_idle(600) is not None)
    t.stop()
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(t.lib) for f in fs)
    picked = RNG.sample(files, 15)
    words = []
    for i in range(5):
        word = f"qzstopnew{i}w"
        t.write(os.path.join(t.lib, "d00", f"added{i}.txt"), f"added while stopped {word}\n")
        words.append((word, os.path.join(t.lib, "d00", f"added{i}.txt")))
    for p in picked[:5]:
        os.remove(p)
    for i, p in enumerate(picked[5:10]):
        word = f"qzstopapp{i}w"
        t.write(p, f" {word}\n", "a")
        words.append((word, p))
    for i, p in enumerate(picked[10:15]):
        os.rename(p, os.path.join(os.path.dirname(p), f"renamed{i}.txt"))
    t0 = time.monotonic()
    t.start()
    took = t.wait_idle(120)
    within = took is not None and time.monotonic() - t0 < 60 + 1
    check(f"stopped{n}: idle within 60 s of the start", within, took)
    good = t.consistent(f"stopped{n}", words)
    print(f"stopped{n}: rows right {time.monotonic() - t0:.1f} s after the start", flush=True)
    check(f"stopped{n}: start-up reconciliation logged", "Start-up reconciliation queued" in log_text(t.root))
    t.stop()
    return good


QUERIES = ["river", "copper stone", "\"velvet walnut\"", "qzuniq17x", "qzuniq999x", "qzuniq2999x", "amber zephyr",
           "qzuniq1000x", "garden", "qzuniq5x"]


def differences(truth, got):
    """The queries whose answer differs: (query, expected count, count, paths missing, paths extra)."""
    out = []
    for q, (n, paths) in truth.items():
        m, other = got.get(q, ("missing", []))
        if (n, paths) != (m, other):
            out.append((q, n, m, sorted(set(paths) - set(other))[:2], sorted(set(other) - set(paths))[:2]))
    return out


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0xFF]))


def damage(victim, cut):
    """Cuts the file to half its size or flips one of its bytes; says which."""
    size = os.path.getsize(victim)
    if cut:
        os.truncate(victim, size // 2)
        return f"truncated to {size // 2}"
    at = RNG.randrange(size)
    flip_byte(victim, at)
    return f"byte {at} of {size} flipped"


def indexed_trial(name, n_files):
    t = Trial(name)
    t.make_library(n_files)
    t.start()
    t.br.invoke("add_scan_directory", {"path": t.lib})
    check(f"{name}: first index", t.wait_idle(600) is not None)
    return t


def index_damage_trials(count):
    base = indexed_trial("index-base", FILES)
    truth = base.answers(QUERIES)
    base.stop()
    fts = os.path.join(base.root, "data", "fts")
    kept = os.path.join(WORK, "index-base-data")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(os.path.join(base.root, "data"), kept)
    tally = {"reported": 0, "harmless": 0, "silent_wrong": 0, "crash": 0, "hang": 0, "mended": 0}
    for n in range(count):
        data = os.path.join(base.root, "data")
        shutil.rmtree(data)
        shutil.copytree(kept, data)
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(fts) for f in fs
                       if not f.endswith(".lock") and os.path.getsize(os.path.join(d, f)) > 0)
        victim = RNG.choice(files)
        how = damage(victim, RNG.random() < 0.5)
        tag = f"index{n} ({os.path.relpath(victim, fts)} {how})"
        try:
            base.start()
        except SystemExit:
            tally["crash"] += 1
            check(f"{tag}: started", False)
            continue
        try:
            first = base.answers(QUERIES)
            h = base.health()
        except Exception as e:  # noqa: BLE001
            tally["hang"] += 1
            check(f"{tag}: answered", False, e)
            base.stop()
            continue
        reported = "degraded" in str(h) or "INDEX" in str(h.get("fts", "")) or "rebuild" in str(h).lower()
        if first != truth and not reported:
            tally["silent_wrong"] += 1
        if reported:
            tally["reported"] += 1
        elif first == truth:
            tally["harmless"] += 1
        check(f"{tag}: no silently wrong answer", first == truth or reported, (h, differences(truth, first)))
        idle = base.wait_idle(600)
        after = base.answers(QUERIES)
        mended = idle is not None and after == truth
        tally["mended"] += mended
        check(f"{tag}: answers right after the rebuild", mended, (idle, differences(truth, after)))
        if base.p and base.p.poll() is not None:
            tally["crash"] += 1
        base.stop()
    print("index damage:", tally, flush=True)


def lost_index_trials():
    """The index folder, or only its meta file, deleted while the program was stopped: rebuilt
    at the next start. The database deleted, the index kept: the folder added again answers as
    before, and no answer meanwhile names a file of the earlier database."""
    base = indexed_trial("lost-base", FILES)
    truth = base.answers(QUERIES)
    base.stop()
    data = os.path.join(base.root, "data")
    kept = os.path.join(WORK, "lost-base-data")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(data, kept)
    cases = (("index folder deleted", lambda: shutil.rmtree(os.path.join(data, "fts"))),
             ("meta file deleted", lambda: os.remove(os.path.join(data, "fts", "meta.json"))),
             ("database deleted", lambda: os.remove(os.path.join(data, "vornix.db"))))
    for name, lose in cases:
        shutil.rmtree(data)
        shutil.copytree(kept, data)
        lose()
        tag = f"lost ({name})"
        base.start()
        if name == "database deleted":
            first = base.answers(QUERIES)
            check(f"{tag}: no answer of the earlier database", all(v == (0, []) for v in first.values()), first)
            ok, r = base.br.invoke("add_scan_directory", {"path": base.lib})
            check(f"{tag}: the folder added again", ok, r)
        else:
            h = base.health()
            check(f"{tag}: health names it", "FTS_INDEX_MISSING" in str(h), h)
        idle = base.wait_idle(600)
        after = base.answers(QUERIES)
        check(f"{tag}: answers right after the rebuild", idle is not None and after == truth,
              (idle, differences(truth, after)))
        base.stop()


def live_damage_trials(count):
    base = indexed_trial("live-base", FILES)
    truth = base.answers(QUERIES)
    fts = os.path.join(base.root, "data", "fts")
    tally = {"reported": 0, "silent_wrong": 0, "differed_reported": 0, "mended": 0, "crash": 0, "took": []}
    for n in range(count):
        if base.p is None or base.p.poll() is not None:
            base.p = None
            base.start()
            base.wait_idle(600)
        files = sorted(os.path.join(fts, f) for f in os.listdir(fts)
                       if f.rsplit(".", 1)[-1] in ("idx", "pos", "term", "store", "fast", "fieldnorm", "del")
                       and os.path.getsize(os.path.join(fts, f)) > 0)
        victim = RNG.choice(files)
        how = damage(victim, n % 2 == 0)
        tag = f"live{n} ({os.path.basename(victim)} {how})"
        t0, h = time.monotonic(), {}
        first = base.answers(QUERIES)
        said = base.health()
        # A different answer is wrong unless health says why (the damage, or the rebuild under way).
        wrong = {q: a for q, a in first.items() if a != truth[q] and a[0] != "error"}
        silent = bool(wrong) and not ("INDEX_DAMAGED" in str(said) or "INDEX_REBUILD" in str(said))
        tally["silent_wrong"] += silent
        tally["differed_reported"] += bool(wrong) and not silent
        check(f"{tag}: the searches at once answer right, fail, or health says why", not silent,
              (said, differences({q: truth[q] for q in wrong}, wrong)))
        while time.monotonic() - t0 < 150 and base.p.poll() is None:
            h = base.health()
            if "INDEX_DAMAGED" in str(h) or "INDEX_REBUILD" in str(h):
                break
            time.sleep(1)
        took = time.monotonic() - t0
        alive = base.p.poll() is None
        reported = alive and ("INDEX_DAMAGED" in str(h) or "INDEX_REBUILD" in str(h))
        tally["reported"] += reported
        tally["took"].append(round(took))
        check(f"{tag}: the program lives on", alive)
        check(f"{tag}: damage reported in health ({took:.0f} s)", reported and took <= 10, h)
        if not alive:
            tally["crash"] += 1
            continue
        idle = base.wait_idle(600, settle=6)
        after = base.answers(QUERIES)
        mended = idle is not None and after == truth
        tally["mended"] += mended
        check(f"{tag}: answers right after the rebuild", mended, (idle, differences(truth, after)))
        aside = [f for f in os.listdir(os.path.dirname(fts)) if f.startswith("fts.damaged")]
        check(f"{tag}: the damaged copy goes once the rebuild is complete", wait_gone(os.path.dirname(fts)), aside)
    base.stop()
    print("live index damage:", tally, flush=True)


def wait_gone(data, limit=30):
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if not any(f.startswith("fts.damaged") for f in os.listdir(data)):
            return True
        time.sleep(1)
    return False


def db_damage_trials(count):
    base = indexed_trial("db-base", min(FILES, 500))
    base.stop()
    # A tag and a setting of the user's, written while the program is stopped.
    db = sqlite3.connect(base.db)
    db.execute("INSERT INTO tags (name, type, tag_category) VALUES ('keptTag', 'custom', 'custom')")
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('bench.kept', 'yes')")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    kept = os.path.join(WORK, "db-base-data")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(os.path.join(base.root, "data"), kept)
    tally = {"started": 0, "repaired": 0, "repair_reported": 0, "folder_back": 0, "tag_back": 0, "rescanned": 0,
             "unharmed": 0}
    for n in range(count):
        data = os.path.join(base.root, "data")
        shutil.rmtree(data)
        shutil.copytree(kept, data)
        for side in ("-wal", "-shm"):
            if os.path.exists(base.db + side):
                os.remove(base.db + side)
        size = os.path.getsize(base.db)
        page = 4096
        if n % 2 == 0:
            cut = RNG.randrange(page, size)
            how = f"truncated to {cut}"
            os.truncate(base.db, cut)
        else:
            pg = RNG.randrange(1, size // page)
            at = pg * page + RNG.randrange(8, 100)
            how = f"byte {at} (page {pg + 1}) flipped"
            flip_byte(base.db, at)
        tag = f"db{n} ({how})"
        try:
            base.start()
            tally["started"] += 1
        except SystemExit:
            check(f"{tag}: started", False)
            continue
        h = base.health()
        aside = [f for f in os.listdir(data) if f.startswith("vornix.db.damaged") and not f.endswith(("-wal", "-shm"))]
        reported = "DATABASE_RE" in str(h) and all(str(x) in str(h) for x in aside)
        integrity = base.q("PRAGMA quick_check")[0][0]
        check(f"{tag}: the database in use is sound", integrity == "ok", integrity)
        if aside:
            tally["repaired"] += 1
            tally["repair_reported"] += reported
            check(f"{tag}: repair reported with the damaged copy's name", reported, h)
            check(f"{tag}: damaged copy kept", os.path.getsize(os.path.join(data, aside[0])) > 0)
        else:
            tally["unharmed"] += 1
        back = any(d[0] == base.lib for d in base.q("SELECT path FROM scan_directories"))
        tag_back = bool(base.q("SELECT 1 FROM tags WHERE name = 'keptTag'"))
        tally["folder_back"] += back
        tally["tag_back"] += tag_back
        print(f"{tag}: repaired={bool(aside)} folder back={back} tag back={tag_back}", flush=True)
        idle = base.wait_idle(300)
        if back:
            rows = base.rows()
            good = idle is not None and set(rows) == set(base.disk())
            tally["rescanned"] += good
            check(f"{tag}: rows equal the folder after the rescan", good, (idle, len(rows)))
        base.stop()
    print("db damage:", tally, flush=True)


def invoke_when_free(br, name, args, limit=120):
    """The command, asked again while it answers that a scan holds the system (the start's
    reconciliation, say), up to `limit` seconds."""
    t0 = time.monotonic()
    while True:
        ok, r = br.invoke(name, args)
        if ok or "ERROR_SYSTEM_BUSY_NO_FTS" not in str(r) or time.monotonic() - t0 > limit:
            return ok, r
        time.sleep(0.5)


def rebuild_trial(n):
    t = indexed_trial(f"rebuild{n}", FILES)
    truth = t.answers(QUERIES)
    ok, r = invoke_when_free(t.br, "rebuild_search_index", {})
    check(f"rebuild{n}: rebuild_search_index answered", ok, r)
    took = t.wait_idle(600)
    check(f"rebuild{n}: queue drained", took is not None)
    left = t.q("SELECT status, COUNT(*) FROM file_fts_tasks WHERE status<>'done' GROUP BY status")
    check(f"rebuild{n}: every task done", not left, left)
    after = t.answers(QUERIES)
    good = check(f"rebuild{n}: answers as before", after == truth, differences(truth, after))
    good = good and took is not None and not left
    # Again on a damaged index: a flipped byte in a segment file, a start, the command as soon as
    # no scan holds the system.
    t.stop()
    fts = os.path.join(t.root, "data", "fts")
    victim = sorted(f for f in os.listdir(fts) if f.endswith(".idx"))[0]
    flip_byte(os.path.join(fts, victim), os.path.getsize(os.path.join(fts, victim)) // 2)
    t.start()
    ok, r = invoke_when_free(t.br, "rebuild_search_index", {})
    check(f"rebuild{n} damaged: rebuild_search_index answered", ok, r)
    took = t.wait_idle(600)
    left = t.q("SELECT status, COUNT(*) FROM file_fts_tasks WHERE status<>'done' GROUP BY status")
    check(f"rebuild{n} damaged: every task done", took is not None and not left, left)
    after = t.answers(QUERIES)
    good &= check(f"rebuild{n} damaged: answers as before", after == truth, differences(truth, after))
    t.stop()
    return good and took is not None and not left


def main():
    os.makedirs(WORK, exist_ok=True)
    counts = {}
    for mode, fn in (("kill", kill_trial), ("stopped", stopped_trial), ("rebuild", rebuild_trial)):
        n = int(OPTS.get(mode, 0))
        good = 0
        for i in range(n):
            try:
                good += bool(fn(i))
            except Exception as e:  # noqa: BLE001
                check(f"{mode}{i}: ran", False, repr(e))
        if n:
            counts[mode] = (good, n)
    if int(OPTS.get("index", 0)):
        index_damage_trials(int(OPTS["index"]))
    if int(OPTS.get("lost", 0)):
        lost_index_trials()
    if int(OPTS.get("live", 0)):
        live_damage_trials(int(OPTS["live"]))
    if int(OPTS.get("db", 0)):
        db_damage_trials(int(OPTS["db"]))
    for mode, (good, n) in counts.items():
        print(f"{mode}: {good} of {n} trials held every check", flush=True)
    check.exit()


if __name__ == "__main__":
    main()
