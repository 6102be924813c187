/*
 * Decides which files are recognised next and carries each through the database from selection to
 * its queued search update. A scheduling pass registers files, refreshes projections, assigns
 * classes, publishes staged text and queues projections, and only then lets recognition take a
 * file. A taken file gets a plan, shared under plans_mu_, which decoding and settling look up by
 * file id; finishing or releasing drops it, and parking moves its unit list to the cache. Reading
 * sources happens outside write transactions, so later writes check the file version again. A
 * unit's index is the same in the plan, the work file and the stored position.
 */
#include "ocr/work_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <iterator>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "ocr/access.h"
#include "ocr/error.h"
#include "ocr/office/pictures.h"
#include "ocr/pdf/pages.h"
#include "ocr/schema.h"
#include "ocr/settings.h"
#include "ocr/store.h"
#include "ocr/timing/input.h"
#include "records/ocr.h"
#include "support/hash.h"
#include "support/log.h"

namespace tessaro_lib::ocr::work {

namespace sql = support::sqlite;

// A file in flight: its units and what their pictures are read from.
struct FilePlan {
  // Kept so that the identity at this path can be compared again before a result is stored and
  // when the file is finished.
  std::string path;
  SourceFile file;  // open, at the identity the units were listed from
  std::vector<std::uint8_t> bytes;  // an image or a PDF
  // Set for Office files only; decode_unit uses its presence to tell them from a plain image.
  std::optional<office::OfficePackage> package;
  std::mutex package_mu;  // the ZIP reader serves one picture at a time
  std::vector<OcrUnit> units;  // the whole enumeration; unit index = position
  // Built when the file is taken and given to the cache when it is parked, so the next take finds
  // the unit list only if nothing in the key has changed.
  source_cache::SourceCacheKey key;
};

namespace {

constexpr const char* kTarget = "tessaro_lib::ocr::store";
constexpr const char* kAccessTarget = "tessaro_lib::ocr::access";
constexpr int kAssessBatch = 32;
// Shared by the registration and the projection pass; a batch shorter than this tells them that
// the end of the table was reached.
constexpr int kPassBatch = 256;
constexpr int kConfirmBatch = 100;
constexpr std::int64_t kProjectionsInFlight = 200;
constexpr std::int64_t kProjectionsPerPass = 100;

// Binds the class as ?2 and the processing version as ?1. A row qualifies only when the work row,
// the file and its full-text task agree on the version, no projection is outstanding (projection
// 0), and the native work has settled. For a file that cannot be analysed the task stays pending,
// so visible metadata at this version counts as settled instead.
const char* kSelection =
    "SELECT f.id, f.path, lower(f.extension), f.state_version FROM ocr_work w INDEXED BY ocr_work_class_pending "
    "JOIN files f ON f.id = w.file_id JOIN file_fts_tasks t ON t.file_id = f.id "
    "WHERE w.assessed_class = ?2 AND w.recognize = 1 AND w.projection = 0 AND f.status = 'active' "
    "AND w.file_version = f.state_version AND w.processing_version = ?1 "
    "AND (t.status IN ('done', 'failed') OR (t.status = 'pending' AND f.can_analyze = 0 "
    "AND t.metadata_visible_state_version = f.state_version)) "
    "AND t.observed_file_state_version = f.state_version ORDER BY w.file_id LIMIT 7";

support::Result<std::vector<OcrWorkItem>> select_class(sql::Connection& conn, const std::string& version, int cls) {
  return sql::query_all<OcrWorkItem>(conn, kSelection, {version, std::int64_t(cls)}, [](const sql::Statement& st) {
    return sql::read_row<OcrWorkItem, std::int64_t, std::string, std::string, std::int64_t>(st);
  });
}

// The file's own text as the index holds it; recognised insertions are taken out.
support::Result<std::string> native_text(sql::Connection& conn, const NativeText& native, std::int64_t file_id) {
  // Stays unset without an index reader, and native_text_for_file then gets nothing to strip.
  std::optional<std::string> held;
  if (native) {
    VX_TRY_ASSIGN(auto got, native(file_id));
    held = std::move(got);
  }
  VX_TRY_ASSIGN(auto text, store::native_text_for_file(conn, file_id, std::move(held), false));
  // Missing text becomes empty text here; candidate_text is the variant that tells the two apart.
  return std::move(text).value_or(std::string());
}

// What was seen of a candidate when it was selected. Version, status and attempt are compared
// again inside the write transaction, so a task that ran in between is noticed.
struct Unassessed {
  std::int64_t file_id;
  std::int64_t file_version;
  std::string extension;
  std::string task_status;
  std::int64_t attempt_id;
};

// Candidates whose native full-text work settled for their current version, outside any
// projection handoff. ?1..?5 name one candidate for the re-check; ?6 is the batch size.
// CROSS JOIN keeps the unassessed work rows outermost: left to the planner, the task table led and
// every pass read every task and its file (a whole library during a scan, with no work at all).
constexpr const char* kAssessCandidates =
    "SELECT w.file_id, f.state_version, lower(f.extension), t.status, t.attempt_id FROM ocr_work w "
    "INDEXED BY ocr_work_assess CROSS JOIN files f ON f.id = w.file_id CROSS JOIN file_fts_tasks t "
    "ON t.file_id = w.file_id "
    "WHERE w.assessed_class = 0 AND w.file_version = f.state_version AND f.status = 'active' "
    "AND t.observed_file_state_version = f.state_version AND t.dirty = 0 "
    "AND (t.status IN ('done', 'failed') OR (t.status = 'pending' AND f.can_analyze = 0 "
    "AND t.metadata_visible_state_version = f.state_version)) "
    "AND NOT EXISTS (SELECT 1 FROM ocr_documents o WHERE o.file_id = w.file_id AND o.native_state_json IS NOT NULL) ";

// The native text of a candidate, from what the index holds; a failure is the candidate's.
support::Result<std::string> candidate_text(sql::Connection& conn, const NativeText& native, const Unassessed& r) {
  // Three results are possible: the stripped index text, an empty text where none is to be
  // expected, or an error. assess_files turns the error into class 3 unless it counts as busy.
  std::optional<std::string> stored;
  if (native) {
    VX_TRY_ASSIGN(stored, native(r.file_id));
  }
  if (stored) return store::strip_projection(conn, r.file_id, std::move(*stored));
  // An image has no text of its own and a failed task may have left none, so a missing index entry
  // is a valid empty text for them. For a finished task of another type it is an error.
  if (is_image_extension(r.extension) || r.task_status == "failed") return std::string();
  return support::err("OCR_NATIVE_BODY_MISSING");
}

// Assesses up to 32 candidates, one IMMEDIATE transaction each; true when any was selected.
support::Result<bool> assess_files(sql::Connection& conn, const NativeText& native, const access::TermProbe& probe,
                                   const std::function<bool(std::string_view)>& is_busy) {
  // The shared query text holds no parameters of its own, so this use binds the limit as ?1 and
  // the re-check below numbers its own ?1 to ?4.
  VX_TRY_ASSIGN(auto rows,
                sql::query_all<Unassessed>(
                    conn, std::string(kAssessCandidates) + "ORDER BY w.file_id LIMIT ?1", {std::int64_t(kAssessBatch)},
                    [](const sql::Statement& st) {
                      return sql::read_row<Unassessed, std::int64_t, std::int64_t, std::string, std::string,
                                           std::int64_t>(st);
                    }));
  for (const auto& r : rows) {
    // Read before the transaction opens, so the database write lock is not held while the index is
    // queried. The price is the re-check that follows.
    auto text = candidate_text(conn, native, r);
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    // The class is stored only for the very task state whose text was read.
    VX_TRY_ASSIGN(bool still, sql::query_bool(conn,
                                              std::string("SELECT EXISTS (") + kAssessCandidates +
                                                  "AND w.file_id = ?1 AND f.state_version = ?2 AND t.status = ?3 "
                                                  "AND t.attempt_id = ?4)",
                                              {r.file_id, r.file_version, r.task_status, r.attempt_id}));
    if (!still) continue;  // rolled back
    // Class 3 is what a candidate gets when its text cannot be read. It then leaves both the
    // candidates (class 0) and the recognition queue (classes 1 and 2), so one unreadable file
    // does not come back in every pass.
    int cls = 3;
    if (!text) {
      // A busy index is no fault of the candidate: the pass ends with the error and the class
      // stays 0, so the file is selected again later. Candidates committed earlier in the loop
      // keep their class.
      if (is_busy && is_busy(text.error())) return std::move(text).take_error();
      VX_WARN(kAccessTarget, "[OCR] Native assessment pending for {}: {}", r.file_id, text.error());
    } else {
      // A failed task is assessed as having no text, even when the index still holds some for the
      // file.
      VX_TRY_ASSIGN(cls, access::record_assessment(conn, r.file_id, r.file_version,
                                                   r.task_status == "failed" ? std::string() : *text, r.extension,
                                                   probe));
    }
    // Written in the same transaction as the assessment, so a work row cannot show a class whose
    // assessment was rolled back.
    VX_TRY(conn.execute("UPDATE ocr_work SET assessed_class = ?3 WHERE file_id = ?1 AND file_version = ?2",
                        {r.file_id, r.file_version, std::int64_t(cls)}));
    VX_TRY(tx.commit());
  }
  // True also when each candidate was skipped by the re-check; schedule_pass then wakes the
  // scheduler for another round.
  return !rows.empty();
}

// Publishes staged projections that already reached the index (the worker may have stopped
// before its own settlement); true when one was published.
support::Result<bool> confirm_staged(sql::Connection& conn, const NativeText& native, std::int64_t epoch) {
  struct Staged {
    std::int64_t file_id;
    std::string digest;
  };
  // Takes staged documents of the current epoch and file version whose task has settled and whose
  // handoff has ended (native_state_json is null).
  VX_TRY_ASSIGN(auto rows, sql::query_all<Staged>(
                               conn,
                               // The staged documents lead (CROSS JOIN), not every settled task.
                               "SELECT o.file_id, o.staged_digest FROM ocr_documents o CROSS JOIN files f ON f.id = "
                               "o.file_id CROSS JOIN file_fts_tasks t ON t.file_id = o.file_id WHERE o.staged_digest "
                               "IS NOT NULL AND "
                               "o.staged_epoch = ?1 AND t.status IN ('done', 'failed') AND o.native_state_json IS NULL "
                               "AND f.state_version = o.file_version ORDER BY o.file_id LIMIT ?2",
                               {epoch, std::int64_t(kConfirmBatch)}, [](const sql::Statement& st) {
                                 return sql::read_row<Staged, std::int64_t, std::string>(st);
                               }));
  bool published = false;
  for (const auto& r : rows) {
    // Without an index reader nothing can be compared, so nothing is published.
    if (!native) break;
    VX_TRY_ASSIGN(auto held, native(r.file_id));
    // The digest proves that the index holds exactly the staged text. With no text or another one
    // the row is not touched, and a later pass looks at it again.
    if (!held || support::hash::sha256_hex(*held) != r.digest) continue;  // left staged
    VX_TRY_ASSIGN(bool one, store::publish_staged_projection(conn, r.file_id, epoch, r.digest));
    published = published || one;
  }
  return published;
}

// Expects lower case without a dot, which the selection query provides through lower(f.extension).
bool is_office_extension(std::string_view ext) { return ext == "docx" || ext == "pptx" || ext == "xlsx"; }

// What a file's unit pictures are read from: the opened file's bytes (an image or a PDF) or its
// Office package.
support::Status load_source(FilePlan& plan, const SourceAccess& access, std::string_view extension) {
  // Has to succeed before list_units, which reads the package or the bytes stored here.
  if (is_office_extension(extension)) {
    if (!access.open_package) return OcrError::image("no Office package reader");
    VX_TRY_ASSIGN(auto archive, access.open_package(plan.file));
    plan.package = office::open_package(std::move(archive));
    return {};
  }
  VX_TRY_ASSIGN(plan.bytes, read_with_budget(plan.file, kSourceByteBudget));
  return {};
}

// The file's units, listed against its native text; answers the page count of a PDF.
support::Result<std::optional<std::uint32_t>> list_units(FilePlan& plan, const SourceAccess& access,
                                                         std::string_view extension, const std::string& native,
                                                         bool class_one, const support::CancellationToken& cancel) {
  // Fills plan.units in listing order, and that order defines the unit indexes used from here on.
  // Anchors are positions in the native text, so a different text needs a new listing.
  if (is_office_extension(extension)) {
    VX_TRY_ASSIGN(auto package, office::extract_images(plan.package->archive, extension, native));
    // The units are copied before the package is moved into the plan, because the loop reads them
    // from the package.
    for (const auto& u : package.units) plan.units.push_back({u.source_id, u.anchor, std::int64_t(u.position), u});
    plan.package = std::move(package);
    return std::optional<std::uint32_t>();
  }
  if (extension == "pdf") {
    if (!access.pdf.enumerate) return OcrError::image("no PDF reader");
    VX_TRY_ASSIGN(auto listed, access.pdf.enumerate(plan.bytes, native, cancel, class_one));
    for (auto& e : listed.entries) plan.units.push_back({e.source_id, e.location, std::int64_t(e.anchor), e});
    return std::optional<std::uint32_t>(listed.page_count);
  }
  // Other extensions are treated as a single picture: one unit, anchored at 0, with no kind of its
  // own.
  plan.units.push_back({"image:0", "image", 0, std::monostate{}});
  return std::optional<std::uint32_t>();
}

// Produces one entry per unit in the same order, so an index means the same unit in both lists. A
// plain image keeps the default source.
std::vector<runtime::PlannedUnit> planned_units(const std::vector<OcrUnit>& units) {
  std::vector<runtime::PlannedUnit> out;
  for (const auto& u : units) {
    runtime::PlannedUnit p;
    if (const auto* e = std::get_if<pdf::PdfUnitEntry>(&u.kind)) {
      p.source = runtime::PlannedUnit::Source::PdfPage;
      p.pending_render = e->source_error;
    } else if (std::holds_alternative<office::OfficeImageUnit>(u.kind)) {
      p.source = runtime::PlannedUnit::Source::OfficeImage;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Whether the file at the path is still the one opened for this work.
bool still_same_file(const SourceAccess& access, const FilePlan& plan, std::int64_t file_id) {
  // Without an identity reader the check is skipped and the file counts as unchanged.
  if (!access.identity) return true;
  auto now = access.identity(plan.path);
  // A failed identity read, for example of a deleted file, counts as a change.
  if (now && *now == plan.file.identity()) return true;
  VX_DEBUG(kTarget, "[OCR] OCR_FILE_VERSION_CHANGED: file_id={} changed on disk while in flight", file_id);
  return false;
}

}  // namespace

support::Result<std::vector<OcrWorkItem>> next_batch(sql::Connection& conn, const std::string& version,
                                                     bool class_one_in_flight) {
  VX_TRY_ASSIGN(auto first, select_class(conn, version, 1));
  // Class 2 is offered only when no class 1 file is selectable and none is in flight. While one is
  // in flight the result may therefore be empty although class 2 files are waiting.
  if (!first.empty() || class_one_in_flight) return first;
  return select_class(conn, version, 2);
}

// Creates work rows for existing files batch by batch, with the cursor stored in ocr_schedule so
// that a restart goes on where the last commit ended. True means a batch was processed, false that
// registration was already complete.
support::Result<bool> run_registration_pass(sql::Connection& conn) {
  // Checked first without a write transaction, since each scheduling pass comes through here and
  // usually finds the work done.
  VX_TRY_ASSIGN(bool complete, sql::query_bool(conn, "SELECT registration_complete FROM ocr_schedule WHERE id = 1"));
  if (complete) return false;
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  // Checked again under the write lock, because another connection may have finished the
  // registration in between. The cursor is read after this for the same reason.
  VX_TRY_ASSIGN(complete, sql::query_bool(conn, "SELECT registration_complete FROM ocr_schedule WHERE id = 1"));
  if (complete) return false;
  VX_TRY_ASSIGN(std::int64_t cursor, sql::query_i64(conn, "SELECT registration_cursor FROM ocr_schedule WHERE id = 1"));
  VX_TRY_ASSIGN(auto ids, sql::query_all<std::int64_t>(conn, "SELECT id FROM files WHERE id > ?1 ORDER BY id LIMIT ?2",
                                                       {cursor, std::int64_t(kPassBatch)},
                                                       [](const sql::Statement& st) { return st.get_i64(0); }));
  // One statement for the whole batch, the id bound: SQL text per id would fill the connection's
  // statement cache with statements that never run again.
  static const std::string kRegister = schema::registration_statement("?1");
  for (std::int64_t id : ids) VX_TRY(conn.execute(kRegister, {id}));
  // A short batch ends the pass. With 600 files the batches are 256, 256 and 88, and the third
  // sets complete. With 512 the third is empty, keeps the old cursor and sets complete. The cursor
  // moves in the same transaction as the rows, so neither can get ahead of the other, and the new
  // revision makes SummaryCache recompute its counts.
  VX_TRY(conn.execute(
      "UPDATE ocr_schedule SET registration_cursor = ?1, registration_complete = ?2, revision = revision + 1 WHERE id = 1",
      {ids.empty() ? cursor : ids.back(), std::int64_t(ids.size() < std::size_t(kPassBatch) ? 1 : 0)}));
  VX_TRY(tx.commit());
  return true;
}

// Works like the registration pass, with a cursor of its own over the OCR documents: it lets each
// work row find out again whether its projection is needed.
support::Result<bool> run_projection_pass(sql::Connection& conn) {
  VX_TRY_ASSIGN(bool complete, sql::query_bool(conn, "SELECT projection_complete FROM ocr_schedule WHERE id = 1"));
  if (complete) return false;
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(complete, sql::query_bool(conn, "SELECT projection_complete FROM ocr_schedule WHERE id = 1"));
  if (complete) return false;
  VX_TRY_ASSIGN(std::int64_t cursor, sql::query_i64(conn, "SELECT projection_cursor FROM ocr_schedule WHERE id = 1"));
  VX_TRY_ASSIGN(auto ids, sql::query_all<std::int64_t>(
                              conn, "SELECT file_id FROM ocr_documents WHERE file_id > ?1 ORDER BY file_id LIMIT ?2",
                              {cursor, std::int64_t(kPassBatch)}, [](const sql::Statement& st) { return st.get_i64(0); }));
  for (std::int64_t id : ids) {
    // Naming projection_error has the result trigger recompute the work row under the current
    // epoch: projection 0 when published in it, else 1 (a projection in flight in it stays 2).
    VX_TRY(conn.execute("UPDATE ocr_documents SET projection_error = NULL WHERE file_id = ?1", {id}));
  }
  VX_TRY(conn.execute(
      "UPDATE ocr_schedule SET projection_cursor = ?1, projection_complete = ?2, revision = revision + 1 WHERE id = 1",
      {ids.empty() ? cursor : ids.back(), std::int64_t(ids.size() < std::size_t(kPassBatch) ? 1 : 0)}));
  VX_TRY(tx.commit());
  return true;
}

// Tells whether the full-text side is at rest: the index healthy, claims not paused and no task
// being worked on. Callbacks that are not set are skipped. Recognition starts only in such a
// moment.
support::Result<bool> fts_quiet(sql::Connection& conn, const PassDeps& deps, std::int64_t now) {
  if (deps.index_healthy && !deps.index_healthy()) return false;
  // A pause that ends exactly at `now` is over; both values have to be on the same clock, in
  // seconds.
  if (deps.claims_paused_until && deps.claims_paused_until() > now) return false;
  VX_TRY_ASSIGN(bool busy, sql::query_bool(conn,
                                           "SELECT EXISTS (SELECT 1 FROM ocr_fts_activity) OR EXISTS (SELECT 1 FROM "
                                           "file_fts_tasks WHERE status IN ('processing', 'committing'))"));
  return !busy;
}

// Runs one round of scheduling and reports whether recognition may take a file. The order matters:
// registration creates the rows the assessment reads, staged texts are confirmed before
// outstanding work is counted, and search updates are queued before recognition is allowed.
support::Result<PassOutcome> schedule_pass(sql::Connection& conn, const NativeText& native, const PassDeps& deps,
                                           std::int64_t now) {
  VX_TRY_ASSIGN(bool registered, run_registration_pass(conn));
  VX_TRY_ASSIGN(bool projected, run_projection_pass(conn));
  // An index that does not serve yet defers the assessment: its read failures would park every
  // candidate at class 3.
  bool assessed = false;
  if (!deps.index_healthy || deps.index_healthy()) {
    VX_TRY_ASSIGN(assessed, assess_files(conn, native, deps.probe, deps.is_busy));
  }
  // The passes go on batch after batch without waiting for other events.
  if (registered || projected || assessed) runtime::notify_work_available();
  // Loaded after the passes; the epoch decides which staged texts can be confirmed, and the switch
  // decides below whether waiting recognition counts as work.
  VX_TRY_ASSIGN(auto sw, settings::load(conn));
  PassOutcome out;
  out.enabled = sw.enabled;
  VX_TRY_ASSIGN(bool published, confirm_staged(conn, native, sw.epoch));
  if (published) runtime::notify_work_available();

  // Projection 1 is needed and 2 is in flight; both count even while OCR is off, since the index
  // still has to catch up. Files waiting for recognition count only while it is on.
  VX_TRY_ASSIGN(bool pending, sql::query_bool(conn,
                                              "SELECT EXISTS (SELECT 1 FROM ocr_work WHERE projection IN (1, 2)) OR "
                                              "(?1 AND EXISTS (SELECT 1 FROM ocr_work WHERE assessed_class IN (1, 2) AND "
                                              "recognize = 1 AND projection = 0))",
                                              {std::int64_t(sw.enabled ? 1 : 0)}));
  if (!pending) return out;  // idle
  // Stays the answer for the early returns that follow: there is work, but something else has to
  // finish first.
  out.phase = "waiting";
  if (deps.index_healthy && !deps.index_healthy()) return out;
  if (deps.claims_paused_until && deps.claims_paused_until() > now) return out;

  VX_TRY_ASSIGN(std::int64_t in_flight, sql::query_i64(conn, "SELECT count(*) FROM ocr_work WHERE projection = 2"));
  // Caps both the projections in flight and those added per pass: 40 in flight gives clamp(160) =
  // 100, 150 gives 50, and 230 gives clamp(-30) = 0, which skips the query.
  const std::int64_t limit = std::clamp<std::int64_t>(kProjectionsInFlight - in_flight, 0, kProjectionsPerPass);
  std::vector<std::int64_t> ids;
  if (limit > 0) {
    // Only tasks at rest may be turned into projection tasks. A pending task qualifies when its
    // file cannot be analysed and the task is not itself a projection, so a projection already
    // queued is not queued twice.
    VX_TRY_ASSIGN(ids, sql::query_all<std::int64_t>(
                           conn,
                           "SELECT w.file_id FROM ocr_work w INDEXED BY ocr_work_projection JOIN files f ON f.id = "
                           "w.file_id JOIN file_fts_tasks t ON t.file_id = w.file_id WHERE w.projection = 1 AND "
                           "f.status = 'active' AND EXISTS (SELECT 1 FROM ocr_documents o WHERE o.file_id = w.file_id) "
                           "AND (t.status IN ('done', 'failed') OR (t.status = 'pending' AND f.can_analyze = 0 AND "
                           "t.source <> 'ocr_projection')) ORDER BY w.file_id LIMIT ?1",
                           {limit}, [](const sql::Statement& st) { return st.get_i64(0); }));
  }
  if (!ids.empty()) {
    VX_TRY(store::requeue_projection_txn(conn, ids, now));
    if (deps.wake_fts) deps.wake_fts();  // else the daemon finds them at its next idle poll
    out.phase = "updating_search";
    runtime::notify_work_available();
    // Recognition is not allowed in a pass that queued search updates; the wake-up brings the next
    // pass soon.
    return out;
  }
  // Projections still in flight keep recognition waiting even when nothing new could be queued.
  if (in_flight > 0) return out;
  VX_TRY_ASSIGN(bool quiet, fts_quiet(conn, deps, now));
  if (!quiet) return out;
  if (sw.enabled) {
    out.may_take = true;
    out.phase.clear();
  } else {
    out.phase = "idle";
  }
  return out;
}

DbWorkStore::DbWorkStore(WithConnection with_conn, NativeText native, SourceAccess access, PassDeps deps)
    : with_conn_(std::move(with_conn)), native_(std::move(native)), access_(std::move(access)), deps_(std::move(deps)) {}

// The returned `enabled` also controls the cache: with OCR off, parked files are forgotten, so
// they are listed anew once it is switched on.
support::Result<runtime::PassOutcome> DbWorkStore::run_pass() {
  // Every tick passes here, so the schedule is kept up to date whether OCR is on or off.
  runtime::PassOutcome out;
  // Done before the database work, so parked entries age out even when the pass fails.
  cache_.expire(source_cache::SourceCache::Clock::now());
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    // Wall-clock seconds, because the value is compared with the pause time and stored by the
    // requeue; the cache uses its own clock.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    VX_TRY_ASSIGN(out, schedule_pass(conn, native_, deps_, now));
    return {};
  }));
  if (!out.enabled) cache_.clear();
  return out;
}

// Picks a file, opens and lists it, and records it as started. An empty result does not prove that
// the queue is empty: it also follows when the file changed, the listing was cancelled, or the
// source failed and was recorded as such. `out` is set at the very end, so an early return cannot
// hand over a half-prepared file.
support::Result<std::optional<runtime::WorkFile>> DbWorkStore::take_next_file(
    const std::vector<std::int64_t>& in_flight, const support::CancellationToken& cancel) {
  std::optional<runtime::WorkFile> out;
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    VX_TRY_ASSIGN(auto version, sql::query_text(conn, "SELECT processing_version FROM ocr_schedule WHERE id = 1"));
    // Any class 1 file in flight holds class 2 back in next_batch, so the classes of the running
    // files are looked up first.
    bool class_one = false;
    for (auto id : in_flight) {
      VX_TRY_ASSIGN(bool one, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_work WHERE file_id = ?1 AND "
                                                    "assessed_class = 1)", {id}));
      class_one = class_one || one;
    }
    VX_TRY_ASSIGN(auto batch, next_batch(conn, version, class_one));
    // The selection knows nothing of running files, so those are skipped here; their work rows
    // still qualify until they are finished.
    auto pick = std::find_if(batch.begin(), batch.end(), [&](const OcrWorkItem& w) {
      return std::find(in_flight.begin(), in_flight.end(), w.file_id) == in_flight.end();
    });
    if (pick == batch.end()) return {};
    VX_TRY_ASSIGN(auto sw, settings::load(conn));
    // The batch does not say which class it came from, so the class is read from the work row.
    VX_TRY_ASSIGN(std::int64_t cls, sql::query_i64(conn, "SELECT assessed_class FROM ocr_work WHERE file_id = ?1",
                                                    {pick->file_id}));
    auto plan = std::make_shared<FilePlan>();
    plan->path = pick->path;
    runtime::WorkFile wf;
    wf.file_id = pick->file_id;
    wf.file_version = pick->file_version;
    wf.work_class = int(cls);
    wf.processing_version = version;
    wf.epoch = sw.epoch;
    // Collects an open or listing failure instead of returning it, so that it is stored in the
    // document below after the version check.
    std::optional<std::string> doc_error;
    // Pictures are placed in the file's own text; text the index cannot give back places them at
    // the start.
    std::string native;
    // Class 1 files keep an empty native text, so their units are listed against no text at all.
    if (cls == 2 && native_) {
      if (auto text = native_text(conn, native_, pick->file_id)) native = std::move(*text);
    }
    if (!access_.open) return OcrError::io("no file access");
    auto opened = access_.open(pick->path);
    std::optional<source_cache::Parked> cached;
    std::optional<std::uint32_t> pdf_pages;
    if (!opened) {
      doc_error = OcrError::io(opened.error()).text;
    } else if (!*opened) {
      // Replaced between the identity read and the open: taken again once it settles.
      VX_DEBUG(kTarget, "[OCR] OCR_FILE_VERSION_CHANGED: file_id={} replaced while being opened", pick->file_id);
      return {};
    } else {
      plan->file = std::move(**opened);
      // The digest of the native text is part of the key because the cached units carry anchors
      // into that text. A changed version, text, file identity or class therefore misses the cache
      // and forces a new listing.
      plan->key = {version, support::hash::sha256_hex(native), plan->file.identity(), pick->file_id,
                   pick->file_version, cls};
      cached = cache_.take(plan->key, source_cache::SourceCache::Clock::now());
      // The source is loaded even on a cache hit, since parking keeps only the unit list; the hit
      // spares the listing.
      auto listed = load_source(*plan, access_, pick->extension);
      if (listed && cached) {
        plan->units = std::move(cached->units);
      } else if (listed) {
        auto units = list_units(*plan, access_, pick->extension, native, cls == 1, cancel);
        // Stays unset when the units came from the cache, so the page count stored earlier is left
        // alone.
        if (units) pdf_pages = *units;
        else listed = support::Status(units.error_info());
      }
      if (!listed) {
        // A cancelled listing says nothing about the file: nothing is written and it can be taken
        // again.
        if (is_cancelled(listed.error_info())) return {};
        doc_error = listed.error();
      }
    }
    const auto& all = plan->units;
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    // Opening and listing may have taken long, so the version is confirmed under the write lock
    // before anything is stored for it.
    VX_TRY_ASSIGN(bool current, sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM files WHERE id = ?1 AND "
                                                      "state_version = ?2 AND status = 'active')",
                                                {pick->file_id, pick->file_version}));
    if (!current) return {};
    // Work cut short (a restart, a pause) resumes: units stored for this very version are kept.
    VX_TRY_ASSIGN(bool resume, sql::query_bool(conn,
                                               "SELECT EXISTS (SELECT 1 FROM ocr_documents WHERE file_id = ?1 AND "
                                               "file_version = ?2 AND processing_version = ?3 AND status = "
                                               "'not_started' AND retry_requested = 0 AND source_class = ?4)",
                                               {pick->file_id, pick->file_version, version, cls}));
    // A new version, another class, a retry or an already finished document starts from nothing.
    // Units kept from the earlier run would otherwise be skipped by reserve_next_unit.
    if (!resume) VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1", {pick->file_id}));
    // Inserts or resets the row to 'not_started', the status the resume check above looks for. If
    // work stops before finish_file, the next take finds this row and keeps the stored units.
    VX_TRY(conn.execute(
        "INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units, "
        "error, source_class) VALUES (?1, ?2, ?3, 'not_started', ?4, ?5, NULL, ?6) ON CONFLICT(file_id) DO UPDATE SET "
        "file_version = excluded.file_version, processing_version = excluded.processing_version, "
        "status = 'not_started', retry_requested = 0, total_units = excluded.total_units, error = NULL, "
        "source_class = excluded.source_class",
        {pick->file_id, pick->file_version, version, std::int64_t(cls == 1 ? 1 : 0),
         std::int64_t(all.size()), cls}));
    if (doc_error) {
      // A source that cannot be opened or listed fails the document; it is not taken again until it changes.
      VX_TRY(conn.execute("UPDATE ocr_documents SET status = 'failed', error = ?2 WHERE file_id = ?1",
                          {pick->file_id, *doc_error}));
      VX_TRY(tx.commit());
      VX_WARN(kTarget, "[OCR] File failed before recognition: file_id={} {}", pick->file_id, *doc_error);
      return {};
    }
    // The kept rows may come from an earlier listing, so they are matched to the current one in
    // the same transaction that stores the new total.
    VX_TRY(reconcile_units(conn, pick->file_id, all));
    if (pdf_pages)
      VX_TRY(conn.execute("UPDATE ocr_assessments SET pages = ?2 WHERE file_id = ?1",
                          {pick->file_id, std::int64_t(*pdf_pages)}));
    VX_TRY(tx.commit());
    // A parked file resumes where it stopped; a reset document starts from its first unit.
    wf.resume = resume && cached ? std::min(cached->resume, all.size()) : 0;
    VX_TRY_ASSIGN(auto stored, sql::query_all<std::pair<std::string, bool>>(
                                   conn, "SELECT source_id, error IS NOT NULL FROM ocr_units WHERE file_id = ?1",
                                   {pick->file_id}, [](const sql::Statement& st) {
                                     return sql::read_row<std::pair<std::string, bool>, std::string, bool>(st);
                                   }));
    // Lets progress start at what is already done instead of at zero for a resumed file.
    const auto progress = count_progress(all, stored, wf.resume);
    wf.recognised = progress.first;
    wf.failed = progress.second;
    if (resume && !stored.empty())
      VX_INFO(kTarget, "[OCR] Resuming file_id={}: {} of {} units stored", pick->file_id, stored.size(), all.size());
    // Same order as the plan's units; reserve_next_unit finds a unit's source by this index.
    for (const auto& u : all) wf.unit_sources.push_back(u.source_id);
    wf.planned = planned_units(all);
    {
      // The plan becomes visible only after the commit, so a decode or settle call cannot find a
      // file whose document has not been written.
      std::lock_guard g(plans_mu_);
      plans_[pick->file_id] = std::move(plan);
    }
    out = std::move(wf);
    return {};
  }));
  return out;
}

