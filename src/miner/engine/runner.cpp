/*
 * Runs the periodic step: it compares the highest file id with the one saved by the last mining
 * run, mines if the gap is large enough, and then aggregates relations whether or not mining ran.
 * A mining error is returned and skips the aggregation, while errors of the aggregation steps are
 * only logged.
 */
#include "miner/engine/runner.h"

#include "database/database.h"
#include "fts_queue/sql_parts.h"
#include "miner/engine/mine.h"
#include "miner/relations/relations.h"
#include "miner/static_graph/static_graph.h"
#include "support/log.h"
#include "support/sqlite.h"

namespace tessaro_lib::miner::engine {

namespace sql = support::sqlite;

namespace {
constexpr const char* kTarget = "tessaro_lib::miner::engine";
}  // namespace

support::Status run_incremental() {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  auto max_id = sql::query_i64(conn.get(), "SELECT IFNULL(MAX(id), 0) FROM files");
  const std::int64_t highest = max_id.ok() ? *max_id : 0;
  auto stored = sql::query_text(conn.get(), "SELECT value FROM settings WHERE key = 'last_mined_max_id'");
  // A missing or unreadable setting counts as 0, so the first mining starts once the highest id
  // passes the threshold.
  const std::int64_t last = stored.ok() ? fts_queue::detail::parse_i64_strict(*stored).value_or(0) : 0;
  // The comparison is strict: a gap of 2000 does not mine, 2001 does. mine_new_words gets its own
  // connection while this one is still held.
  if (highest - last > kMiningThreshold) {
    VX_DEBUG(kTarget, "[MINER] Max ID ({}) - Last Mined ({}) > {}, 触发增量挖掘...", highest, last, kMiningThreshold);
    VX_TRY(mine_new_words());
    VX_INFO(kTarget, "[MINER] 增量挖掘完毕");
  }
  aggregate_relations(conn.get());
  return {};
}

void aggregate_relations(sql::Connection& conn) {
  if (auto st = relations::aggregate_sessions(conn); !st.ok()) {
    VX_WARN(kTarget,
            "[MINER] Failed to aggregate knowledge relations: {}. Aborting post phases to avoid lock contention cascade.",
            st.error());
    return;
  }
  if (auto st = static_graph::build(conn); !st.ok()) {
    VX_WARN(kTarget, "[MINER] Failed to build static graph: {}. Aborting post phases.", st.error());
    return;
  }
  if (auto st = relations::aggregate_package_behavior(conn); !st.ok()) {
    VX_WARN(kTarget, "[MINER] Failed to aggregate package behaviors: {}. Aborting post phases.", st.error());
    return;
  }
  // As the last step, a failure here has nothing left to stop, so it needs no return.
  if (auto st = relations::apply_decay(conn); !st.ok())
    VX_WARN(kTarget, "[MINER] Failed to cleanup knowledge relations: {}", st.error());
}

}  // namespace tessaro_lib::miner::engine
