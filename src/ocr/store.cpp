/*
 * Carries a file's full-text task through a projection, the native text with recognised text
 * inserted, and back to its native state. requeue_projection saves the task's columns as JSON and
 * queues it; stage_projection builds the text and records its digest and epoch as staged.
 * settle_projection_commit then checks the index, restores the saved columns and turns the staged
 * digest into the published one. Readers go the other way, using the map stored for a text's
 * digest to recover the native text. Summary counts are cached in the process, and a small
 * notifier wakes a waiting worker after a publication.
 */
#include "ocr/store.h"

#include <condition_variable>
#include <mutex>

#include "ocr/access.h"
#include "ocr/projection.h"
#include "ocr/schema.h"
#include "ocr/settings.h"
#include "ocr/timing/input.h"
#include "records/ocr_projection_store.h"
#include "support/hash.h"

namespace tessaro_lib::ocr::store {

namespace sql = support::sqlite;

// Opens no transaction itself. The statements for one file depend on each other, so a failure
// halfway must be undone by the caller's transaction, as requeue_projection_txn does.
support::Status requeue_projection(sql::Connection& conn, const std::vector<int64_t>& file_ids, int64_t now) {
  for (int64_t id : file_ids) {
    // A task in 'processing' or 'committing' is passed over, so a running claim is not
    // overwritten. A pending one qualifies only where can_analyze is 0. Files that do not qualify
    // are skipped without an error.
    VX_TRY_ASSIGN(bool eligible,
                  sql::query_bool(conn,
                                  "SELECT EXISTS (SELECT 1 FROM files f JOIN ocr_documents o ON o.file_id = f.id "
                                  "JOIN file_fts_tasks t ON t.file_id = f.id WHERE f.id = ?1 AND f.status = 'active' "
                                  "AND (t.status IN ('done', 'failed') OR (t.status = 'pending' AND f.can_analyze = 0)))",
                                  {id}));
    if (!eligible) continue;
    // Must run before the next update, which sets file_version to state_version; after it no unit
    // would look outdated any more.
    VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1 AND EXISTS (SELECT 1 FROM ocr_documents o JOIN "
                        "files f ON f.id = o.file_id WHERE o.file_id = ?1 AND o.file_version <> f.state_version)",
                        {id}));
    // A task that is already a projection keeps the state saved earlier; saving again would record
    // the projection's own 'pending' as the native status. SQLite evaluates the right-hand sides
    // on the old row, so the status CASE still compares the previous file_version although the
    // same statement replaces it. search_epoch -1 withdraws the mark that
    // publish_staged_projection sets.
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
    // Follows the snapshot above, because it overwrites the status and source saved there.
    // Clearing claim_id also shuts out a former holder: settle_projection_task compares it with
    // the caller's claim, and NULL equals nothing.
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

support::Status requeue_projection_txn(sql::Connection& conn, const std::vector<int64_t>& file_ids, int64_t now) {
  // Immediate takes the write lock at the start, so no other writer can change a task between the
  // eligibility query and the updates that rely on it.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(requeue_projection(conn, file_ids, now));
  return tx.commit();
}

// Ends a claimed projection task and returns the number of rows changed. The answer is 0, with
// nothing written, when the claim or attempt no longer matches, the task is not in progress, or no
// native state was saved. It needs a surrounding transaction, since it writes two tables.
sql::SqlResult<int64_t> settle_projection_task(sql::Connection& conn, int64_t file_id, const std::string& claim_id,
                                               int64_t attempt_id, const std::optional<std::string>& projection_error) {
// The macros build SQL by joining string literals: VX_RESTORE("hash") becomes hash = CASE WHEN
// dirty = 1 THEN hash ELSE the JSON value at $.hash END. The JSON keys written by
// requeue_projection must therefore equal the column names; a missing key would restore NULL.
#define VX_SAVED(k) "json_extract((SELECT native_state_json FROM ocr_documents WHERE file_id = ?1), '$." k "')"
#define VX_RESTORE(col) col " = CASE WHEN dirty = 1 THEN " col " ELSE " VX_SAVED(col) " END"
  // With dirty 0 a saved 'done' comes back as 'done'. With dirty 1 the task goes to 'pending' and
  // the listed columns stay as they are, since the file needs another run. Setting dirty to 0 in
  // the same statement does not disturb the CASEs, which read the old row.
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
  // The snapshot is dropped only after the update above has read it, and also when a dirty task
  // was sent back to pending. A null projection_error clears an earlier message.
  if (restored > 0)
    VX_TRY(conn.execute("UPDATE ocr_documents SET native_state_json = NULL, projection_error = ?2 WHERE file_id = ?1 "
                        "AND native_state_json IS NOT NULL",
                        {file_id, projection_error}));
  return restored;
}

support::Status fail_projection(sql::Connection& conn, int64_t file_id, const std::string& claim_id,
                                int64_t attempt_id, const std::string& projection_error) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  // The row count is not looked at: when the claim has been lost, nothing changes and the call
  // still succeeds.
  VX_TRY(settle_projection_task(conn, file_id, claim_id, attempt_id, projection_error));
  return tx.commit();
}

support::Status requeue_unpublished_projection(sql::Connection& conn, std::int64_t file_id) {
  // Moves the file from projection 2 back to 1 unless its text is published under the current
  // epoch or a saved native state shows that a projection task is still outstanding. Other
  // projection values are left alone.
  VX_TRY(conn.execute("UPDATE ocr_work SET projection = 1 WHERE file_id = ?1 AND projection = 2 AND NOT EXISTS "
                      "(SELECT 1 FROM ocr_documents o, ocr_settings k WHERE o.file_id = ?1 AND k.id = 1 AND "
                      "(o.search_epoch = k.epoch OR o.native_state_json IS NOT NULL))",
                      {file_id}));
  return {};
}

support::Result<bool> settle_projection_commit(const CommitServices& services, const CommittedProjection& task,
                                               const std::string& indexed_sha256) {
  // What the index holds now must be what was indexed; read before a connection is taken.
  if (!services.stored || !services.with_connection || !services.claim_holds)
    return support::err("projection commit services missing");
  // An error means that a service or the database failed; false means that the commit no longer
  // applies, because the index holds nothing or another text, the claim is gone or the staging has
  // changed.
  VX_TRY_ASSIGN(auto held, services.stored(task.file_id));
  if (!held || support::hash::sha256_hex(*held) != indexed_sha256) return false;
  bool published = false;
  VX_TRY(services.with_connection([&](sql::Connection& conn) -> support::Status {
    // Every early return rolls the transaction back with the guard.
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    // Claim and staging are checked inside the write transaction, so they still hold when the rows
    // below are written.
    VX_TRY_ASSIGN(bool holds, services.claim_holds(conn, task));
    if (!holds) return {};
    VX_TRY_ASSIGN(bool current,
                  staged_projection_current(conn, task.file_id, task.file_version, task.epoch, indexed_sha256));
    if (!current) return {};
    // Has to precede publishing: publish_staged_projection accepts only a document whose
    // native_state_json is NULL and a task that is 'done' or 'failed', and this call brings about
    // both from the saved state.
    VX_TRY(settle_projection_task(conn, task.file_id, task.claim_id, task.attempt_id, std::nullopt));
    VX_TRY(publish_staged_projection(conn, task.file_id, task.epoch, indexed_sha256));
    VX_TRY(tx.commit());
    published = true;
    return {};
  }));
  // Comes after the commit and after with_connection has returned, so that a woken worker finds
  // the published rows.
  if (published) runtime::notify_work_available();
  return published;
}

// Turns the staged digest into the search digest, or answers false if epoch, digest, task status
// or file version do not fit. A second call with the same arguments finds staged_digest NULL and
// changes nothing. search_digest receives the old staged_digest although the same statement clears
// it.
support::Result<bool> publish_staged_projection(sql::Connection& conn, std::int64_t file_id, std::int64_t epoch,
                                                const std::string& digest) {
  VX_TRY_ASSIGN(std::int64_t n,
                conn.execute("UPDATE ocr_documents SET search_epoch = ?2, search_digest = staged_digest, staged_digest = "
                             "NULL, staged_epoch = NULL, projection_error = NULL WHERE file_id = ?1 AND staged_epoch = ?2 "
                             "AND staged_digest = ?3 AND native_state_json IS NULL AND EXISTS (SELECT 1 FROM "
                             "file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 AND t.status IN "
                             "('done', 'failed') AND f.state_version = ocr_documents.file_version)",
                             {file_id, epoch, digest}));
  return n == 1;
}

support::Result<std::optional<records::ProjectionMap>> load_projection_map(sql::Connection& conn, std::int64_t file_id,
                                                                           const std::string& projected_sha256) {
  return records::find_projection_map(conn, file_id, projected_sha256);
}

support::Result<std::string> strip_projection(sql::Connection& conn, std::int64_t file_id, std::string stored_text) {
  // The map is looked up by the digest of the exact text, so a text that differs by one byte finds
  // none.
  VX_TRY_ASSIGN(auto map, load_projection_map(conn, file_id, support::hash::sha256_hex(stored_text)));
  if (!map) {
    // A text of a file that never had a map is native already; a projection without its map is not.
    VX_TRY_ASSIGN(bool any, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_projections WHERE file_id = ?1)",
                                            {file_id}));
    if (any) return support::err("OCR_PROJECTION_VERSION_MISMATCH");
    return stored_text;
  }
  // No ranges means that nothing was inserted, so the text is already the native one.
  if (map->ranges.empty()) return stored_text;
  return records::recover_base_text(stored_text, *map);
}

