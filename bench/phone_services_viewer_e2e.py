#!/usr/bin/env python3
"""What a paired viewer sees of the phone services, through the running program and Debian's
Chromium in a network namespace of their own (the set-up of bench/mobile_session_e2e.py, whose
namespace, fake service, page and session driver this script takes over): search pages, names
only, text pages and their version, downloads at the size cap and past it, files changed after the
search, hostile references and frames that end the session; with "bench", 20 downloads of
52,428,800 bytes in one session and their rate.

    bench/phone_services_viewer_e2e.py BIN_DIR WORK_DIR [checks|bench|all]

One line per check; exit status 1 when one failed. Needs root (unshare).
"""
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The namespace, the fake service, the program's root, Page, Session and the helpers of the session
# run, as that script defines them before its own checks.
_harness = open(os.path.join(HERE, "mobile_session_e2e.py")).read().split("# ---- the program, the grant")[0]
exec(compile(_harness, os.path.join(HERE, "mobile_session_e2e.py"), "exec"))  # noqa: S102

MODE = PARTS if PARTS in ("checks", "bench", "all") else "checks"  # noqa: F821
CAP = 52428800


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def sha256sum(path):
    # Fed on standard input: sha256sum escapes a name holding a backslash in its output.
    with open(path, "rb") as f:
        return subprocess.run(["sha256sum"], stdin=f, capture_output=True, text=True).stdout.split()[0]


folder = os.path.join(HOME, "Documents", "phone")  # noqa: F821
os.makedirs(folder)
os.makedirs(os.path.join(folder, "sub"))
for k in range(25):
    write(os.path.join(folder, "sub" if k >= 20 else "", "quokka-%02d.txt" % k), "the quokka survey, part %d\n" % k)
long_text = "".join("第%d段 观察记录：岛上的短尾矮袋鼠。\n" % k for k in range(700))
write(os.path.join(folder, "longtext.txt"), long_text)
write(os.path.join(folder, "touched.txt"), "a wombat note that will be touched\n")
write(os.path.join(folder, "swap.txt"), "a wombat note that will be replaced\n")
write(os.path.join(folder, "cap.bin"), os.urandom(CAP))
write(os.path.join(folder, "over.bin"), b"\0" * (CAP + 1))
LOOK_ALIKES = ("%2e%2e%2fx.txt", "a\\..\\..\\b.txt", "\uff0e\uff0e.txt")  # names that only look like traversal
for name in LOOK_ALIKES + ("..txt",):
    write(os.path.join(folder, name), "wombat look-alike " + name)
bench_files = []
if MODE in ("bench", "all"):
    for k in range(20):
        bench_files.append(os.path.join(folder, "numbat-%02d.bin" % k))
        write(bench_files[-1], os.urandom(CAP))
outside = os.path.join(HOME, "outside-secret.txt")  # noqa: F821
write(outside, "OUTSIDE-SECRET-BYTES\n")
os.symlink(outside, os.path.join(folder, "wombat-link.txt"))
os.link(outside, os.path.join(folder, "wombat-hardlink.txt"))
os.mkfifo(os.path.join(folder, "wombat-pipe.txt"))  # must block nothing
os.makedirs(os.path.join(HOME, "outside-dir"))  # noqa: F821
write(os.path.join(HOME, "outside-dir", "wombat-deep.txt"), "OUTSIDE-SECRET-BYTES in a folder\n")  # noqa: F821
os.makedirs(os.path.join(folder, "deep"))
# Swapped after the search: for a link out, a hard link out, a move out, a parent linked out.
SWAPS = ("wombat-swap-link.txt", "wombat-swap-hard.txt", "wombat-swap-moved.txt", "deep/wombat-deep.txt")
for name in SWAPS:
    write(os.path.join(folder, name), "a wombat note, swapped later\n")
# The hard link is a file of its own; the symlink and the hidden "..txt" are not scanned.
expected_files = 25 + 3 + 2 + len(LOOK_ALIKES) + len(bench_files) + 1 + len(SWAPS)

fake.uuid_connections = True  # noqa: F821
fake.ice_servers = [STUN]  # noqa: F821
page = Page()  # noqa: F821
p, b = start_program(ROOT, ENV)  # noqa: F821


def results(query, rid, mode="mixed", pg=1):
    page("send", json.dumps({"type": "search", "request_id": rid, "query": query, "mode": mode, "page": pg}))
    r = page.next(20000)
    return r["data"] if isinstance(r, dict) and r.get("type") == "results" else r


def read_text(result_id, rid, offset=0, version=""):
    page("send", json.dumps({"type": "read_text", "request_id": rid, "result_id": result_id, "offset": offset,
                             "version": version}))
    return page.next(20000)


