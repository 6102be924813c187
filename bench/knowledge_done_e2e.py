#!/usr/bin/env python3
"""End-to-end run of the knowledge, behaviour-log and recent-files features through the running
program, on a small library of two projects.

    bench/knowledge_done_e2e.py BIN_DIR WORK_DIR

Starts `vornix --hidden` in a runtime root under WORK_DIR (the build's files hard-linked,
XDG_DATA_HOME inside WORK_DIR) with every `config.knowledge` switch on, and checks the behaviour
log, the mining of the two project names, the archive, package files and recommendations, the
dismissal cycle, the dictionary re-index of every file, content-related files and the recent-files
list from `recently-used.xbel` with its live re-read, one line per check. Exits 1 when a check fails.
"""
import glob
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
import zipfile
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import (Checks, EventTap, knowledge_switches_on, link_dictionaries, make_root,  # noqa: E402
                      read_only_query, start_program, stop_program)

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, LIB, XDG = os.path.join(WORK, "root"), os.path.join(WORK, "library"), os.path.join(WORK, "xdg")
DB = os.path.join(ROOT, "data", "vornix.db")
STAR, PINE = "星河计划", "青松行动"
DOCX = ["关于星河计划的需求说明_v1.docx", "新版星河计划技术方案_v2.docx", "星河计划合同_v3.docx", "星河计划验收报告_v4.docx"]
JOINT = "星河计划与青松行动联合评审纪要.txt"
PINE_TEXTS = ["关于青松行动的工作安排.txt", "新版青松行动进度汇报.txt", "青松行动会议记录.txt", "青松行动年度总结.txt"]
# v1 shares two words with each of v2, v3 and v4, each word with one of them only: a word in more
# files (or in five, once the re-index leaves a deleted copy of each) is too common to relate them.
CONTENTS = ["星河计划：里程碑、交付、接口、风险、质量、培训。", "星河计划：里程碑、交付。", "星河计划：接口、风险。",
            "星河计划：质量、培训。"]
check = Checks()
BOOKMARKS = []  # the list as written before the start: (path, time)


def q(sql, args=()):
    return read_only_query(DB, sql, args)


def wait_for(pred, limit=60, step=0.3):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if pred():
                return True
        except Exception:  # noqa: BLE001 (the database may be busy or not yet made)
            pass
        time.sleep(step)
    return False


def log_text():
    return "".join(open(f, encoding="utf-8", errors="replace").read()
                   for f in sorted(glob.glob(os.path.join(ROOT, "logs", "*"))) if os.path.isfile(f))


def docx(path, text):
    body = "".join(f"<w:p><w:r><w:t>{line}</w:t></w:r></w:p>" for line in text.split("\n"))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                   '2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-'
                   'package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override '
                   'PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
                   'wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                   'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
                   f'wordprocessingml/2006/main"><w:body>{body}</w:body></w:document>')


def make_library():
    star, pine, fill = os.path.join(LIB, STAR), os.path.join(LIB, PINE), os.path.join(LIB, "fillers")
    for d in (star, pine, fill):
        os.makedirs(d)
    now = time.time()
    for i, name in enumerate(DOCX):
        path = os.path.join(star, name)
        docx(path, CONTENTS[i])
        t = now - (40 - 10 * i) * 86400
        os.utime(path, (t, t))
    with open(os.path.join(star, JOINT), "w", encoding="utf-8") as f:
        f.write(f"{STAR}与{PINE}联合评审，会议纪要。\n")
    for name in PINE_TEXTS:
        with open(os.path.join(pine, name), "w", encoding="utf-8") as f:
            f.write(f"{PINE}：{name[:-4]}。\n")
    for i in range(2010):
        open(os.path.join(fill, f"filler_{i:04d}.txt"), "w").close()


def xbel_time(dt):
    return dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def write_xbel(entries):
    """`entries`: (path, when). Written to a temporary name and renamed over, as GLib does."""
    os.makedirs(XDG, exist_ok=True)
    marks = "".join(
        f'<bookmark href="file://{urllib.parse.quote(p)}" added="{xbel_time(t)}" modified="{xbel_time(t)}" '
        f'visited="{xbel_time(t)}"><info><metadata owner="http://freedesktop.org"><mime:mime-type '
        f'type="application/octet-stream"/></metadata></info></bookmark>' for p, t in entries)
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/'
            'standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">'
            f"{marks}</xbel>\n")
    tmp = os.path.join(XDG, ".recently-used.xbel.TMP")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, os.path.join(XDG, "recently-used.xbel"))


def invoke(br, name, args=None):
    ok, answer = br.invoke(name, args or {})
    return ok, answer


