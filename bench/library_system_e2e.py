#!/usr/bin/env python3
"""End-to-end run of the library, settings and system commands through the running program.

    bench/library_system_e2e.py BIN_DIR WORK_DIR

Starts `vornix --hidden` in a runtime root under WORK_DIR (the build's files hard-linked, its own
XDG_CONFIG_HOME), and checks start at log-in, adding, covering, scanning, rebuilding, removing and
cleaning managed folders, the configuration reset, the search history, tag suggestions, clustering,
related files and the log file's return, one line per check. Exits 1 when a check fails.
"""
import glob, os, shutil, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, EventTap, make_root, read_only_query, wait_for, start_program, stop_program  # noqa: E402
from vxbridge import log_text as vx_log_text  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, LIB, XDG = os.path.join(WORK, "root"), os.path.join(WORK, "lib"), os.path.join(WORK, "config")
AUTOSTART = os.path.join(XDG, "autostart")
check = Checks()


def put(rel, text="x\n"):
    path = os.path.join(LIB, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def q(sql, args=()):
    return read_only_query(os.path.join(ROOT, "data", "vornix.db"), sql, args)


def idle():
    return q("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running')")[0][0] == 0


def log_text():
    return vx_log_text(ROOT)


def autostart_checks(br):
    entry = os.path.join(AUTOSTART, "vornix.desktop")
    text = open(entry).read() if os.path.exists(entry) else ""
    check("the first start writes the start-at-log-in entry", f'Exec="{os.path.join(ROOT, "vornix")}" --autostart' in text
          or ("--autostart" in text and os.path.join(ROOT, "vornix") in text), text)
    check("and drops the pending registration row",
          not q("SELECT 1 FROM settings WHERE key = 'internal.autostart_initial_registration_pending'"))
    ok, r = br.invoke("get_auto_start_status")
    check("start at log-in reads on", ok and r is True, r)
    other = os.path.join(AUTOSTART, "other.desktop")
    with open(other, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n")
    ok, r = br.invoke("update_config_item", {"key": "auto_start", "value": "false"})
    check("switching it off removes the entry and keeps another program's",
          ok and not os.path.exists(entry) and os.path.exists(other), (r, os.listdir(AUTOSTART)))
    br.invoke("update_config_item", {"key": "auto_start", "value": "true"})
    with open(entry, "a") as f:
        f.write("Hidden=true\n")
    ok, r = br.invoke("get_auto_start_status")
    check("an entry with Hidden=true reads as off", ok and r is False, r)
    br.invoke("update_config_item", {"key": "auto_start", "value": "true"})


def directory_checks(br, tap):
    put("one/a.txt")
    put("one/sub/b.txt")
    ok, one = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "one")})
    check("adding a folder answers its id", ok and isinstance(one, int), one)
    check("and announces it", wait_for(lambda: any(p is None for _, p in tap.named("directory-changed")), 10))
    check("its files appear after the first scan",
          wait_for(lambda: q("SELECT COUNT(*) FROM files WHERE status='active'")[0][0] == 2 and idle()))
    ok, r = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "one")})
    check("adding it again is refused", not ok and r == "ERROR_DIR_EXISTS", r)
    ok, r = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "one", "sub")})
    check("a subfolder is refused with its managed parent", not ok and r == "ERROR_PARENT_MANAGED|" + os.path.join(LIB, "one"), r)

    put("cover/a/x.txt")
    put("cover/b/y.txt")
    a = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "cover", "a")})[1]
    b = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "cover", "b")})[1]
    wait_for(idle)
    ids_before = sorted(r[0] for r in q("SELECT id FROM files WHERE path LIKE ?", (os.path.join(LIB, "cover") + "/%",)))
    parent = os.path.join(LIB, "cover")
    ok, r = br.invoke("add_scan_directory", {"path": parent})
    check("a parent of two managed folders asks for confirmation", not ok and r ==
          f"ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION|{parent}/a|{parent}/b", r)
    ok, c = br.invoke("add_scan_directory_with_confirmed_cover", {"path": parent})
    wait_for(idle)
    dirs = [r[0] for r in q("SELECT path FROM scan_directories WHERE path LIKE ?", (parent + "%",))]
    ids_after = sorted(r[0] for r in q("SELECT id FROM files WHERE path LIKE ?", (parent + "/%",)))
    log = log_text()
    check("the confirmed cover leaves one folder, both children unwatched, file ids kept",
          ok and dirs == [parent] and ids_before == ids_after and len(ids_after) == 2
          and f"Stopped watching: {parent}/a" in log and f"Stopped watching: {parent}/b" in log, (c, dirs, ids_before, ids_after))
    return one, c


