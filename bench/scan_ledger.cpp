// The durable scan-job ledger and the file-state task ledger on a real WAL database with the
// program's schema:
//  - a directory job's whole life (enqueue, start under a lease, finish as completed) per
//    iteration, each step in its own transaction as the coordinator runs them;
//  - file-state clean-up tasks claimed (32 at a time, as the worker does) and settled;
//  - the coordinator's due-job selection over 10,000 queued jobs (seconds and milliseconds rows).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "coordinator/coordinator.h"
#include "database/schema.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/bounded_scan_pipeline.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace L = tessaro_lib::scan_job_ledger;
namespace B = tessaro_lib::scanner::bounded_scan_pipeline;
namespace C = tessaro_lib::coordinator;

namespace {

// A fresh database file in its own directory, removed at the end.
struct Db {
  // The process id and the name together give each benchmark here a directory of its own, also
  // when two runs share the machine. The schema is created before the constructor returns, so
  // callers can insert at once.
  explicit Db(const std::string& name) {
    dir = fs::temp_directory_path() / ("vx_bench_ledger_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto c = sql::Connection::open((dir / "vornix.db").string(), sql::kOpenPooled);
    if (!c.ok()) throw std::runtime_error(c.error());
    conn = std::move(c).value();
    // In WAL mode with synchronous=NORMAL a commit appends to the log without forcing it to disk,
    // so the timings show statement and log work, not disk flushes. SQLite keeps the foreign_keys
    // setting per connection.
    must(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
    must(tessaro_lib::database::create_schema(conn));
  }
  ~Db() {
    // Members are destroyed only after this body has run, so without the explicit close the
    // directory would be deleted under an open database and its WAL files.
    conn.close();
    fs::remove_all(dir);
  }
  template <typename R>
  static void must(const R& r) {
    // Takes any result with ok() and error(). Throwing stops the run, so a failed seed step cannot
    // leave a benchmark timing a half-filled database.
    if (!r.ok()) throw std::runtime_error(r.error());
  }
  int64_t add_dir(const std::string& path) {
    // The row id is read straight after the insert, because the next insert on this connection
    // replaces it.
    must(conn.execute("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {path}));
    return conn.last_insert_rowid();
  }
  fs::path dir;
  sql::Connection conn;
};

void BM_DirectoryJobCycle(benchmark::State& state) {
  Db db("cycle");
  const fs::path root = db.dir / "lib";
  fs::create_directories(root);
  const int64_t dir_id = db.add_dir(root.string());
  for (auto _ : state) {
    const int64_t now = L::unix_time_ms();
    auto e = L::enqueue_directory_scan(db.conn, {root.string(), dir_id, now, false, L::ScanJobSource::UserRequested});
    if (!e.ok()) return state.SkipWithError(e.error().c_str());
    auto c = L::start_job(db.conn, e->first, std::nullopt, {"pid:1:manual:bench", now, now + L::kLeaseMs});
    // The result has two layers: an error, or success with an empty optional when the job was not
    // claimed. Both end the benchmark, and only then is **c valid below.
    if (!c.ok() || !c->has_value()) return state.SkipWithError(c.ok() ? "not claimed" : c.error().c_str());
    auto f = L::finish_scan_job(db.conn, **c, L::ScanJobFinish::completed({}));
    if (!f.ok()) return state.SkipWithError(f.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectoryJobCycle)->Unit(benchmark::kMicrosecond);

// Each iteration prepares 256 tasks with the clock paused, then times draining them. At 32 tasks a
// claim that is eight full claims and a ninth, empty one that ends the loop, so the empty claim is
// part of the time.
void BM_FileStateClaimAndSettle(benchmark::State& state) {
  Db db("file_state");
  const std::string root = (db.dir / "lib").string();
  fs::create_directories(root);
  const int64_t dir_id = db.add_dir(root);
  int64_t settled = 0;
  // Lives across iterations because old rows stay in the table as deleted: the first round inserts
  // f0 to f255, the second f256 to f511, and no path repeats.
  int64_t next_file = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A finished job that saw none of 256 files: its orphan adoption queues their clean-ups.
      Db::must(db.conn.execute("UPDATE files SET status = 'deleted' WHERE status = 'active'"));
      auto tx = sql::Transaction::begin(db.conn, sql::TxBehavior::Immediate);
      if (!tx.ok()) return state.SkipWithError(tx.error().c_str());
      for (int i = 0; i < 256; ++i, ++next_file) {
        const std::string path = root + "/f" + std::to_string(next_file) + ".txt";
        Db::must(db.conn.execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                                 "managed_dir_id, scoped_path_key) VALUES (?1, 'f.txt', 'h', 0, 0, 0, ?2, ?1)",
                                 {path, dir_id}));
      }
      // Committed before the ledger calls, which write through the same connection; SQLite does
      // not nest BEGIN.
      Db::must(tx->commit());
      const int64_t now = L::unix_time_ms();
      auto e = L::enqueue_directory_scan(db.conn, {root, dir_id, now, false, L::ScanJobSource::UserRequested});
      if (!e.ok()) return state.SkipWithError(e.error().c_str());
      auto c = L::start_job(db.conn, e->first, std::nullopt, {"pid:1:manual:bench", now, now + L::kLeaseMs});
      if (!c.ok() || !c->has_value()) return state.SkipWithError(c.ok() ? "not claimed" : c.error().c_str());
      // The job is finished with no scan between start and finish, so nothing has recorded the new
      // files as seen.
      Db::must(L::finish_scan_job(db.conn, **c, L::ScanJobFinish::completed({})));
      // Exactly 256 is expected because the update at the top retired the active files of earlier
      // rounds. Another count would change the work per iteration, so it ends the benchmark.
      auto n = B::adopt_orphans(db.conn, e->first, (*c)->generation, dir_id);
      if (!n.ok() || *n != 256) return state.SkipWithError(n.ok() ? "adoption queued another count" : n.error().c_str());
    }
    state.ResumeTiming();
    for (;;) {
      auto tasks = B::claim_cleanup_tasks(db.conn, L::unix_time_ms());
      if (!tasks.ok()) return state.SkipWithError(tasks.error().c_str());
      if (tasks->empty()) break;
      for (const auto& t : *tasks) {
        auto s = B::settle_cleanup_task(db.conn, t, "succeeded", L::unix_time_ms());
        if (!s.ok()) return state.SkipWithError(s.error().c_str());
        ++settled;
      }
    }
  }
  // Counts tasks, not iterations, so the rate reads as tasks per second of unpaused time.
  state.SetItemsProcessed(settled);
  state.counters["tasks"] = static_cast<double>(settled);
}
BENCHMARK(BM_FileStateClaimAndSettle)->Unit(benchmark::kMillisecond);

void BM_DueSelectionOver10000Queued(benchmark::State& state) {
  Db db("selection");
  {
    auto tx = sql::Transaction::begin(db.conn, sql::TxBehavior::Immediate);
    if (!tx.ok()) return state.SkipWithError(tx.error().c_str());
    const int64_t now_ms = L::unix_time_ms();
    for (int i = 0; i < 10'000; ++i) {
      const int64_t dir_id = db.add_dir((db.dir / ("lib" + std::to_string(i))).string());
      // Half in seconds (scoped-style rows), half in milliseconds; a quarter not yet due.
      const bool secs = i % 2 == 0;
      // Rows with i % 4 == 3 are odd, so the ones an hour ahead are all in milliseconds, while the
      // seconds rows all lie in the past. For i = 2 the value is (now_ms - 2) / 1000, for i = 3 it
      // is now_ms + 3,600,000. In all, 7,500 of the 10,000 times have passed.
      const int64_t due = (i % 4 == 3 ? now_ms + 3'600'000 : now_ms - i);
      Db::must(db.conn.execute(
          "INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, priority, next_run_at, "
          "payload_json) VALUES (?1, 'directory_resync', 'directory', ?2, ?3, 'queued', ?4, ?5, '{}')",
          {"bench-" + std::to_string(i), dir_id, "/lib" + std::to_string(i), i % 11, secs ? due / 1000 : due}));
    }
    Db::must(tx->commit());
  }
  std::size_t found = 0;
  for (auto _ : state) {
    // The current time goes in both units because the stored times are mixed. The timed loop does
    // not change the rows, so its iterations work on the same table.
    auto c = C::list_due_candidates(db.conn, L::unix_time_ms(), L::unix_time_secs());
    if (!c.ok()) return state.SkipWithError(c.error().c_str());
    const C::DueCandidate* win = C::pick_due_winner(*c);
    // Keeps the compiler from dropping the choice of a winner, whose result is not used otherwise.
    benchmark::DoNotOptimize(win);
    found = c->size();
  }
  state.counters["due"] = static_cast<double>(found);
}
BENCHMARK(BM_DueSelectionOver10000Queued)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
