#!/usr/bin/env python3
"""How often an idle program wakes the processor.

    bench/idle_wakeups.py BIN_DIR [SECONDS]

A fresh program over a small folder of 200 texts: once every task is done and it is idle, its
threads' voluntary context switches (each a wake-up from a sleep) over SECONDS (default 60), in
all and per thread name, with the CPU time it used meanwhile. On a laptop each wake-up costs
battery: an idle indexer should sleep until a timer of its own or a change wakes it.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402


def switches(pid):
    """{tid: (name, voluntary switches)} of the live threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip().rstrip("0123456789").rstrip("-")
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue
        out[tid] = (name, n)
    return out


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    bin_dir, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    work = tempfile.mkdtemp(prefix="vornix-idle-")
    root, home = os.path.join(work, "root"), os.path.join(work, "home")
    folder = os.path.join(home, "Docs")
    os.makedirs(folder)
    for i in range(200):
        with open(os.path.join(folder, f"note{i}.txt"), "w") as f:
            f.write(f"note {i} about the garden fence and the harbour\n")
    vxbridge.make_root(bin_dir, root)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("DISPLAY", None)
    p, b = vxbridge.start_program(root, env=env)
    try:
        ok, ans = b.invoke("add_scan_directory", {"path": folder})
        if not ok:
            raise SystemExit("add_scan_directory: " + str(ans))
        vxbridge.wait_for(lambda: len(vxbridge.read_only_query(
            os.path.join(root, "data", "vornix.db"),
            "SELECT 1 FROM file_fts_tasks WHERE status='done'")) >= 200, limit=120)
        vxbridge.wait_idle(p.pid, limit=120)
        time.sleep(5)
        before, cpu0 = switches(p.pid), vxbridge.cpu_seconds(p.pid)
        time.sleep(seconds)
        after, cpu1 = switches(p.pid), vxbridge.cpu_seconds(p.pid)
        per = {}
        for tid, (name, n) in after.items():
            prev = before.get(tid)
            per[name] = per.get(name, 0) + n - (prev[1] if prev and prev[0] == name else 0)
        total = sum(per.values())
        print(f"| idle wake-ups a second (over {seconds:.0f} s) | {total / seconds:.1f} |")
        print(f"| idle CPU (ms a second) | {(cpu1 - cpu0) * 1000 / seconds:.2f} |")
        print(f"| threads | {len(after)} |")
        for name, n in sorted(per.items(), key=lambda kv: -kv[1]):
            if n:
                print(f"| {name} | {n / seconds:.2f} |")
    finally:
        vxbridge.stop_program(p)


if __name__ == "__main__":
    main()
