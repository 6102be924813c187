#!/usr/bin/env python3
"""Sign-in, registration, devices, the computer name and sign-out through the running program
against the local https fake of the web service (bench/account_fake.py).

    bench/account_signin_e2e.py BIN_DIR WORK_DIR

One line per check; exit status 1 when one failed.
"""
import json
import os
import re
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, EventTap, log_text, read_only_query, start_program, stop_program  # noqa: E402
import account_fake as af  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
S = af.Setup(BIN, WORK)
ROOT, HOME, CERTS, DB, ca, fake, ENV = S.root, S.home, S.certs, S.db, S.ca, S.fake, S.env
P = fake.port
ENV["KROFT_SERVER_BASE_URL"] = "https://127.0.0.1:%d" % P
check = Checks()
CAPTCHA, HONEYPOT = af.CAPTCHA, af.HONEYPOT


def login(email="ada@example.org", password="right-pass"):
    return af.sign_in(b, email, password)


def generations():
    return [int(m) for m in re.findall(r"\[TRUST\] identity generation advanced to (\d+)", log_text(ROOT))]


def seed_grant():
    db = sqlite3.connect(DB)
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('mobile_access.config.v1', ?)",
               (json.dumps({"userId": "u-ada", "deviceId": "d-ada", "serverBaseUrl": "https://127.0.0.1:%d" % P,
                            "enabled": True, "allowServerRelay": True,
                            "directories": [{"id": 1, "path": "/home/ada/Documents"}]}),))
    db.commit()
    db.close()


# A home whose Desktop links to three folders (WORK must lie outside the excluded temp folder).
for i, name in enumerate(("alpha", "beta", "gamma")):
    os.makedirs(os.path.join(HOME, "work", name))
    os.makedirs(os.path.join(HOME, "Desktop"), exist_ok=True)
    link = os.path.join(HOME, "Desktop", name)
    os.symlink(os.path.join(HOME, "work", name), link)
    os.utime(link, (1000 + i * 1000, 1000 + i * 1000), follow_symlinks=False)
p, b = start_program(ROOT, ENV)
ok, ans = b.invoke("get_recommended_directories", timeout=60)
check("recommended: the Desktop (selected), then the two newest targets, 100 and 99",
      ok and len(ans) >= 3 and ans[0]["path"] == os.path.join(HOME, "Desktop") and ans[0]["selected"] and
      [(d["path"], d["score"], d["selected"]) for d in ans[1:3]] ==
      [(os.path.join(HOME, "work", "gamma"), 100, True), (os.path.join(HOME, "work", "beta"), 99, False)], ans)
