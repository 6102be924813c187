#include "scanner/scan/rebuild.h"

#include <ctime>

#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::scan";
constexpr int64_t kPage = 500;
}  // namespace

support::Result<RebuildCounts> queue_directory_rebuild(sql::Connection& conn, int64_t dir_id) {
  VX_INFO(kTarget, "[SCANNER] Queueing index rebuild for dir_id={}", dir_id);
  RebuildCounts out;
  struct Row {
    int64_t id = 0;
    int64_t version = 0;
  };
  int64_t after = 0;
  for (;;) {
    VX_TRY_ASSIGN(auto page,
                  sql::query_all<Row>(conn,
                                      "SELECT id, state_version FROM files WHERE managed_dir_id = ?1 AND status = "
                                      "'active' AND id > ?2 ORDER BY id LIMIT ?3",
                                      {dir_id, after, kPage},
                                      [](sql::Statement& s) { return sql::read_row<Row, int64_t, int64_t>(s); }));
    if (page.empty()) break;
    after = page.back().id;
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    uint32_t marked = 0, errors = 0;
    for (const Row& r : page) {
      if (fts_queue::enqueue_task(conn, r.id, dir_id, "manual_rebuild", now, r.version).ok())
        ++marked;
      else
        ++errors;
    }
    VX_TRY(tx.commit());
    out.marked += marked;
    out.errors += errors;
  }
  VX_TRY_ASSIGN(auto pending, sql::query_i64(conn,
                                             "SELECT COUNT(*) FROM file_fts_tasks WHERE dir_id = ?1 AND status = "
                                             "'pending'",
                                             {dir_id}));
  out.pending_fts = static_cast<uint64_t>(pending);
  return out;
}

support::Result<std::vector<DirectoryRebuild>> rebuild_all_directory_indexes(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto dirs, db_ops::list_scan_directories(conn));
  std::vector<DirectoryRebuild> out;
  for (const auto& d : dirs) {
    DirectoryRebuild r{d.id, {}};
    auto counts = queue_directory_rebuild(conn, d.id);
    if (counts.ok()) {
      r.counts = *counts;
    } else {
      r.failed = true;
      VX_ERROR(kTarget, "[SCANNER] Failed to rebuild index for dir {}: {}", d.id, counts.error());
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace tessaro_lib::scanner::scan
