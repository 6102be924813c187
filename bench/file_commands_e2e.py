#!/usr/bin/env python3
"""End-to-end run of the search, listing, snippet, smart-folder, preview, opening and exact-search
commands through the running program on a generated library.

    bench/file_commands_e2e.py BIN_DIR WORK_DIR

Makes a library of 2,000 files in nested folders (Latin and Chinese names, some files findable only
by a word of their content), starts `vornix --hidden` in a runtime root of its own under WORK_DIR
(the build's files hard-linked, so nothing large is copied), adds the library with
add_scan_directory, waits until the scan and the indexing are done, then checks each command's
answer and prints one line per check. Exits 1 when a check fails.
"""
import http.client
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

from vxbridge import Bridge, EventTap, wait_indexed

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT = os.path.join(WORK, "root")
LIB = os.path.join(WORK, "library")
OUTSIDE = os.path.join(WORK, "outside")
LIVE = os.path.join(LIB, "live")
failures = 0


def check(name, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else "  -- " + str(detail)[:600]), flush=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_library():
    rng = random.Random(22)
    words = ("budget meeting quarterly summary design draft invoice travel contract schedule review "
             "roadmap minutes proposal archive").split()
    zh = ["会议纪要", "项目计划", "年度总结", "采购清单", "设计草稿", "合同", "报销单", "培训资料"]
    n = 0
    for a in range(10):
        for b in range(10):
            folder = os.path.join(LIB, f"area{a:02d}", f"part{b:02d}" if b % 2 else f"资料{b:02d}")
            for c in range(20):
                n += 1
                if n == 1:
                    name, body = "zephyrine-plan.txt", "launch schedule and milestones\n"
                elif n == 2:
                    name, body = "季度预算报告.txt", "本季度的预算与支出明细。\n"
                elif n <= 12:
                    # Findable only by a word that their names do not hold.
                    name, body = f"note-{n:04d}.txt", f"plain words and the rare word quixotrel in line {n}\n"
                elif n % 3 == 0:
                    name = f"{rng.choice(zh)}{n:04d}.txt"
                    body = "这是一份关于" + rng.choice(zh) + "的文档。\n"
                else:
                    name = f"report-{rng.choice(words)}-{n:04d}.txt"
                    body = " ".join(rng.choice(words) for _ in range(30)) + "\n"
                write(os.path.join(folder, name), body)
    write(os.path.join(LIB, "area00", ".hidden-notes.txt"), "hidden\n")
    write(os.path.join(LIB, "area00", "long-preview.txt"), "这是一段很长的预览文本，用于测试截断。\n" * 6000)
    write(os.path.join(LIB, "area00", "exact.txt"), "alpha line\r\nBeta beta\nno match\n" + "x" * 1200 + "needle\n")
    # Three files of 200 KB for the duplicate finder: two equal, one with another middle.
    block = bytes(rng.getrandbits(8) for _ in range(200 * 1024))
    other = block[:100 * 1024] + bytes(b ^ 0xFF for b in block[100 * 1024:100 * 1024 + 16]) + block[100 * 1024 + 16:]
    for name, data in (("dup-alpha.bin", block), ("dup-beta.bin", block), ("dup-gamma.bin", other)):
        os.makedirs(os.path.join(LIB, "dups"), exist_ok=True)
        with open(os.path.join(LIB, "dups", name), "wb") as f:
            f.write(data)
    return n + 5  # the dot file may be left out by the scan filter


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(ROOT)
    subprocess.run(["cp", "-al", os.path.join(BIN, "."), ROOT], check=True)
    expected = make_library()
    write(os.path.join(OUTSIDE, "外部文件.md"), "outside\n")
    write(os.path.join(OUTSIDE, "b-unknown.txt"), "x\n")
    os.makedirs(os.path.join(OUTSIDE, "zz-folder"))
    write(os.path.join(OUTSIDE, ".dot"), "x\n")
    # The live listing reads only managed folders: there, files the default rules leave out (.tmp)
    # are on disk and not in the index.
    write(os.path.join(LIVE, "外部文件.tmp"), "x\n")
    write(os.path.join(LIVE, "b-unknown.tmp"), "x\n")
    os.makedirs(os.path.join(LIVE, "zz-folder"))
    write(os.path.join(LIVE, ".dot.tmp"), "x\n")

    home = os.path.join(WORK, "home")  # the Trash goes below it
    env = dict(os.environ, VORNIX_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    proc = subprocess.Popen([os.path.join(ROOT, "vornix"), "--hidden"], cwd=ROOT, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(ROOT, "vornix.bridge")):
                break
            time.sleep(0.1)
        time.sleep(1)
        br = Bridge(ROOT)
        tap = EventTap(br)
        tap.start()
        ok, dir_id = br.invoke("add_scan_directory", {"path": LIB})
        check("add_scan_directory", ok, dir_id)
        took, files = wait_indexed(os.path.join(ROOT, "data", "vornix.db"), expected)
        check(f"scan and indexing of {expected} files", took is not None, files)
        print(f"  scanned and indexed {files} files in {took:.1f} s" if took else "", flush=True)
        run_checks(br, tap)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
    print(f"{failures} failed")
    return 1 if failures else 0


KEYS = ["id", "path", "directory_path", "filename", "extension", "size", "created_at", "modified_at", "icon_type",
        "is_dir", "summary", "keywords", "highlight", "filename_highlight", "path_highlight", "snippet"]


def search(br, query, **kw):
    args = {"query": query, "page": 1, "pageSize": 20}
    args.update(kw)
    return br.invoke("search_files", args)


def run_checks(br, tap):
    ok, r = search(br, "zephyrine", searchMode="name_only")
    check("name_only search: [[record],1]", ok and r[1] == 1 and len(r[0]) == 1, r)
    if ok and r[0]:
        rec = r[0][0]
        check("record has the 16 keys in order", list(rec.keys()) == KEYS, list(rec.keys()))
        check("filename_highlight marks the term", rec["filename_highlight"] == "<mark>zephyrine</mark>-plan.txt",
              rec["filename_highlight"])
        check("name_only gives no snippet", rec["snippet"] is None, rec["snippet"])
    ok, r = search(br, "预算")
    check("预算 finds 季度预算报告.txt", ok and any(f["filename"] == "季度预算报告.txt" for f in r[0]), r)
    ok, r = search(br, "quixotrel", searchMode="mixed")
    found = [f for f in r[0]] if ok else []
    check("mixed finds files by a content word, with snippets",
          ok and r[1] == 10 and all(f["snippet"] and "quixotrel" in f["snippet"] for f in found), r)
    ok, r = search(br, "report", searchMode="name_only", pageSize=5000)
    ids = [f["id"] for f in r[0]] if ok else []
    # The index query keeps its 1000 best documents, so 1000 is also the most a search counts.
    check("pageSize 5000 acts as 1000, no file twice",
          ok and r[1] == 1000 and len(ids) == 1000 and len(set(ids)) == len(ids), (len(ids), r[1] if ok else r))
    ok, p1 = search(br, "report", searchMode="name_only", pageSize=600, page=1)
    ok2, p2 = search(br, "report", searchMode="name_only", pageSize=600, page=2)
    ids1 = [f["id"] for f in p1[0]] if ok else []
    ids2 = [f["id"] for f in p2[0]] if ok2 else []
    check("pages of 600: the second holds the other 400, none repeated",
          ok and ok2 and len(ids1) == 600 and len(ids2) == 400 and not set(ids1) & set(ids2), (len(ids1), len(ids2)))
    ok, far = search(br, "report", searchMode="name_only", page=9999)
    check("a page past the end is [[],total]", ok and far == [[], r[1]], far)
    for q, want in [("a", "MAIN_INPUT_TOO_SHORT|UnsupportedOrInvalid"),
                    ("/home/x", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"),
                    ("@work", "MAIN_INPUT_CONSUMER_DENIED|SmartFolderRef"),
                    ("x" * 257, "MAIN_INPUT_TOO_LONG|UnsupportedOrInvalid"),
                    ("a\x01b", "MAIN_INPUT_CONTROL_CHAR|UnsupportedOrInvalid")]:
        ok, ans = search(br, q)
        check(f"admission refuses {q[:12]!r}", not ok and ans == want, ans)
    ok, empty = search(br, "  ", pageSize=20)
    ok2, listing = br.invoke("get_files", {"page": 1, "pageSize": 20})
    check("empty query answers what get_files answers", ok and ok2 and empty == listing, (empty, listing))

    # Snippets over the events stream.
    ok, r = search(br, "report", searchMode="name_only", pageSize=120)
    ids = [f["id"] for f in r[0]] if ok else []
    ok, ans = br.invoke("load_snippets", {"fileIds": ids, "term": "budget", "requestId": 4242})
    check("load_snippets answers null at once", ok and ans is None, ans)
    deadline = time.monotonic() + 60
    mine = []
    while time.monotonic() < deadline:
        mine = [(n, p) for n, p in tap.named("snippet-batch", "snippet-complete") if p.get("requestId") == 4242]
        if any(n == "snippet-complete" for n, _ in mine):
            break
        time.sleep(0.2)
    batches = [p for n, p in mine if n == "snippet-batch"]
    check("snippet-batch 1, 2, 3 of 3, then snippet-complete",
          [p["batch"] for p in batches] == [1, 2, 3] and all(p["totalBatches"] == 3 for p in batches)
          and mine and mine[-1][0] == "snippet-complete" and len(ids) == 120,
          [(n, p.get("batch"), p.get("totalBatches")) for n, p in mine])
    check("batches cover all 120 files", sum(len(p["snippets"]) for p in batches) == 120,
          [len(p["snippets"]) for p in batches])

    # Smart folders.
    ok, fid = br.invoke("create_smart_folder", {"name": "  Reports  "})
    check("create_smart_folder answers an id", ok and isinstance(fid, int), fid)
    ok, found = br.invoke("search_active_smart_folders", {"query": "Reports"})
    check("name stored trimmed", ok and found and found[0]["name"] == "Reports", found)
    ok, r = search(br, "zephyrine", searchMode="name_only")
    zid = r[0][0]["id"]
    outside = os.path.join(OUTSIDE, "外部文件.md")
    vanished = os.path.join(OUTSIDE, "vanished.txt")
    ok1, a1 = br.invoke("add_files_to_smart_folder", {"folderId": fid, "fileIds": [zid]})
    ok2, a2 = br.invoke("add_external_paths_to_smart_folder", {"folderId": fid, "filePaths": [outside, vanished]})
    check("members added by id and by path", ok1 and ok2 and a1 is None and a2 is None, (a1, a2))
    ok, live = br.invoke("search_active_smart_folders", {"query": "Rep"})
    check("search_active_smart_folders shows the live count", ok and live[0]["file_count"] == 3, live)
    ok, _ = br.invoke("delete_smart_folder", {"id": fid})
    ok2, fid2 = br.invoke("create_smart_folder", {"name": "Reports"})
    check("the name is free after archiving", ok and ok2 and isinstance(fid2, int), fid2)
    ok, archived = br.invoke("get_archived_smart_folders")
    check("archived list holds the folder", ok and archived and archived[0]["id"] == fid, archived)
    ok, name = br.invoke("restore_smart_folder", {"id": fid})
    check("restore_smart_folder -> \"Reports (1)\"", ok and name == "Reports (1)", name)
    ok, members = br.invoke("get_smart_folder_files", {"folderId": fid})
    by_path = {m["path"]: m for m in members} if ok else {}
    check("members listed: indexed one managed, outside one not, vanished one not accessible",
          ok and len(members) == 3 and by_path[outside]["is_managed"] is False
          and by_path[outside]["is_accessible"] is True and by_path[vanished]["is_accessible"] is False
          and any(m["id"] == zid and m["is_managed"] for m in members), members)

    # Live folder listing.
    ok, items = br.invoke("get_local_directory_contents", {"path": OUTSIDE, "showHidden": False})
    check("a folder outside the managed ones is not listed", not ok and items == "PATH_OUTSIDE_MANAGED_FOLDERS", items)
    ok, items = br.invoke("get_local_directory_contents", {"path": LIVE, "showHidden": False})
    names = [i["filename"] for i in items] if ok else []
    check("folders first, pinyin order, no dot entries",
          names == ["zz-folder", "b-unknown.tmp", "外部文件.tmp"], names)
    check("unknown files get negative ids", ok and all(i["id"] < 0 for i in items), items)
    ok, items = br.invoke("get_local_directory_contents", {"path": LIVE, "showHidden": True})
    check("dot entries with showHidden", ok and ".dot.tmp" in [i["filename"] for i in items], items)
    ok, items = br.invoke("get_local_directory_contents", {"path": os.path.join(LIB, "area00"), "showHidden": False})
    files = [i for i in items if not i["is_dir"]] if ok else []
    check("managed files carry their ids and snippets", files and all(i["id"] > 0 for i in files)
          and any(i["snippet"] for i in files), files[:2])
    ok, scoped = br.invoke("get_local_directory_contents",
                           {"path": LIB, "showHidden": False, "dirPaths": [os.path.join(LIB, "area0")]})
    check("dirPaths matches on a separator boundary", ok and scoped == [], scoped)

    # Preview text.
    ok, r = search(br, "long-preview", searchMode="name_only")
    lid = r[0][0]["id"] if ok and r[0] else 0
    ok, text = br.invoke("get_file_content", {"fileId": lid})
    check("get_file_content cuts at 100,000 bytes plus the marker",
          ok and isinstance(text, str) and text.endswith("\n\n[_SYS_PREVIEW_TOO_LONG_]")
          and len(text.encode()) <= 100026, len(text.encode()) if ok and text else text)
    ok, text = br.invoke("get_file_content", {"fileId": zid})
    check("get_file_content answers the indexed text", ok and text == "launch schedule and milestones\n", text)
    ok, st = br.invoke("get_file_fts_status", {"fileId": zid})
    ok2, detail = br.invoke("get_file_fts_status_detail", {"fileId": zid})
    check("index status of an indexed file", ok and st == "done" and ok2 and detail["indexState"] == "indexed"
          and detail["searchableTextState"] == "available", (st, detail))

    # Opening and the search inside one file.
    ok, e = br.invoke("open_external_url", {"url": "mailto:x"})
    check("mailto is refused", not ok and e == "UNSUPPORTED_EXTERNAL_URL_SCHEME", e)
    ok, e = br.invoke("open_external_url", {"url": "plain words"})
    check("plain words are refused", not ok and e == "INVALID_EXTERNAL_URL", e)
    ok, e = br.invoke("show_in_folder", {"path": os.path.join(LIB, "missing")})
    check("show_in_folder on a missing path answers the opener's error", not ok and "No such file" in e, e)
    exact = os.path.join(LIB, "area00", "exact.txt")
    ok, m = br.invoke("search_file_exact", {"path": exact, "query": "beta", "isRegex": False, "caseInsensitive": True})
    check("search_file_exact: line, CR removed, offsets",
          ok and m == [{"line_number": 2, "content": "Beta beta", "match_start": 0, "match_end": 4}], m)
    ok, m = br.invoke("search_file_exact", {"path": exact, "query": "needle", "isRegex": False, "caseInsensitive": False})
    check("search_file_exact caps content and offsets at 1000",
          ok and len(m) == 1 and len(m[0]["content"]) == 1000 and m[0]["match_start"] == 1000, m)
    ok, m = br.invoke("search_file_exact", {"path": exact, "query": "(", "isRegex": True, "caseInsensitive": False})
    check("a bad pattern answers Invalid regex", not ok and m.startswith("Invalid regex: "), m)

    duplicate_and_trash_checks(br, tap)


def duplicate_and_trash_checks(br, tap):
    seen = {}

    def rebuild():
        seen["first"] = br.invoke("rebuild_duplicate_results")

    t = threading.Thread(target=rebuild)
    t.start()
    while t.is_alive() and not [p for n, p in tap.named("dedup-progress")]:
        time.sleep(0.001)
    second = br.invoke("rebuild_duplicate_results") if t.is_alive() else None
    t.join()
    if second is not None and not second[0]:
        check("a second rebuild meanwhile answers DUPLICATE_WRITE_BUSY", second[1] == "DUPLICATE_WRITE_BUSY", second)
    else:  # the first one ended before the second reached the program
        print("  (no second rebuild overlapped the first)", flush=True)
    stages = [p["stage"] for n, p in tap.named("dedup-progress")]
    check("dedup-progress runs STAGE_L1 ... STAGE_DONE", stages[:1] == ["STAGE_L1"] and stages[-1:] == ["STAGE_DONE"],
          stages)
    ok, summary = seen.get("first", (False, None))
    groups = []
    if ok:
        cursor = None
        while True:
            args = {"resultId": summary["result_id"], "typeFilter": "all", "limit": 50}
            if cursor is not None:
                args["cursor"] = cursor
            ok, page = br.invoke("list_duplicate_groups", args)
            if not ok:
                break
            groups += page["items"]
            cursor = page.get("next_cursor")
            if not cursor:
                break
    with_dups = []
    for g in groups:
        ok, files = br.invoke("list_duplicate_group_files",
                              {"resultId": summary["result_id"], "groupHash": g["hash"], "limit": 50})
        names = sorted(os.path.basename(f["path"]) for f in (files["items"] if ok else []))
        if any(n.startswith("dup-") for n in names):
            with_dups.append(names)
    check("the 200 KB files give one group of two", with_dups == [["dup-alpha.bin", "dup-beta.bin"]], with_dups)

    ok, r = search(br, "dup-gamma", searchMode="name_only")
    gid = r[0][0]["id"] if ok and r[0] else 0
    ok, ans = br.invoke("delete_files_to_trash", {"fileIds": [gid]})
    trash = os.path.join(WORK, "home", ".local", "share", "Trash")
    info = os.path.join(trash, "info", "dup-gamma.bin.trashinfo")
    check("delete_files_to_trash moves the file into the Trash with its .trashinfo",
          ok and os.path.isfile(os.path.join(trash, "files", "dup-gamma.bin")) and os.path.isfile(info)
          and not os.path.exists(os.path.join(LIB, "dups", "dup-gamma.bin")), ans)
    db = sqlite3.connect(f"file:{os.path.join(ROOT, 'data', 'vornix.db')}?mode=ro", uri=True, timeout=10)
    status = db.execute("SELECT status FROM files WHERE id = ?", (gid,)).fetchone()
    db.close()
    check("its row is deleted", status == ("deleted",), status)
    ok, r = search(br, "dup-gamma", searchMode="name_only")
    check("a search no longer finds it", ok and gid and all(f["id"] != gid for f in r[0]), r)


if __name__ == "__main__":
    sys.exit(main())
