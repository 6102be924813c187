// The OCR work queue follows the full-text queue through triggers alone.
#include "ocr/schema.h"
#include "db_fixture.h"

using namespace dbtest;

namespace {

// A started database with one connection and shorthands for writing files and tasks. Members are
// initialised in the order they stand and destroyed in reverse: the connection goes before its
// pool and the pool before the root. c refers into conn, so the order must not change.
struct OcrDb {
  TempRoot root;
  std::shared_ptr<database::DbPool> pool = start(options_for(root.path()));
  database::PooledConnection conn = std::move(pool->get()).value();
  sql::Connection& c = conn.get();

  // The default version 1 equals the default observed version of task(), so a settled task matches
  // its file unless a test says otherwise. A failed ASSERT leaves only this helper; the test goes
  // on, marked as failed.
  void file(int id, const char* ext, int can_analyze = 1, int version = 1) {
    ASSERT_TRUE(c.execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                          "accessed_at, can_analyze, state_version) VALUES (?1, '/d/f' || ?1, 'f', ?2, 'h', 0, 0, 0, ?3, ?4)",
                          {id, ext, can_analyze, version})
                    .ok());
  }
  void task(int id, const char* status, const char* source = "initial", int observed = 1) {
    ASSERT_TRUE(c.execute("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, "
                          "observed_file_state_version) VALUES (?1, 1, 'h', 0, ?2, ?3, ?4)",
                          {id, status, source, observed})
                    .ok());
  }
  // Gives the work row as recognize/projection/assessed_class, so "1/0/0" means recognition is due
  // and nothing else. "none" stands for no row, and for a failed query too.
  std::string work(int id) {
    auto r = sql::query_text(c, "SELECT recognize || '/' || projection || '/' || assessed_class FROM ocr_work WHERE file_id=?1",
                             {id});
    return r.ok() ? *r : "none";
  }
  std::int64_t activity(int id) { return count(c, "SELECT COUNT(*) FROM ocr_fts_activity WHERE file_id=?1", {id}); }
};

}  // namespace

TEST(OcrSchema, SettledNativeTasksRegisterEligibleFiles) {
  OcrDb db;
  db.file(1, "PNG");
  db.task(1, "done");
  EXPECT_EQ(db.work(1), "1/0/0");  // upper-case extension counts
  db.file(2, "txt");
  db.task(2, "done");
  EXPECT_EQ(db.work(2), "none");
  db.file(3, "pdf", /*can_analyze=*/1);
  db.task(3, "pending");
  // An analysable file waits until its native task settles; a pending task registers nothing.
  EXPECT_EQ(db.work(3), "none");
  EXPECT_EQ(db.activity(3), 1);  // unfinished native work
  db.file(4, "jpg", /*can_analyze=*/0);
  db.task(4, "pending");
  EXPECT_EQ(db.work(4), "none");
  // A file that is not analysed gets no text of its own, so its pending task counts as settled
  // once the metadata of the current version is visible.
  ASSERT_TRUE(db.c.execute("UPDATE file_fts_tasks SET metadata_visible_state_version=1, metadata_visible_at=5 WHERE file_id=4").ok());
  EXPECT_EQ(db.work(4), "1/0/0");
  db.file(5, "png");
  // A task put back by OCR itself is not native work and must not register the file again.
  db.task(5, "done", "ocr_projection");
  EXPECT_EQ(db.work(5), "none");
  // Settling clears the activity row once metadata is visible.
  ASSERT_TRUE(db.c.execute("UPDATE file_fts_tasks SET status='done', metadata_visible_at=1, "
                           "metadata_visible_state_version=1 WHERE file_id=3")
                  .ok());
  EXPECT_EQ(db.activity(3), 0);
  EXPECT_EQ(db.work(3), "1/0/0");
}

