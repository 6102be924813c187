#!/usr/bin/env python3
"""End-to-end timing of live watching against inotifywait on the same tree.

    bench/watch_live.py BIN_DIR [WORK_DIR] [--limit-only | --bursts-only | --renames-while-indexing]

BIN_DIR holds vornix and vornix-invoke (a build's bin/); it is copied so the program runs with a
runtime root of its own. Phases: bursts of 10,000 creations, modifications, renames and deletions
(time until `files` equals the disk, CPU seconds of both watchers), 100,000 creations in one
folder, the watch count of a 50,000-folder tree, and the watch limit lowered inside
`unshare -U -r`. Prints one line per measurement. `--renames-while-indexing` alone: 10,000 files
scanned and renamed at once, while the full-text daemon still indexes them (it retires a file it
cannot find, so a rename meets that removal); counts the renamed files that kept their row.
"""
import json, os, shutil, sqlite3, subprocess, sys, time

BIN = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else "/var/tmp/vx-watch-bench")
LIMIT_ONLY = "--limit-only" in sys.argv
BURSTS_ONLY = "--bursts-only" in sys.argv  # the four 10,000-path bursts and nothing else
RENAMES_ONLY = "--renames-while-indexing" in sys.argv
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / TICK


def watcher_cpu(pid):
    """CPU seconds of the watcher's own threads: the inotify reader, the quiet-window tick and the
    workers (the rest of the process indexes what they admit)."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                comm, rest = f.read().split("(", 1)[1].rsplit(")", 1)
        except OSError:
            continue
        if comm.startswith(("dir-watcher", "watcher-")):
            parts = rest.split()
            total += (int(parts[11]) + int(parts[12])) / TICK
    return total


def watches_per_instance(pid):
    """Watch counts of the process's inotify instances, largest first."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                n = sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            continue
        if n:
            out.append(n)
    return sorted(out, reverse=True)


def watches(pid):
    return sum(watches_per_instance(pid))


class Instance:
    def __init__(self, name, wrap=None):
        self.root = os.path.join(WORK, name, "runtime")
        self.home = os.path.join(WORK, name, "home")
        shutil.rmtree(os.path.join(WORK, name), ignore_errors=True)
        shutil.copytree(BIN, self.root, copy_function=os.link)  # hard links: the binaries are large
        os.makedirs(self.home)
        env = dict(os.environ, HOME=self.home, VORNIX_LOG="info")
        cmd = [os.path.join(self.root, "vornix"), "--hidden"]
        self.proc = subprocess.Popen((wrap or []) + cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(os.path.join(self.root, "vornix.bridge")):
                break
            time.sleep(0.1)
        time.sleep(1)
        self.pid = json.load(open(os.path.join(self.root, "vornix.bridge")))["pid"]
        self.db = os.path.join(self.root, "data", "vornix.db")

    def invoke(self, name, args):
        out = subprocess.run([os.path.join(self.root, "vornix-invoke"), name, json.dumps(args)], capture_output=True,
                             text=True, env=dict(os.environ, HOME=self.home))
        return out.stdout.strip()

    def active_ids(self, tree):
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30)
        try:
            return {r[0] for r in con.execute("SELECT id FROM files WHERE status='active' AND path LIKE ?", (tree + "/%",))}
        finally:
            con.close()

    def active(self, tree):
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30)
        try:
            return {(r[0], r[1]) for r in con.execute(
                "SELECT path, size FROM files WHERE status='active' AND path LIKE ?", (tree + "/%",))}
        finally:
            con.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def on_disk(tree):
    out = set()
    for d, _, files in os.walk(tree):
        for f in files:
            p = os.path.join(d, f)
            try:
                out.add((p, os.lstat(p).st_size))
            except OSError:
                pass
    return out


def settle(inst, tree, limit=600):
    """Seconds until the active rows are exactly the files on disk (None when not within limit)."""
    want = on_disk(tree)
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if inst.active(tree) == want:
            return time.monotonic() - t0
        time.sleep(0.25)
    got = inst.active(tree)
    print(f"  not settled: missing={len(want - got)} extra={len(got - want)}")
    return None


