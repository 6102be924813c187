/*
 * Translates legacy exclusion rules into a scope, a match kind and a tidied pattern, and fills in
 * missing scoped path keys. The rule functions work on text alone, while the backfill alternates
 * between reading a batch and committing its keys until no row is left or a pass changes nothing.
 */
#include "database/exclusion_patterns.h"

#include <vector>

#include "utils/path_keys.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::db_ops {

namespace sql = support::sqlite;

ExclusionTarget legacy_exclusion_target(std::string_view pattern, std::string_view type) {
  if (type == "path") return {"path", "absolute_path"};
  if (type == "ext") return {"file", "extension"};
  if (type == "prefix") return {"file", "prefix"};
  if (type == "name") {
    static constexpr std::string_view kFileNames[] = {".DS_Store",   ".ds_store",  "Thumbs.db",
                                                      "thumbs.db",   "Desktop.ini", "desktop.ini"};
    // The comparison is case-sensitive, so only these spellings count as files; "THUMBS.DB" falls
    // through to the directory rule, as does an unknown type.
    for (auto n : kFileNames)
      if (pattern == n) return {"file", "exact"};
  }
  return {"directory", "exact"};
}

std::string normalize_exclusion_pattern(std::string_view pattern, std::string_view type) {
  if (type == "path") return utils::path_utils::normalize_path_pattern(pattern);
  std::string t(support::text::trim(pattern));
  if (type == "ext") {
    // Only leading dots go: "..tar.gz" becomes "tar.gz", and "..." becomes empty.
    std::size_t i = 0;
    while (i < t.size() && t[i] == '.') ++i;
    return t.substr(i);
  }
  return t;
}

sql::SqlStatus backfill_scoped_path_keys(sql::Connection& conn, std::int64_t dir_id, const std::string& batch_query,
                                         int* batches) {
  struct Row {
    std::int64_t id;
    std::string path;
  };
  for (;;) {
    // The batch is held in memory so that the read has ended before the updates begin.
    std::vector<Row> rows;
    {
      VX_TRY_ASSIGN(auto st, conn.prepare_cached(batch_query));
      auto b = st->bind_all({dir_id});
      if (!b) return b;
      for (;;) {
        VX_TRY_ASSIGN(auto r, st->step());
        if (!r) break;
        VX_TRY_ASSIGN(auto id, st->get_i64(0));
        VX_TRY_ASSIGN(auto path, st->get_text(1));
        rows.push_back({id, std::move(path)});
      }
    }
    if (rows.empty()) return {};
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Deferred));
    std::int64_t updated = 0;
    for (const auto& row : rows) {
      // Repeating the path and the NULL test skips a row that was changed since it was read,
      // instead of storing a key for its old path.
      VX_TRY_ASSIGN(auto up,
                    conn.prepare_cached("UPDATE files SET scoped_path_key = ?1\n"
                                        "                 WHERE id = ?2 AND path = ?3 AND scoped_path_key IS NULL"));
      VX_TRY_ASSIGN(auto n, up->execute({normalize_path_key(row.path), row.id, row.path}));
      updated += n;
    }
    auto c = tx.commit();
    if (!c) return c;
    if (batches) ++*batches;
    // Rows that keep failing to match would be read again forever.
    if (updated == 0) return {};
  }
}

}  // namespace tessaro_lib::db_ops
