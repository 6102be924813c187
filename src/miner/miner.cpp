/*
 * Stores the directory path for a context key, with one row per key.
 */
#include "miner/miner.h"

#include "knowledge/knowledge.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::miner {

support::Status upsert_context_registry(support::sqlite::Connection& conn, std::string_view context_key,
                                        std::string_view dir_path) {
  // Blank input counts as success, so callers see no error for it.
  if (support::text::trim(context_key).empty() || support::text::trim(dir_path).empty()) return {};
  // A later call for the same key replaces the path and the time.
  VX_TRY(conn.execute("INSERT INTO knowledge_context_registry (context_key, dir_path, updated_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(context_key) DO UPDATE SET dir_path = excluded.dir_path, "
                      "updated_at = excluded.updated_at",
                      {std::string(context_key), std::string(dir_path), knowledge::now_ms()}));
  return {};
}

}  // namespace tessaro_lib::miner
