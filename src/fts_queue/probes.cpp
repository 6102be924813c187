// How much full-text work is left, and whether there is any: read-only, each statement forced onto the partial index that holds only its candidate rows.
#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"

namespace tessaro_lib::fts_queue {

namespace {
constexpr const char* kNonContentWork =
    "SELECT 1 FROM file_fts_tasks WHERE status IN ('processing', 'pending_delete', 'processing_delete') "
    "UNION ALL SELECT 1 FROM file_fts_tasks t INDEXED BY idx_file_fts_missing_metadata CROSS JOIN files f "
    "ON f.id = t.file_id WHERE t.status IN ('pending', 'done') AND f.status = 'active' AND "
    "(t.metadata_visible_at IS NULL OR t.metadata_visible_state_version IS NULL) "
    "UNION ALL SELECT 1 FROM file_fts_tasks t INDEXED BY idx_file_fts_visible_ocr CROSS JOIN files f "
    "ON f.id = t.file_id WHERE t.status = 'pending' AND f.status = 'active' AND t.source = 'ocr_projection' AND "
    "t.metadata_visible_at IS NOT NULL AND t.metadata_visible_state_version IS NOT NULL";
// The active files' side starts at the first waiting task's file: the tasks are worked through
// in about the order of their files, and from the start it read every file below the ones still
// waiting (81 ms a count at 800,000 files with 60,000 waiting, against 28 ms from there).
constexpr const char* kContentWork =
    "SELECT file_id FROM file_fts_tasks INDEXED BY idx_file_fts_visible_content WHERE status = 'pending' AND "
    "source IS NOT 'ocr_projection' AND metadata_visible_at IS NOT NULL AND metadata_visible_state_version IS "
    "NOT NULL INTERSECT SELECT id FROM files INDEXED BY idx_files_active_analyzable WHERE status = 'active' AND "
    "can_analyze = 1 AND id >= (SELECT MIN(file_id) FROM file_fts_tasks INDEXED BY idx_file_fts_visible_content "
    "WHERE status = 'pending' AND source IS NOT 'ocr_projection' AND metadata_visible_at IS NOT NULL AND "
    "metadata_visible_state_version IS NOT NULL) ORDER BY 1";

// A setting text as a positive signed decimal.
bool positive_decimal(const std::string& text) {
  auto v = detail::parse_i64_strict(text);
  return v && *v > 0;
}

Result<bool> any_row(sql::Connection& conn, const std::string& q) {
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(q + " LIMIT 1"));
  return st->step();
}
}  // namespace

Result<FtsQueueCounts> pending_work_counts_on(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
  FtsQueueCounts c;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(std::string("SELECT (SELECT COUNT(*) FROM (") + kNonContentWork +
                                               ")) + (SELECT COUNT(*) FROM (" + kContentWork +
                                               ")) + (SELECT COUNT(*) FROM file_fts_tasks WHERE ?1 AND status = "
                                               "'committing')"));
    VX_TRY(st->bind_all({0}));
    VX_TRY_ASSIGN(bool row, st->step());
    if (!row) return support::sqlite::DbError::of(support::DbKind::NoRows, "");
    VX_TRY_ASSIGN(c.pending_work, st->get_i64(0));
  }
  VX_TRY_ASSIGN(c.total_tasks, sql::query_i64(conn, "SELECT COUNT(*) FROM file_fts_tasks"));
  auto setting = sql::query_text(conn, "SELECT value FROM settings WHERE key = 'current_dict_version'");
  if (setting)
    c.dict_version_set = positive_decimal(*setting);
  else if (!setting.error_info().is_no_rows())
    return std::move(setting).take_error();
  VX_TRY(tx.commit());
  return c;
}

Result<bool> has_pending_work_on(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
  VX_TRY_ASSIGN(bool found, any_row(conn, kNonContentWork));
  if (!found) {
    VX_TRY_ASSIGN(found, any_row(conn, kContentWork));
  }
  VX_TRY(tx.commit());
  return found;
}

Result<FtsQueueCounts> pending_work_counts() {
  // The counts join every waiting task to its file.
  VX_TRY_ASSIGN(auto conn, database::open_unmapped_connection());
  return pending_work_counts_on(conn);
}

Result<bool> has_pending_work() {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  return has_pending_work_on(pooled.get());
}

}  // namespace tessaro_lib::fts_queue
