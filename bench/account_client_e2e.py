#!/usr/bin/env python3
"""The account client through the running program against a local https fake of the web service.

    bench/account_client_e2e.py BIN_DIR WORK_DIR

The fake's certificate (IP:127.0.0.1 only) comes from a CA made here; SSL_CERT_FILE names it.
Captcha answers good and hostile, refused addresses and peers, password reset and e-mail code,
a seeded legacy sign-in renewed twice, signed out, refused; secrets at rest; the key file.
One line per check; exit status 1 when one failed.
"""
import json
import os
import re
import sqlite3
import stat
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, EventTap, log_text, read_only_query, start_program, stop_program  # noqa: E402
import account_fake as af  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
S = af.Setup(BIN, WORK)
ROOT, HOME, CERTS, DB, ca, fake, ENV = S.root, S.home, S.certs, S.db, S.ca, S.fake, S.env
P = fake.port
other = af.make_ca(CERTS, "other")
stranger = af.Fake(*af.issue(CERTS, other, "stranger"))
plain = af.PlainListener()
check = Checks()


def captcha(base, email="ada@example.org"):
    return b.invoke("get_auth_captcha", {"input": {"purpose": "login", "email": email, "server_base_url": base}},
                    timeout=60)


def diag_lines():
    out = []
    for line in log_text(ROOT).splitlines():
        i = line.find("[AUTH_DIAGNOSTIC] ")
        if i >= 0:
            try:
                out.append(json.loads(line[i + len("[AUTH_DIAGNOSTIC] "):]))
            except ValueError:
                pass
    return out


