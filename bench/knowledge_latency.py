#!/usr/bin/env python3
"""Latency of the knowledge views on a large mined library, through the running program.

    bench/knowledge_latency.py BIN_DIR WORK_DIR [FILES] [CALLS]

Makes FILES text files (default 100,000) in 1,000 project folders named after made-up projects
(each file's name and line mention its project, some a second one), starts `vornix --hidden` in a
runtime root under WORK_DIR with every `config.knowledge` switch on, adds the library, runs
`scan_all_directories` (which mines afterwards) and waits until every file is indexed and the
mining covered the highest file id. Then, on one kept-alive bridge connection, CALLS calls
(default 200) of each view, rotating over entities, packages and files, and reports p50/p90/p99
in milliseconds, with `get_version` as the floor of a bridge round trip.
With VX_REUSE=1 the library and runtime root of an earlier run are measured again as they are.
With VX_ANSWERS=FILE every call and its answer go to FILE, one JSON line each, to compare the
answers of two builds on the same root.
"""
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import json
import time

from vxbridge import Bridge, KeptAlive, knowledge_switches_on, read_only_query

BIN, WORK = sys.argv[1], sys.argv[2]
FILES = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
CALLS = int(sys.argv[4]) if len(sys.argv) > 4 else 200
ROOT = os.path.join(WORK, "root")
LIB = os.path.join(WORK, "library")
DB = os.path.join(ROOT, "data", "vornix.db")
PROJECTS = 1000

ROLES = ["需求说明", "技术方案", "合同", "验收报告", "会议纪要", "周报", "预算", "测试报告", "设计稿", "培训资料"]
LEADS = ["关于", "新版", "最终版", "修订", "", "补充"]
CHARS = "星河青松云帆澜舟远山晨曦明月海棠金沙银杏玉泉雪松长风紫藤碧波锦程凌霄翠竹天枢北辰南星朝阳" \
        "鸿雁秋水白鹭苍穹琉璃珊瑚麒麟凤凰飞鱼灵犀如意安澜启航逐光追梦拓荒铸剑"
SUFFIXES = ["计划", "行动", "工程", "项目"]


def project_names(rng):
    names = set()
    while len(names) < PROJECTS:
        names.add("".join(rng.sample(CHARS, 2)) + rng.choice(SUFFIXES))
    return sorted(names)


def make_library():
    rng = random.Random(25)
    names = project_names(rng)
    per = FILES // PROJECTS
    day = 86400
    now = time.time()
    for p, proj in enumerate(names):
        folder = os.path.join(LIB, proj)
        os.makedirs(folder, exist_ok=True)
        for k in range(per):
            other = names[(p + 1 + k % 7) % PROJECTS]
            role = ROLES[k % len(ROLES)]
            lead = LEADS[k % len(LEADS)]
            name = f"{lead}{proj}{role}_v{k + 1}.txt" if k % 9 else f"{proj}与{other}联合评审纪要_{k}.txt"
            path = os.path.join(folder, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"{proj}{role}，第{k + 1}版。与{other}相关的内容与进度安排。\n")
            t = now - (per - k) * day
            os.utime(path, (t, t))
    return PROJECTS * per


def query(sql, params=()):
    return read_only_query(DB, sql, params)


def wait_mined(expected, limit=3600):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            files = query("SELECT COUNT(*), IFNULL(MAX(id), 0) FROM files WHERE status='active'")[0]
            open_tasks = query("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending','processing',"
                               "'committing','pending_delete','processing_delete')")[0][0]
            mined = query("SELECT value FROM settings WHERE key='last_mined_max_id'")
            packages = query("SELECT COUNT(*) FROM knowledge_packages")[0][0]
            if (files[0] >= expected and open_tasks == 0 and mined and int(mined[0][0]) >= files[1]
                    and packages > 0):
                return time.monotonic() - start
        except (sqlite3.Error, ValueError):
            pass
        time.sleep(1)
    return None


