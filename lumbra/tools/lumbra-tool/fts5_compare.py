# Indexes the same files into SQLite FTS5, for comparing with `lumbra-tool add`.
# usage: python3 fts5_compare.py CORPUS_DIR DB_FILE
import sqlite3, os, sys, time
root, db = sys.argv[1], sys.argv[2]
if os.path.exists(db): os.remove(db)
c = sqlite3.connect(db)
c.execute("create virtual table t using fts5(path, body)")
t0 = time.time(); n = 0; size = 0
with c:
    for d, _, fs in os.walk(root):
        for f in fs:
            p = os.path.join(d, f)
            try:
                b = open(p, 'rb').read(); s = b.decode('utf-8')
            except Exception:
                continue
            c.execute("insert into t values (?, ?)", (p, s)); n += 1; size += len(b)
dt = time.time() - t0
print(f"fts5: {n} docs {size/1e6:.1f} MB in {dt:.2f} s: {n/dt:.0f} docs/s {size/1e6/dt:.2f} MB/s; db {os.path.getsize(db)/1e6:.1f} MB")
