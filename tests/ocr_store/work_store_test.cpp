// The OCR work store on the program's schema: what is scheduled, how unit results settle under
// the file-version fence, and how recognised text enters and leaves the search text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "database/database.h"
#include "fts_queue/fts_queue.h"
#include "ocr/error.h"
#include "ocr/settings.h"
#include "ocr/store.h"
#include "ocr/work_store.h"
#include "records/ocr.h"
#include "scanner/ocr_sources.h"
#include "tests/fixtures/test_paths.h"
#include "support/hash.h"
#include "support/sqlite.h"
#include "tests/fts_queue/fixture.h"

namespace {

using namespace fts_queue_test;
namespace ocr = tessaro_lib::ocr;
using tessaro_lib::support::Status;

// Base of the tests that need the real schema. The helpers write rows directly, so a test can
// start from a state that would otherwise take a whole recognition run to reach, and then call the
// store on it.
class OcrStore : public fts_queue_test::QueueDb {
 protected:
  void SetUp() override {
    QueueDb::SetUp();
    // Starts each test with OCR off, no OCR rows, registration due from the beginning and no
    // projection pass outstanding. A test that needs recognised text in the search text has to
    // turn OCR on itself.
    exec("DELETE FROM ocr_units; DELETE FROM ocr_documents; DELETE FROM ocr_work; DELETE FROM ocr_projections; "
         "DELETE FROM ocr_assessments; UPDATE ocr_settings SET enabled = 0; UPDATE ocr_schedule SET "
         "registration_cursor = 0, registration_complete = 0, projection_complete = 1");
  }

  // A file whose native full-text work has settled ('done'), registered by the triggers.
  std::int64_t ocr_file(const std::string& name, bool analyze = true, const char* task = "done") {
    // The file also exists on disk, with one byte, because the store reads its content and notices
    // when it is replaced. The name needs an extension: for a name without one, substr(1) on the
    // empty string throws.
    const std::string path = (root() / name).string();
    std::ofstream(path) << "x";
    const std::string ext = fs::path(name).extension().string().substr(1);
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "state_version, can_analyze, extension) VALUES (?1, ?2, 'h', 0, 0, 0, ?3, 1, ?4, ?5)",
         {path, name, dir, std::int64_t(analyze ? 1 : 0), ext});
    // Read right after the insert, because a later insert on the same connection can change the
    // last row id.
    std::int64_t id = conn().last_insert_rowid();
    // The task has observed state version 1, the version the file row was given, so native text
    // and file agree. With a status other than 'done' or 'failed' the file is not ready for OCR.
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, observed_file_state_version, "
         "metadata_visible_at, metadata_visible_state_version) VALUES (?1, ?2, 'h', 1, ?3, 'scan', 1, 1, 1)",
         {id, dir, std::string(task)});
    return id;
  }
  // A finished OCR document of the file at version 1 under the current processing version.
  void document(std::int64_t id, bool native_empty, std::int64_t source_class = 0) {
    // The processing version is copied from the schedule row, so the document counts as current. A
    // source_class of 0 means that the class the units were recognised under is not known yet.
    exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units, "
         "source_class) SELECT ?1, 1, processing_version, 'success', ?2, 1, ?3 FROM ocr_schedule",
         {id, std::int64_t(native_empty ? 1 : 0), source_class});
  }
  // The program's file access; PDFs through `pdf` when given.
  ocr::work::DbWorkStore store(std::string native = "", std::optional<ocr::pdf::PdfAccess> pdf = std::nullopt) {
    // Each call builds a separate store. The list of parked units lives in that object, so a
    // second store knows only what the database holds, which is how a restart is imitated below.
    auto access = tessaro_lib::scanner::ocr_source_access(fs::path(vx_test::binary_dir()) / "bin" / "vornix-pdf-render");
    if (pdf) access.pdf = std::move(*pdf);
    return ocr::work::DbWorkStore(
        [](const std::function<Status(sql::Connection&)>& body) -> Status {
          // A connection is fetched for each body and given back when the body returns; the store
          // does not hold one between calls.
          VX_TRY_ASSIGN(auto c, database::get_connection());
          return body(*c);
        },
        [native](std::int64_t) -> tessaro_lib::support::Result<std::optional<std::string>> {
          // The same text is returned for every file. An empty string still counts as a text that
          // was read, so a PDF becomes class 1; nullopt would mean there is no text to read, and a
          // document would be parked.
          return std::optional<std::string>(native);
        },
        std::move(access));
  }
  static tessaro_lib::support::Result<ocr::paddle::RecognizeOutcome> words(std::vector<std::string> lines) {
    ocr::paddle::RecognizeOutcome out;
    for (auto& l : lines) out.blocks.push_back({std::move(l), 0.9f, {}});
    return out;
  }
  tessaro_lib::support::CancellationToken never_;
};

TEST_F(OcrStore, SchedulesPicturesAndDocumentsClassOneFirst) {
  // Pictures are created with can_analyze off and are registered all the same; the two documents
  // that follow differ from the PDF in extension or in the state of their native task.
  const auto png = ocr_file("scan.png", false);
  const auto pdf = ocr_file("report.pdf");
  ocr_file("notes.txt");
  ocr_file("later.pdf", true, "pending");
  // Text files and files whose native task has not settled are not registered.
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work"), 2);
  auto s = store("Annual report text");
  // The pass registers and assesses files even though OCR is off; the switch only shows in
  // `enabled`, which the caller has to respect.
  auto on = s.run_pass();
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_FALSE(on->enabled);
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {png}), 1);
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {pdf}), 2);

  const auto version = text("SELECT processing_version FROM ocr_schedule");
  // The last argument says whether a class-1 file is in flight. Two files wait here, but a batch
  // holds one class at a time, so only the picture is returned.
  auto first = ocr::work::next_batch(conn(), version, false);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().file_id, png);
  // Class 2 waits while a class-1 file is in flight.
  exec("UPDATE ocr_work SET recognize = 0 WHERE file_id = ?1", {png});
  // The picture no longer asks for recognition, so only the PDF is left. With a class-1 file in
  // flight the batch stays empty; without one the PDF's turn comes.
  EXPECT_TRUE(ocr::work::next_batch(conn(), version, true)->empty());
  auto second = ocr::work::next_batch(conn(), version, false);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().file_id, pdf);
  // A row registered for another processing version is not selected.
  EXPECT_TRUE(ocr::work::next_batch(conn(), "other", false)->empty());
}

TEST_F(OcrStore, UnitResultsSettleTheDocumentAndQueueItsProjection) {
  const auto png = ocr_file("scan.png", false);
  auto s = store();
  ASSERT_TRUE(s.run_pass().ok());
  // SetUp left OCR off, yet a file is handed out: taking does not check the switch, which run_pass
  // reports. The document row is created here as 'not_started', before a unit has been recognised.
  auto taken = s.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->unit_sources, std::vector<std::string>{"image:0"});
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {png}), "not_started");
  EXPECT_FALSE(s.take_next_file({png}, never_)->has_value()) << "a file in flight is not taken twice";

  // A value of false means the result was stored and the file may go on; true would mean that the
  // file has to stop.
  auto settled = s.settle_unit(**taken, 0, words({"Quarterly zanzibar", "marmalade"}));
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_FALSE(*settled);
  EXPECT_EQ(text("SELECT location FROM ocr_units WHERE file_id = ?1", {png}), "image");
  // Finishing turns the document to 'success' and hands its text to the full-text queue:
  // `projection` 2 marks the work row as in flight there, and the file's task becomes pending
  // again under the source 'ocr_projection'.
  ASSERT_TRUE(s.finish_file(**taken).ok());
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {png}), "success");
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {png}), 2);
  EXPECT_EQ(text("SELECT source FROM file_fts_tasks WHERE file_id = ?1", {png}), "ocr_projection");
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {png}), "pending");
}

