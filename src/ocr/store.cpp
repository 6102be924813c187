#include "ocr/store.h"

#include <condition_variable>
#include <mutex>

namespace tessaro_lib::ocr::store {

namespace sql = support::sqlite;

support::Status requeue_projection(sql::Connection& conn, const std::vector<int64_t>& file_ids, int64_t now) {
  for (int64_t id : file_ids) {
    VX_TRY_ASSIGN(bool eligible,
                  sql::query_bool(conn,
                                  "SELECT EXISTS (SELECT 1 FROM files f JOIN ocr_documents o ON o.file_id = f.id "
                                  "JOIN file_fts_tasks t ON t.file_id = f.id WHERE f.id = ?1 AND f.status = 'active' "
                                  "AND (t.status IN ('done', 'failed') OR (t.status = 'pending' AND f.can_analyze = 0)))",
                                  {id}));
    if (!eligible) continue;
    VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1 AND EXISTS (SELECT 1 FROM ocr_documents o JOIN "
                        "files f ON f.id = o.file_id WHERE o.file_id = ?1 AND o.file_version <> f.state_version)",
                        {id}));
    VX_TRY(conn.execute(
        "UPDATE ocr_documents SET\n"
        "  native_state_json = CASE WHEN native_state_json IS NOT NULL AND (SELECT source FROM file_fts_tasks\n"
        "      WHERE file_id = ?1) = 'ocr_projection' THEN native_state_json ELSE (SELECT json_object(\n"
        "      'status', t.status, 'source', t.source, 'hash', t.hash, 'content_revision', t.content_revision,\n"
        "      'error', t.error, 'failure_code', t.failure_code, 'failure_state_version', t.failure_state_version,\n"
        "      'failure_incident_id', t.failure_incident_id, 'updated_at', t.updated_at,\n"
        "      'actor_dead_failures', t.actor_dead_failures) FROM file_fts_tasks t WHERE t.file_id = ?1) END,\n"
        "  status = CASE WHEN file_version <> (SELECT state_version FROM files WHERE id = ?1) THEN 'not_started'\n"
        "      ELSE status END,\n"
        "  file_version = (SELECT state_version FROM files WHERE id = ?1), search_epoch = -1,\n"
        "  projection_error = NULL\n"
        "WHERE file_id = ?1",
        {id}));
    VX_TRY(conn.execute(
        "UPDATE file_fts_tasks SET status = 'pending', source = 'ocr_projection', dirty = 0, updated_at = ?2,\n"
        "  observed_file_state_version = (SELECT state_version FROM files WHERE id = ?1), claim_id = NULL,\n"
        "  lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, actor_dead_failures = 0\n"
        "WHERE file_id = ?1",
        {id, now}));
    VX_TRY(conn.execute("UPDATE ocr_work SET projection = 2 WHERE file_id = ?1", {id}));
  }
  return {};
}

support::Status requeue_projection_batch(sql::Connection& conn, const std::vector<int64_t>& file_ids, int64_t now) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(requeue_projection(conn, file_ids, now));
  return tx.commit();
}

sql::SqlResult<int64_t> complete_projection(sql::Connection& conn, int64_t file_id, const std::string& claim_id,
                                            int64_t attempt_id, const std::optional<std::string>& projection_error) {
#define VX_SAVED(k) "json_extract((SELECT native_state_json FROM ocr_documents WHERE file_id = ?1), '$." k "')"
#define VX_RESTORE(col) col " = CASE WHEN dirty = 1 THEN " col " ELSE " VX_SAVED(col) " END"
  VX_TRY_ASSIGN(
      int64_t restored,
      conn.execute(
          "UPDATE file_fts_tasks SET\n"
          "  status = CASE WHEN dirty = 1 THEN 'pending' ELSE " VX_SAVED("status") " END,\n"
          "  " VX_RESTORE("source") ", " VX_RESTORE("hash") ", " VX_RESTORE("content_revision") ",\n"
          "  " VX_RESTORE("error") ", " VX_RESTORE("failure_code") ", " VX_RESTORE("failure_state_version") ",\n"
          "  " VX_RESTORE("failure_incident_id") ", " VX_RESTORE("updated_at") ", " VX_RESTORE("actor_dead_failures") ",\n"
          "  observed_file_state_version = CASE WHEN dirty = 1 THEN COALESCE((SELECT state_version FROM files\n"
          "      WHERE id = ?1), observed_file_state_version) ELSE observed_file_state_version END,\n"
          "  dirty = 0, claim_id = NULL, lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL\n"
          "WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status IN ('processing', 'committing')\n"
          "  AND EXISTS (SELECT 1 FROM ocr_documents WHERE file_id = ?1 AND native_state_json IS NOT NULL)",
          {file_id, claim_id, attempt_id}));
#undef VX_RESTORE
#undef VX_SAVED
  if (restored > 0)
    VX_TRY(conn.execute("UPDATE ocr_documents SET native_state_json = NULL, projection_error = ?2 WHERE file_id = ?1 "
                        "AND native_state_json IS NOT NULL",
                        {file_id, projection_error}));
  return restored;
}

support::Result<std::string> visible_text(sql::Connection&, std::uint32_t, std::string stored_text) {
  return stored_text;
}

}  // namespace tessaro_lib::ocr::store

namespace tessaro_lib::ocr::runtime {

namespace {
struct Notifier {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};
Notifier& notifier() {
  static Notifier n;
  return n;
}
}  // namespace

void notify_work_available() {
  auto& n = notifier();
  {
    std::lock_guard lk(n.mu);
    n.pending = true;
  }
  n.cv.notify_one();
}

bool wait_for_work(std::chrono::milliseconds timeout) {
  auto& n = notifier();
  std::unique_lock lk(n.mu);
  bool woken = n.cv.wait_for(lk, timeout, [&] { return n.pending; });
  n.pending = false;
  return woken;
}

}  // namespace tessaro_lib::ocr::runtime
