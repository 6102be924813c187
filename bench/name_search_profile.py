#!/usr/bin/env python3
"""Where a name-only search's instructions go, in process, by stage (callgrind).

    bench/name_search_profile.py BENCH_BIN INDEXED_ROOT [--work DIR] [--queries N] [--cores LIST]

INDEXED_ROOT is a runtime root the program indexed (name_search_e2e.py leaves one under
WORK/FILES/indexed); its data is copied to WORK (default /var/tmp/name-search-profile), so the
shared one is never opened for writing. BENCH_BIN is bench_search_files. N file names of the
database (default 40, every 997th active file) are the queries; `bench_search_files names` runs
one warm-up round and one timed round of 20 of them under callgrind, pinned to CORES (default
4-7). Instructions per query, over every thread: the engine (both segments: the pruned union, its
postings reads and the recency top's callback, the scorers' set-up), the candidate rows (looked
up in the name table as the program does; read from `files` with VORNIX_BENCH_ROWS=1), the
re-rank's name features and the page rows. Instruction counts do not move with the machine's
load, so two builds can be set side by side on a busy machine; the threads run one at a time under callgrind, so a bound that one
segment's walk hands the other may arrive earlier or later than on real cores.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

# (stage, regex on callgrind_annotate's inclusive lines): the largest match is the stage's figure.
INCLUSIVE = [
    ("engine, every segment and part", r"RecencyBoostCollector::collect_range\("),
    ("  pruned union with its postings", r"max_score\.cpp:lumbra::query::max_score_union\(std::span"),
    ("  recency top callback", r"std_function\.h:std::_Function_handler<float \(unsigned int, float\), tessaro_lib::scanner::indexer::RecencyBoostCollector"),
    ("  scorers' set-up", r"boolean_query\.cpp:lumbra::query::\(anonymous namespace\)::plain_terms"),
    ("query weights", r"boolean_query\.cpp:lumbra::query::BooleanQuery::weight\("),
    ("merge of the two tops", r"RecencyBoostCollector::merge_fruits"),
    ("candidate rows of files (all ranges)", r"database\.cpp:tessaro_lib::database::for_each_active_file_by_ids\(std::vector"),
    ("  or their look-ups in the name table", r"name_table\.cpp:tessaro_lib::database::NameSnapshot::find_from\("),
    ("name features of the re-rank", r"search_terms\.cpp:tessaro_lib::scanner::indexer::name_match_features"),
    ("page rows", r"files\.cpp:tessaro_lib::scanner::query::get_files_by_ids_pooled"),
]
# Exclusive lines: the postings' own decoding and seeking inside the union.
POSTINGS = r"lumbra/(src/postings/|bitpack/)|StoredTermPostings::|lumbra::postings::|lumbra::bitpack::"


def count(s):
    return int(s.replace(",", ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_bin")
    ap.add_argument("indexed_root")
    ap.add_argument("--work", default="/var/tmp/name-search-profile")
    ap.add_argument("--queries", type=int, default=40)
    ap.add_argument("--cores", default="4-7")
    a = ap.parse_args()
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        sys.exit("valgrind (callgrind) is needed")
    root = os.path.join(a.work, "root")
    if not os.path.exists(os.path.join(root, "data", "vornix.db")):
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(os.path.join(a.indexed_root, "data"), os.path.join(root, "data"))
    names = [r[0] for r in vxbridge.read_only_query(
        os.path.join(root, "data", "vornix.db"),
        "SELECT filename FROM files WHERE id % 997 = 0 ORDER BY id LIMIT ?", (a.queries,))]
    if len(names) < 20:
        sys.exit("fewer than 20 files in the database")
    words = os.path.join(a.work, "queries.txt")
    with open(words, "w", encoding="utf-8") as f:
        f.write("\n".join(names) + "\n")
    out = os.path.join(a.work, "callgrind.out")
    run = subprocess.run(["taskset", "-c", a.cores, "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                          a.bench_bin, "names", root, "0", words, "1"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stdout + run.stderr)
    # Times under callgrind mean nothing; the hit count shows the searches found what they should.
    print(next((l for l in run.stdout.splitlines() if l.startswith("name_only")), run.stdout.strip()))
    queries = 40  # round 0 and round 1 of 20 queries each
    inc = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    exc = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    line = re.compile(r"^\s*([0-9,]+) \(\s*[0-9.]+%\)\s+(\S.*)$")

    def best(lines, pattern):
        rx, top = re.compile(pattern), 0
        for l in lines:
            m = line.match(l)
            if m and rx.search(m.group(2)):
                top = max(top, count(m.group(1)))
        return top

    def total(lines, pattern):
        rx, s = re.compile(pattern), 0
        for l in lines:
            m = line.match(l)
            if m and not m.group(2).startswith("=>") and rx.search(m.group(2)):
                s += count(m.group(1))
        return s

    print(f"{'stage':40s} {'M instr / query':>16s}")
    figures = {}
    for name, pattern in INCLUSIVE:
        figures[name] = best(inc, pattern) / queries / 1e6
        print(f"{name:40s} {figures[name]:16.2f}")
    postings = total(exc, POSTINGS) / queries / 1e6
    print(f"{'  postings decoding and seeks (own)':40s} {postings:16.2f}")
    union = figures["  pruned union with its postings"]
    print(f"{'  union loop and scoring (own)':40s} {union - postings - figures['  recency top callback']:16.2f}")


if __name__ == "__main__":
    main()