stop_program(p)
seed_grant()
p, b = start_program(ROOT, ENV)
tap = EventTap(b)
tap.start()
try:
    ok, ans = login(password="wrong")
    check("wrong password", not ok and ans == "INVALID_CREDENTIALS|wrong e-mail or password", ans)
    check("nothing saved", read_only_query(DB, "SELECT COUNT(*) FROM auth_session")[0][0] == 0)
    n_ev = len(tap.named("auth-session-changed"))
    ok, ans = login()
    s = ans.get("session", {}) if ok and isinstance(ans, dict) else {}
    check("auth_login answers the session", ok and list(s.keys())[:5] == ["accountStatus", "userId", "email", "deviceId",
                                                                        "serverBaseUrl"] and len(s) == 8 and
          s["accountStatus"] == "authenticated" and s["userId"] == "u-ada" and s["email"] == "ada@example.org" and
          s["deviceId"] == "d-ada" and s["serverBaseUrl"] == "https://127.0.0.1:%d" % P, ans)
    time.sleep(0.5)
    check("one auth-session-changed", len(tap.named("auth-session-changed")) == n_ev + 1, tap.named("auth-session-changed"))
    body = json.loads(fake.taken("/v1/auth/login")[-1]["body"])
    check("login body keys", list(body.keys()) == ["captcha", "device", "email", "honeypot", "password"], body.keys())
    check('login body sends "x":12.0', '"x":12.0' in fake.taken("/v1/auth/login")[-1]["body"])
    g = json.loads(read_only_query(DB, "SELECT value FROM settings WHERE key='mobile_access.config.v1'")[0][0])
    check("the stored grant is disabled with no directories", g["enabled"] is False and g["directories"] == [], g)

    gen_before = generations()
    n_ev = len(tap.named("auth-session-changed"))
    for i in range(2):
        before = [t for t in fake.issued if t.startswith("rt-")][-1]
        ok, ans = b.invoke("auth_refresh", timeout=60)
        r = fake.taken("/v1/auth/refresh")[-1]
        check("auth_refresh %d presents the newest token in the background" % (i + 1),
              ok and json.loads(r["body"])["refresh_token"] == before and r["headers"].get("x-vornix-background") == "1",
              (ans, r["body"]))
    time.sleep(0.5)
    check("refreshes: no auth-session-changed", len(tap.named("auth-session-changed")) == n_ev)
    check("refreshes: no identity generation advanced", generations() == gen_before, generations())

    ok, ans = b.invoke("list_account_devices", timeout=60)
    check("list_account_devices", ok and isinstance(ans, list) and [d["id"] for d in ans] == ["d-ada", "d-old", "d/2?x"],
          ans)
    if ok and isinstance(ans, list) and len(ans) == 3:
        check("camelCase, missing kind null, missing is_current false",
              list(ans[1].keys()) == ["browserFingerprintHash", "hasActiveSession", "kind", "id", "displayName",
                                      "platform", "appVersion", "lastSeenAt", "status", "isCurrent"] and
              ans[1]["kind"] is None and ans[1]["isCurrent"] is False and ans[0]["isCurrent"] is True, ans)
    reqs = fake.requests
    i_refresh = max(i for i, r in enumerate(reqs) if r["path"] == "/v1/auth/refresh")
    i_list = max(i for i, r in enumerate(reqs) if r["path"] == "/v1/devices" and r["method"] == "GET")
    check("refresh, then GET /v1/devices with the new bearer", i_refresh < i_list)
    n_del = len([r for r in fake.requests if r["method"] == "DELETE"])
    ok, ans = b.invoke("remove_account_device", {"deviceId": "d-ada"}, timeout=60)
    check("removing this computer refused",
          not ok and ans == "CURRENT_DEVICE_REMOVAL_DENIED|current device must sign out instead", ans)
    check("no DELETE", len([r for r in fake.requests if r["method"] == "DELETE"]) == n_del)
    ok, ans = b.invoke("remove_account_device", {"deviceId": "d/2?x"}, timeout=60)
    dels = [r for r in fake.requests if r["method"] == "DELETE"]
    check("DELETE /v1/devices/d%2F2%3Fx", dels and dels[-1]["path"] == "/v1/devices/d%2F2%3Fx", dels[-1:])
    check("the list without it", ok and [d["id"] for d in ans] == ["d-ada", "d-old"], ans)

    n_ev = len(tap.named("computer-name-changed"))
    ok, ans = b.invoke("set_computer_name", {"name": "  Lab PC  ", "expectedUserId": "u-ada"}, timeout=60)
    r = fake.taken("/v1/devices/self/name")
    check("rename sent trimmed with the bearer", r and json.loads(r[-1]["body"]) == {"display_name": "Lab PC"} and
          r[-1]["headers"].get("authorization", "").startswith("Bearer at-"), r[-1:])
    check("rename answer", ok and ans == {"name": "Lab PC", "defaultName": "Desk PC", "customName": "Lab PC"}, ans)
    check("row device.computer_name",
          read_only_query(DB, "SELECT value FROM settings WHERE key='device.computer_name'") == [("Lab PC",)])
    time.sleep(0.5)
    check("computer-name-changed", len(tap.named("computer-name-changed")) == n_ev + 1)
    n = len(fake.taken("/v1/devices/self/name"))
    ok, ans = b.invoke("set_computer_name", {"name": "   ", "expectedUserId": "u-ada"}, timeout=60)
    check("blank name", not ok and ans == "COMPUTER_NAME_REQUIRED", ans)
    ok, ans = b.invoke("set_computer_name", {"name": "X", "expectedUserId": "u-bob"}, timeout=60)
    check("another user id", not ok and ans == "UNAUTHORIZED|account changed", ans)
    check("nothing sent", len(fake.taken("/v1/devices/self/name")) == n)

    # 12 at once against a service that rotates on every refresh and refuses a used token.
    results = []
    calls = [("auth_refresh", {}), ("list_account_devices", {}),
             ("set_computer_name", {"name": "Lab PC", "expectedUserId": "u-ada"})] * 4
    t0 = time.monotonic()
    threads = [threading.Thread(target=lambda n=n, a=a: results.append(b.invoke(n, a, timeout=60))) for n, a in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    check("12 concurrent calls answer within 60 s (%.1f s)" % took, len(results) == 12 and all(ok for ok, _ in results) and
          took < 60, [a for ok, a in results if not ok][:3])
    presented = [json.loads(r["body"])["refresh_token"] for r in fake.taken("/v1/auth/refresh")]
    check("no used token was presented", len(presented) == len(set(presented)), presented)
    ok, ans = b.invoke("get_auth_session")
    check("still signed in", ok and isinstance(ans, dict) and ans.get("userId") == "u-ada", ans)

    # Identity changes advance the generation.
    g0 = generations()
    ok, ans = login(email="bob@example.org")
    check("another user's sign-in advances it", ok and len(generations()) == len(g0) + 1, generations())
    ok, ans = b.invoke("request_register_email_code", {"input": {"email": "new@example.org", "captcha": CAPTCHA,
                                                                 "honeypot": HONEYPOT}}, timeout=60)
    check("registration code", ok, ans)
    ok, ans = b.invoke("auth_register", {"input": {"email": "new@example.org", "password": "pw-New-1",
                                                   "emailCode": "246810"}}, timeout=60)
    check("auth_register answers the new user's session", ok and ans.get("session", {}).get("userId") == "u-new", ans)
    body = json.loads(fake.taken("/v1/auth/register")[-1]["body"])
    check("register body keys", list(body.keys()) == ["device", "email", "email_code", "password"], body.keys())
    check("a registration advances it", len(generations()) == len(g0) + 2, generations())

    # Sign-out with the service failing, local only, then again.
    fake.mode["/v1/auth/logout"] = "logout_down"
    ok, ans = b.invoke("auth_logout", {}, timeout=60)
    check("service failing", not ok and ans == "LOGOUT_REMOTE_FAILED|INTERNAL_ERROR|logout store down", ans)
    ok, ans = b.invoke("get_auth_session")
    check("still signed in after a failed sign-out", ok and isinstance(ans, dict), ans)
    n = len(fake.taken("/v1/auth/logout"))
    ok, ans = b.invoke("auth_logout", {"localOnly": True}, timeout=60)
    check("local only: null, nothing sent", ok and ans is None and len(fake.taken("/v1/auth/logout")) == n, ans)
    check("a sign-out advances it", len(generations()) == len(g0) + 3, generations())
    ok, ans = b.invoke("get_auth_session")
    check("signed out", ok and ans is None, ans)
    fake.mode.pop("/v1/auth/logout")
    ok, ans = login()
    newest = [t for t in fake.issued if t.startswith("rt-")][-1]
    ok, ans = b.invoke("auth_logout", {}, timeout=60)
    r = fake.taken("/v1/auth/logout")
    check("signed in again, auth_logout posts the newest token",
          ok and json.loads(r[-1]["body"]) == {"refresh_token": newest}, (ans, r[-1:]))
    # Device login.
    inp = {"email": "full@example.org", "password": "right-pass", "captcha": CAPTCHA, "honeypot": HONEYPOT}
    ok, ans = b.invoke("auth_prepare_login", {"input": inp}, timeout=60)
    op = ans.get("operation", {}) if ok and isinstance(ans, dict) else {}
    check("prepare: deviceSelection with the operation", ok and list(ans.keys()) == ["state", "operation"] and
          ans["state"] == "deviceSelection" and list(op.keys()) == ["id", "email", "state", "claimState", "devices",
                                                                     "requiredRemovals", "expiresAt"] and
          op["state"] == "pending", ans)
    ok, ans = b.invoke("auth_refresh_device_login", {"operationId": "op-1"}, timeout=60)
    st = fake.taken("/v1/auth/device-login/status")
    body = json.loads(st[-1]["body"]) if st else {}
    check("refresh: a status body of seven keys", ok and list(body.keys()) == [
        "challenge", "claim_key", "fingerprint", "operation_id", "revision", "selected_device_ids", "token"] and
        body["selected_device_ids"] == [], (ans, body))
    ok, ans = b.invoke("auth_resolve_device_login", {"operationId": "op-1", "selectedDeviceIds": ["d-old"]}, timeout=60)
    stages = [r["path"].rsplit("/", 1)[1] for r in fake.requests if r["path"].startswith("/v1/auth/device-login/")]
    check("resolve: commit then claim", stages[-2:] == ["commit", "claim"] and
          json.loads(fake.taken("/v1/auth/device-login/commit")[-1]["body"])["selected_device_ids"] == ["d-old"], stages)
    check("resolve: authenticated with the session", ok and ans.get("state") == "authenticated" and
          ans.get("result", {}).get("session", {}).get("userId") == "u-ada", ans)
    fake.op_expiry_seconds = 2
    ok, ans = b.invoke("auth_prepare_login", {"input": inp}, timeout=60)
    time.sleep(4)
    ok, ans = b.invoke("auth_refresh_device_login", {"operationId": "op-1"}, timeout=60)
    check("after 4 s: expired", not ok and str(ans).startswith("DEVICE_RECOVERY_EXPIRED|"), ans)
    ok, ans = b.invoke("auth_cancel_device_login", {"operationId": "op-1"}, timeout=60)
    check("cancel then: no pending device login", not ok and ans == "DEVICE_RECOVERY_EXPIRED|no pending device login", ans)
    fake.mode["/v1/auth/login/prepare"] = "prepare404"
    ok, ans = b.invoke("auth_prepare_login", {"input": inp}, timeout=60)
    check("404 prepare", not ok and ans == "DEVICE_RECOVERY_UNAVAILABLE|server does not support login preparation", ans)
    fake.mode.pop("/v1/auth/login/prepare")
    ok, ans = login()
    check("signed in for the damage check", ok, ans)
    ok, bundle = b.invoke("create_diagnostic_bundle", {"reason": "account check"}, timeout=120)
    check("diagnostic bundle made", ok and os.path.exists(str(bundle)), bundle)
    if ok and os.path.exists(str(bundle)):
        secrets = list(fake.issued) + ["ada@example.org", "bob@example.org", "new@example.org", "full@example.org",
                                       "right-pass", "pw-New-1"]
        found = []
        for dirpath, _, files in os.walk(str(bundle)) if os.path.isdir(str(bundle)) else [("", [], [str(bundle)])]:
            for f in files:
                blob = open(os.path.join(dirpath, f), "rb").read()
                found += [(f, s_[:10]) for s_ in secrets if s_.encode() in blob]
        check("the diagnostic bundle holds no token, password or e-mail", not found, found[:5])
finally:
    stop_program(p)

# Secrets at rest.
secrets = list(fake.issued) + ["ada@example.org", "bob@example.org", "new@example.org", "full@example.org", "right-pass", "pw-New-1"]
leaks = S.leaks(secrets)
check("data/, logs/, diagnostics/ hold no token, password or e-mail", not leaks, leaks[:6])

# One byte of the stored value changed while stopped.
db = sqlite3.connect(DB)
v = db.execute("SELECT refresh_token FROM auth_session WHERE id=1").fetchone()[0]
db.execute("UPDATE auth_session SET refresh_token=? WHERE id=1", (v[:-3] + ("A" if v[-3] != "A" else "B") + v[-2:],))
db.commit()
db.close()
n = len(fake.taken("/v1/auth/refresh"))
p, b = start_program(ROOT, ENV)
try:
    time.sleep(0.5)
    check("start logs the unreadable sign-in", "[AUTH] saved sign-in cannot be unprotected: " in log_text(ROOT))
    ok, ans = b.invoke("get_auth_session")
    check("get_auth_session null", ok and ans is None, ans)
    ok, ans = b.invoke("auth_refresh", timeout=60)
    check("auth_refresh null, no request", ok and ans is None and len(fake.taken("/v1/auth/refresh")) == n, ans)
    ok, ans = login()
    check("signing in again works", ok and ans.get("session", {}).get("userId") == "u-ada", ans)
finally:
    stop_program(p)
check.exit()