TEST_F(OcrStore, WorkCutShortResumesWithTheUnitsItStored) {
  const auto png = ocr_file("scan.png", false);
  {
    auto s = store();
    ASSERT_TRUE(s.run_pass().ok());
    auto taken = s.take_next_file({}, never_);
    ASSERT_TRUE(taken.ok() && taken->has_value());
    // The unit's result is in the database as soon as it is settled, without waiting for
    // finish_file. Leaving the block destroys the store, so what follows can rely on stored rows
    // alone.
    ASSERT_TRUE(s.settle_unit(**taken, 0, words({"kept"})).ok());
  }  // the process ends before the file is finished
  auto again = store();
  auto taken = again.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_TRUE(taken->has_value());
  // The count comes from the stored unit rows. As the only unit has a result, no unit is left to
  // reserve, and the file goes straight to finish_file.
  EXPECT_EQ((*taken)->recognised, 1u);
  auto next = again.reserve_next_unit(**taken, (*taken)->resume);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, std::nullopt) << "the stored unit is not recognised again";
  ASSERT_TRUE(again.finish_file(**taken).ok());
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {png}), "success");
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_units WHERE file_id = ?1", {png}), 1);
  // A file that left while in flight finishes as a no-op.
  exec("DELETE FROM ocr_documents WHERE file_id = ?1", {png});
  EXPECT_TRUE(again.finish_file(**taken).ok());
}

TEST_F(OcrStore, WritesOfAFileThatMovedOnChangeNothing) {
  const auto png = ocr_file("scan.png", false);
  const auto bad = ocr_file("broken.png", false);
  auto s = store();
  ASSERT_TRUE(s.run_pass().ok());
  auto a = s.take_next_file({}, never_);
  // Naming the picture as in flight makes the second take skip it and return the broken file, so
  // both are held at once.
  auto b = s.take_next_file({png}, never_);
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
  // The fence: the file was taken at version 1 and now stands at 2. The late result is refused
  // without an error, the caller is told to stop, and finishing leaves the document 'not_started',
  // so old words cannot be attached to new content.
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {png});
  auto settled = s.settle_unit(**a, 0, words({"old words"}));
  ASSERT_TRUE(settled.ok());
  EXPECT_TRUE(*settled) << "the file must stop";
  ASSERT_TRUE(s.finish_file(**a).ok());
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_units WHERE file_id = ?1", {png}), 0);
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {png}), "not_started");

  // A unit that fails is kept with its error; a file whose every unit failed is 'failed'.
  ASSERT_TRUE(s.settle_unit(**b, 0, ocr::OcrError::image("truncated")).ok());
  ASSERT_TRUE(s.finish_file(**b).ok());
  EXPECT_EQ(text("SELECT error FROM ocr_units WHERE file_id = ?1", {bad}), "OCR_IMAGE: truncated");
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {bad}), "failed");
  // Failed documents are not offered again by themselves; the retry sets `recognize` back to 1,
  // which makes the file a candidate for the next batch.
  ASSERT_TRUE(ocr::store::request_retry(conn(), bad).ok());
  EXPECT_EQ(i64("SELECT recognize FROM ocr_work WHERE file_id = ?1", {bad}), 1);
}

TEST_F(OcrStore, StagedProjectionCarriesRecognisedTextOnlyWhileOcrIsOn) {
  const auto pdf = ocr_file("report.pdf");
  document(pdf, false);
  // Anchor 6 is the length of "native", so the recognised text goes at its end. The two blocks are
  // joined by a line break and enclosed in blank lines, which gives "native\n\na\nb\n\n".
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 6, ?2, NULL)",
       {pdf, tessaro_lib::records::write_ocr_blocks({{"a", 1, {}}, {"b", 1, {}}})});
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());

  auto on = ocr::store::stage_projection(conn(), pdf, 1, "native");
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(on->text, "native\n\na\nb\n\n");
  // The digest is taken over the whole projected text, so it can later be compared with what the
  // index really holds.
  EXPECT_EQ(text("SELECT staged_digest FROM ocr_documents WHERE file_id = ?1", {pdf}),
            tessaro_lib::support::hash::sha256_hex(on->text));
  // The file is now assessed as class 2 with six characters. With OCR on, the visible text is the
  // projected text unchanged.
  exec("INSERT OR REPLACE INTO ocr_assessments VALUES (?1, 1, 'd', 1, 2, 6, 6, NULL, NULL)", {pdf});
  EXPECT_EQ(*ocr::store::visible_text(conn(), std::uint32_t(pdf), on->text), on->text);

  const auto off = ocr::settings::set_enabled(conn(), false);
  ASSERT_TRUE(off.ok());
  // Switching to the state already set keeps the epoch, while a real change raises it by one. An
  // epoch step makes published texts outdated, so a needless one would cause every document to be
  // projected again.
  EXPECT_EQ(ocr::settings::set_enabled(conn(), false)->epoch, off->epoch) << "no change, no new epoch";
  EXPECT_EQ(ocr::settings::set_enabled(conn(), true)->epoch, off->epoch + 1);
  exec("UPDATE ocr_settings SET enabled = 0");
  // The index may still hold the projected text after OCR goes off. Reading takes the recognised
  // part out by means of the stored map, and staging a text now adds nothing to it.
  EXPECT_EQ(*ocr::store::visible_text(conn(), std::uint32_t(pdf), on->text), "native");
  EXPECT_EQ(ocr::store::stage_projection(conn(), pdf, 1, "native")->text, "native");

  // A newer file version drops the recognition before staging.
  exec("UPDATE ocr_settings SET enabled = 1");
  exec("UPDATE files SET state_version = 2 WHERE id = ?1", {pdf});
  // Staging for version 2 finds units recognised at version 1. They are deleted and the document
  // starts over, because their anchors refer to a text that may no longer exist.
  EXPECT_EQ(ocr::store::stage_projection(conn(), pdf, 2, "native")->text, "native");
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_units WHERE file_id = ?1", {pdf}), 0);
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {pdf}), "not_started");

  // A corrupt map of the stored text is an error for that file alone.
  exec("UPDATE ocr_projections SET map_json = '{' WHERE file_id = ?1", {pdf});
  // '{' is not valid JSON. Without a readable map the recognised ranges are unknown, so the call
  // fails rather than pass off the stored text as the file's own.
  EXPECT_FALSE(ocr::store::strip_projection(conn(), pdf, "native").ok());
}

// A picture whose recognised text is handed to the full-text queue, claimed, staged and written
// to the index: its task is 'committing' as the daemon leaves it before the index commits.
struct Handoff {
  // The claim identifies the holder of the task, the staged text is what the index is supposed to
  // receive, and the epoch is the one it was staged under. Together they are what a settlement is
  // checked against.
  q::TaskClaim claim;
  std::string staged;
  std::int64_t epoch = 0;
};

class ProjectionHandoff : public OcrStore {
 protected:
  // Builds a picture whose recognition is finished: class 1, no text of its own and one unit with
  // the word "walrus". Staging it must give just that word between blank lines.
  std::int64_t picture(const std::string& name) {
    const auto id = ocr_file(name, false);
    document(id, true, 1);
    exec("INSERT INTO ocr_units VALUES (?1, 'image:0', 0, 'image', 0, ?2, NULL)",
         {id, tessaro_lib::records::write_ocr_blocks({{"walrus", 1, {}}})});
    return id;
  }
  Handoff hand_off(std::int64_t id) {
    // The order matters: the task has to be queued as a projection before it is claimed, so that
    // the claim belongs to the projection, and the text is staged under that claim. The last
    // argument of stage_projection marks it as a projection task.
    EXPECT_TRUE(ocr::store::requeue_projection_txn(conn(), {id}, 5).ok());
    Handoff h{committing(id), {}, 0};
    auto staged = ocr::store::stage_projection(conn(), id, 1, "", std::nullopt, true);
    EXPECT_TRUE(staged.ok()) << staged.error();
    if (staged.ok()) {
      h.staged = staged->text;
      // A staging without an epoch is recorded as -1, which shows up as a mismatch in the
      // comparisons instead of throwing here.
      h.epoch = staged->epoch.value_or(-1);
    }
    return h;
  }
  // Everything the handoff's end may write: the task, the document and the work row.
  std::string state(std::int64_t id) {
    // Packs the columns into one string, so a single comparison proves that a refused settlement
    // touched none of them. json_array writes NULL as null, which keeps it apart from an empty
    // text.
    return text("SELECT json_array(t.status, t.source, t.hash, t.claim_id, t.dirty, o.native_state_json, "
                "o.search_epoch, o.search_digest, o.staged_epoch, o.staged_digest, o.projection_error, w.projection) "
                "FROM file_fts_tasks t JOIN ocr_documents o ON o.file_id = t.file_id JOIN ocr_work w ON "
                "w.file_id = t.file_id WHERE t.file_id = ?1",
                {id});
  }
  // The program's services, with an index that holds `held` for every file.
  static ocr::store::CommitServices index_holding(std::string held) {
    // Three services: one runs a body on a connection, one returns the text the index holds, and
    // one tells whether the claim still holds. `held` is copied into the function, so the services
    // can outlive the caller's string.
    return {[](const std::function<Status(sql::Connection&)>& body) -> Status {
              VX_TRY_ASSIGN(auto c, database::get_connection());
              return body(c.get());
            },
            [held](std::int64_t) -> tessaro_lib::support::Result<std::optional<std::string>> {
              return std::optional<std::string>(held);
            },
            [](sql::Connection& c, const ocr::store::CommittedProjection& p) -> tessaro_lib::support::Result<bool> {
              // The guard returns either a database error or an answer. An error is passed on as a
              // failure, so that trouble with the database is not mistaken for a lost claim.
              auto holds = q::claim_guard_holds(c, {p.epoch, p.claim_id, p.file_id, p.attempt_id, p.file_version,
                                                    false, FtsTaskStatus::Committing});
              if (auto* e = std::get_if<q::DbErrorClass>(&holds)) return tessaro_lib::support::err(e->text);
              return std::get<bool>(holds);
            }};
  }
  static ocr::store::CommittedProjection committed(const Handoff& h) {
    return {h.claim.file_id, h.claim.claim_id, h.claim.attempt_id, 1, h.epoch};
  }
  void SetUp() override {
    // The base set-up switches OCR off, so switching it on has to come after it.
    OcrStore::SetUp();
    ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  }
};