def resyncs_since(inst, job_id):
    """The scoped resyncs written after job `job_id`: (id, reason, scope, seconds it waited for its
    horizon after it was written)."""
    con = sqlite3.connect(f"file:{inst.db}?mode=ro", uri=True, timeout=30)
    try:
        out = []
        for jid, payload, created in con.execute(
                "SELECT id, payload_json, created_at FROM scan_jobs WHERE kind='scoped_subtree_resync' AND id > ?",
                (job_id,)):
            p = json.loads(payload or "{}")
            until = p.get("suppressed_until") or 0
            out.append((jid, p.get("reason"), p.get("scan_scope_path"), max(0, until - created)))
        return out
    finally:
        con.close()


def last_job_id(inst):
    con = sqlite3.connect(f"file:{inst.db}?mode=ro", uri=True, timeout=30)
    try:
        return con.execute("SELECT COALESCE(MAX(id), 0) FROM scan_jobs").fetchone()[0]
    finally:
        con.close()


def event_lines():
    with open(os.path.join(WORK, "inotifywait.log"), "rb") as f:
        return sum(1 for _ in f)


def start_inotifywait(tree, wrap=None):
    log = open(os.path.join(WORK, "inotifywait.log"), "w")
    p = subprocess.Popen((wrap or []) + ["inotifywait", "-m", "-r", "-q", "--format", "%e %w%f", tree], stdout=log,
                         stderr=subprocess.STDOUT)
    time.sleep(2)
    return p


def bursts():
    inst = Instance("bursts")
    tree = os.path.join(WORK, "bursts", "tree")
    os.makedirs(tree)
    inst.invoke("add_scan_directory", {"path": tree})
    time.sleep(2)
    iw = start_inotifywait(tree)
    # 10,000 files in 1,000 folders of 10: below every folder's churn threshold.
    paths = [os.path.join(tree, f"d{i // 10:04d}", f"f{i:05d}.txt") for i in range(10000)]

    def phase(name, action):
        c0, w0, t0_cpu = cpu(inst.pid), cpu(iw.pid), watcher_cpu(inst.pid)
        e0, j0 = event_lines(), last_job_id(inst)
        t0 = time.monotonic()
        action()
        burst = time.monotonic() - t0
        s = settle(inst, tree)
        c1, w1, t1_cpu = cpu(inst.pid), cpu(iw.pid), watcher_cpu(inst.pid)
        events = max(1, event_lines() - e0)
        got, want = inst.active(tree), on_disk(tree)
        shown = f"{s:.1f}" if s is not None else "not settled"
        per = 10000 / events
        print(f"burst {name:13s} 10000 paths: burst {burst:.2f} s, in files after {shown} s, lost {len(want - got)}, "
              f"extra {len(got - want)}; {events} events (as inotifywait saw them); CPU per 10,000 events: vornix "
              f"{(c1 - c0) * per:.2f} s (watcher threads {(t1_cpu - t0_cpu) * per:.2f} s), inotifywait "
              f"{(w1 - w0) * per:.2f} s", flush=True)
        for jid, reason, scope, waited in resyncs_since(inst, j0):
            print(f"              scoped resync {jid}: {reason} of {scope}, held {waited} s for its window", flush=True)

    def create():
        for p in paths:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write("x")

    def modify():
        for p in paths:
            with open(p, "a") as f:
                f.write("more")

    def rename():
        for i, p in enumerate(paths):
            os.rename(p, p + ".moved")
            paths[i] = p + ".moved"

    def delete():
        for p in paths:
            os.remove(p)

    phase("creations", create)
    phase("modifications", modify)
    before = inst.active_ids(tree)
    phase("renames", rename)
    print(f"              renamed files that kept their row: {len(before & inst.active_ids(tree))} of {len(before)}",
          flush=True)
    phase("deletions", delete)
    iw.terminate()
    if BURSTS_ONLY:
        inst.stop()
        return

    # 100,000 creations in one folder coalesce into a scoped resync.
    one = os.path.join(tree, "one")
    os.makedirs(one)
    c0 = cpu(inst.pid)
    t0 = time.monotonic()
    for i in range(100000):
        with open(os.path.join(one, f"n{i:06d}.txt"), "w") as f:
            f.write("y")
    burst = time.monotonic() - t0
    s = settle(inst, tree, limit=900)
    con = sqlite3.connect(f"file:{inst.db}?mode=ro", uri=True)
    jobs = con.execute("SELECT COUNT(*) FROM scan_jobs WHERE kind='scoped_subtree_resync' AND normalized_path=?",
                       (one,)).fetchone()[0]
    con.close()
    shown = f"{s:.1f}" if s is not None else "not settled"
    print(f"one folder    100000 creations: burst {burst:.1f} s, exact rows after {shown} s, "
          f"scoped resync jobs of the folder {jobs}, CPU vornix {cpu(inst.pid) - c0:.1f} s", flush=True)
    inst.stop()


