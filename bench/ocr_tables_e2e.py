#!/usr/bin/env python3
"""The OCR tables and the task queue through the running program, written out for comparing two
builds: a tree of plain texts, pictures, PDFs, Office files and files without content analysis is
added, indexed to idle, changed while it is stopped and rescanned after a restart, then OCR is switched on and off. After each stage
the rows of files, file_fts_tasks, ocr_work, ocr_fts_activity, ocr_documents, ocr_assessments,
ocr_schedule and ocr_settings (less the columns that hold clock times or claim tokens) and the
answers of a few searches are written, sorted, to WORK_DIR/dump-STAGE.txt.
  bench/ocr_tables_e2e.py BIN_DIR WORK_DIR
Two builds give byte-identical dumps when they keep these tables alike (the tree's path and file
times are the same each run)."""
import os
import shutil
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge as vx

BIN, WORK = sys.argv[1], sys.argv[2]
ROOT, TREE = os.path.join(WORK, "root"), os.path.join(WORK, "tree")
DB = os.path.join(ROOT, "data", "vornix.db")
WORDS = "amber birch cedar delta ember fjord grove harbor island juniper kestrel lagoon meadow".split()
T0 = 1_700_000_000  # every file's modified time, so that two runs see the same tree


def png(path, shade):
    raw = b"".join(b"\0" + bytes([shade, 255 - shade, 128]) * 8 for _ in range(8))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def office(path, part, xml):
    import zipfile
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr(part, xml)


def write(path, maker, *args):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    maker(path, *args)


def text(path, body):
    with open(path, "w") as f:
        f.write(body)


def make_tree():
    shutil.rmtree(TREE, ignore_errors=True)
    for i in range(300):
        write(f"{TREE}/notes/{WORDS[i % 13]}/n{i}.txt", text, " ".join(WORDS[(i + k) % 13] for k in range(i % 9)) +
              (" zanzibar" if i == 7 else ""))
    for i in range(20):
        write(f"{TREE}/notes/m{i}.md", text, f"# heading {WORDS[i % 13]}\n")
    for i in range(30):
        write(f"{TREE}/pictures/p{i}.{'PNG' if i % 5 == 0 else 'png'}", png, i * 7)
    for i in range(15):
        write(f"{TREE}/papers/d{i}.pdf", vx.make_pdf, f"paper {WORDS[i % 13]} number {i}")
        write(f"{TREE}/papers/w{i}.docx", vx.make_docx, f"letter {WORDS[i % 13]} {i}")
    for i in range(5):
        write(f"{TREE}/sheets/s{i}.xlsx", office, "xl/workbook.xml", "<workbook/>")
        write(f"{TREE}/sheets/k{i}.pptx", office, "ppt/presentation.xml", "<presentation/>")
    for i in range(20):
        write(f"{TREE}/blobs/b{i}.bin", text, "\x01\x02" * (i + 1))
    settle_times()


def settle_times():
    for d, _, names in os.walk(TREE):
        for n in names:
            os.utime(os.path.join(d, n), (T0, T0))


def change_tree():
    for i in range(0, 60, 2):
        with open(f"{TREE}/notes/{WORDS[i % 13]}/n{i}.txt", "a") as f:
            f.write(" appended")
    for i in range(5):
        vx.make_pdf(f"{TREE}/papers/d{i}.pdf", f"paper rewritten {i}")
        png(f"{TREE}/pictures/p{i + 1}.png", 200 + i)
    for i in range(61, 81, 2):
        os.rename(f"{TREE}/notes/{WORDS[i % 13]}/n{i}.txt", f"{TREE}/notes/{WORDS[i % 13]}/renamed{i}.txt")
    for i in range(100, 110):
        os.remove(f"{TREE}/notes/{WORDS[i % 13]}/n{i}.txt")
    os.remove(f"{TREE}/pictures/p7.png")
    os.remove(f"{TREE}/papers/w3.docx")
    for i in range(5):
        write(f"{TREE}/pictures/new{i}.jpg", png, 90 + i)
        write(f"{TREE}/notes/new{i}.txt", text, f"new note {WORDS[i]}")
    # One second on, so that the rewritten files differ from what the first scan saw.
    for path in [f"{TREE}/pictures/new{i}.jpg" for i in range(5)] + [f"{TREE}/notes/new{i}.txt" for i in range(5)]:
        os.utime(path, (T0, T0))
    for path in [f"{TREE}/papers/d{i}.pdf" for i in range(5)] + [f"{TREE}/pictures/p{i + 1}.png" for i in range(5)] + \
            [f"{TREE}/notes/{WORDS[i % 13]}/n{i}.txt" for i in range(0, 60, 2)]:
        os.utime(path, (T0 + 1, T0 + 1))