TEST_F(ProjectionHandoff, OnlyTheClaimThatHoldsTheTaskEndsItsHandoffAndOnlyOnce) {
  const auto png = picture("scan.png");
  const auto h = hand_off(png);
  ASSERT_EQ(h.staged, "\n\nwalrus\n\n");
  const auto before = state(png);
  // The claim id and the attempt must both match. One call has a foreign claim, the other the
  // right claim with a later attempt; each ends zero tasks and leaves the saved native state for
  // the real holder.
  auto stale_claim = ocr::store::settle_projection_task(conn(), png, "another-claim", h.claim.attempt_id, std::nullopt);
  auto stale_attempt = ocr::store::settle_projection_task(conn(), png, h.claim.claim_id, h.claim.attempt_id + 1,
                                                          std::nullopt);
  ASSERT_TRUE(stale_claim.ok() && stale_attempt.ok());
  EXPECT_EQ(*stale_claim + *stale_attempt, 0);
  EXPECT_EQ(state(png), before) << "the snapshot stays for the claim that holds the task";

  // The holder's call returns 1. It puts back the task state saved before the hand-off, 'done'
  // from 'scan', and clears the saved copy in the document.
  auto own = ocr::store::settle_projection_task(conn(), png, h.claim.claim_id, h.claim.attempt_id, std::nullopt);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(*own, 1);
  EXPECT_EQ(text("SELECT status || ' ' || source FROM file_fts_tasks WHERE file_id = ?1", {png}), "done scan");
  EXPECT_EQ(i64("SELECT native_state_json IS NULL FROM ocr_documents WHERE file_id = ?1", {png}), 1);
  EXPECT_EQ(text("SELECT staged_digest FROM ocr_documents WHERE file_id = ?1", {png}),
            tessaro_lib::support::hash::sha256_hex(h.staged))
      << "what was staged stays staged for a later confirmation";
  const auto restored = state(png);
  // The first call used up the saved state and took the task out of 'committing', so repeating it
  // changes zero rows and is not an error.
  auto again = ocr::store::settle_projection_task(conn(), png, h.claim.claim_id, h.claim.attempt_id, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(state(png), restored);
}

TEST_F(ProjectionHandoff, AFailedProjectionIsRecordedInItsOwnTransactionOrNotAtAll) {
  const auto png = picture("scan.png");
  const auto h = hand_off(png);
  // The document refuses the error: the task's restore, written first, must not stay behind.
  exec("CREATE TEMP TRIGGER refuse_projection_error BEFORE UPDATE OF projection_error ON ocr_documents "
       "WHEN NEW.projection_error IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before = state(png);
  auto refused = ocr::store::fail_projection(conn(), png, h.claim.claim_id, h.claim.attempt_id, "FTS_EMPTY_TEXT");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(state(png), before);
  // SQLite is in autocommit mode only when no transaction is open; one left open would swallow the
  // statements that follow.
  EXPECT_TRUE(conn().is_autocommit()) << "the failed transaction is closed";
  exec("DROP TRIGGER temp.refuse_projection_error");

  // With the trigger gone the same claim succeeds, which shows that the refused attempt did not
  // use it up. The work row goes to 3, a failed projection, while the native task returns to
  // 'done'.
  auto failed = ocr::store::fail_projection(conn(), png, h.claim.claim_id, h.claim.attempt_id, "FTS_EMPTY_TEXT");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(text("SELECT projection_error FROM ocr_documents WHERE file_id = ?1", {png}), "FTS_EMPTY_TEXT");
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {png}), 3);
  EXPECT_EQ(text("SELECT status || ' ' || source FROM file_fts_tasks WHERE file_id = ?1", {png}), "done scan");
}

TEST_F(ProjectionHandoff, ACommittedProjectionIsPublishedOnlyWhenTheIndexClaimEpochAndTaskStillAgree) {
  namespace h = tessaro_lib::support::hash;
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> meanwhile;  // what changed between indexing and settlement
    bool index_holds_staged;
  };
  // One condition is broken per case: the index holds another text, the epoch moved on, the task
  // was marked dirty, or the claim's lease ran out. Each one alone has to prevent publishing, and
  // does so as a plain false, not as an error.
  for (const Case& c : {Case{"other-text.png", {}, false},
                        Case{"epoch.png", [&](std::int64_t) { ASSERT_TRUE(ocr::settings::set_enabled(conn(), false).ok()); },
                             true},
                        Case{"dirty.png", [&](std::int64_t id) {
                               exec("UPDATE file_fts_tasks SET dirty = 1 WHERE file_id = ?1", {id});
                             }, true},
                        Case{"lease.png", [&](std::int64_t id) { expire_lease(id); }, true}}) {
    // The epoch case leaves OCR off, so it is switched on again for the next round. In the other
    // rounds the call has no effect and keeps the epoch.
    ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
    const auto png = picture(c.name);
    const auto ho = hand_off(png);
    if (c.meanwhile) c.meanwhile(png);
    // Taken after the interfering change, so the comparison shows only what the settlement itself
    // did.
    const auto before = state(png);
    auto r = ocr::store::settle_projection_commit(index_holding(c.index_holds_staged ? ho.staged : "older text"),
                                                  committed(ho), h::sha256_hex(ho.staged));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(state(png), before) << c.name;
    if (c.index_holds_staged) continue;
    // Not published at its commit, the batch settlement ends the handoff and needs the projection
    // again instead of leaving it in flight for good.
    auto settled = q::settle_commit_batch(conn(), {q::ProjectionCommit{ho.claim, std::nullopt, 0, std::nullopt}}, 9);
    ASSERT_TRUE(settled.ok()) << settled.error();
    EXPECT_EQ(*settled, 1u);
    EXPECT_EQ(task_status(png), "done");
    EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {png}), 1);
  }

  const auto png = picture("scan.png");
  const auto ho = hand_off(png);
  // Now text, claim, epoch and task agree. The staged epoch and digest become the published ones,
  // the staging and the saved native state are cleared, and `projection` returns to 0.
  auto r = ocr::store::settle_projection_commit(index_holding(ho.staged), committed(ho), h::sha256_hex(ho.staged));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(i64("SELECT search_epoch FROM ocr_documents WHERE file_id = ?1", {png}), ho.epoch);
  EXPECT_EQ(text("SELECT search_digest FROM ocr_documents WHERE file_id = ?1", {png}), h::sha256_hex(ho.staged));
  EXPECT_EQ(i64("SELECT staged_digest IS NULL AND native_state_json IS NULL FROM ocr_documents WHERE file_id = ?1",
                {png}),
            1);
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {png}), 0);
  EXPECT_EQ(text("SELECT status || ' ' || source FROM file_fts_tasks WHERE file_id = ?1", {png}), "done scan");
  // The batch settlement that follows finds the handoff ended: nothing is restored twice.
  const auto published = state(png);
  // The publication already restored the task, so the same claim matches nothing any more: zero
  // tasks settled and the published state untouched.
  auto after = q::settle_commit_batch(conn(), {q::ProjectionCommit{ho.claim, std::nullopt, 0, std::nullopt}}, 9);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, 0u);
  EXPECT_EQ(state(png), published);
}