// Matches stored unit rows to a listing by source_id: rows no longer listed are deleted, moved
// ones get their new place, and recognised text is kept. It opens no transaction, so the caller's
// has to cover it.
support::Status reconcile_units(sql::Connection& conn, std::int64_t file_id, const std::vector<OcrUnit>& units) {
  VX_TRY_ASSIGN(auto stored, sql::query_all<std::string>(conn, "SELECT source_id FROM ocr_units WHERE file_id = ?1",
                                                          {file_id},
                                                          [](const sql::Statement& st) { return st.get_text(0); }));
  for (const auto& id : stored) {
    const bool listed = std::any_of(units.begin(), units.end(), [&](const OcrUnit& u) { return u.source_id == id; });
    if (!listed) VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1 AND source_id = ?2", {file_id, id}));
  }
  // Rows not stored yet are inserted with their result; unchanged rows are not written.
  for (std::size_t i = 0; i < units.size(); ++i)
    VX_TRY(conn.execute("UPDATE ocr_units SET position = ?3, location = ?4, anchor = ?5 WHERE file_id = ?1 AND "
                        "source_id = ?2 AND (position <> ?3 OR location <> ?4 OR anchor <> ?5)",
                        {file_id, units[i].source_id, std::int64_t(i), units[i].location, units[i].anchor}));
  return {};
}