def behaviour_log(br):
    v1 = os.path.join(LIB, STAR, DOCX[0])
    payload = {"file_path": v1, "logical_group_id": None, "event_kind": 100, "timestamp": int(time.time() * 1000),
               "session_id": "s1", "work_segment_id": "x", "search_session_id": None, "duration_ms": None,
               "target_app_name": None, "target_app_path": None, "target_window_title": None, "extra_json": None}
    answers = [invoke(br, "log_file_event", {"payload": payload}) for _ in range(10)]
    check("ten file events are taken, each answered null", all(ok and a is None for ok, a in answers), answers[:2])
    check("within 2 s they are one file_event_log row with interaction_count 10", wait_for(
        lambda: q("SELECT COUNT(*), SUM(interaction_count) FROM file_event_log")[0] == (1, 10), 2.5, 0.1),
          q("SELECT COUNT(*), SUM(interaction_count) FROM file_event_log"))
    seg = q("SELECT work_segment_id FROM file_event_log")
    check('the row\'s work segment is "<hex ms>-<hex>", not the sent "x"',
          bool(seg) and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", seg[0][0] or "") is not None, seg)
    ok, a = invoke(br, "log_knowledge_event", {"payload": {
        "entity_id": 1, "event_kind": 1, "timestamp": int(time.time() * 1000), "session_id": "s1",
        "work_segment_id": None, "search_session_id": "q1", "extra_json": None, "event_seq": 0}})
    check("a knowledge event is taken", ok and a is None, a)
    check("and written as one row with event_seq 0", wait_for(
        lambda: q("SELECT COUNT(*), MAX(event_seq) FROM knowledge_session_events")[0] == (1, 0), 3, 0.1),
          q("SELECT COUNT(*), MAX(event_seq) FROM knowledge_session_events"))
    bad = [invoke(br, "log_file_event", {"payload": dict(payload, timestamp=None)}),
           invoke(br, "log_file_event", {"payload": dict(payload, event_kind=70000)}),
           invoke(br, "log_file_event", {"payload": dict(payload, extra_json={"a": 1})})]
    check("events without a timestamp, with kind 70000 or an object as extra_json are refused",
          all(not ok for ok, _ in bad), bad)


def mined(br):
    signals = invoke(br, "get_knowledge_signals", {})[1]
    names = [(s["canonical_name"], s["ui_score"], s["status"]) for s in signals] if isinstance(signals, list) else []
    check("get_knowledge_signals: 星河计划 45 then 青松行动 41, both TRUSTED",
          names == [(STAR, 45.0, "TRUSTED"), (PINE, 41.0, "TRUSTED")], signals)
    scopes = dict(q("SELECT canonical_name, entity_scope FROM knowledge_entities"))
    check("星河计划 is a PROJECT entity, 青松行动 a GLOBAL one", scopes.get(STAR) == "PROJECT" and
          scopes.get(PINE) == "GLOBAL", scopes)
    settings = dict(q("SELECT key, value FROM settings WHERE key IN ('current_dict_version', 'last_mined_max_id')"))
    check('current_dict_version is "1"', settings.get("current_dict_version") == "1", settings)
    check("last_mined_max_id is MAX(files.id)",
          settings.get("last_mined_max_id") == str(q("SELECT MAX(id) FROM files")[0][0]), settings)
    tasks = dict(q("SELECT reason, COUNT(*) FROM knowledge_reindex_tasks GROUP BY reason"))
    check('two "alias_added" and three "context_dict_changed" tasks',
          tasks.get("alias_added") == 2 and tasks.get("context_dict_changed") == 3, tasks)
    check('the log has "共发现 2 个私有领域实体"', "共发现 2 个私有领域实体" in log_text())
    return {s["canonical_name"]: s["id"] for s in signals}


def views(br, ids):
    archive = invoke(br, "get_knowledge_archive", {"entityId": ids[STAR]})[1]
    today = datetime.now().strftime("%Y-%m-%d")
    packages = archive.get("packages", []) if isinstance(archive, dict) else []
    check("the archive of 星河计划 counts 5 files in the package 星河计划 dated today",
          archive.get("file_count") == 5 and [(p["title"], p["date"]) for p in packages] == [(STAR, today)], archive)
    chains = {c["chain_type"]: c["items"] for c in archive.get("chains", [])}
    workflow = [(i["file_name"], i["role"], i["position"]) for i in chains.get("WORKFLOW", [])]
    check("its WORKFLOW chain is v1 需求 0, v2 方案 1, v3 合同 2, v4 验收 3",
          workflow == [(DOCX[0], "需求", 0), (DOCX[1], "方案", 1), (DOCX[2], "合同", 2), (DOCX[3], "验收", 3)], workflow)
    timeline = chains.get("TIMELINE", [])
    dates = [i["role"] for i in timeline]
    check('its TIMELINE holds the five files by date ("%y-%m-%d")',
          [i["file_name"] for i in timeline] == DOCX + [JOINT] and dates == sorted(dates) and
          all(re.fullmatch(r"\d\d-\d\d-\d\d", d) for d in dates), timeline)
    if packages:
        files = invoke(br, "get_knowledge_package_files", {"packageId": packages[0]["id"]})[1]
        check("the package's files are the five, by name",
              [f["filename"] for f in files] == sorted(DOCX + [JOINT]), files)
    rec = invoke(br, "get_related_recommendations", {"entityId": ids[STAR], "excludeIds": []})[1]
    first = rec[0] if isinstance(rec, list) and rec else {}
    check('recommendations: 青松行动, "STATIC", 0.8 x 3.0 + 0.5 x 2.5, from the joint file\'s name',
          len(rec) == 1 and first.get("canonical_name") == PINE and first.get("relation_type") == "STATIC" and
          abs(first.get("relation_score", 0) - (0.8 * 3.0 + 0.5 * 2.5)) < 1e-9 and
          json.loads(first.get("explanation") or "null") == {"source": "filename", "file_name": JOINT}, rec)
    check("with its id excluded there is none", invoke(br, "get_related_recommendations", {
        "entityId": ids[STAR], "excludeIds": [ids[PINE]]})[1] == [])


def dismissal(br, ids):
    pine = ids[PINE]
    ok, a = invoke(br, "record_knowledge_dismissal", {"id": pine})
    check("dismissing 青松行动 answers null", ok and a is None, a)
    sup = invoke(br, "get_suppressed_knowledge_signals", {})[1]
    check("it is listed as suppressed and no longer as a signal",
          [s["id"] for s in sup] == [pine] and pine not in [s["id"] for s in invoke(br, "get_knowledge_signals")[1]],
          sup)
    check("and no longer recommended",
          invoke(br, "get_related_recommendations", {"entityId": ids[STAR], "excludeIds": []})[1] == [])
    check("current_dict_version is 2, with an \"alias_suppressed\" task",
          q("SELECT value FROM settings WHERE key = 'current_dict_version'") == [("2",)] and
          q("SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE reason = 'alias_suppressed'")[0][0] == 1)
    ok, a = invoke(br, "record_knowledge_dismissal", {"id": pine})
    check('a second dismissal: "Entity not found or already suppressed"',
          not ok and "Entity not found or already suppressed" in str(a), a)
    ok, a = invoke(br, "undo_knowledge_dismissal", {"id": pine})
    row = q("SELECT status, explicit_penalty, ui_score FROM knowledge_entities WHERE id = ?", (pine,))
    check("undo: TRUSTED again with explicit_penalty 0", ok and row and row[0][:2] == ("TRUSTED", 0.0), (a, row))
    ok, a = invoke(br, "record_knowledge_engagement", {"id": pine})
    after = q("SELECT ui_score FROM knowledge_entities WHERE id = ?", (pine,))
    stats = q("SELECT SUM(session_reinforcements) FROM entity_daily_stats WHERE entity_id = ?", (pine,))
    check("an engagement: ui_score +2, session_reinforcements 1",
          ok and after and row and after[0][0] == row[0][2] + 2 and stats == [(1,)], (a, after, stats))


def reindexed(br):
    def settled():
        return q("SELECT (SELECT COUNT(*) FROM files f JOIN file_fts_tasks t ON t.file_id = f.id WHERE t.status = "
                 "'done' AND f.dict_version < CAST((SELECT value FROM settings WHERE key = 'current_dict_version') "
                 "AS INTEGER)) + (SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE status IN ('pending', "
                 "'processing')) + (SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done')")[0][0] == 0
    t0 = time.monotonic()
    check("within minutes no file is indexed under an older dictionary and no re-index task waits",
          wait_for(settled, 600, 1), q("SELECT status, COUNT(*) FROM knowledge_reindex_tasks GROUP BY 1"))
    print(f"     (re-index settled after {time.monotonic() - t0:.0f} s)", flush=True)
    out = subprocess.run([os.path.join(ROOT, "lumbra-tool"), "postings", os.path.join(ROOT, "data", "fts"), "content",
                          STAR], capture_output=True, text=True)
    docs = re.findall(r"^\d+/\d+ .*?(\S+)$", out.stdout, re.M)  # live documents; doc_freq also counts deleted ones
    check("lumbra-tool postings data/fts content 星河计划 lists five documents",
          sorted(os.path.basename(d) for d in docs) == sorted(DOCX + [JOINT]), out.stdout[-600:] + out.stderr[-200:])
    v1 = q("SELECT id FROM files WHERE filename = ?", (DOCX[0],))[0][0]
    rel = invoke(br, "get_related_files", {"fileId": v1, "mode": "content_related"})[1]
    names = [r["file"].get("filename") or os.path.basename(r["file"].get("path", "")) for r in rel] \
        if isinstance(rel, list) else []
    check("content-related files of v1 list v2, v3 and v4", set(DOCX[1:]) <= set(names), rel)


def recent(br, tap):
    items = invoke(br, "get_recent_files", {"limit": 10})[1]
    paths = [i.get("file_path") for i in items] if isinstance(items, list) else []
    v1, v3, v4 = (os.path.join(LIB, STAR, DOCX[k]) for k in (0, 2, 3))
    check('"[RECENT] Cold boot sync complete: discovered=3, changed=true" at start',
          "[RECENT] Cold boot sync complete: discovered=3, changed=true" in log_text())
    check("get_recent_files: v3 then v1", paths == [v3, v1], items)
    if len(items) == 2:
        check("the keys in order", list(items[0].keys()) == ["icon_type", "file_path", "last_active_at", "total_weight",
                                                              "decay_score", "open_count", "is_dir"], items[0])
        check('icon_type "word" and total_weight 70', all(i["icon_type"] == "word" and i["total_weight"] == 70
                                                           for i in items), items)
        check("decay_score about 70·e^-0.05 and 70·e^-3.6",
              abs(items[0]["decay_score"] - 70 * math.exp(-0.05)) < 0.5 and
              abs(items[1]["decay_score"] - 70 * math.exp(-3.6)) < 0.1, items)
    gone = os.path.join(LIB, "gone.docx")
    check("the deleted file's rows are gone", q("SELECT (SELECT COUNT(*) FROM recent_events WHERE file_path = ?) + "
                                                "(SELECT COUNT(*) FROM recent_summary WHERE file_path = ?)",
                                                (gone, gone))[0][0] == 0)
    write_xbel(BOOKMARKS + [(v4, datetime.now(timezone.utc))])
    check('a v4 bookmark renamed over the list brings "recent-activity-changed"',
          wait_for(lambda: tap.named("recent-activity-changed"), 10, 0.2))
    items = invoke(br, "get_recent_files", {"limit": 10})[1]
    check("and v4 first", isinstance(items, list) and items and items[0]["file_path"] == v4, items)
    ok, a = invoke(br, "force_scan_recent", {})
    check('force_scan_recent answers null and logs "discovered=4"',
          ok and a is None and wait_for(lambda: "discovered=4" in log_text(), 5, 0.2), a)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    make_root(BIN, ROOT)
    link_dictionaries(BIN, ROOT)
    make_library()
    env = dict(os.environ, VORNIX_LOG="info", XDG_DATA_HOME=XDG)
    p, _ = start_program(ROOT, env)  # makes the database
    stop_program(p)
    knowledge_switches_on(DB)
    now = datetime.now(timezone.utc)
    BOOKMARKS.extend([(os.path.join(LIB, STAR, DOCX[2]), now - timedelta(hours=1)),
                      (os.path.join(LIB, STAR, DOCX[0]), now - timedelta(days=3)),
                      (os.path.join(LIB, "gone.docx"), now - timedelta(days=1))])
    write_xbel(BOOKMARKS)
    p, br = start_program(ROOT, env)
    tap = EventTap(br)
    tap.start()
    try:
        behaviour_log(br)
        ok, a = invoke(br, "add_scan_directory", {"path": LIB})
        check("the library is added", ok, a)
        check("a scan of all directories is taken", wait_for(lambda: invoke(br, "scan_all_directories")[0], 60, 1))
        check("the mining after the scan covered every file", wait_for(
            lambda: q("SELECT value FROM settings WHERE key = 'last_mined_max_id'")[0][0] ==
            str(q("SELECT MAX(id) FROM files")[0][0]) and q("SELECT COUNT(*) FROM knowledge_packages")[0][0] > 0,
            120, 0.5))
        ids = mined(br)
        if STAR in ids and PINE in ids:
            views(br, ids)
            dismissal(br, ids)
        reindexed(br)
        recent(br, tap)
    finally:
        stop_program(p)
    check.exit()


if __name__ == "__main__":
    main()
