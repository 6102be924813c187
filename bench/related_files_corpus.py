#!/usr/bin/env python3
"""Content-related files on real text, through the running program.

    bench/related_files_corpus.py BIN_DIR ROOT CORPUS_DIR [CALLS] [ANSWERS]

The first run makes a runtime root ROOT (the build's files hard-linked), adds CORPUS_DIR (for
example the output of `make-corpus.sh`) and waits until it is indexed; later runs on the same ROOT
link the build of BIN_DIR in and measure again, so two builds can be alternated on one index.
After 20 s of quiet, CALLS calls (default 300) of `get_related_files` in content mode on one
kept-alive bridge connection, each for a different file picked with a fixed seed, and prints
p50/p90/max in milliseconds. ANSWERS, when given, receives every [file id, answer] pair as JSON.
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import (KeptAlive, link_dictionaries, make_root, read_only_query, start_program,  # noqa: E402
                      stop_program, wait_indexed)

BIN, ROOT, CORPUS = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
CALLS = int(sys.argv[4]) if len(sys.argv) > 4 else 300
ANSWERS = sys.argv[5] if len(sys.argv) > 5 else None
DB = os.path.join(ROOT, "data", "vornix.db")


def main():
    fresh = not os.path.exists(DB)
    if fresh:
        make_root(BIN, ROOT)
        link_dictionaries(BIN, ROOT)
    else:
        subprocess.run(["cp", "-al", "--remove-destination", os.path.join(BIN, "."), ROOT], check=True)
    env = dict(os.environ, VORNIX_LOG="info", XDG_DATA_HOME=os.path.join(ROOT, "xdg"))
    proc, bridge = start_program(ROOT, env)
    try:
        if fresh:
            ok, answer = bridge.invoke("add_scan_directory", {"path": CORPUS})
            if not ok:
                raise SystemExit(f"add_scan_directory: {answer}")
            while not bridge.invoke("scan_all_directories", {})[0]:
                time.sleep(1)
            files = sum(len(names) for _, _, names in os.walk(CORPUS))
            took, indexed = wait_indexed(DB, files - 10)
            if took is None:
                raise SystemExit("the corpus was not indexed in time")
            print(f"indexed {indexed} files in {took:.0f} s", flush=True)
        time.sleep(20)
        ids = [r[0] for r in read_only_query(DB, "SELECT id FROM files WHERE status='active' ORDER BY id")]
        picked = random.Random(7).sample(ids, min(CALLS, len(ids)))
        client = KeptAlive(bridge)
        ms, answers, empty = [], [], 0
        for file_id in picked:
            t0 = time.perf_counter()
            ok, answer = client.invoke("get_related_files", {"fileId": file_id, "mode": "content_related"})
            ms.append((time.perf_counter() - t0) * 1000)
            if not ok:
                raise SystemExit(f"get_related_files {file_id}: {answer}")
            empty += not answer
            answers.append([file_id, answer])
        if ANSWERS:
            with open(ANSWERS, "w") as f:
                json.dump(answers, f, ensure_ascii=False)
        ms.sort()
        load = os.getloadavg()[0]
        print(f"{len(ids)} files, {len(ms)} calls: p50 {statistics.median(ms):.1f} ms, "
              f"p90 {ms[int(len(ms) * 0.9)]:.1f} ms, max {ms[-1]:.1f} ms, {empty} empty answers, load {load:.1f}")
    finally:
        stop_program(proc)


if __name__ == "__main__":
    main()