def download(ref, tid, keep=True):
    """The phone's side of one download: (accepted or error, bytes received and their digest, end)."""
    page("send", json.dumps({"type": "download", "transfer_id": tid, "download_ref": ref}))
    acc = page.next(20000)
    if not (isinstance(acc, dict) and acc.get("type") == "download_accepted"):
        return acc, None, None
    page("send", json.dumps({"type": "download_ready", "transfer_id": tid}))
    got = page("fileDone", "vornix-file-v2:" + tid, acc["size"], 300000)
    end = page.next(30000)
    if isinstance(end, dict) and end.get("type") == "download_end":
        page("send", json.dumps({"type": "download_complete", "transfer_id": tid, "sha256": end.get("sha256")}))
    # The next download waits for this one's file channel to close (the session serves one at a time).
    wait_for(lambda: page("eval", "window.S.files['vornix-file-v2:%s'].closed" % tid), 15)
    if not keep:
        page("eval", "delete window.S.files['vornix-file-v2:%s']" % tid)
    return acc, got, end


def by_name(data, name):
    for i in data.get("items", []) if isinstance(data, dict) else []:
        if i["filename"] == name:
            return i
    return None


def ended_with(s, want):
    deleted, code = s.ended()
    return deleted and code == want, (deleted, code)


try:
    ok, dir_id = b.invoke("add_scan_directory", {"path": folder}, timeout=120)
    check("a managed folder", ok and isinstance(dir_id, int), dir_id)  # noqa: F821
    ok, ans = af.sign_in(b, "one@example.org")
    check("signed in", ok and ans["session"]["userId"] == "u-1", ans)  # noqa: F821
    code, ans = invoke("set_mobile_access", {"enabled": True, "directoryIds": [dir_id], "expectedUserId": "u-1",  # noqa: F821
                                             "allowServerRelay": False})
    check("the grant over the folder", code == 0, ans)  # noqa: F821
    check("registered", wait_for(lambda: fake.connections, 15))  # noqa: F821
    wait_indexed(DB, expected_files, 300)  # noqa: F821
    window("open_window", {"expected_user_id": "u-1"})  # noqa: F821
    v, step = pair(fake, fake.connections[-1], window, (BASE, "u-1", "d-1"))  # noqa: F821
    check("a viewer paired by numeric pairing", v is not None, step)  # noqa: F821
    if v is None:
        raise SystemExit(check.exit())  # noqa: F821

    if MODE in ("checks", "all"):
        s = Session(v)  # noqa: F821
        ready = s.ready()
        check("a session is ready", isinstance(ready, dict) and ready.get("type") == "ready_v2", ready)  # noqa: F821

        one = results("quokka", "p1")
        two = results("quokka", "p2", pg=2)
        items = (one.get("items", []) if isinstance(one, dict) else []) + (two.get("items", []) if isinstance(two, dict) else [])
        paths = sorted(i["relative_path"] for i in items)
        check("page 1 of 25 hits: 20 items, has_more, each with a download_ref", isinstance(one, dict) and  # noqa: F821
              len(one["items"]) == 20 and one["total"] == 25 and one["has_more"] and
              all(i.get("download_ref") for i in one["items"]), one)
        check("page 2: 5 items, has_more false", isinstance(two, dict) and len(two["items"]) == 5 and  # noqa: F821
              not two["has_more"], two)
        check("labelled '1 \u00b7 phone', '/' relative paths", {i["directory"] for i in items} == {"1 \u00b7 phone"} and  # noqa: F821
              paths == sorted(("sub/" if k >= 20 else "") + "quokka-%02d.txt" % k for k in range(25)), paths)
        names = results("quokka", "n1", mode="name_only")
        check("name_only: the 25 named files, no snippet", isinstance(names, dict) and names["total"] == 25 and  # noqa: F821
              all(i["snippet"] is None for i in names["items"]), names)

        lt = by_name(results("短尾矮袋鼠", "l1"), "longtext.txt")
        check("the long text is found", lt is not None)  # noqa: F821
        if lt:
            text, offset, version, pages, sizes = b"", 0, "", 0, []
            while True:
                page_ = read_text(lt["result_id"], "t%d" % pages, offset, version)
                if not (isinstance(page_, dict) and page_.get("type") == "text"):
                    break
                d = page_["data"]
                chunk = d["text"].encode()
                sizes.append(len(chunk))
                text += chunk
                version, offset, pages = d["version"], d["next_offset"], pages + 1
                if offset == d["total_bytes"]:
                    break
            check("read_text from 0: every page <= 8192 bytes and whole characters, total_bytes read",  # noqa: F821
                  pages >= 3 and max(sizes) <= 8192 and text == long_text.encode() and offset == len(text),
                  (pages, sizes[:4], len(text), offset))
            check("version = SHA-256 of the text", version == hashlib.sha256(text).hexdigest(), version)  # noqa: F821

        found = results("wombat", "w1")
        touched, swap = by_name(found, "touched.txt"), by_name(found, "swap.txt")
        link, hard = by_name(found, "wombat-link.txt"), by_name(found, "wombat-hardlink.txt")
        os.utime(os.path.join(folder, "touched.txt"), (time.time() + 5, time.time() + 5))
        r = read_text(touched["result_id"], "tt") if touched else None
        check("touched after the search: MOBILE_TEXT_CHANGED", isinstance(r, dict) and  # noqa: F821
              r.get("code") == "MOBILE_TEXT_CHANGED", r)
        os.remove(os.path.join(folder, "swap.txt"))
        write(os.path.join(folder, "swap.txt"), "OUTSIDE? no: a new file under the old name\n")
        r, got, _ = download(swap["download_ref"], "sw-1") if swap and swap.get("download_ref") else (swap, None, None)
        check("replaced after the search: DOWNLOAD_FILE_CHANGED", isinstance(r, dict) and  # noqa: F821
              r.get("type") == "download_error" and r.get("code") == "DOWNLOAD_FILE_CHANGED" and got is None, r)
        for item, name in ((link, "a symlink to an outside file"), (hard, "a hard link to an outside file")):
            check(name + ": no ref, no snippet, never served", item is None or  # noqa: F821
                  (not item.get("download_ref") and item["snippet"] is None and
                   item.get("download_error") in ("DOWNLOAD_OUTSIDE_SCOPE", "DOWNLOAD_NOT_FILE")), item)
        pipe = by_name(found, "wombat-pipe.txt")
        check("a FIFO in the folder: no ref, never served, nothing blocked", pipe is None or  # noqa: F821
              not pipe.get("download_ref"), pipe)
        swapped = {n: by_name(found, os.path.basename(n)) for n in SWAPS}
        os.remove(os.path.join(folder, SWAPS[0]))
        os.symlink(outside, os.path.join(folder, SWAPS[0]))
        os.remove(os.path.join(folder, SWAPS[1]))
        os.link(outside, os.path.join(folder, SWAPS[1]))
        os.rename(os.path.join(folder, SWAPS[2]), os.path.join(HOME, "moved-out.txt"))  # noqa: F821
        os.rename(os.path.join(folder, "deep"), os.path.join(HOME, "old-deep"))  # noqa: F821
        os.symlink(os.path.join(HOME, "outside-dir"), os.path.join(folder, "deep"))  # noqa: F821
        for k, (name, item) in enumerate(swapped.items()):
            r, got, _ = download(item["download_ref"], "sx-%d" % k) if item and item.get("download_ref") \
                else (item, None, None)
            check("after the search, %s swapped: refused (%s), no byte sent" % (  # noqa: F821
                name, r.get("code") if isinstance(r, dict) else r),
                isinstance(r, dict) and r.get("type") == "download_error" and r["code"].startswith("DOWNLOAD_") and
                got is None, (item, r))
        check("the hidden '..txt' is not listed", by_name(found, "..txt") is None)  # noqa: F821
        for name in LOOK_ALIKES:
            item = by_name(found, name)
            acc, got, end = download(item["download_ref"], "la-%d" % len(name)) if item else (None, None, None)
            check("a look-alike name %r downloads its own bytes" % name, got is not None and  # noqa: F821
                  got["sha256"] == sha256sum(os.path.join(folder, name)), (item, acc))

        cap, over = by_name(results("cap", "c1", mode="name_only"), "cap.bin"), \
            by_name(results("over", "o1", mode="name_only"), "over.bin")
        check("one byte over 52,428,800: DOWNLOAD_TOO_LARGE in the results, no ref",  # noqa: F821
              over is not None and over["download_error"] == "DOWNLOAD_TOO_LARGE" and not over["download_ref"], over)
        acc, got, end = download(cap["download_ref"], "cap-1", keep=False) if cap else (None, None, None)
        check("52,428,800 bytes download; bytes and download_end match sha256sum",  # noqa: F821
              got is not None and got["bytes"] == CAP and got["sha256"] == sha256sum(os.path.join(folder, "cap.bin")) and
              isinstance(end, dict) and end.get("sha256") == got["sha256"], (acc, got, end))

        hostile = ["../../etc/passwd", "/etc/passwd", "%2e%2e%2fetc%2fpasswd", "%252e%252e%252fetc", "．．／etc",
                   "\u2025/etc", "..\u2215etc", "..\\..\\etc", "file:///etc/passwd", "C:\\Windows\\win.ini",
                   "\\\\?\\C:\\x", "", cap["download_ref"] + "/../x" if cap else "x", (cap["download_ref"] or "").upper()
                   if cap else "X"]
        refused = []
        for k, ref in enumerate(hostile):
            page("send", json.dumps({"type": "download", "transfer_id": "h-%d" % k, "download_ref": ref[:64]}))
            r = page.next(10000)
            if not (isinstance(r, dict) and r == {"type": "download_error", "transfer_id": "h-%d" % k,
                                                  "code": "DOWNLOAD_REF_EXPIRED"}):
                refused.append((ref, r))
            page("send", json.dumps({"type": "read_text", "request_id": "hr-%d" % k, "result_id": ref[:128] or "x",
                                     "offset": 0, "version": ""}))
            r = page.next(10000)
            if not (isinstance(r, dict) and r.get("code") == "MOBILE_TEXT_REF_EXPIRED"):
                refused.append((ref, r))
        check("%d hostile refs: DOWNLOAD_REF_EXPIRED and MOBILE_TEXT_REF_EXPIRED, no file channel" % len(hostile),  # noqa: F821
              not refused and not [lb for lb in page("fileLabels") if lb.startswith("vornix-file-v2:h-")], refused)
        page("send", json.dumps({"type": "download", "transfer_id": "h-65", "download_ref": "r" * 65}))
        check("a 65-byte ref ends the session: MOBILE_PROTOCOL_INVALID", *ended_with(s, "MOBILE_PROTOCOL_INVALID"))  # noqa: F821

        HELLO = '{"type":"hello_v2","session_id":"s","proof":"p","auth":"'
        search_frame = json.dumps({"type": "search", "request_id": "r", "query": "q", "mode": "mixed", "page": 1})
        deep = '{"type":"search","request_id":"r","query":"q","mode":"mixed","page":1,"x":' + "[" * 127 + "]" * 127 + "}"
        bad = [("a binary frame", ("sendBinary", 10)),
               ("24,577 bytes", ("send", HELLO + "x" * (24577 - len(HELLO) - 2) + '"}')),
               ("a 4,097-byte business message", ("send", search_frame.replace('"query": "q"', '"query": "%s"' % (
                   "q" * (4097 - len(search_frame) + 1))))),
               ("a repeated type", ("send", search_frame[:-1] + ',"type":"search"}')),
               ("page 1.0", ("send", search_frame.replace('"page": 1', '"page": 1.0'))),
               ("nesting 128", ("send", deep))]
        for name, (cmd, arg) in bad:
            s = Session(v)  # noqa: F821
            ready = s.ready()
            if not (isinstance(ready, dict) and ready.get("type") == "ready_v2"):
                check(name + ": a ready session", False, ready)  # noqa: F821
                continue
            page(cmd, arg)
            check(name + ": DELETE and MOBILE_PROTOCOL_INVALID", *ended_with(s, "MOBILE_PROTOCOL_INVALID"))  # noqa: F821
        logs = log_text(ROOT)  # noqa: F821
        check("[MOBILE_SEARCH] session ended code=MOBILE_PROTOCOL_INVALID in the log; no path or outside byte",  # noqa: F821
              "[MOBILE_SEARCH] session ended code=MOBILE_PROTOCOL_INVALID" in logs and folder not in logs and
              "OUTSIDE-SECRET" not in logs)

    if MODE in ("bench", "all"):
        s = Session(v)  # noqa: F821
        ready = s.ready()
        check("bench: a session is ready", isinstance(ready, dict) and ready.get("type") == "ready_v2", ready)  # noqa: F821
        found = results("numbat", "b1", mode="name_only")
        items = sorted((i for i in found.get("items", [])), key=lambda i: i["filename"]) if isinstance(found, dict) else []
        cpu0, t0, total, ok_all, rates = cpu_seconds(p.pid), time.monotonic(), 0, True, []  # noqa: F821
        for k, item in enumerate(items):
            acc, got, end = download(item["download_ref"], "bn-%02d" % k, keep=False)
            good = got is not None and got["bytes"] == CAP and got["sha256"] == sha256sum(bench_files[k])
            ok_all &= good
            total += got["bytes"] if got else 0
            if got and got["ms"]:
                rates.append(got["bytes"] / got["ms"] / 1000)
        wall = time.monotonic() - t0
        cpu = cpu_seconds(p.pid) - cpu0  # noqa: F821
        check("bench: 20 downloads of 52,428,800 bytes, each matching sha256sum", len(items) == 20 and ok_all,  # noqa: F821
              len(items))
        if rates:
            print("bench: %d bytes in %.1f s wall = %.1f MB/s; per download (first to last chunk) median %.1f MB/s, "
                  "min %.1f, max %.1f; program CPU %.1f s" % (total, wall, total / wall / 1e6,
                                                               sorted(rates)[len(rates) // 2], min(rates), max(rates), cpu))
finally:
    try:
        page.quit()
    except Exception:  # noqa: BLE001
        pass
    stop_program(p)  # noqa: F821
sys.exit(check.exit())  # noqa: F821
