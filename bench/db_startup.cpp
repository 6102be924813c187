// Timed end-to-end run of the main database:
//  1. batched inserts of `files` rows with their full-text tasks (rows per second), the way a
//     scan writes them: one transaction per batch, the path key filled in;
//  2. start-up to "database ready" (init_database: WAL, pool, schema pass, backfill, seeding) on
//     a database holding those rows, without and with the start-up check of the file before it
//     (check_database_file, as every start runs it), alternated.
// Usage: bench_db_startup [ROWS=1000000] [CORPUS_DIR] [BATCH=1000]
// File names and folders come from CORPUS_DIR (make-corpus.sh) when given, cycled to ROWS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/sqlite.h"

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace db = tessaro_lib::database;
using Clock = std::chrono::steady_clock;

namespace {

// Fills a new database in a temporary folder, then restarts it six times and prints medians. The
// inserts run in a block of their own, whose pool and connection are gone before the restarts
// begin. Every start uses the same options, so the first start and the restarts differ in what the
// database holds, not in how it is opened. Durations come from the steady clock, which changes of
// the system time do not affect.
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> corpus_paths(const char* dir) {
  std::vector<std::string> out;
  if (!dir) return out;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder end the walk instead of throwing;
  // what was collected until then is returned, and an empty result makes main use its made-up
  // names.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), dir, ec).string());
  }
  // Directory order is unspecified; sorting gives row n the same name in every run over the same
  // corpus.
  std::sort(out.begin(), out.end());
  return out;
}

db::InitOptions options(const fs::path& root) {
  db::InitOptions o;
  o.locations = db::RuntimeLocations::under(root, root / "webview");
  o.pool.background_sweeper = false;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::stol(argv[1]) : 1'000'000;
  // An empty second argument counts as no corpus, so a batch size can be given without one.
  const char* corpus = argc > 2 && argv[2][0] ? argv[2] : nullptr;
  const long batch = argc > 3 ? std::stol(argv[3]) : 1000;
  auto names = corpus_paths(corpus);
  if (names.empty())
    for (int i = 0; i < 5000; ++i) names.push_back("docs/report-" + std::to_string(i) + ".txt");
  std::printf("rows=%ld batch=%ld distinct corpus paths=%zu\n", rows, batch, names.size());

  // The process id keeps simultaneous runs apart, and remove_all clears what an earlier process
  // with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("vx-bench-db-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  {
    auto t0 = Clock::now();
    auto pool = db::init_database(options(root));
    if (!pool) {
      std::fprintf(stderr, "init failed: %s\n", pool.error().c_str());
      return 1;
    }
    std::printf("first start (new database): %.3f s\n", secs(Clock::now() - t0));
    auto conn = std::move((*pool)->get()).value();
    auto& c = conn.get();
    (void)c.execute("INSERT INTO scan_directories (id, path) VALUES (1, '/bench')");

    // ?1 fills both path and scoped_path_key, and ?6 fills the three file times and last_seen_at,
    // so six values serve all placeholders.
    const std::string ins_file =
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, "
        "managed_dir_id, scoped_path_key, last_seen_at, state_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?6, 1, ?1, ?6, 1)";
    const std::string ins_task =
        "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, observed_file_state_version) "
        "VALUES (?1, 1, ?2, ?3, 'pending', 'initial', 1)";
    auto t1 = Clock::now();
    long done = 0;
    while (done < rows) {
      // Immediate takes SQLite's write lock at the start of the batch rather than at its first
      // insert.
      auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
      if (!tx) return 1;
      // The second condition cuts the last batch short: 2500 rows in batches of 1000 make 1000,
      // 1000 and 500.
      for (long i = 0; i < batch && done < rows; ++i, ++done) {
        const std::string& rel = names[static_cast<std::size_t>(done) % names.size()];
        // The quotient numbers the passes over the names and keeps paths distinct. With 5000
        // names, row 12345 becomes /bench/2/ followed by name 2345.
        const std::string path = "/bench/" + std::to_string(done / static_cast<long>(names.size())) + "/" + rel;
        const std::string file = fs::path(rel).filename().string();
        std::string ext = fs::path(rel).extension().string();
        // extension() returns ".txt", while the column gets "txt"; a name without an extension
        // stays empty.
        if (!ext.empty()) ext.erase(0, 1);
        // A text derived from the row number, not from any content, stored alike in the file row
        // and its task.
        const std::string hash = std::to_string(done * 2654435761u);
        auto f = c.prepare_cached(ins_file);
        auto r = (*f)->execute({path, file, ext, done % 100000, hash, 1700000000 + done});
        if (!r) {
          std::fprintf(stderr, "insert failed: %s\n", r.error().c_str());
          return 1;
        }
        auto t = c.prepare_cached(ins_task);
        // The row id must be read before the task insert, which sets a new one; it ties the task
        // to the file row just written.
        auto r2 = (*t)->execute({c.last_insert_rowid(), hash, 1700000000 + done});
        if (!r2) {
          std::fprintf(stderr, "task insert failed: %s\n", r2.error().c_str());
          return 1;
        }
      }
      if (!tx->commit()) return 1;
    }
    const double ins = secs(Clock::now() - t1);
    std::printf("batched inserts: %ld files rows + tasks in %.2f s = %.0f rows/s\n", rows, ins, rows / ins);
    (void)c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  // The truncating checkpoint has moved the log's pages into the main file, so this size includes
  // the inserted rows.
  std::printf("database file: %.1f MiB\n", fs::file_size(root / "data" / "vornix.db") / 1048576.0);

  std::vector<double> starts, checked, checks;
  for (int run = 0; run < 6; ++run) {
    // Even runs go without the check and odd runs with it, three of each, so a slow drift of the
    // machine touches both groups.
    const bool with_check = run % 2 == 1;
    db::testing::reset_common_extensions();
    auto t0 = Clock::now();
    if (with_check) {
      const std::string damage = db::check_database_file(root / "data" / "vornix.db", db::CheckOptions{});
      // Records the check alone; t0 is not reset, so the total below covers check and start
      // together.
      checks.push_back(secs(Clock::now() - t0));
      if (!damage.empty()) std::fprintf(stderr, "check found: %s\n", damage.c_str());
    }
    auto pool = db::init_database(options(root));
    const double s = secs(Clock::now() - t0);
    if (!pool) {
      std::fprintf(stderr, "restart failed: %s\n", pool.error().c_str());
      return 1;
    }
    (with_check ? checked : starts).push_back(s);
    std::printf("start-up to database ready (run %d%s): %.3f s\n", run / 2 + 1, with_check ? ", with the check" : "", s);
  }
  for (auto* v : {&starts, &checked, &checks}) std::sort(v->begin(), v->end());
  // With three sorted samples, index 1 is the median. Medians of 0.200 s and 0.250 s print as
  // +25.0 %.
  std::printf("start-up median: %.3f s without the check, %.3f s with it (%+.1f %%); the check alone %.3f s\n",
              starts[1], checked[1], 100 * (checked[1] - starts[1]) / starts[1], checks[1]);
  if (std::getenv("VX_BENCH_KEEP"))
    std::printf("kept: %s\n", root.c_str());
  else
    fs::remove_all(root);
  return 0;
}
