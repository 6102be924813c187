/*
 * Runs small SQL statements for callers that already hold a connection, and hands database errors
 * back unchanged. The execute helpers differ just in how the parameters arrive, while the query
 * helpers carry fixed SQL and turn the result into a number, a text or a small struct. No state is
 * kept between calls. The full-text queries divide tasks by their own status and that of their
 * file, so the meaning of the counts lies in the SQL conditions.
 */
#include "db_ops/sql_helpers.h"

namespace tessaro_lib::db_ops {

using sql::Connection;
using sql::Statement;

// The comma goes before each mark but the first, so 3 gives "?,?,?" and 0 gives an empty string.
std::string sql_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

sql::SqlResult<std::int64_t> db_execute(Connection& c, std::string_view q, const sql::Params& params) {
  return c.execute(q, params);
}

// Copies the view into an owned string, which becomes the statement's single parameter.
sql::SqlResult<std::int64_t> db_execute_text(Connection& c, std::string_view q, std::string_view text) {
  return c.execute(q, {std::string(text)});
}

sql::SqlResult<std::int64_t> db_execute_values(Connection& c, std::string_view q, const std::vector<sql::Value>& values) {
  return c.execute(q, values);
}

sql::SqlResult<std::int64_t> db_delete_scan_directory(Connection& c, std::int64_t dir_id) {
  return c.execute("DELETE FROM scan_directories WHERE id = ?", {dir_id});
}

// With several matching jobs the lowest job id wins, so the answer is stable between calls. Jobs
// of disabled directories are passed over.
sql::SqlResult<std::string> db_query_running_resync_path(Connection& c) {
  return sql::query_text(c,
                         "SELECT j.normalized_path FROM scan_jobs j JOIN scan_directories d ON d.id=j.dir_id\n"
                         "            WHERE d.enabled=1 AND j.kind='scoped_subtree_resync' AND j.status='running' "
                         "ORDER BY j.id LIMIT 1");
}

// Splits active tasks into two groups that cannot overlap. Text work is a processing task that is
// clean, analyzable and not from 'ocr_projection', and has seen the file's current version; search
// work is a committing task or a processing one from 'ocr_projection'. A text task that observed
// version 4 of a file now at 5 counts in neither.
sql::SqlResult<ActiveFtsWork> db_query_active_fts_work(Connection& c) {
  static constexpr const char* kSql =
      "WITH active AS (\n SELECT f.id, t.status='processing' AND f.can_analyze\n"
      "    AND COALESCE(t.source,'')<>'ocr_projection'\n    AND t.observed_file_state_version=f.state_version\n"
      "    AND NOT COALESCE(t.dirty,0) AS text_active,\n"
      " t.status='committing' OR (t.status='processing' AND t.source='ocr_projection') AS search_active\n"
      " FROM file_fts_tasks t CROSS JOIN files f ON f.id=t.file_id\n"
      " WHERE t.status IN ('processing','committing') AND f.status='active'\n), totals AS (\n"
      " SELECT COUNT(*) FILTER (WHERE text_active) AS text_count,\n MIN(id) FILTER (WHERE text_active) AS text_id,\n"
      " COUNT(*) FILTER (WHERE search_active) AS search_count,\n"
      " MIN(id) FILTER (WHERE search_active) AS search_id\n FROM active\n)\n"
      "SELECT text_count,(SELECT filename FROM files WHERE id=text_id),\n"
      "       search_count,(SELECT filename FROM files WHERE id=search_id) FROM totals";
  // The totals are an aggregate without GROUP BY, so one row comes back even with no tasks. MIN is
  // then null and the file names stay empty, which is why they are read as optional. The column
  // indexes follow the SELECT order.
  return sql::connection_query_row<ActiveFtsWork>(c, kSql, {}, [](Statement& s) -> sql::SqlResult<ActiveFtsWork> {
    ActiveFtsWork w;
    VX_TRY_ASSIGN(auto a, s.get_i64(0));
    VX_TRY_ASSIGN(auto b, s.get_opt_text(1));
    VX_TRY_ASSIGN(auto cc, s.get_i64(2));
    VX_TRY_ASSIGN(auto d, s.get_opt_text(3));
    w.text_count = a;
    w.text_file = std::move(b);
    w.search_count = cc;
    w.search_file = std::move(d);
    return w;
  });
}

// Adds queued or running deletes to commits whose file is already marked deleted. The two parts
// need different task statuses, so no task is counted twice.
sql::SqlResult<std::int64_t> db_query_pending_fts_deletes(Connection& c) {
  return sql::query_i64(c,
                        "SELECT (SELECT COUNT(*) FROM file_fts_tasks\n"
                        "                 WHERE status IN ('pending_delete', 'processing_delete'))\n"
                        "              + (SELECT COUNT(*) FROM file_fts_tasks t CROSS JOIN files f ON f.id=t.file_id\n"
                        "                 WHERE t.status='committing' AND f.status='deleted')");
}

sql::SqlResult<std::int64_t> db_count_file_type_tags(Connection& c) {
  return sql::query_i64(c, "SELECT COUNT(*) FROM tags WHERE tag_category = 'file_type'");
}

sql::SqlResult<std::int64_t> db_count_extension_registry(Connection& c) {
  return sql::query_i64(c, "SELECT COUNT(*) FROM extension_registry");
}

// The same filter as the "dir" reset in reset_default_scan_exclusions; the extension count below
// matches its "ext" reset. Keep each pair in step.
sql::SqlResult<std::int64_t> db_count_default_directory_exclusions(Connection& c) {
  return sql::query_i64(c,
                        "SELECT COUNT(*) FROM scan_exclusions\n             WHERE source = 'default'\n"
                        "               AND scope IN ('directory', 'path')");
}

sql::SqlResult<std::int64_t> db_count_default_extension_exclusions(Connection& c) {
  return sql::query_i64(c,
                        "SELECT COUNT(*) FROM scan_exclusions\n             WHERE source = 'default'\n"
                        "               AND scope = 'file'\n               AND match_kind = 'extension'");
}

sql::SqlResult<std::int64_t> db_query_file_state_version(Connection& c, std::int64_t file_id) {
  return sql::query_i64(c, "SELECT state_version FROM files WHERE id=?1", {file_id});
}

// The query must take two parameters and give three integer columns. A column that fails to read
// fails the whole call, so a partly filled array is not returned.
sql::SqlResult<std::array<std::int64_t, 3>> db_query_three_integers(Connection& c, std::string_view q,
                                                                    const sql::Value& a, const sql::Value& b) {
  using Out = std::array<std::int64_t, 3>;
  return sql::connection_query_row<Out>(c, q, {a, b}, [](Statement& s) -> sql::SqlResult<Out> {
    Out o{};
    for (int i = 0; i < 3; ++i) {
      VX_TRY_ASSIGN(auto v, s.get_i64(i));
      o[static_cast<std::size_t>(i)] = v;
    }
    return o;
  });
}

}  // namespace tessaro_lib::db_ops