TEST_F(OcrStore, PdfUnitsComeFromThePageAndPictureListing) {
  const auto pdf = ocr_file("report.pdf");
  // What the callbacks were given. It is shared because the store keeps its own copies of the
  // callbacks. `image_only` starts as true, so the later check for false also proves that the
  // listing was called.
  struct Seen {
    std::string native;
    bool image_only = true;
    std::vector<std::optional<std::vector<std::uint32_t>>> rendered;
  };
  auto seen = std::make_shared<Seen>();
  ocr::pdf::PdfAccess access;
  access.enumerate = [seen](std::span<const std::uint8_t> bytes, std::string_view native,
                            const tessaro_lib::support::CancellationToken&,
                            bool image_only) -> tessaro_lib::support::Result<ocr::pdf::PdfUnits> {
    EXPECT_EQ(bytes.size(), 1u) << "the file's bytes";
    seen->native = std::string(native);
    seen->image_only = image_only;
    ocr::pdf::PdfUnits u;
    u.page_count = 2;
    u.entries.push_back(ocr::pdf::whole_page_entry(0, 0));
    // A single picture on the second page, as opposed to the whole-page entry before it. Its
    // anchor 11 is the length of "Hello world", which puts its text at the end of the file's own.
    u.entries.push_back({"pdf:1:[3, 1]", "page 2", std::vector<std::uint32_t>{3, 1}, std::nullopt, 11, 1});
    return u;
  };
  access.render = [seen](std::span<const std::uint8_t>, const ocr::pdf::PdfUnitEntry& e)
      -> tessaro_lib::support::Result<ocr::image::RgbImage> {
    // Records which object was asked for: nullopt stands for a whole page, a pair of numbers for
    // one picture.
    seen->rendered.push_back(e.object);
    return ocr::image::RgbImage{1, 1, {255, 255, 255}};
  };
  auto s = store("Hello world", access);
  ASSERT_TRUE(s.run_pass().ok());
  ASSERT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {pdf}), 2);
  auto taken = s.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->unit_sources, (std::vector<std::string>{"pdf:0:page", "pdf:1:[3, 1]"}));
  EXPECT_EQ(seen->native, "Hello world") << "pictures are placed in the file's own text";
  EXPECT_FALSE(seen->image_only) << "a file with text is listed page by page";
  // The units are decoded in order, so the recorded requests must follow the listing: first the
  // whole page, then object {3, 1}.
  for (std::size_t u = 0; u < 2; ++u) {
    auto img = s.decode_unit(**taken, u);
    ASSERT_TRUE(img.ok()) << img.error();
    ASSERT_TRUE(s.settle_unit(**taken, u, words({"w" + std::to_string(u)})).ok());
  }
  EXPECT_EQ(seen->rendered, (std::vector<std::optional<std::vector<std::uint32_t>>>{
                                std::nullopt, std::vector<std::uint32_t>{3, 1}}));
  // The rows are sorted in the subquery because group_concat has no order of its own here. A part
  // reads source@position:anchor:location, for example "pdf:1:[3, 1]@1:11:page 2".
  EXPECT_EQ(text("SELECT group_concat(source_id || '@' || position || ':' || anchor || ':' || location, ';') FROM "
                 "(SELECT * FROM ocr_units WHERE file_id = ?1 ORDER BY position)",
                 {pdf}),
            "pdf:0:page@0:0:page 1;pdf:1:[3, 1]@1:11:page 2");
  ASSERT_TRUE(s.finish_file(**taken).ok());
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {pdf}), "success");
  EXPECT_EQ(i64("SELECT total_units FROM ocr_documents WHERE file_id = ?1", {pdf}), 2);

  // A listing that fails fails the document with its text.
  const auto bad = ocr_file("broken.pdf");
  // The first store received its own copy of the callbacks, so the failing listing only affects
  // the store built next.
  access.enumerate = [](auto, auto, const auto&, bool) -> tessaro_lib::support::Result<ocr::pdf::PdfUnits> {
    return ocr::OcrError::image("PDF renderer crashed (signal 11: Segmentation fault)");
  };
  auto failing = store("", access);
  ASSERT_TRUE(failing.run_pass().ok());
  // The listing runs while the file is being taken. Its failure is written to the document, and
  // the call itself succeeds with no file, so one bad PDF does not stop the work on others.
  auto none = failing.take_next_file({}, never_);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(text("SELECT status || ' ' || error FROM ocr_documents WHERE file_id = ?1", {bad}),
            "failed OCR_IMAGE: PDF renderer crashed (signal 11: Segmentation fault)");
}

// A PDF listing of whole pages, counting how often it is asked for.
struct PageListing {
  // Both values are shared, so a test can change the pages and read the count after the callbacks
  // were copied into a store.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::uint32_t>> pages = std::make_shared<std::vector<std::uint32_t>>();
  ocr::pdf::PdfAccess access() const {
    ocr::pdf::PdfAccess a;
    a.enumerate = [calls = calls, pages = pages](std::span<const std::uint8_t>, std::string_view,
                                                 const tessaro_lib::support::CancellationToken&,
                                                 bool) -> tessaro_lib::support::Result<ocr::pdf::PdfUnits> {
      ++*calls;
      ocr::pdf::PdfUnits u;
      // Deliberately independent of the number of entries: the stored page count must be 9 even
      // when four pages are listed, so it has to come from this field.
      u.page_count = 9;
      for (auto p : *pages) u.entries.push_back(ocr::pdf::whole_page_entry(p, 0));
      return u;
    };
    a.render = [](std::span<const std::uint8_t>, const ocr::pdf::PdfUnitEntry&)
        -> tessaro_lib::support::Result<ocr::image::RgbImage> { return ocr::image::RgbImage{1, 1, {0, 0, 0}}; };
    return a;
  }
};

TEST_F(OcrStore, AParkedFileIsTakenAgainWithoutListingItsUnitsAndResumesWhereItStopped) {
  const auto pdf = ocr_file("scan.pdf", false);
  PageListing listing;
  *listing.pages = {0, 1, 2, 3};
  auto s = store("", listing.access());
  ASSERT_TRUE(s.run_pass().ok());
  auto taken = s.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok() && taken->has_value()) << (taken.ok() ? "" : taken.error());
  EXPECT_EQ(i64("SELECT pages FROM ocr_assessments WHERE file_id = ?1", {pdf}), 9);
  ASSERT_TRUE(s.settle_unit(**taken, 0, words({"one"})).ok());
  ASSERT_TRUE(s.settle_unit(**taken, 1, words({"two"})).ok());
  // Parks the file at unit 2, the first one without a result, and keeps its list of four units in
  // memory.
  s.park_file(**taken, 2);

  auto again = s.take_next_file({}, never_);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(*listing.calls, 1) << "the parked units are used";
  EXPECT_EQ((*again)->unit_sources.size(), 4u);
  EXPECT_EQ((*again)->resume, 2u);
  // The resume index comes from the parked entry and the count of two from the stored units; both
  // say that work continues at the third page.
  EXPECT_EQ((*again)->recognised, 2u);
  EXPECT_EQ(*s.reserve_next_unit(**again, (*again)->resume), std::optional<std::size_t>(2));
  for (std::size_t u : {2u, 3u}) {
    ASSERT_TRUE(s.decode_unit(**again, u).ok());
    ASSERT_TRUE(s.settle_unit(**again, u, words({"w"})).ok());
  }
  ASSERT_TRUE(s.finish_file(**again).ok());
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {pdf}), "success");
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_units WHERE file_id = ?1", {pdf}), 4);

  // A parked file whose content changed meanwhile is listed again.
  ocr_file("other.pdf", false);
  ASSERT_TRUE(s.run_pass().ok());
  auto third = s.take_next_file({}, never_);
  ASSERT_TRUE(third.ok() && third->has_value()) << (third.ok() ? "" : third.error());
  EXPECT_EQ(*listing.calls, 2);
  // Parked at 3 without a settled unit, so that a resume index of 0 further down can only mean
  // that the parked entry was not used.
  s.park_file(**third, 3);
  // The file grows from 1 to 13 bytes while its database row keeps the same version. Only a
  // comparison with the file on disk can notice this.
  std::ofstream(root() / "other.pdf") << "changed bytes";
  auto fourth = s.take_next_file({}, never_);
  ASSERT_TRUE(fourth.ok() && fourth->has_value());
  EXPECT_EQ(*listing.calls, 3) << "the parked entry no longer matches the file";
  EXPECT_EQ((*fourth)->resume, 0u);
  // The entry that did not match was removed by the take, not left to expire.
  EXPECT_EQ(s.cache().size(), 0u);
}

