#!/usr/bin/env python3
"""Diagnostic bundles, the feedback archive, pictures, the submission and the daily activity
report through the running program, end to end.

    bench/diagnostics_feedback_e2e.py BIN_DIR WORK_DIR

Makes a test CA and a certificate for 127.0.0.1 with openssl, runs a fake https web service on a
random port of 127.0.0.1 (KROFT_SERVER_BASE_URL names it, SSL_CERT_FILE hands over the CA), and
runs `vornix --hidden` in a runtime root of its own under WORK_DIR. One line per check; the exit
code is 1 when any check failed."""
import datetime
import hashlib
import http.client
import http.server
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402

BUNDLE_FILES = ["behavior_log-summary.json", "crash-reports", "db-summary.json", "diagnostics.log",
                "fts-summary.json", "recent-errors.json", "recent-slow-spans.json", "scan-summary.json",
                "snapshot.json", "system-summary.json", "watcher-summary.json"]


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vornix test CA",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/srv.key",
        "-out", f"{d}/srv.csr")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/srv.pem")


class Service:
    """The fake web service: records every request; answers from per-path scripts."""

    def __init__(self, cert_dir):
        self.requests, self.lock = [], threading.Lock()
        self.activity = lambda: (200, {}, {"ok": True, "data": {"activityDate": today(), "identityKind": "install"}})
        self.feedback = lambda: (200, {}, {"ok": True, "data": {"feedbackId": "fb-42",
                                                                  "receivedAt": "2026-12-27T00:00:00Z"}})
        svc = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
                if chunked:
                    body = b""
                    while True:
                        size = int(self.rfile.readline().strip().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            break
                        body += self.rfile.read(size)
                        self.rfile.readline()
                else:
                    body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with svc.lock:
                    svc.requests.append({"path": self.path, "headers": dict(self.headers), "chunked": chunked,
                                         "body": body})
                status, headers, answer = (svc.activity if self.path == "/v1/activity" else svc.feedback)()
                data = json.dumps(answer).encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{cert_dir}/srv.pem", f"{cert_dir}/srv.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]


def today():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


def multipart(body, content_type):
    boundary = content_type.split("boundary=", 1)[1].encode()
    parts = []
    for raw in body.split(b"--" + boundary)[1:]:
        if raw.startswith(b"--"):
            break
        head, _, content = raw[2:].partition(b"\r\n\r\n")
        content = content[:-2]
        disp = [h for h in head.split(b"\r\n") if h.lower().startswith(b"content-disposition")][0].decode()
        name = disp.split('name="', 1)[1].split('"', 1)[0]
        filename = disp.split('filename="', 1)[1].split('"', 1)[0] if "filename=" in disp else None
        parts.append((name, filename, content))
    return parts


