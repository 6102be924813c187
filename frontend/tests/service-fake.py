"""The https fake of the product's web service for the browser checks: bench/account_fake.py on a
random port of 127.0.0.1 with its own test CA. Prints {"base", "ca"} as one line, then answers one
JSON command per input line with one JSON line:
  {"op": "requests", "path": P}        the recorded requests to P (bodies as text)
  {"op": "mode", "path": P, "value": V} a scripted answer for P (None clears it)
  {"op": "set", "name": N, "value": V}  an attribute of the fake (required_removals, op_device_count)
"""
import base64
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import account_fake  # noqa: E402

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
        elif cmd["op"] == "set":
            setattr(fake, cmd["name"], cmd["value"])
            out = True
        else:
            out = {"error": "unknown op"}
    except Exception as e:  # a bad command is answered, never fatal
        out = {"error": str(e)}
    print(json.dumps(out), flush=True)
