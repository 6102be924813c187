#!/usr/bin/env python3
"""Phone trust through the running program against the local https fake of the web service
(bench/account_fake.py): the trust commands before and after sign-in, set_mobile_access, the
approval window with its tables, budget row and identity row, the window ending when phone access
is switched off, a damaged protected key, and the logs and database free of key material.

    bench/phone_trust_e2e.py BIN_DIR WORK_DIR

One line per check; exit status 1 when one failed.
"""
import json
import os
import sqlite3
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, log_text, read_only_query, start_program, stop_program  # noqa: E402
import account_fake as af  # noqa: E402
import phone_viewer as pv  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
S = af.Setup(BIN, WORK)
ROOT, HOME, DB, fake, ENV = S.root, S.home, S.db, S.fake, S.env
P = fake.port
BASE = "https://127.0.0.1:%d" % P
ENV["KROFT_SERVER_BASE_URL"] = BASE
ENV["VORNIX_LOG"] = "debug"
check = Checks()
MISMATCH = "MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch"


def invoke(name, args, window=None):
    return pv.invoke(ROOT, name, args, window)


window = pv.pairing_window(ROOT)


# The test's own viewer (python3-cryptography), independent of the program's code.
import hashlib  # noqa: E402
from phone_viewer import (Viewer, b64d, b64e, canon, digest, frame, point, sign, unframe, verify,  # noqa: E402,F401
                          wait_for)


folder = os.path.join(HOME, "Documents", "phone")
os.makedirs(folder)
for i in range(3):
    with open(os.path.join(folder, "note-%d.txt" % i), "w") as f:
        f.write("phone trust note %d\n" % i)

