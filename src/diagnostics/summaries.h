// The six summaries of the running system a diagnostic context carries ("db", "fts", "watcher",
// "scan", "behavior_log", "system"). They never fail: a missing table or a failing statement is
// null, a pool that yields no connection makes that one summary "unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}
namespace tessaro_lib::database {
class PooledConnection;
}

namespace tessaro_lib::diagnostics {

// Count helpers. Table, column and filter are fixed texts of this module, never input.
bool table_exists(support::sqlite::Connection& conn, std::string_view table);
nlohmann::json count_query(support::sqlite::Connection& conn, std::string_view sql);
nlohmann::json table_row_count(support::sqlite::Connection& conn, std::string_view table);
// At most 16 groups, the largest first (ties by value); keys longer than 128 characters are cut.
nlohmann::json grouped_counts(support::sqlite::Connection& conn, std::string_view table, std::string_view column,
                              std::string_view filter);

// What the full-text runtime shows of itself, read without locks.
struct FtsRuntimeFigures {
  bool running = false;
  std::uint64_t paused_count = 0;
  bool actor_healthy = true;
  bool actor_recovery_paused = false;
  bool index_available = false;
  std::optional<std::uint64_t> last_commit_at_secs;
};

// The live watcher's sizes; none when no watcher runs.
struct WatcherRuntimeFigures {
  bool paused = false;
  std::uint64_t watched_roots = 0;
  std::uint64_t pending_quiet_window_tasks = 0;
  std::uint64_t task_queue_len = 0;
  std::uint64_t buckets_total = 0;
  std::uint64_t buckets_suppressed = 0;
  std::uint64_t buckets_probation = 0;
  std::uint64_t dirty_paths = 0;
  std::uint64_t dirty_paths_overflow = 0;
  std::uint64_t requires_scoped_resync = 0;
};

// Where the summaries read the running program from. An empty function reads as that part not
// running (no engine, no watcher, no scan job).
struct SummarySources {
  std::function<support::Result<database::PooledConnection>()> connection;  // empty: the main pool
  std::function<FtsRuntimeFigures()> fts_runtime;
  // The index actor's status record as JSON (waits for its lock); empty: engine not initialised.
  std::function<nlohmann::json()> fts_writer_debug;
  std::function<std::optional<WatcherRuntimeFigures>()> watcher;
  std::function<std::uint64_t()> active_scan_jobs;
};

nlohmann::json db_summary(const SummarySources& sources);
nlohmann::json fts_summary(const SummarySources& sources);
nlohmann::json fts_writer_debug_snapshot(const SummarySources& sources);
nlohmann::json watcher_summary(const SummarySources& sources);
nlohmann::json scan_summary(const SummarySources& sources);
nlohmann::json behavior_log_summary();
nlohmann::json system_summary();

// "release" or "debug", as the manifest and the system summary name the build.
const char* build_profile();

}  // namespace tessaro_lib::diagnostics
