#!/usr/bin/python3
"""The engine at scale, in one run on make-corpus.sh output: indexing throughput (1 and 4 threads, on
the English corpus and on three copies of it) against SQLite FTS5 and Xapian, peak memory at budgets 50/200/800 MB on the English corpus and on
three copies of it, segment count over time, commit time as segments accumulate, and top-10 query
latency (term, AND, OR, phrase) against Xapian and FTS5 and on 1, 4 and 8 segments against the
same segments merged into one. With --before, an older lumbra-tool runs beside it on the same files and the same
indexes, and its answers must be the same.

    apt-get install python3-xapian        # bench only; Debian's python3 (/usr/bin/python3)
    /usr/bin/python3 bench/lumbra_scale.py CORPUS --tool build-engine/bin/lumbra-tool [--before OLD_TOOL] \
        [--cores 9-12] [--names 1000000]
"""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_steal  # noqa: E402

QUERIES = ["memory", "interrupt handler", "page cache", "lock contention", "device driver", "scheduler",
           "file system", "network socket", "buffer overflow", "kernel thread", "spinlock", "mutex",
           "virtual memory", "power management", "error handling"]
KINDS = ["term", "and", "or", "phrase"]


def kind_words(kind, q):
    words = q.split()
    return words[:1] if kind == "term" else words


def text_files(root):
    out = []
    for d, _, names in os.walk(root):
        for n in sorted(names):
            out.append(os.path.join(d, n))
    out.sort()
    return out


def read_text(path):
    with open(path, "rb") as f:
        b = f.read()
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return None


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]


class Run:
    """One lumbra-tool process: its output, peak RSS (VmHWM, from wait4) and the segments seen."""

    def __init__(self, args, index=None, sample=None):
        t0 = time.monotonic()
        self.samples = []
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = [], []
        readers = [threading.Thread(target=lambda: out.append(p.stdout.read())),
                   threading.Thread(target=lambda: err.append(p.stderr.read()))]
        for r in readers:
            r.start()
        # VmHWM of the child itself: the rusage of wait4 keeps the high-water mark of the forking
        # (large) python process across exec.
        hwm_kb, last = 0, 0.0
        try:
            while True:
                # Reaped here, for the child's own CPU time (a loaded host stretches the wall time).
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    p.returncode = os.waitstatus_to_exitcode(status)
                    self.cpu_secs = usage.ru_utime + usage.ru_stime
                    self.user_secs, self.sys_secs, self.faults = usage.ru_utime, usage.ru_stime, usage.ru_minflt
                    break
                try:
                    with open(f"/proc/{p.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                hwm_kb = max(hwm_kb, int(line.split()[1]))
                except (FileNotFoundError, ProcessLookupError, ValueError):
                    pass
                now = time.monotonic()
                if sample:
                    sample(p.pid, now - t0)
                if index and now - last >= 0.1:
                    self.samples.append((now - t0, segments_on_disk(index)))
                    last = now
                time.sleep(0.02)
        except BaseException:
            # A failed sample must not leave the child running.
            p.kill()
            p.wait()
            for r in readers:
                r.join()
            raise
        self.code = p.returncode
        for r in readers:
            r.join()
        self.out, self.err = "".join(out), "".join(err)
        # In the tool's own unit: its --budget MB are 10^6 bytes.
        self.peak_mb = hwm_kb * 1024 / 1e6
        self.secs = time.monotonic() - t0


# Cores for the indexing runs (--cores): one thread runs on the first, more on all of them; FTS5
# and Xapian index on the first, and the timed searches run there. Empty: unpinned.
CORES = []


# Cores for the searches on a pool (--search-threads); empty: CORES.
POOL_CORES = []


def pinned(args, threads, pool=False):
    if pool and POOL_CORES:
        return ["taskset", "-c", ",".join(map(str, POOL_CORES))] + args
    if not CORES:
        return args
    use = CORES[:1] if threads == 1 and not pool else CORES
    return ["taskset", "-c", ",".join(map(str, use))] + args


class OnFirstCore:
    """This (python) process on the first indexing core while FTS5 or Xapian indexes."""

    def __enter__(self):
        self.before = os.sched_getaffinity(0)
        if CORES:
            os.sched_setaffinity(0, {CORES[0]})

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.before)


def parse_cores(text):
    out = []
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def names_segments(binary, index, count, every, threads):
    """Short name documents in the program's pattern (each replacing its path's, a commit every
    batch): the committed segment count over time, and the commit times."""
    shutil.rmtree(index, ignore_errors=True)
    tool(binary, "create", index)
    # On all the cores whatever the threads: the merges run beside the indexing, as in the program.
    r = Run(pinned([binary, "add-names", index, str(count), "--commit-every", str(every), "--threads", str(threads)],
                   len(CORES)))
    if r.code != 0:
        raise SystemExit(f"lumbra-tool add-names failed: {r.err.strip()}")
    trace = [(float(t), int(n)) for t, n in re.findall(r"at ([\d.]+) s: \d+ documents, (\d+) segments committed", r.out)]
    m = re.search(r"with (\d+) commits \(p50 ([\d.]+) ms, p99 ([\d.]+) ms, max ([\d.]+) ms\); at most (\d+) segments", r.out)
    shutil.rmtree(index, ignore_errors=True)
    return trace, int(m.group(5)), float(m.group(2)), float(m.group(3)), float(m.group(4)), r.secs


def segments_on_disk(index):
    try:
        return len({n.split(".")[0] for n in os.listdir(index) if n.endswith(".idx")})
    except FileNotFoundError:
        return 0


def committed_segments(binary, index):
    return int(re.search(r"(\d+) segments", tool(binary, "stats", index)).group(1))


