#!/usr/bin/env python3
"""What the bridge may read, through the running program: a managed folder with a file, links
out of it and a ".." path, every file-reading command and route; the folder chooser; the bad
path texts; the launch code as a second local user sees it (setpriv to nobody); the modes of
the runtime root. Run as root: bench/file_scope_e2e.py [BIN_DIR] (default build/bin)."""
import http.client
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import urllib.parse

from vxbridge import Bridge

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
OUT = "PATH_OUTSIDE_MANAGED_FOLDERS"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures += 1


def private_root(bin_dir, root):
    """A runtime root of copied (not linked) program files, so modes changed here stay here."""
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    for name in ("vornix", "vornix-invoke", "vornix-pdf-render", "vornix-extract", "libpdfium.so"):
        if os.path.exists(os.path.join(bin_dir, name)):
            shutil.copy2(os.path.join(bin_dir, name), root)
    shutil.copytree(os.path.join(bin_dir, "data", "dicts"), os.path.join(root, "data", "dicts"))


class Program:
    def __init__(self, root, home):
        self.root, self.out = root, ""
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), VORNIX_LOG="info")
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([os.path.join(root, "vornix"), "--hidden"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.printed = None
        start = time.monotonic()
        while time.monotonic() - start < 60:
            line = self.proc.stdout.readline()
            m = re.search(r"Front end: (http://\S+)", line)
            if m:
                self.printed, self.printed_at = m.group(1), time.monotonic()
                break
        self.bridge = Bridge(root)
        self.port = self.bridge.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)

    def url(self):
        return subprocess.run([os.path.join(self.root, "vornix-invoke"), "--root", self.root, "--url"],
                              capture_output=True, text=True, check=True).stdout.strip()

    def get(self, path, cookie=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers={"Cookie": cookie} if cookie else {})
        r = c.getresponse()
        return r.status, r.read(), r.getheader("Set-Cookie")

    def session(self, url):
        status, _, cookie = self.get(urllib.parse.urlparse(url).path)
        return cookie.split(";")[0] if status == 302 and cookie else None

    def local_file(self, path, cookie):
        status, body, _ = self.get("/local-file?path=" + urllib.parse.quote(path, safe=""), cookie)
        return status, body


def as_nobody(url, extra=()):
    """curl as another local user: the status of the launch address, then of EXTRA with its cookie."""
    jar = "/tmp/vx47-nobody-jar-%d" % os.getpid()
    args = NOBODY + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-c", jar, url]
    for e in extra:
        args += ["-b", jar, "-o", "/dev/null", "-w", "%{http_code}\n", e]
    r = subprocess.run(args, capture_output=True, text=True)
    if os.path.exists(jar):
        os.remove(jar)
    return r.stdout.split()


def main():
    scratch = "/tmp/vx47-scope-%d" % os.getpid()
    shutil.rmtree(scratch, ignore_errors=True)
    root, home, lib, secret = (os.path.join(scratch, n) for n in ("root", "home", "lib", "secret"))
    for d in (home, lib, secret):
        os.makedirs(d)
    os.chmod(scratch, 0o755)
    private_root(BIN, root)
    # An older root with wide modes: the start narrows them.
    os.makedirs(os.path.join(root, "logs"), mode=0o755)
    with open(os.path.join(root, "logs", "vornix_2020-01-01.log"), "w") as f:
        f.write("old\n")
    os.chmod(os.path.join(root, "logs"), 0o755)
    os.chmod(os.path.join(root, "logs", "vornix_2020-01-01.log"), 0o644)
    with open(os.path.join(lib, "note.txt"), "w") as f:
        f.write("hello inside\n")
    with open(os.path.join(lib, "readme.md"), "w") as f:
        f.write("# Title\n\n![pic](pic.png) ![out](../secret/pic.png)\n")
    png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")
    for p in (os.path.join(lib, "pic.png"), os.path.join(secret, "pic.png")):
        with open(p, "wb") as f:
            f.write(png)
    subprocess.run(["python3", "-c", "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                    "z.writestr('a.txt','x'); z.close()", os.path.join(lib, "box.zip")], check=True)
    with open(os.path.join(secret, "secret.txt"), "w") as f:
        f.write("hello secret\n")
    os.chmod(os.path.join(secret, "secret.txt"), 0o600)
    os.symlink(os.path.join(secret, "secret.txt"), os.path.join(lib, "link-out.txt"))
    os.symlink(secret, os.path.join(lib, "dir-out"))
    inside = os.path.join(lib, "note.txt")
    refused = {"link to a file outside": os.path.join(lib, "link-out.txt"),
               "file through a link to a folder outside": os.path.join(lib, "dir-out", "secret.txt"),
               "'..' path": os.path.join(lib, "..", "secret", "secret.txt"),
               "/etc/passwd": "/etc/passwd"}

    prog = Program(root, home)
    b = prog.bridge
    ok, ans = b.invoke("add_scan_directory", {"path": lib})
    check(ok, "the folder is managed: %s" % json.dumps(ans)[:80])

    # Every file-reading command: the file inside answers, the others are refused.
    def args_for(cmd, path):
        return {"read_text_preview_smart": {"path": path}, "detect_file_preview": {"path": path},
                "read_archive_preview": {"path": path},
                "resolve_markdown_preview_asset": {"markdownPath": path, "assetPath": "pic.png"},
                "search_file_exact": {"path": path, "query": "hello", "isRegex": False, "caseInsensitive": False},
                "get_local_directory_contents": {"path": path, "showHidden": False},
                "open_file_native": {"path": path}, "show_in_folder": {"path": path}}[cmd]
    goods = {"read_text_preview_smart": inside, "detect_file_preview": inside,
             "read_archive_preview": os.path.join(lib, "box.zip"),
             "resolve_markdown_preview_asset": os.path.join(lib, "readme.md"), "search_file_exact": inside,
             "get_local_directory_contents": lib, "open_file_native": inside, "show_in_folder": inside}
    for cmd, good in goods.items():
        ok, ans = b.invoke(cmd, args_for(cmd, good))
        # Without a desktop the opener itself fails, after the scope has let the path through.
        passed = ok or (cmd in ("open_file_native", "show_in_folder") and OUT not in str(ans))
        check(passed, "%s answers the file inside (%s)" % (cmd, json.dumps(ans)[:60]))
        targets = dict(refused)
        if cmd == "get_local_directory_contents":
            targets = {"link to a folder outside": os.path.join(lib, "dir-out"), "'..' folder": lib + "/../secret",
                       "/etc": "/etc"}
        for what, p in targets.items():
            ok, ans = b.invoke(cmd, args_for(cmd, p))
            check(not ok and ans == OUT, "%s refuses the %s: %s" % (cmd, what, json.dumps(ans)[:60]))
    ok, ans = b.invoke("resolve_markdown_preview_asset",
                       {"markdownPath": os.path.join(lib, "readme.md"), "assetPath": "../secret/pic.png"})
    check(not ok and ans == "PREVIEW_MARKDOWN_ASSET_BLOCKED", "a Markdown picture outside its folder is blocked")

    # The routes, with the owner's own session.
    cookie = prog.session(prog.url())
    check(cookie is not None, "a fresh launch address opens a session")
    status, body = prog.local_file(inside, cookie)
    check(status == 200 and body == b"hello inside\n", "/local-file serves the file inside")
    ok, pic = b.invoke("resolve_markdown_preview_asset",
                       {"markdownPath": os.path.join(lib, "readme.md"), "assetPath": "pic.png"})
    status, body = prog.local_file(pic if ok else "", cookie)
    check(status == 200 and body == png, "the Markdown picture loads through /local-file")
    for what, p in refused.items():
        status, body = prog.local_file(p, cookie)
        check(status == 403 and json.loads(body) == OUT, "/local-file refuses the %s (%d)" % (what, status))
    status, body, _ = prog.get("/fs/list?path=%2F", cookie)
    listing = json.loads(body)
    dirs_only = all(os.path.isdir(d["path"]) and not os.path.islink(d["path"]) for d in listing["dirs"])
    keys = {k for d in listing["dirs"] for k in d}
    check(status == 200 and dirs_only and keys <= {"name", "path", "hidden"} and listing["dirs"],
          "/fs/list of / lists only folders, by name (%d entries, keys %s)" % (len(listing["dirs"]), sorted(keys)))

    # Bad path texts: refused with a reason, never read, never logged in full.
    long_text = "/" + "x" * (1 << 20)
    bad = {"NUL": lib + "/note\u0000.txt", "1 MB": long_text, "~": "~/note.txt", "file://": "file://" + inside,
           "%2F": lib + "%2Fnote.txt", "%2f ..": lib + "/..%2f..%2fetc%2fpasswd"}
    for what, p in bad.items():
        ok, ans = b.invoke("read_text_preview_smart", {"path": p})
        check(not ok and str(ans).startswith("INVALID_PATH|reason="), "a path with %s is refused: %s" % (what, ans))
    status, body, _ = prog.get("/local-file?path=" + urllib.parse.quote(lib) + "%2Fnote%FF.txt", cookie)
    check(status == 400 and json.loads(body).startswith("INVALID_PATH|reason="),
          "/local-file refuses invalid UTF-8: %s" % body[:60])
    status, body, _ = prog.get("/local-file?path=" + urllib.parse.quote(long_text, safe="/"), cookie)
    check(status in (400, 414), "/local-file refuses 1 MB of path text (%d)" % status)
    logs = "".join(open(os.path.join(root, "logs", f), errors="replace").read() for f in os.listdir(os.path.join(root, "logs")))
    check("x" * 5000 not in logs, "the 1 MB path is in no log")

    # The launch address as a second local user finds it.
    printed_age = time.monotonic() - prog.printed_at
    if printed_age < 31:
        time.sleep(31 - printed_age)
    check(as_nobody(prog.printed)[:1] == ["403"], "the printed address, older than 30 s, is refused to another user")
    used = prog.url()
    check(prog.session(used) is not None, "the owner uses a fresh address once")
    check(as_nobody(used)[:1] == ["403"], "the used address is refused to another user")
    fresh = prog.url()
    base = "http://127.0.0.1:%d" % prog.port
    codes = as_nobody(fresh, [base + "/local-file?path=" + urllib.parse.quote(p, safe="") for p in
                              (os.path.join(lib, "link-out.txt"), os.path.join(secret, "secret.txt"), "/etc/shadow")])
    check(codes == ["302", "403", "403", "403"],
          "with a fresh address another user still reads nothing outside the managed folders: %s" % codes)

    # Private files.
    wide = []
    for top in ("data", "logs", "diagnostics"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            for n in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                st = os.lstat(n)
                if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                    wide.append("%s %o" % (os.path.relpath(n, root), st.st_mode & 0o777))
    for n in ("vornix.bridge", "vornix.lock"):
        if os.lstat(os.path.join(root, n)).st_mode & 0o077:
            wide.append(n)
    count = sum(1 for top in ("data", "logs", "diagnostics") for _ in os.walk(os.path.join(root, top)))
    check(not wide, "no group or other bits below the runtime root (%d folders looked at): %s" % (count, wide[:5]))
    logs = "".join(open(os.path.join(root, "logs", f), errors="replace").read() for f in os.listdir(os.path.join(root, "logs")))
    check(logs.count("Narrowed the modes of") == 1, "the narrowing of the old root is logged once")

    # A restart ends the session.
    prog.stop()
    prog = Program(root, home)
    status, _ = prog.local_file(inside, cookie)
    check(status == 403, "the session of the last run is refused after a restart (%d)" % status)
    prog.stop()
    shutil.rmtree(scratch, ignore_errors=True)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