QUERIES = {
    "files": "SELECT path, status, can_analyze, state_version, size, extension, deleted_reason FROM files",
    "tasks": "SELECT f.path, t.status, t.source, t.dirty, t.observed_file_state_version, t.metadata_visible_at IS NULL, "
             "t.metadata_visible_state_version, t.error, t.failure_code, t.content_revision, t.hash "
             "FROM file_fts_tasks t JOIN files f ON f.id = t.file_id",
    "ocr_work": "SELECT f.path, w.file_version, w.processing_version, w.epoch, w.recognize, w.projection, w.assessed_class "
                "FROM ocr_work w JOIN files f ON f.id = w.file_id",
    "ocr_fts_activity": "SELECT f.path FROM ocr_fts_activity a JOIN files f ON f.id = a.file_id",
    "ocr_documents": "SELECT f.path, d.file_version, d.processing_version, d.status, d.native_empty, d.retry_requested, "
                     "d.total_units, d.search_epoch, d.search_digest, d.staged_epoch, d.staged_digest, "
                     "d.projection_truncated, d.error, d.native_state_json, d.projection_error, d.source_class "
                     "FROM ocr_documents d JOIN files f ON f.id = d.file_id",
    "ocr_assessments": "SELECT f.path, a.file_version, a.native_digest, a.rule_version, a.class, a.characters, "
                       "a.effective_characters, a.pages, a.error FROM ocr_assessments a JOIN files f ON f.id = a.file_id",
    "ocr_schedule": "SELECT processing_version, registration_complete, projection_complete FROM ocr_schedule",
    "ocr_settings": "SELECT enabled, epoch FROM ocr_settings",
}


def dump(stage, bridge):
    lines = []
    for name, q in QUERIES.items():
        rows = vx.read_only_query(DB, q)
        lines += sorted(f"{name}|" + "|".join("∅" if v is None else str(v) for v in r) for r in rows)
    for word in ("zanzibar", "cedar", "letter", "paper", "rewritten"):
        ok, answer = bridge.invoke("search_files", {"query": word, "page": 1, "pageSize": 500})
        # The answer is [items, total].
        paths = sorted(x["path"] for x in answer[0]) if ok else []
        lines.append(f"search|{word}|{ok}|{answer[1] if ok else answer}|" + ",".join(paths))
    with open(os.path.join(WORK, f"dump-{stage}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{stage}: {len(lines)} lines", flush=True)


def settled(p):
    def done():
        rows = vx.read_only_query(DB, "SELECT (SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running')), "
                                      "(SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing',"
                                      "'committing','pending_delete','processing_delete'))")
        return rows[0] == (0, 0)
    ok = vx.wait_for(done, 300)
    vx.wait_idle(p.pid, 120)
    return ok and vx.wait_for(done, 60)


def main():
    shutil.rmtree(ROOT, ignore_errors=True)
    make_tree()
    vx.make_root(BIN, ROOT)
    p, bridge = vx.start_program(ROOT)
    try:
        ok, answer = bridge.invoke("add_scan_directory", {"path": TREE})
        assert ok, answer
        assert settled(p), "the cold scan did not settle"
        dump("cold", bridge)
        # Changed while the program is stopped: the watcher would race the rescan for the same files.
        vx.stop_program(p)
        change_tree()
        p, bridge = vx.start_program(ROOT)
        dir_id = vx.read_only_query(DB, "SELECT id FROM scan_directories")[0][0]
        ok, answer = bridge.invoke("scan_directory", {"dirId": dir_id, "dirPath": TREE})
        assert ok, answer
        assert settled(p), "the rescan did not settle"
        dump("rescan", bridge)
        for stage, on in (("ocr-on", True), ("ocr-off", False)):
            ok, answer = bridge.invoke("set_ocr_enabled", {"enabled": on})
            assert ok, answer
            assert settled(p), f"{stage} did not settle"
            dump(stage, bridge)
    finally:
        vx.stop_program(p)


main()