p, b = start_program(ROOT, ENV)
try:
    # ---- the challenge ----
    ok, ans = captcha("https://127.0.0.1:%d//" % P)
    check("captcha answered", ok, ans)
    keys = list(ans.keys()) if ok and isinstance(ans, dict) else []
    check("captcha keys in order", keys == ["tileY", "captchaToken", "image", "tile", "imageWidth", "imageHeight",
                                            "expiresIn", "honeypotName"], keys)
    check("captcha values", ok and ans.get("tileY") == 42 and ans.get("imageWidth") == 320 and
          ans.get("imageHeight") == 160 and ans.get("expiresIn") == 120 and ans.get("honeypotName") == "website", ans)
    reqs = fake.taken("/v1/captcha/slide")
    check("one POST /v1/captcha/slide", len(reqs) == 1 and reqs[0]["method"] == "POST", reqs)
    r = reqs[0] if reqs else {"headers": {}, "body": "{}"}
    check("no Authorization, no background marker",
          "authorization" not in r["headers"] and "x-vornix-background" not in r["headers"], r["headers"])
    rid = r["headers"].get("x-request-id", "")
    try:
        check("X-Request-ID is a UUIDv4", uuid.UUID(rid).version == 4 and str(uuid.UUID(rid)) == rid, rid)
    except ValueError:
        check("X-Request-ID is a UUIDv4", False, rid)
    fp = read_only_query(DB, "SELECT value FROM settings WHERE key='auth.device_fingerprint'")
    fp = fp[0][0] if fp else None
    check("fingerprint: 64 hex digits", bool(fp and re.fullmatch(r"[0-9a-f]{64}", fp)), fp)
    expect = ('{"device":{"app_version":"26.11.209","display_name":"Desk PC","fingerprint":"%s","platform":"windows"},'
              '"email":"ada@example.org","purpose":"login"}' % fp)
    check("captcha body", r["body"] == expect, r["body"])
    time.sleep(0.5)
    mine = [d for d in diag_lines() if d.get("request_id") == rid]
    check("diagnostic: response 200 OK then complete",
          len(mine) >= 2 and mine[0].get("stage") == "response" and mine[0].get("status") == 200 and
          mine[0].get("code") == "OK" and mine[0].get("task") == "get_auth_captcha" and
          mine[-1].get("stage") == "complete" and mine[-1].get("code") == "OK", mine)

    # ---- hostile answers ----
    base = "https://127.0.0.1:%d" % P
    good = af.CHALLENGE
    deep = b'{"ok":true,"junk":' + b"[" * 100000 + b"]" * 100000 + b',"data":' + json.dumps(good).encode() + b"}"
    deep_data = (b'{"ok":true,"data":{"hint":' + b"[" * 100000 + b"]" * 100000 + b"," +
                 json.dumps(good).encode()[1:] + b"}")
    big = dict(good, image="A" * (6 << 20))
    cases = [
        ("404 HTML", "html404", "HTTP_404|request failed"),
        ("500 envelope", "env500", "INTERNAL_ERROR|captcha store down"),
        ("no data", b'{"ok":true}', "EMPTY_RESPONSE"),
        ("ok false, error null", b'{"ok":false,"error":null}', "HTTP_200|request failed"),
        ("repeated ok", b'{"ok":true,"ok":true,"data":' + json.dumps(good).encode() + b"}",
         "INVALID_RESPONSE|invalid response envelope"),
        ("BOM", b"\xef\xbb\xbf" + af.envelope(good), "INVALID_RESPONSE|invalid response envelope"),
        ("trailing byte", af.envelope(good) + b"x", "INVALID_RESPONSE|invalid response envelope"),
        ("cut JSON", af.envelope(good)[:-5], "INVALID_RESPONSE|invalid response envelope"),
        ("tile_y 12.0", af.envelope(dict(good, tile_y=12.0)), "INVALID_RESPONSE|invalid response envelope"),
        ("no honeypot_name", af.envelope({k: v for k, v in good.items() if k != "honeypot_name"}),
         "INVALID_RESPONSE|invalid response envelope"),
        ("invalid UTF-8", af.envelope(dict(good, captcha_token="@@")).replace(b"@@", b"\xff\xfe"),
         "INVALID_RESPONSE|invalid response envelope"),
        ("declared 40 MiB", "declared40", "INVALID_RESPONSE|response exceeds byte limit"),
    ]
    for name, mode, want in cases:
        fake.mode["/v1/captcha/slide"] = mode
        ok, ans = captcha(base)
        check("hostile: " + name, not ok and ans == want, ans)
    for name, body in (("member 100,000 deep", deep), ("100,000 deep inside data", deep_data),
                       ("6 MiB image", af.envelope(big))):
        fake.mode["/v1/captcha/slide"] = body
        ok, ans = captcha(base)
        check("tolerated: " + name, ok and isinstance(ans, dict) and ans.get("tileY") == 42 and
              len(ans.get("image", "")) == len((big if "image" in name else good)["image"]),
              str(ans)[:200])
    for name, mode, want, lo, hi in (("head then silence", "head_silence", "RESPONSE_READ_ERROR|response read failed", 9, 12),
                                     ("silence", "silence", "TIMEOUT|request timed out", 9, 12)):
        fake.mode["/v1/captcha/slide"] = mode
        t0 = time.monotonic()
        ok, ans = captcha(base)
        took = time.monotonic() - t0
        check("stall: %s (%.1f s)" % (name, took), not ok and ans == want and lo <= took <= hi, (ans, took))
    fake.mode.pop("/v1/captcha/slide", None)

    # ---- refused addresses and peers ----
    before = len(log_text(ROOT))
    refused = [
        ("closed port", "https://127.0.0.1:%d" % af.closed_port()),
        (".invalid host", "https://svc.invalid"),
        ("another CA", stranger.base()),
        ("name not in the certificate", fake.base("localhost")),
        ("user info", "https://ada:pw@127.0.0.1:%d" % P),
    ]
    for name, url in refused:
        ok, ans = captcha(url)
        check("refused: " + name, not ok and ans == "NETWORK_ERROR|request failed", ans)
    warns = [l for l in log_text(ROOT)[before:].splitlines() if "WARN" in l.upper() and "/v1/captcha/slide failed" in l]
    check("a warn line with the cause for each", len(warns) >= len(refused), warns)
    n_before = len(fake.taken("/v1/captcha/slide"))
    ok, ans = captcha("http://127.0.0.1:%d" % plain.port)
    check("plain http refused", not ok and ans == "NETWORK_ERROR|https required", ans)
    check("nothing reached the plain listener", plain.accepted == 0, plain.accepted)
    check("refusal logged", "[AUTH] refused service address http://127.0.0.1: https required" in log_text(ROOT))
    check("no further request reached the fake", len(fake.taken("/v1/captcha/slide")) == n_before)

    # ---- password reset and e-mail code ----
    inp = {"email": "ada@example.org", "captcha": {"token": "cap-tok-1", "x": 12, "y": 40, "width": 320, "height": 160},
           "honeypot": {"name": "website", "value": ""}, "serverBaseUrl": base}
    ok, ans = b.invoke("request_password_reset", {"input": inp}, timeout=60)
    check("request_password_reset answers the data", ok and ans == {"sent": True}, ans)
    r = fake.taken("/v1/auth/password-reset/request")
    body = r[-1]["body"] if r else ""
    check("reset body: keys captcha, device, email, honeypot", list(json.loads(body or "{}").keys()) ==
          ["captcha", "device", "email", "honeypot"], body)
    check('reset body sends "x":12.0', '"x":12.0' in body, body)
    ok, ans = b.invoke("request_register_email_code", {"input": dict(inp, email="taken@example.org")}, timeout=60)
    check("refused code request", not ok and ans == "EMAIL_ALREADY_EXISTS|taken@example.org is already registered", ans)
    ok, ans = b.invoke("confirm_password_reset", {"input": {"email": "ada@example.org", "emailCode": "246810",
                                                            "newPassword": "n3w-Passw0rd!", "serverBaseUrl": base}},
                       timeout=60)
    check("confirm_password_reset", ok and ans == {"sent": True}, ans)
    ok, ans = b.invoke("request_password_reset", {"input": {"email": "a"}}, timeout=60)
    check("bad input: reader's text, nothing sent", not ok and "captcha" in str(ans), ans)