def tool(binary, *args):
    r = subprocess.run([binary, *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{binary} {' '.join(args[:3])}...: {r.stderr.strip()}")
    return r.stdout


def lumbra_add(binary, index, paths, threads=1, budget=None, no_merge=False, fresh=True, sample=None):
    if fresh:
        shutil.rmtree(index, ignore_errors=True)
        tool(binary, "create", index)
    args = [binary, "add", index, "--threads", str(threads)]
    if budget:
        args += ["--budget", str(budget)]
    if no_merge:
        args.append("--no-merge")
    r = Run(pinned(args + list(paths), threads), index, sample)
    if r.code != 0:
        raise SystemExit(f"lumbra-tool add failed: {r.err.strip()}")
    m = re.search(r"added (\d+) documents \(([\d.]+) MB\) in ([\d.]+) s", r.out)
    if not m:
        raise SystemExit(f"lumbra-tool add said nothing of what it added: {r.out.strip()}")
    r.docs, r.mb, r.index_secs = int(m.group(1)), float(m.group(2)), float(m.group(3))
    # CPU up to the commit (every thread's), where the tool says it: the process's whole CPU also
    # holds the merges that run after the commit.
    c = re.search(r"opstamp \d+; cpu ([\d.]+) s", r.out)
    r.commit_cpu = float(c.group(1)) if c else None
    return r


def takes_flags(binary, *flags):
    """Whether this tool's usage names these flags: an older one reads unknown flags as query words."""
    r = subprocess.run([binary], capture_output=True, text=True)
    return all(f in r.stderr + r.stdout for f in flags)


def kind_flags(kind):
    """The tool's flags for a kind of query (term and AND take none)."""
    return {"or": ["--or"], "phrase": ["--phrase"]}.get(kind, [])


def lumbra_query(binary, index, kind, q, repeat=0, search_threads=1, gap_us=0):
    args = ["query", index]
    if search_threads > 1:
        args += ["--search-threads", str(search_threads)]
    if gap_us:
        args += ["--gap-us", str(gap_us)]
    args += kind_flags(kind)
    if repeat:
        args += ["--repeat", str(repeat)]
    # Timed searches run on the first of --cores, as the indexing runs of one thread do; pool rows on
    # --pool-cores (default: all of --cores).
    out = tool(*pinned([binary], 1, pool=search_threads > 1) if repeat else [binary], *args, "--", *kind_words(kind, q))
    runs = []
    lines = []
    first = None
    for line in out.splitlines():
        if line.startswith("runs_us"):
            runs = [float(x) for x in line.split()[1:]]
        elif line.startswith("first_us"):
            # The process's first search and its page faults (a tool that prints them).
            _, us, _, faults = line.split()
            first = (float(us), int(faults))
        elif "\t" in line:
            # score, address, stored fields: the path identifies the document across indexes
            score, _addr, *fields = line.split("\t")
            path = next((f[5:] for f in fields if f.startswith("path=")), "")
            lines.append((score, path))
        elif "matching documents" in line:
            lines.append((line.split()[0], "count"))
    return lines, runs, first


def comparable(lines):
    """The count, every score, and the documents scoring above the last place."""
    scores = [s for s, p in lines if p != "count"]
    last = min(scores, key=float) if scores else None
    return ([s for s, p in lines if p == "count"], scores, sorted(p for s, p in lines if p != "count" and s != last))


def fts5_index(files, db_path):
    if os.path.exists(db_path):
        os.remove(db_path)
    db = sqlite3.connect(db_path)
    db.execute("CREATE VIRTUAL TABLE t USING fts5(path UNINDEXED, body)")
    t0 = time.monotonic()
    with db:
        for p in files:
            text = read_text(p)
            if text is not None:
                db.execute("INSERT INTO t(path, body) VALUES (?, ?)", (p, text))
    return db, time.monotonic() - t0


def fts5_match(kind, q):
    words = kind_words(kind, q)
    if kind == "phrase":
        return '"' + " ".join(words) + '"'
    return (" OR " if kind == "or" else " AND ").join(words)


def xapian_index(xapian, files, db_path):
    shutil.rmtree(db_path, ignore_errors=True)
    db = xapian.WritableDatabase(db_path, xapian.DB_CREATE_OR_OVERWRITE)
    tg = xapian.TermGenerator()
    t0 = time.monotonic()
    for p in files:
        text = read_text(p)
        if text is None:
            continue
        doc = xapian.Document()
        tg.set_document(doc)
        tg.index_text(text.lower())
        doc.set_data(p)
        db.add_document(doc)
    db.commit()
    return db, time.monotonic() - t0


def xapian_query(xapian, kind, q):
    words = [w.lower() for w in kind_words(kind, q)]
    if len(words) == 1:
        return xapian.Query(words[0])
    op = {"and": xapian.Query.OP_AND, "or": xapian.Query.OP_OR, "phrase": xapian.Query.OP_PHRASE}[kind]
    return xapian.Query(op, words)


def timed(f, repeat):
    f()
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        out.append((time.perf_counter() - t0) * 1e6)
    return out


def query_bench(a, work, en, files, xapian, xdb, db, results):
    """Top-10 latency on 1, 4 and 8 segments and merged, against Xapian and FTS5; answers compared."""
    idx = lambda name: os.path.join(work, name)  # noqa: E731
    print("\n== top-10 queries ==")
    indexes = {"1 segment": idx("q1")}
    lumbra_add(a.tool, indexes["1 segment"], [en], threads=1, budget=800)
    for n in (4, 8):
        name = f"{n} segments"
        indexes[name] = idx(f"q{n}")
        shutil.rmtree(indexes[name], ignore_errors=True)
        tool(a.tool, "create", indexes[name])
        for part in range(n):
            lumbra_add(a.tool, indexes[name], files[part::n], no_merge=True, fresh=False, budget=800)
        print(f"  {name}: {committed_segments(a.tool, indexes[name])} segments committed")
    # Each segmented index against itself merged into one: the same documents in the same order,
    # since the order alone moves a pruned walk (the index built as one segment, in another order,
    # answered AND 1.15 times slower than the 8 merged).
    for n, name in ((8, "merged"), (4, "merged 4")):
        shutil.rmtree(idx(f"qm{n}"), ignore_errors=True)
        shutil.copytree(indexes[f"{n} segments"], idx(f"qm{n}"))
        print("  " + tool(a.tool, "merge", idx(f"qm{n}")).strip())
        indexes[name] = idx(f"qm{n}")
    print("  " + tool(a.tool, "stats", indexes["merged"], "--memory").strip().splitlines()[-1])

    tools = [("", a.tool)] + ([("before ", a.before)] if a.before else [])
    # Answers: the same documents and scores on every index, and from the older tool.
    same = True
    answers = {}
    for kind in KINDS:
        for q in QUERIES:
            want = lumbra_query(a.tool, indexes["merged"], kind, q)[0]
            for name, path in indexes.items():
                got = lumbra_query(a.tool, path, kind, q)[0]
                answers[(name, kind, q)] = got
                # Other segments give other addresses: documents tied at the last place may change.
                if comparable(got) != comparable(want):
                    same = False
                    print(f"  DIFFERENT: {kind} '{q}' on {name}")
                if a.before:
                    old = lumbra_query(a.before, path, kind, q)[0]
                    if old != got:
                        same = False
                        print(f"  DIFFERENT from before: {kind} '{q}' on {name}")
    # The segments collected on a pool, each from its own empty top-k: the same answer as in order.
    # Its threads watch for work a while after each search: with a gap between the searches they are
    # asleep when it comes, and the search pays their wake-up.
    pooled = {f"{n} seg, pool {t}": (f"{n} segments", t) for n in (4, 8) for t in a.search_threads}
    # Rows with flags an older tool lacks are left out for it.
    takes = {(b, *f): takes_flags(b, *f) for _, b in tools for f in [(), ("--search-threads",), ("--gap-us",), ("--search-threads", "--gap-us")]}
    for name, (base, t) in pooled.items():
        for label, binary in [x for x in tools if takes[(x[1], "--search-threads")]]:
            for kind in KINDS:
                for q in QUERIES:
                    if lumbra_query(binary, indexes[base], kind, q, search_threads=t)[0] != answers[(base, kind, q)]:
                        same = False
                        print(f"  DIFFERENT on a pool: {kind} '{q}' on {label}{name}")
    print(f"  answers (top-10 paths, scores, counts) identical on all indexes{' and with the older tool' if a.before else ''}"
          f"{' and on the pools' if pooled else ''}: {same}")
    results["same"] = same
    if a.instructions:
        query_instructions(tools, indexes)
        if pooled:
            scoring_instructions(a, indexes)

    # Round-robin over the indexes, a few rounds: on a shared host the load moves within seconds, and
    # indexes timed one after another would each meet another load.
    # The older tool, when given, is timed in the same rounds on the same indexes.
    lat = {}
    runs = {}
    firsts = {}
    timed = [(name, indexes[name], 1) for name in indexes] + [(name, indexes[base], t) for name, (base, t) in pooled.items()]
    if a.gap_us:
        timed += [(f"{name}, gap", path, t) for name, path, t in timed if t > 1 or name.startswith("merged")]
    for _ in range(a.rounds):
        for kind in KINDS:
            for q in QUERIES:
                for name, path, t in timed:
                    gap = a.gap_us if name.endswith(", gap") else 0
                    flags = (["--search-threads"] if t > 1 else []) + (["--gap-us"] if gap else [])
                    for label, binary in [x for x in tools if takes[(x[1], *flags)]]:
                        _, xs, first = lumbra_query(binary, path, kind, q, repeat=a.repeat, search_threads=t, gap_us=gap)
                        runs.setdefault((label + name, kind), []).extend(xs)
                        if first:
                            firsts.setdefault((label + name, kind), []).append(first)
    for key, xs in runs.items():
        lat[key] = (pct(xs, 50), pct(xs, 99))
    enquire = xapian.Enquire(xdb)
    with OnFirstCore():
        other_engines(a, xapian, enquire, db, lat)
    print(f"  {'':19}" + "".join(f"{k + ' p50/p99 us':>22}" for k in KINDS))
    names = [label + name for label, _ in tools for name, _, _ in timed if (label + name, KINDS[0]) in lat] + ["xapian", "fts5"]
    for name in names:
        print(f"  {name:19}" + "".join(f"{lat[(name, k)][0]:>11.0f}/{lat[(name, k)][1]:<10.0f}" for k in KINDS))
    def ratio(n, k, i):
        """Against the merged index, of the same tool, with the same gap."""
        return lat[(n, k)][i] / lat[(merged_for(n), k)][i]
    print(f"  {'p50 / merged':19}" + "".join(f"{k:>11}" for k in KINDS))
    for name in [n for n in names if "seg" in n or (n.endswith(", gap") and "merged" in n)]:
        print(f"  {name:19}" + "".join(f"{ratio(name, k, 0):>11.2f}" for k in KINDS))
    first_search_table(firsts, [label + name for label, _ in tools for name, _, t in timed if t == 1 and "gap" not in name])
    results["seg4"] = max(ratio("4 segments", k, 0) for k in KINDS)
    results["seg8"] = max(ratio("8 segments", k, 0) for k in KINDS)
    results["or_p50"] = lat[("xapian", "or")][0] / lat[("1 segment", "or")][0]
    results["or_p99"] = lat[("xapian", "or")][1] / lat[("1 segment", "or")][1]


def merged_for(name):
    """The merged index a row is set against, of the same tool and with the same gap: the 4-segment
    rows against those 4 merged, every other row against the 8 merged."""
    label = "before " if name.startswith("before ") else ""
    gap = ", gap" if name.endswith(", gap") else ""
    return label + ("merged 4" if name[len(label):].startswith("4 seg") else "merged") + gap


def first_search_table(firsts, names):
    """The first search of each process (the timed ones' warm-up): its time, the page faults it took
    (the pages of every segment it reads, handed back by the open's check, mapped again), and both
    against the merged index."""
    names = [n for n in names if all((n, k) in firsts for k in KINDS)]
    if not names:
        return
    print(f"\n  first search of a process, p50 us / mean minor page faults")
    print(f"  {'':19}" + "".join(f"{k:>18}" for k in KINDS) + "".join(f"{k + ' /merged':>16}" for k in KINDS))
    for n in names:
        base = merged_for(n)
        cells = [(pct([us for us, _ in firsts[(n, k)]], 50), statistics.mean(f for _, f in firsts[(n, k)])) for k in KINDS]
        merged = [pct([us for us, _ in firsts[(base, k)]], 50) for k in KINDS]
        print(f"  {n:19}" + "".join(f"{us:>12.0f}/{f:<5.1f}" for us, f in cells)
              + "".join(f"{us / m:>16.2f}" for (us, _), m in zip(cells, merged)))


def search_instructions(binary, index, kind, q, repeat, collect="*SegmentSearcher::search_with_executor*", search_threads=1):
    """Instructions per search (callgrind, the search call alone): they do not move with the load."""
    return search_total(binary, index, kind, q, repeat, collect, search_threads) / (repeat + 1)  # a warm-up search, then the repeats


# Stages of a search, each a function's instructions with all it calls (callgrind_annotate's
# inclusive count of the function itself, not of the places it was inlined into).
STAGES = [
    ("statistics", "lumbra::core::SegmentSearcher::doc_freq_entries("),
    ("look-ups", "lumbra::termdict::TermDictionary::get("),
    ("lengths", "lumbra::query::SegmentReaderView::entry_lengths("),
    ("collection", "lumbra::collector::TopDocs::collect_in_order("),
    ("postings open", "lumbra::query::SegmentReaderView::open("),
    ("block decode", "lumbra::postings::BlockSegmentPostings::load_block("),
    ("last-block pair", "lumbra::query::StoredTermPostings::settle_last_pair"),
    ("scoring parts", "lumbra::query::Bm25Weight::tf_parts("),
]


def stage_costs(path):
    """Instructions of each of STAGES in a callgrind output."""
    # From the root: in the checkout, the annotation finds the sources by the build's relative
    # paths and splits a function's count between the file's two names.
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=yes", "--threshold=100", path],
                         capture_output=True, text=True, check=True, cwd="/").stdout
    costs = dict.fromkeys((name for name, _ in STAGES), 0)
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+\S*?:(.*) \[[^\]]*\]$", line)
        if not m:
            continue
        for name, fn in STAGES:
            if m.group(2).startswith(fn):
                costs[name] += int(m.group(1).replace(",", ""))
    return costs


