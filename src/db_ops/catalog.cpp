/*
 * Runs fixed SQL on the caller's connection and returns plain values, with no state of its own.
 * The functions are independent and differ mainly in how they treat failure: the registry listing
 * hides it, the tag listing reports a failing query but drops a bad row, and the rest hand errors
 * back.
 */
#include "db_ops/catalog.h"

namespace tessaro_lib::db_ops {

namespace sql = support::sqlite;

Result<std::int64_t> count_files(sql::Connection& conn) { return sql::query_i64(conn, "SELECT count(*) FROM files WHERE status='active'"); }

Status clear_ai_results(sql::Connection& conn) {
  // The UPDATE has no status filter, so inactive files lose their summaries too. If it fails, the
  // DELETE does not run and the queue stays as it was.
  VX_TRY(conn.execute("UPDATE files SET summary = NULL, keywords = NULL"));
  VX_TRY(conn.execute("DELETE FROM ai_tasks"));
  return {};
}

std::vector<std::pair<std::string, std::string>> extension_registry_rows(sql::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = conn.prepare("SELECT semantic_tag, ext FROM extension_registry");
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto tag = st->get_text(0);
    auto ext = st->get_text(1);
    if (!tag || !ext) continue;
    out.emplace_back(std::move(tag).value(), std::move(ext).value());
  }
  return out;
}

Result<std::vector<CategoryTag>> category_tags(sql::Connection& conn) {
  // The id breaks ties between equal priorities, which keeps the order the same from call to call.
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(
                             "SELECT id, name, parent_id, i18n_key FROM tags WHERE tag_category IN ('file_type', "
                             "'time_filter') ORDER BY priority DESC, id"));
  std::vector<CategoryTag> out;
  for (;;) {
    VX_TRY_ASSIGN(bool more, st->step());
    if (!more) break;
    // A tag row that cannot be read is left out of the tree; the others still show.
    auto row = sql::read_row<CategoryTag, std::int64_t, std::string, std::optional<std::int64_t>,
                             std::optional<std::string>>(*st);
    if (row) out.push_back(std::move(row).value());
  }
  return out;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> active_file_counts_by_tag(sql::Connection& conn) {
  // The inner join gives no row for a tag without active files, so a missing id means zero.
  return sql::query_all<std::pair<std::int64_t, std::int64_t>>(
      conn,
      "SELECT ft.tag_id, COUNT(*) FROM file_tags ft JOIN files f ON f.id = ft.file_id WHERE f.status = 'active' "
      "GROUP BY ft.tag_id",
      {}, [](sql::Statement& st) {
        return sql::read_row<std::pair<std::int64_t, std::int64_t>, std::int64_t, std::int64_t>(st);
      });
}

}  // namespace tessaro_lib::db_ops
