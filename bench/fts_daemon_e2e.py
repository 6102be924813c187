#!/usr/bin/env python3
"""End-to-end run of the full-text daemon through the running program.

    bench/fts_daemon_e2e.py BIN_DIR WORK_DIR

Starts `vornix --hidden` (VORNIX_LOG=debug) in a runtime root under WORK_DIR, checks the start lines,
adds a folder of mixed documents (thousands of small texts, a docx, a pdf, UTF-8 and GB18030 Chinese,
a png, one file with a unique English word, one with a unique Chinese word), checks the queue, the
index and the progress events, kills the program with SIGKILL while rows are 'processing' and again
while they are 'committing', checks the restart (reset line, identity check, maintenance gate), and
starts once more with the index writer lock held by another process until the engine heals.
One line per check; exits 1 when a check fails.
"""
import fcntl, glob, math, os, random, re, shutil, signal, sqlite3, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, LIB = os.path.join(WORK, "root"), os.path.join(WORK, "lib")
DB, FTS = os.path.join(ROOT, "data", "vornix.db"), os.path.join(ROOT, "data", "fts")
TOOL = os.path.join(ROOT, "lumbra-tool")
check = vxbridge.Checks()
WORDS = ("river stone lantern quiet harbor maple copper meadow signal window orbit velvet candle "
         "timber falcon glacier ember prairie summit thread").split()


def log_text():
    out = []
    for f in sorted(glob.glob(os.path.join(ROOT, "logs", "**", "*"), recursive=True)):
        if os.path.isfile(f):
            with open(f, encoding="utf-8", errors="replace") as h:
                out.append(h.read())
    return "".join(out)