def scan_checks(br, one):
    put("one/new.txt", "new\n")
    ok, r = br.invoke("scan_directory", {"dirId": one, "dirPath": os.path.join(LIB, "one")})
    check("a scan after one new file completes with one new file", ok and r.get("status") == "completed"
          and r["stats"]["new_files"] == 1, r)
    # A large folder keeps the first scan running while the second asks (an unchanged rescan of
    # 6,000 files was over in a third of a second, before the second could ask).
    for i in range(30000):
        put(f"big/d{i // 200:02d}/f{i:05d}.txt", "")
    ok, big = br.invoke("add_scan_directory", {"path": os.path.join(LIB, "big")})
    wait_for(idle, 300)
    import threading
    answers = {}
    t = threading.Thread(target=lambda: answers.update(first=br.invoke("scan_directory", {"dirId": big, "dirPath": os.path.join(LIB, "big")})))
    t.start()
    # Looked for without a pause: the unchanged rescan of the 30,000 files is over in about a tenth
    # of a second, less than the common wait's 0.2 s between looks.
    wait_for(lambda: q("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'")[0][0] > 0, 10, every=0)
    ok, r = br.invoke("scan_directory", {"dirId": one, "dirPath": os.path.join(LIB, "one")})
    t.join()
    check("a second scan while one runs is queued as busy", ok and r.get("status") == "queued"
          and r.get("reasonCode") == "TRANSIENT_BUSY" and isinstance(r.get("jobId"), int), (r, answers))
    wait_for(idle, 120)
    return big


def rebuild_and_remove_checks(br, tap, big):
    import threading
    active = q("SELECT COUNT(*) FROM files WHERE status='active'")[0][0]
    answers = {}
    t = threading.Thread(target=lambda: answers.update(rebuild=br.invoke("rebuild_search_index")))
    t.start()
    time.sleep(0.05)
    during = br.invoke("remove_scan_directory", {"id": big})
    t.join()
    ok, r = answers["rebuild"]
    check("the rebuild answers the active files and no errors", ok and r == [active, 0], (r, active))
    marker = q("SELECT value FROM settings WHERE key = 'internal.engine_schema_version'")
    check("and stores the engine schema marker", marker == [("INDEX_SCHEMA_V7",)], marker)
    ok, r = br.invoke("check_engine_version")
    check("the engine version then checks", ok and r is True, r)
    check("a removal during the rebuild is refused as busy", not during[0] and during[1] == "ERROR_SYSTEM_BUSY_NO_FTS", during)
    n_events = len(tap.named("directory-changed"))
    ok, r = br.invoke("remove_scan_directory", {"id": big})
    gone = q("SELECT COUNT(*) FROM files WHERE status = 'active' AND path LIKE ?", (os.path.join(LIB, "big") + "/%",))[0][0]
    check("afterwards the removal answers null, is announced and its rows are gone",
          ok and r is None and gone == 0 and wait_for(lambda: len(tap.named("directory-changed")) > n_events, 5), (r, gone))


def clean_and_reset_checks(br, tap):
    put("one/drop.zzq", "dropped\n")
    put("one/keep.txt", "keep\n")
    br.invoke("scan_directory", {"dirId": 1, "dirPath": os.path.join(LIB, "one")})
    wait_for(idle)
    def save(respect, add):
        return br.invoke("save_scan_exclusion_settings", {"input": {
            "switches": {"ignoreHiddenDirs": True, "ignoreRemovableVolumes": True, "ignoreNetworkPaths": True,
                         "ignoreHiddenFiles": True, "ignoreSystemFiles": True, "respectGitignore": respect},
            "rules": None, "addRules": add, "resetTypes": None}})

    ok, r = save(True, [{"pattern": "zzq", "exclusionType": "ext"}])
    check("an exclusion is saved", ok, r)
    ok, n = br.invoke("clean_excluded_files")
    check("cleaning excluded files answers their number and announces it", ok and n == 1
          and wait_for(lambda: any(p.get("path") == "*" for _, p in tap.named("file-change") if isinstance(p, dict)
                                   and p.get("kind") == "removed_by_exclusion"), 5), n)
    ok, r = save(False, [])
    check("the resyncs the ignore-file switch queued run at once", ok and r.get("syncQueued") and wait_for(idle, 15), r)
    dirs = q("SELECT COUNT(*) FROM scan_directories WHERE enabled = 1")[0][0]
    before = q("SELECT COUNT(*) FROM scan_jobs")[0][0]
    ok, r = br.invoke("reset_config")
    switches = q("SELECT COUNT(*) FROM settings WHERE key LIKE 'scan.filter.%' AND value = 'true'")[0][0]
    jobs = q("SELECT COUNT(*) FROM scan_jobs")[0][0] - before
    check("the reset turns the six switches on and queues one resync per folder", switches == 6 and jobs == dirs,
          (r, switches, jobs, dirs))


