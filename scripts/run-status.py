#!/usr/bin/env python3
"""run-status.py BIN_DIR PID: one short line each time the running instance's processing state
changes (what it is doing, how far, and whether its health is degraded), until PID ends."""
import json
import os
import subprocess
import sys
import time

TITLES = {"scan": "Scanning folders", "text": "Reading file text", "ocr": "Recognizing image text",
          "search": "Updating search"}


def status(invoke):
    r = subprocess.run([invoke, "get_processing_status"], capture_output=True, text=True, timeout=30)
    return json.loads(r.stdout) if r.returncode == 0 else None


def line_of(s):
    busy = [t for t in s["tasks"] if t["state"] == "running"]
    if busy:
        parts = []
        for t in busy:
            done = t.get("processed") or t["completed"] + t["partial"] + t["failed"]
            parts.append(f"{TITLES.get(t['kind'], t['kind'])} {done}/{done + t['pending']} {t['unit']}")
        text = "; ".join(parts)
    elif any(t["state"] == "waiting" for t in s["tasks"]):
        text = "Waiting: " + ", ".join(TITLES.get(t["kind"], t["kind"]) for t in s["tasks"] if t["state"] == "waiting")
    else:
        text = f"Ready: {s['total_files']} files"
    health = s.get("health", {})
    if health.get("level", "healthy") != "healthy":
        details = health.get("reasonDetails") or {}
        why = "; ".join(details.get(c, c) for c in health.get("reasonCodes", []))
        text += f" | {health['level']}: {why}"
    return text


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def main():
    bin_dir, pid = sys.argv[1], int(sys.argv[2])
    invoke = os.path.join(bin_dir, "vornix-invoke")
    last = None
    while alive(pid):
        try:
            s = status(invoke)
        except (subprocess.TimeoutExpired, ValueError, KeyError):
            s = None
        if s is not None:
            text = line_of(s)
            if text != last:
                print(time.strftime("%H:%M:%S ") + text, flush=True)
                last = text
        time.sleep(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
