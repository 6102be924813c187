"""A local https fake of the product's web service for the account end-to-end scripts: a test CA
made with openssl, a server certificate for IP:127.0.0.1 only, one ThreadingHTTPServer on a random
port of 127.0.0.1. Every request is recorded; `mode` picks scripted answers."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(dir_, name="ca"):
    os.makedirs(dir_, exist_ok=True)
    key, crt = os.path.join(dir_, name + ".key"), os.path.join(dir_, name + ".pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key, "-out", crt])
    return key, crt


def issue(dir_, ca, name, san="IP:127.0.0.1"):
    key, csr, crt, ext = (os.path.join(dir_, name + s) for s in (".key", ".csr", ".pem", ".ext"))
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/CN=" + name, "-keyout", key, "-out", csr])
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % san)
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", crt])
    return crt, key


def envelope(data=None, ok=True, error=None):
    return json.dumps({"ok": ok, "data": data, "error": error}).encode()


CHALLENGE = {"tile_y": 42, "captcha_token": "cap-tok-1", "image": "aW1hZ2U=", "tile": "dGlsZQ==",
             "image_width": 320, "image_height": 160, "expires_in": 120, "honeypot_name": "website"}
# The challenge above, solved, and the empty honeypot a person leaves.
CAPTCHA = {"token": "cap-tok-1", "x": 12, "y": 40, "width": 320, "height": 160}
HONEYPOT = {"name": "website", "value": ""}


def sign_in(bridge, email="ada@example.org", password="right-pass"):
    """auth_login through the program's bridge with the solved challenge: (ok, answer)."""
    return bridge.invoke("auth_login", {"input": {"email": email, "password": password, "captcha": CAPTCHA,
                                                  "honeypot": HONEYPOT}}, timeout=60)