def history_tag_checks(br):
    br.invoke("record_search_history", {"query": "  needle  "})
    br.invoke("record_search_history", {"query": "  needle  "})
    rows = q("SELECT query, use_count FROM search_history WHERE query LIKE '%needle%'")
    check("a query recorded twice is one trimmed row used twice", rows == [("needle", 2)], rows)
    ok, r = br.invoke("get_search_history_suggestions", {"input": "nee"})
    check("suggestions for its start hold it", ok and "needle" in str(r), r)

    ok, r = br.invoke("generate_tags", {"text": "本周 周报 已完成", "filename": "周报_2024-03.docx",
                                        "fileTime": "2024-03-15T10:00:00"})
    tags = r if isinstance(r, list) else []
    levels = [t.get("level") for t in tags]
    check("tag suggestions: 周报 a type scored about 1.1464, one time tag, at most eight, three core tags first",
          ok and 0 < len(tags) <= 8 and tags[0].get("tag") == "周报" and tags[0].get("tag_type") == "type"
          and abs(tags[0].get("confidence", 0) - 1.1464) < 0.001
          and sum(1 for t in tags if t.get("tag_type") == "time") == 1
          and levels[:3] == ["core"] * 3 and "core" not in levels[3:], r)

    tender = put("work/投标/2024/某项目技术方案.docx")
    put("work/投标/2024/sibling.txt")
    br.invoke("add_scan_directory", {"path": os.path.join(LIB, "work")})
    wait_for(idle)
    fid = q("SELECT id FROM files WHERE path = ?", (tender,))
    fid = fid[0][0] if fid else 0
    ok, r = br.invoke("cluster_files", {"fileIds": [fid]})
    named = [c.get("category_name") for c in r] if ok and isinstance(r, list) else []
    check("clustering puts the tender document into a category of the keyword table", ok and "某项目技术方案" in str(r)
          and named and all(n and n != "其他" for n in named), r)
    ok, r = br.invoke("get_related_files", {"fileId": fid, "mode": "same_dir"})
    check("same-folder related files list its sibling with a reason", ok and "sibling.txt" in str(r) and "reason" in str(r), r)
    chat = put("work/WeChat Files/wxid_1/FileStorage/File/2024-05/recv.txt")
    br.invoke("scan_directory", {"dirId": q("SELECT id FROM scan_directories WHERE path = ?", (os.path.join(LIB, "work"),))[0][0],
                                 "dirPath": os.path.join(LIB, "work")})
    wait_for(idle)
    cid = q("SELECT id FROM files WHERE path = ?", (chat,))
    ok, r = br.invoke("get_related_files", {"fileId": cid[0][0] if cid else 0, "mode": "same_dir"})
    check("a file in a chat program's storage folder answers CHAT_JUNK_DIR", not ok and r == "CHAT_JUNK_DIR", r)


def as_main_window(br, name, args):
    """A call as the browser front end makes it: a launch code turned into the session cookie."""
    import http.client, json
    c = http.client.HTTPConnection("127.0.0.1", br.port, timeout=60)
    c.request("POST", "/launch-code", body="{}", headers={"X-Vornix-Token": br.token, "Content-Type": "application/json"})
    code = json.loads(c.getresponse().read().decode())["url"].rsplit("/", 1)[-1]
    c.request("GET", "/launch/" + code)
    resp = c.getresponse()
    resp.read()
    cookie = resp.getheader("Set-Cookie", "").split(";")[0]
    origin = f"http://127.0.0.1:{br.port}"
    c.request("POST", "/invoke/" + name, body=json.dumps(args),
              headers={"Cookie": cookie, "Origin": origin, "Content-Type": "application/json"})
    r = c.getresponse()
    return r.status == 200, json.loads(r.read().decode())


def clipboard_and_log_checks(br):
    ok, r = as_main_window(br, "normalize_rich_clipboard_images", {"expectedMarker": "m", "expectedImageCount": 1})
    check("the clipboard command from the main window, headless, answers a clipboard code",
          not ok and str(r).startswith("RICH_CLIPBOARD_"), r)
    shutil.rmtree(os.path.join(ROOT, "logs"), ignore_errors=True)
    br.invoke("record_search_history", {"query": "after the logs went"})
    br.invoke("scan_directory", {"dirId": 1, "dirPath": os.path.join(LIB, "one")})
    back = wait_for(lambda: bool(glob.glob(os.path.join(ROOT, "logs", "*"))), 10)
    ok, status = br.invoke("get_processing_status")
    check("a deleted logs folder is made again by the next record, and its health code clears",
          back and ok and "LOG_FILE_UNAVAILABLE" not in str(status), (back, str(status)[:300]))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(LIB)
    make_root(BIN, ROOT)
    env = dict(os.environ, XDG_CONFIG_HOME=XDG, HOME=os.path.join(WORK, "home"))
    p, br = start_program(ROOT, env)
    tap = EventTap(br)
    tap.start()
    try:
        time.sleep(0.5)
        autostart_checks(br)
        one, _ = directory_checks(br, tap)
        big = scan_checks(br, one)
        rebuild_and_remove_checks(br, tap, big)
        clean_and_reset_checks(br, tap)
        history_tag_checks(br)
        clipboard_and_log_checks(br)
    finally:
        stop_program(p)
    check.exit()


if __name__ == "__main__":
    main()
