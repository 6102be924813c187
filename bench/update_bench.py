#!/usr/bin/env python3
"""The updater's speed against the standard tools, same machine, same run:
a 200 MB package over loopback https (ours vs curl, same URL and CA), verification (ours vs
sha256sum), unpack and swap of a 100 MB tree (ours vs tar xzf).

    bench/update_bench.py BUILD_DIR
"""
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def timed(cmd, **kw):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    tool = os.path.join(build, "bench", "bench_updater")
    work = tempfile.mkdtemp(prefix="vx-update-bench-")
    q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=bench-ca", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", ca], **q)
    key, csr, cert, ext = (os.path.join(work, n) for n in ("s.key", "s.csr", "s.pem", "s.ext"))
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=code.vornix.test", "-keyout", key, "-out", csr], **q)
    open(ext, "w").write("subjectAltName=DNS:code.vornix.test\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
                    "-extfile", ext, "-out", cert], **q)

    # A 100 MB program tree (half incompressible), packed; padded to a 200 MB download package.
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "lib"))
    open(os.path.join(tree, "vornix"), "wb").write(os.urandom(1 << 20))
    for i in range(99):
        data = os.urandom(1 << 20) if i % 2 else (b"vornix program data %d\n" % i) * 45000
        open(os.path.join(tree, "lib", f"part{i:03}.bin"), "wb").write(data[:1 << 20])
    pkg = os.path.join(work, "tree.tar.gz")
    subprocess.run(["tar", "czf", pkg, "-C", tree, "."], check=True)
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
    data = open(big, "rb").read()
    sha = hashlib.sha256(data).hexdigest()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            view = memoryview(data)
            for i in range(0, len(data), 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    port = srv.server_address[1]
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = "https://code.vornix.test/pkg"
    env = dict(os.environ, SSL_CERT_FILE=ca)

    ours, theirs = [], []
    for _ in range(3):
        d = os.path.join(work, "dl")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        out = subprocess.run([tool, "download", url, str(port), sha, str(len(data)), d], env=env, check=True,
                             capture_output=True, text=True).stdout
        ours.append(float(out))
        theirs.append(timed(["curl", "-sS", "--cacert", ca, "--connect-to", f"::127.0.0.1:{port}", "-o",
                             os.path.join(work, "curl.bin"), url]))
    # Ours includes its SHA-256 check of the finished file; the ratio is of throughput.
    print(f"download 200 MB: ours {min(ours):.2f} s (with verification), curl {min(theirs):.2f} s, "
          f"ours/curl throughput {min(theirs) / min(ours) * 100:.0f}%")

    v_ours = min(float(subprocess.run([tool, "verify", big], check=True, capture_output=True, text=True).stdout)
                 for _ in range(3))
    v_sha = min(timed(["sha256sum", big]) for _ in range(3))
    print(f"verify 200 MB: ours {v_ours:.2f} s, sha256sum {v_sha:.2f} s, ratio {v_ours / v_sha:.2f}x")

    i_ours, i_tar = [], []
    for k in range(3):
        prog = os.path.join(work, f"prog{k}")
        os.makedirs(os.path.join(prog, "temp_update"))
        open(os.path.join(prog, "vornix"), "wb").write(b"old")
        out = subprocess.run([tool, "install", pkg, prog], check=True, capture_output=True, text=True).stdout
        i_ours.append(float(out))
        dest = os.path.join(work, f"tar{k}")
        os.makedirs(dest)
        i_tar.append(timed(["tar", "xzf", pkg, "-C", dest]))
        shutil.rmtree(prog)
        shutil.rmtree(dest)
    print(f"unpack+swap 100 MB tree: ours {min(i_ours):.2f} s, tar xzf {min(i_tar):.2f} s, "
          f"ratio {min(i_ours) / min(i_tar):.2f}x")
    srv.shutdown()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