def renames_while_indexing(n=10000):
    inst = Instance("renames")
    tree = os.path.join(WORK, "renames", "tree")
    paths = [os.path.join(tree, f"d{i // 10:04d}", f"f{i:05d}.txt") for i in range(n)]
    for p in paths:
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write("x")
    inst.invoke("add_scan_directory", {"path": tree})
    settle(inst, tree)
    before = inst.active_ids(tree)
    t0 = time.monotonic()
    for p in paths:
        os.rename(p, p + ".moved")
    burst = time.monotonic() - t0
    s = settle(inst, tree)
    shown = f"{s:.1f}" if s is not None else "not settled"
    print(f"renames while indexing {n} paths: burst {burst:.2f} s, in files after {shown} s; renamed files that "
          f"kept their row: {len(before & inst.active_ids(tree))} of {len(before)}", flush=True)
    inst.stop()


def big_tree(path, folders):
    for i in range(folders):
        os.makedirs(os.path.join(path, f"a{i // 1000:02d}", f"b{i // 50 % 20:02d}", f"c{i % 50:02d}"), exist_ok=True)


def watch_count():
    tree = os.path.join(WORK, "wide", "tree")
    inst = Instance("wide")
    big_tree(tree, 50000)
    dirs = sum(1 for _ in os.walk(tree))
    t0 = time.monotonic()
    inst.invoke("add_scan_directory", {"path": tree})
    for _ in range(600):
        if watches(inst.pid) >= dirs:
            break
        time.sleep(0.5)
    took = time.monotonic() - t0
    iw = start_inotifywait(tree)
    for _ in range(120):
        n = watches(iw.pid)
        time.sleep(0.5)
        if watches(iw.pid) == n and n > 0:
            break
    mine = watches_per_instance(inst.pid)
    print(f"watches for {dirs} directories: vornix {sum(mine)} (in {took:.1f} s; by instance {mine}), "
          f"inotifywait {watches(iw.pid)}")
    iw.terminate()
    inst.stop()


def limit_case():
    # Inside a user namespace of our own: the lowered limit applies there only.
    tree = os.path.join(WORK, "limit", "tree")
    limit = 1000
    wrap = ["unshare", "-U", "-r", "sh", "-c", f"echo {limit} > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""]
    inst = Instance("limit", wrap=wrap)
    big_tree(tree, 2000)
    for i in range(0, 2000, 7):
        d = os.path.join(tree, f"a{i // 1000:02d}", f"b{i // 50 % 20:02d}", f"c{i % 50:02d}")
        with open(os.path.join(d, "seed.txt"), "w") as f:
            f.write("s")
    dirs = sum(1 for _ in os.walk(tree))
    inst.invoke("add_scan_directory", {"path": tree})
    s = settle(inst, tree, limit=300)
    health = inst.invoke("get_runtime_health", {})
    # A change in every directory: the watched ones report it, the others come by the resync.
    for d, _, _ in os.walk(tree):
        with open(os.path.join(d, "late.txt"), "w") as f:
            f.write("l")
    s2 = settle(inst, tree, limit=60)
    out = subprocess.run(wrap + ["inotifywait", "-r", "-t", "1", tree], capture_output=True, text=True)
    gave_up = out.returncode != 0 and "upper limit" in (out.stdout + out.stderr)
    print(f"limit {limit} watches for {dirs} directories: vornix watches {watches(inst.pid)}, health {health}, "
          f"initial rows exact after {s} s, changes everywhere exact after {s2} s; inotifywait gave up: {gave_up} "
          f"({(out.stdout + out.stderr).strip().splitlines()[-1] if (out.stdout + out.stderr).strip() else ''})")
    inst.stop()


os.makedirs(WORK, exist_ok=True)
if RENAMES_ONLY:
    renames_while_indexing()
    sys.exit(0)
if BURSTS_ONLY:
    bursts()
    sys.exit(0)
if not LIMIT_ONLY:
    bursts()
    watch_count()
limit_case()
