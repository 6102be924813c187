#!/usr/bin/env python3
"""Kills during the full-text task phase, through the running program.

    bench/fts_task_kill_e2e.py BIN_DIR WORK_DIR [--files N] [--kills K]

A tree of N files (empty texts, short and empty files read by name only, and notes with a word in
them, half the tree) is added to a fresh program, which is killed with SIGKILL K times while its
tasks settle (each kill a share of the way through the tasks the last one left) and started
again. After each kill: no task is 'done' with its name shown without its document in the index
(the committed documents are at least those rows; a file read by name only is queued 'done'
before its name is shown), and no note is 'done' without a committed document holding its word
(the word's document count is at least the notes done). At the end: every task 'done', one live
document per active file, the notes' word in every note (the term's document count also holds
replaced documents not yet merged away).
One line per check; exits 1 when a check fails. Pin it with `taskset -c CORES`.
"""
import argparse
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

WORDS = "river stone lantern quiet harbor maple copper meadow signal window orbit velvet".split()


def make_tree(lib, n):
    """Answers how many notes (files with the word) it wrote."""
    kinds = (".txt", ".md", ".bin", ".md")
    notes = 0
    for i in range(n):
        d = os.path.join(lib, WORDS[i % len(WORDS)], WORDS[(i // len(WORDS)) % len(WORDS)])
        os.makedirs(d, exist_ok=True)
        ext = kinds[i % len(kinds)]
        with open(os.path.join(d, f"{WORDS[(i * 7) % len(WORDS)]}-{i}{ext}"), "wb") as f:
            if ext == ".md":
                f.write(b"a note about zanzibar\n")
                notes += 1
            elif ext == ".bin" and i % 8 == 2:
                f.write(b"\x89PNG\r\n\x1a\n" + bytes(range(32)))
    return notes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("work")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--kills", type=int, default=3)
    a = ap.parse_args()
    root, lib = os.path.join(a.work, "root"), os.path.join(a.work, "lib")
    shutil.rmtree(a.work, ignore_errors=True)
    notes = make_tree(lib, a.files)
    vxbridge.make_root(a.bin_dir, root)
    db, fts = os.path.join(root, "data", "vornix.db"), os.path.join(root, "data", "fts")
    tool = os.path.join(root, "lumbra-tool")
    check = vxbridge.Checks()

    def q(sql, params=()):
        return vxbridge.read_only_query(db, sql, params)

    def doc_count():
        out = subprocess.run([tool, "stats", fts], capture_output=True, text=True)
        m = re.search(r"(\d+) documents", out.stdout + out.stderr)
        return int(m.group(1)) if m else -1

    def word_docs():
        out = subprocess.run([tool, "postings", fts, "content_en", "zanzibar"], capture_output=True, text=True).stdout
        m = re.match(r"doc_freq (\d+)", out)
        return int(m.group(1)) if m else 0

    def notes_done():
        return q("SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.status = 'done' "
                 "AND f.extension = 'md'")[0][0]

    def shown():
        return q("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done' AND metadata_visible_at IS NOT NULL")[0][0]

    def statuses():
        try:
            return dict(q("SELECT status, COUNT(*) FROM file_fts_tasks GROUP BY status"))
        except sqlite3.Error:
            return {}

    p, br = vxbridge.start_program(root)
    ok, r = br.invoke("add_scan_directory", {"path": lib})
    check("add_scan_directory answers", ok, r)
    done = 0
    for k in range(1, a.kills + 1):
        # Each kill lands a share of the way through what the last one left, so that commits of
        # many thousand files cannot carry the phase past the later kills between two polls.
        share = 1 / (a.kills - k + 2)
        deadline = time.monotonic() + 600
        st = {}
        while time.monotonic() < deadline:
            st = statuses()
            total = sum(st.values())
            if total >= a.files and shown() >= done + share * (total - done):
                break
            time.sleep(0.01)
        p.send_signal(signal.SIGKILL)
        p.wait()
        st, done, texts = statuses(), shown(), notes_done()
        docs, with_word = max(doc_count(), 0), word_docs()
        print(f"kill {k} at {st}, {done} done and shown: {docs} documents committed; "
              f"{texts} of {notes} notes done, {with_word} documents with their word")
        check(f"kill {k}: tasks were still open", sum(v for s, v in st.items() if s != "done") > 0, st)
        check(f"kill {k}: no task is done without its document", done <= docs, (st, done, docs))
        check(f"kill {k}: notes were still open", texts < notes, texts)
        check(f"kill {k}: no note is done without its text committed", texts <= with_word, (texts, with_word))
        p, br = vxbridge.start_program(root)
    waited, _ = vxbridge.wait_indexed(db, a.files, limit=900)
    check("every task is done after the restarts", waited is not None, statuses())
    st = statuses()
    check("every file_fts_tasks row is 'done'", set(st) == {"done"}, st)
    active = q("SELECT COUNT(*) FROM files WHERE status = 'active'")[0][0]
    vxbridge.stop_program(p)
    docs = doc_count()
    check(f"one document per active file ({active})", docs == active == a.files, docs)
    check(f"the notes' word is in every note ({notes})", word_docs() >= notes, word_docs())
    check.exit()


if __name__ == "__main__":
    main()