// Counts units that have a final row. `recognised` includes the failed ones. With five units,
// resume 3 and rows 0 ok, 1 failed, 2 ok, 4 failed, the result is 3 recognised and 1 failed: unit
// 3 has no row and unit 4 will be tried again.
std::pair<std::uint64_t, std::uint64_t> count_progress(const std::vector<OcrUnit>& units,
                                                       const std::vector<std::pair<std::string, bool>>& stored,
                                                       std::size_t resume) {
  std::uint64_t recognised = 0, failed = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto row = std::find_if(stored.begin(), stored.end(), [&](const auto& r) { return r.first == units[i].source_id; });
    if (row == stored.end()) continue;
    // A failed unit at or after the resume index is tried again: not counted yet.
    if (row->second && i >= resume) continue;
    ++recognised;
    if (row->second) ++failed;
  }
  return {recognised, failed};
}

// The lock covers the lookup only. The returned shared pointer keeps the plan alive for a decode
// that is still running when the file is dropped.
std::shared_ptr<FilePlan> DbWorkStore::plan_of(std::int64_t file_id) {
  std::lock_guard g(plans_mu_);
  auto it = plans_.find(file_id);
  return it == plans_.end() ? nullptr : it->second;
}

// Removes the plan from the map and gives it to the caller. Returns null when there is none, so
// dropping a file twice does no harm.
std::shared_ptr<FilePlan> DbWorkStore::drop_plan(std::int64_t file_id) {
  std::lock_guard g(plans_mu_);
  auto it = plans_.find(file_id);
  if (it == plans_.end()) return nullptr;
  auto plan = std::move(it->second);
  plans_.erase(it);
  return plan;
}