finally:
    stop_program(p)


def today_reported(db):
    """The signed-in daily activity report is done for today: its start-time refresh would add
    requests the refresh checks below do not expect."""
    day = time.strftime("%Y-%m-%d", time.gmtime())
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('analytics.last_successful_account_activity_utc_day', ?)", (day,))
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('analytics.last_successful_account_activity_user_id', 'u-ada')")

# ---- the seeded legacy sign-in ----
legacy = "legacy-refresh-" + os.urandom(4).hex()
fake.tokens[legacy] = "live"
db = sqlite3.connect(DB)
db.execute("INSERT OR REPLACE INTO auth_session (id, account_status, user_id, email, device_id, refresh_token,"
           " server_base_url, access_token_expires_at, last_login_at, last_sync_at)"
           " VALUES (1, 'authenticated', 'u-ada', NULL, 'd-ada', ?, 'https://elsewhere.invalid/', 0, 0, 0)", (legacy,))
today_reported(db)
db.commit()
db.close()
fake.clear()
ENV2 = dict(ENV, KROFT_SERVER_BASE_URL="  https://127.0.0.1:%d//  " % P)
p, b = start_program(ROOT, ENV2)
tap = EventTap(b)
tap.start()
try:
    ok, ans = b.invoke("get_auth_session")
    check("get_auth_session: the override beats the saved address",
          ok and isinstance(ans, dict) and ans.get("serverBaseUrl") == "https://127.0.0.1:%d" % P, ans)
    ok, ans = b.invoke("auth_refresh", timeout=60)
    check("auth_refresh answers the session", ok and isinstance(ans, dict) and list(ans.keys()) == ["session"] and
          ans["session"].get("userId") == "u-ada", ans)
    r = fake.taken("/v1/auth/refresh")
    check("refresh posted the legacy token in the background",
          len(r) == 1 and json.loads(r[0]["body"]) == {"refresh_token": legacy} and
          r[0]["headers"].get("x-vornix-background") == "1", r)
    col = read_only_query(DB, "SELECT refresh_token, email FROM auth_session WHERE id=1")
    check("token and e-mail stored sealed", col and col[0][0].startswith("vxp1:") and col[0][1].startswith("vxp1:"), col)
    first_rotated = json.loads(fake.taken("/v1/auth/refresh")[0]["body"])["refresh_token"]
    issued_after_first = [t for t in fake.issued if t.startswith("rt-")][-1]
    ok, ans = b.invoke("auth_refresh", timeout=60)
    r = fake.taken("/v1/auth/refresh")
    check("second refresh presents the rotated token",
          ok and len(r) == 2 and json.loads(r[1]["body"])["refresh_token"] == issued_after_first, r[-1:])
    newest = [t for t in fake.issued if t.startswith("rt-")][-1]
    ok, ans = b.invoke("get_computer_name")
    check("get_computer_name", ok and ans == {"name": "Desk PC", "defaultName": "Desk PC", "customName": None}, ans)
    n_events = len(tap.named("auth-session-changed"))
    ok, ans = b.invoke("auth_logout", {}, timeout=60)
    r = fake.taken("/v1/auth/logout")
    check("auth_logout posts the newest refresh token",
          ok and ans is None and len(r) == 1 and json.loads(r[0]["body"]) == {"refresh_token": newest}, (ans, r))
    check("row deleted", read_only_query(DB, "SELECT COUNT(*) FROM auth_session")[0][0] == 0)
    time.sleep(0.5)
    check("auth-session-changed emitted", len(tap.named("auth-session-changed")) > n_events, tap.named("auth-session-changed"))
    ok, ans = b.invoke("get_auth_session")
    check("signed out: get_auth_session null", ok and ans is None, ans)
    ok, ans = b.invoke("auth_refresh", timeout=60)
    check("signed out: auth_refresh null", ok and ans is None, ans)