def search_total(binary, index, kind, q, repeat, collect="*SegmentSearcher::search_with_executor*", search_threads=1,
                 stages=None):
    """Instructions of the first search and its repeats together (callgrind); with stages (a list),
    each stage's instructions appended to it as well."""
    with tempfile.NamedTemporaryFile(prefix="lumbra-cg-") as out:
        args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}",
                f"--toggle-collect={collect}", binary, "query", index]
        args += kind_flags(kind)
        if search_threads > 1:
            args += ["--search-threads", str(search_threads)]
        subprocess.run(args + ["--repeat", str(repeat), "--", *kind_words(kind, q)], capture_output=True, check=True)
        total = next(int(l.split()[1]) for l in open(out.name) if l.startswith("summary:") or l.startswith("totals:"))
        if stages is not None:
            stages.append(stage_costs(out.name))
    if total == 0:
        raise SystemExit(f"callgrind counted nothing in {collect}: is it inlined or renamed?")
    return total


OPEN = "*IndexReader::create_searcher*"


def query_instructions(tools, indexes):
    """Mean instructions per search of each kind on every index, and against the merged index: over
    the first search and ten more (as a caller holding the index searches), and the two apart. The
    first search of a process also looks its terms up in every segment and works out what the
    segments keep for later searches; opening the index (its term dictionaries among it) is not
    counted."""
    ins = {}
    stages = {}
    for label, binary in tools:
        for name, path in indexes.items():
            for kind in KINDS:
                cut = stages.setdefault((label + name, kind), [])
                runs = [(search_total(binary, path, kind, q, 0, stages=cut), search_total(binary, path, kind, q, 10))
                        for q in QUERIES]
                ins[(label + name, kind, "mean")] = statistics.mean(ten / 11 for _, ten in runs)
                ins[(label + name, kind, "first")] = statistics.mean(one for one, _ in runs)
                ins[(label + name, kind, "warm")] = statistics.mean((ten - one) / 10 for one, ten in runs)
    # What the first search no longer pays for moved here: opening the index's searcher.
    print("\n  instructions to open the searcher over the index (callgrind)")
    for label, binary in tools:
        print(f"  {label:7}" + "".join(f"  {name} {search_total(binary, path, 'term', QUERIES[0], 0, OPEN):,.0f}"
                                      for name, path in indexes.items()))
    for part, what in (("mean", "the first search and ten more"), ("first", "the first search"),
                       ("warm", "each later search")):
        print(f"\n  instructions per search (callgrind, mean of the queries): {what}")
        print(f"  {'':19}" + "".join(f"{k:>12}" for k in KINDS) + "".join(f"{k + ' /merged':>16}" for k in KINDS))
        for label, _ in tools:
            for name in indexes:
                row = [ins[(label + name, k, part)] for k in KINDS]
                merged = [ins[(merged_for(label + name), k, part)] for k in KINDS]
                print(f"  {label + name:19}" + "".join(f"{v:>12.0f}" for v in row)
                      + "".join(f"{v / m:>16.3f}" for v, m in zip(row, merged)))
    first_search_stages(tools, indexes, stages)