// True when the full-text side is at rest and no projection is needed or in flight. Failed
// projections (3) do not hold it back.
support::Result<bool> DbWorkStore::search_updates_settled() {
  bool settled = false;
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    VX_TRY_ASSIGN(bool quiet, fts_quiet(conn, deps_, now));
    if (!quiet) return {};
    VX_TRY_ASSIGN(bool pending,
                  sql::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM ocr_work WHERE projection IN (1, 2))"));
    settled = !pending;
    return {};
  }));
  return settled;
}

// Finds the first unit at or after `from` that has no error-free row; none means nothing is left.
// With units 0 and 1 stored, 2 failed and 3 missing, `from` 0 gives 2 and `from` 3 gives 3.
// Nothing is marked in the database, so the same call gives the same index until that unit is
// settled.
support::Result<std::optional<std::size_t>> DbWorkStore::reserve_next_unit(const runtime::WorkFile& file,
                                                                          std::size_t from) {
  std::optional<std::size_t> next;
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    for (std::size_t i = from; i < file.unit_sources.size(); ++i) {
      VX_TRY_ASSIGN(bool done, sql::query_bool(conn,
                                               "SELECT EXISTS (SELECT 1 FROM ocr_units WHERE file_id = ?1 AND "
                                               "source_id = ?2 AND error IS NULL)",
                                               {file.file_id, file.unit_sources[i]}));
      if (!done) {
        next = i;
        break;
      }
    }
    return {};
  }));
  return next;
}