// Decides whether a reader gets the text with or without its insertions. A file without an OCR
// document gets the stored text unchanged. The LEFT JOIN gives an empty class when the file's
// present version has no assessment under the current rules.
support::Result<std::string> visible_text(sql::Connection& conn, std::uint32_t file_id, std::string stored_text) {
  auto cls = sql::connection_query_row<std::optional<std::int64_t>>(
      conn,
      "SELECT a.class FROM ocr_documents o JOIN files f ON f.id = o.file_id LEFT JOIN ocr_assessments a ON "
      "a.file_id = o.file_id AND a.file_version = f.state_version AND a.rule_version = ?2 WHERE o.file_id = ?1",
      {std::int64_t(file_id), std::int64_t(schema::kAssessmentRuleVersion)},
      [](const sql::Statement& st) { return st.get_opt_i64(0); });
  if (!cls) {
    if (cls.error_info().is_no_rows()) return stored_text;
    return std::move(cls).take_error();
  }
  VX_TRY_ASSIGN(auto sw, settings::load(conn));
  // Class 1 or 2 with the switch on shows the full text. An empty class equals neither number, so
  // it is stripped like the others, as is everything while the switch is off.
  if (sw.enabled && (*cls == 1 || *cls == 2)) return stored_text;
  return strip_projection(conn, file_id, std::move(stored_text));
}