def first_search_stages(tools, indexes, stages):
    """Where the first search's instructions go, by stage (mean of the queries), on every index; and
    what each segment past the first adds to a stage against the merged index."""
    names = [n for n, _ in STAGES]
    for kind in KINDS:
        print(f"\n  first search by stage (callgrind, inclusive, mean of the queries): {kind}")
        print(f"  {'':26}" + "".join(f"{n:>16}" for n in names))
        for label, _ in tools:
            mean = {name: {n: statistics.mean(c[n] for c in stages[(label + name, kind)]) for n in names} for name in indexes}
            for name in indexes:
                print(f"  {label + name:26}" + "".join(f"{mean[name][n]:>16.0f}" for n in names))
            for name in indexes:
                m = re.match(r"(\d+) segments", name)
                if m and int(m.group(1)) > 1:
                    extra = int(m.group(1)) - 1
                    print(f"  {label + name + ', each more':26}"
                          + "".join(f"{(mean[name][n] - mean[merged_for(name)][n]) / extra:>16.0f}" for n in names))


# The segment's scoring, kept out of line (the callback's own frames are only its pushes); a template's
# name begins with its return type.
PRUNED = "lumbra::Result<void, lumbra::LumbraError> lumbra::collector::TopDocs::collect_pruned<*"


