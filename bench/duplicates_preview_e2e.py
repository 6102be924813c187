#!/usr/bin/env python3
"""End-to-end run of the duplicate, preview, clustering and file-type commands through the running program.

    bench/duplicates_preview_e2e.py BIN_DIR WORK_DIR

Makes a small library (three equal 200 KB files, two equal 5 KB pictures, a 200 KB decoy with the same
head and tail, texts in GBK and UTF-16, renamed PDF and docx, hostile and long ZIPs, a Markdown folder,
files to cluster), starts `vornix --hidden` in a runtime root under WORK_DIR (the build's files
hard-linked), adds the library, and checks each answer (one line per check). Exits 1 when a check fails.
"""
import os, random, shutil, sqlite3, sys, threading, time, zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, EventTap, make_root, start_program, stop_program  # noqa: E402

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, LIB, HOME = os.path.join(WORK, "root"), os.path.join(WORK, "lib"), os.path.join(WORK, "home")
check = Checks()


def put(rel, data, mtime=None):
    path = os.path.join(LIB, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    if mtime:
        os.utime(path, (mtime, mtime))
    return path


def make_zip(rel, names):
    path = os.path.join(LIB, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        for n in names:
            z.writestr(n, "x")
    return path


def make_docx(rel):
    return make_zip(rel, ["[Content_Types].xml", "_rels/.rels", "word/document.xml"])


def make_library():
    rng = random.Random(24)
    big = rng.randbytes(200 * 1024)
    for i, rel in enumerate(["a/one.bin", "b/two.bin", "c/three.bin"]):
        put(rel, big, 1_700_000_000 + i * 1000)  # three.bin newest
    decoy = bytearray(big)
    decoy[100_000:100_016] = b"D" * 16
    put("d/decoy.bin", bytes(decoy))
    small = rng.randbytes(5 * 1024)
    put("a/pic1.png", small, 1_700_000_000)
    put("b/pic2.png", small, 1_700_001_000)
    put("texts/plain.txt", "plain text\n")
    put("texts/gbk.txt", "这是一个用国标编码保存的中文文本文件，用来检查编码识别。\n".encode("gbk") * 4)
    put("texts/utf16.txt", "\ufeffwide text with a mark\n".encode("utf-16-le"))
    put("texts/utf16-nomark.txt", "wide text without a mark\n".encode("utf-16-le"))
    put("texts/renamed.bin", b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")
    make_docx("texts/report.zip")
    make_zip("zips/evil.zip", ["ok.txt", "../evil.txt"])
    make_zip("zips/long.zip", [f"entry{i:04d}.txt" for i in range(600)])
    put("md/note.md", "![a](images/a.png) ![x](../x.png) ![l](link/b.png)\n")
    put("md/images/a.png", rng.randbytes(64))
    put("x.png", rng.randbytes(64))
    outside = os.path.join(WORK, "outside")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "b.png"), "wb") as f:
        f.write(rng.randbytes(64))
    os.symlink(outside, os.path.join(LIB, "md", "link"))
    make_zip("2024/报价单.xlsx", ["[Content_Types].xml", "xl/workbook.xml"])
    put("legal/租赁合同.txt", "双方约定的租赁合同条款。\n")
    put("photos/holiday.JPG", rng.randbytes(2048))


def start():
    return start_program(ROOT, dict(os.environ, HOME=HOME, XDG_DATA_HOME=os.path.join(HOME, ".local", "share")))


def db(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)


def wait_scanned(expected, limit=120):
    main_db = os.path.join(ROOT, "data", "vornix.db")
    start_t = time.monotonic()
    while time.monotonic() - start_t < limit:
        try:
            c = db(main_db)
            files = c.execute("SELECT COUNT(*) FROM files WHERE status='active'").fetchone()[0]
            # A resync the watcher wrote for later (a burst's suppression window) is not this scan.
            # (Scoped resyncs keep their due time in seconds, the ledger's own jobs in milliseconds.)
            jobs = c.execute("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' OR (status = 'queued' AND "
                             "next_run_at <= CASE WHEN next_run_at < 100000000000 THEN ?1 ELSE ?1 * 1000 END)",
                             (int(time.time()),)).fetchone()[0]
            c.close()
            if files >= expected and jobs == 0:
                return files
        except sqlite3.Error:
            pass
        time.sleep(0.3)
    return None


def file_id(rel):
    c = db(os.path.join(ROOT, "data", "vornix.db"))
    row = c.execute("SELECT id FROM files WHERE path = ?", (os.path.join(LIB, rel),)).fetchone()
    c.close()
    return row[0] if row else None


def duplicate_checks(br):
    cache = os.path.join(ROOT, "data", "duplicate-cache.db")
    c = db(cache)
    mode = c.execute("PRAGMA journal_mode").fetchone()[0]
    tables = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")]
    c.close()
    check("the duplicate cache is a WAL database of six tables", mode == "wal" and len(tables) == 6, (mode, tables))
    ok, s = br.invoke("get_duplicate_result_summary")
    check("the first summary has no result", ok and s["result_id"] is None and s["revision"] == 0
          and s["selection_revision"] == 1, s)

    ok, s = br.invoke("rebuild_duplicate_results")
    check("the rebuild finds two groups of five files", ok and s["group_count"] == 2 and s["file_count"] == 5
          and s["reclaimable_size"] == 414720, s)
    rid = s["result_id"]
    ok, g = br.invoke("list_duplicate_groups", {"resultId": rid, "typeFilter": "all"})
    items = g.get("items", []) if ok else []
    check("the three-copy group comes first, with totals", len(items) == 2 and items[0]["file_count"] == 3
          and g["group_count"] == 2 and g["file_count"] == 5, g)
    ok, img = br.invoke("list_duplicate_groups", {"resultId": rid, "typeFilter": "image"})
    check("the image filter keeps only the picture group", ok and [i["file_count"] for i in img["items"]] == [2], img)
    big_hash, pic_hash = items[0]["hash"], items[1]["hash"]
    ok, p1 = br.invoke("list_duplicate_group_files", {"resultId": rid, "groupHash": big_hash, "limit": 2})
    ok2, p2 = br.invoke("list_duplicate_group_files", {"resultId": rid, "groupHash": big_hash, "limit": 2,
                                                         "cursor": p1.get("next_cursor") if ok else 0})
    check("group files page by ordinal", ok and ok2 and len(p1["items"]) == 2 and p1["next_cursor"] is not None
          and len(p2["items"]) == 1 and p2["next_cursor"] is None, (p1, p2))

    ok, r = br.invoke("apply_duplicate_group_retention_rule", {"resultId": rid, "groupHash": big_hash, "rule": "newest"})
    check("keeping the newest selects two", ok and r["selected_count"] == 2, r)
    before = r["selection_revision"]
    one = file_id("a/one.bin")
    br.invoke("toggle_duplicate_file_selection", {"resultId": rid, "fileId": one})
    ok, r = br.invoke("toggle_duplicate_file_selection", {"resultId": rid, "fileId": one})
    check("two toggles restore the selection, two revisions on", ok and r["selected_count"] == 2
          and r["selection_revision"] == before + 2, r)
    ok, r = br.invoke("set_duplicate_group_keep_file", {"resultId": rid, "groupHash": big_hash,
                                                        "keepFileId": file_id("a/pic1.png")})
    check("a keep file of another group is refused", not ok and "DUPLICATE_KEEP_FILE_NOT_IN_GROUP" in str(r), r)
    return rid, big_hash, pic_hash


def main_rows(q, args=()):
    c = db(os.path.join(ROOT, "data", "vornix.db"))
    rows = c.execute(q, args).fetchall()
    c.close()
    return rows


def cache_rows(q, args=()):
    c = db(os.path.join(ROOT, "data", "duplicate-cache.db"))
    rows = c.execute(q, args).fetchall()
    c.close()
    return rows


def rescan(br):
    """A scan of the library that waits until every job has ended; its answer."""
    ok, r = br.invoke("scan_directory", {"dirId": 1, "dirPath": LIB})
    wait_scanned(0)
    return ok, r


def after_restart_checks(br, rid, big_hash):
    ok, s = br.invoke("get_duplicate_result_summary")
    check("after a restart the result stays and the selection is gone", ok and s["result_id"] == rid
          and s["selected_count"] == 0 and s["group_count"] == 2, s)
    # A scan that only sees the files marks them seen and leaves their versions; the result must outlive it.
    bins = os.path.join(LIB, "%.bin")
    before = main_rows("SELECT id, state_version, last_seen_scan_job_id FROM files WHERE path LIKE ? ORDER BY id", (bins,))
    ok, r = rescan(br)
    after = main_rows("SELECT id, state_version, last_seen_scan_job_id FROM files WHERE path LIKE ? ORDER BY id", (bins,))
    check("a rescan after the restart saw the copies again and left their versions", ok and len(after) >= 3
          and len(after) == len(before)
          and all(a[1] == b[1] and a[2] != b[2] for a, b in zip(after, before)), (r, before, after))
    br.invoke("apply_duplicate_group_retention_rule", {"resultId": rid, "groupHash": big_hash, "rule": "newest"})
    ok, r = br.invoke("delete_selected_duplicates", {"resultId": rid, "replaceWithShortcut": True})
    check("deleting the selection moves two and leaves two shortcuts", ok and r.get("deleted") == 2
          and r.get("shortcut_created") == 2, r)
    trash = os.path.join(HOME, ".local", "share", "Trash", "files")
    in_trash = sorted(os.listdir(trash)) if os.path.isdir(trash) else []
    # The copies were made within one second: equal creation times keep the first found.
    copies = ("a/one.bin", "b/two.bin", "c/three.bin")
    moved = [rel for rel in copies if os.path.basename(rel) in in_trash]
    kept = [rel for rel in copies if os.path.isfile(os.path.join(LIB, rel)) and not os.path.islink(os.path.join(LIB, rel))]
    # Each shortcut is a link in the copy's place to the kept one, with no Windows .lnk beside it.
    links = [rel for rel in copies if os.path.islink(os.path.join(LIB, rel)) and len(kept) == 1
             and os.path.realpath(os.path.join(LIB, rel)) == os.path.realpath(os.path.join(LIB, kept[0]))
             and not os.path.exists(os.path.join(LIB, rel + ".lnk"))]
    check("two copies are in the Trash with a link to the kept one in the place of each", len(moved) == 2
          and links == moved and len(kept) == 1, (moved, links, kept, in_trash))
    ok, s = br.invoke("get_duplicate_result_summary")
    check("the summary then counts one group", ok and s["group_count"] == 1, s)

    pics = [file_id("a/pic1.png"), file_id("b/pic2.png")]
    ok, s = br.invoke("rebuild_duplicate_results")
    check("a second rebuild gives the picture group again", ok and s["group_count"] == 1, s)
    # The unchanged pictures' cache rows still match their files, so the next rebuild may take them.
    cached = [r[0] for r in cache_rows("SELECT state_version FROM duplicate_hash_cache WHERE file_id IN (?, ?) "
                                       "AND full_hash IS NOT NULL AND file_stamp IS NOT NULL ORDER BY file_id", pics)]
    now = [r[0] for r in main_rows("SELECT state_version FROM files WHERE id IN (?, ?) ORDER BY id", pics)]
    check("the unchanged pictures' cache rows hold their current versions and stamps", len(cached) == 2
          and cached == now, (cached, now))
    ok, r = br.invoke("delete_selected_duplicates", {"resultId": rid, "replaceWithShortcut": False})
    check("the old result id is stale", not ok and "DUPLICATE_RESULT_STALE" in str(r), r)
    rid = s["result_id"]

    # A selected copy written again after the rebuild (same bytes, new times) is no longer the file
    # the result vouches for: it stays on disk and selected.
    pic2 = os.path.join(LIB, "b/pic2.png")
    br.invoke("toggle_duplicate_file_selection", {"resultId": rid, "fileId": pics[1]})
    with open(pic2, "rb") as f:
        body = f.read()
    with open(pic2, "wb") as f:
        f.write(body)
    ok, r = br.invoke("delete_selected_duplicates", {"resultId": rid, "replaceWithShortcut": False})
    check("a copy changed since the rebuild is not deleted and stays selected", ok and r.get("deleted") == 0
          and r.get("failed") == 1 and r["summary"]["selected_count"] == 1 and os.path.isfile(pic2), r)
    return rid


def updating_checks(br, rid):
    # Enough copies that a rebuild lasts long enough to be caught running.
    rng = random.Random(7)
    for i in range(3000):
        body = rng.randbytes(8192)
        put(f"many/{i:04d}a.bin", body)
        put(f"many/{i:04d}b.bin", body)
    ok, r = rescan(br)
    check("the 6,000 copies are scanned", ok and wait_scanned(6000 + 10, limit=5) is not None, r)
    seen = {}

    def rebuild():
        seen["rebuild"] = br.invoke("rebuild_duplicate_results")

    tap = EventTap(br)
    tap.start()
    time.sleep(0.5)
    t = threading.Thread(target=rebuild)
    t.start()
    refused, toggled = None, None
    # Once the rebuild reports progress it holds the gate: a delete is refused, a toggle admitted.
    while t.is_alive() and not tap.named("dedup-progress"):
        time.sleep(0.002)
    if t.is_alive():
        ok, r = br.invoke("delete_selected_duplicates", {"resultId": rid, "replaceWithShortcut": False})
        refused = r if not ok and "DUPLICATE_RESULTS_UPDATING" in str(r) else None
        toggled = br.invoke("toggle_duplicate_file_selection", {"resultId": rid, "fileId": file_id("a/pic1.png")})
    t.join()
    check("a delete during a rebuild is refused as updating", refused is not None, seen.get("rebuild"))
    check("a toggle during a rebuild is admitted", toggled is not None and toggled[0], toggled)


def preview_checks(br):
    def detect(rel, force=False):
        return br.invoke("detect_file_preview", {"path": os.path.join(LIB, rel), "forceProbe": force})

    ok, r = detect("texts/plain.txt")
    check("a .txt is text by its extension", ok and r.get("kind") == "text", r)
    ok, r = detect("texts/renamed.bin", True)
    check("a PDF renamed .bin is a pdf by its magic", ok and r.get("renderer") == "pdf"
          and r.get("confidence") == "magic", r)
    ok, r = detect("texts/report.zip", True)
    check("a docx renamed .zip is a Word document by its container", ok and r.get("renderer") == "office_word"
          and r.get("confidence") == "container", r)
    ok, r = detect("zips/evil.zip", True)
    check("a ZIP holding ../evil.txt is refused", not ok and "PREVIEW_UNSUPPORTED_ARCHIVE_BOMB_RISK" in str(r), r)
    ok, r = br.invoke("detect_file_preview", {"fileId": file_id("texts/plain.txt"), "path": ""})
    check("by file id the source is managed", ok and r.get("source") == "managed", r)

    def text(rel):
        return br.invoke("read_text_preview_smart", {"path": os.path.join(LIB, rel)})

    ok, r = text("texts/gbk.txt")
    check("a GBK text is decoded and its encoding named", ok and "国标编码" in r.get("content", "")
          and r.get("encoding") == "GBK", r)
    ok, r = text("texts/utf16.txt")
    check("UTF-16LE with a mark passes", ok and "wide text with a mark" in r.get("content", ""), r)
    ok, r = text("texts/utf16-nomark.txt")
    check("UTF-16LE without a mark is refused", not ok and "PREVIEW_UNSUPPORTED_FORMAT" in str(r), r)
    ok, r = br.invoke("read_archive_preview", {"path": os.path.join(LIB, "zips/long.zip")})
    check("an archive of 600 entries lists 500, truncated", ok and len(r.get("entries", [])) == 500
          and r.get("truncated") is True, {k: (v if k != "entries" else len(v)) for k, v in r.items()} if ok else r)

    md = os.path.join(LIB, "md", "note.md")
    ok, r = br.invoke("resolve_markdown_preview_asset", {"markdownPath": md, "assetPath": "images/a.png"})
    check("a Markdown image in its folder resolves", ok and str(r).endswith("images/a.png"), r)
    for asset in ("../x.png", "link/b.png"):
        ok, r = br.invoke("resolve_markdown_preview_asset", {"markdownPath": md, "assetPath": asset})
        check(f"a Markdown asset {asset} that leaves the folder is blocked", not ok, r)


def tag_checks(br):
    quote, contract = file_id("2024/报价单.xlsx"), file_id("legal/租赁合同.txt")
    ok, r = br.invoke("cluster_files", {"fileIds": [quote, contract]})
    text = str(r)
    check("clustering puts the quotation under 报价/预算 and the contract under 合同/协议",
          ok and "报价/预算" in text and "合同/协议" in text, r)
    ok, r = br.invoke("update_extension_mapping", {"tagName": "ft_design", "extensions": [".JPG", " png "],
                                                   "iconType": "image"})
    c = db(os.path.join(ROOT, "data", "vornix.db"))
    stored = sorted(x[0] for x in c.execute("SELECT ext FROM extension_registry WHERE semantic_tag = 'ft_design'"))
    tags = [x[0] for x in c.execute("SELECT t.name FROM file_tags ft JOIN tags t ON t.id = ft.tag_id "
                                    "WHERE ft.file_id = ? AND t.tag_category = 'file_type'", (file_id("photos/holiday.JPG"),))]
    c.close()
    check("extension mappings are stored trimmed and lower-cased and files re-tagged", ok
          and {"jpg", "png"} <= set(stored) and "ft_design" in tags, (r, stored, tags))
    ok, r = br.invoke("update_config_item", {"key": "behavior_tracking_level", "value": "+02"})
    c = db(os.path.join(ROOT, "data", "vornix.db"))
    row = c.execute("SELECT value FROM settings WHERE key = 'config.behavior_tracking_level'").fetchone()
    c.close()
    check('"+02" is stored as the level 2', ok and row and row[0] == "2", (r, row))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(HOME)
    make_root(BIN, ROOT)
    make_library()
    p, br = start()
    try:
        ok, dir_id = br.invoke("add_scan_directory", {"path": LIB})
        check("add_scan_directory", ok, dir_id)
        check("the library is scanned", wait_scanned(19) is not None)
        rid, big_hash, _ = duplicate_checks(br)
        preview_checks(br)
        tag_checks(br)
    finally:
        stop_program(p)
    p, br = start()
    try:
        rid = after_restart_checks(br, rid, big_hash)
        updating_checks(br, rid)
    finally:
        stop_program(p)
    check.exit()


if __name__ == "__main__":
    main()