support::Result<bool> has_document(sql::Connection& conn, std::int64_t file_id) {
  return sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_documents WHERE file_id = ?1)", {file_id});
}

sql::SqlResult<UnitRow> read_unit_row(const sql::Statement& st) {
  VX_TRY_ASSIGN(auto cols, (sql::read_columns<std::string, std::int64_t, std::string>(st)));
  auto& [source, anchor, blocks] = cols;
  // Checked before narrowing: 4294967296 would otherwise wrap to anchor 0 and put the text in the
  // wrong place.
  if (anchor < 0 || anchor > std::int64_t(UINT32_MAX))
    return sql::DbError::of(sql::DbError::Kind::OutOfRange,
                            "Integer " + std::to_string(anchor) + " out of range at index 1");
  return UnitRow{std::move(source), std::uint32_t(anchor), std::move(blocks)};
}

support::Result<std::string> file_extension(sql::Connection& conn, std::int64_t file_id) {
  return sql::query_text(conn, "SELECT lower(extension) FROM files WHERE id = ?1", {file_id});
}

support::Result<std::string> native_task_status(sql::Connection& conn, std::int64_t file_id) {
  // While a projection is outstanding the task row shows the projection's status, so the saved one
  // takes precedence; without a snapshot json_extract yields NULL and the row's own status is
  // used.
  return sql::query_text(conn,
                         "SELECT COALESCE(json_extract(o.native_state_json, '$.status'), t.status) FROM ocr_documents o "
                         "JOIN file_fts_tasks t ON t.file_id = o.file_id WHERE o.file_id = ?1",
                         {file_id});
}

sql::SqlResult<bool> source_class_matches(sql::Connection& conn, std::int64_t file_id, int cls) {
  return sql::query_bool(conn, "SELECT source_class = ?2 FROM ocr_documents WHERE file_id = ?1",
                         {file_id, std::int64_t(cls)});
}

