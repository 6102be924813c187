/*
 * Collects the figures of the diagnostics sections as JSON: database, full-text index, watcher,
 * scan, behavior log and system. The first four run through `framed`, which borrows one pooled
 * connection and lets a callback add members to the section's object. Runtime figures come from
 * the optional callbacks in SummarySources, the rest from small counting queries. A query that
 * fails yields null for its own member, so one missing table does not cost the section its other
 * figures.
 */
#include "diagnostics/summaries.h"

#include <unistd.h>

#include <filesystem>

#include "behavior_log/behavior_log.h"
#include "database/database.h"
#include "database/pool.h"
#include "diagnostics/crash_reports.h"
#include "support/sqlite.h"
#include "version.h"

namespace tessaro_lib::diagnostics {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {

// Bound as the LIMIT of grouped_counts; smaller groups beyond it are left out without a mark.
constexpr std::int64_t kMaxGroups = 16;
constexpr size_t kMaxGroupKeyChars = 128;

// The frame of a database-backed summary: a connection, or the section's unavailable object.
support::Result<database::PooledConnection> summary_connection(const SummarySources& sources) {
  // Without a callback of its own the summary takes a connection from the program's pool.
  return sources.connection ? sources.connection() : database::get_connection();
}

// A database-backed summary: "status" and "source" around what `fill` adds on one pooled
// connection, or the section's unavailable object when the pool yields none.
json framed(const SummarySources& sources, std::string_view section, const char* source,
            const std::function<void(sql::Connection&, json&)>& fill) {
  // `pooled` lives until the return, so the connection stays borrowed while `fill` works with the
  // reference.
  auto pooled = summary_connection(sources);
  if (!pooled.ok())
    return {{"reason", "production " + std::string(section) + " sqlite summary failed: " + pooled.error()},
            {"status", "unavailable"}};
  // "ok" says that a connection was there; single members may still be null.
  json out = {{"status", "ok"}, {"source", source}};
  fill(pooled->get(), out);
  return out;
}

json sqlite_files(sql::Connection& conn) {
  json out = json::object();
  auto rows = sql::query_all<std::pair<std::string, std::string>>(
      conn, "PRAGMA database_list", {}, [](sql::Statement& s) -> sql::SqlResult<std::pair<std::string, std::string>> {
        VX_TRY_ASSIGN(auto name, s.get_text(1));
        VX_TRY_ASSIGN(auto file, s.get_text(2));
        return std::make_pair(std::move(name), std::move(file));
      });
  if (!rows) return out;
  for (const auto& [name, file] : *rows) {
    // SQLite reports an empty file name for a database without a file, such as one in memory.
    if (name != "main" || file.empty()) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) out["main_db_bytes"] = size;
    const auto wal = std::filesystem::file_size(file + "-wal", ec);
    // A missing log file counts as 0 bytes, whereas a main file whose size cannot be read leaves
    // its member out.
    out["main_wal_bytes"] = ec ? std::uintmax_t{0} : wal;
  }
  return out;
}

// A failed count is null and reads as not idle, so a missing table is not reported as an empty
// queue.
bool queue_idle(sql::Connection& conn) {
  const json n = count_query(conn,
                             "SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending', 'processing', "
                             "'committing', 'pending_delete', 'processing_delete')");
  return n.is_number_integer() && n.get<std::int64_t>() == 0;
}

json logger_object(const std::optional<behavior_log::LoggerStatus>& s) {
  // An absent status is reported with the default values of LoggerStatus rather than as null.
  const behavior_log::LoggerStatus st = s.value_or(behavior_log::LoggerStatus{});
  return {{"dropped_total", st.dropped_total},
          {"initialized", st.initialized},
          {"queue_capacity", st.queue_capacity},
          {"queue_len", st.queue_len}};
}

}  // namespace

// A failed query also reads as "no such table". The name is bound as a value here, unlike in the
// queries that count rows.
bool table_exists(sql::Connection& conn, std::string_view table) {
  auto n = sql::query_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                          {std::string(table)});
  return n.ok() && *n > 0;
}

// Null stands for "could not be counted" and differs from 0: preparing or running the statement
// failed, for instance because a table or column does not exist.
json count_query(sql::Connection& conn, std::string_view statement) {
  auto st = conn.prepare(statement);
  // A statement with parameters is refused, because no values are bound here.
  if (!st || st->parameter_count() != 0) return nullptr;
  auto n = sql::statement_query_row<std::int64_t>(*st, {}, [](sql::Statement& s) { return s.get_i64(0); });
  if (!n) return nullptr;
  return *n;
}

// SQL cannot bind a table name, so it is pasted into the statement; pass fixed names from the
// code, not outside text.
json table_row_count(sql::Connection& conn, std::string_view table) {
  if (!table_exists(conn, table)) return nullptr;
  return count_query(conn, "SELECT COUNT(*) FROM " + std::string(table));
}

