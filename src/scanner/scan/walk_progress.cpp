#include "scanner/scan/walk_progress.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "exclusion/gitignore.h"
#include "scoped_recovery/checkpoint.h"
#include "scoped_recovery/incomplete_ranges.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

support::Result<uint32_t> record_incomplete_ranges(database::DbPool& pool, const JobClaim& job,
                                                   const std::vector<RangeFailure>& ranges) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::record_incomplete_ranges_tx(pooled.get(), job, ranges);
}

support::Result<std::optional<ScanStats>> read_completed_walk(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::load_completed_walk(pooled.get(), job);
}

support::Status clear_walk_progress(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  return scoped_recovery::clear_walk_progress_tx(pooled.get(), job);
}

void touch_directory_last_scan(database::DbPool& pool, int64_t dir_id) {
  auto pooled = pool.get();
  if (!pooled.ok()) return;
  (void)db_ops::touch_last_scan_at(pooled->get(), dir_id);
}

support::Status refresh_gitignore_observation(const std::string& root) {
  watcher::observe_gitignore_change();
  auto r = gitignore::read_rule_file(root);
  if (auto* e = std::get_if<gitignore::RuleSourceError>(&r)) {
    VX_WARN(kLogTarget, "[SCANNER] Failed to refresh Git ignore observation: {}", e->display());
    return support::err("GITIGNORE_UNAVAILABLE");
  }
  return {};
}

}  // namespace tessaro_lib::scanner::scan

namespace tessaro_lib::scanner::scan {

support::Result<uint32_t> queue_dictionary_reindex(database::DbPool& pool, int64_t dir_id, uint32_t version) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  sql::Connection& conn = pooled.get();
  auto active = sql::connection_query_row<std::optional<int64_t>>(
      conn, "SELECT active_scan_job_id FROM scan_directories WHERE id = ?1", {dir_id},
      [](sql::Statement& s) { return s.get_opt_i64(0); });
  std::optional<int64_t> job;
  if (active.ok())
    job = *active;
  else if (!active.error_info().is_no_rows())
    return std::move(active).take_error();
  uint32_t queued = 0;
  int64_t after = 0;
  for (;;) {
    struct Row {
      int64_t id, version;
    };
    auto page = sql::query_all<Row>(
        conn,
        "SELECT id, state_version FROM files WHERE managed_dir_id = ?1 AND status = 'active' AND can_analyze = 1\n"
        "   AND dict_version < ?2 AND (?3 IS NULL OR last_seen_scan_job_id = ?3) AND id > ?4 ORDER BY id LIMIT 500",
        {dir_id, static_cast<int64_t>(version), job, after}, [](sql::Statement& s) -> sql::SqlResult<Row> {
          auto i = s.get_i64(0);
          if (!i) return std::move(i).take_error();
          auto v = s.get_i64(1);
          if (!v) return std::move(v).take_error();
          return Row{*i, *v};
        });
    if (!page) return std::move(page).take_error();
    if (page->empty()) break;
    auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
    if (!tx) return std::move(tx).take_error();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const auto& r : *page) {
      VX_TRY(fts::enqueue_task(conn, r.id, dir_id, "scan", now, r.version));
      ++queued;
    }
    auto c = tx->commit();
    if (!c) return std::move(c).take_error();
    after = page->back().id;
  }
  return queued;
}

void log_scan_diagnostics(database::DbPool& pool, bool scoped, int64_t job_id) {
  auto pooled = pool.get();
  if (!pooled.ok()) {
    VX_WARN(kLogTarget, "[SCAN_DIAG] diagnostics unavailable: {}", pooled.error());
    return;
  }
  sql::Connection& conn = pooled->get();
  const std::string files_where = scoped ? " WHERE last_seen_scan_job_id = ?1" : "";
  auto files = sql::query_all<std::pair<std::string, int64_t>>(
      conn, "SELECT status, COUNT(*) FROM files" + files_where + " GROUP BY status ORDER BY status",
      scoped ? sql::Params{job_id} : sql::Params{}, [](sql::Statement& s) -> sql::SqlResult<std::pair<std::string, int64_t>> {
        auto a = s.get_text(0);
        if (!a) return std::move(a).take_error();
        auto b = s.get_i64(1);
        if (!b) return std::move(b).take_error();
        return std::make_pair(*a, *b);
      });
  auto tasks = sql::query_all<std::pair<std::string, int64_t>>(
      conn,
      std::string("SELECT t.status, COUNT(*) FROM file_fts_tasks t") +
          (scoped ? " JOIN files f ON f.id = t.file_id WHERE f.last_seen_scan_job_id = ?1" : "") +
          " GROUP BY t.status ORDER BY t.status",
      scoped ? sql::Params{job_id} : sql::Params{}, [](sql::Statement& s) -> sql::SqlResult<std::pair<std::string, int64_t>> {
        auto a = s.get_text(0);
        if (!a) return std::move(a).take_error();
        auto b = s.get_i64(1);
        if (!b) return std::move(b).take_error();
        return std::make_pair(*a, *b);
      });
  if (!files || !tasks) {
    VX_WARN(kLogTarget, "[SCAN_DIAG] diagnostics query failed: {}",
            !files ? files.error() : tasks.error());
    return;
  }
  std::string f, t;
  for (const auto& [k, v] : *files) f += (f.empty() ? "" : ", ") + k + "=" + std::to_string(v);
  for (const auto& [k, v] : *tasks) t += (t.empty() ? "" : ", ") + k + "=" + std::to_string(v);
  VX_INFO(kLogTarget, "[SCAN_DIAG] job_id={} scoped={} files: {}", job_id, scoped, f);
  VX_INFO(kLogTarget, "[SCAN_DIAG] job_id={} scoped={} fts_tasks: {}", job_id, scoped, t);
}

}  // namespace tessaro_lib::scanner::scan