TEST_F(OcrStore, StoredUnitRowsFollowTheFilesEnumeration) {
  const auto pdf = ocr_file("scan.pdf", false);
  PageListing listing;
  *listing.pages = {0, 1, 2, 3, 4};
  auto s = store("", listing.access());
  ASSERT_TRUE(s.run_pass().ok());
  auto taken = s.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  // Pages 1 and 4 fail, the other three succeed. Failed units get rows too, so five rows exist
  // when the listing changes.
  for (std::size_t u = 0; u < 5; ++u)
    ASSERT_TRUE(s.settle_unit(**taken, u, u == 1 || u == 4 ? tessaro_lib::support::Result<ocr::paddle::RecognizeOutcome>(
                                                              ocr::OcrError::image("unreadable"))
                                                        : words({"w"}))
                    .ok());
  // Releasing, unlike parking, does not keep the unit list, so the next take asks for the pages
  // again.
  s.release_file(**taken);  // cut short before the document was finished

  // Pages 1 and 3 are gone; page 4 moved to position 2.
  *listing.pages = {0, 2, 4};
  auto again = s.take_next_file({}, never_);
  ASSERT_TRUE(again.ok() && again->has_value());
  // Rows are matched by source id: those of pages 1 and 3 are deleted, page 2 moves from position
  // 2 to 1 and page 4 from 4 to 2. The results already stored for the remaining pages are kept.
  EXPECT_EQ(text("SELECT group_concat(source_id || '@' || position || ':' || location, ';') FROM "
                 "(SELECT * FROM ocr_units WHERE file_id = ?1 ORDER BY position)",
                 {pdf}),
            "pdf:0:page@0:page 1;pdf:2:page@1:page 3;pdf:4:page@2:page 5");
  EXPECT_EQ(i64("SELECT total_units FROM ocr_documents WHERE file_id = ?1", {pdf}), 3);
  EXPECT_EQ((*again)->recognised, 2u) << "the failed page is tried again";
  // Pages 0 and 2 have results and are passed over. Page 4 has only an error, which does not count
  // as a result here, so its new position 2 is reserved.
  EXPECT_EQ(*s.reserve_next_unit(**again, 0), std::optional<std::size_t>(2));
}

TEST(OcrProgress, StoredUnitsCountUnlessTheyFailedAtOrAfterTheResumeIndex) {
  std::vector<ocr::OcrUnit> units;
  for (int i = 0; i < 6; ++i) units.push_back({"u" + std::to_string(i), "", 0, {}});
  // Pairs of source id and whether the unit failed. "gone" is not among the file's units, so it
  // must not be counted, and u5 has no row yet.
  const std::vector<std::pair<std::string, bool>> stored = {
      {"u0", false}, {"u1", true}, {"u2", false}, {"u3", false}, {"u4", true}, {"gone", false}};
  struct Case {
    std::size_t resume;
    std::uint64_t recognised, failed;
  };
  // Resuming at 3, u0 to u3 count, including u1, which failed before that point; u4 failed after
  // it and will be tried again: 4 and 1. From 0 both failures are retried, leaving 3 and 0. From 6
  // nothing is retried: 5 and 2.
  for (const Case c : {Case{3, 4, 1}, Case{0, 3, 0}, Case{6, 5, 2}}) {
    const auto [recognised, failed] = ocr::work::count_progress(units, stored, c.resume);
    EXPECT_EQ(recognised, c.recognised) << "resume " << c.resume;
    EXPECT_EQ(failed, c.failed) << "resume " << c.resume;
  }
}

TEST_F(OcrStore, AFileReplacedOnDiskWhileInFlightWritesNothing) {
  const auto png = ocr_file("scan.png", false);
  auto s = store();
  ASSERT_TRUE(s.run_pass().ok());
  auto taken = s.take_next_file({}, never_);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  // Another file takes its name; the database has not seen the change yet.
  const auto path = root() / "scan.png";
  // Writing beside the file and renaming puts a different file under the old name. The database
  // row still shows version 1, so the version fence alone would let the old result through.
  std::ofstream(root() / "scan.png.new") << "other picture";
  fs::rename(root() / "scan.png.new", path);
  // The store compares the file on disk with the one it took before it writes. The result is
  // dropped without an error and the document stays 'not_started', which leaves the file open for
  // the next take.
  auto settled = s.settle_unit(**taken, 0, words({"old words"}));
  ASSERT_TRUE(settled.ok()) << settled.error();
  EXPECT_TRUE(*settled) << "the file must stop";
  ASSERT_TRUE(s.finish_file(**taken).ok());
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_units WHERE file_id = ?1", {png}), 0);
  EXPECT_EQ(text("SELECT status FROM ocr_documents WHERE file_id = ?1", {png}), "not_started");
  // Taken again, it is read as it is now.
  auto again = s.take_next_file({}, never_);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->unit_sources, std::vector<std::string>{"image:0"});
  auto settled_again = s.settle_unit(**again, 0, words({"new words"}));
  ASSERT_TRUE(settled_again.ok());
  // The second take recorded the new file's identity, so its result is accepted.
  EXPECT_FALSE(*settled_again);
}

TEST_F(OcrStore, StatusCountsAreReusedForASecondOrWhileNothingChanged) {
  const auto png = ocr_file("scan.png", false);
  ocr::store::SummaryCache cache;
  // A fixed point in time that the test advances itself, so the one-second limit is checked
  // without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto first = cache.counts(conn(), 1, t0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->documents.success, 0);
  document(png, true);
  // The revision tells the cache that something changed, but within a second the old counts are
  // still returned. Another epoch is not held back by this limit and is counted afresh.
  exec("UPDATE ocr_schedule SET revision = revision + 1");
  EXPECT_EQ(cache.counts(conn(), 1, t0 + std::chrono::milliseconds(999))->documents.success, 0) << "within a second";
  EXPECT_EQ(cache.counts(conn(), 2, t0 + std::chrono::milliseconds(999))->documents.success, 1) << "another epoch";
  exec("UPDATE ocr_documents SET status = 'failed'");
  exec("UPDATE ocr_schedule SET revision = revision + 1, projection_complete = 0");
  // The last count was made at 999 ms, so 1999 ms is exactly one second later. With the revision
  // changed as well, the counts are read again.
  auto later = cache.counts(conn(), 2, t0 + std::chrono::milliseconds(1999));
  EXPECT_EQ(later->documents.failed, 1) << "a second later";
  // While the projection pass is incomplete the number of outdated documents is not final. One
  // extra update is reported, so the total cannot fall to zero too early.
  EXPECT_EQ(later->pending_search_updates, i64("SELECT count(*) FROM ocr_work WHERE projection IN (1, 2)") + 1)
      << "the projection pass is not complete";
}

TEST_F(OcrStore, PassesWalkFilesAndDocumentsInBatches) {
  exec("UPDATE ocr_schedule SET registration_complete = 0, registration_cursor = 0");
  // The triggers register these files as they are inserted; deleting the work rows leaves the
  // registration pass to find them by itself.
  for (int i = 0; i < 300; ++i) ocr_file("p" + std::to_string(i) + ".png", false);
  exec("DELETE FROM ocr_work");  // as if they were there before OCR state was kept
  // Walks the statements the connection has open, including cached ones. Comparing the number
  // before and after shows whether a pass prepares new SQL text per file.
  auto prepared = [&] {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn().raw(), nullptr); st; st = sqlite3_next_stmt(conn().raw(), st)) ++n;
    return n;
  };
  const int prepared_before = prepared();
  auto first = ocr::work::run_registration_pass(conn());
  ASSERT_TRUE(first.ok()) << first.error();
  // True means that the pass registered files. The first handles 256, the second the remaining 44
  // and marks the registration complete, and the third finds nothing to do and returns false.
  EXPECT_TRUE(*first);
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work"), 256);
  EXPECT_EQ(i64("SELECT registration_complete FROM ocr_schedule"), 0);
  EXPECT_TRUE(*ocr::work::run_registration_pass(conn()));
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work"), 300);
  EXPECT_EQ(i64("SELECT registration_complete FROM ocr_schedule"), 1);
  EXPECT_FALSE(*ocr::work::run_registration_pass(conn()));
  // One registration statement serves every file: the connection keeps no statement per file.
  EXPECT_LE(prepared() - prepared_before, 8);

  // A new epoch: documents published under the old one are projected again, the current one is not.
  exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units, "
       "search_epoch) SELECT w.file_id, 1, s.processing_version, 'success', 1, 1, "
       "CASE WHEN w.file_id % 2 = 0 THEN 7 ELSE 6 END FROM ocr_work w, ocr_schedule s");
  exec("UPDATE ocr_settings SET epoch = 7");
  EXPECT_EQ(i64("SELECT projection_complete FROM ocr_schedule"), 0) << "the epoch restarts the pass";
  int calls = 0;
  while (*ocr::work::run_projection_pass(conn())) ++calls;
  // Two passes did work on the 300 documents; the third call returned false and ended the loop.
  EXPECT_EQ(calls, 2);
  // Each work row must be stamped with epoch 7, with `projection` 1 where the published epoch is
  // older and 0 where it is already 7.
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work w JOIN ocr_documents d USING (file_id) WHERE w.epoch = 7 AND "
                "w.projection = CASE WHEN d.search_epoch = 7 THEN 0 ELSE 1 END"),
            300);
}