def scoring_instructions(a, indexes):
    """The segments' own scoring (the pruned collection, on whichever thread) in order and on a pool:
    on a pool each segment starts without the earlier segments' threshold and scores more documents."""
    print("\n  instructions of the segments' scoring per search (callgrind, mean of the queries): in order, on a pool of 2")
    print(f"  {'':19}" + "".join(f"{k + ' order/pool':>24}" for k in KINDS))
    for name in ("4 segments", "8 segments"):
        cells = []
        for kind in KINDS:
            order = statistics.mean(search_instructions(a.tool, indexes[name], kind, q, 10, PRUNED)
                                    for q in QUERIES)
            pool = statistics.mean(search_instructions(a.tool, indexes[name], kind, q, 10, PRUNED, 2)
                                   for q in QUERIES)
            cells.append(f"{order:.0f}/{pool:.0f} ({pool / order:.2f}x)")
        print(f"  {name:19}" + "".join(f"{c:>24}" for c in cells))


def other_engines(a, xapian, enquire, db, lat):
    """Xapian's and FTS5's top-10 latencies on the same queries, into lat."""
    for kind in KINDS:
        runs = []
        for q in QUERIES:
            xq = xapian_query(xapian, kind, q)

            def run():
                enquire.set_query(xq)
                return enquire.get_mset(0, 10)
            runs += timed(run, a.repeat)
        lat[("xapian", kind)] = (pct(runs, 50), pct(runs, 99))
        runs = []
        for q in QUERIES:
            m = fts5_match(kind, q)
            runs += timed(lambda: db.execute("SELECT path FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", (m,)).fetchall(),
                          a.repeat)
        lat[("fts5", kind)] = (pct(runs, 50), pct(runs, 99))


def query_targets(results):
    return [
        ("4 segments / merged, p50 (worst kind)", results["seg4"], "<= 1.10", results["seg4"] <= 1.1),
        ("8 segments / merged, p50 (worst kind)", results["seg8"], "<= 1.10", results["seg8"] <= 1.1),
        ("Xapian OR / lumbra OR, p50", results["or_p50"], ">= 3", results["or_p50"] >= 3),
        ("Xapian OR / lumbra OR, p99", results["or_p99"], ">= 3", results["or_p99"] >= 3),
    ]