def start_program(env):
    bridge_file = os.path.join(ROOT, "vornix.bridge")
    if os.path.exists(bridge_file):
        os.remove(bridge_file)
    proc = subprocess.Popen([os.path.join(ROOT, "vornix"), "--hidden"], cwd=ROOT, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists(bridge_file):
            break
        time.sleep(0.1)
    time.sleep(1)
    return proc


def stop_program(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()


ANSWERS = open(os.environ["VX_ANSWERS"], "w") if os.environ.get("VX_ANSWERS") else None


def timed(client, name, args_of, n):
    out = []
    for i in range(n):
        args = args_of(i)
        t0 = time.perf_counter()
        ok, answer = client.invoke(name, args)
        out.append((time.perf_counter() - t0) * 1000)
        if not ok:
            raise SystemExit(f"{name} {args}: {answer}")
        if ANSWERS and name != "get_version":
            ANSWERS.write(json.dumps([name, args, answer], ensure_ascii=False, sort_keys=True) + "\n")
    return out


def main():
    if os.environ.get("VX_REUSE") == "1" and os.path.exists(DB):
        subprocess.run(["cp", "-al", "--remove-destination", os.path.join(BIN, "."), ROOT], check=True)
        env = dict(os.environ, VORNIX_LOG="info", XDG_DATA_HOME=os.path.join(WORK, "xdg"))
        proc = start_program(env)
        try:
            measure(Bridge(ROOT))
        finally:
            stop_program(proc)
        return
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(ROOT)
    subprocess.run(["cp", "-al", os.path.join(BIN, "."), ROOT], check=True)
    for stale in ("vornix.db", "vornix.db-wal", "vornix.db-shm", "fts", "fts_history"):
        p = os.path.join(ROOT, "data", stale)
        shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else (os.path.exists(p) and os.remove(p))
    t0 = time.monotonic()
    expected = make_library()
    print(f"library: {expected} files in {PROJECTS} folders, made in {time.monotonic() - t0:.0f} s", flush=True)
    env = dict(os.environ, VORNIX_LOG="info", XDG_DATA_HOME=os.path.join(WORK, "xdg"))

    # First start makes the database; the knowledge switches go in while the program is stopped.
    stop_program(start_program(env))
    knowledge_switches_on(DB)

    proc = start_program(env)
    try:
        br = Bridge(ROOT)
        t0 = time.monotonic()
        ok, answer = br.invoke("add_scan_directory", {"path": LIB})
        if not ok:
            raise SystemExit(f"add_scan_directory: {answer}")
        while True:
            ok, answer = br.invoke("scan_all_directories", {})
            if ok:
                break
            time.sleep(1)
        took = wait_mined(expected)
        if took is None:
            raise SystemExit("the library was not indexed and mined in time")
        print(f"indexed and mined in {time.monotonic() - t0:.0f} s", flush=True)
        measure(br)
    finally:
        stop_program(proc)


def wait_quiet(limit=300):
    """Until no scan job runs or waits and no full-text task is open (a start queues a resync of
    the library), so that every build is measured in the same steady state."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            busy = query("SELECT (SELECT COUNT(*) FROM scan_jobs WHERE status IN ('queued','running')) + "
                         "(SELECT COUNT(*) FROM file_fts_tasks WHERE status <> 'done' AND status <> 'failed')")[0][0]
            if busy == 0:
                time.sleep(2)
                return
        except sqlite3.Error:
            pass
        time.sleep(1)


def measure(br):
    wait_quiet()
    if True:
        entities = query("SELECT id FROM knowledge_entities WHERE status='TRUSTED' ORDER BY id")
        packages = query("SELECT id FROM knowledge_packages ORDER BY id")
        file_ids = query("SELECT id FROM files WHERE status='active' ORDER BY id")
        print(f"{len(entities)} trusted entities, {len(packages)} packages", flush=True)
        # The state decides much of the content search: files still waiting for a re-index with
        # the newer dictionary keep committing, and the idle compaction merges the segments only
        # a minute after the last commit.
        outdated = query("SELECT COUNT(*) FROM files WHERE status='active' AND dict_version < "
                         "IFNULL((SELECT CAST(value AS INTEGER) FROM settings WHERE key='current_dict_version'), 0)")[0][0]
        segments = sum(1 for n in os.listdir(os.path.join(ROOT, "data", "fts")) if n.endswith(".idx"))
        print(f"index: {segments} segments, {outdated} files outdated by the dictionary", flush=True)
        if not entities or not packages:
            raise SystemExit("nothing mined")
        rng = random.Random(7)
        ents = [e[0] for e in rng.sample(entities, min(50, len(entities)))]
        pkgs = [p[0] for p in rng.sample(packages, min(50, len(packages)))]
        fids = [f[0] for f in rng.sample(file_ids, 50)]

        client = KeptAlive(br)
        client.invoke("get_version")
        rows = [
            ("get_version", timed(client, "get_version", lambda i: {}, CALLS)),
            ("get_related_files content_related", timed(
                client, "get_related_files", lambda i: {"fileId": fids[i % 50], "mode": "content_related"}, CALLS)),
            ("get_related_files same_dir", timed(
                client, "get_related_files", lambda i: {"fileId": fids[i % 50], "mode": "same_dir"}, CALLS)),
            ("get_knowledge_archive", timed(
                client, "get_knowledge_archive", lambda i: {"entityId": ents[i % len(ents)]}, CALLS)),
            ("get_knowledge_package_files", timed(
                client, "get_knowledge_package_files", lambda i: {"packageId": pkgs[i % len(pkgs)]}, CALLS)),
            ("get_related_recommendations", timed(
                client, "get_related_recommendations",
                lambda i: {"entityId": ents[i % len(ents)], "excludeIds": []}, CALLS)),
        ]
        print(f"| command ({CALLS} calls, one kept-alive connection) | p50 ms | p90 ms | p99 ms | first call ms |")
        print("|---|---|---|---|---|")
        for name, ms in rows:
            q = statistics.quantiles(ms, n=100)
            print(f"| {name} | {statistics.median(ms):.2f} | {q[89]:.2f} | {q[98]:.2f} | {ms[0]:.2f} |")
        print(f"| load average at the end | {open('/proc/loadavg').read().split()[0]} | | | |")


if __name__ == "__main__":
    main()
