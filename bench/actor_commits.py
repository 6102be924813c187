#!/usr/bin/env python3
"""The index actor's commits and merges in a runtime's log, by segment count.

    bench/actor_commits.py ROOT

ROOT is a runtime root whose program ran with perf lines at info (VORNIX_LOG="info,lumbra=warn,
perf=info,webview=off"), such as a bench's WORK/N/runtime. Prints, in buckets of the segment count
they left, the commits' total time (the actor's "total_commit": the wait for the batch's segments,
then the apply) and the apply part alone (its syncs and meta writes); the largest segment count a
commit left; and the merges the actor completed.
"""
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

COMMIT = re.compile(r"prepared\.commit completed in ([\d.]+)(m?s); total_commit=([\d.]+)(m?s); after=segments=(\d+)")
MERGE = re.compile(r"\] (Bulk|Compaction) merge completed: merged=(\d+), .*?elapsed=([\d.]+)(m?s)")


def ms(value, unit):
    return float(value) * (1000.0 if unit == "s" else 1.0)


def main():
    text = vxbridge.log_text(sys.argv[1])
    commits = [(int(n), ms(v, u), ms(a, au)) for a, au, v, u, n in COMMIT.findall(text)]
    if not commits:
        raise SystemExit("no commit lines (was perf logged at info?)")
    edges = [1, 11, 21, 41, 81, 161, 321, 641, 10**9]
    print("| segments after the commit | commits | total_commit p50 / p90 (ms) | its apply part p50 / p90 (ms) |\n"
          "|---|---|---|---|")
    for lo, hi in zip(edges, edges[1:]):
        t = sorted(c for n, c, _ in commits if lo <= n < hi)
        a = sorted(c for n, _, c in commits if lo <= n < hi)
        if t:
            print(f"| {lo}-{hi - 1 if hi < 10**9 else 'more'} | {len(t)} | {statistics.median(t):.1f} / "
                  f"{t[int(0.9 * (len(t) - 1))]:.1f} | {statistics.median(a):.1f} / {a[int(0.9 * (len(a) - 1))]:.1f} |")
    print(f"\ncommits {len(commits)}, most segments after one {max(n for n, _, _ in commits)}, "
          f"total_commit sum {sum(c for _, c, _ in commits) / 1000:.1f} s, apply sum {sum(c for _, _, c in commits) / 1000:.1f} s")
    for kind in ("Bulk", "Compaction"):
        m = [(int(k), ms(v, u)) for w, k, v, u in MERGE.findall(text) if w == kind]
        if m:
            print(f"{kind} merges: {len(m)}, segments merged {sum(k for k, _ in m)}, "
                  f"elapsed sum {sum(e for _, e in m) / 1000:.1f} s, max {max(e for _, e in m) / 1000:.2f} s")


if __name__ == "__main__":
    main()