def post_raw(b, name, data, headers):
    c = http.client.HTTPConnection("127.0.0.1", b.port, timeout=60)
    h = {"X-Vornix-Token": b.token, "Content-Type": "application/octet-stream"}
    h.update(headers)
    c.request("POST", "/invoke/" + name, body=data, headers=h)
    r = c.getresponse()
    return r.status == 200, json.loads(r.read().decode())


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    bin_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    make_certs(os.path.join(work, "certs"))
    svc = Service(os.path.join(work, "certs"))
    root = os.path.join(work, "runtime")
    vxbridge.make_root(bin_dir, root)
    db = os.path.join(root, "data", "vornix.db")
    diag = os.path.join(root, "diagnostics")
    env = dict(os.environ, VORNIX_LOG="info,lumbra=warn,perf=warn,webview=off",
               KROFT_SERVER_BASE_URL=f"https://127.0.0.1:{svc.port}",
               SSL_CERT_FILE=os.path.join(work, "certs", "ca.pem"))
    check = vxbridge.Checks()

    # Documents deeper than any reader may walk, under the diagnostics directories.
    os.makedirs(os.path.join(diag, "logs"))
    with open(os.path.join(diag, "logs", "old-0001.jsonl"), "w") as f:
        f.write("[" * 100000 + "]" * 100000 + "\n" + json.dumps({"id": "after-deep"}) + "\n")
    os.makedirs(os.path.join(diag, "crash-reports"))
    with open(os.path.join(diag, "crash-reports", "crash-deep.json"), "w") as f:
        f.write("{\"a\":" * 150000 + "1" + "}" * 150000)
    # Expired and temporary leftovers that the start-up sweeps remove.
    for d in ("feedback-images/.abc.tmp", "feedback-images/" + "1" * 32,
              "diagnostics/feedback-prepared/" + "2" * 32):
        os.makedirs(os.path.join(root, d))
    with open(os.path.join(root, "feedback-images", "1" * 32, "metadata.json"), "w") as f:
        json.dump({"artifactId": "1" * 32, "safeName": "x", "mimeType": "image/png", "byteSize": 1, "expiresAt": 5}, f)

    lib = os.path.join(work, "library")
    os.makedirs(lib)
    for i in range(40):
        with open(os.path.join(lib, f"note-{i}.txt"), "w") as f:
            f.write(f"note {i}\n")

    p, b = vxbridge.start_program(root, env)
    events = vxbridge.EventTap(b)
    events.start()
    try:
        # ---- the activity report at start ----
        vxbridge.wait_for(lambda: svc.seen("/v1/activity"), 30)
        acts = svc.seen("/v1/activity")
        fp = vxbridge.read_only_query(db, "SELECT value FROM settings WHERE key = 'auth.device_fingerprint'")
        check("at start one POST /v1/activity carries the installId of auth.device_fingerprint",
              len(acts) == 1 and fp and json.loads(acts[0]["body"]) == {"installId": fp[0][0]}, (acts, fp))
        vxbridge.wait_for(lambda: vxbridge.read_only_query(
            db, "SELECT value FROM settings WHERE key = 'analytics.last_successful_activity_utc_day'"), 10)
        day = vxbridge.read_only_query(db, "SELECT value FROM settings WHERE key = "
                                           "'analytics.last_successful_activity_utc_day'")
        check("analytics.last_successful_activity_utc_day is today", day == [(today(),)], day)
        check("start-up removed the expired picture and the dot-named directory",
              os.listdir(os.path.join(root, "feedback-images")) == [], os.listdir(os.path.join(root, "feedback-images")))
        check("start-up removed the archive without a record",
              os.listdir(os.path.join(diag, "feedback-prepared")) == [])

        ok, dir_id = b.invoke("add_scan_directory", {"path": lib})
        vxbridge.wait_for(lambda: vxbridge.read_only_query(
            db, "SELECT COUNT(*) FROM files WHERE status = 'active'")[0][0] == 40, 120)

        # ---- a bundle on request ----
        t0 = time.monotonic()
        ok, path = b.invoke("create_diagnostic_bundle", {"reason": "manual"})
        took = time.monotonic() - t0
        name = os.path.basename(path) if ok else ""
        check("create_diagnostic_bundle answers <root>/diagnostics/bundles/diag-<secs>-<hex>",
              ok and os.path.dirname(path) == os.path.join(diag, "bundles") and name.startswith("diag-")
              and name.split("-")[1].isdigit(), path)
        manifest = json.load(open(os.path.join(path, "manifest.json"))) if ok else {}
        check("its manifest: status ok, the eleven files", manifest.get("status") == "ok"
              and manifest.get("files") == BUNDLE_FILES, manifest.get("files"))
        summary = json.load(open(os.path.join(path, "db-summary.json"))) if ok else {}
        count = subprocess.run(["sqlite3", db, "SELECT COUNT(*) FROM files"], capture_output=True, text=True).stdout
        check("table_counts.files is sqlite3's count", summary.get("table_counts", {}).get("files") == int(count),
              (summary.get("table_counts"), count))
        log = open(os.path.join(path, "diagnostics.log")).read() if ok else ""
        check("the deep line is a malformed record, the next line kept",
              '"malformed_diagnostic_record"' in log and '"id":"after-deep"' in log, log[:300])
        deep = json.load(open(os.path.join(path, "crash-reports", "crash-deep.json"))) if ok else {}
        check("the deep crash report is a stub (unparseable, or truncated past 512 KiB)",
              deep.get("status") in ("unparseable", "truncated"), deep.get("status"))
        print(f"bundle built in {took:.2f} s")

        # ---- the feedback archive, with 12 MiB of crash reports ----
        for i in range(24):
            with open(os.path.join(diag, "crash-reports", f"crash-{i:04x}.json"), "w") as f:
                json.dump({"created_at": 1_700_000_000 + i, "pad": "x" * (512 * 1024 - 100)}, f)
        t0 = time.monotonic()
        ok, prep = b.invoke("prepare_feedback_diagnostics")
        print(f"prepare_feedback_diagnostics took {time.monotonic() - t0:.2f} s")
        zip_path = os.path.join(diag, "feedback-prepared", prep.get("artifactId", "?") if ok else "?",
                                "diagnostics.zip")
        data = open(zip_path, "rb").read() if os.path.exists(zip_path) else b""
        check("prepare_feedback_diagnostics answers artifactId, zipBytes, zipSha256, expiresAt",
              ok and list(prep) == ["artifactId", "zipBytes", "zipSha256", "expiresAt"], prep)
        check("zipBytes and zipSha256 match the staged file",
              ok and prep["zipBytes"] == len(data) and prep["zipSha256"] == hashlib.sha256(data).hexdigest(), prep)
        listing = subprocess.run(["unzip", "-Z", zip_path], capture_output=True, text=True).stdout.splitlines()
        members = [ln.split()[-1] for ln in listing if ln.startswith("-")]
        check("unzip -Z: environment.json first, collection-manifest.json last",
              members[:1] == ["environment.json"] and members[-1:] == ["collection-manifest.json"], members)
        rows = [ln for ln in listing if ln.startswith("-")]
        check("every member -rw------- and deflated",
              rows and all(ln.startswith("-rw-------") and " def" in ln for ln in rows), rows[:3])
        cm = json.loads(subprocess.run(["unzip", "-p", zip_path, "collection-manifest.json"], capture_output=True,
                                       text=True).stdout or "{}")
        items = cm.get("items", [])
        check("expiresAt = created_at + 86400", ok and prep["expiresAt"] == cm.get("created_at", -1) + 86400,
              (prep, cm.get("created_at")))
        check("the manifest begins with the ten exclusions",
              [i["status"] for i in items[:10]] == ["excluded_policy"] * 10, items[:10])
        omitted = [i["name"] for i in items if i["status"] == "omitted_size_limit"]
        crash = [i["name"] for i in items if i["category"] == "crash_report"]
        check("the oldest crash reports are omitted_size_limit",
              omitted and omitted == crash[len(crash) - len(omitted):], (omitted, crash[-3:]))
        print(f"archive {len(data)} bytes, {len(members)} members, {len(omitted)} omitted")

        # ---- pictures ----
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
        ok, img = post_raw(b, "stage_feedback_image", png, {"x-vornix-diag-id": "e2e-attempt-1"})
        check("a PNG posted raw answers PreparedFeedbackImage",
              ok and list(img) == ["artifactId", "safeName", "mimeType", "byteSize", "expiresAt"]
              and img["mimeType"] == "image/png" and img["byteSize"] == len(png), img)
        ok2, gif = post_raw(b, "stage_feedback_image", b"GIF89a" + b"\0" * 20, {"x-vornix-diag-id": "e2e-2"})
        check("a GIF: FEEDBACK_IMAGE_SIGNATURE", not ok2 and gif == "FEEDBACK_IMAGE_SIGNATURE", gif)
        check("the attempt id is in the log", "attempt_id=e2e-attempt-1" in vxbridge.log_text(root))

        # ---- the submission, signed out ----
        base_input = {"clientSubmissionId": "c-1", "feedbackType": "problem", "description": "it broke",
                      "includeDiagnostics": True, "diagnosticArtifactId": prep.get("artifactId"),
                      "images": [{"artifactId": img.get("artifactId")}],
                      "captcha": {"token": "t", "x": 1, "y": 2, "width": 3, "height": 4},
                      "honeypot": {"name": "website", "value": ""}}
        ok, answer = b.invoke("submit_feedback", {"input": base_input, "progress": "__CHANNEL__:7"})
        check("submit_feedback answers the fake's {feedbackId, receivedAt}",
              ok and answer == {"feedbackId": "fb-42", "receivedAt": "2026-12-27T00:00:00Z"}, answer)
        posts = svc.seen("/v1/feedback")
        req = posts[0] if posts else {"headers": {}, "body": b"", "chunked": False}
        parts = multipart(req["body"], req["headers"].get("Content-Type", "boundary=x")) if posts else []
        check("one chunked POST /v1/feedback without X-Request-ID",
              len(posts) == 1 and req["chunked"] and not any(k.lower() == "x-request-id" for k in req["headers"]),
              (len(posts), req["chunked"], list(req["headers"])))
        check("its parts in order", [x[0] for x in parts] == ["clientSubmissionId", "type", "description",
                                                               "includeDiagnostics", "device", "captcha", "images",
                                                               "diagnostics"], [x[0] for x in parts])
        dpart = [x for x in parts if x[0] == "diagnostics"]
        check("the diagnostics part hashes to zipSha256",
              dpart and hashlib.sha256(dpart[0][2]).hexdigest() == prep.get("zipSha256"))
        vxbridge.wait_for(lambda: events.named("channel:7"), 5)
        prog = [e for _, e in events.named("channel:7")]
        check("/events carried progress ending completed true",
              prog and prog[-1] == {"uploadedBytes": len(req["body"]), "completed": True}
              and all(not e["completed"] for e in prog[:-1]), prog[-2:])
        no_captcha = dict(base_input)
        del no_captcha["captcha"]
        ok, err = b.invoke("submit_feedback", {"input": no_captcha, "progress": "__CHANNEL__:8"})
        check("no captcha: CAPTCHA_REQUIRED", not ok and err == "CAPTCHA_REQUIRED", err)
        svc.feedback = lambda: (500, {}, {"ok": False})
        ok, err = b.invoke("submit_feedback", {"input": base_input, "progress": "__CHANNEL__:9"})
        check("ok false on 500: HTTP_500|feedback submission failed",
              not ok and err == "HTTP_500|feedback submission failed", err)

        # ---- three busy resync attempts of one folder ----
        # The new folder's directory resync is queued by the add and claimed a moment later: the
        # lock taken right after the answer makes its claim (or its finalizer) wait past the budget.
        lib2 = os.path.join(work, "library2")
        os.makedirs(lib2)
        for i in range(5):
            with open(os.path.join(lib2, f"more-{i}.txt"), "w") as f:
                f.write("more\n")
        hold = sqlite3.connect(db, timeout=30, isolation_level=None)
        ok, dir2 = b.invoke("add_scan_directory", {"path": lib2})
        hold.execute("BEGIN IMMEDIATE")
        logs_dir = os.path.join(diag, "logs")
        day_file = os.path.join(logs_dir, f"diagnostics-{today()}-0001.jsonl")

        def busy_lines():
            if not os.path.exists(day_file):
                return []
            return [json.loads(x) for x in open(day_file) if x.strip()]

        def auto_bundles():
            out = []
            broot = os.path.join(diag, "bundles")
            for n in os.listdir(broot):
                m = os.path.join(broot, n, "manifest.json")
                if n.startswith("diag-") and os.path.exists(m):
                    man = json.load(open(m))
                    if "auto_trigger" in man:
                        out.append(man)
            return out

        t0 = time.monotonic()
        vxbridge.wait_for(lambda: len(busy_lines()) >= 3, 300)
        lines = busy_lines()
        print(f"three busy attempts in {time.monotonic() - t0:.1f} s")
        check("three lines in diagnostics-<UTC date>-0001.jsonl, consecutive_count 1, 2, 3",
              [x.get("consecutive_count") for x in lines[:3]] == [1, 2, 3], [x.get("consecutive_count") for x in lines])
        vxbridge.wait_for(lambda: auto_bundles(), 60)
        autos = auto_bundles()
        check("one bundle with auto_trigger.threshold 3",
              len(autos) == 1 and autos[0]["auto_trigger"]["threshold"] == 3, [a.get("auto_trigger") for a in autos])
        hold.execute("ROLLBACK")
        hold.close()
    finally:
        vxbridge.stop_program(p)

    # ---- a restart: same day, no report; the cooldown holds the fourth busy attempt ----
    before = len(svc.seen("/v1/activity"))
    p, b = vxbridge.start_program(root, env)
    try:
        time.sleep(3)
        check("a restart that day sends no activity report", len(svc.seen("/v1/activity")) == before)
        lib3 = os.path.join(work, "library3")
        os.makedirs(lib3)
        with open(os.path.join(lib3, "third.txt"), "w") as f:
            f.write("third\n")
        hold = sqlite3.connect(db, timeout=30, isolation_level=None)
        ok, _ = b.invoke("add_scan_directory", {"path": lib3})
        hold.execute("BEGIN IMMEDIATE")
        vxbridge.wait_for(lambda: [x.get("consecutive_count") for x in busy_lines()][-1:] == [3]
                          and len(busy_lines()) >= 6, 300)
        time.sleep(3)
        check("after a restart, a third count within 600 s starts no bundle",
              len(busy_lines()) >= 6 and len(auto_bundles()) == 1, (len(busy_lines()), len(auto_bundles())))
        hold.execute("ROLLBACK")
        hold.close()
    finally:
        vxbridge.stop_program(p)

    # ---- a rate limit, kept across a restart ----
    con = sqlite3.connect(db)
    con.execute("DELETE FROM settings WHERE key = 'analytics.last_successful_activity_utc_day'")
    con.commit()
    con.close()
    svc.activity = lambda: (429, {"Retry-After": "3600"}, {"ok": False, "error": {"code": "AUTH_RATE_LIMITED"}})
    before = len(svc.seen("/v1/activity"))
    p, b = vxbridge.start_program(root, env)
    try:
        vxbridge.wait_for(lambda: len(svc.seen("/v1/activity")) > before, 30)
        now = int(time.time())
        vxbridge.wait_for(lambda: vxbridge.read_only_query(
            db, "SELECT value FROM settings WHERE key = 'analytics.activity_rate_limited_until'"), 10)
        until = vxbridge.read_only_query(db, "SELECT value FROM settings WHERE key = "
                                             "'analytics.activity_rate_limited_until'")
        check("429 + Retry-After 3600 stores now + 3600",
              until and abs(int(until[0][0]) - (now + 3600)) <= 3, (until, now))
    finally:
        vxbridge.stop_program(p)
    before = len(svc.seen("/v1/activity"))
    p, b = vxbridge.start_program(root, env)
    try:
        time.sleep(3)
        check("the stored cooldown is honoured after a restart", len(svc.seen("/v1/activity")) == before)
    finally:
        vxbridge.stop_program(p)
    check.exit()


if __name__ == "__main__":
    main()