support::Result<std::optional<int>> assessment_class(sql::Connection& conn, std::int64_t file_id,
                                                     std::int64_t file_version) {
  auto cls = sql::query_i64(conn,
                            "SELECT class FROM ocr_assessments WHERE file_id = ?1 AND file_version = ?2 AND "
                            "rule_version = ?3",
                            {file_id, file_version, std::int64_t(schema::kAssessmentRuleVersion)});
  // A missing assessment is an ordinary answer, an empty optional, which staging_class takes as
  // the cue to make one. Other database errors are passed on.
  if (cls) return std::optional<int>(int(*cls));
  if (cls.error_info().is_no_rows()) return std::optional<int>();
  return std::move(cls).take_error();
}

// False as soon as the task is marked dirty, the file version moves on, or a later staging has
// replaced the epoch or digest.
support::Result<bool> staged_projection_current(sql::Connection& conn, std::int64_t file_id,
                                                std::int64_t file_version, std::int64_t epoch,
                                                const std::string& digest) {
  return sql::query_bool(conn,
                         "SELECT EXISTS (SELECT 1 FROM ocr_documents o JOIN file_fts_tasks t ON t.file_id = o.file_id "
                         "WHERE o.file_id = ?1 AND o.file_version = ?2 AND t.dirty = 0 AND o.staged_epoch = ?3 AND "
                         "o.staged_digest = ?4)",
                         {file_id, file_version, epoch, digest});
}

support::Status invalidate_result(sql::Connection& conn, std::int64_t file_id, std::int64_t file_version) {
  // Class 0 makes source_class_matches fail for a file assessed with another class, so
  // stage_projection leaves the old units out. The version condition keeps a document that has
  // moved to another version untouched.
  VX_TRY(conn.execute("UPDATE ocr_documents SET source_class = 0, retry_requested = 1 WHERE file_id = ?1 AND "
                      "file_version = ?2",
                      {file_id, file_version}));
  return {};
}

namespace {

// The class the staged text is judged by: a native text just extracted is assessed (and a stored
// recognition made over another native text is declared stale); a projection task keeps the
// file's assessment, or assesses the file's own text when it has none yet.
support::Result<int> staging_class(sql::Connection& conn, std::int64_t file_id, std::int64_t file_version,
                                   const std::string& native_text, const std::string& native_digest,
                                   const std::optional<std::string>& base_digest, bool projection_task,
                                   const access::TermProbe& probe) {
  VX_TRY_ASSIGN(auto ext, file_extension(conn, file_id));
  if (!projection_task) {
    VX_TRY_ASSIGN(int cls, access::record_assessment(conn, file_id, file_version, native_text, ext, probe));
    // Without an indexed text there is no base digest to compare, and the stored recognition is
    // left as it is.
    if (base_digest && *base_digest != native_digest)
      VX_TRY(invalidate_result(conn, file_id, file_version));
    return cls;
  }
  VX_TRY_ASSIGN(auto known, assessment_class(conn, file_id, file_version));
  if (known) return *known;
  // Stays empty for an image and for a failed native extraction, so those are assessed as having
  // no text. A native task in any state but 'done' or 'failed' ends in an error, since its text is
  // not settled yet.
  std::string_view own;
  if (!is_image_extension(ext)) {
    VX_TRY_ASSIGN(auto status, native_task_status(conn, file_id));
    if (status == "done") own = native_text;
    else if (status != "failed") return support::err("OCR_NATIVE_BODY_PENDING");
  }
  return access::record_assessment(conn, file_id, file_version, own, ext, probe);
}

}  // namespace