void DbWorkStore::park_file(const runtime::WorkFile& file, std::size_t next_unit) {
  // Dropped first, so later decode or settle calls no longer find the file. Without a plan there
  // is nothing to park.
  auto plan = drop_plan(file.file_id);
  if (!plan) return;
  // The file handle and the loaded source go; taking the file again reopens it and compares
  // its identity through the key.
  cache_.park(std::move(plan->key), std::move(plan->units), next_unit, source_cache::SourceCache::Clock::now());
}

void DbWorkStore::release_file(const runtime::WorkFile& file) { drop_plan(file.file_id); }

void DbWorkStore::clear_cache() { cache_.clear(); }

std::optional<std::chrono::milliseconds> DbWorkStore::parked_expiry_in() {
  auto age = cache_.oldest_age(source_cache::SourceCache::Clock::now());
  if (!age) return std::nullopt;
  // An age of exactly 30 s is still valid: wake just after it.
  const auto left = source_cache::kMaxAge - *age;
  // Rounded up and never negative, plus one millisecond: an age of 12 s leaves 18,000 ms and gives
  // 18,001. Rounding down could wake the scheduler while the entry is still valid.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0)) +
         std::chrono::milliseconds(1);
}

support::Result<image::RgbImage> DbWorkStore::decode_unit(const runtime::WorkFile& file, std::size_t unit) {
  // The local pointer keeps the bytes and the package alive through the decode, even if the file
  // is dropped meanwhile.
  auto plan = plan_of(file.file_id);
  if (!plan || unit >= plan->units.size()) return OcrError::image("unit of a file not in flight");
  const OcrUnit& u = plan->units[unit];
  if (const auto* entry = std::get_if<pdf::PdfUnitEntry>(&u.kind)) {
    if (!access_.pdf.render) return OcrError::image("no PDF reader");
    return access_.pdf.render(plan->bytes, *entry);
  }
  if (const auto* picture = std::get_if<office::OfficeImageUnit>(&u.kind)) {
    if (!plan->package) return OcrError::image("unit belongs to a different source");
    // Held for the whole decode of an Office picture. PDF pages and plain images take no lock
    // here.
    std::lock_guard g(plan->package_mu);
    return office::decode_office_unit(*plan->package, *picture);
  }
  // A unit without a kind stands for a plain image; with a package loaded, plan->bytes was not
  // filled.
  if (plan->package) return OcrError::image("unit belongs to a different source");
  return image::decode(plan->bytes);
}