TEST_F(OcrStore, RecognisedTextOfAnotherClassIsLeftOutAndNativeTextIsReadBack) {
  const auto pdf = ocr_file("report.pdf");
  document(pdf, false, 1);
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 6, ?2, NULL)",
       {pdf, tessaro_lib::records::write_ocr_blocks({{"okapi", 1, {}}})});
  exec("INSERT INTO ocr_assessments VALUES (?1, 1, 'd', 1, 2, 6, 6, NULL, NULL)", {pdf});
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  // The units were recognised under class 1 while the file is now assessed as class 2. What is
  // recognised differs between the classes, so the stored text is left out until both agree.
  EXPECT_EQ(ocr::store::stage_projection(conn(), pdf, 1, "native")->text, "native") << "recognised as class 1, now class 2";
  exec("UPDATE ocr_documents SET source_class = 2");
  auto staged = ocr::store::stage_projection(conn(), pdf, 1, "native");
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->text, "native\n\nokapi\n\n");

  // A stored anchor past what a text offset can be fails the staging.
  exec("UPDATE ocr_units SET anchor = 4294967296");
  auto bad = ocr::store::stage_projection(conn(), pdf, 1, "native");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Integer 4294967296 out of range at index 1");
  exec("UPDATE ocr_units SET anchor = 6");

  // What the index holds, without the recognised text; nothing held: the empty text only for a
  // projection of a file without own text.
  auto back = ocr::store::native_text_for_file(conn(), pdf, staged->text, true);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, std::optional<std::string>("native"));
  // A text without a recorded map may contain recognised words, so it is an error and not returned
  // as native text.
  EXPECT_FALSE(ocr::store::native_text_for_file(conn(), pdf, "text nobody staged", true).ok());
  EXPECT_EQ(*ocr::store::native_text_for_file(conn(), pdf, std::nullopt, true), std::nullopt);
  exec("UPDATE ocr_documents SET native_empty = 1");
  // The empty text needs both: the document says the file has no text of its own, and the caller
  // is a projection task. Otherwise nothing held means that no text is known.
  EXPECT_EQ(*ocr::store::native_text_for_file(conn(), pdf, std::nullopt, true), std::optional<std::string>(""));
  EXPECT_EQ(*ocr::store::native_text_for_file(conn(), pdf, std::nullopt, false), std::nullopt);
}

}  // namespace

TEST_F(OcrStore, NativeTextOfAStoredTextTakesTheRecognisedTextOutAndKnowsAnEmptyOwnText) {
  const auto plain = ocr_file("plain.txt");
  const auto pdf = ocr_file("scan.pdf");
  document(pdf, true);
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 6, ?2, NULL)",
       {pdf, tessaro_lib::records::write_ocr_blocks({{"a", 1, {}}})});
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  // The document is marked as having no own text, yet "native" is staged, so the checks below can
  // tell a text that was stripped from the index apart from the empty one derived from this mark.
  auto projected = ocr::store::stage_projection(conn(), pdf, 1, "native");
  ASSERT_TRUE(projected.ok()) << projected.error();
  ASSERT_NE(projected->text, "native");

  std::optional<std::string> held;
  // Reads `held` at the time of the call, so the test changes what the index holds between calls.
  // A failed call returns a marker text, which makes the comparison fail instead of reading a
  // value that is not there.
  auto native = [&](std::int64_t id, bool projection_task) {
    auto r = ocr::store::native_text_for_file(conn(), id, held, projection_task);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::optional<std::string>("<error>");
  };
  held = "text of a file without recognition";
  // A file without recognition has nothing to take out, so the stored text comes back unchanged
  // and needs no map.
  EXPECT_EQ(native(plain, false), held);
  held = projected->text;
  EXPECT_EQ(native(pdf, false), "native");
  // Nothing stored: none, except the empty own text of a projection task's picture-only file.
  held.reset();
  EXPECT_EQ(native(pdf, false), std::nullopt);
  // Same empty index, but now for a projection task: only the PDF, whose document says it has no
  // own text, yields the empty string. The plain file has no such document and yields none.
  EXPECT_EQ(native(pdf, true), std::string());
  EXPECT_EQ(native(plain, true), std::nullopt);
  // A stored text no map was recorded for is not taken for the file's own text.
  held = "something else";
  EXPECT_FALSE(ocr::store::native_text_for_file(conn(), pdf, held, false).ok());
}