// Builds the text to index and records it as staged; it becomes the published one only through
// settle_projection_commit. A file without an OCR document gets its native text back with no
// epoch, and nothing is written. The many writes need the caller's transaction.
support::Result<StagedText> stage_projection(sql::Connection& conn, std::int64_t file_id, std::int64_t file_version,
                                             std::string native_text, const std::optional<std::string>& stored,
                                             bool projection_task, const std::function<bool(std::string_view)>& probe) {
  struct Doc {
    std::int64_t file_version;
    bool current;
  };
  auto doc = sql::connection_query_row<Doc>(
      conn,
      "SELECT o.file_version, o.processing_version = s.processing_version FROM ocr_documents o, ocr_schedule s "
      "WHERE s.id = 1 AND o.file_id = ?1",
      {file_id}, [](const sql::Statement& st) { return sql::read_row<Doc, std::int64_t, bool>(st); });
  if (!doc) {
    if (doc.error_info().is_no_rows()) return StagedText{std::move(native_text), std::nullopt};
    return std::move(doc).take_error();
  }
  VX_TRY_ASSIGN(auto sw, settings::load(conn));
  // The native text under what the index holds now; only that text's map is still needed.
  std::optional<std::string> base_digest;
  if (stored) {
    VX_TRY_ASSIGN(auto held, load_projection_map(conn, file_id, support::hash::sha256_hex(*stored)));
    if (held) VX_TRY(records::remove_other_projection_maps(conn, file_id, held->projected_sha256));
    // If the index holds P, projected from native text N, this is the digest of N. Without a map
    // the stored text itself counts as native.
    base_digest = held ? held->base_sha256 : support::hash::sha256_hex(*stored);
  }
  // The native text is recorded by its identity map, so it can be told apart later.
  const auto identity = records::identity_projection_map(native_text);
  VX_TRY_ASSIGN(auto known, load_projection_map(conn, file_id, identity.projected_sha256));
  if (!known) VX_TRY(records::store_projection_map(conn, file_id, file_version, identity));
  if (doc->file_version != file_version) {
    // The recognition belongs to an older version of the file: it is recognised again.
    VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1", {file_id}));
    VX_TRY(conn.execute("UPDATE ocr_documents SET file_version = ?2, status = 'not_started', total_units = 0, "
                        "error = NULL, source_class = 0 WHERE file_id = ?1",
                        {file_id, file_version}));
  }
  // Works on native_text, so it must come before project_text, which takes that string by move.
  VX_TRY_ASSIGN(int cls, staging_class(conn, file_id, file_version, native_text, identity.projected_sha256, base_digest,
                                       projection_task, probe));
  // Recognised under another class than the file's current one: left out (it is recognised again).
  VX_TRY_ASSIGN(bool class_matches, source_class_matches(conn, file_id, cls));
  std::vector<projection::OcrInsertion> units;
  // doc still holds the version read at the start, so a file whose version was just updated fails
  // this test too. When any condition fails, units stays empty and the native text is staged
  // without insertions.
  if (sw.enabled && doc->file_version == file_version && doc->current && class_matches) {
    VX_TRY_ASSIGN(auto rows, sql::query_all<UnitRow>(conn,
                                                      "SELECT source_id, anchor, blocks_json FROM ocr_units WHERE "
                                                      "file_id = ?1 AND error IS NULL ORDER BY position",
                                                      {file_id}, read_unit_row));
    for (auto& [source, anchor, blocks_json] : rows) {
      VX_TRY_ASSIGN(auto blocks, records::read_ocr_blocks(blocks_json));
      projection::OcrInsertion ins{std::move(source), anchor, {}};
      // The newline goes between blocks only: "A" and "B" give "A\nB", and a single block stays as
      // it is.
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) ins.text += '\n';
        ins.text += blocks[i].text;
      }
      units.push_back(std::move(ins));
    }
  }
  VX_TRY_ASSIGN(auto projected, projection::project_text(std::move(native_text), std::move(units), kProjectionByteLimit));
  VX_TRY(records::store_projection_map(conn, file_id, file_version, projected.map));
  // The epoch is the one loaded with the switch above, so text and epoch belong to the same
  // setting. settle_projection_commit later compares both values with what was indexed.
  VX_TRY(conn.execute(
      "UPDATE ocr_documents SET staged_epoch = ?2, staged_digest = ?3, projection_truncated = ?4 WHERE file_id = ?1",
      {file_id, sw.epoch, projected.map.projected_sha256, std::int64_t(projected.truncated ? 1 : 0)}));
  return StagedText{std::move(projected.text), sw.epoch};
}

