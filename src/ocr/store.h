// The OCR store's hand-off of a file's full-text task to the projection of its recognised text:
// queueing the projection (the task's native state saved in the OCR document) and restoring
// that state when the projection settles.
#pragma once

#include <chrono>
#include <mutex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/ocr.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::ocr::store {

// Queues each file's task for the projection, in the caller's transaction. Files that are not
// active, have no OCR document or whose task is not settled are skipped.
support::Status requeue_projection(support::sqlite::Connection& conn, const std::vector<int64_t>& file_ids,
                                   int64_t now);
// The same in its own IMMEDIATE transaction; any failure rolls the whole list back.
support::Status requeue_projection_txn(support::sqlite::Connection& conn, const std::vector<int64_t>& file_ids,
                                         int64_t now);
// Ends the handoff of a claimed projection task in the caller's transaction: the task gets its
// saved native state back (a dirty task goes back to pending instead), its claim is cleared, and
// the snapshot gives way to `projection_error`. Only under the same claim and attempt while the
// task is processing or committing. Returns the tasks restored (0 or 1).
support::sqlite::SqlResult<int64_t> settle_projection_task(support::sqlite::Connection& conn, int64_t file_id,
                                                           const std::string& claim_id, int64_t attempt_id,
                                                           const std::optional<std::string>& projection_error);
// The same with the error recorded, in its own IMMEDIATE transaction.
support::Status fail_projection(support::sqlite::Connection& conn, int64_t file_id, const std::string& claim_id,
                                int64_t attempt_id, const std::string& projection_error);
// A projection task whose handoff ended without its publication: the projection is needed again,
// unless it is published under the current epoch, instead of counting as in flight for good.
support::Status requeue_unpublished_projection(support::sqlite::Connection& conn, std::int64_t file_id);
// The text the full-text index holds for a file as it is stored (recognised insertions included):
// an empty text for a document without content, none without a document.
using StoredText = std::function<support::Result<std::optional<std::string>>(std::int64_t file_id)>;
// Lends one pooled connection for the length of a call.
using LendConnection =
    std::function<support::Status(const std::function<support::Status(support::sqlite::Connection&)>&)>;
// A committed projection task as its handoff is ended: its claim, the file version it was indexed
// at and the OCR epoch its text was staged under.
struct CommittedProjection {
  std::int64_t file_id = 0;
  std::string claim_id;
  std::int64_t attempt_id = 0;
  std::int64_t file_version = 0;
  std::int64_t epoch = 0;
};
// What the commit settlement needs beside the database: the full-text side's check that the
// task is still held by its claim at its file version (and the OCR epoch unchanged).
struct CommitServices {
  LendConnection with_connection;
  StoredText stored;
  std::function<support::Result<bool>(support::sqlite::Connection&, const CommittedProjection&)> claim_holds;
};
// After the index committed a projection task's text: when the index holds exactly that text
// (`indexed_sha256`), the claim still holds and the document is staged under the epoch with that
// digest while the task is clean, ends the handoff and publishes the projection in one IMMEDIATE
// transaction on a connection of its own. False, or a failure, changes nothing.
support::Result<bool> settle_projection_commit(const CommitServices& services, const CommittedProjection& task,
                                               const std::string& indexed_sha256);
// Publishes the document's projection staged under `epoch` with `digest`, once its handoff ended
// and the file's task settled at the document's version; true when exactly one was published.
support::Result<bool> publish_staged_projection(support::sqlite::Connection& conn, std::int64_t file_id,
                                                std::int64_t epoch, const std::string& digest);
// The text a reader may see of a file's stored index text: with its recognised text while OCR is
// on and the file's current assessment is a recognition class, else the native text alone.
support::Result<std::string> visible_text(support::sqlite::Connection& conn, std::uint32_t file_id,
                                          std::string stored_text);
// The native text of a stored text, through the projection map recorded for exactly that text.
// "OCR_PROJECTION_VERSION_MISMATCH" when no map was recorded for it while the file has others; a
// text of a file without any map comes back unchanged.
support::Result<std::string> strip_projection(support::sqlite::Connection& conn, std::int64_t file_id,
                                              std::string stored_text);
// The map recorded for the text whose SHA-256 is `projected_sha256`, if any.
support::Result<std::optional<records::ProjectionMap>> load_projection_map(support::sqlite::Connection& conn,
                                                                           std::int64_t file_id,
                                                                           const std::string& projected_sha256);

inline constexpr std::size_t kProjectionByteLimit = 10 * 1024 * 1024;