namespace {

TEST(NativeAssessment, CountsTrimmedLinesSkipsTruncationMarkersAndProbesForTerms) {
  namespace ac = ocr::access;
  struct Case {
    const char* text;
    const char* ext;
    std::int64_t characters, effective;
    int cls;
  };
  // `characters` counts trimmed lines, `effective` their letters and digits. "  a b  " and "c"
  // give 3 + 1 = 4 and 3 effective. A line that is just the truncation marker is skipped; with
  // "..." before it, it counts in full: 26 and 18. Chinese text is counted in characters, not
  // bytes. A picture is class 1 whatever its text.
  for (const Case c : {Case{"", "docx", 0, 0, 1}, Case{"abc", "docx", 3, 3, 2}, Case{"abc", "png", 3, 3, 1},
                       Case{"!!! ??? ***", "pdf", 11, 0, 1}, Case{"  [TRUNCATED_DUE_TO_SIZE]  \nab", "pdf", 2, 2, 2},
                       Case{"[TRUNCATED", "pdf", 10, 9, 2}, Case{"...[TRUNCATED_DUE_TO_SIZE]", "pdf", 26, 18, 2},
                       Case{"  a b  \r\n\t c  \n", "docx", 4, 3, 2}, Case{"发票金额", "pptx", 4, 4, 2}}) {
    const auto m = ac::measure_native_text(c.text, {});
    EXPECT_EQ(m.characters, c.characters) << c.text;
    EXPECT_EQ(m.effective_characters, c.effective) << c.text;
    EXPECT_EQ(ac::native_class(m, c.ext), c.cls) << c.text << " ." << c.ext;
  }
  // The probe sees letters, digits and inner spaces only, lines joined without a separator,
  // in runs of 128 bytes until it succeeds.
  std::vector<std::string> asked;
  auto stop_words_only = [&](std::string_view t) {
    asked.emplace_back(t);
    return false;
  };
  EXPECT_EQ(ac::native_class(ac::measure_native_text("a-b, c!\n  d e\n", stop_words_only), "docx"), 1);
  // "a-b, c" is reduced to "ab c", and "d e" follows directly because no separator is added. The
  // probe finds no term in it, so the text is class 1 in spite of its five letters.
  EXPECT_EQ(asked, std::vector<std::string>{"ab cd e"});
  asked.clear();
  auto any = [&](std::string_view t) {
    asked.emplace_back(t);
    return true;
  };
  // The first 128 of the 300 bytes already succeed, so the remaining two runs are not probed.
  EXPECT_TRUE(ac::measure_native_text(std::string(300, 'x'), any).has_term);
  ASSERT_EQ(asked.size(), 1u) << "nothing is probed once a term was found";
  EXPECT_EQ(asked[0].size(), 128u);
}

TEST_F(OcrStore, AnAssessmentAsksForRecognitionAgainOnlyWhenItsTextOrClassChanged) {
  const auto docx = ocr_file("letter.docx");
  document(docx, false);
  auto record = [&](std::int64_t id, const std::string& t, const char* ext, std::int64_t version = 1) {
    return ocr::access::record_assessment(conn(), id, version, t, ext, {});
  };
  auto doc = [&](std::int64_t id) {
    return text("SELECT source_class || ',' || retry_requested FROM ocr_documents WHERE file_id = ?1", {id});
  };
  // "Dear sir" has 8 characters, 7 of them letters, and is class 2. The document had no class, so
  // it takes this one and its recognition remains valid.
  ASSERT_EQ(*record(docx, "Dear sir", "docx"), 2);
  EXPECT_EQ(doc(docx), "2,0") << "a finished result without a class takes the first one";
  EXPECT_EQ(text("SELECT characters || ',' || effective_characters || ',' || class FROM ocr_assessments WHERE "
                 "file_id = ?1",
                 {docx}),
            "8,7,2");
  ASSERT_EQ(*record(docx, "Dear sir", "docx"), 2);
  EXPECT_EQ(doc(docx), "2,0") << "the same text and class change nothing";
  // The class is still 2, so only the changed text can trigger this. The document's class is reset
  // to 0, and the retry flag asks for new recognition.
  ASSERT_EQ(*record(docx, "Dear madam", "docx"), 2);
  EXPECT_EQ(doc(docx), "0,1") << "a changed text asks for recognition again";

  const auto pdf = ocr_file("scan.pdf");
  document(pdf, false, 2);
  // Here the class changes, from 2 to 1. A file recognised as one with text had been handled
  // differently from one without, so the old result cannot stand.
  ASSERT_EQ(*record(pdf, "", "pdf"), 1);
  EXPECT_EQ(doc(pdf), "0,1") << "a PDF first found without text is recognised again in full";

  // The file row is still at version 1. An assessment for another version is refused, since it
  // would describe content the row does not refer to.
  auto moved = record(pdf, "", "pdf", 2);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "OCR_FILE_VERSION_CHANGED");
  // Inside the caller's transaction nothing is committed on its own.
  {
    // The transaction is not committed, so leaving the block rolls it back. The count of 10 is
    // still that of "Dear madam"; it would be 1 if the assessment had committed by itself.
    auto tx = sql::Transaction::begin(conn(), sql::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(*record(docx, "x", "docx"), 2);
  }
  EXPECT_EQ(i64("SELECT characters FROM ocr_assessments WHERE file_id = ?1", {docx}), 10);
}

TEST_F(OcrStore, TheAssessmentStepParksUnreadableTextAndKeepsContentionForTheNextPass) {
  // The order of creation matters: candidates are visited in this order, so three come before the
  // busy file and one after it.
  const auto missing = ocr_file("missing.docx");
  const auto picture = ocr_file("photo.png", false);
  const auto failed = ocr_file("broken.docx", true, "failed");
  const auto locked = ocr_file("busy.docx");
  const auto stored = ocr_file("stored.pptx");
  // Covers the three answers a reader can give: an error, a text, and no text at all.
  ocr::work::NativeText native = [&](std::int64_t id) -> tessaro_lib::support::Result<std::optional<std::string>> {
    if (id == locked) return tessaro_lib::support::err("database is locked");
    if (id == stored) return std::optional<std::string>("slide words");
    return std::optional<std::string>();
  };
  ocr::work::PassDeps deps;
  deps.is_busy = [](std::string_view t) { return t == "database is locked"; };
  auto pass = ocr::work::schedule_pass(conn(), native, deps, 100);
  // A busy database says nothing about the file, so the pass stops with the error and leaves the
  // file unassessed for the next one.
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error(), "database is locked") << "contention ends the pass";
  // Candidates before the busy one were assessed; the busy one and those after wait.
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {missing}), 3);
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {picture}), 1);
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {failed}), 1);
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {locked}), 0);
  deps.is_busy = {};
  // The reader fails with the same text, but no predicate calls it contention now. The file is
  // parked as class 3, and the pass goes on to the file after it.
  ASSERT_TRUE(ocr::work::schedule_pass(conn(), native, deps, 100).ok());
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {locked}), 3) << "any other failure parks";
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {stored}), 2);

  // A task that moved on between the read and the transaction is not assessed for what was read.
  const auto racing = ocr_file("racing.docx");
  ocr::work::NativeText bump = [&](std::int64_t id) -> tessaro_lib::support::Result<std::optional<std::string>> {
    // Imitates another worker claiming the task while its text is being read. The attempt number
    // no longer matches in the writing transaction, so the class stays 0 and the text read is not
    // used.
    if (id == racing) exec("UPDATE file_fts_tasks SET attempt_id = attempt_id + 1 WHERE file_id = ?1", {racing});
    return std::optional<std::string>("text");
  };
  ASSERT_TRUE(ocr::work::schedule_pass(conn(), bump, deps, 100).ok());
  EXPECT_EQ(i64("SELECT assessed_class FROM ocr_work WHERE file_id = ?1", {racing}), 0);
}

TEST_F(OcrStore, TheHandOffKeepsAtMostTwoHundredProjectionsInFlightAndRecognitionWaitsForIt) {
  // Inserts 210 pictures as rows only, without files on disk; this test schedules them but does
  // not open them.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
       "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "state_version, can_analyze, extension) SELECT ?1 || '/p' || i || '.png', 'p' || i || '.png', 'h', 0, 0, 0, ?2, "
       "1, 0, 'png' FROM n",
       {root().string(), dir});
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, observed_file_state_version, "
       "metadata_visible_at, metadata_visible_state_version) SELECT id, ?1, 'h', 1, 'done', 'scan', 1, 1, 1 FROM files",
       {dir});
  exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units) "
       "SELECT id, 1, (SELECT processing_version FROM ocr_schedule), 'success', 1, 1 FROM files");
  // Turning OCR on marks each finished document as needing a projection, which gives the 210 work
  // rows.
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  ASSERT_EQ(i64("SELECT count(*) FROM ocr_work WHERE projection = 1"), 210);
  exec("UPDATE ocr_schedule SET projection_complete = 1, registration_complete = 1");
  // With 150 already in flight, 60 wait but only 50 fit under the limit of 200. Ten must remain
  // for a later pass.
  exec("UPDATE ocr_work SET projection = 2 WHERE file_id IN (SELECT id FROM files ORDER BY id LIMIT 150)");

  ocr::work::NativeText none = [](std::int64_t) -> tessaro_lib::support::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  int fts_wakes = 0;
  ocr::work::PassDeps woken;
  woken.wake_fts = [&] { ++fts_wakes; };
  auto first = ocr::work::schedule_pass(conn(), none, woken, 100);
  ASSERT_TRUE(first.ok()) << first.error();
  // `may_take` stays false while projections are outstanding, so no new file is recognised until
  // the search text has caught up.
  EXPECT_EQ(first->phase, "updating_search");
  EXPECT_FALSE(first->may_take);
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work WHERE projection = 2"), 200) << "50 queued";
  EXPECT_EQ(i64("SELECT count(*) FROM file_fts_tasks WHERE source = 'ocr_projection'"), 50);
  EXPECT_EQ(fts_wakes, 1) << "the full-text daemon is told of the queued projections";
  auto second = ocr::work::schedule_pass(conn(), none, woken, 100);
  ASSERT_TRUE(second.ok());
  // The limit is reached and nothing in flight has ended, so the pass queues nothing and does not
  // wake the full-text daemon again.
  EXPECT_EQ(second->phase, "waiting");
  EXPECT_EQ(i64("SELECT count(*) FROM ocr_work WHERE projection = 2"), 200);
  EXPECT_EQ(fts_wakes, 1) << "nothing queued, nobody woken";

  // With nothing outstanding: idle while off; recognition may start once the full-text side is
  // quiet, not while its claims are paused.
  exec("UPDATE file_fts_tasks SET status = 'done', source = 'scan'");
  exec("UPDATE ocr_work SET projection = 0, recognize = 0");
  exec("UPDATE ocr_settings SET enabled = 0");
  auto off = ocr::work::schedule_pass(conn(), none, {}, 100);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->phase, "idle");
  EXPECT_FALSE(off->may_take);
  exec("UPDATE ocr_settings SET enabled = 1");
  exec("UPDATE ocr_work SET recognize = 1 WHERE file_id = (SELECT min(id) FROM files)");
  ocr::work::PassDeps paused;
  // Claims are paused until time 115. A pass at 100 falls within the pause and may not take files;
  // one at 120 is past it and may.
  paused.claims_paused_until = [] { return std::int64_t(115); };
  EXPECT_FALSE(ocr::work::schedule_pass(conn(), none, paused, 100)->may_take);
  EXPECT_TRUE(ocr::work::schedule_pass(conn(), none, paused, 120)->may_take);
  // A single native task in progress is enough to hold recognition back.
  exec("UPDATE file_fts_tasks SET status = 'processing' WHERE file_id = (SELECT max(id) FROM files)");
  EXPECT_FALSE(ocr::work::schedule_pass(conn(), none, {}, 120)->may_take) << "native work goes first";
}