// Returns the native text beneath the stored one. An empty optional means the text is unknown,
// which differs from an empty string, a text known to have no content.
support::Result<std::optional<std::string>> native_text_for_file(sql::Connection& conn, std::int64_t file_id,
                                                                 std::optional<std::string> stored,
                                                                 bool projection_task) {
  if (stored) {
    VX_TRY_ASSIGN(bool has_doc, has_document(conn, file_id));
    // Without an OCR document nothing was inserted, and no projection map exists to strip by.
    if (!has_doc) return stored;
    VX_TRY_ASSIGN(auto native, strip_projection(conn, file_id, std::move(*stored)));
    return std::optional<std::string>(std::move(native));
  }
  if (!projection_task) return std::optional<std::string>();
  // A projection task with nothing stored gets the empty string only where native_empty says that
  // the file has no native text.
  VX_TRY_ASSIGN(bool empty, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_documents WHERE file_id = ?1 AND "
                                                  "native_empty = 1)",
                                            {file_id}));
  return empty ? std::optional<std::string>(std::string()) : std::optional<std::string>();
}

support::Status request_retry(sql::Connection& conn, std::int64_t file_id) {
  // Documents in other states match no row, and the call still succeeds.
  VX_TRY(conn.execute(
      "UPDATE ocr_documents SET retry_requested = 1, error = NULL WHERE file_id = ?1 AND status IN ('failed', 'partial')",
      {file_id}));
  return {};
}

support::Result<DocumentCounts> document_counts(sql::Connection& conn) {
  // An aggregate without GROUP BY returns one row even for an empty table, so the answer is then
  // three zeros. Columns go to DocumentCounts by position, so their order matters.
  return sql::connection_query_row<DocumentCounts>(
      conn,
      "SELECT count(*) FILTER (WHERE status = 'success'), count(*) FILTER (WHERE status = 'partial'), "
      "count(*) FILTER (WHERE status = 'failed') FROM ocr_documents",
      {}, [](const sql::Statement& st) {
        return sql::read_row<DocumentCounts, std::int64_t, std::int64_t, std::int64_t>(st);
      });
}

support::Result<SummaryCounts> SummaryCache::counts(sql::Connection& conn, std::int64_t epoch,
                                                    std::chrono::steady_clock::time_point now) {
  // Read before counting: if the revision rises in between, the entry carries the older number and
  // a later call recounts once the entry is a second old.
  VX_TRY_ASSIGN(std::int64_t revision, sql::query_i64(conn, "SELECT revision FROM ocr_schedule WHERE id = 1"));
  // Held across the counting statements, so that concurrent summaries compute once.
  std::lock_guard g(mu_);
  // A new epoch forces a recount. Otherwise an entry serves while the revision is unchanged or for
  // under a second: after a change from 7 to 8, a call at 400 ms gets the old counts and one at
  // 1200 ms recounts.
  if (entry_ && entry_->epoch == epoch && (entry_->revision == revision || now - entry_->at < std::chrono::seconds(1)))
    return entry_->counts;
  SummaryCounts c;
  VX_TRY_ASSIGN(c.failed_projection, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_work WHERE projection = 3)"));
  // Adds one while projection_complete is 0, so three waiting files and an unfinished schedule
  // give 4.
  VX_TRY_ASSIGN(c.pending_search_updates,
                sql::query_i64(conn, "SELECT (SELECT count(*) FROM ocr_work WHERE projection IN (1, 2)) + (SELECT CASE "
                                     "WHEN projection_complete = 0 THEN 1 ELSE 0 END FROM ocr_schedule WHERE id = 1)"));
  VX_TRY_ASSIGN(c.documents, document_counts(conn));
  // Reached only when all the queries succeeded, so a failure leaves the previous entry in place.
  entry_ = Entry{now, revision, epoch, c};
  return c;
}

SummaryCache& summary_cache() {
  static SummaryCache cache;
  return cache;
}

}  // namespace tessaro_lib::ocr::store

namespace tessaro_lib::ocr::runtime {

namespace {
// The flag remembers a notification that comes while nobody waits. Several of them before the next
// wait merge into one wake-up, so a worker should look for all waiting work, not one item per
// wake-up.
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
  // Signalled after the lock is released, so that the woken thread need not wait for it.
  n.cv.notify_one();
}

bool wait_for_work(std::chrono::milliseconds timeout) {
  auto& n = notifier();
  std::unique_lock lk(n.mu);
  // The predicate returns at once when a notification is already pending and ignores spurious
  // wake-ups; after a timeout the result is false.
  bool woken = n.cv.wait_for(lk, timeout, [&] { return n.pending; });
  // Cleared under the same lock, so one waiter uses up the notification and one sent later is kept
  // for the next wait.
  n.pending = false;
  return woken;
}

}  // namespace tessaro_lib::ocr::runtime