class Fake:
    def __init__(self, cert, key):
        self.requests, self.lock, self.mode = [], threading.Lock(), {}
        self.tokens = {}  # refresh token -> state ("live", "used")
        self.issued = []  # every token handed out
        self.counter = 0
        self.op_expiry_seconds = 600
        self.op = None
        self.connections = []  # connection ids handed out by connect, newest last
        self.uuid_connections = False  # connection ids in the service's own form (36-character UUIDs)
        self.channels = {}  # numeric pairing channels by id
        self.access_sessions = {}  # phone access sessions by id, opened by open_access_session
        self.ice_servers = []  # what /v1/mobile/ice answers
        self.forgotten = set()  # connection ids the heartbeat answers NOT_FOUND for
        self.required_removals = 1
        self.op_device_count = 2
        self.echo_email = False  # prepared sign-ins answer with the address they were asked for
        self.owners = {}  # refresh token -> whom it was issued to (used while echo_email is set)
        self.devices = [
            {"id": "d-ada", "display_name": "Desk PC", "platform": "windows", "app_version": "26.11.209",
             "last_seen_at": "2026-12-01T10:00:00Z", "status": "active", "is_current": True, "kind": "desktop"},
            {"id": "d-old", "display_name": "Old PC", "platform": "windows", "app_version": "26.1.1",
             "last_seen_at": "2026-01-01T10:00:00Z", "status": "active"},
            {"id": "d/2?x", "display_name": "Odd", "platform": "linux", "app_version": "1.0.0",
             "last_seen_at": "2026-02-01T10:00:00Z", "status": "active", "is_current": False,
             "browser_fingerprint_hash": None, "has_active_session": True}]
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    body = b""
                    while True:
                        size = int(self.rfile.readline().strip().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return body
                        body += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def _send(self, status, body, ctype="application/json", length=None):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()

            def _handle(self):
                body = self._body()
                rec = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                       "body": body.decode("utf-8", "replace")}
                with fake.lock:
                    fake.requests.append(rec)
                    mode = fake.mode.get(self.path.split("?")[0], fake.mode.get("*"))
                fake.answer(self, rec, mode)

            do_GET = do_POST = do_DELETE = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def base(self, host="127.0.0.1"):
        return "https://%s:%d" % (host, self.port)

    def new_token(self, kind):
        with self.lock:
            self.counter += 1
            t = "%s-%d-%s" % (kind, self.counter, os.urandom(6).hex())
            self.issued.append(t)
            return t

    def auth_answer(self, user="u-ada", email="ada@example.org", device="d-ada", expires_in=900):
        refresh = self.new_token("rt")
        with self.lock:
            self.tokens[refresh] = "live"
            self.owners[refresh] = {"user": user, "email": email, "device": device}
        return {"access_token": self.new_token("at"), "refresh_token": refresh, "expires_in": expires_in,
                "user": {"id": user, "email": email}, "device": {"id": device}}

    # ---- the numeric pairing channels: the viewer posts through post_viewer ----
    def open_channel(self, connection_id, mode="handshake"):
        ch = {"id": str(uuid.uuid4()), "computer_id": "d-1", "connection_id": connection_id, "mode": mode,
              "expires_at": "2099-01-01T00:00:00Z", "messages": []}
        with self.lock:
            self.channels[ch["id"]] = ch
        return ch["id"]

    def post_viewer(self, cid, wire):
        with self.lock:
            msgs = self.channels[cid]["messages"]
            msgs.append({"sender": "viewer", "index": sum(m["sender"] == "viewer" for m in msgs) + 1, "wire": wire})

    def desktop_messages(self, cid):
        with self.lock:
            return [m["wire"] for m in self.channels[cid]["messages"] if m["sender"] == "desktop"]

    def numeric_answer(self, h, rec, path):
        from urllib.parse import parse_qs, urlparse
        rest = path[len("/v1/mobile/numeric-pairings/"):]
        with self.lock:
            if rest == "pending":
                conn = parse_qs(urlparse(rec["path"]).query).get("connection_id", [""])[0]
                listed = [dict(c, messages=None) for c in self.channels.values() if c["connection_id"] == conn]
                return h._send(200, envelope(listed[-4:]))
            cid, _, tail = rest.partition("/")
            ch = self.channels.get(cid)
            if ch is None:
                return h._send(404, envelope(ok=False, error={"code": "NOT_FOUND", "message": "no channel"}))
            if tail == "messages" and rec["method"] == "POST":
                b = json.loads(rec["body"])
                ch["messages"].append({"sender": "desktop", "index": b["index"], "wire": b["wire"]})
                return h._send(200, envelope({"stored": True}))
            return h._send(200, envelope(dict(ch, messages=list(ch["messages"]))))

    # ---- phone access sessions: the test opens one and posts the viewer's answer ----
    def open_access_session(self, connection_id, viewer_public_key, proof_hash, protocol=2, viewer_device_id="v-1",
                            pairing_id=""):
        sid = str(uuid.uuid4())
        s = {"id": sid, "user_id": "u-1", "viewer_device_id": viewer_device_id, "computer_id": "d-1",
             "connection_id": connection_id, "proof_hash": proof_hash, "offer_sdp": "", "answer_sdp": "",
             "security_protocol": protocol, "viewer_public_key": viewer_public_key, "pairing_id": pairing_id,
             "offer_auth": "", "answer_auth": ""}
        with self.lock:
            self.access_sessions[sid] = s
        return sid

    def post_answer(self, sid, sdp, auth):
        with self.lock:
            self.access_sessions[sid].update(answer_sdp=sdp, answer_auth=auth)

    def access_session(self, sid):
        with self.lock:
            s = self.access_sessions.get(sid)
            return dict(s) if s else None

    def access_answer(self, h, rec, path):
        from urllib.parse import parse_qs, unquote, urlparse
        if path == "/v1/mobile/ice":
            with self.lock:
                return h._send(200, envelope({"ice_servers": list(self.ice_servers)}))
        rest = path[len("/v1/mobile/access-sessions/"):]
        with self.lock:
            if rest == "pending":
                conn = parse_qs(urlparse(rec["path"]).query).get("connection_id", [""])[0]
                listed = [dict(s) for s in self.access_sessions.values()
                          if s["connection_id"] == conn and not s.get("deleted") and not s["offer_sdp"]]
                return h._send(200, envelope(listed[:4]))
            sid, _, tail = rest.partition("/")
            s = self.access_sessions.get(unquote(sid))
            if s is None or s.get("deleted"):
                return h._send(404, envelope(ok=False, error={"code": "NOT_FOUND", "message": "no access session"}))
            if rec["method"] == "DELETE" and not tail:
                s["deleted"] = True
                return h._send(200, envelope({"deleted": True}))
            if rec["method"] == "POST" and tail == "signal":
                b = json.loads(rec["body"])
                s.update(offer_sdp=b["sdp"], offer_auth=b["auth"])
                s["offered_at"] = time.monotonic()
                return h._send(200, envelope({"stored": True}))
            return h._send(200, envelope({k: v for k, v in s.items() if k not in ("deleted", "offered_at")}))

    def taken(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"].split("?")[0] == path]

    def clear(self):
        with self.lock:
            self.requests.clear()

    def answer(self, h, rec, mode):
        path = rec["path"].split("?")[0]
        if mode == "html404":
            return h._send(404, b"<html><body>no such page</body></html>", "text/html")
        if mode == "env500":
            return h._send(500, envelope(ok=False, error={"code": "INTERNAL_ERROR", "message": "captcha store down"}))
        if isinstance(mode, bytes):
            return h._send(200, mode)
        if isinstance(mode, (list, tuple)) and mode and mode[0] == "error":
            return h._send(mode[1], envelope(ok=False, error={"code": mode[2], "message": "scripted"}))
        if mode == "declared40":
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(40 << 20))
            h.end_headers()
            h.wfile.write(b'{"ok":true,"data":"' + b"x" * 65536)
            h.wfile.flush()
            time.sleep(2)
            return
        if mode == "head_silence":
            h.send_response(200)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", "200")
            h.end_headers()
            h.wfile.flush()
            time.sleep(13)
            return
        if mode == "hangup":  # the request is read, then the connection closes without an answer
            h.close_connection = True
            return
        if mode == "silence":
            time.sleep(13)
            return
        if mode == "drop":  # the service is down: the connection closes without an answer
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        if path == "/v1/captcha/slide":
            return h._send(200, envelope(CHALLENGE))
        if path in ("/v1/auth/password-reset/request", "/v1/auth/password-reset/confirm"):
            return h._send(200, envelope({"sent": True}))
        if path == "/v1/auth/email-code/request":
            email = json.loads(rec["body"]).get("email")
            if email == "taken@example.org":
                return h._send(409, envelope(ok=False, error={"code": "EMAIL_ALREADY_EXISTS",
                                                             "message": "taken@example.org is already registered"}))
            return h._send(200, envelope({"sent": True}))
        if path == "/v1/auth/refresh":
            token = json.loads(rec["body"]).get("refresh_token")
            with self.lock:
                state = self.tokens.get(token)
                if state == "live" or (state is None and mode == "accept_unknown"):
                    self.tokens[token] = "used"
                    ok = True
                else:
                    ok = False
            if not ok:
                return h._send(401, envelope(ok=False, error={"code": "UNAUTHORIZED", "message": "refresh token revoked"}))
            with self.lock:
                who = dict(self.owners.get(token, {})) if self.echo_email else {}
            return h._send(200, envelope(self.auth_answer(**who)))
        if path == "/v1/auth/logout":
            if mode == "logout_down":
                return h._send(500, envelope(ok=False, error={"code": "INTERNAL_ERROR", "message": "logout store down"}))
            return h._send(200, envelope({"ended": True}))
        if path == "/v1/auth/login":
            b = json.loads(rec["body"])
            if b.get("password") != "right-pass":
                return h._send(401, envelope(ok=False, error={"code": "INVALID_CREDENTIALS",
                                                             "message": "wrong e-mail or password"}))
            user, device = {"bob@example.org": ("u-bob", "d-bob"), "one@example.org": ("u-1", "d-1")}.get(
                b.get("email"), ("u-ada", "d-ada"))
            return h._send(200, envelope(self.auth_answer(user=user, email=b.get("email"), device=device)))
        if path == "/v1/auth/login/prepare":
            if mode == "prepare404":
                return h._send(404, b"<html>no such page</html>", "text/html")
            b = json.loads(rec["body"])
            if b.get("email") != "full@example.org":
                who = {"email": b.get("email"), "user": "u-" + b.get("email", "").split("@")[0]} if self.echo_email else {}
                return h._send(200, envelope({"state": "authenticated", "auth": self.auth_answer(**who)}))
            import datetime
            expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.op_expiry_seconds)
            self.op = {"id": "op-1", "email": b["email"], "state": "pending", "claim_state": "unclaimed",
                       "devices": self.devices[:self.op_device_count], "required_removals": self.required_removals,
                       "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ"), "token": "op-token", "challenge": "op-chal",
                       "revision": 1}
            return h._send(200, envelope({"state": "device_selection", "operation": self.op}))
        if path.startswith("/v1/auth/device-login/"):
            stage = path.rsplit("/", 1)[1]
            if self.op is None:
                return h._send(400, envelope(ok=False, error={"code": "DEVICE_RECOVERY_INVALID", "message": "no operation"}))
            if stage == "status":
                return h._send(200, envelope({"state": "device_selection", "operation": self.op}))
            if stage == "commit":
                self.op = dict(self.op, state="completed", revision=self.op["revision"] + 1)
                return h._send(200, envelope({"state": "device_selection", "operation": self.op}))
            if stage == "claim":
                who = {"email": self.op["email"], "user": "u-full"} if self.echo_email else {}
                self.op = None
                return h._send(200, envelope({"state": "authenticated", "auth": self.auth_answer(**who)}))
            if stage == "cancel":
                op, self.op = dict(self.op, state="cancelled"), None
                return h._send(200, envelope({"state": "device_selection", "operation": op}))
        if path == "/v1/feedback":
            return h._send(200, envelope({"feedbackId": "fb-%d" % len(self.taken("/v1/feedback")),
                                          "receivedAt": "2026-12-27T00:00:00Z"}))
        if path == "/v1/auth/register":
            b = json.loads(rec["body"])
            if b.get("email_code") != "246810":
                return h._send(400, envelope(ok=False, error={"code": "EMAIL_CODE_INVALID", "message": "wrong code"}))
            return h._send(200, envelope(self.auth_answer(user="u-new", email=b.get("email"), device="d-new")))
        bearer = rec["headers"].get("authorization", "")
        newest_at = [t for t in self.issued if t.startswith("at-")][-1:] or [""]
        if path.startswith("/v1/mobile/computers/self/"):
            if bearer != "Bearer " + newest_at[0]:
                return h._send(401, envelope(ok=False, error={"code": "UNAUTHORIZED", "message": "stale access token"}))
            b = json.loads(rec["body"] or "{}")
            if path.endswith("/connect"):
                with self.lock:
                    cid = str(uuid.uuid4()) if self.uuid_connections else "conn-%d" % (len(self.connections) + 1)
                    self.connections.append(cid)
                return h._send(200, envelope({"connection_id": cid}))
            if path.endswith("/heartbeat"):
                with self.lock:
                    known = b.get("connection_id") in self.connections and b.get("connection_id") not in self.forgotten
                if not known:
                    return h._send(404, envelope(ok=False, error={"code": "NOT_FOUND", "message": "unknown connection"}))
                return h._send(200, envelope({"ok": True}))
        if path.startswith("/v1/mobile/access-sessions/") or path == "/v1/mobile/ice":
            if bearer != "Bearer " + newest_at[0]:
                return h._send(401, envelope(ok=False, error={"code": "UNAUTHORIZED", "message": "stale access token"}))
            return self.access_answer(h, rec, path)
        if path.startswith("/v1/mobile/numeric-pairings/"):
            if bearer != "Bearer " + newest_at[0]:
                return h._send(401, envelope(ok=False, error={"code": "UNAUTHORIZED", "message": "stale access token"}))
            return self.numeric_answer(h, rec, path)
        if path.startswith("/v1/devices"):
            if bearer != "Bearer " + newest_at[0]:
                return h._send(401, envelope(ok=False, error={"code": "UNAUTHORIZED", "message": "stale access token"}))
            if path == "/v1/devices" and rec["method"] == "GET":
                with self.lock:
                    return h._send(200, envelope(list(self.devices)))
            if path == "/v1/devices/self/name" and rec["method"] == "POST":
                return h._send(200, envelope({"display_name": json.loads(rec["body"])["display_name"]}))
            if rec["method"] == "DELETE":
                from urllib.parse import unquote
                did = unquote(rec["path"][len("/v1/devices/"):])
                with self.lock:
                    self.devices = [d for d in self.devices if d["id"] != did]
                return h._send(200, envelope({"removed": did}))
        return h._send(404, b"<html>not here</html>", "text/html")


