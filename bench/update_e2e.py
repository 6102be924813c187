#!/usr/bin/env python3
"""The signed update through the running program: vornix-update-test in a scratch root against a
local https fake of the service and the release host (127.0.0.1, a test CA made here through
SSL_CERT_FILE, Ed25519 keys made here), running 26.11.100, release 26.11.209.

    bench/update_e2e.py BUILD_BIN_DIR
"""
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxbridge  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

REPO = "https://code.vornix.test/vornix-release/vornix"
HOSTS = ["api.vornix.test", "code.vornix.test", "assets-1.vornix.test", "assets-2.vornix.test"]


def raw_pub(k):
    return base64.b64encode(k.public_key().public_bytes(serialization.Encoding.Raw,
                                                        serialization.PublicFormat.Raw)).decode()


def manifest(version, package, key_id="release-key-2026-01", extra=""):
    name = f"Vornix-{version}-linux-x86_64.tar.gz"
    return (f'{{\n  "schemaVersion": 2,\n  "version": "{version}",\n  "minimumSupportedVersion": "26.1.0",\n'
            f'  "sourceCommit": "{"ab" * 20}",\n  "createdAt": "2026-12-20T08:00:00Z",\n  "keyId": "{key_id}",\n'
            f'  "platform": "linux",\n  "architecture": "x86_64",\n  "installerFilename": "{name}",\n'
            f'  "installerSize": {len(package)},\n  "installerSha256": "{hashlib.sha256(package).hexdigest()}",\n'
            f'  "downloadUrl": "{REPO}/releases/download/v{version}/{name}",\n{extra}'
            f'  "releaseNotesUrl": "{REPO}/releases/tag/v{version}"\n}}\n').encode()


