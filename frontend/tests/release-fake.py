"""The https fake of the release host for the browser check of the update prompt: bench/update_e2e.py's
fake on a random port of 127.0.0.1 with its own test CA and Ed25519 key, serving a signed release
26.11.209 whose package holds BIN_DIR's program. Prints {"port", "ca", "keys"} as one line, then
answers {"op": "log"} lines with the paths it was asked for; ends when its input closes.

    python3 release-fake.py WORK_DIR BIN_DIR
"""
import base64
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import update_e2e as up  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

work, bin_dir = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
ca, cert, key = up.make_certs(work)
signer = Ed25519PrivateKey.generate()
version = "26.11.209"
with open(os.path.join(bin_dir, "vornix"), "rb") as f:
    package = up.program_package(f.read(), "share/added-by-update.txt")
body = up.manifest(version, package)
name = f"Vornix-{version}-linux-x86_64.tar.gz"
fake = up.Fake(cert, key)
fake.routes = {("api.vornix.test", "/v1/releases/latest"): (200, body, {}),
               ("api.vornix.test", "/v1/releases/latest.sig"): (200, base64.b64encode(signer.sign(body)) + b"\n", {}),
               ("code.vornix.test", f"/vornix-release/vornix/releases/download/v{version}/{name}"): fake.file(package)}
print(json.dumps({"port": fake.port, "ca": ca, "keys": "release-key-2026-01=" + up.raw_pub(signer), "version": version}),
      flush=True)
for line in sys.stdin:
    try:
        cmd = json.loads(line)
        with fake.lock:
            out = [p for _, p, _ in fake.log] if cmd.get("op") == "log" else {"error": "unknown op"}
    except ValueError as e:  # a bad command is answered, never fatal
        out = {"error": str(e)}
    print(json.dumps(out), flush=True)
fake.srv.shutdown()