TEST(OcrSchema, DocumentResultsRecomputeTheWorkRow) {
  OcrDb db;
  db.file(1, "png");
  db.task(1, "done");
  // The document has to carry the current processing version; with any other, recognition would
  // remain due.
  const auto version = sql::query_text(db.c, "SELECT processing_version FROM ocr_schedule").value();
  ASSERT_TRUE(db.c.execute("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty) "
                           "VALUES (1, 1, ?1, 'success', 1)",
                           {version})
                  .ok());
  // Recognition falls to 0 as file and processing version both match. Projection is 1 because the
  // document has not yet been given the current search epoch, which is 0.
  EXPECT_EQ(db.work(1), "0/1/0");  // recognised, not yet published
  ASSERT_TRUE(db.c.execute("UPDATE ocr_documents SET projection_error='boom' WHERE file_id=1").ok());
  EXPECT_EQ(db.work(1), "0/3/0");
  ASSERT_TRUE(db.c.execute("UPDATE ocr_documents SET projection_error=NULL WHERE file_id=1").ok());
  EXPECT_EQ(db.work(1), "0/1/0");
  // A projection in flight survives result updates of the same epoch.
  ASSERT_TRUE(db.c.execute("UPDATE ocr_work SET projection=2 WHERE file_id=1").ok());
  // Sets the column to the value it already has. SQLite still fires the update triggers, so this
  // tests that a recomputation leaves the 2 alone.
  ASSERT_TRUE(db.c.execute("UPDATE ocr_documents SET retry_requested=0 WHERE file_id=1").ok());
  EXPECT_EQ(db.work(1), "0/2/0");
  ASSERT_TRUE(db.c.execute("UPDATE ocr_documents SET search_epoch=0 WHERE file_id=1").ok());
  EXPECT_EQ(db.work(1), "0/0/0");  // published under the current epoch

  // A new file version forgets the assessment class.
  ASSERT_TRUE(db.c.execute("UPDATE ocr_work SET assessed_class=2 WHERE file_id=1").ok());
  ASSERT_TRUE(db.c.execute("UPDATE files SET state_version=2 WHERE id=1").ok());
  // The file's new version alone does not register it; the task must have observed that version as
  // well. The document is still of version 1, so recognition and projection both become due:
  // "1/1/0".
  ASSERT_TRUE(db.c.execute("UPDATE file_fts_tasks SET observed_file_state_version=2 WHERE file_id=1").ok());
  EXPECT_EQ(db.work(1), "1/1/0");
  const auto revision = count(db.c, "SELECT revision FROM ocr_schedule");
  EXPECT_GT(revision, 0);
}

TEST(OcrSchema, ProcessingVersionBumpRestartsRegistrationAndRaisesTheEpoch) {
  OcrDb db;
  ASSERT_TRUE(db.c.execute("UPDATE ocr_schedule SET registration_cursor=50, registration_complete=1, "
                           "projection_complete=1")
                  .ok());
  ASSERT_TRUE(ocr::schema::bump_processing_version(db.c, "paddle-onnx-1:next:params-6").ok());
  // None of the three columns goes below zero, so a sum of 0 means each of them was reset.
  EXPECT_EQ(count(db.c, "SELECT registration_cursor + registration_complete + projection_complete FROM ocr_schedule"), 0);
  EXPECT_EQ(count(db.c, "SELECT epoch FROM ocr_settings"), 1);
  // Setting the version already in force is no change, so the epoch stays at 1 and published
  // results keep their validity.
  ASSERT_TRUE(ocr::schema::bump_processing_version(db.c, "paddle-onnx-1:next:params-6").ok());
  EXPECT_EQ(count(db.c, "SELECT epoch FROM ocr_settings"), 1);
  EXPECT_FALSE(ocr::processing_version_from_manifest("{not json").ok());
  auto named = ocr::processing_version_from_manifest(R"({"package_version": "rapidocr-3.9.2-ppocrv6-small"})");
  ASSERT_TRUE(named.ok());
  // The package version is placed between a fixed prefix and suffix, giving the same three-part
  // form as the version a new database starts with.
  EXPECT_EQ(*named, "paddle-onnx-1:rapidocr-3.9.2-ppocrv6-small:params-6");
}
