#!/usr/bin/env python3
"""Seconds from switching OCR on to a picture-only word found by search_files, through the
running program, and where they go. Two orders per round, each in a fresh scratch root:
  on-then-add   OCR is switched on, then a folder with one rendered PNG is added (the picture's
                native full-text work runs first);
  add-then-on   the folder is added and its native text settled before OCR is switched on.
The breakdown comes from the program's log (VORNIX_OCR_TIMING=1): native text committed,
model loaded, picture recognised, document stored, projection committed, word found.
  bench/ocr_latency.py BIN_DIR WORK_DIR [ROUNDS]"""
import datetime
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORD = "walrus"


def log_times(root):
    """(timestamp, line) of the program's log lines, as seconds since the epoch."""
    out = []
    for path in sorted(glob.glob(os.path.join(root, "logs", "*.log"))):
        for line in open(path, errors="replace"):
            m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)\+0000", line)
            if m:
                t = datetime.datetime.strptime(m.group(1)[:26], "%Y-%m-%dT%H:%M:%S.%f")
                out.append((t.replace(tzinfo=datetime.timezone.utc).timestamp(), line))
    return out


def first_after(lines, t0, needle):
    for t, line in lines:
        if t >= t0 and needle in line:
            return t, line
    return None, None


def one(order, n):
    root, lib = os.path.join(WORK, f"{order}-{n}", "root"), os.path.join(WORK, f"{order}-{n}", "lib")
    shutil.rmtree(os.path.dirname(root), ignore_errors=True)
    os.makedirs(lib)
    vxbridge.make_root(BIN, root)
    subprocess.run(["/usr/bin/convert", "-size", "1400x300", "xc:white", "-font", FONT, "-pointsize", "48", "-fill",
                    "black", "-annotate", "+40+120", f"the quixotic {WORD} ledger", os.path.join(lib, "scan.png")],
                   check=True)
    env = dict(os.environ, VORNIX_LOG="debug", VORNIX_OCR_TIMING="1")
    p, b = vxbridge.start_program(root, env=env)
    db = os.path.join(root, "data", "vornix.db")
    try:
        if order == "add-then-on":
            b.invoke("add_scan_directory", {"path": lib})
            if vxbridge.wait_indexed(db, 1, 300)[0] is None:
                return None
            time.sleep(1)
        t0 = time.time()
        b.invoke("set_ocr_enabled", {"enabled": True})
        if order == "on-then-add":
            b.invoke("add_scan_directory", {"path": lib})
        found = None
        while time.time() - t0 < 300:
            ok, ans = b.invoke("search_files", {"query": WORD, "page": 1, "pageSize": 20})
            if ok and "scan.png" in json.dumps(ans):
                found = time.time()
                break
            time.sleep(0.05)
    finally:
        vxbridge.stop_program(p)
    if found is None:
        return None
    lines = log_times(root)
    native, _ = first_after(lines, t0 if order == "on-then-add" else 0, "[FTS] Batched and saved")
    model, mline = first_after(lines, t0, '"kind":"model_load"')
    image, iline = first_after(lines, t0, '"kind":"image"')
    stored, _ = first_after(lines, t0, "[OCR] Document recognised")
    projected, _ = first_after(lines, stored or t0, "[FTS] Batched and saved")
    load_s = json.loads(mline.split("ocr_timing: ", 1)[1])["total_us"] / 1e6 if mline else None
    rec_s = json.loads(iline.split("ocr_timing: ", 1)[1])["total_us"] / 1e6 if iline else None

    def rel(t):
        return None if t is None else t - t0
    return {"found": found - t0, "native_committed": rel(native) if order == "on-then-add" else None,
            "model_loaded": rel(model), "load_s": load_s, "recognised": rel(image), "rec_s": rec_s,
            "stored": rel(stored), "projection_committed": rel(projected)}


def fmt(v):
    return "-" if v is None else f"{v:6.2f}"


def main():
    os.makedirs(WORK, exist_ok=True)
    cols = ["found", "native_committed", "model_loaded", "load_s", "recognised", "rec_s", "stored",
            "projection_committed"]
    print("order        round " + " ".join(f"{c:>9.9}" for c in cols), flush=True)
    for n in range(ROUNDS):
        for order in ("on-then-add", "add-then-on"):
            r = one(order, n)
            if r is None:
                print(f"{order:12} {n:5} not found", flush=True)
                continue
            print(f"{order:12} {n:5} " + " ".join(f"{fmt(r[c]):>9}" for c in cols), flush=True)
            shutil.rmtree(os.path.join(WORK, f"{order}-{n}"), ignore_errors=True)
    print(f"load average: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
