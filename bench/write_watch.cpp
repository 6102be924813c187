// What the name writes' hooks cost the write path: the scan's batch admission of FILES new files
// (500 a transaction, as a scan admits them), the unchanged rescan's marking of the files it saw
// (one statement for 500), then one update of another column per file (as task settlement writes
// dict_version, 500 a transaction), then the same batches admitted again unchanged (the upsert
// that sets the name columns to what they hold), on a connection without the hooks and on one with them,
// alternately, ROUNDS times each. CPU seconds of the process per phase.
// Usage: bench_write_watch DIR [FILES=100000] [ROUNDS=3] [plain|watched]
// With a last argument only that kind runs (once): for instruction counts under
// `valgrind --tool=callgrind`, compare the two kinds' totals.
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_time.h"
#include "database/database.h"
#include "database/schema.h"
#include "db_ops/files.h"
#include "scanner/scanned_file.h"
#include "support/sqlite.h"
#include "utils/scanned_file.h"

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace database = tessaro_lib::database;
namespace pu = tessaro_lib::utils::path_utils;

namespace {

constexpr int kBatch = 500;

bool ok(const sql::SqlStatus& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
  return s.ok();
}

using Phases = std::tuple<double, double, double, double>;
constexpr Phases kFailed{-1, -1, -1, -1};

// One round on `conn`: the insert, mark, update and unchanged-upsert phases' CPU seconds, or
// negative on failure.
Phases round_on(sql::Connection& conn, std::int64_t dir, int files) {
  if (!ok(conn.execute_batch("DELETE FROM file_tags; DELETE FROM file_fts_tasks; DELETE FROM files;"), "clear"))
    return kFailed;
  std::vector<std::int64_t> ids;
  std::vector<std::vector<pu::ScannedFile>> batches;
  double insert = 0;
  for (int from = 0; from < files; from += kBatch) {
    std::vector<pu::ScannedFile> batch;
    for (int i = from; i < from + kBatch && i < files; ++i) {
      const std::string name = "report " + std::to_string(i) + ".txt";
      batch.push_back(tessaro_lib::scanner::new_file_record("/bench/d" + std::to_string(i / 1000) + "/" + name, name,
                                                            "txt", 100, 1, 2, 3, {}));
    }
    const double t = cpu_seconds();
    auto got = tessaro_lib::db_ops::batch_insert_files_on(conn, &conn, batch, dir, "scan", std::nullopt, std::nullopt);
    insert += cpu_seconds() - t;
    if (!got.ok()) {
      std::fprintf(stderr, "insert: %s\n", got.error().c_str());
      return kFailed;
    }
    ids.insert(ids.end(), got->begin(), got->end());
    batches.push_back(std::move(batch));
  }
  double t = cpu_seconds();
  // As an unchanged rescan marks the files it saw: one statement a batch.
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    std::string list = "[";
    for (std::size_t i = from; i < from + kBatch && i < ids.size(); ++i)
      list += (i > from ? "," : "") + std::to_string(ids[i]);
    list += "]";
    if (auto r = conn.execute("UPDATE files SET last_seen_scan_job_id = ?1, last_seen_at = ?2 WHERE id IN (SELECT value "
                              "FROM json_each(?3)) AND status = 'active'",
                              {std::int64_t{7}, std::int64_t{8}, list});
        !r.ok()) {
      std::fprintf(stderr, "mark: %s\n", r.error().c_str());
      return kFailed;
    }
  }
  const double mark = cpu_seconds() - t;
  t = cpu_seconds();
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
    if (!tx.ok()) {
      std::fprintf(stderr, "begin: %s\n", tx.error().c_str());
      return kFailed;
    }
    for (std::size_t i = from; i < from + kBatch && i < ids.size(); ++i)
      if (auto r = conn.execute("UPDATE files SET dict_version = ?1 WHERE id = ?2", {static_cast<std::int64_t>(i), ids[i]});
          !r.ok()) {
        std::fprintf(stderr, "update: %s\n", r.error().c_str());
        return kFailed;
      }
    if (!ok(tx->commit(), "commit")) return kFailed;
  }
  const double update = cpu_seconds() - t;
  t = cpu_seconds();
  for (const auto& batch : batches) {
    auto got = tessaro_lib::db_ops::batch_insert_files_on(conn, &conn, batch, dir, "scan", std::nullopt, std::nullopt);
    if (!got.ok()) {
      std::fprintf(stderr, "upsert: %s\n", got.error().c_str());
      return kFailed;
    }
  }
  return {insert, mark, update, cpu_seconds() - t};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_write_watch DIR [FILES=100000] [ROUNDS=3] [plain|watched]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int files = argc > 2 ? std::stoi(argv[2]) : 100000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string path = (root / "w.db").string();
  auto plain = database::open_pooled_connection(path);
  auto watched = database::open_pooled_connection(path);
  if (!plain.ok() || !watched.ok()) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  if (!ok(plain->execute_batch("PRAGMA journal_mode=WAL"), "wal") || !ok(database::create_schema(*plain), "schema"))
    return 1;
  (void)plain->execute("INSERT INTO scan_directories (path, enabled) VALUES ('/bench', 1)");
  const std::int64_t dir = plain->last_insert_rowid();
  // As in the program once the name table has been read: the compared columns are located.
  auto made = database::make_active_file_watch();
  if (!made.ok()) {
    std::fprintf(stderr, "watch: %s\n", made.error().c_str());
    return 1;
  }
  const auto watch = *made;
  if (!ok(watch->watch(*watched), "watch") || !ok(watch->locate_columns(*watched), "locate")) return 1;
  std::printf("| round | kind | insert (s cpu) | us/file | marked seen (s cpu) | us/file | other-column update (s cpu) | us/file "
              "| unchanged upsert (s cpu) | us/file |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (int r = 0; r < (only.empty() ? rounds : 1); ++r) {
    for (int k = 0; k < 2; ++k) {
      // Alternately first, so neither kind always runs on the warmer cache.
      const bool hooks = (k == 0) == (r % 2 == 0);
      const char* kind = hooks ? "watched" : "plain";
      if (!only.empty() && only != kind) continue;
      const auto [insert, mark, update, upsert] = round_on(hooks ? *watched : *plain, dir, files);
      if (insert < 0) return 1;
      std::printf("| %d | %s | %.3f | %.2f | %.3f | %.2f | %.3f | %.2f | %.3f | %.2f |\n", r, kind, insert,
                  insert * 1e6 / files, mark, mark * 1e6 / files, update, update * 1e6 / files, upsert,
                  upsert * 1e6 / files);
    }
  }
  std::printf("name changes counted: %llu, commits counted: %llu\n", static_cast<unsigned long long>(watch->changes()),
              static_cast<unsigned long long>(watch->commits()));
  fs::remove_all(root);
  return 0;
}