class PlainListener:
    """A plain TCP listener on 127.0.0.1 that counts connections and says nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            c.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Setup:
    """A scratch runtime root, a home outside it, the test CA and the fake service, and the
    program's environment: SSL_CERT_FILE names the CA, COMPUTERNAME is "Desk PC"."""

    def __init__(self, bin_dir, work):
        import shutil
        import sys
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from vxbridge import make_root
        shutil.rmtree(work, ignore_errors=True)
        self.root, self.home, self.certs = (os.path.join(work, n) for n in ("runtime", "home", "certs"))
        self.db = os.path.join(self.root, "data", "vornix.db")
        os.makedirs(self.home)
        make_root(bin_dir, self.root)
        self.ca = make_ca(self.certs, "ca")
        self.fake = Fake(*issue(self.certs, self.ca, "service"))
        self.env = dict(os.environ, HOME=self.home, SSL_CERT_FILE=self.ca[1], COMPUTERNAME="Desk PC", VORNIX_LOG="info")
        self.env.pop("XDG_DATA_HOME", None)
        self.env.pop("KROFT_SERVER_BASE_URL", None)

    def leaks(self, secrets):
        """(file, secret head) for every secret found in data/, logs/ or diagnostics/."""
        found = []
        for sub in ("data", "logs", "diagnostics"):
            for dirpath, _, files in os.walk(os.path.join(self.root, sub)):
                for f in files:
                    try:
                        blob = open(os.path.join(dirpath, f), "rb").read()
                    except OSError:
                        continue
                    found += [(os.path.join(dirpath, f), s[:12]) for s in secrets if s.encode() in blob]
        return found
