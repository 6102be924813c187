"""The test's own phone (python3-cryptography), independent of the program's code: the viewer
side of numeric pairing, and the pairing run through the fake service's channel."""
import base64
import hashlib
import hmac as hmac_mod
import json
import os
import subprocess
import time

from cryptography.hazmat.primitives import cmac, hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def invoke(root, name, args, window=None):
    """vornix-invoke as a separate process: (exit code, answer or rejection)."""
    cmd = [os.path.join(root, "vornix-invoke"), "--root", root] + (["--window", window] if window else [])
    r = subprocess.run(cmd + [name, args if isinstance(args, str) else json.dumps(args)], capture_output=True, text=True,
                       timeout=120)
    text = (r.stdout or r.stderr).strip()
    try:
        return r.returncode, json.loads(text)
    except ValueError:
        return r.returncode, text


def pairing_window(root):
    """The numeric pairing commands of the main window (or of the window named)."""
    return lambda cmd, inp, label="main": invoke(root, "plugin:numeric-pairing|" + cmd, {"input": inp}, label)


KINDS = ["", "start", "accept_commit", "viewer_random", "desktop_random", "viewer_key_bind", "desktop_key_bind",
         "viewer_confirm", "desktop_approve", "viewer_prepared", "desktop_committed", "viewer_committed_ack"]


def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64d(t):
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def frame(v):
    return b64e(canon(v))


def unframe(t):
    return json.loads(b64d(t))


def digest(msgs):
    return b64e(hashlib.sha256(canon(msgs)).digest())


def point(k):
    return k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def sign(k, data):
    r, s_ = utils.decode_dss_signature(k.sign(data, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s_.to_bytes(32, "big")


def verify(pub, data, sig):
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
    try:
        key.verify(utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")), data,
                   ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


class Viewer:
    def __init__(self, ctx):
        self.ctx = ctx
        self.id = ec.generate_private_key(ec.SECP256R1())
        self.eph = ec.generate_private_key(ec.SECP256R1())
        self.request_id = b64e(os.urandom(32))
        self.na = os.urandom(16)
        self.t, self.psid, self.v2d, self.d2v = [], None, None, None

    def msg(self, seq, payload, key=None):
        core = {"domain": "vornix-pairing-nc", "version": 1, "suite": "NC-P256-CMAC-HKDF-SHA256-ES256",
                "role": "viewer", "kind": KINDS[seq], "seq": seq, "request_id": self.request_id,
                "pairing_session_id": self.psid if seq > 1 else None, "payload": payload}
        env = {"core": core, "sig": None, "mac": None}
        if seq >= 5:
            env["sig"] = b64e(sign(self.id, canon(core)))
            env["mac"] = b64e(hmac_mod.new(key or self.v2d, canon({"core": core, "sig": env["sig"]}), "sha256").digest())
        self.t.append(env)
        return frame(env)

    def start(self):
        return self.msg(1, {"account_id": self.ctx[1], "computer_id": self.ctx[2], "server_origin": self.ctx[0],
                            "viewer_public_key": b64e(point(self.id)), "viewer_epoch": 1,
                            "viewer_ephemeral": b64e(point(self.eph))})

    def take(self, wire):
        m = unframe(wire)
        self.t.append(m)
        if len(self.t) == 2:
            self.psid = m["core"]["pairing_session_id"]
            self.desktop_pk = b64d(m["core"]["payload"]["desktop_public_key"])
        if len(self.t) == 4:
            p2 = self.t[1]["core"]["payload"]
            pkd, nb, pkv = b64d(p2["desktop_ephemeral"]), b64d(m["core"]["payload"]["nonce"]), point(self.eph)
            self.commit_ok = aes_cmac(nb, pkd[1:33] + pkv[1:33] + b"\0") == b64d(p2["commitment"])
            self.h0 = digest(self.t[:4])
            shared = self.eph.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pkd))
            prk = hmac_mod.new(b"\0" * 32, shared, "sha256").digest()
            h0b = b64d(self.h0)
            self.v2d = HKDFExpand(hashes.SHA256(), 32, b"Vornix NC1 viewer-to-desktop\0" + h0b).derive(prk)
            self.d2v = HKDFExpand(hashes.SHA256(), 32, b"Vornix NC1 desktop-to-viewer\0" + h0b).derive(prk)
            tag = aes_cmac(self.na, pkv[1:33] + pkd[1:33] + nb)
            self.code = "%06d" % (int.from_bytes(tag[12:16], "big") % 1000000)
        return m

    def sealed_ok(self, m):
        mac_ok = hmac_mod.compare_digest(
            hmac_mod.new(self.d2v, canon({"core": m["core"], "sig": m["sig"]}), "sha256").digest(), b64d(m["mac"]))
        return mac_ok and verify(self.desktop_pk, canon(m["core"]), b64d(m["sig"]))


def wait_for(fn, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    return fn()




def pair(fake, conn_id, window, ctx):
    """Numeric pairing messages 1-11 through the fake's channel, approved in the window; the paired
    Viewer, or None with the step that failed."""
    cid = fake.open_channel(conn_id)
    v = Viewer(ctx)
    fake.post_viewer(cid, v.start())

    def desktop(n):
        got = wait_for(lambda: len(fake.desktop_messages(cid)) >= n)
        return v.take(fake.desktop_messages(cid)[n - 1]) if got else None

    if desktop(1) is None:
        return None, "message 2"
    fake.post_viewer(cid, v.msg(3, {"nonce": b64e(v.na)}))
    if desktop(2) is None or not v.commit_ok:
        return None, "message 4"
    fake.post_viewer(cid, v.msg(5, {"h0": v.h0}))
    if desktop(3) is None:
        return None, "message 6"
    fake.post_viewer(cid, v.msg(7, {"h0": v.h0, "binding": digest(v.t[:6]), "decision": "match"}))
    st = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "waiting_approval" else None)(
        window("status", {"expected_user_id": ctx[1]})))
    if not st:
        return None, "waiting approval"
    code, ap = window("approve", {"expected_user_id": ctx[1], "window_id": st["window_id"],
                                  "authorization_revision": st["authorization_revision"],
                                  "operation": st["operation"]["id"], "binding": st["operation"]["binding"]})
    if code != 0 or desktop(4) is None:
        return None, "approve"
    fake.post_viewer(cid, v.msg(9, {"h0": v.h0, "confirmed": digest(v.t[:8])}))
    m10 = desktop(5)
    if m10 is None:
        return None, "message 10"
    fake.post_viewer(cid, v.msg(11, {"h0": v.h0, "commit_id": m10["core"]["payload"]["commit_id"],
                                     "commit": digest(v.t[:10])}))
    st = wait_for(lambda: (lambda r: r[1] if r[0] == 0 and r[1]["phase"] == "completed" else None)(
        window("status", {"expected_user_id": ctx[1]})))
    return (v, "") if st else (None, "completed")
