#!/usr/bin/env python3
"""bridge_roundtrip.py ROOT [N]: median and worst round trip of a trivial command over one
keep-alive connection to the running instance of ROOT (its vornix.bridge file)."""
import http.client
import json
import statistics
import sys
import time

info = json.load(open(sys.argv[1].rstrip("/") + "/vornix.bridge"))
n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
conn = http.client.HTTPConnection("127.0.0.1", info["port"])
times = []
for _ in range(n):
    start = time.perf_counter()
    conn.request("POST", "/invoke/get_db_status", body=b"{}",
                 headers={"X-Vornix-Token": info["token"], "Content-Type": "application/json"})
    reply = conn.getresponse()
    reply.read()
    times.append((time.perf_counter() - start) * 1000)
print(f"get_db_status x{n}: status {reply.status}, median {statistics.median(times):.2f} ms, worst {max(times):.2f} ms")
