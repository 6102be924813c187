#!/usr/bin/env python3
"""The watcher at the inotify limit, through the program: BIN WORK.

The limit is per user and machine-wide, so it is not lowered: the program runs as a user of its own
(setpriv), and a helper process of that user takes the user's watches first. The program's status
must then name the degraded watcher and its reason, and its log the limit."""
import ctypes
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, log_text, make_root, start_program, stop_program  # noqa: E402

UID = 4242
BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
check = Checks()

HOG = r'''
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
dirs = [os.path.join(sys.argv[1], "d%d" % i) for i in range(int(sys.argv[2]))]
for d in dirs:
    os.makedirs(d, exist_ok=True)
taken, full = 0, False
fds = []
while not full:
    fd = libc.inotify_init1(0)
    if fd < 0:
        break
    fds.append(fd)
    for d in dirs:
        if libc.inotify_add_watch(fd, d.encode(), 0x100) < 0:
            full = ctypes.get_errno() == 28
            break
        taken += 1
print("taken=%d full=%s" % (taken, full), flush=True)
time.sleep(3600)
'''


def as_user(cmd):
    return ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all"] + cmd


PAGE = r'''
const { chromium } = await import(process.argv[1] + '/frontend/node_modules/playwright-core/index.mjs')
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--lang=en-US'] })
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
await page.goto(process.argv[2])
const bar = page.getByTestId('status-bar')
await bar.waitFor()
// The health entry opens the processing panel, which gives the reason in full.
await page.waitForTimeout(1500)
const entry = bar.locator('[data-testid="health-entry"], .health, button').first()
if (await entry.count()) await entry.click().catch(() => {})
await page.waitForTimeout(1000)
await page.screenshot({ path: process.argv[3] })
console.log(await page.locator('body').innerText())
await browser.close()
'''


def status_bar(png):
    """The page's text after opening the status bar's entry, and a screenshot of it."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    r = subprocess.run(["node", "--input-type=module", "-e", PAGE, here, FRONT[0], png], capture_output=True, text=True,
                       timeout=120)
    return r.stdout + r.stderr


FRONT = []


def front_end(root):
    """A launch address for the running program, through its token holder's call."""
    import http.client
    from vxbridge import Bridge
    b = Bridge(root)
    c = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
    c.request("POST", "/launch-code", body=b"{}", headers={"X-Vornix-Token": b.token, "Content-Type": "application/json"})
    return json.loads(c.getresponse().read())["url"]


def main():
    root = os.path.join(WORK, "root")
    make_root(BIN, root)
    home = os.path.join(WORK, "home")
    library = os.path.join(home, "Library")
    for i in range(5):
        os.makedirs(os.path.join(library, "part%d" % i), exist_ok=True)
        with open(os.path.join(library, "part%d" % i, "note.txt"), "w") as f:
            f.write("watch limit note %d\n" % i)
    # Directories belong to the user; the build's files stay hard-linked and read-only to it.
    for top in (root, home, WORK):
        os.chown(top, UID, UID)
        for d, subdirs, files in os.walk(top):
            for s in subdirs:
                os.chown(os.path.join(d, s), UID, UID)
            if top != root:
                for f in files:
                    os.chown(os.path.join(d, f), UID, UID)
    limit = int(open("/proc/sys/fs/inotify/max_user_watches").read())
    hog_dir = os.path.join(WORK, "hog")
    os.makedirs(hog_dir)
    os.chown(hog_dir, UID, UID)
    hog = subprocess.Popen(as_user([sys.executable, "-c", HOG, hog_dir, "1024"]), stdout=subprocess.PIPE, text=True)
    line = hog.stdout.readline().strip()
    check("the helper took every watch of the user", line.endswith("full=True") and int(line.split()[0][6:]) >= limit - 1024,
          line)
    env = dict(os.environ, HOME=home, VORNIX_LOG="debug")
    p = b = None
    try:
        p, b = start_program(root, env, wrap=as_user([]))
        FRONT.append(front_end(root))
        ok, dir_id = b.invoke("add_scan_directory", {"path": library}, timeout=120)
        check("the folder is added", ok and isinstance(dir_id, int), dir_id)
        health = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ok, st = b.invoke("get_processing_status", {}, timeout=30)
            health = st.get("health") if ok and isinstance(st, dict) else None
            if health and health.get("level") != "healthy":
                break
            time.sleep(0.5)
        print("health:", json.dumps(health))
        check("the status names a degraded watcher", bool(health) and health.get("level") == "degraded"
              and any(r.startswith("WATCHER_") for r in health.get("reasonCodes", [])), json.dumps(health))
        text = log_text(root)
        check("the log names the limit", "inotify watch limit reached (fs.inotify.max_user_watches = %d)" % limit in text,
              [ln for ln in text.splitlines() if "inotify" in ln][:3])
        check("and never the bare errno text", "No space left on device" not in text,
              [ln for ln in text.splitlines() if "No space left" in ln][:3])
        hits = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            ok, hits = b.invoke("search_files", {"query": "watch limit note", "page": 1, "pageSize": 20}, timeout=60)
            if ok and len(hits[0]) == 5:
                break
            time.sleep(1)
        check("the folder is still scanned and searchable", ok and len(hits[0]) == 5, hits)
        shown = status_bar(os.path.join(WORK, "status-bar.png"))
        check("the status bar shows the degraded watcher and its reason",
              "inotify watch limit reached" in shown or "max_user_watches" in shown, shown)
    finally:
        if p:
            stop_program(p)
        hog.kill()
    check.exit()


main()
