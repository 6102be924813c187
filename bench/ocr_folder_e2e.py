#!/usr/bin/env python3
"""The program's OCR of a folder of 200 pictures, through the running program: OCR switched on,
the folder added with add_scan_directory, the wall time until every picture has its OCR document
and its full-text work is done, and the program's peak RSS (VmHWM). The folder holds the 20
English and 20 Chinese A4 pages of bench/ocr_vs_tesseract.sh (its work directory, PAGES_DIR) and
160 smaller pictures of other lines of the same texts, beside the English pages' texts as
plain text files (the control: a word search cannot find in its text file, a stop word or a
single character, is not held against the picture), and the English pictures of
scripts/ocr-check.sh beside text files of their words (made by the last build's vornix-ocr).
Each build runs in a fresh scratch root, one after the other in one run, pinned to the same cores
(CORES, default 0-3); a build given as NAME=DIR:N runs with config.ocr_inference_threads N. Every
word of the English pages and check pictures is searched with search_files after each run and
must find its picture.
  bench/ocr_folder_e2e.py WORK_DIR PAGES_DIR NAME=BIN_DIR[:THREADS] [NAME=BIN_DIR[:THREADS] ...]"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

WORK, PAGES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
BUILDS = sys.argv[3:]
CORES = os.environ.get("CORES", "0-3")
FONTS = {"en": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "zh": "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"}
LIB = os.path.join(WORK, "lib")
fails = 0


def check(name, ok, detail=""):
    global fails
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else f": {str(detail)[:300]}"), flush=True)
    fails += 0 if ok else 1


def make_folder(bin_dir):
    shutil.rmtree(LIB, ignore_errors=True)
    os.makedirs(LIB)
    check_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "ocr-check.sh")
    r = subprocess.run(["bash", check_script, bin_dir], env=dict(os.environ, OCR_CHECK_PICTURES=LIB),
                       capture_output=True, text=True)
    check("ocr-check.sh reads its pictures", r.returncode == 0, r.stdout[-300:])
    checked = len([f for f in os.listdir(LIB) if f.startswith("check-") and not f.endswith(".txt")])
    for lang in ("en", "zh"):
        for i in range(20):
            shutil.copy(os.path.join(PAGES, f"{lang}{i:02d}.png"), os.path.join(LIB, f"page-{lang}{i:02d}.png"))
    for i in range(20):
        shutil.copy(os.path.join(PAGES, f"en{i:02d}.txt"), os.path.join(LIB, f"text-en{i:02d}.txt"))
    n = 0
    for lang in ("en", "zh"):
        lines = [l for i in range(20) for l in open(os.path.join(PAGES, f"{lang}{i:02d}.txt")).read().split("\n") if l]
        for k in range(80):
            body = "\n".join(lines[(k * 7) % len(lines):][:6])
            size = 14 + (k % 4) * 2
            subprocess.run(["convert", "-size", "1200x420", "xc:white", "-font", FONTS[lang], "-pointsize", str(size),
                            "-fill", "black", "-annotate", "+40+60", body, "-type", "Grayscale",
                            os.path.join(LIB, f"note-{lang}{k:02d}.png")], check=True)
            n += 1
    return 40 + n + checked


def run(build, pictures, search):
    name, _, rest = build.partition("=")
    bin_dir, _, threads = rest.partition(":")
    root = os.path.join(WORK, f"root-{len(os.listdir(WORK))}")
    vxbridge.make_root(os.path.abspath(bin_dir), root)
    db = os.path.join(root, "data", "vornix.db")
    p, br = vxbridge.start_program(root, wrap=("taskset", "-c", CORES))
    if threads:
        vxbridge.stop_program(p)
        with sqlite3.connect(db) as c:
            c.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('config.ocr_inference_threads', ?)", (threads,))
        p, br = vxbridge.start_program(root, wrap=("taskset", "-c", CORES))
    try:
        ok, r = br.invoke("set_ocr_enabled", {"enabled": True})
        check(f"{name}: OCR on", ok, r)
        t0 = time.monotonic()
        ok, r = br.invoke("add_scan_directory", {"path": LIB})
        check(f"{name}: add_scan_directory", ok, r)
        done = None
        while time.monotonic() - t0 < 1800:
            q = vxbridge.read_only_query(
                db, "SELECT (SELECT count(*) FROM ocr_documents WHERE status IN ('success','failed')),"
                    " (SELECT count(*) FROM file_fts_tasks WHERE status NOT IN ('done','failed'))")
            if q and q[0][0] >= pictures and q[0][1] == 0:
                done = time.monotonic() - t0
                break
            time.sleep(0.25)
        rss = vxbridge.peak_rss_mb(p.pid)
        statuses = vxbridge.read_only_query(db, "SELECT status, count(*) FROM ocr_documents GROUP BY status")
        check(f"{name}: every picture recognised", done is not None and statuses == [("success", pictures)], statuses)
        load = open("/proc/loadavg").read().split()[:3]
        print(f"      {name}: {pictures} pictures in {done or 0:.1f} s, peak RSS {rss:.0f} MB, load {' '.join(load)}",
              flush=True)
        if search:
            search_every_word(br)
        return name, done, rss
    finally:
        vxbridge.stop_program(p)


def search_every_word(br):
    pictures = [(f"page-en{i:02d}.png", f"text-en{i:02d}.txt") for i in range(20)]
    pictures += sorted((f, os.path.splitext(f)[0] + ".txt") for f in os.listdir(LIB)
                       if f.startswith("check-") and not f.endswith(".txt"))
    missing = {"page": [], "check": []}
    words = {"page": 0, "check": 0}
    uncounted = 0
    for filename, textfile in pictures:
        kind = "check" if filename.startswith("check-") else "page"
        text = open(os.path.join(LIB, textfile)).read()
        for w in sorted(set(re.findall(r"[A-Za-z0-9]+", text))):
            ok, r = br.invoke("search_files", {"query": w, "page": 1, "pageSize": 300})
            found = {x["filename"] for x in r[0]} if ok else set()
            if textfile not in found:
                uncounted += 1
                continue
            words[kind] += 1
            if filename not in found:
                missing[kind].append(f"{w}@{filename}")
    print(f"      {uncounted} words search finds in no text file either (stop words, single characters)")
    for kind, what in (("check", "ocr-check.sh pictures"), ("page", "English pages")):
        check(f"search_files finds every word of the {what} on its picture ({words[kind]} words)", not missing[kind],
              f"{len(missing[kind])} missing: {' '.join(missing[kind])}")


def main():
    os.makedirs(WORK, exist_ok=True)
    pictures = make_folder(os.path.abspath(BUILDS[-1].partition("=")[2].partition(":")[0]))
    results = [run(b, pictures, search=True) for b in BUILDS]
    print(f"{'build':28} {'wall s':>8} {'peak RSS MB':>12}")
    for name, done, rss in results:
        print(f"{name:28} {done or 0:8.1f} {rss:12.0f}")
    print(f"cores {CORES}; {fails} failed")
    sys.exit(1 if fails else 0)


if __name__ == "__main__":
    main()
