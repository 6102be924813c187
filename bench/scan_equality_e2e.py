#!/usr/bin/env python3
"""Two builds scan the same tree and must leave the same rows.

    bench/scan_equality_e2e.py OLD_BIN_DIR NEW_BIN_DIR WORK_DIR

Each build runs in a runtime root of its own; both scan one tree of 3,000 small files (ignore
files, image, PDF and text types), then the same tree after appended, added, removed and renamed
files and a renamed folder (changed while both programs are stopped, so that no live watcher races
the scan), then again unchanged. After each scan and once the background indexing has settled,
`files`, `file_fts_tasks`, `file_tags`, the OCR bookkeeping, smart-folder items, incomplete ranges
and the jobs are dumped sorted, without the columns that hold times, and compared. The exit code
is the number of phases that differ."""
import os, sys, time, random, shutil, sqlite3, subprocess, json
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge as vx
old_bin, new_bin, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True); os.makedirs(work)
tree = os.path.join(work, "tree")
rng = random.Random(7)
words = "amber birch cedar delta ember fjord grove harbor island juniper".split()
exts = ["txt", "md", "png", "pdf", "jpg", "log", "bin", "csv", "docx", "py"]
files = []
for a in range(4):
    for b in range(5):
        d = os.path.join(tree, f"{words[a]}0", f"{words[b]}1")
        os.makedirs(d, exist_ok=True)
        for i in range(150):
            p = os.path.join(d, f"{rng.choice(words)}-{a}{b}{i}.{rng.choice(exts)}")
            with open(p, "w") as f: f.write("x" * (i % 5))
            files.append(p)
open(os.path.join(tree, ".gitignore"), "w").write("*.log\n")
open(os.path.join(tree, "amber0", ".gitignore"), "w").write("*.csv\n")

def start(bin_dir, name):
    root = os.path.join(work, name)
    vx.make_root(bin_dir, root)
    p, b = vx.start_program(root)
    return root, p, b

progs = [start(old_bin, "old"), start(new_bin, "new")]
import atexit
atexit.register(lambda: [p.kill() for _, p, _ in progs if p.poll() is None])
def db(root): return os.path.join(root, "data", "vornix.db")
def idle(root):
    r = vx.read_only_query(db(root), "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running','stale','unreachable')")
    return r[0][0] == 0
def digest(root):
    return vx.read_only_query(db(root), "SELECT status, COUNT(*), SUM(file_id * (1 + length(hash))) FROM file_fts_tasks GROUP BY status") + \
        vx.read_only_query(db(root), "SELECT COUNT(*), SUM(file_version IS NOT NULL) FROM ocr_work")
def wait_all():
    time.sleep(1)
    for root, _, _ in progs:
        assert vx.wait_for(lambda: idle(root), 600), root
    # The background indexing settles too: the same task states four polls in a row, none in flight.
    for root, _, _ in progs:
        last, same, t0 = None, 0, time.monotonic()
        while same < 4 and time.monotonic() - t0 < 120:
            d = digest(root)
            busy = any(r[0] in ("processing", "committing", "processing_delete") for r in d if isinstance(r[0], str))
            same = same + 1 if d == last and not busy else 0
            last = d
            time.sleep(1)

TIME = {"created_at_db", "modified_at_db", "last_seen_at", "updated_at", "metadata_visible_requested_at",
        "metadata_visible_at", "created_at_tag", "lease_expires_at", "lease_heartbeat_at", "availability_checked_at", "accessed_at"}
def dump(root, phase):
    out = []
    c = sqlite3.connect(f"file:{db(root)}?mode=ro", uri=True, timeout=10)
    for table, order in [("files", "id"), ("file_fts_tasks", "file_id"), ("file_tags", "file_id, tag_id"),
                         ("ocr_fts_activity", "file_id"), ("ocr_work", "file_id"), ("smart_folder_items", "1"),
                         ("scan_incomplete_ranges", "1")]:
        cols = [r[1] for r in c.execute(f"PRAGMA table_info({table})")]
        keep = [x for x in cols if x not in TIME and not (table == "file_tags" and x in ("id", "created_at"))
                # the OCR scheduler sets this one at its own pace
                and not (table == "ocr_work" and x == "assessed_class")]
        if not keep: continue
        for row in c.execute(f"SELECT {', '.join(keep)} FROM {table} ORDER BY {order}"):
            out.append(table + " " + json.dumps(dict(zip(keep, row)), ensure_ascii=False))
    for row in c.execute("SELECT id, dir_id, kind, status, total, processed, last_error FROM scan_jobs ORDER BY id"):
        out.append("scan_jobs " + json.dumps(row))
    c.close()
    open(os.path.join(work, f"{os.path.basename(root)}-{phase}.txt"), "w").write("\n".join(out) + "\n")
    return out

def compare(phase):
    a = dump(progs[0][0], phase); b = dump(progs[1][0], phase)
    same = a == b
    print(f"{phase}: {len(a)} lines, {'identical' if same else 'DIFFERENT'}")
    if not same:
        import collections
        diffs = collections.Counter()
        for x, y in zip(a, b):
            if x == y: continue
            tx, jx = x.split(" ", 1); ty, jy = y.split(" ", 1)
            try:
                dx, dy = json.loads(jx), json.loads(jy)
                if isinstance(dx, dict):
                    for k in dx:
                        if dx.get(k) != dy.get(k): diffs[(tx, k, str(dx.get(k))[:30], str(dy.get(k))[:30])] += 1
                    continue
            except Exception: pass
            diffs[(tx, x[:80], y[:80])] += 1
        for k, n in diffs.most_common(20): print("   ", n, k)
    return same

failures = 0
dir_ids = []
for root, p, b in progs:
    okk, ans = b.invoke("add_scan_directory", {"path": tree})
    assert okk, ans
    dir_ids.append(ans if isinstance(ans, int) else ans.get("id", ans))
print("dir ids", dir_ids)
wait_all()
failures += not compare("cold")
# The changes are made while both programs are stopped: their live watchers would race the scan.
def stop_all():
    for root, p, b in progs:
        p.terminate(); p.wait(30)
def start_again():
    global progs
    new = []
    for root, p, b in progs:
        p2, b2 = vx.start_program(root)
        new.append((root, p2, b2))
    progs = new
    wait_all()
stop_all()
# Changes: appended, added, removed, renamed files and one renamed folder.
live = [f for f in files if os.path.exists(f)]
rng.shuffle(live)
for f in live[:10]:
    with open(f, "a") as h: h.write("more")
for i in range(20):
    with open(os.path.join(tree, "birch0", "cedar1", f"added-{i}.txt"), "w") as h: h.write("n" * i)
for f in live[10:25]: os.remove(f)
for f in live[25:55]: os.rename(f, f + ".moved.txt")
os.rename(os.path.join(tree, "delta0", "amber1"), os.path.join(tree, "delta0", "renamed1"))
start_again()
for (root, p, b), d in zip(progs, dir_ids):
    okk, ans = b.invoke("scan_directory", {"dirId": d, "dirPath": tree})
    assert okk, ans
wait_all()
failures += not compare("changed")
for (root, p, b), d in zip(progs, dir_ids):
    okk, ans = b.invoke("scan_directory", {"dirId": d, "dirPath": tree})
    assert okk, ans
wait_all()
failures += not compare("unchanged")
for root, p, b in progs:
    p.terminate(); p.wait(20)
print("all phases identical" if not failures else f"{failures} phases differ")
sys.exit(failures)