fake.uuid_connections = True
t0 = time.monotonic()
p, b = start_program(ROOT, ENV)
try:
    code, ans = invoke("list_mobile_trusted_peers", {"expectedUserId": "u-1"})
    check("before sign-in: list_mobile_trusted_peers", code == 1 and ans == "UNAUTHORIZED|sign in required", ans)
    code, ans = window("status", {"expected_user_id": "u-1"})
    check("before sign-in: status from the main window", code == 1 and ans == "UNAUTHORIZED|sign in required", ans)
    code, ans = window("status", {"expected_user_id": "u-1"}, "other")
    check("another window: refused by the permission table",
          code == 1 and ans == "Command plugin:numeric-pairing|status not allowed by ACL", ans)
    code, ans = window("status", {"expected_user_id": "u-1"}, None)
    check("no window: context mismatch", code == 1 and ans == MISMATCH, ans)
    code, ans = window("status", {"expected_user_id": "u-1", "window_id": "w"})
    check("an extra key in input", code == 1 and str(ans).startswith("invalid args `input` for command `status`: unknown field"),
          ans)
    code, ans = invoke("plugin:numeric-pairing|status", '{"input":{"expected_user_id":"u-1","expected_user_id":"u-1"}}',
                       "main")
    check("a repeated key in input",
          code == 1 and str(ans).startswith("invalid args `input` for command `status`: duplicate field"), ans)

    ok, dir_id = b.invoke("add_scan_directory", {"path": folder}, timeout=120)
    check("a managed folder", ok and isinstance(dir_id, int), dir_id)
    ok, ans = af.sign_in(b, "one@example.org")
    check("signed in as u-1 on d-1", ok and ans["session"]["userId"] == "u-1" and ans["session"]["deviceId"] == "d-1", ans)

    code, ans = invoke("set_mobile_access", {"enabled": True, "directoryIds": [], "expectedUserId": "u-1"})
    check("set_mobile_access without folders",
          code == 1 and ans == "MOBILE_SCOPE_REQUIRED|select active managed directories", ans)
    code, ans = invoke("set_mobile_access", {"enabled": True, "directoryIds": [dir_id, dir_id], "expectedUserId": "u-1"})
    check("set_mobile_access", code == 0 and ans is None, ans)
    stored = read_only_query(DB, "SELECT value FROM settings WHERE key='mobile_access.config.v1'")
    want = {"userId": "u-1", "deviceId": "d-1", "serverBaseUrl": BASE, "enabled": True, "allowServerRelay": True,
            "directories": [{"id": dir_id, "path": folder}]}
    check("the stored grant", stored and json.loads(stored[0][0]) == want and
          list(json.loads(stored[0][0]).keys()) == list(want.keys()), stored)
    deadline = time.monotonic() + 10
    while not fake.taken("/v1/mobile/computers/self/connect") and time.monotonic() < deadline:
        time.sleep(0.1)
    check("a connect reaches the fake", bool(fake.taken("/v1/mobile/computers/self/connect")))

    code, st = window("open_window", {"expected_user_id": "u-1"})
    check("open_window", code == 0 and list(st.keys()) == ["window_open", "window_id", "authorization_revision",
                                                           "remaining_ms", "remaining", "phase", "operation", "result"]
          and st["window_open"] and len(st["window_id"]) == 43 and st["remaining"] == 3 and st["phase"] == "idle"
          and st["operation"] is None and st["result"] is None and 0 < st["remaining_ms"] <= 300000, st)
    tables = {r[0] for r in read_only_query(DB, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'mobile_%'")}
    check("five trust tables", tables == {"mobile_identities_v2", "mobile_trusted_peers_v2", "mobile_numeric_budget",
                                          "mobile_numeric_commits", "mobile_browser_profiles"}, tables)
    ids = read_only_query(DB, "SELECT owner, public_key, protected_private_key, identity_epoch, trust_epoch "
                              "FROM mobile_identities_v2")
    owner = json.dumps({"server_origin": BASE, "user_id": "u-1", "desktop_device_id": "d-1"}, separators=(",", ":"))
    check("one identity row: 65-byte point, epochs 1", len(ids) == 1 and ids[0][0] == owner and len(ids[0][1]) == 65 and
          ids[0][1][0] == 4 and ids[0][3] == 1 and ids[0][4] == 1, ids)
    prot = bytes(ids[0][2]) if ids else b""
    check("no PKCS#8 bytes in protected_private_key",
          prot.startswith(b"vxp1:") and b"\x30\x81\x87\x02\x01\x00" not in prot and b"MIGHAgEAMBMGByqGSM49" not in prot)
    budget = read_only_query(DB, "SELECT singleton, batch, owner, remaining, active_op FROM mobile_numeric_budget")
    check("budget row (1, window_id, owner, 3, NULL)", budget == [(1, st.get("window_id"), owner, 3, None)], budget)
    keyfile = os.path.join(HOME, ".local", "share", "com.vornix.desktop", "data-protection.key")
    check("key file mode 0600", os.path.exists(keyfile) and stat.S_IMODE(os.stat(keyfile).st_mode) == 0o600)
    code, again = window("open_window", {"expected_user_id": "u-1"})
    check("open_window again keeps the window", code == 0 and again["window_id"] == st["window_id"] and
          again["remaining_ms"] <= st["remaining_ms"], again)
    code, ans = window("approve", {"expected_user_id": "u-1", "window_id": st["window_id"],
                                   "authorization_revision": st["authorization_revision"], "operation": "x"})
    check("approve with nothing shown", code == 1 and ans == MISMATCH, ans)

    code, ans = invoke("list_mobile_trusted_peers", {"expectedUserId": "u-1"})
    check("no trusted phones yet", code == 0 and ans == [], ans)
    code, ans = invoke("revoke_mobile_trusted_peer", {"expectedUserId": "u-1", "keyId": "nobody"})
    check("revoking an unknown key", code == 0 and ans is False, ans)

    # ---- a whole pairing through the fake's channel ----
    ctx = (BASE, "u-1", "d-1")
    conn_id = wait_for(lambda: fake.connections[-1] if fake.connections else None)
    cid = fake.open_channel(conn_id)
    v = Viewer(ctx)
    tp = time.monotonic()
    fake.post_viewer(cid, v.start())

    def desktop(n):
        got = wait_for(lambda: len(fake.desktop_messages(cid)) >= n)
        return v.take(fake.desktop_messages(cid)[n - 1]) if got else None

    m2 = desktop(1)
    check("message 2 reaches the fake", m2 is not None and m2["core"]["kind"] == "accept_commit", m2)
    fake.post_viewer(cid, v.msg(3, {"nonce": b64e(v.na)}))
    m4 = desktop(2)
    check("message 4, and the commitment binds Nb", m4 is not None and v.commit_ok)
    fake.post_viewer(cid, v.msg(5, {"h0": v.h0}))
    m6 = desktop(3)
    check("message 6 is sealed by the desktop", m6 is not None and v.sealed_ok(m6))
    st = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "comparing" else None)(
        window("status", {"expected_user_id": "u-1"})))
    check("status comparing with the viewer's code and binding", st and st["operation"]["sas"] == v.code and
          st["operation"]["binding"] == digest(v.t[:6]), st)
    fake.post_viewer(cid, v.msg(7, {"h0": v.h0, "binding": digest(v.t[:6]), "decision": "match"}))
    st = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "waiting_approval" else None)(
        window("status", {"expected_user_id": "u-1"})))
    check("message 7: waiting_approval", bool(st), st)
    code, ap = window("approve", {"expected_user_id": "u-1", "window_id": st["window_id"],
                                  "authorization_revision": st["authorization_revision"], "operation": st["operation"]["id"],
                                  "binding": st["operation"]["binding"]})
    check("approve: approved", code == 0 and ap["phase"] == "approved", ap)
    m8 = desktop(4)
    check("message 8 passes the viewer's ES256 and HMAC checks", m8 is not None and v.sealed_ok(m8) and
          m8["core"]["payload"]["decision"] == "match")
    fake.post_viewer(cid, v.msg(9, {"h0": v.h0, "confirmed": digest(v.t[:8])}))
    m10 = desktop(5)
    receipt = fake.desktop_messages(cid)[4] if m10 else None
    check("message 10, sealed, prepared = digest of 1-9", m10 is not None and v.sealed_ok(m10) and
          m10["core"]["payload"]["prepared"] == digest(v.t[:9]))
    key_id = b64e(hashlib.sha256(point(v.id)).digest())
    peers = read_only_query(DB, "SELECT key_id, identity_epoch, last_authenticated_at FROM mobile_trusted_peers_v2")
    commits = read_only_query(DB, "SELECT receipt FROM mobile_numeric_commits")
    check("a peer row and a commit row whose receipt is message 10", peers == [(key_id, 1, None)] and
          commits == [(receipt,)], (peers, commits))
    fake.post_viewer(cid, v.msg(11, {"h0": v.h0, "commit_id": m10["core"]["payload"]["commit_id"], "commit": digest(v.t[:10])}))
    st = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "completed" else None)(
        window("status", {"expected_user_id": "u-1"})))
    check("message 11: completed, member_current, no code", st and st["result"]["member_current"] and
          st["operation"]["sas"] is None, st)
    print("pairing wall time %.2f s" % (time.monotonic() - tp))
    pairing_frames = [frame(m) for m in v.t]
    code, ans = invoke("list_mobile_trusted_peers", {"expectedUserId": "u-1"})
    check("list_mobile_trusted_peers: the viewer's key, epoch 1, never authenticated",
          code == 0 and len(ans) == 1 and ans[0]["key_id"] == key_id and ans[0]["identity_epoch"] == 1 and
          ans[0]["last_authenticated_at"] is None and bytes(ans[0]["public_key"]) == point(v.id), ans)

    def recovery():
        rid = fake.open_channel(conn_id, "recovery")
        req = {"domain": "vornix-nc1-recovery", "account_id": "u-1", "computer_id": "d-1", "server_origin": BASE,
               "desktop_public_key": b64e(v.desktop_pk), "desktop_epoch": 1, "pairing_session_id": v.psid,
               "tc": digest(v.t[:9]), "binding": digest(v.t[:6]), "challenge": b64e(os.urandom(32)),
               "viewer_public_key": b64e(point(v.id)), "viewer_epoch": 1}
        fake.post_viewer(rid, frame({"request": req, "sig": b64e(sign(v.id, canon(req)))}))
        got = wait_for(lambda: fake.desktop_messages(rid))
        res = unframe(got[0]) if got else None
        return req, res

    req, res = recovery()
    check("a signed recovery request: COMMITTED with the receipt, desktop-signed",
          res and res["core"]["status"] == "COMMITTED" and res["core"]["receipt"] == m10 and
          res["core"]["request"] == req and verify(v.desktop_pk, canon(res["core"]), b64d(res["sig"])), res)
    code, ans = invoke("revoke_mobile_trusted_peer", {"expectedUserId": "u-1", "keyId": key_id})
    code2, ans2 = invoke("revoke_mobile_trusted_peer", {"expectedUserId": "u-1", "keyId": key_id})
    check("revoke: true, then false", ans is True and ans2 is False, (ans, ans2))
    check("trust_epoch 2, commits gone",
          read_only_query(DB, "SELECT trust_epoch FROM mobile_identities_v2") == [(2,)] and
          read_only_query(DB, "SELECT count(*) FROM mobile_numeric_commits") == [(0,)])
    code, st = window("status", {"expected_user_id": "u-1"})
    check("status closed after the revocation", code == 0 and st["phase"] == "closed", st)
    req, res = recovery()
    check("recovery after the revocation: NO_RECOVERABLE_COMMIT", res and
          res["core"]["status"] == "NO_RECOVERABLE_COMMIT" and res["core"]["receipt"] is None, res)

    # ---- three bad attempts end one attempt each; the fourth gets nothing ----
    code, st = window("open_window", {"expected_user_id": "u-1"})
    check("the window opens again with 3 attempts", code == 0 and st["remaining"] == 3, st)

    def attempt(bad):
        bid = fake.open_channel(conn_id)
        w = Viewer(ctx)
        fake.post_viewer(bid, w.start())
        if not wait_for(lambda: fake.desktop_messages(bid), 10):
            return None
        w.take(fake.desktop_messages(bid)[0])
        if bad == "nonce":
            fake.post_viewer(bid, w.msg(3, {"nonce": b64e(os.urandom(15))}))
        else:
            fake.post_viewer(bid, w.msg(3, {"nonce": b64e(w.na)}))
            wait_for(lambda: len(fake.desktop_messages(bid)) >= 2)
            w.take(fake.desktop_messages(bid)[1])
            if bad == "mac":
                fake.post_viewer(bid, w.msg(5, {"h0": w.h0}, key=os.urandom(32)))
            else:
                fake.post_viewer(bid, w.msg(5, {"h0": w.h0}))
                wait_for(lambda: len(fake.desktop_messages(bid)) >= 3)
                w.take(fake.desktop_messages(bid)[2])
                fake.post_viewer(bid, w.msg(7, {"h0": w.h0, "binding": digest(w.t[:6]), "decision": "mismatch"}))
        return wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "idle" else None)(
            window("status", {"expected_user_id": "u-1"})))

    for bad, left in (("decision", 2), ("mac", 1), ("nonce", 0)):
        st = attempt(bad)
        check("bad attempt (%s) ends one attempt: remaining %d" % (bad, left), st and st["remaining"] == left, st)
    check("no new peer", read_only_query(DB, "SELECT count(*) FROM mobile_trusted_peers_v2") == [(0,)])
    fourth = fake.open_channel(conn_id)
    fake.post_viewer(fourth, Viewer(ctx).start())
    check("a fourth start gets no message 2 and logs the budget",
          wait_for(lambda: "[MOBILE_NC1] transport code=MOBILE_PAIRING_BUDGET" in log_text(ROOT), 10) and
          not fake.desktop_messages(fourth))
    code, st = window("status", {"expected_user_id": "u-1"})
    check("remaining 0", code == 0 and st["remaining"] == 0, st)
    code, st = window("close_window", {"expected_user_id": "u-1", "window_id": st["window_id"],
                                       "authorization_revision": st["authorization_revision"]})
    check("close_window", code == 0 and st["phase"] == "closed", st)
    code, st = window("open_window", {"expected_user_id": "u-1"})
    code, ans = invoke("list_mobile_browser_bindings", {"expectedUserId": "u-2"})
    check("another account", code == 1 and ans == "UNAUTHORIZED|account changed", ans)

    code, ans = invoke("set_mobile_access", {"enabled": False, "directoryIds": [dir_id], "expectedUserId": "u-1"})
    code, closed = window("status", {"expected_user_id": "u-1"})
    check("phone access off: the window is closed", code == 0 and closed["phase"] == "closed" and
          not closed["window_open"] and closed["window_id"] is None, closed)

    # One byte of the protected key flipped: the next batch cannot load the identity.
    db = sqlite3.connect(DB, timeout=10)
    damaged = bytearray(prot)
    damaged[40] ^= 1
    db.execute("UPDATE mobile_identities_v2 SET protected_private_key=?", (bytes(damaged),))
    db.commit()
    db.close()
    invoke("set_mobile_access", {"enabled": True, "directoryIds": [dir_id], "expectedUserId": "u-1"})
    warns_before = log_text(ROOT).count("mobile identity DPAPI failure: ")
    code, ans = window("open_window", {"expected_user_id": "u-1"})
    check("damaged key: open_window", code == 1 and ans == "MOBILE_KEY_STORAGE_FAILED|identity protection failed", ans)
    time.sleep(0.3)
    warns = log_text(ROOT).count("mobile identity DPAPI failure: ") - warns_before
    check("one warning line", warns == 1, warns)
    row = read_only_query(DB, "SELECT protected_private_key FROM mobile_identities_v2")
    check("the damaged row is not replaced", row and bytes(row[0][0]) == bytes(damaged))
finally:
    stop_program(p)

logs = log_text(ROOT)
check("the log names the generation advances", "[TRUST] identity generation advanced to" in logs)
key_bytes = open(os.path.join(HOME, ".local", "share", "com.vornix.desktop", "data-protection.key"), "rb").read()
leaks = [s for s in (b"MIGHAgEAMBMGByqGSM49", key_bytes, key_bytes.hex().encode()) if s in logs.encode()]
check("no PKCS#8 text or key-file bytes in the logs", not leaks)
check("no pairing frame in the logs", not any(f in logs for f in pairing_frames))
check("no access or refresh token in the logs", not any(t in logs for t in fake.issued))
check("no key-file bytes in data/, logs/ or diagnostics/",
      not S.leaks([key_bytes.hex()]) and not any(key_bytes in open(os.path.join(d, f), "rb").read()
                                              for sub in ("data", "logs") for d, _, fs in os.walk(os.path.join(ROOT, sub))
                                              for f in fs))
print("wall time %.1f s" % (time.monotonic() - t0))
sys.exit(1 if check.failed else 0)
