#!/usr/bin/env python3
"""Mutated PDFs through the OCR's PDF helper, as the program calls it: each input is listed
("enumerate") and its first units rendered ("render"), each call a child process with a time
limit. Counts how the helper ended; fails when an answer is malformed or names no OCR error.
A crash or a kill of the helper is what the program turns into an OCR_IMAGE unit error.
    scripts/pdf-helper-fuzz.py BIN_DIR RUNS [SEED_DIR]"""
import os, random, signal, struct, subprocess, sys
from collections import Counter

bin_dir, runs = sys.argv[1], int(sys.argv[2])
seed_dir = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(__file__), "..", "src/ocr/fuzz/seeds/fuzz_ocr_pdf")
helper = os.path.join(bin_dir, "vornix-pdf-render")
seeds = [open(os.path.join(seed_dir, f), "rb").read() for f in sorted(os.listdir(seed_dir))]
rng = random.Random(27)

def text(b): return struct.pack("<Q", len(b)) + b

def mutate(data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.random()
        if op < 0.5 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op < 0.7 and data:
            i = rng.randrange(len(data)); del data[i:i + rng.randint(1, 64)]
        elif op < 0.9 and data:
            i, j = rng.randrange(len(data)), rng.randrange(len(data))
            data[i:i] = data[j:j + rng.randint(1, 256)]
        else:
            data = data[:rng.randrange(len(data) + 1)]
    return bytes(data)

def call(mode, request):
    try:
        p = subprocess.run([helper, mode], input=request, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return "timeout", None
    if p.returncode < 0:
        return "signal " + signal.Signals(-p.returncode).name, None
    if p.returncode != 0:
        return "exit %d" % p.returncode, None
    return "answered", p.stdout

def entries(body):
    # u32 page count, u32 n, then n entries; only the fields needed to render again.
    pages, n = struct.unpack_from("<II", body, 0)
    off, out = 8, []
    for _ in range(n):
        start = off
        for _ in range(2):
            (k,) = struct.unpack_from("<Q", body, off); off += 8 + k
        has = body[off]; off += 1
        if has:
            (m,) = struct.unpack_from("<I", body, off); off += 4 + 4 * m
        has = body[off]; off += 1
        if has:
            (k,) = struct.unpack_from("<Q", body, off); off += 8 + k
        off += 12
        out.append(body[start:off])
    if off != len(body):
        raise ValueError("trailing bytes")
    return out

outcomes, bad = Counter(), 0
for i in range(runs):
    pdf = mutate(rng.choice(seeds))
    how, answer = call("enumerate", b"\0" + text(b"Hello") + pdf)
    outcomes["enumerate " + how] += 1
    if answer is None:
        continue
    try:
        if answer[0] == 0:
            (k,) = struct.unpack_from("<Q", answer, 1)
            if not answer[9:9 + k].startswith(b"OCR_"):
                raise ValueError("error without a code: %r" % answer[9:9 + k])
            continue
        units = entries(answer[1:])
    except (ValueError, struct.error, IndexError) as e:
        bad += 1
        print("malformed enumerate answer (input %d): %s" % (i, e))
        continue
    for entry in units[:3]:
        how, answer = call("render", entry + pdf)
        outcomes["render " + how] += 1
        if answer is not None and (not answer or (answer[0] == 0 and b"OCR_" not in answer[:64])):
            bad += 1
            print("malformed render answer (input %d)" % i)

for k, v in sorted(outcomes.items()):
    print("%-28s %d" % (k, v))
print("pdf-helper-fuzz: %d inputs, %d malformed answers" % (runs, bad))
sys.exit(1 if bad else 0)
