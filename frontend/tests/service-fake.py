"""The https fake of the product's web service for the browser checks: bench/account_fake.py on a
random port of 127.0.0.1 with its own test CA. Prints {"base", "ca"} as one line, then answers one
JSON command per input line with one JSON line:
  {"op": "requests", "path": P}        the recorded requests to P (bodies as text)
  {"op": "mode", "path": P, "value": V} a scripted answer for P (None clears it)
  {"op": "set", "name": N, "value": V}  an attribute of the fake (required_removals, op_device_count)
  {"op": "phone_start", "user": U, "device": D} a scripted phone pairs over the newest connection
  {"op": "phone_state"}                 {"code", "sent", "done"} of the scripted phone
"""
import base64
import json
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import account_fake  # noqa: E402
from phone_viewer import Viewer, b64e, digest  # noqa: E402

work = sys.argv[1]
os.makedirs(work, exist_ok=True)
ca = account_fake.make_ca(os.path.join(work, "certs"), "ca")
fake = account_fake.Fake(*account_fake.issue(os.path.join(work, "certs"), ca, "service"))


# A puzzle the page can draw: a 320 × 160 picture and a 60 × 60 piece, as PNG data addresses.
def png(w, h, colour):
    import struct
    import zlib
    raw = b"".join(b"\0" + b"".join(bytes(colour(x, y)) for x in range(w)) for y in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return "data:image/png;base64," + base64.b64encode(data).decode()


account_fake.CHALLENGE["image"] = png(320, 160, lambda x, y: (x * 255 // 320, y * 255 // 160, 160))
account_fake.CHALLENGE["tile"] = png(60, 60, lambda x, y: (250, 200, 40))

# The scripted phone: answers each message of the computer with its next one. Message 7 says the
# digits match; the phone then waits for the person at the computer to approve (message 8).
phone = {"viewer": None, "sent": 0, "done": False, "sealed": []}
fake.uuid_connections = True  # connection ids in the service's own form


def phone_run(cid, v):
    for n in range(1, 6):
        while len(fake.desktop_messages(cid)) < n:
            time.sleep(0.05)
        m = v.take(fake.desktop_messages(cid)[n - 1])
        if n >= 3:  # messages 6, 8 and 10 are sealed by the computer's key
            phone["sealed"].append(v.sealed_ok(m))
        nxt = {1: lambda: v.msg(3, {"nonce": b64e(v.na)}),
               2: lambda: v.msg(5, {"h0": v.h0}),
               3: lambda: v.msg(7, {"h0": v.h0, "binding": digest(v.t[:6]), "decision": "match"}),
               4: lambda: v.msg(9, {"h0": v.h0, "confirmed": digest(v.t[:8])}),
               5: lambda: v.msg(11, {"h0": v.h0, "commit_id": m["core"]["payload"]["commit_id"], "commit": digest(v.t[:10])})}
        fake.post_viewer(cid, nxt[n]())
        phone["sent"] = n
    phone["done"] = True


print(json.dumps({"base": fake.base(), "ca": ca[1]}), flush=True)
for line in sys.stdin:
    try:
        cmd = json.loads(line)
        if cmd["op"] == "requests":
            out = fake.taken(cmd["path"])
        elif cmd["op"] == "mode":
            v = cmd.get("value")
            with fake.lock:
                if v is None:
                    fake.mode.pop(cmd["path"], None)
                else:
                    fake.mode[cmd["path"]] = v
            out = True
        elif cmd["op"] == "phone_start":
            cid = fake.open_channel(fake.connections[-1])
            with fake.lock:
                fake.channels[cid]["computer_id"] = cmd["device"]
            v = Viewer((fake.base(), cmd["user"], cmd["device"]))
            phone.update(viewer=v, sent=0, done=False, sealed=[])
            fake.post_viewer(cid, v.start())
            threading.Thread(target=phone_run, args=(cid, v), daemon=True).start()
            out = {"channel": cid}
        elif cmd["op"] == "phone_state":
            v = phone["viewer"]
            out = {"code": getattr(v, "code", None), "sent": phone["sent"], "done": phone["done"], "sealed": phone["sealed"]}
        elif cmd["op"] == "set":
            setattr(fake, cmd["name"], cmd["value"])
            out = True
        else:
            out = {"error": "unknown op"}
    except Exception as e:  # a bad command is answered, never fatal
        out = {"error": str(e)}
    print(json.dumps(out), flush=True)