// Stores one unit's result. True means the file is no longer worth working on: it has no plan,
// changed on disk or moved to another version. False means the result was stored, or was cancelled
// and left unstored.
support::Result<bool> DbWorkStore::settle_unit(const runtime::WorkFile& file, std::size_t unit,
                                               const support::Result<paddle::RecognizeOutcome>& result) {
  if (!result && is_cancelled(result.error_info())) return false;  // taken again later
  auto fp = plan_of(file.file_id);
  if (!fp || unit >= fp->units.size()) return true;
  // The disk is checked as well as the database, because a file can be replaced before its
  // state_version changes.
  if (!still_same_file(access_, *fp, file.file_id)) return true;
  const OcrUnit& plan = fp->units[unit];
  std::int64_t written = 0;
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    // Check and write are one statement, so the version cannot change between them; zero rows
    // written means the file moved on. REPLACE lets a retried unit overwrite its failed row. A
    // failure is stored as an empty block list with its error text, which reserve_next_unit treats
    // as not done.
    VX_TRY_ASSIGN(written, conn.execute(
        "INSERT OR REPLACE INTO ocr_units (file_id, source_id, position, location, anchor, blocks_json, error) "
        "SELECT ?1, ?3, ?4, ?5, ?6, ?7, ?8 WHERE EXISTS (SELECT 1 FROM ocr_documents o JOIN files f ON f.id = o.file_id "
        "WHERE o.file_id = ?1 AND o.file_version = ?2 AND f.state_version = ?2 AND f.status = 'active')",
        {file.file_id, file.file_version, plan.source_id, std::int64_t(unit), plan.location, plan.anchor,
         result ? records::write_ocr_blocks(result->blocks) : std::string("[]"),
         result ? std::optional<std::string>() : std::optional<std::string>(result.error())}));
    return {};
  }));
  if (written == 0) VX_DEBUG(kTarget, "[OCR] OCR_FILE_VERSION_CHANGED: file_id={} moved on while in flight", file.file_id);
  return written == 0;
}