// Table, column and filter become part of the SQL text and must be fixed texts from the code. With
// 9 rows "done" and 2 rows "failed" the result is {"done": 9, "failed": 2}; null means that the
// table is missing or the query could not start.
json grouped_counts(sql::Connection& conn, std::string_view table, std::string_view column, std::string_view filter) {
  if (!table_exists(conn, table)) return nullptr;
  const std::string t(table), c(column);
  // The JSON object sorts its members by name, so the ordering by count only decides which groups
  // survive the LIMIT. The column as second key settles ties the same way each time.
  auto st = conn.prepare("SELECT " + c + ", COUNT(*) FROM " + t + " WHERE " + std::string(filter) + " GROUP BY " + c +
                         " ORDER BY COUNT(*) DESC, " + c + " ASC LIMIT ?1");
  if (!st || !st->bind(1, kMaxGroups).ok()) return nullptr;
  json out = json::object();
  for (bool first = true;; first = false) {
    auto row = st->step();
    // An error on the first step gives null; an error on a later one ends the loop and keeps the
    // groups read so far.
    if (!row && first) return nullptr;  // it could not be started
    if (!row || !*row) break;
    auto key = st->get_opt_text(0);
    auto count = st->get_i64(1);
    if (!key || !count) continue;  // a value that is not text (or not UTF-8) has no key
    // Rows whose column is NULL are counted under the key "null"; long keys are cut to
    // kMaxGroupKeyChars.
    out[truncate_chars(key->value_or("null"), kMaxGroupKeyChars)] = *count;
  }
  return out;
}

json db_summary(const SummarySources& sources) {
  return framed(sources, "db", "sqlite_limited_counts", [&](sql::Connection& conn, json& out) {
    out["sqlite_files"] = sqlite_files(conn);
    json counts = json::object();
    for (const char* table : {"files", "scan_directories", "scan_jobs", "file_state_tasks", "file_fts_tasks",
                              "knowledge_entities", "knowledge_reindex_tasks"})
      counts[table] = table_row_count(conn, table);
    out["table_counts"] = std::move(counts);
    // grouped_counts writes a WHERE clause in any case; "1 = 1" lets all rows through.
    out["files_by_status"] = grouped_counts(conn, "files", "status", "1 = 1");
    out["scan_jobs_by_status"] = grouped_counts(conn, "scan_jobs", "status", "1 = 1");
    out["scan_jobs_by_kind"] = grouped_counts(conn, "scan_jobs", "kind", "1 = 1");
    out["file_state_tasks_by_status"] = grouped_counts(conn, "file_state_tasks", "status", "1 = 1");
    out["fts_tasks_by_status"] = grouped_counts(conn, "file_fts_tasks", "status", "1 = 1");
  });
}

// Without a callback the engine counts as not initialised. A JSON exception from the callback
// becomes an unavailable object, so the section around it is still written.
json fts_writer_debug_snapshot(const SummarySources& sources) {
  if (!sources.fts_writer_debug)
    return {{"initialized", false}, {"reason", "fts_engine_not_initialized"}, {"status", "unavailable"}};
  try {
    return sources.fts_writer_debug();
  } catch (const json::exception& e) {
    return {{"initialized", true},
            {"reason", std::string("writer_debug_snapshot_serialize_failed: ") + e.what()},
            {"status", "unavailable"}};
  }
}

json fts_summary(const SummarySources& sources) {
  return framed(sources, "fts", "fts_runtime_and_sqlite_limited_counts", [&](sql::Connection& conn, json& out) {
    // Without a callback the default figures are shown. queue_idle below does not depend on them,
    // as it is read from the task table.
    const FtsRuntimeFigures f = sources.fts_runtime ? sources.fts_runtime() : FtsRuntimeFigures{};
    out["runtime"] = {{"actor_healthy", f.actor_healthy},
                      {"actor_recovery_paused", f.actor_recovery_paused},
                      {"index_available", f.index_available},
                      {"last_commit_at_secs", f.last_commit_at_secs ? json(*f.last_commit_at_secs) : json(nullptr)},
                      {"paused_count", f.paused_count},
                      {"queue_idle", queue_idle(conn)},
                      {"running", f.running}};
    out["tasks_total"] = table_row_count(conn, "file_fts_tasks");
    out["tasks_by_status"] = grouped_counts(conn, "file_fts_tasks", "status", "1 = 1");
    out["tasks_by_source"] = grouped_counts(conn, "file_fts_tasks", "source", "1 = 1");
    // These counts overlap, since one task may be dirty, claimed and leased at once; they do not
    // add up to tasks_total.
    out["dirty_tasks"] = count_query(conn, "SELECT COUNT(*) FROM file_fts_tasks WHERE dirty != 0");
    out["claimed_tasks"] = count_query(conn, "SELECT COUNT(*) FROM file_fts_tasks WHERE claim_id IS NOT NULL");
    out["leased_tasks"] = count_query(conn, "SELECT COUNT(*) FROM file_fts_tasks WHERE lease_owner IS NOT NULL");
    out["actor_dead_failures"] = count_query(conn, "SELECT COUNT(*) FROM file_fts_tasks WHERE actor_dead_failures > 0");
    out["writer_debug"] = fts_writer_debug_snapshot(sources);
    // A constant record, not the result of a query.
    out["known_interference"] = {
        {"LOG_PIPE_FAILURE",
         {{"fixed_commit", "9b419727"}, {"matches", json::array({"stderr broken pipe", "os error 232"})}, {"status", "fixed"}}}};
  });
}

