/*
 * Answers with one query whether a finished file was indexed with a dictionary older than the
 * given version.
 */
#include "miner/reindex/dictionary_reindex.h"

#include "support/sqlite.h"

namespace tessaro_lib::miner::reindex {

bool needs_dictionary_reindex(support::sqlite::Connection& db, std::int64_t file_id, std::int64_t dict_version) {
  // Run once per search hit: compiled once per connection.
  auto st = db.prepare_cached(
      "SELECT COUNT(*)\n                 FROM files f\n                 JOIN file_fts_tasks t ON t.file_id = f.id\n"
      "                 WHERE f.id = ?1 AND f.dict_version < ?2 AND t.status = 'done'");
  // Any database error reads as "no", so a failing check leaves the file as it is instead of
  // queueing it.
  if (!st.ok()) return false;
  if (!(*st)->bind_all({file_id, dict_version}).ok()) return false;
  auto row = (*st)->step();
  if (!row.ok() || !*row) return false;
  auto n = (*st)->get_i64(0);
  return n.ok() && *n > 0;
}

}  // namespace tessaro_lib::miner::reindex