def lumbra_throughput(a, name, paths, idx):
    """lumbra-tool add at 1 and 4 threads (and --before) on `paths`, --index-reps rounds; prints each
    round's ratio and each tool's best and median runs. Returns the best and median MB/s and the
    CPU seconds of the best runs, by (tool, threads)."""
    print(f"\n== indexing, {name} (default budget 200 MB) ==")
    thr, thr_median, cpu = {}, {}, {}
    # Each run --index-reps times, the tools in turn: on a shared host other work takes the cores
    # for a while, so the best run shows what the engine does and the median what the host left.
    tools = [("lumbra", a.tool)] + ([("before", a.before)] if a.before else [])
    runs = {}
    for _ in range(a.index_reps):
        for label, binary in tools:
            for t in (1, 4):
                runs.setdefault((label, t), []).append(lumbra_add(binary, idx(f"thr-{label}-{t}"), paths, threads=t))
    # Each round's own ratio too: a round's runs follow each other, so they share the host's load.
    for label, _ in tools:
        pairs = [r1.index_secs / r4.index_secs for r1, r4 in zip(runs[(label, 1)], runs[(label, 4)])]
        print(f"{label:7} 4/1 by round: " + " ".join(f"{p:.2f}" for p in pairs) +
              f"  (median {statistics.median(pairs):.2f}); 4 threads, s: " +
              " ".join(f"{r.index_secs:.2f}" for r in runs[(label, 4)]))
    for label, _ in tools:
        for t in (1, 4):
            rs = sorted(runs[(label, t)], key=lambda r: r.index_secs)
            r, med = rs[0], rs[len(rs) // 2]
            thr[(label, t)] = r.mb / r.index_secs
            thr_median[(label, t)] = med.mb / med.index_secs
            cpu[(label, t)] = r.cpu_secs
            print(f"{label:7} {t} thread(s): {r.index_secs:6.2f} s  {r.mb / r.index_secs:6.1f} MB/s (median of"
                  f" {len(rs)}: {med.mb / med.index_secs:6.1f})  peak {r.peak_mb:6.0f} MB"
                  f"  cpu {r.cpu_secs:6.2f} s (busy cores {r.cpu_secs / r.secs:4.2f}; user {r.user_secs:5.2f}, sys {r.sys_secs:4.2f},"
                  f" {r.faults} page faults)")
            cpu[(label, t, "user")], cpu[(label, t, "sys")] = r.user_secs, r.sys_secs
            cpu[(label, t, "commit")] = r.commit_cpu
            if r.commit_cpu is not None:
                print(f"{'':7} {'':9}   cpu to the commit {r.commit_cpu:6.2f} s (busy cores {r.commit_cpu / r.index_secs:4.2f})")
    for label, _ in tools:
        who = "" if label == "lumbra" else f" {label}:"
        print(f"{name}{who} 4 threads / 1 thread: best runs {thr[(label, 4)] / thr[(label, 1)]:.2f},"
              f" medians {thr_median[(label, 4)] / thr_median[(label, 1)]:.2f}")
    return thr, thr_median, cpu


def print_commit_cpu_ratio(name, cpu):
    """The 4-thread add's CPU over one thread's, up to the commit, of the best runs (tools that say it)."""
    for label in ("lumbra", "before"):
        one, four = cpu.get((label, 1, "commit")), cpu.get((label, 4, "commit"))
        if one and four:
            print(f"{name} {label}: cpu to the commit, 4 threads / 1 thread: {four / one:.2f}")


def indexing_throughput(a, xapian, en, x3, files, idx, results):
    """Throughput of lumbra at 1 and 4 threads (and of --before) on the English files and on three
    copies of them, FTS5 and Xapian on the English files; returns the FTS5 database and the Xapian
    index for the query runs."""
    thr, thr_median, cpu = lumbra_throughput(a, "1x", [en], idx)
    fts_times = []
    with OnFirstCore():
        for _ in range(a.index_reps):
            db, secs = fts5_index(files, idx("fts5.db"))
            fts_times.append(secs)
    fts_secs = min(fts_times)
    text_mb = sum(os.path.getsize(p) for p in files) / 1e6
    print(f"fts5    1 thread:  {fts_secs:6.2f} s  {text_mb / fts_secs:6.1f} MB/s"
          f" (median of {len(fts_times)}: {text_mb / sorted(fts_times)[len(fts_times) // 2]:6.1f})")
    with OnFirstCore():
        xdb, xap_secs = xapian_index(xapian, files, idx("xapian"))
    print(f"xapian  1 thread:  {xap_secs:6.2f} s  {text_mb / xap_secs:6.1f} MB/s")
    results["scale"] = thr[("lumbra", 4)] / thr[("lumbra", 1)]
    # Work that four threads add over one (shared structures, contention): 1.00 is none, and the
    # scaling is then bounded by the cores the host leaves free, not by the engine.
    print(f"cpu time 4 threads / 1 thread: {cpu[('lumbra', 4)] / cpu[('lumbra', 1)]:.2f}"
          f" (user {cpu[('lumbra', 4, 'user')] / cpu[('lumbra', 1, 'user')]:.2f},"
          f" sys {cpu[('lumbra', 4, 'sys')] / max(cpu[('lumbra', 1, 'sys')], 1e-3):.2f})")
    print_commit_cpu_ratio("1x", cpu)
    results["vs_fts5_4t"] = thr[("lumbra", 4)] / (text_mb / fts_secs)
    thr3, _, cpu3 = lumbra_throughput(a, "3x", [x3], idx)
    print_commit_cpu_ratio("3x", cpu3)
    results["scale_3x"] = thr3[("lumbra", 4)] / thr3[("lumbra", 1)]
    return db, xdb


# One core's loop for host_scaling, timed by itself: pure interpreter work (no memory traffic), or
# random updates of a table (the access pattern of a segment's term table and lists) that fits the
# cache alone (4 MB) or reaches memory (64 MB).
HOST_LOOP = r"""
import sys, time
import numpy as np
kind, seed = sys.argv[1], int(sys.argv[2])
if kind == "cpu":
    x, t = seed, time.perf_counter()
    for _ in range(6_000_000):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
else:
    bits, rounds = (20, 12) if kind == "cache" else (24, 6)
    table = np.zeros(1 << bits, np.int32)
    idx = np.random.default_rng(seed).integers(0, 1 << bits, 1 << 22)
    table[idx] += 1
    t = time.perf_counter()
    for _ in range(rounds):
        table[idx] += 1
print(time.perf_counter() - t)
"""


def host_scaling(rounds=3):
    """What the indexing cores give on this host whatever the engine does: the same loop on the
    first core alone, then one copy on each core at once (processes: nothing shared but the host).
    Work that only computes scales with the cores; work that reaches the cache or memory shares
    them with the other copies and with the other guests, and the engine's threads cannot do better."""
    print("\n== host: the same loop on 1 core and on each of the indexing cores at once ==")
    if len(CORES) < 2:
        print("  needs --cores with two or more cores")
        return
    for kind in ("cpu", "cache", "memory"):
        ratios = []
        for r in range(rounds):
            def run(cores):
                ps = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c", HOST_LOOP, kind, str(i + r)],
                                       stdout=subprocess.PIPE, text=True) for i, c in enumerate(cores)]
                return [float(p.communicate()[0]) for p in ps]
            one = run(CORES[:1])[0]
            ratios.append(len(CORES) * one / statistics.mean(run(CORES)))
        print(f"  {kind:6} loop: {len(CORES)} copies / 1 by round: " + " ".join(f"{x:.2f}" for x in ratios) +
              f"  (median {statistics.median(ratios):.2f} of {len(CORES)})")


