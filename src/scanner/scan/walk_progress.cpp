#include "scanner/scan/walk_progress.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "database/pool.h"
#include "db_ops/directories.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "exclusion/gitignore.h"
#include "support/log.h"

namespace tessaro_lib::scanner::scan {

namespace sql = support::sqlite;

namespace {

std::string range_key(const std::string& path) {
  std::string p = path;
  if (p.size() > 3 && p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
  return db_ops::normalize_path_key(p);
}
}  // namespace

support::Result<uint32_t> record_incomplete_ranges(database::DbPool& pool, const JobClaim& job,
                                                   const std::vector<RangeFailure>& ranges) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  sql::Connection& conn = pooled.get();
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return std::move(tx).take_error();
  auto held = sql::query_bool(conn,
                              "SELECT EXISTS(SELECT 1 FROM scan_jobs j JOIN scan_directories d ON d.id = j.dir_id\n"
                              "               WHERE j.id = ?1 AND j.status = 'running'\n"
                              "                 AND d.active_scan_job_id = ?1 AND d.current_generation = ?2)",
                              {job.job_id, job.generation});
  if (!held) return std::move(held).take_error();
  if (!*held) return support::err("SCAN_JOB_LEASE_LOST");
  for (const auto& r : ranges) {
    const std::string key = range_key(r.path);
    if (r.scope_kind == "subtree") {
      if (key.empty()) return support::err("SCAN_SCOPE_EMPTY");
      const std::string below = (key.back() == '/' ? key : key + "/");
      auto del = conn.execute(
          "DELETE FROM scan_incomplete_ranges WHERE job_id = ?1 AND path_key LIKE ?2 ESCAPE '!'",
          {job.job_id, db_ops::like_prefix_pattern(below)});
      if (!del) return std::move(del).take_error();
    }
    auto up = conn.execute(
        "INSERT INTO scan_incomplete_ranges (job_id, path_key, path, scope_kind, failure_stage, reason_code,\n"
        "                                    os_error_code)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(job_id, path_key) DO UPDATE SET scope_kind = excluded.scope_kind,\n"
        "    failure_stage = excluded.failure_stage, reason_code = excluded.reason_code,\n"
        "    os_error_code = excluded.os_error_code",
        {job.job_id, key, r.path, r.scope_kind, r.failure_stage, r.reason_code, r.os_error_code});
    if (!up) return std::move(up).take_error();
  }
  auto n = sql::query_i64(conn, "SELECT COUNT(*) FROM scan_incomplete_ranges WHERE job_id = ?1", {job.job_id});
  if (!n) return std::move(n).take_error();
  auto c = tx->commit();
  if (!c) return std::move(c).take_error();
  return static_cast<uint32_t>(*n < 0 ? 0 : (*n > 0xFFFFFFFFll ? 0xFFFFFFFFll : *n));
}

support::Result<std::optional<ScanStats>> read_completed_walk(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  struct Row {
    std::optional<std::string> payload;
    int64_t stamp = 0;
  };
  auto row = sql::connection_query_row<Row>(pooled.get(), "SELECT payload_json,last_requested_at FROM scan_jobs WHERE id=?1",
                                            {job.job_id}, [](sql::Statement& s) -> sql::SqlResult<Row> {
                                              auto p = s.get_opt_text(0);
                                              if (!p) return std::move(p).take_error();
                                              auto t = s.get_i64(1);
                                              if (!t) return std::move(t).take_error();
                                              return Row{*p, *t};
                                            });
  if (!row) {
    if (row.error_info().is_no_rows()) return support::err("SCAN_JOB_NOT_FOUND");
    return std::move(row).take_error();
  }
  if (!row->payload) return std::optional<ScanStats>();
  auto payload = nlohmann::json::parse(*row->payload, nullptr, false);
  if (!payload.is_object() || !payload.contains("completed_directory_walk")) return std::optional<ScanStats>();
  const auto& m = payload["completed_directory_walk"];
  if (!m.is_object() || !m.contains("request_stamp") || !m["request_stamp"].is_number_integer() ||
      m["request_stamp"].get<int64_t>() != row->stamp || !m.contains("stats") || !m["stats"].is_object())
    return std::optional<ScanStats>();
  const auto& s = m["stats"];
  auto field = [&](const char* k) -> uint32_t {
    if (!s.contains(k) || !s[k].is_number_unsigned()) return 0;
    const auto v = s[k].get<uint64_t>();
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  };
  ScanStats st{field("total_files"), field("new_files"), field("modified_files"), field("unchanged_files"),
               field("errors")};
  return std::optional<ScanStats>(st);
}

support::Status clear_walk_progress(database::DbPool& pool, const JobClaim& job) {
  VX_TRY_ASSIGN(auto pooled, pool.get());
  sql::Connection& conn = pooled.get();
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx) return std::move(tx).take_error();
  auto del = conn.execute("DELETE FROM scan_incomplete_ranges WHERE job_id = ?1", {job.job_id});
  if (!del) return std::move(del).take_error();
  auto up = conn.execute(
      "UPDATE scan_jobs SET payload_json = json_remove(payload_json, '$.completed_directory_walk')\n"
      " WHERE id = ?1 AND json_valid(payload_json) AND json_type(payload_json, '$.completed_directory_walk') IS NOT NULL",
      {job.job_id});
  if (!up) return std::move(up).take_error();
  auto c = tx->commit();
  if (!c) return std::move(c).take_error();
  return {};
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
      VX_TRY(fts_queue::enqueue_task(conn, r.id, dir_id, "scan", now, r.version));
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