// Ends a file: sets the document's status from its stored units and queues the projection that
// brings the text into the index. The plan is dropped on every path, including those that fail
// later.
support::Status DbWorkStore::finish_file(const runtime::WorkFile& file) {
  auto plan = drop_plan(file.file_id);
  if (plan && !still_same_file(access_, *plan, file.file_id)) {
    // What was stored came from the old content: the file is recognised again from the start.
    return with_conn_([&](sql::Connection& conn) -> support::Status {
      // Bound to the version, so units already stored for a newer one survive. No status is set
      // and no projection queued on this path.
      VX_TRY(conn.execute("DELETE FROM ocr_units WHERE file_id = ?1 AND EXISTS (SELECT 1 FROM ocr_documents WHERE "
                          "file_id = ?1 AND file_version = ?2)",
                          {file.file_id, file.file_version}));
      return {};
    });
  }
  std::int64_t total = 0, failed = 0, fenced = 0;
  const char* status = "success";
  VX_TRY(with_conn_([&](sql::Connection& conn) -> support::Status {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    // Counted from the stored units, so a resumed file counts the units of both runs.
    auto counts = sql::connection_query_row<std::pair<std::int64_t, std::int64_t>>(
                                   conn,
                                   "SELECT total_units, (SELECT count(*) FROM ocr_units WHERE file_id = ?1 AND error "
                                   "IS NOT NULL) FROM ocr_documents WHERE file_id = ?1",
                                   {file.file_id}, [](const sql::Statement& st) {
                                     return sql::read_row<std::pair<std::int64_t, std::int64_t>, std::int64_t,
                                                          std::int64_t>(st);
                                   });
    if (!counts) {
      if (counts.error_info().is_no_rows()) return {};  // the file left while in flight
      return std::move(counts).take_error();
    }
    total = counts->first;
    failed = counts->second;
    // Of 10 units, 0 failed gives success, 3 partial and 10 failed. A document without units has 0
    // of 0 failed and counts as success, because that test comes first.
    status = failed == 0 ? "success" : failed == total ? "failed" : "partial";
    // Writes nothing when the document or the file has moved to another version; the zero count
    // then also prevents the projection and the log line.
    VX_TRY_ASSIGN(fenced, conn.execute(
        "UPDATE ocr_documents SET status = ?3, total_units = ?4, error = NULL, retry_requested = 0 WHERE file_id = ?1 "
        "AND file_version = ?2 AND EXISTS (SELECT 1 FROM files WHERE id = ?1 AND state_version = ?2)",
        {file.file_id, file.file_version, std::string(status), total}));
    // Committed before requeueing, because requeue_projection_txn begins a transaction of its own
    // and SQLite does not nest BEGIN.
    VX_TRY(tx.commit());
    if (fenced == 0) return {};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Queued whatever the status, so a partial document still brings the units that succeeded into
    // the index.
    VX_TRY(store::requeue_projection_txn(conn, {file.file_id}, now));
    if (deps_.wake_fts) deps_.wake_fts();
    return {};
  }));
  if (fenced) VX_INFO(kTarget, "[OCR] Document recognised: file_id={} status={} units={} failed={}", file.file_id, status,
                      total, failed);
  return {};
}

}  // namespace tessaro_lib::ocr::work