json watcher_summary(const SummarySources& sources) {
  return framed(sources, "watcher", "watcher_runtime_and_sqlite_limited_counts", [&](sql::Connection& conn, json& out) {
    // A missing callback and a callback that answers none look alike: "initialized" is false and
    // the figures are the defaults.
    const auto w = sources.watcher ? sources.watcher() : std::nullopt;
    const WatcherRuntimeFigures f = w.value_or(WatcherRuntimeFigures{});
    out["runtime"] = {{"high_churn_buckets",
                       {{"dirty_paths", f.dirty_paths},
                        {"dirty_paths_overflow", f.dirty_paths_overflow},
                        {"probation", f.buckets_probation},
                        {"requires_scoped_resync", f.requires_scoped_resync},
                        {"suppressed", f.buckets_suppressed},
                        {"total", f.buckets_total}}},
                      {"initialized", w.has_value()},
                      {"paused", f.paused},
                      {"pending_quiet_window_tasks", f.pending_quiet_window_tasks},
                      {"task_queue_len", f.task_queue_len},
                      {"watched_roots", f.watched_roots}};
    out["watch_roots_configured"] = count_query(conn, "SELECT COUNT(*) FROM scan_directories WHERE enabled != 0");
    out["active_scan_barriers"] =
        count_query(conn, "SELECT COUNT(*) FROM scan_directories WHERE active_scan_job_id IS NOT NULL");
    // The filter restricts the shared task tables to rows whose source is the watcher, so these
    // counts are part of the totals in the other sections.
    out["watcher_fts_tasks_by_status"] = grouped_counts(conn, "file_fts_tasks", "status", "source = 'watcher'");
    out["watcher_file_state_tasks_by_status"] = grouped_counts(conn, "file_state_tasks", "status", "source = 'watcher'");
    out["scoped_resync_jobs_by_status"] = grouped_counts(conn, "scan_jobs", "status", "kind = 'scoped_subtree_resync'");
    // One figure over the four listed states, while the member above splits the same kind of job
    // by each state it finds.
    out["pending_scoped_resync_jobs"] =
        count_query(conn,
                    "SELECT COUNT(*) FROM scan_jobs WHERE kind = 'scoped_subtree_resync' AND status IN ('queued', "
                    "'running', 'stale', 'unreachable')");
  });
}

json scan_summary(const SummarySources& sources) {
  return framed(sources, "scan", "scan_runtime_and_sqlite_limited_counts", [&](sql::Connection& conn, json& out) {
    // Counted by the running process; the job figures below come from the table and may differ
    // from it.
    out["runtime"] = {{"active_jobs_in_process", sources.active_scan_jobs ? sources.active_scan_jobs() : 0}};
    out["directories_total"] = table_row_count(conn, "scan_directories");
    out["directories_enabled"] = count_query(conn, "SELECT COUNT(*) FROM scan_directories WHERE enabled != 0");
    out["directories_with_active_job"] =
        count_query(conn, "SELECT COUNT(*) FROM scan_directories WHERE active_scan_job_id IS NOT NULL");
    out["jobs_total"] = table_row_count(conn, "scan_jobs");
    out["jobs_by_status"] = grouped_counts(conn, "scan_jobs", "status", "1 = 1");
    out["jobs_by_kind"] = grouped_counts(conn, "scan_jobs", "kind", "1 = 1");
    out["jobs_by_phase"] = grouped_counts(conn, "scan_jobs", "phase", "1 = 1");
    out["queued_jobs"] = count_query(conn, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'queued'");
    out["running_jobs"] = count_query(conn, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'");
    out["stale_jobs"] = count_query(conn, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'stale'");
    out["leased_jobs"] = count_query(conn, "SELECT COUNT(*) FROM scan_jobs WHERE lease_owner IS NOT NULL");
    // Compares next_run_at with the current Unix time in seconds; these jobs are also contained in
    // queued_jobs.
    out["delayed_queued_jobs"] = count_query(
        conn, "SELECT COUNT(*) FROM scan_jobs WHERE status = 'queued' AND next_run_at > strftime('%s', 'now')");
  });
}

// Needs no connection and so does not go through `framed`; it can be written when the pool yields
// none.
json behavior_log_summary() {
  return {{"file", logger_object(behavior_log::file_logger_status())},
          {"knowledge", logger_object(behavior_log::knowledge_logger_status())}};
}

// Decided when this file is compiled, by whether NDEBUG is defined.
const char* build_profile() {
#ifdef NDEBUG
  return "release";
#else
  return "debug";
#endif
}

// Uses neither the database nor a callback, so its status is a constant.
json system_summary() {
  return {{"app", {{"profile", build_profile()}, {"version", kAppVersion}}},
          {"pid", static_cast<std::int64_t>(::getpid())},
          {"platform", {{"arch", "x86_64"}, {"os", "linux"}}},
          {"status", "ok"}};
}

}  // namespace tessaro_lib::diagnostics