struct StagedText {
  std::string text;
  std::optional<std::int64_t> epoch;  // the OCR epoch it was staged under; none when not staged
};
// The text to index for a file: without an OCR document the native text as it is, not staged;
// otherwise the native text with the recognised units inserted (only while OCR is on, the
// document belongs to this file version and processing version and was recognised under the
// file's current class), staged under the current OCR epoch. `stored` is the text the index
// holds now: the projection maps of other texts are dropped. A native text just extracted is
// assessed, and when it differs from the native text under what the index holds, the stored
// recognition is stale and done again. A projection task's file without an assessment is
// assessed from its own text ("OCR_NATIVE_BODY_PENDING" while its native work has not settled).
support::Result<StagedText> stage_projection(support::sqlite::Connection& conn, std::int64_t file_id,
                                             std::int64_t file_version, std::string native_text,
                                             const std::optional<std::string>& stored = std::nullopt,
                                             bool projection_task = false,
                                             const std::function<bool(std::string_view)>& term_probe = {});

// Single-statement queries of the staging and the assessment.
support::Result<std::string> file_extension(support::sqlite::Connection& conn, std::int64_t file_id);
// The native status of the file's full-text task: the one saved while a projection hand-off is in
// progress, else the task's own.
support::Result<std::string> native_task_status(support::sqlite::Connection& conn, std::int64_t file_id);
// Whether the file's document was recognised under `cls`; no document is the no-row error.
support::sqlite::SqlResult<bool> source_class_matches(support::sqlite::Connection& conn, std::int64_t file_id,
                                                      int cls);
// The class assessed for this file version under the current rule, if any.
support::Result<std::optional<int>> assessment_class(support::sqlite::Connection& conn, std::int64_t file_id,
                                                     std::int64_t file_version);
// Whether the document of this file version is staged under `epoch` with `digest` while the
// file's task is clean.
support::Result<bool> staged_projection_current(support::sqlite::Connection& conn, std::int64_t file_id,
                                                std::int64_t file_version, std::int64_t epoch,
                                                const std::string& digest);
// Declares the stored recognition of this file version stale: it is recognised again.
support::Status invalidate_result(support::sqlite::Connection& conn, std::int64_t file_id, std::int64_t file_version);
// Whether the file has an OCR document.
support::Result<bool> has_document(support::sqlite::Connection& conn, std::int64_t file_id);

// Asks for a failed or partial file to be recognised again.
support::Status request_retry(support::sqlite::Connection& conn, std::int64_t file_id);

// One stored unit as the projection reads it; an anchor outside 0 .. 2^32-1 fails the read.
struct UnitRow {
  std::string source_id;
  std::uint32_t anchor = 0;
  std::string blocks_json;
};
support::sqlite::SqlResult<UnitRow> read_unit_row(const support::sqlite::Statement& st);

// A file's native text from what the index holds (`stored`, none when it holds no content): the
// stored text without its recognised insertions (as it is when the file has no OCR document); for a
// projection task of a file without own text, the empty text; otherwise none.
support::Result<std::optional<std::string>> native_text_for_file(support::sqlite::Connection& conn,
                                                                 std::int64_t file_id,
                                                                 std::optional<std::string> stored,
                                                                 bool projection_task);

struct DocumentCounts {
  std::int64_t success = 0, partial = 0, failed = 0;
};
support::Result<DocumentCounts> document_counts(support::sqlite::Connection& conn);

// The counting part of the OCR status summary, which the front end polls.
struct SummaryCounts {
  bool failed_projection = false;  // a work row with projection 3
  std::int64_t pending_search_updates = 0;
  DocumentCounts documents;
};
// Keeps the counts of one computation: reused for the same epoch while the schedule revision is
// unchanged, or while they are younger than a second; recomputed otherwise. Concurrent callers
// compute once.
class SummaryCache {
 public:
  support::Result<SummaryCounts> counts(support::sqlite::Connection& conn, std::int64_t epoch,
                                        std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::int64_t revision = 0;
    std::int64_t epoch = 0;
    SummaryCounts counts;
  };
  std::mutex mu_;
  std::optional<Entry> entry_;
};
// The process's one summary cache.
SummaryCache& summary_cache();

}  // namespace tessaro_lib::ocr::store

namespace tessaro_lib::ocr::runtime {
// Wakes one waiting OCR scheduler, or leaves a wake-up for its next wait.
void notify_work_available();
// The scheduler's wait: true when woken, false on time-out.
bool wait_for_work(std::chrono::milliseconds timeout);
}  // namespace tessaro_lib::ocr::runtime
