#!/usr/bin/env python3
"""The file scope's cost on a text preview and on /local-file: BEFORE_BIN (a build without the
scope) and AFTER_BIN run side by side on the same managed folder, and the same N calls of each
kind go to both in alternating rounds over kept-alive connections. Prints the median and mean
time per call and the difference.
    bench/file_scope_cost.py BEFORE_BIN AFTER_BIN [N]"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

from file_scope_e2e import Program, private_root

ROUNDS = 10


def timed_calls(conn, n, request):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        status = request(conn)
        out.append(time.perf_counter() - t)
        assert status == 200, status
    return out


def main():
    before_bin, after_bin = (os.path.abspath(a) for a in sys.argv[1:3])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    scratch = "/tmp/vx47-cost-%d" % os.getpid()
    shutil.rmtree(scratch, ignore_errors=True)
    lib = os.path.join(scratch, "lib", "notes", "2026")
    os.makedirs(lib)
    path = os.path.join(lib, "note.txt")
    with open(path, "w") as f:
        f.write("A short note of about two kilobytes. " * 55 + "\n")
    progs = {}
    for name, bin_dir in (("before", before_bin), ("after", after_bin)):
        root, home = os.path.join(scratch, name), os.path.join(scratch, name + "-home")
        os.makedirs(home)
        private_root(bin_dir, root)
        p = Program(root, home)
        ok, ans = p.bridge.invoke("add_scan_directory", {"path": os.path.join(scratch, "lib")})
        assert ok, ans
        progs[name] = (p, p.session(p.url()))
    time.sleep(3)  # the first scan of one file settles

    def preview(p):
        body = json.dumps({"path": path})
        headers = {"X-Vornix-Token": p.bridge.token, "Content-Type": "application/json"}

        def call(conn):
            conn.request("POST", "/invoke/read_text_preview_smart", body=body, headers=headers)
            r = conn.getresponse()
            r.read()
            return r.status
        return call

    def local_file(p, cookie):
        target = "/local-file?path=" + urllib.parse.quote(path, safe="")

        def call(conn):
            conn.request("GET", target, headers={"Cookie": cookie})
            r = conn.getresponse()
            r.read()
            return r.status
        return call

    times = {(k, w): [] for k in progs for w in ("preview", "local-file")}
    conns = {k: http.client.HTTPConnection("127.0.0.1", p.port, timeout=30) for k, (p, _) in progs.items()}
    for k in progs:  # warm both
        timed_calls(conns[k], 50, preview(progs[k][0]))
        timed_calls(conns[k], 50, local_file(*progs[k]))
    per_round = n // ROUNDS
    for r in range(ROUNDS):
        order = ("before", "after") if r % 2 == 0 else ("after", "before")
        for k in order:
            times[(k, "preview")] += timed_calls(conns[k], per_round, preview(progs[k][0]))
            times[(k, "local-file")] += timed_calls(conns[k], per_round, local_file(*progs[k]))
    for what in ("preview", "local-file"):
        b, a = times[("before", what)], times[("after", what)]
        mb, ma = statistics.median(b) * 1e6, statistics.median(a) * 1e6
        print("%-10s %d calls each: median before %.1f us, after %.1f us (%+.1f %%); mean before %.1f us, after %.1f us"
              % (what, len(a), mb, ma, (ma / mb - 1) * 100, statistics.mean(b) * 1e6, statistics.mean(a) * 1e6))
    for p, _ in progs.values():
        p.stop()
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
