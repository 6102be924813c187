// Timed end-to-end run of the scoped recovery on a real database:
//  1. the cleanup of a scope whose N rows (default 100,000) are all gone, proven by the job's own
//     walk (no probes): total time and the longest write transaction (BEGIN to COMMIT);
//  2. the hand-off of M incomplete ranges (default 10,000) of a finished directory job to scoped
//     retry jobs, in one transaction as the end of a scan does it;
//  3. the start-up recovery and change-list audit of J open scoped jobs (default 1,000) that were
//     running with P changed paths each (default 4,000);
//  4. a scoped resync of a subtree of S files (default 20,000) against a rescan of its whole
//     folder (the subtree and as many files beside it), both over rows already stored.
// Usage: bench_scoped_recovery [ROWS=100000] [RANGES=10000] [JOBS=1000] [PATHS=4000] [SUBTREE=20000]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fstream>

#include "database/database.h"
#include "db_ops/directories.h"
#include "platform/directory_enum.h"
#include "records/scan.h"
#include "scan_job_ledger/ledger.h"
#include "scoped_recovery/cleanup.h"
#include "scanner/scan/run.h"
#include "scanner/scan/scoped_run.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "scoped_recovery/retry_jobs.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace db = tessaro_lib::database;
namespace sr = tessaro_lib::scoped_recovery;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest span from a BEGIN to the end of its COMMIT, from the statement profile.
struct TxClock {
  Clock::time_point began{};
  // True from a BEGIN until its COMMIT or ROLLBACK. An end whose BEGIN was not seen by the trace
  // is ignored, so it cannot be measured from an unset start.
  bool open = false;
  // In seconds; the report multiplies it by 1000 to print milliseconds.
  double longest = 0;
  int transactions = 0;
};
// SQLite sends the profile event when a statement finishes. The span therefore starts once BEGIN
// has its lock, leaving out any wait for it, and ends after COMMIT has done its work. The context
// pointer is the TxClock given to sqlite3_trace_v2.
int on_profile(unsigned type, void* ctx, void* stmt, void*) {
  if (type != SQLITE_TRACE_PROFILE) return 0;
  auto* t = static_cast<TxClock*>(ctx);
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!text) return 0;
  const std::string s(text);
  // rfind with position 0 tests the prefix only, so BEGIN IMMEDIATE matches too. The comparison is
  // case-sensitive.
  if (s.rfind("BEGIN", 0) == 0) {
    t->began = Clock::now();
    t->open = true;
  } else if ((s.rfind("COMMIT", 0) == 0 || s.rfind("ROLLBACK", 0) == 0) && t->open) {
    t->longest = std::max(t->longest, secs(Clock::now() - t->began));
    t->open = false;
    // A rollback counts as a transaction as well, since it also ends a span in which the
    // connection was inside one.
    ++t->transactions;
  }
  return 0;
}

struct NoProgress final : tessaro_lib::scanner::scan::ScanProgressSink {
  tessaro_lib::support::Status report(const tessaro_lib::scanner::scan::ProgressSample&) override { return {}; }
};