def make_package(version_text):
    """A gzip tar of program files: `vornix` and a data file, about 2 MiB."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data, mode in (("vornix", b"#!/bin/sh\necho " + version_text.encode() + b"\n", 0o755),
                                 ("share/blob.bin", os.urandom(2 * 1024 * 1024), 0o644)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class Fake:
    """Routes: path -> (status, body, headers) or a callable(handler) doing the answer itself."""

    def __init__(self, cert, key):
        self.routes, self.log, self.lock = {}, [], threading.Lock()
        self.cut_after = None  # bytes of the package sent before the connection drops (once)
        fake = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                host = self.headers.get("Host", "")
                with fake.lock:
                    fake.log.append((host, self.path, self.headers.get("Range")))
                r = fake.routes.get((host.split(":")[0], self.path))
                if r is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if callable(r):
                    return r(self)
                status, body, headers = r
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.srv.socket = ctx.wrap_socket(self.srv.socket, server_side=True)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def file(self, data):
        """A range-aware answer for DATA; `cut_after` drops the first answer after that many bytes."""
        def answer(h):
            rng = h.headers.get("Range")
            start = int(rng[6:].rstrip("-")) if rng else 0
            if start >= len(data) and rng:
                h.send_response(416)
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            h.send_response(206 if rng else 200)
            if rng:
                h.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            h.send_header("Content-Length", str(len(data) - start))
            h.end_headers()
            body = data[start:]
            if self.cut_after is not None:
                n, self.cut_after = self.cut_after, None
                h.wfile.write(body[:n])
                h.wfile.flush()
                h.close_connection = True
                h.connection.shutdown(2)
                return
            h.wfile.write(body)
        return answer


def program_package(vornix_bytes, extra_name):
    """A gzip tar whose `vornix` is VORNIX_BYTES, with a 1.5 MiB file EXTRA_NAME beside it."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as t:
        for name, data, mode in (("vornix", vornix_bytes, 0o755), (extra_name, os.urandom(1536 * 1024), 0o644)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def make_certs(work):
    """A test CA and a server certificate for the test hosts, in WORK: (ca, cert, key)."""
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=vx-update-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", ca], **q)
    key, csr, cert, ext = (os.path.join(work, n) for n in ("srv.key", "srv.csr", "srv.pem", "srv.ext"))
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=vornix.test", "-keyout", key, "-out", csr], **q)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in HOSTS) + "\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                    "-extfile", ext, "-out", cert], **q)
    return ca, cert, key


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    work = tempfile.mkdtemp(prefix="vx-update-e2e-")
    ca, cert, key = make_certs(work)

    primary, backup, stranger = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
    keys = f"release-key-2026-01={raw_pub(primary)}, release-key-backup-2026-01={raw_pub(backup)}"
    package = make_package("26.11.209")
    pkg_path = "/vornix-release/vornix/releases/download/v26.11.209/Vornix-26.11.209-linux-x86_64.tar.gz"
    fake = Fake(cert, key)
    check = vxbridge.Checks()

    def sig(body, k=primary):
        return base64.b64encode(k.sign(body)).decode().encode() + b"\n"

    def serve(body, signature, pkg=package):
        fake.routes = {("api.vornix.test", "/v1/releases/latest"): (200, body, {}),
                       ("api.vornix.test", "/v1/releases/latest.sig"): (200, signature, {}),
                       ("code.vornix.test", pkg_path): fake.file(pkg)}
        with fake.lock:
            fake.log.clear()

    def run(name, period=4):
        root = os.path.join(work, name)
        vxbridge.make_root(bin_dir, root)
        env = dict(os.environ, SSL_CERT_FILE=ca, VORNIX_UPDATE_TEST_KEYS=keys, VORNIX_UPDATE_TEST_PORT=str(fake.port),
                   VORNIX_UPDATE_TEST_VERSION="26.11.100", VORNIX_UPDATE_TEST_PERIOD=str(period))
        p, bridge = vxbridge.start_program(root, env=env, prog="vornix-update-test")
        tap = vxbridge.EventTap(bridge)
        tap.start()
        return root, p, tap, env

    tmp = lambda root: os.path.join(root, "temp_update")  # noqa: E731
    kept = lambda root: os.path.join(tmp(root), "vornix_setup_26.11.209.tar.gz")  # noqa: E731
    good = manifest("26.11.209", package)

    # 1. The whole path, then the next cycle re-announces.
    serve(good, sig(good))
    t0 = time.monotonic()
    root, p, tap, env = run("happy")
    ok = vxbridge.wait_for(lambda: "[UPDATER] Hash verification passed." in vxbridge.log_text(root), 40)
    check("download verified", ok, vxbridge.log_text(root)[-2000:])
    first = fake.log[:3]
    check("fake saw the manifest, its signature, then the package",
          [x[1] for x in first] == ["/v1/releases/latest", "/v1/releases/latest.sig", pkg_path]
          and first[0][0].startswith("api.vornix.test") and first[2][0].startswith("code.vornix.test"), first)
    check("first check about 5 s after start", time.monotonic() - t0 >= 5, time.monotonic() - t0)
    check("kept package has the signed SHA-256",
          os.path.exists(kept(root)) and hashlib.sha256(open(kept(root), "rb").read()).hexdigest()
          == hashlib.sha256(package).hexdigest())
    state = open(os.path.join(tmp(root), "accepted-release-manifest.json"), "rb").read()
    want = ('{"version":"26.11.209","manifest_sha256":"%s","package_sha256":"%s","key_id":"release-key-2026-01"}'
            % (hashlib.sha256(good).hexdigest(), hashlib.sha256(package).hexdigest())).encode()
    check("accepted state exact, no newline", state == want, state)
    vxbridge.wait_for(lambda: tap.named("update_ready"), 10)
    payload = {"version": "26.11.209",
               "notes": "Release notes: https://code.vornix.test/vornix-release/vornix/releases/tag/v26.11.209",
               "installer_path": kept(root)}
    check("update_ready event", tap.named("update_ready")[:1] == [("update_ready", payload)], tap.named("update_ready"))
    ok = vxbridge.wait_for(lambda: "[UPDATER] Update already downloaded and verified." in vxbridge.log_text(root), 20)
    check("next cycle: already downloaded", ok)
    check("next cycle re-sends the event", vxbridge.wait_for(lambda: len(tap.named("update_ready")) >= 2, 10))
    check("no second package request", sum(1 for x in fake.log if x[1] == pkg_path) == 1, fake.log)

    # 2. Replays after 26.11.209 was accepted (same root, same process: the fake now serves others).
    older = manifest("26.11.150", make_package("26.11.150"))
    serve(older, sig(older))
    n = vxbridge.log_text(root).count("[UPDATER] Refusing manifest replay or same-version mutation.")
    check("signed 26.11.150 refused as replay", vxbridge.wait_for(
        lambda: vxbridge.log_text(root).count("[UPDATER] Refusing manifest replay or same-version mutation.") > n, 20))
    changed = manifest("26.11.209", package, extra="")
    changed = changed.replace(b'"createdAt": "2026-12-20T08:00:00Z"', b'"createdAt": "2026-12-21T08:00:00Z"')
    serve(changed, sig(changed))
    n = vxbridge.log_text(root).count("[UPDATER] Refusing manifest replay or same-version mutation.")
    check("changed 26.11.209 refused as replay", vxbridge.wait_for(
        lambda: vxbridge.log_text(root).count("[UPDATER] Refusing manifest replay or same-version mutation.") > n, 20))
    vxbridge.stop_program(p)

    # 3. Refusals, each in a fresh root: log text, no event, no package kept.
    flipped = bytearray(good)
    flipped[good.index(b"26.1.0")] = ord("7")
    bad_pkg = bytearray(package)
    bad_pkg[len(bad_pkg) // 2] ^= 1
    unknown = manifest("26.11.209", package, key_id="release-key-2030-01")
    extra = manifest("26.11.209", package, extra='  "extra": 1,\n')
    foreign = good.replace(b"https://code.vornix.test/vornix-release/vornix/releases/download",
                           b"https://evil.vornix.test/vornix-release/vornix/releases/download")
    prefix = "[UPDATER] Failed to check for updates: all update manifest sources failed: "
    cases = [
        ("flipped manifest byte", bytes(flipped), sig(good), None, prefix + "release manifest signature verification failed"),
        ("untrusted key", good, sig(good, stranger), None, prefix + "release manifest signature verification failed"),
        ("unknown keyId", unknown, sig(unknown), None, prefix + "release manifest key id is not trusted: release-key-2030-01"),
        ("90-byte signature", good, sig(good) + b"\n", None,
         prefix + "manifest signature body rejected: response exceeds the allowed byte limit"),
        ("extra member", extra, sig(extra), None, prefix + "release manifest is not valid JSON"),
        ("foreign downloadUrl", foreign, sig(foreign), None,
         prefix + "release manifest download URL does not match the Vornix release"),
        ("manifest redirect", good, sig(good), "manifest-redirect", prefix + "manifest request failed"),
        ("package redirect", good, sig(good), "package-redirect",
         "update redirect violated its source policy or exceeded the limit"),
        ("flipped package byte", good, sig(good), bytes(bad_pkg), "[UPDATER] Hash mismatch! Expected "),
        ("longer package", good, sig(good), package + b"x" * 10, "Download size mismatch"),
    ]
    for name, body, signature, twist, want in cases:
        pkg = twist if isinstance(twist, bytes) else package
        serve(body, signature, pkg)
        if twist == "manifest-redirect":
            fake.routes[("api.vornix.test", "/v1/releases/latest")] = (302, b"", {"Location": "https://evil.test/m"})
        if twist == "package-redirect":
            fake.routes[("code.vornix.test", pkg_path)] = (302, b"", {"Location": "https://evil.test/p"})
        root, p, tap, env = run("refuse-" + name.replace(" ", "-"), period=600)
        ok = vxbridge.wait_for(lambda: want in vxbridge.log_text(root), 30)
        time.sleep(0.5)
        files = os.listdir(tmp(root)) if os.path.isdir(tmp(root)) else []
        check(f"refused: {name}", ok and not tap.named("update_ready") and not any(
            f.startswith("vornix_setup_") for f in files), (ok, tap.named("update_ready"), files,
                                                           vxbridge.log_text(root)[-800:]))
        vxbridge.stop_program(p)

    # 4. A package cut off stays as .part and is resumed with a Range; likewise after kill -9.
    serve(good, sig(good))
    fake.cut_after = 700 * 1024
    root, p, tap, env = run("resume", period=4)
    part = kept(root) + ".part"
    check("cut-off package kept as .part", vxbridge.wait_for(
        lambda: "download attempt failed" in vxbridge.log_text(root) and os.path.exists(part), 30)
        and os.path.getsize(part) == 700 * 1024, vxbridge.log_text(root)[-800:])
    ok = vxbridge.wait_for(lambda: "[UPDATER] Hash verification passed." in vxbridge.log_text(root), 30)
    log = vxbridge.log_text(root)
    check("resumed from N bytes", ok and f"[UPDATER] Resuming release_host download from {700 * 1024} bytes" in log, log[-1500:])
    check("sent Range: bytes=N-", any(x[2] == f"bytes={700 * 1024}-" for x in fake.log), fake.log)
    check("resumed package complete", open(kept(root), "rb").read() == package)
    vxbridge.stop_program(p)

    # kill -9 while a package is being fetched: the server holds the body after 500 KiB.
    serve(good, sig(good))
    gate = threading.Event()
    plain = fake.file(package)

    def slow(h):
        if h.headers.get("Range"):
            return plain(h)
        h.send_response(200)
        h.send_header("Content-Length", str(len(package)))
        h.end_headers()
        h.wfile.write(package[:500 * 1024])
        h.wfile.flush()
        gate.wait(60)
    fake.routes[("code.vornix.test", pkg_path)] = slow
    root, p, tap, env = run("kill9", period=600)
    part = kept(root) + ".part"
    vxbridge.wait_for(lambda: os.path.exists(part) and os.path.getsize(part) == 500 * 1024, 30)
    p.kill()
    p.wait()
    gate.set()
    check("part left by kill -9", os.path.exists(part) and os.path.getsize(part) == 500 * 1024)
    for f in ("vornix.lock", "vornix.bridge"):
        if os.path.exists(os.path.join(root, f)):
            os.remove(os.path.join(root, f))
    p, bridge = vxbridge.start_program(root, env=env, prog="vornix-update-test")
    ok = vxbridge.wait_for(lambda: "[UPDATER] Hash verification passed." in vxbridge.log_text(root), 30)
    check("resumed after restart", ok and f"Resuming release_host download from {500 * 1024} bytes" in
          vxbridge.log_text(root) and open(kept(root), "rb").read() == package, vxbridge.log_text(root)[-1000:])
    vxbridge.stop_program(p)
    # 5. execute_update: anything but the announced path is refused; the announced one is swapped in.
    def downloaded(name, pkg):
        body = manifest("26.11.209", pkg)
        serve(body, sig(body), pkg)
        root, p, tap, env = run(name, period=600)
        check(f"{name}: downloaded", vxbridge.wait_for(lambda: tap.named("update_ready"), 40), vxbridge.log_text(root)[-800:])
        return root, p, tap, env

    real = open(os.path.join(bin_dir, "vornix"), "rb").read()
    pkg = program_package(real, "share/added-by-update.txt")
    root, p, tap, env = downloaded("install", pkg)
    old_hash = hashlib.sha256(open(os.path.join(root, "vornix"), "rb").read()).hexdigest()
    bridge = vxbridge.Bridge(root)
    shutil.copy(kept(root), os.path.join(work, "copy.tar.gz"))
    open(kept(root) + ".part", "wb").write(b"x")
    for bad in (os.path.join(work, "copy.tar.gz"), kept(root) + ".part", "/bin/true", "temp_update/vornix_setup_26.11.209.tar.gz",
                os.path.join(tmp(root), "..", "temp_update", "vornix_setup_26.11.209.tar.gz")):
        ok, answer = bridge.invoke("execute_update", {"installerPath": bad})
        check(f"execute_update refuses {bad}", not ok and "UPDATE_INSTALLER_NOT_VERIFIED" in json.dumps(answer)
              and p.poll() is None, answer)
    check("refusals logged", vxbridge.log_text(root).count("[UPDATER] Installer refused: ") >= 5)
    check("nothing changed by refusals", not os.path.exists(os.path.join(root, "share", "added-by-update.txt"))
          and hashlib.sha256(open(os.path.join(root, "vornix"), "rb").read()).hexdigest() == old_hash)
    try:
        bridge.invoke("execute_update", {"installerPath": kept(root)}, timeout=60)
    except Exception:  # the process ends while answering
        pass
    p.wait(timeout=60)

    def new_bridge():
        try:
            b = vxbridge.Bridge(root)
            return b if b.pid != bridge.pid and os.path.exists(f"/proc/{b.pid}") else None
        except (OSError, ValueError, KeyError):
            return None
    check("a new process came up", vxbridge.wait_for(lambda: new_bridge() is not None, 60), vxbridge.log_text(root)[-1500:])
    nb = new_bridge()
    if nb:
        ok, answer = nb.invoke("get_version", {})
        check("the new process answers get_version", ok, answer)
    check("program files are the package's",
          open(os.path.join(root, "vornix"), "rb").read() == real and os.path.exists(os.path.join(root, "share", "added-by-update.txt")))
    check("old copies gone once it started", vxbridge.wait_for(
        lambda: not any(n.startswith("previous-") for n in os.listdir(tmp(root)))
        and not os.path.exists(os.path.join(tmp(root), "install-journal.json")), 30), os.listdir(tmp(root)))
    if nb:
        os.kill(nb.pid, 9)

    # A vornix that cannot start: the old files come back and run again.
    broken = program_package(b"#!/bin/sh\nexit 3\n", "share/added-by-broken.txt")
    root, p, tap, env = downloaded("broken", broken)
    old_vornix = open(os.path.join(root, "vornix"), "rb").read()
    bridge = vxbridge.Bridge(root)
    try:
        bridge.invoke("execute_update", {"installerPath": kept(root)}, timeout=60)
    except Exception:
        pass
    p.wait(timeout=60)
    check("old version back and running", vxbridge.wait_for(lambda: new_bridge() is not None, 90), vxbridge.log_text(root)[-1500:])
    check("old files back, added file gone", open(os.path.join(root, "vornix"), "rb").read() == old_vornix
          and not os.path.exists(os.path.join(root, "share", "added-by-broken.txt")))
    check("restore logged", vxbridge.wait_for(lambda: "[UPDATER] The new version did not start; the previous version was restored."
                                              in vxbridge.log_text(root), 30), vxbridge.log_text(root)[-1500:])
    nb = new_bridge()
    if nb:
        os.kill(nb.pid, 9)
    fake.srv.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    check.exit()


if __name__ == "__main__":
    main()