TEST_F(OcrStore, AStagedProjectionTheIndexHoldsIsPublishedByThePass) {
  const auto held = ocr_file("held.png", false);
  const auto other = ocr_file("other.png", false);
  exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units) "
       "SELECT id, 1, (SELECT processing_version FROM ocr_schedule), 'success', 1, 1 FROM files");
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  const auto epoch = i64("SELECT epoch FROM ocr_settings");
  const std::string staged = "\n\nwalrus\n\n";
  // Both documents are staged with the same digest; they differ only in what the index returns for
  // them.
  exec("UPDATE ocr_documents SET staged_epoch = ?1, staged_digest = ?2",
       {epoch, tessaro_lib::support::hash::sha256_hex(staged)});
  // The digest has to match the staged one, so this call publishes nothing and leaves the staging
  // for the pass.
  EXPECT_FALSE(*ocr::store::publish_staged_projection(conn(), held, epoch, "0000")) << "another digest";
  ocr::work::NativeText index = [&](std::int64_t id) -> tessaro_lib::support::Result<std::optional<std::string>> {
    return std::optional<std::string>(id == held ? staged : "older text");
  };
  // The pass hashes what the index holds and compares it with the staged digest. On a match the
  // document is published under the staged epoch without being indexed again; the other file's
  // older text does not match, so it stays staged.
  ASSERT_TRUE(ocr::work::schedule_pass(conn(), index, {}, 100).ok());
  EXPECT_EQ(i64("SELECT search_epoch FROM ocr_documents WHERE file_id = ?1", {held}), epoch);
  EXPECT_EQ(i64("SELECT staged_epoch IS NULL FROM ocr_documents WHERE file_id = ?1", {held}), 1);
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {held}), 0);
  EXPECT_EQ(i64("SELECT staged_epoch FROM ocr_documents WHERE file_id = ?1", {other}), epoch) << "left staged";
}

}  // namespace

namespace {

TEST_F(OcrStore, StagingANewlyExtractedTextAssessesItAndMarksRecognitionOverAnotherTextStale) {
  namespace h = tessaro_lib::support::hash;
  const auto pdf = ocr_file("report.pdf");
  document(pdf, false, 2);
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:[0]', 0, 'page 1', 6, ?2, NULL)",
       {pdf, tessaro_lib::records::write_ocr_blocks({{"kumquat", 1, {}}})});
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  // Staging also records the assessment of the text it was given, with its digest and class. A
  // later staging can thereby tell whether the file's own text has changed.
  auto indexed = ocr::store::stage_projection(conn(), pdf, 1, "native");
  ASSERT_TRUE(indexed.ok()) << indexed.error();
  EXPECT_EQ(indexed->text, "native\n\nkumquat\n\n");
  EXPECT_EQ(text("SELECT native_digest || ' ' || class FROM ocr_assessments WHERE file_id = ?1 AND file_version = 1",
                 {pdf}),
            h::sha256_hex("native") + " 2")
      << "the extracted text is assessed";

  // The same native text indexed again (a rebuild) keeps the recognition.
  auto again = ocr::store::stage_projection(conn(), pdf, 1, "native", indexed->text);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->text, indexed->text);
  EXPECT_EQ(i64("SELECT retry_requested FROM ocr_documents WHERE file_id = ?1", {pdf}), 0);

  // Another native text under the same file version and class: the units were placed in a text
  // that is gone, so they are recognised again and left out meanwhile. The assessment row is
  // dropped first, so only the comparison with the indexed text can tell.
  exec("DELETE FROM ocr_assessments");
  auto changed = ocr::store::stage_projection(conn(), pdf, 1, "native, revised", indexed->text);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->text, "native, revised");
  // The retry flag is set and the class reset to 0, which keeps the old units out of later
  // projections until the file has been recognised again.
  EXPECT_EQ(text("SELECT retry_requested || ' ' || source_class FROM ocr_documents WHERE file_id = ?1", {pdf}), "1 0");
}

TEST_F(OcrStore, AProjectionTaskKeepsTheFilesAssessmentOrAssessesItsOwnTextOnceItSettled) {
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  // Known class 1: the recognised text goes in over whatever the task read, nothing goes stale.
  const auto scan = ocr_file("scan.pdf");
  document(scan, true, 1);
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 0, ?2, NULL)",
       {scan, tessaro_lib::records::write_ocr_blocks({{"marzipan", 1, {}}})});
  exec("INSERT INTO ocr_assessments VALUES (?1, 1, ?2, 1, 1, 0, 0, NULL, NULL)",
       {scan, tessaro_lib::support::hash::sha256_hex("")});
  // The indexed "older text" differs from the empty text passed in, which would make a normal
  // staging mark the recognition stale. For a projection task the existing assessment stands, so
  // the recognised text is used.
  auto kept = ocr::store::stage_projection(conn(), scan, 1, "", std::string("older text"), true);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->text, "\n\nmarzipan\n\n");
  EXPECT_EQ(i64("SELECT retry_requested FROM ocr_documents WHERE file_id = ?1", {scan}), 0);

  // No assessment yet: a picture is class 1 whatever its text; a document is assessed from its
  // own text once its native work is done (the status saved by the hand-off counts), and not
  // while it is still pending.
  struct Case {
    const char* name;
    const char* task;
    const char* saved;  // native_state_json status, or null
    const char* own;
    const char* expect;  // the class, or the error
  };
  // "memo" has 'done' put aside, so its own words make it class 2. "blank" has 'failed', so it is
  // class 1 whatever text is passed. "draft" is pending with nothing put aside, so its text is not
  // final and staging is refused.
  for (const Case& c : {Case{"photo.png", "processing", nullptr, "ignored words", "1"},
                        Case{"memo.docx", "processing", "done", "minutes of the meeting", "2"},
                        Case{"blank.docx", "processing", "failed", "minutes of the meeting", "1"},
                        Case{"draft.docx", "pending", nullptr, "minutes", "OCR_NATIVE_BODY_PENDING"}}) {
    const auto id = ocr_file(c.name, true, c.task);
    document(id, false, 0);
    if (c.saved)
      exec("UPDATE ocr_documents SET native_state_json = json_object('status', ?2) WHERE file_id = ?1",
           {id, std::string(c.saved)});
    auto staged = ocr::store::stage_projection(conn(), id, 1, c.own, std::nullopt, true);
    // An expectation of one character is a class, a longer one the error text.
    if (std::string(c.expect).size() == 1) {
      ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error();
      EXPECT_EQ(std::to_string(i64("SELECT class FROM ocr_assessments WHERE file_id = ?1", {id})), c.expect) << c.name;
    } else {
      ASSERT_FALSE(staged.ok()) << c.name;
      EXPECT_EQ(staged.error(), c.expect);
      // The refusal must not leave an assessment behind, or a later staging would take it for a
      // settled one.
      EXPECT_EQ(i64("SELECT count(*) FROM ocr_assessments WHERE file_id = ?1", {id}), 0) << c.name;
    }
  }
}

TEST_F(OcrStore, StagingKeepsOnlyTheMapsOfTheIndexedTextTheNativeTextAndTheNewProjection) {
  const auto pdf = ocr_file("report.pdf");
  document(pdf, false);
  // Anchor 0 is valid in a text of whatever length, so the four texts of different lengths cannot
  // fail on the position.
  exec("INSERT INTO ocr_units VALUES (?1, 'pdf:0:page', 0, 'page 1', 0, ?2, NULL)",
       {pdf, tessaro_lib::records::write_ocr_blocks({{"walrus", 1, {}}})});
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  // Each indexing stages the file's text as it now reads; the index then holds the last one.
  std::optional<std::string> indexed;
  for (const char* native : {"first", "second", "third", "fourth"}) {
    // Passes the previous round's result as the text in the index, which is what tells the staging
    // whose map is still needed.
    auto staged = ocr::store::stage_projection(conn(), pdf, 1, native, indexed);
    ASSERT_TRUE(staged.ok()) << staged.error();
    indexed = staged->text;
  }
  // The maps of superseded texts have to be deleted in each round, or the table would grow with
  // each re-indexing of a file.
  EXPECT_LE(i64("SELECT count(*) FROM ocr_projections WHERE file_id = ?1", {pdf}), 3);
  auto native = ocr::store::strip_projection(conn(), pdf, *indexed);
  ASSERT_TRUE(native.ok()) << native.error();
  EXPECT_EQ(*native, "fourth") << "the indexed text keeps its map";
}

}  // namespace