def wait_log(pattern, since=0, limit=60):
    """The first match of `pattern` in the log after offset `since`, waiting up to `limit` s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        m = re.search(pattern, log_text()[since:])
        if m:
            return m
        time.sleep(0.2)
    return None


def make_png(path):
    import struct, zlib
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + b"\xff\x00\x00" * 4 for _ in range(4))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def make_texts(folder, count, seed):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    for i in range(count):
        with open(os.path.join(folder, f"note-{i:05d}.txt"), "w") as f:
            f.write(" ".join(rng.choice(WORDS) for _ in range(rng.randint(20, 60))) + "\n")


def make_mixed():
    d = os.path.join(LIB, "mixed")
    make_texts(os.path.join(d, "texts"), 3000, 1)
    with open(os.path.join(d, "travel.txt"), "w") as f:
        f.write("The ferry to zanzibar leaves at dawn.\n")
    with open(os.path.join(d, "minutes.txt"), "w", encoding="utf-8") as f:
        f.write("本次会议纪要由办公室整理。\n")
    with open(os.path.join(d, "budget-gb18030.txt"), "wb") as f:
        f.write("本季度的预算与支出明细，财务部门负责审核。\n".encode("gb18030") * 4)
    with open(os.path.join(d, "plan-utf8.txt"), "w", encoding="utf-8") as f:
        f.write("项目计划书包括进度安排和人员分工。\n" * 4)
    vxbridge.make_docx(os.path.join(d, "report.docx"), "The quarterly report mentions quokkafield twice.")
    vxbridge.make_pdf(os.path.join(d, "paper.pdf"), "A printed page that mentions xylobard once.")
    make_png(os.path.join(d, "pixel.png"))
    return d


def count_files(folder):
    return sum(len(fs) for _, _, fs in os.walk(folder))


def q(sql, params=()):
    return vxbridge.read_only_query(DB, sql, params)


def tool(*args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True)
    return r.stdout + r.stderr


def doc_count():
    m = re.search(r"(\d+) documents", tool("stats", FTS))
    return int(m.group(1)) if m else -1


def postings(field, term):
    return tool("postings", FTS, field, term)


def one_posting(out, name):
    """True when the postings list one document and it is the file `name`."""
    lines = [l for l in out.splitlines() if l and not l.startswith("doc_freq")]
    return out.startswith("doc_freq 1\n") and len(lines) == 1 and lines[0].endswith("/" + name)


def start():
    env = dict(os.environ, VORNIX_LOG="debug")
    return vxbridge.start_program(ROOT, env=env)


def wait_status(statuses, limit=120):
    """Waits until some row is in one of `statuses`; True when seen."""
    marks = ",".join("?" * len(statuses))
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if q(f"SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ({marks})", statuses)[0][0] > 0:
                return True
        except sqlite3.Error:
            pass
        time.sleep(0.02)
    return False


def settled_checks(label, expected_files):
    waited, _ = vxbridge.wait_indexed(DB, expected_files, limit=900)
    check(f"{label}: every file's task is done within 15 minutes", waited is not None)
    statuses = dict(q("SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status"))
    check(f"{label}: every file_fts_tasks row is 'done'", set(statuses) == {"done"}, statuses)
    active = q("SELECT COUNT(*) FROM files WHERE status = 'active'")[0][0]
    docs = doc_count()
    check(f"{label}: lumbra-tool stats counts the active files ({active})", docs == active, (docs, tool("stats", FTS)))
    out = postings("content_en", "zanzibar")
    check(f"{label}: zanzibar has one posting, travel.txt", one_posting(out, "travel.txt"), out)
    return active


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    vxbridge.make_root(BIN, ROOT)
    mixed = make_mixed()

    # Start lines.
    t_start = time.monotonic()
    p, br = start()
    init = wait_log(r"\[INDEXER\] Lumbra engine initialized globally\.", limit=30)
    t_init = time.monotonic()
    check("data/fts/meta.json is created", os.path.exists(os.path.join(FTS, "meta.json")))
    check("log: engine initialized globally", init is not None)
    started = wait_log(r"\[FTS\] Multi-threaded FTS extraction daemon started\.", limit=30)
    t_daemon = time.monotonic()
    check("log: the daemon starts about 3 s after the engine", started is not None and 1.5 <= t_daemon - t_init <= 6,
          f"{t_daemon - t_init:.1f} s")
    m = wait_log(r"\[FTS\] Using (\d+) threads for FTS extraction \(60% of (\d+) cores\)", limit=10)
    ok = m is not None
    if ok:
        n, c = int(m.group(1)), int(m.group(2))
        ok = n == min(16, max(2, math.ceil(0.6 * c))) and c == len(os.sched_getaffinity(0))  # the cores it may use
    check("log: N threads = ceil(0.6 C) within 2-16", ok, m.group(0) if m else "no line")
    check("log: the start ledger", wait_log(r"\[FTS_DIAG\] Daemon start ledger: active_analyzable=0, ", limit=10)
          is not None)

    # The mixed folder.
    tap = vxbridge.EventTap(br)
    tap.progress_times = []

    class Stamped(list):
        def append(self, item):
            if item[0] == "fts-progress" and item[1].get("source") != "system":
                tap.progress_times.append(time.monotonic())
            super().append(item)
    tap.events = Stamped()
    tap.start()
    time.sleep(0.5)
    ok, r = br.invoke("add_scan_directory", {"path": mixed})
    check("add_scan_directory answers", ok, r)
    expected = count_files(mixed)
    active = settled_checks("mixed folder", expected)
    time.sleep(2.5)
    rows = q("SELECT t.hash, t.content_revision, f.size, f.modified_at, f.dict_version, f.path FROM file_fts_tasks t "
             "JOIN files f ON f.id = t.file_id WHERE f.can_analyze = 1")
    bad = [r for r in rows if r[1] != 4295032833 or r[0] != f"{r[2]}:{r[3]}:{r[4]}"]
    check(f"content rows ({len(rows)}) carry revision 4295032833 and hash size:mtime:dict_version",
          rows and not bad, bad[:3])
    out = postings("content", "会议纪要")
    check("会议纪要 has one posting, minutes.txt", one_posting(out, "minutes.txt"), out)
    for field, term, name in (("content_en", "quokkafield", "report.docx"), ("content_en", "xylobard", "paper.pdf"),
                              ("content", "预算", "budget-gb18030.txt")):
        out = postings(field, term)
        check(f"{term} is indexed from {name}", name in out, out)
    events = [pl for _, pl in tap.named("fts-progress") if pl.get("source") != "system"]
    keys = [list(pl.keys()) for pl in events]
    order = ["current", "total", "pending_total", "filename", "is_optimization", "source", "batch_total", "status"]
    check(f"fts-progress events ({len(events)}) carry the eight keys in order", events and all(k == order for k in keys),
          keys[:1])
    check("fts-progress: the last has pending_total 0", events and events[-1].get("pending_total") == 0,
          events[-1:] if events else None)
    gaps = [b - a for a, b in zip(tap.progress_times, tap.progress_times[1:])]
    check("fts-progress: at most one a second", all(g >= 0.8 for g in gaps), sorted(gaps)[:5])

    # SIGKILL while rows are 'processing', then while 'committing'.
    for n, state in enumerate(("processing", "committing")):
        folder = os.path.join(LIB, f"more-{state}")
        make_texts(folder, 4000, 10 + n)
        ok, r = br.invoke("add_scan_directory", {"path": folder})
        seen = wait_status((state,), limit=300)
        p.send_signal(signal.SIGKILL)
        p.wait()
        check(f"rows were '{state}' when the program was killed", seen)
        left = dict(q("SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status"))
        print(f"statuses at the kill ({state}):", left)
        offset = len(log_text())
        p, br = start()
        m = wait_log(r"\[FTS\] Total reset (\d+) interrupted tasks to pending", since=offset, limit=60)
        check(f"after the kill ({state}): the reset line", m is not None and int(m.group(1)) > 0,
              m.group(0) if m else "no line")
        if m:
            print("  ", m.group(0))
        expected += count_files(folder)
        active = settled_checks(f"restart after the kill ({state})", expected)
        m = wait_log(r"\[INDEX_IDENTITY\] SQLite/Lumbra identity health check passed: sampled_docs=(\d+)",
                     since=offset, limit=60)
        check(f"after the restart ({state}): identity check passed", m is not None, "no line")
        if m:
            print("  ", m.group(0))

    # 30 s after a start the maintenance gate speaks.
    offset = len(log_text())
    vxbridge.stop_program(p)
    t0 = time.monotonic()
    p, br = start()
    m = wait_log(r"\[STORAGE_MAINTENANCE\] Lumbra maintenance skipped: [^\n]+", since=offset, limit=90)
    check("about 30 s on: maintenance skipped with a reason", m is not None and 20 <= time.monotonic() - t0 <= 60,
          m.group(0) if m else "no line")
    if m:
        print("  ", m.group(0), f"(after {time.monotonic() - t0:.0f} s)")
    vxbridge.stop_program(p)

    # The writer lock held by another process at start.
    offset = len(log_text())
    lock = open(os.path.join(FTS, ".lumbra-writer.lock"), "a+")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    p, br = start()
    m = wait_log(r"\[LUMBRA_ACTOR\] Failed to initialize writer on boot: [^\n]+", since=offset, limit=30)
    check("held lock: writer failed to initialize on boot", m is not None, "no line")
    if m:
        print("  ", m.group(0))
    folder = os.path.join(LIB, "while-locked")
    make_texts(folder, 200, 99)
    br.invoke("add_scan_directory", {"path": folder})
    m = wait_log(r"[^\n]*Engine DEGRADED[^\n]*", since=offset, limit=120)
    check("held lock: writes are refused with Engine DEGRADED", m is not None, "no line")
    if m:
        print("  ", m.group(0)[:300])
    open_rows = q("SELECT COUNT(*) FROM file_fts_tasks WHERE status != 'done'")[0][0]
    check("held lock: the new tasks wait", open_rows > 0, open_rows)
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()
    t0 = time.monotonic()
    m = wait_log(r"\[LUMBRA_ACTOR\] Self-healing successful! Engine recovered\.", since=offset, limit=180)
    check("lock freed: the engine heals", m is not None, "no line")
    if m:
        print(f"   healed {time.monotonic() - t0:.0f} s after the lock was freed")
    expected += count_files(folder)
    settled_checks("after healing", expected)
    vxbridge.stop_program(p)
    check.exit()


if __name__ == "__main__":
    main()
