#!/usr/bin/env python3
"""End-to-end run of the search, listing, history and reset commands through the running program.

    bench/search_e2e.py BIN_DIR WORK_DIR

Makes a small library (hostile text, Chinese, a docx and a pdf, two look-alike folders, a file
touched 30 days back), starts `vornix --hidden` in a runtime root under WORK_DIR, adds the library,
waits until every task is done, checks each answer (one line per check), restarts once for the
search history, and ends with clear_all_data. Exits 1 when a check fails.
"""
import importlib.util, json, os, shutil, sqlite3, subprocess, sys, time, glob

BIN, WORK = sys.argv[1], sys.argv[2]
helpers = importlib.util.spec_from_file_location("fc", os.path.join(os.path.dirname(os.path.abspath(__file__)), "file_commands_e2e.py"))
sys.argv = [sys.argv[0], BIN, WORK]
fc = importlib.util.module_from_spec(helpers); helpers.loader.exec_module(fc)
check, write, Bridge, wait_indexed = fc.check, fc.write, fc.Bridge, fc.wait_indexed
ROOT, LIB = os.path.join(WORK, "root"), os.path.join(WORK, "lib")

from vxbridge import make_docx, make_pdf

def start():
    env = dict(os.environ, VORNIX_LOG="debug")
    p = subprocess.Popen([os.path.join(ROOT, "vornix"), "--hidden"], cwd=ROOT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    br = os.path.join(ROOT, "vornix.bridge")
    for _ in range(300):
        if os.path.exists(br):
            try:
                b = Bridge(ROOT)
                if b.pid == p.pid: time.sleep(1); return p, b
            except Exception: pass
        time.sleep(0.1)
    raise SystemExit("no bridge")

def stop(p):
    p.terminate()
    try: p.wait(timeout=30)
    except subprocess.TimeoutExpired: p.kill()

def logtext():
    return "".join(open(f, encoding="utf-8", errors="replace").read() for f in sorted(glob.glob(os.path.join(ROOT, "logs", "*"))) if os.path.isfile(f))

def main():
    shutil.rmtree(WORK, ignore_errors=True); os.makedirs(ROOT)
    subprocess.run(["cp", "-al", os.path.join(BIN, "."), ROOT], check=True)
    write(os.path.join(LIB, "notes/ledger.txt"), "zanzibar trade figures and a<b <script>alert(1)</script>\n")
    write(os.path.join(LIB, "zh/minutes.txt"), "本次会议纪要记录了预算讨论。\n")
    write(os.path.join(LIB, "zh/租赁合同.txt"), "。" * 60 + "本合同由双方签订，照片附后。\n")
    write(os.path.join(LIB, "a<b budget.txt"), "numbers for the coming year\n")
    make_docx(os.path.join(LIB, "docs/report.docx"), "quarterly harvest report")
    make_pdf(os.path.join(LIB, "docs/paper.pdf"), "photosynthesis lecture notes")
    write(os.path.join(LIB, "my_docs/inside.txt"), "inside\n")
    write(os.path.join(LIB, "myXdocs/outside.txt"), "outside\n")
    old = os.path.join(LIB, "my_docs/old.txt"); write(old, "an old file\n")
    t = time.time() - 30 * 86400; os.utime(old, (t, t))
    expected = 9
    p, br = start()
    try:
        ok, dir_id = br.invoke("add_scan_directory", {"path": LIB}); check("add_scan_directory", ok, dir_id)
        took, files = wait_indexed(os.path.join(ROOT, "data", "vornix.db"), expected)
        check(f"every task done ({files} files)", took is not None, files)
        ok, r = br.invoke("search_files", {"query": "zanzibar", "page": 1, "pageSize": 20})
        raw = json.dumps(r, ensure_ascii=False)
        check("zanzibar: [[ledger],1]", ok and r[1] == 1 and r[0][0]["filename"] == "ledger.txt", r)
        if ok and r[0]:
            s = r[0][0]["snippet"] or ""
            check("snippet marks zanzibar and escapes the script", "<mark>zanzibar</mark>" in s and "&lt;script&gt;" in s, s)
        check("no raw <script> in the answer", "<script>" not in raw, raw)
        ok, r = br.invoke("search_files", {"query": "zanzibarr", "page": 1, "pageSize": 20})
        check("zanzibarr finds the ledger", ok and r[0] and r[0][0]["filename"] == "ledger.txt", r)
        time.sleep(0.5)
        check("fuzzy fallback logged", "[SEARCH] English fuzzy fallback complete: query_len=9, hits_before=0" in logtext())
        ok, r = br.invoke("search_files", {"query": "会议纪要", "page": 1, "pageSize": 20})
        check("会议纪要 puts minutes.txt first with a marked snippet", ok and r[0] and r[0][0]["filename"] == "minutes.txt" and "<mark>会议纪要</mark>" in (r[0][0]["snippet"] or ""), r)
        # The index holds 合同 as 协议 and 照片 as 图片: the page marks the words as typed.
        for q in ("合同", "照片"):
            ok, r = br.invoke("search_files", {"query": q, "page": 1, "pageSize": 20, "includeSnippet": True})
            rec = [x for x in (r[0] if ok else []) if x["filename"] == "租赁合同.txt"]
            s = (rec[0]["snippet"] or "") if rec else ""
            check(f"{q}: the lease's excerpt marks it where it stands", f"<mark>{q}</mark>" in s and s.startswith("..."), r)
        ok, r = br.invoke("search_files", {"query": "合同", "page": 1, "pageSize": 20})
        rec = [x for x in (r[0] if ok else []) if x["filename"] == "租赁合同.txt"]
        check("合同: the lease's name marked", rec and rec[0]["filename_highlight"] == "租赁<mark>合同</mark>.txt", r)
        ok, r = br.invoke("search_files", {"query": "budget", "searchMode": "name_only", "page": 1, "pageSize": 20})
        rec = [x for x in (r[0] if ok else []) if x["filename"] == "a<b budget.txt"]
        check("budget name_only: escaped marked name, no snippet", rec and rec[0]["filename_highlight"] == "a&lt;b <mark>budget</mark>.txt" and rec[0]["snippet"] is None, r)
        for q, name in (("harvest", "report.docx"), ("photosynthesis", "paper.pdf")):
            ok, r = br.invoke("search_files", {"query": q, "page": 1, "pageSize": 20})
            check(f"{q} finds {name}", ok and r[0] and r[0][0]["filename"] == name, r)
        ok, r = br.invoke("get_files", {"page": 1, "pageSize": 50, "dirPaths": [os.path.join(LIB, "my_docs")]})
        names = sorted(x["filename"] for x in r[0]) if ok else r
        check("get_files dirPaths my_docs lists only my_docs", names == ["inside.txt", "old.txt"], names)
        ok, tags = br.invoke("get_all_category_tags", {})
        tag = None
        def walk(n, cat=None):
            nonlocal tag
            if isinstance(n, dict):
                c = n.get("category") or n.get("name") if cat is None else cat
                if n.get("name") == "近7天" and (cat or "").find("修改时间") >= 0: tag = n.get("id")
                for v in n.values(): walk(v, n.get("name") if n.get("name") == "修改时间" else cat)
            elif isinstance(n, list):
                for v in n: walk(v, cat)
        walk(tags)
        check("近7天 under 修改时间 exists", tag is not None, json.dumps(tags, ensure_ascii=False)[:400])
        if tag is not None:
            ok, r = br.invoke("get_files", {"page": 1, "pageSize": 50, "tagIds": [tag]})
            names = sorted(x["filename"] for x in r[0]) if ok else r
            check("近7天 leaves out the 30-day-old file", ok and "old.txt" not in names and "inside.txt" in names, names)
        for q in ("budget 2024", "budget plan", "会议纪要"):
            ok, r = br.invoke("record_search_history", {"query": q}); check(f"record_search_history {q}", ok, r)
        ok, r = br.invoke("get_search_history_suggestions", {"input": "bud"})
        sj = json.dumps(r, ensure_ascii=False)
        check("suggestions for bud: the two budget queries", ok and "budget 2024" in sj and "budget plan" in sj and "会议纪要" not in sj, r)
    finally:
        stop(p)
    p, br = start()
    try:
        time.sleep(3)
        check("history synced after restart", "[HISTORY_INDEX] Successfully synced 3 search history items to Lumbra." in logtext())
        ok, r = br.invoke("get_db_status", {})
        check("get_db_status File count", ok and str(r).startswith("File count: "), r)
        print("  ", r)
        ok, r = br.invoke("clear_all_data", {})
        check("clear_all_data answers null", ok and r is None, r)
        db = sqlite3.connect(os.path.join(ROOT, "data", "vornix.db"))
        counts = [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in ("files", "scan_directories", "file_fts_tasks")]
        check("files, scan_directories, file_fts_tasks empty", counts == [0, 0, 0], counts)
        ok, r = br.invoke("search_files", {"query": "zanzibar", "page": 1, "pageSize": 20})
        check("the index is empty", ok and r[1] == 0, r)
    finally:
        stop(p)
    print(f"{fc.failures} failed")
    return 1 if fc.failures else 0


sys.exit(main())
