#!/usr/bin/env python3
"""Phone sessions through the running program, against Debian's Chromium, in a network namespace
of their own (lo up, a veth pair with both ends inside, 198.18.0.1/24 and 198.18.0.2/24, default
route via 198.18.0.2; nothing leaves it). The local https fake of the web service
(bench/account_fake.py) lists the access sessions the test opens; the program is signed in, has a
grant over a real folder and a viewer paired by numeric pairing; the viewer's tokens are signed here
with the paired key and its WebRTC side is a Chromium page (bench/mobile_session_page.mjs).

    bench/mobile_session_e2e.py BIN_DIR WORK_DIR [all|basic|drops|relay]

One line per check; exit status 1 when one failed. Needs root (unshare, nft).
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import time

if os.environ.get("VX_IN_NETNS") != "1":
    os.execvp("unshare", ["unshare", "-n", "env", "VX_IN_NETNS=1", sys.executable, os.path.abspath(__file__)] +
              sys.argv[1:])

for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb"],
            ["ip", "addr", "add", "198.18.0.1/24", "dev", "vxa"], ["ip", "addr", "add", "198.18.0.2/24", "dev", "vxb"],
            ["ip", "link", "set", "vxa", "up"], ["ip", "link", "set", "vxb", "up"],
            ["ip", "route", "add", "default", "via", "198.18.0.2"]):
    subprocess.run(cmd, check=True)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vxbridge import Checks, cpu_seconds, log_text, start_program, stop_program, wait_indexed  # noqa: E402
import account_fake as af  # noqa: E402
import phone_viewer as pv  # noqa: E402
from phone_viewer import b64d, b64e, pair, point, sign, wait_for  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PARTS = sys.argv[3] if len(sys.argv) > 3 else "all"
S = af.Setup(BIN, WORK)
ROOT, HOME, DB, fake, ENV = S.root, S.home, S.db, S.fake, S.env
BASE = "https://127.0.0.1:%d" % fake.port
ENV["KROFT_SERVER_BASE_URL"] = BASE
ENV["VORNIX_LOG"] = "info"
check = Checks()
STUN = {"urls": ["stun:198.18.0.1:3478"], "username": "", "credential": ""}
TURN = {"urls": ["turn:198.18.0.1:3478?transport=udp"], "username": "vx", "credential": "vx-pass"}


def invoke(name, args, window=None):
    return pv.invoke(ROOT, name, args, window)


window = pv.pairing_window(ROOT)


class Page:
    """The Chromium page, one call at a time."""

    def __init__(self):
        self.p = subprocess.Popen(["node", os.path.join(HERE, "mobile_session_page.mjs")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.n = 0

    def __call__(self, cmd, *args):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": list(args)}) + "\n")
        self.p.stdin.flush()
        r = json.loads(self.p.stdout.readline())
        if "error" in r:
            raise RuntimeError("%s: %s" % (cmd, r["error"]))
        return r["result"]

    def next(self, ms=10000):
        m = self("next", ms)
        return m if m in (None, "TIMEOUT") else json.loads(m)

    def quit(self):
        self.p.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
        self.p.stdin.close()
        self.p.wait(timeout=30)


def sha(b):
    return hashlib.sha256(b if isinstance(b, bytes) else b.encode()).digest()


def claims_of(token):
    return json.loads(b64d(token.split(".")[1]))


def token(claims, key):
    head = b64e(json.dumps({"alg": "ES256", "typ": "JWS"}, separators=(",", ":")).encode())
    body = b64e(json.dumps(claims, separators=(",", ":")).encode())
    return head + "." + body + "." + b64e(sign(key, (head + "." + body).encode()))


SECRETS = []  # every proof, token and SDP of the sessions, none of which may reach a log


def ended_codes():
    return re.findall(r"\[MOBILE_SEARCH\] session ended code=([A-Z_]+)", log_text(ROOT))


class Session:
    """One access session of the paired viewer, driven step by step."""

    def __init__(self, v, key=None, protocol=2):
        self.v, self.proof = v, b64e(os.urandom(32))
        self.conn = fake.connections[-1]
        self.ends_before = len(ended_codes())
        self.sid = fake.open_access_session(self.conn, b64e(point(key or v.id)),
                                            hashlib.sha256(self.proof.encode()).hexdigest(), protocol)
        self.opened_at = time.monotonic()
        SECRETS.append(self.proof)

    def offer(self, limit=5):
        got = wait_for(lambda: (fake.access_session(self.sid) or {}).get("offer_sdp"), limit)
        self.offer_s = time.monotonic() - self.opened_at
        self.s = fake.access_session(self.sid)
        SECRETS.extend(t for t in (self.s["offer_auth"], self.s["offer_sdp"]) if t)
        return bool(got)

    def answer(self, config=None, claims_edit=None):
        self.answer_sdp = page("answerOffer", self.s["offer_sdp"], config or {"iceServers": []})
        c = dict(claims_of(self.s["offer_auth"]), role="answer", identity_epoch=1, viewer_nonce=b64e(os.urandom(32)),
                 previous_hash=b64e(sha(self.s["offer_auth"])), sdp_hash=b64e(sha(self.answer_sdp)))
        if claims_edit:
            claims_edit(c)
        auth = token(c, self.v.id)
        fake.post_answer(self.sid, self.answer_sdp, auth)
        self.hello_auth = token(dict(c, role="hello", previous_hash=b64e(sha(auth))), self.v.id)
        SECRETS.extend((auth, self.hello_auth, self.answer_sdp))

    def hello(self, proof=None, message=None):
        if not page("waitOpen", 20000):
            return None
        page("send", message or json.dumps({"type": "hello_v2", "session_id": self.sid, "proof": proof or self.proof,
                                            "auth": self.hello_auth}))
        return page.next(15000)

    def ready(self):
        return self.offer() and (self.answer() or True) and self.hello()

    def ended(self, limit=30):
        """The code the program logged for this session once the fake saw its DELETE."""
        wait_for(lambda: fake.access_session(self.sid) is None or
                 len(ended_codes()) > self.ends_before and any(
                     r["method"] == "DELETE" and self.sid in r["path"] for r in list(fake.requests)), limit)
        deleted = any(r["method"] == "DELETE" and self.sid in r["path"] for r in list(fake.requests))
        codes = ended_codes()[self.ends_before:]
        return deleted, codes[-1] if codes else None


def search(q, rid):
    page("send", json.dumps({"type": "search", "request_id": rid, "query": q, "mode": "mixed", "page": 1}))


# ---- the program, the grant, the paired viewer ----
folder = os.path.join(HOME, "Documents", "phone")
os.makedirs(folder)
with open(os.path.join(folder, "zephyrine-notes.txt"), "w") as f:
    f.write("the zephyrine harbour report\n" * 40)
big = os.path.join(folder, "zephyrine-archive.bin")
with open(big, "wb") as f:
    f.write(os.urandom(50 * 1000 * 1000))
fake.uuid_connections = True
fake.ice_servers = [STUN]
page = Page()
p, b = start_program(ROOT, ENV)
turn = None
try:
    ok, dir_id = b.invoke("add_scan_directory", {"path": folder}, timeout=120)
    check("a managed folder", ok and isinstance(dir_id, int), dir_id)
    ok, ans = af.sign_in(b, "one@example.org")
    check("signed in as u-1 on d-1", ok and ans["session"]["userId"] == "u-1", ans)
    code, ans = invoke("set_mobile_access", {"enabled": True, "directoryIds": [dir_id], "expectedUserId": "u-1",
                                             "allowServerRelay": False})
    check("the grant over the folder, relay off", code == 0, ans)
    check("registered (a connect at the fake)", wait_for(lambda: fake.connections, 15))
    wait_indexed(DB, 2, 120)
    code, st = window("open_window", {"expected_user_id": "u-1"})
    v, step = pair(fake, fake.connections[-1], window, (BASE, "u-1", "d-1"))
    check("a viewer paired by numeric pairing", v is not None, step)
    if v is None:
        raise SystemExit(check.exit())
    desktop_key = b64e(v.desktop_pk)

    if PARTS in ("all", "basic"):
        s = Session(v)
        check("an offer within 5 s", s.offer(), "no offer")
        print("offer after %.2f s" % s.offer_s)
        sdp = s.s["offer_sdp"]
        check("the offer: one m=application, one sha-256 fingerprint, no relay candidate",
              sdp.count("m=") == 1 and "m=application" in sdp and sdp.count("a=fingerprint:sha-256") == 1 and
              " typ relay" not in sdp, sdp)
        vt = page("verifyToken", s.s["offer_auth"], desktop_key, sdp)
        check("the offer token verifies in the page: role offer, policy 1, sdp_hash of the SDP",
              vt["ok"] and vt["claims"]["role"] == "offer" and vt["claims"]["policy_version"] == 1 and
              vt["sdp_hash_matches"], vt)
        s.answer()
        ready = s.hello()
        want = {"type", "auth", "session_id", "download", "text", "max_download_bytes", "display_profile_version"}
        check("ready_v2 with its fields", isinstance(ready, dict) and set(ready) == want and
              ready["type"] == "ready_v2" and ready["session_id"] == s.sid and ready["download"] is True and
              ready["text"] is True and ready["max_download_bytes"] == 52428800 and
              ready["display_profile_version"] == 1, ready)
        rt = page("verifyToken", ready["auth"], desktop_key, None) if isinstance(ready, dict) else {}
        check("the ready token verifies; previous_hash = the hello token's hash",
              rt.get("ok") and rt["claims"]["role"] == "ready" and
              rt["claims"]["previous_hash"] == b64e(sha(s.hello_auth)), rt)

        search("zephyrine", "q1")
        res = page.next()
        items = res["data"]["items"] if isinstance(res, dict) and res.get("type") == "results" else []
        notes = [i for i in items if i["filename"] == "zephyrine-notes.txt"]
        archive = [i for i in items if i["filename"] == "zephyrine-archive.bin"]
        check("a search lists the file with a download_ref", notes and notes[0].get("download_ref"), res)
        if notes:
            page("send", json.dumps({"type": "read_text", "request_id": "t1", "result_id": notes[0]["result_id"],
                                     "offset": 0, "version": ""}))
            txt = page.next()
            check("read_text gives a text page", isinstance(txt, dict) and txt.get("type") == "text" and
                  "zephyrine harbour" in txt["data"]["text"], txt)
        search("zephyrine", "q2")
        search("zephyrine", "q3")
        answers = [page.next(), page.next()]
        check("a search while one runs: MOBILE_SEARCH_BUSY",
              {"type": "error", "request_id": "q3", "code": "MOBILE_SEARCH_BUSY"} in answers, answers)

        def download(item, tid):
            page("send", json.dumps({"type": "download", "transfer_id": tid, "download_ref": item["download_ref"]}))
            acc = page.next()
            if not (isinstance(acc, dict) and acc.get("type") == "download_accepted"):
                return acc, None, None
            page("send", json.dumps({"type": "download_ready", "transfer_id": tid}))
            got = page("fileDone", "vornix-file-v2:" + tid, acc["size"], 120000)
            end = page.next(30000)
            if isinstance(end, dict) and end.get("type") == "download_end":
                page("send", json.dumps({"type": "download_complete", "transfer_id": tid, "sha256": end.get("sha256")}))
            return acc, got, end

        for item, path, tid in ((notes, os.path.join(folder, "zephyrine-notes.txt"), "dl-1"),
                                (archive, big, "dl-2")):
            if not item:
                check("download of " + os.path.basename(path), False, "not listed")
                continue
            acc, got, end = download(item[0], tid)
            want_sha = subprocess.run(["sha256sum", path], capture_output=True, text=True).stdout.split()[0]
            check("download %s: accepted, chunks on its file channel, download_end sha256 = sha256sum" % tid,
                  got is not None and got["sha256"] == want_sha and isinstance(end, dict) and
                  end.get("sha256") == want_sha, (acc, got, end))
            if got and got["ms"] > 0 and tid == "dl-2":
                print("50 MB download: %.1f MB/s (%d bytes in %.0f ms)" % (got["bytes"] / got["ms"] / 1000, got["bytes"],
                                                                         got["ms"]))
            check("the log has [MOBILE_DOWNLOAD] ended code=OK elapsed_ms= (" + tid + ")",
                  wait_for(lambda: log_text(ROOT).count("[MOBILE_DOWNLOAD] ended code=OK elapsed_ms=") >=
                           (1 if tid == "dl-1" else 2), 10))

        # A 4097-byte search ends the session.
        frame = json.dumps({"type": "search", "request_id": "r", "mode": "mixed", "page": 1, "query": ""})
        page("send", frame.replace('"query": ""', '"query": "%s"' % ("q" * (4097 - len(frame)))))
        deleted, code = s.ended()
        check("a 4097-byte search: DELETE and code MOBILE_PROTOCOL_INVALID", deleted and code == "MOBILE_PROTOCOL_INVALID",
              (deleted, code))

        s = Session(v)
        s.offer()
        s.answer()
        s.hello(proof=b64e(os.urandom(32)))
        deleted, code = s.ended()
        check("a wrong proof: DELETE and UNAUTHORIZED", deleted and code == "UNAUTHORIZED", (deleted, code))

        s = Session(v)
        s.offer()
        s.answer()
        s.hello(message=json.dumps({"type": "hello", "session_id": s.sid, "proof": s.proof}))
        deleted, code = s.ended()
        check("hello first: DELETE and MOBILE_PROTOCOL_UNSUPPORTED", deleted and code == "MOBILE_PROTOCOL_UNSUPPORTED",
              (deleted, code))

        from cryptography.hazmat.primitives.asymmetric import ec
        s = Session(v, key=ec.generate_private_key(ec.SECP256R1()))
        deleted, code = s.ended()
        check("a key no peer has: MOBILE_TRUST_REQUIRED, no offer posted",
              deleted and code == "MOBILE_TRUST_REQUIRED" and not (fake.access_session(s.sid) or {}).get("offer_sdp") and
              not any(r["method"] == "POST" and s.sid in r["path"] for r in fake.requests), (deleted, code))

        s = Session(v)
        ready = s.ready()
        check("a second session is ready", isinstance(ready, dict) and ready.get("type") == "ready_v2", ready)
        key_id = b64e(sha(point(v.id)))
        code, ans = invoke("revoke_mobile_trusted_peer", {"expectedUserId": "u-1", "keyId": key_id})
        deleted, code = s.ended()
        check("revoke mid-session: DELETE and MOBILE_AUTHORIZATION_CHANGED",
              ans is True and deleted and code == "MOBILE_AUTHORIZATION_CHANGED", (ans, deleted, code))
        s = Session(v)
        deleted, code = s.ended()
        check("that viewer's next session: MOBILE_TRUST_REQUIRED before any offer",
              deleted and code == "MOBILE_TRUST_REQUIRED" and not (fake.access_session(s.sid) or {}).get("offer_sdp"),
              (deleted, code))
        logs = log_text(ROOT)
        leaks = [t[:16] for t in SECRETS if t in logs]
        leaks += [t.split(".")[2][:16] for t in SECRETS if t.count(".") == 2 and t.split(".")[2] in logs]
        leaks += [m for m in ("a=fingerprint", "a=candidate", "a=ice-pwd", folder) if m in logs]
        check("the logs hold codes, never a token, SDP, proof or path", not leaks, leaks)
        # pair again for the parts below
        code, st = window("open_window", {"expected_user_id": "u-1"})
        v, step = pair(fake, fake.connections[-1], window, (BASE, "u-1", "d-1"))
        check("paired again", v is not None, step)

    if PARTS in ("all", "drops") and v is not None:
        nft = lambda *a: subprocess.run(["nft"] + list(a), check=True)  # noqa: E731
        for seconds, lives in ((5, True), (15, False)):
            s = Session(v)
            ready = s.ready()
            if not (isinstance(ready, dict) and ready.get("type") == "ready_v2"):
                check("drop %d s: a ready session" % seconds, False, ready)
                continue
            nft("add", "table", "inet", "vxdrop")
            nft("add", "chain", "inet", "vxdrop", "out", "{ type filter hook output priority 0 ; }")
            nft("add", "rule", "inet", "vxdrop", "out", "meta", "l4proto", "udp", "drop")
            time.sleep(seconds)
            nft("delete", "table", "inet", "vxdrop")
            if lives:
                time.sleep(1)
                search("zephyrine", "after-drop")
                res = page.next(15000)
                check("all UDP dropped 5 s: the session lives on and answers a search",
                      isinstance(res, dict) and res.get("type") == "results", res)
                page("close")
                deleted, code = s.ended()
            else:
                deleted, code = s.ended(40)
                check("all UDP dropped 15 s: the session ends MOBILE_CONNECTION_CLOSED",
                      deleted and code == "MOBILE_CONNECTION_CLOSED", (deleted, code))

    if PARTS in ("all", "relay") and v is not None:
        turn = subprocess.Popen(["turnserver", "-n", "--listening-ip=198.18.0.1", "--relay-ip=198.18.0.1",
                                 "--listening-port=3478", "--lt-cred-mech", "--user=vx:vx-pass", "--realm=vornix",
                                 "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--cli-password=x",
                                 "--log-file=stdout"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        fake.ice_servers = [TURN]
        forced = {"iceServers": [{"urls": TURN["urls"], "username": "vx", "credential": "vx-pass"}],
                  "iceTransportPolicy": "relay"}
        for allowed in (False, True):
            before = len(fake.connections)
            code, ans = invoke("set_mobile_access", {"enabled": True, "directoryIds": [dir_id], "expectedUserId": "u-1",
                                                     "allowServerRelay": allowed})
            wait_for(lambda: len(fake.connections) > before, 15)
            time.sleep(2)
            s = Session(v)
            got = s.offer(10)
            if not got:
                check("relay %s: an offer" % allowed, False, fake.access_session(s.sid))
                continue
            has_relay = " typ relay" in s.s["offer_sdp"]
            s.answer(config=forced)
            if not allowed:
                deleted, code = s.ended()
                opened = page("channelState")
                check("relay forbidden: TURN filtered, the page's relay answer ends the session before a channel "
                      "opens with MOBILE_SEARCH_FAILED",
                      not has_relay and " typ relay" in s.answer_sdp and deleted and code == "MOBILE_SEARCH_FAILED" and
                      opened != "open", (has_relay, deleted, code, opened))
            else:
                ready = s.hello()
                pair_types = page("selectedPair") if isinstance(ready, dict) else None
                search("zephyrine", "relay")
                res = page.next(15000)
                check("relay allowed: served over a relay pair",
                      has_relay and isinstance(ready, dict) and pair_types and "relay" in pair_types.values() and
                      isinstance(res, dict) and res.get("type") == "results", (has_relay, ready, pair_types, res))
                page("close")
                s.ended()
finally:
    try:
        page.quit()
    except Exception:
        pass
    if turn:
        turn.terminate()
    try:
        print("the program's CPU time: %.1f s" % cpu_seconds(p.pid))
    except Exception:
        pass
    stop_program(p)
check.exit()