finally:
    stop_program(p)

# ---- a seeded token the fake refuses ----
db = sqlite3.connect(DB)
db.execute("INSERT OR REPLACE INTO auth_session (id, account_status, user_id, email, device_id, refresh_token,"
           " server_base_url) VALUES (1, 'authenticated', 'u-ada', NULL, 'd-ada', 'revoked-token', '')")
db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('config.ocr_image_concurrency', '3')")
today_reported(db)
db.commit()
db.close()
p, b = start_program(ROOT, ENV2)
try:
    ok, ans = b.invoke("auth_refresh", timeout=60)
    check("refused token", not ok and ans == "UNAUTHORIZED|refresh token revoked", ans)
    check("row gone", read_only_query(DB, "SELECT COUNT(*) FROM auth_session")[0][0] == 0)
    time.sleep(0.5)
    firsts = [d for d in diag_lines() if d.get("event") == "first" and d["detail"].get("task") == "session-refresh"]
    check('summary line "event":"first"', bool(firsts) and firsts[-1]["detail"]["code"] == "UNAUTHORIZED", firsts[-1:])
    ok, ans = b.invoke("get_runtime_health")
    check("get_runtime_health", ok and ans == {"level": "healthy", "reasonCodes": []}, ans)
    check("stored OCR concurrency 3 logged",
          "[CONFIG] Invalid OCR image concurrency: OCR_INVALID_CONCURRENCY" in log_text(ROOT))
    ok, ans = captcha("https://127.0.0.1:%d" % P)
    last = fake.taken("/v1/captcha/slide")[-1:]
    check("fingerprint kept over restarts", ok and last and json.loads(last[0]["body"])["device"]["fingerprint"] == fp and
          read_only_query(DB, "SELECT value FROM settings WHERE key='auth.device_fingerprint'")[0][0] == fp, last)
finally:
    stop_program(p)

# ---- secrets at rest and the key file ----
secrets = [t for t in fake.issued] + ["ada@example.org", "n3w-Passw0rd!"]
leaks = S.leaks(secrets)
check("data/, logs/, diagnostics/ hold no issued token, e-mail or password", not leaks, leaks[:5])
key = os.path.join(HOME, ".local", "share", "com.vornix.desktop", "data-protection.key")
ks = os.stat(key) if os.path.exists(key) else None
check("key file 0600 in a 0700 folder outside the root",
      ks is not None and stat.S_IMODE(ks.st_mode) == 0o600 and
      stat.S_IMODE(os.stat(os.path.dirname(key)).st_mode) == 0o700 and not key.startswith(ROOT), key)
check.exit()
