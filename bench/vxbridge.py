"""The running program's bridge as the benchmarks and end-to-end scripts use it: command calls,
the /events stream, and waiting until a library is scanned and indexed."""
import http.client
import json
import os
import sqlite3
import sys
import threading
import time


class Bridge:
    def __init__(self, root):
        with open(os.path.join(root, "vornix.bridge")) as f:
            info = json.load(f)
        self.port, self.token, self.pid = info["port"], info["token"], info["pid"]

    def invoke(self, name, args=None, timeout=600):
        """One call on a connection of its own: (ok, answer)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        body = json.dumps(args or {})
        c.request("POST", "/invoke/" + name, body=body,
                  headers={"X-Vornix-Token": self.token, "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read().decode("utf-8")
        return r.status == 200, json.loads(data)


class EventTap(threading.Thread):
    """Collects the server-sent events of the bridge's /events stream, with the monotonic instant
    each arrived (the events carry no time of their own)."""

    def __init__(self, bridge):
        super().__init__(daemon=True)
        self.bridge, self.events, self.times, self.lock = bridge, [], [], threading.Lock()

    def run(self):
        c = http.client.HTTPConnection("127.0.0.1", self.bridge.port)
        c.request("GET", "/events", headers={"X-Vornix-Token": self.bridge.token})
        r = c.getresponse()
        name = None
        while True:
            line = r.fp.readline()
            if not line:
                return
            line = line.decode("utf-8").rstrip("\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: ") and name:
                with self.lock:
                    self.events.append((name, json.loads(line[6:])))
                    self.times.append(time.monotonic())
                name = None

    def named(self, *names):
        with self.lock:
            return [(n, p) for n, p in self.events if n in names]

    def timed(self, name):
        with self.lock:
            return [(t, p) for (n, p), t in zip(self.events, self.times) if n == name]


def wait_indexed(db_path, expected, limit=900):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
            files = db.execute("SELECT COUNT(*) FROM files WHERE status='active'").fetchone()[0]
            open_tasks = db.execute("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing',"
                                    "'committing','pending_delete','processing_delete')").fetchone()[0]
            jobs = db.execute("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running')").fetchone()[0]
            done = db.execute("SELECT COUNT(*) FROM file_fts_tasks WHERE status='done'").fetchone()[0]
            db.close()
            if files >= expected and open_tasks == 0 and jobs == 0 and done >= expected:
                return time.monotonic() - start, files
        except sqlite3.Error:
            pass
        time.sleep(0.5)
    return None, 0


class KeptAlive:
    """Calls on one kept-alive connection, as a front end makes them: (ok, answer)."""

    def __init__(self, bridge, timeout=600):
        self.bridge = bridge
        self.conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=timeout)

    def invoke(self, name, args=None):
        self.conn.request("POST", "/invoke/" + name, body=json.dumps(args or {}),
                          headers={"X-Vornix-Token": self.bridge.token, "Content-Type": "application/json"})
        r = self.conn.getresponse()
        data = r.read().decode("utf-8")
        return r.status == 200, json.loads(data)


class RawKeptAlive:
    """Calls on one kept-alive socket with the least client work: the request written in one piece,
    the answer read by its Content-Length. For timing the program: http.client's own request
    building and header parsing cost about half a millisecond of every call here."""

    def __init__(self, bridge, timeout=600):
        self.port, self.timeout, self.sock = bridge.port, timeout, None
        self.head = (f"Host: 127.0.0.1:{bridge.port}\r\nX-Vornix-Token: " + bridge.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: ").encode()
        self.buf = b""
        self.connects = 0

    def invoke(self, name, args=None):
        if self.sock is None:  # as http.client does: a closed connection is opened anew
            import socket
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.buf = b""
            self.connects += 1
        body = json.dumps(args or {}).encode("utf-8")
        self.sock.sendall(b"POST /invoke/" + name.encode() + b" HTTP/1.1\r\n" + self.head +
                          str(len(body)).encode() + b"\r\n\r\n" + body)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = next(int(v) for k, _, v in (ln.partition(b":") for ln in lines[1:]) if k.strip().lower() == b"content-length")
        while len(self.buf) < length:
            self._more()
        data, self.buf = self.buf[:length], self.buf[length:]
        if any(ln.lower() == b"connection: close" for ln in lines[1:]):
            self.sock.close()
            self.sock = None
        return status == 200, json.loads(data)

    def _more(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("the bridge closed the connection")
        self.buf += chunk


def timed_name_searches(conn, queries, answer=None, then=None):
    """Name-only search_files of each query (page 1, pageSize 20) on CONN: the milliseconds of each
    call; ANSWER, when given, sees every answer, and THEN every query after its call, untimed.
    A refused search ends the run."""
    ms = []
    for q in queries:
        t = time.perf_counter()
        ok, ans = conn.invoke("search_files", {"query": q, "page": 1, "pageSize": 20, "searchMode": "name_only"})
        ms.append((time.perf_counter() - t) * 1000)
        if not ok:
            raise SystemExit("search_files: " + json.dumps(ans)[:300])
        if answer:
            answer(ans)
        if then:
            then(q)
    return ms


def rss_mb(pid):
    """VmRSS of PID in MB; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def peak_rss_mb(pid):
    """VmHWM of PID in MB: the most it was resident so far."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """CPU seconds of the program's live threads: {tid: (name, seconds)}, the name with a trailing
    number dropped (fts-worker-3)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        name = head.split("(", 1)[1].rstrip("0123456789").rstrip("-")
        parts = rest.split()
        out[tid] = (name, (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK"))
    return out


def thread_cpu_since(before, after):
    """CPU seconds by thread name between two thread_cpu readings, thread by thread: a thread new
    since `before` counts whole; one that ended before `after` is missing (it is in the process's
    figure only)."""
    out = {}
    for tid, (name, c) in after.items():
        prev = before.get(tid)
        used = c - prev[1] if prev and prev[0] == name else c
        out[name] = out.get(name, 0.0) + used
    return out


def by_name(reading):
    """A thread_cpu reading summed by thread name."""
    return thread_cpu_since({}, reading)


def wait_idle(pid, limit=900):
    """Until the program used under 0.2 s of CPU in 2 s (the passes it runs once over new rows):
    the seconds that took, or None."""
    start, last = time.monotonic(), cpu_seconds(pid)
    while time.monotonic() - start < limit:
        time.sleep(2)
        now = cpu_seconds(pid)
        if now - last < 0.2:
            return time.monotonic() - start
        last = now
    return None


def make_root(bin_dir, root):
    """A runtime root of its own: the build's files hard-linked (its dictionaries among them), no runtime
    state of the build."""
    import shutil
    import subprocess
    os.makedirs(root, exist_ok=True)
    # A copy of build/bin without data/ runs without the segmentation dictionaries, which a real
    # install keeps resident (about 40-60 MB): its memory figures would be low.
    if not os.path.isdir(os.path.join(bin_dir, "data", "dicts")):
        print(f"warning: {bin_dir} has no data/dicts: the program runs without its segmentation"
              " dictionaries", file=sys.stderr)
    subprocess.run(["cp", "-al", os.path.join(bin_dir, "."), root], check=True)
    for name in ("logs", "diagnostics", "vornix.bridge", "vornix.lock"):
        p = os.path.join(root, name)
        if os.path.isdir(p):
            shutil.rmtree(p, ignore_errors=True)
        elif os.path.exists(p):
            os.remove(p)
    # The build's runtime state goes; the dictionaries the build made stay.
    data = os.path.join(root, "data")
    for name in os.listdir(data) if os.path.isdir(data) else []:
        if name != "dicts":
            p = os.path.join(data, name)
            shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else os.remove(p)


def linked_root(bin_dir, data_root, prog=None):
    """A runtime root for BIN_DIR's program over the data of DATA_ROOT (a bench's prepared rows), so
    two binaries can run on the same rows one after the other: PROG, by default DATA_ROOT/../prog-NAME
    of BIN_DIR's parent. The index's segment files, written once, are hard-linked; every other file
    (the database and its log, the index's meta files) is copied, since the program writes those in
    place and a link would change the prepared rows. The build's dictionaries come along."""
    import re
    import shutil
    import subprocess
    prog = prog or os.path.join(os.path.dirname(os.path.abspath(data_root)),
                                "prog-" + os.path.basename(os.path.dirname(os.path.abspath(bin_dir))))
    shutil.rmtree(prog, ignore_errors=True)
    make_root(bin_dir, prog)
    data = os.path.join(prog, "data")
    shutil.rmtree(data, ignore_errors=True)  # the prepared data replace the root's own
    subprocess.run(["cp", "-al", os.path.join(data_root, "data"), data], check=True)
    written_once = re.compile(r"^[0-9a-f]{32}\.[a-z]+$")
    for d, _, files in os.walk(data):
        for f in files:
            path = os.path.join(d, f)
            if not written_once.match(f) and not os.path.islink(path):
                tmp = path + ".copy"
                shutil.copy2(path, tmp)
                os.replace(tmp, path)
    dicts = os.path.join(bin_dir, "data", "dicts")
    if os.path.isdir(dicts) and not os.path.isdir(os.path.join(prog, "data", "dicts")):
        shutil.copytree(dicts, os.path.join(prog, "data", "dicts"))
    return prog


def start_program(root, env=None, wait=30, prog="vornix", wrap=()):
    """`vornix --hidden` (or PROG) in `root`: (process, Bridge) once its bridge file names this process.
    WRAP is a command that execs it in the same process (such as taskset -c CORES)."""
    import subprocess
    p = subprocess.Popen(list(wrap) + [os.path.join(root, prog), "--hidden"], cwd=root, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bridge = os.path.join(root, "vornix.bridge")
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if os.path.exists(bridge):
            try:
                b = Bridge(root)
                if b.pid == p.pid:
                    time.sleep(1)
                    return p, b
            except (OSError, ValueError, KeyError):
                pass
        time.sleep(0.1)
    p.kill()
    raise SystemExit("the program wrote no bridge file")


def stop_program(p):
    import subprocess
    p.terminate()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()


class Checks:
    """One line per check; `failed` counts the failures."""

    def __init__(self):
        self.failed = 0

    def __call__(self, name, ok, detail=""):
        if not ok:
            self.failed += 1
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else "  -- " + str(detail)[:600]), flush=True)
        return ok

    def exit(self):
        print(f"{self.failed} failed")
        raise SystemExit(1 if self.failed else 0)


def wait_for(pred, limit=60, every=0.2):
    """True once `pred()` holds (a database still being written may raise meanwhile), else False;
    EVERY is the pause between looks."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if pred():
                return True
        except sqlite3.Error:
            pass
        time.sleep(every)
    return False


def log_text(root):
    """Every log file of a runtime root, oldest first, as one text."""
    import glob
    return "".join(open(f, encoding="utf-8", errors="replace").read()
                   for f in sorted(glob.glob(os.path.join(root, "logs", "*"))) if os.path.isfile(f))


def read_only_query(db_path, sql, params=()):
    """Rows of one query on a read-only connection of its own (the program keeps writing)."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def link_dictionaries(bin_dir, root):
    """The build's segmentation dictionaries in the root's data/, when they are not there yet (the
    mining and the re-index depend on them)."""
    import subprocess
    target = os.path.join(root, "data", "dicts")
    if not os.path.isdir(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["cp", "-al", os.path.join(bin_dir, "data", "dicts"), target], check=True)


def knowledge_switches_on(db_path):
    """Every `config.knowledge` switch on, written while the program is stopped."""
    db = sqlite3.connect(db_path, timeout=30)
    db.execute("INSERT OR REPLACE INTO settings(key, value) VALUES('config.knowledge', ?)",
               ('{"time_cluster_threshold_days":7,"ui_enabled":true,"auto_mining_enabled":true,'
                '"auto_reindex_enabled":true,"search_dictionary_integration_enabled":true}',))
    db.commit()
    db.close()


def make_docx(path, text):
    """A minimal Word document whose one paragraph is `text`."""
    import zipfile
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", f'<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:body></w:document>')

def make_pdf(path, text):
    """A one-page PDF that shows `text` in Helvetica."""
    stream = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
            b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out, offs = b"%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    with open(path, "wb") as f: f.write(out)


def save_filter_switches(bridge, respect_gitignore):
    """The six filter switches: the ignore-file one as given, the others on. (ok, answer)."""
    return bridge.invoke("save_scan_exclusion_settings", {"input": {
        "switches": {"ignoreHiddenDirs": True, "ignoreRemovableVolumes": True, "ignoreNetworkPaths": True,
                     "ignoreHiddenFiles": True, "ignoreSystemFiles": True, "respectGitignore": respect_gitignore},
        "rules": None, "addRules": [], "resetTypes": None}})
