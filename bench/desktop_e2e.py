#!/usr/bin/python3
"""The Linux desktop parts through the running program, each against a private session bus and
an Xvfb display this script starts: the tray icon with a test StatusNotifierWatcher (its
properties, its menu, its entries' actions, its re-registration), show_in_folder with and without
a test FileManager1, reset_config without a display, the wake shortcut with xdotool, and the rich
copy read back with xclip. Then start-up to "ready" on the desktop session (tray, shortcut and
clipboard set up for real) against the same start with none (their headless stand-ins), alternating
in the same run.

usage: /usr/bin/python3 bench/desktop_e2e.py BUILD_DIR [RUNS]   (needs dbus-daemon, python3-dbus,
Xvfb, xdotool, xclip and python3-tk)"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vxbridge import Bridge, Checks, log_text, make_root, wait_for  # noqa: E402

SRC = os.path.dirname(HERE)
PEERS = os.path.join(SRC, "tests", "desktop", "dbus_peers.py")
FILL = os.path.join(SRC, "tests", "clipboard", "x11_fill.py")
PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
ITEM = "org.kde.StatusNotifierItem"


def ready_line(path, word="ready", limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path) and word in open(path).read():
            return True
        time.sleep(0.01)
    return False


def start_logged(argv, out, env=None, ready=None):
    p = subprocess.Popen(argv, stdout=open(out, "w"), stderr=subprocess.STDOUT, env=env)
    if ready and not ready_line(out, ready):
        p.kill()
        raise SystemExit("%s did not start: %s" % (argv[0], open(out).read()))
    return p


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def lines(path):
    return [json.loads(l) for l in open(path)] if os.path.exists(path) else []


class Program:
    """`vornix --hidden` in its root with `env`; the time from the start to "[APP] Desktop shell is ready"."""

    def __init__(self, root, env):
        self.root, self.t0 = root, time.monotonic()
        for name in ("vornix.bridge",):
            if os.path.exists(os.path.join(root, name)):
                os.remove(os.path.join(root, name))
        shutil.rmtree(os.path.join(root, "logs"), ignore_errors=True)
        self.p = subprocess.Popen([os.path.join(root, "vornix"), "--hidden"], cwd=root, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ready_after = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.ready_after is None:
            if "[APP] Desktop shell is ready" in self.log():
                self.ready_after = time.monotonic() - self.t0
            else:
                time.sleep(0.002)
        if self.ready_after is None:
            self.p.kill()
            raise SystemExit("the program did not become ready:\n" + self.log()[-3000:])
        wait_for(lambda: os.path.exists(os.path.join(root, "vornix.bridge")) and Bridge(root).pid == self.p.pid, 30)
        self.bridge = Bridge(root)

    def log(self):
        return log_text(self.root) if os.path.isdir(os.path.join(self.root, "logs")) else ""

    def invoke(self, name, args=None):
        return self.bridge.invoke(name, args or {}, timeout=30)

    def visible(self):
        ok, v = self.invoke("plugin:window|is_visible", {"label": "main"})
        return ok and v is True

    def as_main_window(self):
        """A browser session of the main window: a launch code turned into the session cookie."""
        c = http.client.HTTPConnection("127.0.0.1", self.bridge.port, timeout=10)
        c.request("POST", "/launch-code", body="{}", headers={"X-Vornix-Token": self.bridge.token,
                                                           "Content-Type": "application/json"})
        url = json.loads(c.getresponse().read())["url"]
        path = url[url.index("/launch/"):]
        c = http.client.HTTPConnection("127.0.0.1", self.bridge.port, timeout=10)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie").split(";")[0]
        origin = "http://127.0.0.1:%d" % self.bridge.port

        def call(name, args):
            c = http.client.HTTPConnection("127.0.0.1", self.bridge.port, timeout=30)
            c.request("POST", "/invoke/" + name, body=json.dumps(args),
                      headers={"Cookie": cookie, "Origin": origin, "Content-Type": "application/json"})
            r = c.getresponse()
            return r.status == 200, json.loads(r.read().decode("utf-8"))
        return call

    def stop(self):
        stop(self.p)


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for tool in ("dbus-daemon", "Xvfb", "xdotool", "xclip"):
        if not shutil.which(tool):
            print("SKIP: %s is missing" % tool)
            raise SystemExit(77)
    check = Checks()
    work = tempfile.mkdtemp(prefix="vx_desktop_e2e_")
    root = os.path.join(work, "root")
    make_root(os.path.join(build, "bin"), root)
    home = os.path.join(work, "home")
    fakebin = os.path.join(work, "fakebin")
    opened = os.path.join(work, "opened.log")
    os.makedirs(home)
    os.makedirs(fakebin)
    with open(os.path.join(fakebin, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s'; done\n" % opened)
    os.chmod(os.path.join(fakebin, "xdg-open"), 0o755)
    files = os.path.join(work, "files")
    os.makedirs(os.path.join(files, "reports 2026"))
    target = os.path.join(files, "reports 2026", "budget notes.txt")
    with open(target, "w") as f:
        f.write("the budget for the spring term\n")

    children = []
    bus = start_logged(["dbus-daemon", "--session", "--nofork", "--print-address=1"], os.path.join(work, "bus"),
                       ready="unix:")
    children.append(bus)
    address = open(os.path.join(work, "bus")).read().split("\n")[0]
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    base.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), PATH=fakebin + ":" + os.environ["PATH"],
                DBUS_SESSION_BUS_ADDRESS=address)

    def peer(kind, arg, name):
        p = start_logged(["/usr/bin/python3", PEERS, kind, arg], os.path.join(work, name + ".out"), ready="ready")
        children.append(p)
        return p

    try:
        # ---- the tray, show in folder and reset on a session bus without a display ----
        watcher_log = os.path.join(work, "watcher.log")
        watcher = peer("watcher", watcher_log, "watcher")
        prog = Program(root, base)
        check("the item registers with the watcher", wait_for(lambda: len(lines(watcher_log)) == 1, 10), lines(watcher_log))
        session = dbus.SessionBus()
        service = lines(watcher_log)[0]["service"]
        props = dbus.Interface(session.get_object(service, "/StatusNotifierItem"), "org.freedesktop.DBus.Properties")
        icon, tooltip = props.Get(ITEM, "IconName"), props.Get(ITEM, "ToolTip")
        check("the watcher reads the icon name and the tooltip", icon == "system-search" and tooltip[2] == "Vornix",
              (icon, tooltip))
        menu = dbus.Interface(session.get_object(service, str(props.Get(ITEM, "Menu"))), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, [])
        entries = [(int(c[0]), str(c[1].get("label", c[1].get("type", "")))) for c in layout[2]]
        check("the menu: four entries and a separator above quit",
              [e[1] for e in entries] == ["Open Vornix", "Quick Search", "Settings", "separator", "Quit Vornix"], entries)
        ids = {label: i for i, label in entries}
        check("the main window starts hidden beside the icon", not prog.visible())
        menu.Event(ids["Settings"], "clicked", dbus.Int32(0), dbus.UInt32(0))
        check("Settings shows the window", wait_for(prog.visible, 10))

        stop(watcher)
        watcher = peer("watcher", watcher_log, "watcher2")
        check("a restarted watcher gets the item again", wait_for(lambda: len(lines(watcher_log)) == 2, 10),
              lines(watcher_log))

        # The program shows only what lies in a managed folder.
        ok, ans = prog.invoke("add_scan_directory", {"path": files})
        check("the test folder is managed", ok, ans)
        fm_log = os.path.join(work, "fm.log")
        fm = peer("filemanager", fm_log, "fm")
        ok, ans = prog.invoke("show_in_folder", {"path": target})
        uris = lines(fm_log)[0]["uris"] if lines(fm_log) else []
        check("show_in_folder asks the file manager with the file's URI",
              ok and uris == ["file://" + target.replace(" ", "%20")], (ok, ans, uris))
        stop(fm)
        ok, ans = prog.invoke("show_in_folder", {"path": target})
        got = open(opened).read().splitlines() if os.path.exists(opened) else []
        check("without a file manager the parent folder is opened", ok and got == [os.path.dirname(target)], (ok, ans, got))
        ok, ans = prog.invoke("show_in_folder", {"path": os.path.join(files, "gone.txt")})
        check("a missing file is the opener's error", not ok and "gone.txt" in str(ans), ans)

        ok, ans = prog.invoke("reset_config")
        ok2, status = prog.invoke("get_global_wake_shortcut_status")
        check("reset_config succeeds without a display", ok and ans is None, ans)
        check("the shortcut then says unsupported", ok2 and status.get("status") == "unsupported", status)

        menu.Event(ids["Quit Vornix"], "clicked", dbus.Int32(0), dbus.UInt32(0))
        queued = []
        wait_for(lambda: queued.append(prog.invoke("renderer_ready_for_tray_actions")[1]) or "quit" in sum(queued, []), 10)
        check("the page gets the tray actions it missed", sum(queued, []) == ["open-settings", "quit"], queued)
        try:
            prog.invoke("force_quit_app")
        except (OSError, http.client.HTTPException):
            pass
        check("the page's confirmed quit ends the program", wait_for(lambda: prog.p.poll() is not None, 10))
        check("the tray logged no unavailability", "registration unavailable" not in prog.log())

        # ---- no watcher: unavailable, logged once, and the program runs on ----
        stop(watcher)
        prog = Program(root, dict(base, VORNIX_LOG="debug"))
        check("without a watcher the window is shown", wait_for(prog.visible, 10))
        # Past the tray monitor's first cycle (5 s): still the one warning of the start.
        wait_for(lambda: False, 6)
        lone = prog.log()
        check("and the icon's absence is one warning", len(re.findall(r" WARN .*\[TRAY\]", lone)) == 1,
              re.findall(r".*\[TRAY\].*", lone))
        check("no display clipboard: one debug line, no warning",
              re.findall(r" (\w+) .*\[CLIPBOARD\]", lone) == ["DEBUG"], re.findall(r".*\[CLIPBOARD\].*", lone))
        prog.stop()

        # ---- peers that never answer: start-up is held only by the calls' timeouts ----
        mute = [peer("silent", name, "silent%d" % i) for i, name in
                enumerate(("org.kde.StatusNotifierWatcher", "org.freedesktop.portal.Desktop"))]
        prog = Program(root, base)
        check("a silent watcher and portal delay the start by at most their timeouts (%.0f ms)" % (prog.ready_after * 1000),
              prog.ready_after < 3.0)
        ok, status = prog.invoke("get_global_wake_shortcut_status")
        check("and the program answers", ok and status.get("status") == "unsupported", status)
        prog.stop()
        for m in mute:
            stop(m)

        # ---- the wake shortcut and the rich copy on an X display ----
        xvfb = start_logged(["Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                            os.path.join(work, "xvfb"), ready="\n")
        children.append(xvfb)
        wait_for(lambda: any(l.isdigit() for l in open(os.path.join(work, "xvfb")).read().split("\n")), 10)
        display = ":" + [l for l in open(os.path.join(work, "xvfb")).read().split("\n") if l.isdigit()][0]
        xenv = dict(base, DISPLAY=display)
        watcher = peer("watcher", watcher_log, "watcher3")
        prog = Program(root, xenv)
        ok, status = prog.invoke("update_global_wake_shortcut", {"enabled": True, "shortcut": "Control+Shift+K"})
        check("update_global_wake_shortcut registers on X11", ok and status.get("status") == "registered", status)
        check("the window is hidden before the press", not prog.visible())
        if os.path.exists(opened):
            os.remove(opened)
        subprocess.run(["xdotool", "key", "ctrl+shift+k"], env=xenv, check=True)
        check("the key press wakes the window", wait_for(prog.visible, 10))
        check("the woken window opens the front end through the opener",
              wait_for(lambda: os.path.exists(opened) and "/launch/" in open(opened).read(), 10))

        html = ('<meta charset="utf-8"><p>Spring budget <img data-vornix-rich-copy="m-7" '
                'src="data:image/png;base64,%s"></p>' % PNG_B64)
        with open(os.path.join(work, "copy.html"), "w") as f:
            f.write(html)
        filler = start_logged(["/usr/bin/python3", FILL, os.path.join(work, "copy.html"), "Spring budget"],
                              os.path.join(work, "fill.out"), env=xenv, ready="ready")
        children.append(filler)
        call = prog.as_main_window()
        ok, n = call("normalize_rich_clipboard_images", {"expectedMarker": "m-7", "expectedImageCount": 1})
        check("normalize_rich_clipboard_images writes the picture to a file", ok and n == 1, n)

        def xclip(t):
            return subprocess.run(["xclip", "-selection", "clipboard", "-t", t, "-o"], env=xenv,
                                  capture_output=True, timeout=10).stdout
        back = xclip("text/html").decode("utf-8", "replace")
        check("xclip reads the rewritten HTML", 'src="image-001.png"' in back and "<base href=\"file://" in back, back[:300])
        import base64
        check("xclip reads the PNG picture", xclip("image/png") == base64.b64decode(PNG_B64))
        check("xclip reads the plain text", xclip("UTF8_STRING") == b"Spring budget")
        ok, n = call("normalize_rich_clipboard_images", {"expectedMarker": "m-7", "expectedImageCount": 1})
        check("a second run reads our own copy and finds its pictures are files", not ok and "RICH_CLIPBOARD_IMAGES_MISSING" in str(n), n)
        check("no clipboard warning at start", "Rich clipboard cleanup failed" not in prog.log())
        prog.stop()

        # ---- start-up to ready: the desktop session against none, alternating, same run ----
        desktop, bare = [], []
        for _ in range(runs):
            for env, out in ((xenv, desktop), (base_without_desktop(base), bare)):
                p = Program(root, env)
                out.append(p.ready_after * 1000)
                p.stop()
        med = lambda v: sorted(v)[len(v) // 2]
        print("startup-to-ready ms: desktop session median %.1f (%s); no desktop median %.1f (%s); difference %.1f"
              % (med(desktop), ", ".join("%.0f" % x for x in desktop), med(bare), ", ".join("%.0f" % x for x in bare),
                 med(desktop) - med(bare)))
    finally:
        for c in reversed(children):
            stop(c)
        shutil.rmtree(work, ignore_errors=True)
    check.exit()


def base_without_desktop(env):
    """No display and no session bus: the desktop parts take their headless forms."""
    return {k: v for k, v in env.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}


if __name__ == "__main__":
    main()