// Prints the failed step and returns false, so that main can leave with exit code 1 at the call.
bool ok(const tessaro_lib::support::Status& s, const char* what) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, s.error().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional: setting a later one means giving those before it. std::stol
  // throws on text that is not a number.
  const long rows = argc > 1 ? std::stol(argv[1]) : 100'000;
  const long ranges = argc > 2 ? std::stol(argv[2]) : 10'000;
  const long open_jobs = argc > 3 ? std::stol(argv[3]) : 1'000;
  const long job_paths = argc > 4 ? std::stol(argv[4]) : 4'000;
  const long subtree = argc > 5 ? std::stol(argv[5]) : 20'000;
  const fs::path root = fs::temp_directory_path() / ("vx-bench-scoped-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  db::InitOptions o;
  o.locations = db::RuntimeLocations::under(root, root / "webview");
  o.pool.background_sweeper = false;
  auto pool = db::init_database(o);
  if (!pool) {
    std::fprintf(stderr, "init failed: %s\n", pool.error().c_str());
    return 1;
  }
  // This one connection stays checked out until main returns and serves the seeding, the trace and
  // the counts. The scans further down are handed the pool itself.
  auto held = std::move((*pool)->get()).value();
  sql::Connection& c = held.get();
  // This folder is not created on disk, so the file rows seeded below it name no real files.
  const std::string base = (root / "library").string();
  (void)c.execute("INSERT INTO scan_directories (id, path, current_generation) VALUES (1, ?1, 1)", {base});
  {
    // One transaction for the whole seed avoids a commit per row. It runs before the trace is
    // installed and so does not enter the transaction figures.
    auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
    for (long i = 0; i < rows; ++i) {
      // Puts 500 files in a folder: row 1,234 becomes /scope/d2/f1234.txt.
      const std::string path = base + "/scope/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt";
      // The text is the same for every row, so the cached statement can be reused and only the
      // bound values change.
      auto f = c.prepare_cached(
          "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
          "managed_dir_id, scoped_path_key, state_version) VALUES (?1, ?2, 'txt', 1, ?3, 1, 1, 1, 1, ?1, 1)");
      auto r = (*f)->execute({path, "f" + std::to_string(i) + ".txt", std::to_string(i)});
      if (!r) {
        std::fprintf(stderr, "insert failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    if (!ok(tx->commit(), "seed")) return 1;
  }
  // A running scoped job over the scope whose walk saw none of the rows.
  const std::string owner = "scoped-resync:bench:1:1";
  (void)c.execute("INSERT INTO scan_jobs (id, run_id, kind, scope, dir_id, root_path, normalized_path, status, phase,"
                  " generation, lease_owner, payload_json) VALUES (1, 'bench-scoped', 'scoped_subtree_resync', 'subtree',"
                  " 1, ?1, ?2, 'running', 'cleanup', 1, ?3, '{}')",
                  {base, base + "/scope", owner});
  const sr::ScopedJobLease lease{1, owner, std::nullopt};
  // Describes a walk that has already finished, so the call starts at the cleanup. The phase in
  // the report is read from this same object after the call.
  tessaro_lib::records::Checkpoint cp;
  cp.phase = "cleanup";
  cp.scan_generation = 1;
  cp.proof_owner = owner;
  TxClock tx_clock;
  // The trace covers the cleanup alone. It is taken off right after, so later statements on this
  // connection do not reach tx_clock.
  sqlite3_trace_v2(c.raw(), SQLITE_TRACE_PROFILE, on_profile, &tx_clock);
  auto fsys = tessaro_lib::platform::linux_file_system();
  auto t0 = Clock::now();
  if (!ok(sr::cleanup_missing_under_scope(c, *fsys, lease, {base, base + "/scope", 1, 1}, cp, nullptr), "cleanup"))
    return 1;
  const double cleanup = secs(Clock::now() - t0);
  sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  // Read back from the table as a check on the call's success: the table holds only the seeded
  // rows, so a complete cleanup gives a count equal to ROWS. A failed query prints as -1.
  auto deleted = sql::query_i64(c, "SELECT COUNT(*) FROM files WHERE status = 'deleted'");
  std::printf("cleanup of %ld missing rows: %.3f s (%.0f rows/s), %lld marked deleted, phase %s, %d write "
              "transactions, longest %.1f ms\n",
              rows, cleanup, rows / cleanup, static_cast<long long>(deleted ? *deleted : -1), cp.phase.c_str(),
              tx_clock.transactions, tx_clock.longest * 1000);

  // A finished directory job with `ranges` unreadable places.
  (void)c.execute("INSERT INTO scan_jobs (id, run_id, kind, scope, dir_id, root_path, status, phase, generation)"
                  " VALUES (2, 'bench-dir', 'directory_scan', 'directory', 1, ?1, 'running', 'scanning', 1)",
                  {base});
  {
    std::vector<sr::IncompleteRange> list;
    for (long i = 0; i < ranges; ++i)
      list.push_back({base + "/locked/d" + std::to_string(i), "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13});
    // Storing the ranges is preparation and is committed before the clock starts, so the figure
    // covers only the hand-off.
    auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
    auto n = sr::replace_ranges_under_path(c, 2, list);
    if (!n) {
      std::fprintf(stderr, "ranges failed: %s\n", n.error().c_str());
      return 1;
    }
    if (!ok(tx->commit(), "ranges")) return 1;
  }
  t0 = Clock::now();
  {
    // The hand-off works inside the transaction opened here, and the commit is timed with it.
    auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
    if (!ok(tessaro_lib::scan_job_ledger::hand_off_incomplete_ranges(c, 2, 1, 1), "hand-off")) return 1;
    if (!ok(tx->commit(), "hand-off commit")) return 1;
  }
  const double handoff = secs(Clock::now() - t0);
  auto jobs = sql::query_i64(c, "SELECT COUNT(*) FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND status = 'queued'");
  std::printf("hand-off of %ld ranges: %.3f s (%.0f ranges/s), %lld retry jobs queued\n", ranges, handoff,
              ranges / handoff, static_cast<long long>(jobs ? *jobs : -1));

  // Open scoped jobs left running by a process that died, each with its change list.
  (void)c.execute("DELETE FROM scan_jobs WHERE kind = 'scoped_subtree_resync'");
  {
    // The scoped jobs of the earlier parts were deleted just above, so the count at the end of
    // this part covers only the rows inserted here.
    auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
    for (long j = 0; j < open_jobs; ++j) {
      std::string paths;
      for (long i = 0; i < job_paths; ++i) {
        if (i) paths += ',';
        char name[64];
        // Padding to six digits keeps the lists the same length from job to job for numbers up to
        // 999,999, so the payload size depends on PATHS and the base path.
        std::snprintf(name, sizeof name, "/d%06ld/f%06ld.txt", j, i);
        paths += '"' + base + name + '"';
      }
      // With the defaults a list holds 4,000 paths, and the 1,000 jobs carry 4,000,000 between
      // them. The overflow flag starts as false and is what the count below looks at.
      const std::string payload = R"({"physical_change_pending":{"paths":[)" + paths + R"(],"overflow":false}})";
      auto r = c.execute("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, normalized_path, status, phase,"
                         " generation, lease_owner, payload_json) VALUES (?1, 'scoped_subtree_resync', 'subtree', 1, ?2,"
                         " ?3, 'running', 'scanning', 1, 'dead-owner', ?4)",
                         {"bench-open-" + std::to_string(j), base, base + "/d" + std::to_string(j), payload});
      if (!r) {
        std::fprintf(stderr, "open job failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    if (!ok(tx->commit(), "open jobs")) return 1;
  }
  t0 = Clock::now();
  // The callback answers false for whatever number it is given, so the result does not depend on
  // which processes happen to run on the machine.
  if (!ok(tessaro_lib::scan_job_ledger::recover_interrupted_scan_jobs(c, [](int64_t) { return false; }), "recovery"))
    return 1;
  const double recovery = secs(Clock::now() - t0);
  // The audit is timed apart and reads the rows as the recovery left them, so the two calls keep
  // this order.
  t0 = Clock::now();
  if (!ok(tessaro_lib::scan_job_ledger::audit_physical_change_payloads(c), "audit")) return 1;
  const double audit = secs(Clock::now() - t0);
  // json_extract turns a JSON false into 0, so this counts the jobs whose overflow flag is still
  // false.
  auto kept = sql::query_i64(c, "SELECT COUNT(*) FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND"
                                " json_extract(payload_json, '$.physical_change_pending.overflow') = 0");
  std::printf("start-up of %ld open scoped jobs with %ld paths each: recovery %.3f s, audit %.3f s, %lld jobs kept "
              "their lists\n",
              open_jobs, job_paths, recovery, audit, static_cast<long long>(kept ? *kept : -1));

  // A folder of 2 x SUBTREE files, half of them in the subtree; stored by a first scan.
  namespace scan = tessaro_lib::scanner::scan;
  // Beside the runtime root, which scans leave alone.
  const fs::path folder = root.string() + "-folder";
  fs::remove_all(folder);
  for (const char* half : {"sub", "beside"})
    for (long i = 0; i < subtree; ++i) {
      const fs::path d = folder / half / ("d" + std::to_string(i / 500));
      // The folder is made at its first file: 20,000 files give 40 folders in each half, and
      // 40,000 files in all.
      if (i % 500 == 0) fs::create_directories(d);
      // The temporary stream is flushed and closed at the end of the statement. The half's name
      // and the number make the contents differ from file to file.
      std::ofstream(d / ("f" + std::to_string(i) + ".txt")) << half << ' ' << i << '\n';
    }
  (void)c.execute("INSERT INTO scan_directories (id, path, current_generation) VALUES (2, ?1, 1)", {folder.string()});
  scan::ScanRuntime rt;
  rt.services = scan::ScanServices{*pool, fsys};
  // No watcher runs in this process, so there is nothing to drain and the callback returns at
  // once.
  rt.drain_and_request = [] { return tessaro_lib::support::Status(); };
  // Both full scans below point into this result, so it has to outlive them. It is a result around
  // an optional, hence the two checks and the double dereference.
  auto directory = tessaro_lib::db_ops::get_scan_directory(c, 2);
  if (!directory.ok() || !*directory) {
    std::fprintf(stderr, "folder row missing\n");
    return 1;
  }
  NoProgress sink;
  // Returns the elapsed seconds, or -1 on failure, which a real duration from a steady clock
  // cannot be. A new context per call keeps the two scans apart.
  auto full_scan = [&]() -> double {
    scan::ScanContext ctx;
    const auto start = Clock::now();
    auto st = scan::scan_directory_in_process(rt, ctx, scan::InProcessRequest{&**directory, {}, 0, 1}, sink);
    if (!st.ok()) {
      std::fprintf(stderr, "folder scan failed: %s\n", st.error().c_str());
      return -1;
    }
    return secs(Clock::now() - start);
  };
  // The first scan stores the rows and its time is dropped. Only the second meets stored rows, as
  // the scoped resync does, which makes the two times comparable.
  if (full_scan() < 0) return 1;
  const double rescan = full_scan();
  if (rescan < 0) return 1;
  // The job's next_run_at is then set to 0, a time long past, so it is already due when it is run
  // below.
  auto queued = sr::enqueue_scoped_subtree_resync(c, 2, (folder / "sub").string(), "bench");
  if (!queued.ok()) {
    std::fprintf(stderr, "enqueue failed: %s\n", queued.error().c_str());
    return 1;
  }
  (void)c.execute("UPDATE scan_jobs SET next_run_at = 0 WHERE id = ?1", {queued->job_id});
  // Gives the same snapshot on each call whatever the arguments, so no new change seems to arrive
  // while the job runs.
  const auto quiet = [](int64_t, const std::string&, const std::optional<std::string>&) {
    return scan::SourceBucketSnapshot{0, 0, 0, scan::SourceBucketSnapshot::State::Watched};
  };
  t0 = Clock::now();
  auto resync = scan::run_scoped_subtree_job(rt.services, queued->job_id, quiet);
  const double scoped = secs(Clock::now() - t0);
  // Read after the clock has stopped. The call's own result is not taken as enough: the stored job
  // must also say succeeded, or the printed time would not stand for a finished resync.
  auto status = sql::query_text(c, "SELECT status FROM scan_jobs WHERE id = ?1", {queued->job_id});
  if (!resync.ok() || !status.ok() || *status != "succeeded") {
    std::fprintf(stderr, "scoped resync failed: %s\n", resync.ok() ? (status.ok() ? status->c_str() : "?")
                                                                      : resync.error().c_str());
    return 1;
  }
  // The subtree is half of the folder, so a ratio of 0.50 means the same cost per file in both
  // runs; 0.6 s against 1.0 s would print 0.60, a dearer file in the scoped run.
  std::printf("scoped resync of a %ld-file subtree: %.3f s; rescan of its %ld-file folder: %.3f s; ratio %.2f\n",
              subtree, scoped, 2 * subtree, rescan, scoped / rescan);
  fs::remove_all(folder);
  fs::remove_all(root);
  return 0;
}
