#!/usr/bin/env python3
"""Phone access through the running program, without a phone: the grant written by
set_mobile_access, the connect and the 15 s heartbeat at the local https fake of the web service
(bench/account_fake.py), the status and its event when the service is down and back, a
connection the service forgot, and a granted folder that is removed.

    bench/phone_services_e2e.py BIN_DIR WORK_DIR

One line per check; exit status 1 when one failed. Takes about two minutes (the heartbeat's
own rhythm).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vxbridge import Checks, EventTap, log_text, start_program, stop_program, wait_for  # noqa: E402
import account_fake as af  # noqa: E402

BIN, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
S = af.Setup(BIN, WORK)
ROOT, HOME, fake, ENV = S.root, S.home, S.fake, S.env
ENV["KROFT_SERVER_BASE_URL"] = fake.base()
check = Checks()
CONNECT, HEARTBEAT = "/v1/mobile/computers/self/connect", "/v1/mobile/computers/self/heartbeat"

folder = os.path.join(HOME, "Phone Docs")
os.makedirs(folder)
with open(os.path.join(folder, "notes.txt"), "w") as f:
    f.write("phone notes\n")

p, b = start_program(ROOT, ENV)
tap = EventTap(b)
tap.start()


def status():
    ok, ans = b.invoke("get_mobile_access_status")
    return ans if ok else {"failed": ans}


def grant(enabled, ids):
    return b.invoke("set_mobile_access", {"enabled": enabled, "directoryIds": ids, "expectedUserId": "u-ada",
                                          "allowServerRelay": False})


try:
    ok, ans = b.invoke("add_scan_directory", {"path": folder}, timeout=120)
    check("the folder is managed", ok, ans)
    ok, dirs = b.invoke("get_scan_directories")
    dir_id = [d["id"] for d in dirs if d["path"] == folder][0]
    ok, ans = af.sign_in(b)
    check("signed in", ok, ans)
    check("no grant: the status of no grant",
          status() == {"enabled": False, "available": True, "allowServerRelay": True, "directoryIds": [],
                       "errorCode": None, "warning": False}, status())

    fake.clear()
    ok, ans = grant(True, [dir_id])
    check("set_mobile_access switches access on", ok, ans)
    check("a connect at once", wait_for(lambda: fake.taken(CONNECT), 20), fake.taken(CONNECT))
    c = fake.taken(CONNECT)[0] if fake.taken(CONNECT) else {"headers": {}, "body": "{}"}
    check("the connect: Bearer and its body", c["headers"].get("authorization", "").startswith("Bearer at-") and
          json.loads(c["body"]) == {"enabled": True, "search_supported": True, "numeric_protocol": 1}, c)
    t0 = time.monotonic()
    check("a heartbeat with the connection id", wait_for(lambda: fake.taken(HEARTBEAT), 25), fake.taken(HEARTBEAT))
    hb = fake.taken(HEARTBEAT)[0] if fake.taken(HEARTBEAT) else {"body": "{}"}
    check("the heartbeat's body", json.loads(hb["body"]) == {"connection_id": "conn-1", "search_supported": True}, hb)
    wait_for(lambda: len(fake.taken(HEARTBEAT)) >= 2, 25)
    hbs = [r for r in fake.requests if r["path"] == HEARTBEAT]
    check("a second heartbeat within 25 s", len(hbs) >= 2, len(hbs))
    want_on = {"enabled": True, "available": True, "allowServerRelay": False, "directoryIds": [dir_id],
               "errorCode": None, "warning": False}
    check("the status, exactly", status() == want_on, status())
    check("\"[MOBILE_ACCESS] connected\" logged", "[MOBILE_ACCESS] connected" in log_text(ROOT))

    n_events = len(tap.named("mobile-access-status-changed"))
    fake.mode[HEARTBEAT] = "drop"
    check("service down: NETWORK_ERROR shown", wait_for(lambda: status().get("errorCode") == "NETWORK_ERROR", 30),
          status())
    check("with the warning", status().get("warning") is True and status().get("enabled") is True, status())
    check("and a status event", len(tap.named("mobile-access-status-changed")) > n_events)
    del fake.mode[HEARTBEAT]
    check("service up again: cleared", wait_for(lambda: status() == want_on, 30), status())

    with fake.lock:
        fake.forgotten.add("conn-1")
    check("a forgotten connection: MOBILE_CONNECTION_REPLACED",
          wait_for(lambda: status().get("errorCode") == "MOBILE_CONNECTION_REPLACED", 30), status())
    s = status()
    check("access off, the folder kept", s.get("enabled") is False and s.get("directoryIds") == [dir_id], s)
    fake.clear()
    time.sleep(17)
    check("no more requests", not fake.taken(CONNECT) and not fake.taken(HEARTBEAT), fake.requests)

    ok, ans = grant(True, [dir_id])
    check("switched on again", ok and wait_for(lambda: fake.taken(CONNECT), 20), ans)
    fake.clear()
    ok, ans = b.invoke("remove_scan_directory", {"id": dir_id}, timeout=120)
    check("the granted folder removed", ok, ans)
    check("MOBILE_SCOPE_REQUIRED shown", wait_for(lambda: status().get("errorCode") == "MOBILE_SCOPE_REQUIRED", 30),
          status())
    s = status()
    check("the grant off with no folders", s.get("enabled") is False and s.get("directoryIds") == [], s)
    wait_for(lambda: fake.taken(CONNECT), 20)
    time.sleep(16)
    offs = [json.loads(r["body"]) for r in fake.taken(CONNECT)]
    check("one connect with \"enabled\": false, nothing after",
          offs == [{"enabled": False, "search_supported": True, "numeric_protocol": 1}] and not fake.taken(HEARTBEAT),
          fake.requests)
    check("no token in data, logs or diagnostics", not S.leaks([t for t in fake.issued]), S.leaks(fake.issued))
finally:
    stop_program(p)
check.exit()