def thread_timeline(a, en, idx):
    """Where the cores of a 1- and a 4-thread add sit idle: each thread's CPU and run-queue wait
    (schedstat, in ns) sampled while the add runs, its active span, and the core time nobody used."""
    print("\n== indexing threads over time (schedstat while the add runs) ==")
    for t in (1, 4):
        seen = {}

        def sample(pid, now):
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                return
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/comm") as f:
                        name = f.read().strip()
                    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                        run, wait = (int(x) / 1e9 for x in f.read().split()[:2])
                except (OSError, ValueError):
                    continue
                s = seen.setdefault(tid, {"name": name, "cpu": 0.0, "wait": 0.0, "first": None, "last": None})
                if run > s["cpu"] + 0.0005:
                    s["first"] = now if s["first"] is None else s["first"]
                    s["last"] = now
                s.update(name=name, cpu=run, wait=wait)

        index = idx(f"timeline-{t}")
        try:
            r = lumbra_add(a.tool, index, [en], threads=t, sample=sample)
        finally:
            shutil.rmtree(index, ignore_errors=True)
        busy = sorted(((tid, s) for tid, s in seen.items() if s["cpu"] > 0.01), key=lambda x: x[1]["first"] or 0)
        cpu, wait = sum(s["cpu"] for _, s in busy), sum(s["wait"] for _, s in busy)
        cores = len(CORES[:1] if t == 1 else CORES) or min(t, os.cpu_count())
        wall = r.index_secs
        print(f"{t} thread(s): add {wall:.2f} s, cpu {cpu:.2f} s, run-queue wait {wait:.2f} s,"
              f" core time unused {max(0.0, wall * cores - cpu):.2f} s of {wall * cores:.2f}")
        # Thread names are cut at 15 bytes, so the indexing threads only differ by their tid.
        for tid, s in busy:
            print(f"  {s['name']:15} {tid:>8}  cpu {s['cpu']:5.2f} s  waiting {s['wait']:5.2f} s"
                  f"  active {1000 * (s['first'] or 0):5.0f}-{1000 * (s['last'] or 0):5.0f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--tool", required=True)
    ap.add_argument("--before", help="an older lumbra-tool to compare with")
    ap.add_argument("--work", default=None)
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=3, help="rounds over the indexes for the query times")
    ap.add_argument("--cores", default="", help="cores for the indexing runs and (the first) the timed searches, as taskset takes them (9-12)")
    ap.add_argument("--index-reps", type=int, default=3, help="runs of each indexing throughput measure")
    ap.add_argument("--names", type=int, default=1_000_000, help="name documents for the segment count; 0: none")
    ap.add_argument("--queries-only", action="store_true", help="only the query latencies (no indexing or memory runs)")
    ap.add_argument("--instructions", action="store_true", help="with the query latencies: instructions per search on every index (callgrind)")
    ap.add_argument("--search-threads", default="", help="pool sizes (2,4) to time the 4- and 8-segment searches on, beside the in-order rows")
    ap.add_argument("--gap-us", type=int, default=0, help="also time the merged index and the pools with this idle time before each search "
                         "(the pool's threads asleep once it is past their 50 us watch)")
    ap.add_argument("--pool-cores", default="", help="cores for the searches on a pool (default: --cores)")
    ap.add_argument("--indexing-only", action="store_true", help="only the indexing throughput (no memory, segment or query runs)")
    ap.add_argument("--timeline", action="store_true", help="after the indexing throughput: each indexing thread's CPU over a 1- and a 4-thread add")
    ap.add_argument("--host-check", action="store_true", help="after the indexing throughput: how a CPU-only, a cache-bound and a memory-bound loop "
                         "scale from the first of --cores to all of them (numpy)")
    a = ap.parse_args()
    CORES[:] = parse_cores(a.cores)
    POOL_CORES[:] = parse_cores(a.pool_cores)
    a.search_threads = [int(t) for t in filter(None, a.search_threads.split(","))]
    try:
        import xapian
    except ImportError:
        raise SystemExit("python3-xapian is missing: apt-get install python3-xapian, run with /usr/bin/python3")
    meter = host_steal.Meter()
    work = a.work or tempfile.mkdtemp(prefix="lumbra-scale-")
    os.makedirs(work, exist_ok=True)
    en = os.path.join(os.path.abspath(a.corpus), "en")
    x3 = os.path.join(work, "x3")
    if not os.path.isdir(x3):
        os.makedirs(x3)
        for i in range(3):
            subprocess.run(["cp", "-al", en, os.path.join(x3, f"copy{i}")], check=True)
    files = text_files(en)
    print(f"corpus: {len(files)} English files; 3x: three hard-linked copies; work dir {work}")
    print(f"load at start: {os.getloadavg()[0]:.1f} (15 cores)")
    results = {}
    idx = lambda name: os.path.join(work, name)  # noqa: E731

    if a.queries_only:
        db, _ = fts5_index(files, idx("fts5.db"))
        xdb, _ = xapian_index(xapian, files, idx("xapian"))
        query_bench(a, work, en, files, xapian, xdb, db, results)
        print("\n== targets ==")
        for name, v, target, ok in query_targets(results):
            print(f"  {name:46} {v:8.2f}  target {target:15} {'met' if ok else 'NOT met'}")
        print(f"  answers identical: {results['same']}")
        print(f"host steal over the run: {meter.share():.1f}% of busy CPU time; load at end {os.getloadavg()[0]:.1f}")
        return

    db, xdb = indexing_throughput(a, xapian, en, x3, files, idx, results)
    if a.timeline:
        thread_timeline(a, en, idx)
    if a.host_check:
        host_scaling()
    if a.indexing_only:
        print(f"host steal over the run: {meter.share():.1f}% of busy CPU time; load at end {os.getloadavg()[0]:.1f}")
        return

    # ---- memory ----
    print("\n== peak RSS (VmHWM) of lumbra-tool add, merges awaited ==")
    worst = 0.0
    for corpus_name, paths in (("1x", [en]), ("3x", [x3])):
        for budget in (50, 200, 800):
            for t in (1, 4):
                if budget / t < 15:
                    r = Run([a.tool, "add", idx("mem"), "--threads", str(t), "--budget", str(budget), en])
                    print(f"{corpus_name} budget {budget:3} MB {t} threads: refused: {r.err.strip()[:100]}")
                    continue
                r = lumbra_add(a.tool, idx("mem"), paths, threads=t, budget=budget)
                most = max((s for _, s in r.samples), default=0)
                ratio = r.peak_mb / budget
                worst = max(worst, ratio)
                print(f"{corpus_name} budget {budget:3} MB {t} threads: peak {r.peak_mb:6.0f} MB ({ratio:4.2f}x budget)"
                      f"  segments at most {most} (files on disk), committed at the end {committed_segments(a.tool, idx('mem'))}")
        if a.before:
            r = lumbra_add(a.before, idx("mem-before"), paths, threads=1)
            print(f"{corpus_name} before, 1 thread (200 MB): peak {r.peak_mb:6.0f} MB")
    results["mem"] = worst

    print("\n== segment count over time, 3x, budget 200 MB, 4 threads ==")
    r = lumbra_add(a.tool, idx("seg"), [x3], threads=4, budget=200)
    trace = r.samples[:: max(1, len(r.samples) // 15)]
    print("  " + "  ".join(f"{t:.1f}s:{n}" for t, n in trace))
    results["segments"] = max((n for _, n in r.samples), default=0)
    print(f"  at most {results['segments']} segments (files on disk, merges in flight included);"
          f" {committed_segments(a.tool, idx('seg'))} committed at the end")

    if a.names:
        print(f"\n== segment count over time, {a.names:,} short names, a commit every 1000 (1 thread) or 2000 (2) ==")
        results["names"] = 0
        for every, threads in ((1000, 1), (2000, 2)):
            trace, most, p50, p99, worst, secs = names_segments(a.tool, idx("names"), a.names, every, threads)
            results["names"] = max(results["names"], most)
            step = trace[:: max(1, len(trace) // 12)]
            print(f"  {threads} thread(s), {secs:.1f} s: " + "  ".join(f"{t:.0f}s:{n}" for t, n in step))
            print(f"    at most {most} committed (after each commit); commits p50 {p50:.0f} ms, p99 {p99:.0f} ms,"
                  f" max {worst:.0f} ms")

    print("\n== commit time as segments accumulate (one small add per commit, no merges) ==")
    small = files[:40]
    shutil.rmtree(idx("commits"), ignore_errors=True)
    tool(a.tool, "create", idx("commits"))
    commit_times = []
    for i in range(40):
        r = lumbra_add(a.tool, idx("commits"), small, no_merge=True, fresh=False)
        commit_times.append(r.index_secs)
    print("  " + "  ".join(f"{n + 1}:{commit_times[n] * 1000:.0f}ms" for n in (0, 4, 9, 19, 29, 39)))
    results["commit_growth"] = statistics.median(commit_times[-5:]) / statistics.median(commit_times[:5])

    query_bench(a, work, en, files, xapian, xdb, db, results)

    print("\n== targets ==")
    rows = [
        ("peak RSS / budget (worst)", results["mem"], "<= 1.20", results["mem"] <= 1.2),
        ("segments during bulk indexing (3x)", results["segments"], "<= 20", results["segments"] <= 20),
    ] + ([("segments committed, 1M-name index", results["names"], "<= 20", results["names"] <= 20)]
         if "names" in results else []) + [
        ("commit time, last 5 / first 5 of 40 segments", results["commit_growth"], "~1 (no growth)",
         results["commit_growth"] < 1.5),
        *query_targets(results),
        ("4 threads / 1 thread indexing", results["scale"], ">= 3.5", results["scale"] >= 3.5),
        ("4 threads / 1 thread indexing, 3x", results["scale_3x"], ">= 3.5", results["scale_3x"] >= 3.5),
        ("lumbra 4 threads / FTS5 indexing", results["vs_fts5_4t"], ">= 3", results["vs_fts5_4t"] >= 3),
    ]
    for name, v, target, ok in rows:
        print(f"  {name:46} {v:8.2f}  target {target:15} {'met' if ok else 'NOT met'}")
    print(f"  answers identical: {results['same']}")
    print(f"host steal over the run: {meter.share():.1f}% of busy CPU time; load at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
