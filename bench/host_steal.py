#!/usr/bin/env python3
"""How much CPU time the host took from this virtual machine (steal) over a span of a bench.

    SNAP=$(python3 bench/host_steal.py snap)   # at the start
    python3 bench/host_steal.py share "$SNAP"  # at the end: steal as a percentage of busy time

On a shared host the same binary ran 2-3x slower in runs where steal was a third of busy time:
a figure measured then describes the host, not the program, so each bench prints the share.
"""
import sys


def snap():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu "):
                return [int(v) for v in line.split()[1:]]
    return []


def share(before, after):
    d = [b - a for a, b in zip(before, after)]
    if len(d) < 8:
        return 0.0
    busy = d[0] + d[1] + d[2] + d[5] + d[6] + d[7]  # user nice system irq softirq steal
    return 100.0 * d[7] / busy if busy > 0 else 0.0


class Meter:
    def __init__(self):
        self.start = snap()

    def share(self):
        return share(self.start, snap())


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "snap":
        print(",".join(map(str, snap())))
    elif len(sys.argv) >= 3 and sys.argv[1] == "share":
        print(f"{share([int(v) for v in sys.argv[2].split(',')], snap()):.0f}")
    else:
        sys.exit("usage: host_steal.py snap | share SNAP")
