/*
 * Follows file records into the database and out again: admission, revival, marking as deleted,
 * type tags and lookup by id. A batch writes rows in files and, when a directory is given, one row
 * per file in file_fts_tasks, whose observed_file_state_version has to keep up with the file's
 * state_version. Tests mostly go through put, which admits a batch under the fixture's directory
 * with a fixed clock. Others call the steps one by one inside a transaction of their own, to check
 * what a failure leaves behind. Some use a second database or connection, for comparing results or
 * for competing over the write lock.
 */
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "database/schema.h"
#include "db_ops/catalog.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"

#include "ext_registry.h"
#include "fixture.h"

namespace db = tessaro_lib::db_ops;
namespace fts = tessaro_lib::fts_queue;
using fileops_test::DbTest;
namespace sql = tessaro_lib::support::sqlite;

namespace {
// The directory /data is just a row in the table: these tests admit records for paths that they
// never create on disk.
class Files : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    exec("INSERT INTO scan_directories (path, enabled) VALUES ('/data', 1)");
    d = conn.last_insert_rowid();
  }
  // Admits files under d unless another directory is given and returns their ids in input order.
  // After a failure the list is empty, so check its size before indexing where a failure is
  // possible.
  std::vector<int64_t> put(std::vector<tessaro_lib::utils::path_utils::ScannedFile> files, const char* source = "scan",
                           std::optional<int64_t> dir = std::nullopt) {
    // The second argument also gets the connection. Tests that pass nullptr there either bind type
    // tags by their own call or do not look at tags.
    auto r = db::batch_insert_files_on(conn, &conn, files, dir.value_or(d), source, std::nullopt, std::nullopt, clock);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<int64_t>{};
  }
  int64_t d = 0;
};
}  // namespace

TEST_F(Files, AdmissionWritesRowsKeysAndTasks) {
  auto ids = put({scanned("/data/a.txt", "txt"), scanned("/data/B.bin", "bin")});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {ids[0]}), "pending");
  // A file with nothing to analyse gets a task as well, but one that is finished from the start.
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {ids[1]}), "done");
  // The key keeps the capital B, so two names that differ in case stay two files.
  EXPECT_EQ(text("SELECT scoped_path_key FROM files WHERE id = ?1", {ids[1]}), "/data/B.bin");
  EXPECT_EQ(text("SELECT keywords FROM files WHERE id = ?1", {ids[0]}), "[]");
  EXPECT_EQ(i64("SELECT managed_dir_id FROM files WHERE id = ?1", {ids[0]}), d);
  EXPECT_EQ(i64("SELECT last_seen_at FROM files WHERE id = ?1", {ids[0]}), 1000);
  EXPECT_TRUE(conn.is_autocommit());

  // Re-admitting an unchanged file raises its version and keeps modified_at_db.
  exec("UPDATE files SET modified_at_db = 'then'");
  auto again = put({scanned("/data/a.txt", "txt"), scanned("/data/B.bin", "bin")});
  // Known paths get their old ids back, in the order of the input.
  EXPECT_EQ(again, ids);
  // The first write leaves version 0 and this second one makes it 1, even though nothing about the
  // file has changed.
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {ids[0]}), 1);
  EXPECT_EQ(text("SELECT modified_at_db FROM files WHERE id = ?1", {ids[0]}), "then");
  // The task has to move along with the version, or it would describe an older state of the file.
  EXPECT_EQ(i64("SELECT observed_file_state_version FROM file_fts_tasks WHERE file_id = ?1", {ids[0]}), 1);
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {ids[1]}), "done");
  // A size change stamps modified_at_db.
  put({scanned("/data/a.txt", "txt", 11)});
  EXPECT_NE(text("SELECT modified_at_db FROM files WHERE id = ?1", {ids[0]}), "then");
  // An identity is written with the row; a record without one leaves the stored identity.
  auto with_identity = scanned("/data/a.txt", "txt", 12);
  // The pair is stored as volume_serial_number and file_index, here 7 and 42.
  with_identity.device_inode = std::make_pair(uint64_t{7}, uint64_t{42});
  put({with_identity});
  // This record carries no identity and must not wipe the stored one, while its other values are
  // still written.
  put({scanned("/data/a.txt", "txt", 13)});
  EXPECT_EQ(text("SELECT volume_serial_number || ':' || file_index FROM files WHERE id = ?1", {ids[0]}), "7:42");

  // Without a directory there is a row but no task.
  auto none = db::insert_files_with_tasks(conn, {scanned("/loose/c.txt", "txt")}, std::nullopt, "scan", std::nullopt,
                                          std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {(*none)[0]}), 0);
}

TEST_F(Files, TasksInFlightKeepTheirClaimAndBecomeDirty) {
  auto ids = put({scanned("/data/a.txt", "txt")});
  // Sets the task up as if a worker had claimed it and was busy with the file.
  exec("UPDATE file_fts_tasks SET status = 'processing', claim_id = 'c1', lease_owner = 'w', lease_expires_at = 9, "
       "actor_dead_failures = 2");
  put({scanned("/data/a.txt", "txt", 99)});
  // The worker keeps its claim, lease and failure count, and dirty = 1 records that the file was
  // admitted again while the work went on.
  EXPECT_EQ(text("SELECT status || ' ' || claim_id || ' ' || lease_owner || ' ' || dirty || ' ' || actor_dead_failures "
                 "FROM file_fts_tasks WHERE file_id = ?1",
                 {ids[0]}),
            "processing c1 w 1 2");
  exec("UPDATE file_fts_tasks SET status = 'failed'");
  put({scanned("/data/a.txt", "txt", 100)});
  // A failed task is in nobody's hands, so a new admission clears its claim and failure count and
  // it starts afresh.
  EXPECT_EQ(i64("SELECT claim_id IS NULL AND lease_owner IS NULL AND actor_dead_failures = 0 FROM file_fts_tasks"), 1);
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks"), "pending");
}

TEST_F(Files, ScanBarrierAndSourceMerge) {
  // Stands for a scan that is running on the directory, with job id 5.
  exec("UPDATE scan_directories SET active_scan_job_id = 5 WHERE id = ?1", {d});
  auto barred = db::batch_insert_files_on(conn, nullptr, {scanned("/data/a.txt", "txt")}, d, "watcher_content_changed",
                                          std::nullopt, std::nullopt);
  // A watcher's write is held back during the scan, and the error names the directory and the job.
  // The check that follows shows that no row was written.
  EXPECT_EQ(barred.error(), "ACTIVE_SCAN_JOB_BARRIER|dir_id=" + std::to_string(d) + "|job_id=5");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  // The same barrier lets a write with the source "scan" through, although put names no job.
  auto ids = put({scanned("/data/a.txt", "txt")}, "scan");
  ASSERT_EQ(ids.size(), 1u);
  exec("UPDATE file_fts_tasks SET source = 'watcher_content_changed'");
  put({scanned("/data/a.txt", "txt")}, "rescan");
  // A rescan does not replace the watcher as the task's source, since the watcher ranks higher.
  EXPECT_EQ(text("SELECT source FROM file_fts_tasks"), "watcher_content_changed");

  // Each case gives the stored source, the requested one and the one that is kept. The watcher
  // wins from either side, "system" does not displace "scan_modified", and a rescan does replace a
  // plain scan.
  struct {
    std::optional<std::string> existing;
    const char* requested;
    const char* out;
  } cases[] = {{std::nullopt, "scan", "scan"},
               {"watcher_content_changed", "scan", "watcher_content_changed"},
               {"scan_modified", "system", "scan_modified"},
               {"scan_modified", "watcher_content_changed", "watcher_content_changed"},
               {"scan", "rescan", "rescan"}};
  for (auto& c : cases) EXPECT_EQ(tessaro_lib::fts_queue::merge_task_source(c.existing, c.requested), c.out);
}

TEST_F(Files, NewPathTwiceInOneBatchIsOneRowWrittenTwice) {
  auto first = put({scanned("/data/old.txt", "txt")});
  // The batch mixes a new path, a stored one and the new path again with another size.
  auto ids = put({scanned("/data/n.txt", "txt"), scanned("/data/old.txt", "txt"), scanned("/data/n.txt", "txt", 9)});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[1], first[0]);
  // The first mention inserts the row at version 0 and the second updates it, leaving size 9 and
  // version 1.
  EXPECT_EQ(text("SELECT size || '/' || state_version FROM files WHERE id = ?1", {ids[0]}), "9/1");
  // The stored file was at version 0 and is written once by this batch.
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {ids[1]}), 1);
  // Each task follows the version its file's last write left.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id "
                "WHERE t.observed_file_state_version = f.state_version"),
            2);
}

// New rows go in several at a time. Around a stored path and a repeated one, and across every
// size of statement, each id must still be the one its file gets written on its own.
TEST_F(Files, NewRowsManyAtOnceLeaveWhatOneAtATimeLeaves) {
  // The reference database receives the same files one per call. Ids are compared across the two,
  // so both must start from the same schema and take the writes in the same order.
  auto ref_open = sql::Connection::open_memory();
  ASSERT_TRUE(ref_open.ok());
  sql::Connection ref = std::move(ref_open).value();
  ASSERT_TRUE(tessaro_lib::database::create_schema(ref).ok());
  ASSERT_TRUE(ref.execute("INSERT INTO scan_directories (path, enabled) VALUES ('/data', 1)").ok());

  std::vector<tessaro_lib::utils::path_utils::ScannedFile> batch;
  // The records vary in folder, type, size and time, and every fourth has an identity, so a value
  // written to the wrong row shows up in the comparison.
  for (int i = 0; i < 360; ++i) {
    auto f = scanned("/data/d" + std::to_string(i % 7) + "/n" + std::to_string(i) + (i % 3 ? ".txt" : ".bin"),
                     i % 3 ? "txt" : "bin", 10 + i, 100 + i % 5);
    if (i % 4 == 0) f.device_inode = std::make_pair(uint64_t{7}, uint64_t(1000 + i));
    batch.push_back(std::move(f));
  }
  // Runs of 340, 9 and 11 new paths: statements of every size.
  batch.insert(batch.begin() + 340, scanned("/data/old.txt", "txt", 5));
  batch.insert(batch.begin() + 350, scanned(batch[345].path, "bin", 77));
  batch.insert(batch.begin() + 351, scanned("/data/old.txt", "txt", 6));

  const auto write = [&](sql::Connection& c, const std::vector<tessaro_lib::utils::path_utils::ScannedFile>& files) {
    auto r = db::batch_insert_files_on(c, nullptr, files, d, "scan", 3, 900, clock);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<int64_t>{};
  };
  // The old file is written first in both databases, so the batch finds it already stored.
  const int64_t old_id = write(conn, {scanned("/data/old.txt", "txt")}).at(0);
  write(ref, {scanned("/data/old.txt", "txt")});
  const auto ids = write(conn, batch);
  std::vector<int64_t> ref_ids;
  // With one file per call there is never more than one new row to insert, and this order of
  // writing is what the large batch must reproduce.
  for (const auto& f : batch) ref_ids.push_back(write(ref, {f}).at(0));
  EXPECT_EQ(ids, ref_ids);
  EXPECT_EQ(ids[340], old_id);
  EXPECT_EQ(ids[350], ids[345]);

  // quote() shows NULL as a word. Without it a single NULL would make the whole joined row NULL,
  // group_concat would skip it, and a difference could pass unseen.
  const std::string rows =
      "SELECT group_concat(r, '|') FROM (SELECT quote(id) || quote(path) || quote(filename) || quote(filename_pinyin)"
      " || quote(path_pinyin) || quote(extension) || quote(size) || quote(file_hash) || quote(modified_at)"
      " || quote(keywords) || quote(status) || quote(can_analyze) || quote(managed_dir_id)"
      " || quote(last_seen_scan_job_id) || quote(last_seen_at) || quote(scoped_path_key)"
      " || quote(volume_serial_number) || quote(file_index) || quote(state_version) AS r FROM files ORDER BY id)";
  const std::string tasks =
      "SELECT group_concat(r, '|') FROM (SELECT quote(file_id) || quote(dir_id) || quote(hash) || quote(updated_at)"
      " || quote(status) || quote(error) || quote(source) || quote(dirty) || quote(observed_file_state_version)"
      " || quote(metadata_visible_at) || quote(metadata_visible_state_version)"
      " || quote(metadata_visible_requested_at) || quote(scan_run_id) || quote(claim_id) || quote(lease_owner)"
      " || quote(actor_dead_failures) AS r FROM file_fts_tasks ORDER BY file_id)";
  EXPECT_EQ(text(rows), *sql::query_text(ref, rows));
  EXPECT_EQ(text(tasks), *sql::query_text(ref, tasks));
  // The 360 generated files and old.txt make 361; the repeated mentions add no rows.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 361);
  // Every task, whatever the size of the statement that wrote it, is its own file's, at the
  // version that file's last write left, with the batch's directory, time and job.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id"
                " WHERE t.observed_file_state_version = f.state_version AND t.dir_id = ?1 AND t.hash = ''"
                "   AND t.updated_at = 1000 AND t.metadata_visible_requested_at = 1000 AND t.scan_run_id = 3"
                "   AND t.status = CASE WHEN f.can_analyze THEN 'pending' ELSE 'done' END AND t.source = 'scan'",
                {d}),
            361);
}

// A caller whose read of the stored rows missed one sends it with the new rows: the statement
// fails on the path's uniqueness, and the guard's rollback leaves nothing of the batch.
TEST_F(Files, StoredPathAmongNewRowsFailsTheWholeStatement) {
  put({scanned("/data/old.txt", "txt")});
  std::vector<tessaro_lib::utils::path_utils::ScannedFile> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(scanned("/data/n" + std::to_string(i) + ".txt", "txt"));
  // Placed in the middle, so new rows stand on both sides of the one that fails.
  batch.insert(batch.begin() + 150, scanned("/data/old.txt", "txt", 9));
  // An empty set of stored rows, which makes the call take every path in the batch as new.
  const db::StoredRows known;  // misses /data/old.txt
  {
    // This transaction is never committed, so it is rolled back at the end of the block, before
    // the counts below are read.
    auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    auto r = db::insert_files_with_tasks(conn, batch, d, "scan", 3, 900, clock, &known);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("UNIQUE"), std::string::npos) << r.error();
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks"), 1);
  // The stored size is still 10 and not the 9 that the batch carried.
  EXPECT_EQ(i64("SELECT size FROM files WHERE path = '/data/old.txt'"), 10);
}

// The new rows' ids are counted back from the statement's last one; a row something else adds in
// between breaks that, and the batch fails instead of tying tasks to the wrong files.
TEST_F(Files, ARowAddedAmidTheNewRowsFailsTheBatch) {
  // The trigger's insert takes an id in the middle of the run. If n10 gets k, the stray row gets
  // k+1 and n11 gets k+2, so within one statement the ids counted back from the last are one too
  // high for n10 and the rows before it.
  exec("CREATE TEMP TRIGGER stray AFTER INSERT ON files WHEN NEW.path = '/data/n10.txt' BEGIN"
       " INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at)"
       " VALUES ('/data/stray', 'stray', '', 0, 0, 0); END");
  std::vector<tessaro_lib::utils::path_utils::ScannedFile> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(scanned("/data/n" + std::to_string(i) + ".txt", "txt"));
  auto r = db::batch_insert_files_on(conn, nullptr, batch, d, "scan", 3, 900, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("FILE_ROW_IDS_NOT_CONSECUTIVE"), std::string::npos) << r.error();
  // The stray row is gone too, because it was written inside the batch that was rolled back.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks"), 0);
}

TEST_F(Files, DeletedRowsAreRevivedOnlyBehindAPendingRemoval) {
  auto ids = put({scanned("/data/a.txt", "txt"), scanned("/data/b.txt", "txt"), scanned("/data/c.txt", "txt")});
  // The three files now differ only in how far their index task has come: removal waiting, removal
  // under way, and done.
  exec("UPDATE files SET status = 'deleted', deleted_reason = 'physical_missing'");
  exec("UPDATE file_fts_tasks SET status = 'pending_delete' WHERE file_id = ?1", {ids[0]});
  exec("UPDATE file_fts_tasks SET status = 'processing_delete' WHERE file_id = ?1", {ids[1]});
  exec("UPDATE file_fts_tasks SET status = 'done' WHERE file_id = ?1", {ids[2]});

  // The removal is only waiting, so it can be replaced by new index work. The file becomes active
  // again and loses its deleted_reason.
  put({scanned("/data/a.txt", "txt")});
  EXPECT_EQ(text("SELECT status || '/' || IFNULL(deleted_reason, 'null') FROM files WHERE id = ?1", {ids[0]}),
            "active/null");
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {ids[0]}), "pending");

  // Puts the first file back behind a waiting removal, so that on its own it could be revived
  // again.
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {ids[0]});
  exec("UPDATE file_fts_tasks SET status = 'pending_delete' WHERE file_id = ?1", {ids[0]});
  // The whole batch fails and nothing of it stays.
  auto r = db::batch_insert_files_on(conn, nullptr, {scanned("/data/a.txt", "txt"), scanned("/data/b.txt", "txt")}, d,
                                     "scan", std::nullopt, std::nullopt);
  // The second file's removal is already under way, and the error names that file.
  EXPECT_EQ(r.error(), "PROCESSING_DELETE_IN_FLIGHT|file_id=" + std::to_string(ids[1]));
  // The first file came earlier in the batch and was fit for revival, yet it stays deleted because
  // the batch stands or falls as one.
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {ids[0]}), "deleted");
  EXPECT_TRUE(conn.is_autocommit());
  // A task that is "done" has no removal waiting, so the deleted row may not be restored while
  // that task exists.
  EXPECT_EQ(db::check_restore_allowed(conn, "/data/c.txt").error(),
            "DELETED_FILE_RESTORE_REQUIRES_PENDING_DELETE|file_id=" + std::to_string(ids[2]));
  // A deleted row whose removal has finished (no task) has nothing in flight: it may come back.
  exec("DELETE FROM file_fts_tasks WHERE file_id = ?1", {ids[2]});
  EXPECT_TRUE(db::check_restore_allowed(conn, "/data/c.txt").ok());
  // A path without a row has nothing that could forbid it.
  EXPECT_TRUE(db::check_restore_allowed(conn, "/data/new.txt").ok());
}

TEST_F(Files, MarkingDeletedFollowsTheStateVersion) {
  auto ids = put({scanned("/data/a.txt", "txt")});
  exec("INSERT INTO tags (name, tag_category) VALUES ('x', 'custom')");
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, 1)", {ids[0]});
  // The expected version is 7 but the row is at 0, so nothing is written. The result is a good one
  // holding false: the file changed since it was read, which is not an error.
  EXPECT_FALSE(*db::mark_file_deleted(conn, ids[0], d, "excluded", "system", 1000, "active", 7));
  // Now the version fits but the expected status does not, and the answer is the same.
  EXPECT_FALSE(*db::mark_file_deleted(conn, ids[0], d, "excluded", "system", 1000, "deleted", 0));
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags"), 1);
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks"), "pending");
  // Both expectations hold, so the row, its task and its tags change together.
  EXPECT_TRUE(*db::mark_file_deleted(conn, ids[0], d, "excluded", "system", 1000, "active", 0));
  EXPECT_EQ(text("SELECT status || '/' || deleted_reason || '/' || state_version FROM files"), "deleted/excluded/1");
  EXPECT_EQ(text("SELECT status || '/' || source || '/' || observed_file_state_version FROM file_fts_tasks"),
            "pending_delete/system/1");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags"), 0);

  // A file that is only missing keeps its tags for its return.
  auto kept = put({scanned("/data/k.txt", "txt")});
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, 1)", {kept[0]});
  // Only the reason differs from the deletion above, and it decides whether the tags go.
  EXPECT_TRUE(*db::mark_file_deleted(conn, kept[0], d, "physical_missing", "watcher", 1000, "active", 0));
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {kept[0]}), 1);
}

TEST_F(Files, FileTypeTagsComeFromTheExtensionRegistry) {
  // Replaces the registry before the files are admitted, since the tag is chosen from it. The
  // third value is the name of the tag to bind.
  tessaro_lib::ext_registry::replace_cache({{"txt", {"txt", "doc", "ft_document"}}});
  exec("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('ft_document', 'file_type')");
  auto ids = put({scanned("/data/a.txt", "txt"), scanned("/data/b.zzz", "zzz")});
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags f JOIN tags t ON t.id = f.tag_id WHERE f.file_id = ?1 AND t.name = "
                "'ft_document' AND f.source = 'system'",
                {ids[0]}),
            1);
  // The extension zzz is not in the registry, so the file gets no tag.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {ids[1]}), 0);
}

// A batch's tags go many to a statement: each file gets its own type's tag, across every size of
// statement; a pair that cannot be written fails the call, and in the caller's transaction the
// pairs before it keep their tags.
TEST_F(Files, FileTypeTagsOfABatchAreEachFilesOwn) {
  tessaro_lib::ext_registry::replace_cache(
      {{"txt", {"txt", "doc", "ft_document"}}, {"png", {"png", "image", "ft_image"}}});
  exec("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('ft_document', 'file_type'), ('ft_image', 'file_type')");
  std::vector<tessaro_lib::utils::path_utils::ScannedFile> files;
  for (int i = 0; i < 85; ++i) {
    // Every third file is a png: 29 of the 85, with 56 txt files between them, so neighbours in
    // one statement need different tags.
    const char* ext = i % 3 ? "txt" : "png";
    files.push_back(scanned("/data/t" + std::to_string(i) + "." + ext, ext));
  }
  // Counts just the tags that fit their file's extension. Together with the plain count of 85 this
  // leaves no room for a wrong or an extra tag.
  const std::string own =
      "SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id = ft.tag_id JOIN files f ON f.id = ft.file_id"
      " WHERE ft.source = 'system' AND t.name = CASE f.extension WHEN 'png' THEN 'ft_image' ELSE 'ft_document' END";
  auto ids = put(files);
  ASSERT_EQ(ids.size(), 85u);
  EXPECT_EQ(i64(own), 85);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags"), 85);

  exec("DELETE FROM file_tags");
  // No file has the 71st id, in the second statement (of eight rows): its pair breaks the foreign key,
  // as the program's connections check it.
  exec("PRAGMA foreign_keys=ON");
  // A copy, because the true ids are needed again for the last check.
  auto broken = ids;
  broken[70] = ids.back() + 100;
  {
    // Inside the batch's own transaction, which commits what was bound.
    auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    auto bound = db::bind_file_type_tags(conn, files, broken);
    ASSERT_FALSE(bound.ok());
    // The error names the file whose pair failed, and not merely the statement it was part of.
    EXPECT_NE(bound.error().find("file " + std::to_string(broken[70])), std::string::npos) << bound.error();
    // Commits in spite of the failed call, to see which tags were already written at that point.
    ASSERT_TRUE(tx->commit().ok());
  }
  // Seventy pairs stand before index 70, including those that shared its statement. The highest id
  // below shows that none after it was written.
  EXPECT_EQ(i64(own), 70);
  EXPECT_EQ(i64("SELECT MAX(file_id) FROM file_tags"), ids[69]);
}

// The disk fills while a batch's tags are written: the database's own error comes back, not a fault
// of some file, and the caller's transaction, rolled back, keeps nothing of the batch.
TEST_F(Files, AFullDiskWhileTagsAreBoundIsTheBatchsError) {
  tessaro_lib::ext_registry::replace_cache({{"txt", {"txt", "doc", "ft_document"}}});
  exec("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('ft_document', 'file_type')");
  std::vector<tessaro_lib::utils::path_utils::ScannedFile> files;
  // Enough files that their tags cannot fit into the free space of the pages already there.
  for (int i = 0; i < 3000; ++i) files.push_back(scanned("/data/f" + std::to_string(i) + ".txt", "txt"));
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  ASSERT_TRUE(tx.ok());
  // The rows are written in the same transaction as the tags, so the rollback at the end has to
  // take both away.
  auto ids = db::insert_files_with_tasks(conn, files, d, "scan", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Limits the database to the pages it has now. The next page SQLite needs then fails with the
  // same error as a full disk.
  i64("PRAGMA max_page_count = " + std::to_string(i64("PRAGMA page_count")));
  auto bound = db::bind_file_type_tags(conn, files, *ids);
  ASSERT_FALSE(bound.ok());
  EXPECT_TRUE(bound.error_info().is_full()) << bound.error();
  // The message must not blame a single file, since every other pair would fail in the same way.
  EXPECT_EQ(bound.error().find("file "), std::string::npos) << bound.error();
  // Tells the caller to give up the whole batch and not to go on without the tags.
  EXPECT_TRUE(db::tags_failure_ends_batch(conn, bound.error_info()));
  tx->rollback();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks"), 0);
}

// Two connections on one WAL database: another writer holds the lock when the tags are bound, and
// commits meanwhile. The tags must still be written, not skipped on a stale read snapshot.
TEST_F(Files, FileTypeTagsSurviveAWriterThatCommitsMeanwhile) {
  // Opens a file and not a memory database, which would be private to one connection. The timeout
  // of ten seconds is far above the 300 ms for which the lock is held.
  auto open = [&] {
    auto c = sql::Connection::open(p("tags.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c->busy_timeout(std::chrono::seconds(10)).ok());
    return std::move(c).value();
  };
  auto a = open();
  // WAL mode is stored in the database file, so the connection opened after this uses it too.
  ASSERT_TRUE(a.execute_batch("PRAGMA journal_mode=WAL;").ok());
  ASSERT_TRUE(tessaro_lib::database::create_schema(a).ok());
  auto b = open();
  tessaro_lib::ext_registry::replace_cache({{"txt", {"txt", "doc", "ft_document"}}});
  ASSERT_TRUE(a.execute("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('ft_document', 'file_type')").ok());
  ASSERT_TRUE(a.execute("INSERT INTO scan_directories (path, enabled) VALUES ('/data', 1)").ok());
  const std::vector<tessaro_lib::utils::path_utils::ScannedFile> files{scanned("/data/a.txt", "txt"),
                                                                        scanned("/data/b.txt", "txt")};
  // No second connection is passed, so the tags are left for the explicit call further down.
  auto ids = db::batch_insert_files_on(a, nullptr, files, a.last_insert_rowid(), "scan", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids.ok()) << ids.error();

  // The other connection holds the write lock before the binding starts, so the binding has to
  // wait for it.
  auto held = sql::Transaction::begin(b, sql::TxBehavior::Immediate);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(b.execute("INSERT INTO settings (key, value) VALUES ('other.writer', '1')").ok());
  // Once this commit lands, a read snapshot taken before it can no longer be raised to a write,
  // and SQLite refuses at once whatever the timeout. The binding must therefore not begin as a
  // plain read.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(held->commit().ok());
  });
  auto bound = db::bind_file_type_tags(a, files, *ids);
  // The thread uses held and b, so it has to end before anything here can return.
  other.join();
  EXPECT_TRUE(bound.ok()) << bound.error();
  auto tagged = sql::query_i64(a, "SELECT COUNT(*) FROM file_tags WHERE source = 'system'");
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(*tagged, 2);
}

TEST_F(Files, ResolvingIdsUsesTheDeepestContainingDirectory) {
  exec("INSERT INTO scan_directories (path, enabled) VALUES ('/data2', 1)");
  int64_t d2 = conn.last_insert_rowid();
  // This directory is disabled and still counts as the owner of the file below it.
  exec("INSERT INTO scan_directories (path, enabled) VALUES ('/data/sub', 0)");
  int64_t sub = conn.last_insert_rowid();
  // All four are admitted with d as their directory, so the other owners expected below can only
  // come from comparing paths.
  auto ids = put({scanned("/data2/a.txt", "txt"), scanned("/data/sub/b.txt", "txt"), scanned("/data/c.txt", "txt"),
                  scanned("/elsewhere/d.txt", "txt")});
  exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {ids[3]});
  // A directory row whose path cannot be read as text owns nothing and fails nothing.
  exec("INSERT INTO scan_directories (path, enabled) VALUES (CAST(X'2FFF' AS TEXT), 1)");
  auto r = db::resolve_file_infos_on(conn, {ids[0], ids[1], ids[2], ids[3], 999});
  ASSERT_TRUE(r.ok());
  // The deleted file and the unknown id 999 are left out without an error, so the result may be
  // shorter than the list asked for.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].dir_id, d2);
  EXPECT_EQ((*r)[1].dir_id, sub);
  EXPECT_EQ((*r)[2].dir_id, d);
  EXPECT_EQ((*r)[2].state_version, 0);
}

TEST_F(Files, CategoryTagsLeaveOutARowThatCannotBeRead) {
  // Empties both categories first, so that the rows counted below are just those added here.
  exec("DELETE FROM tags WHERE tag_category IN ('file_type', 'time_filter')");
  // The byte FF never occurs in valid UTF-8, so the second name cannot be read as text.
  exec("INSERT INTO tags (name, tag_category, priority) VALUES ('ft_a', 'file_type', 2), (CAST(X'FF' AS TEXT), "
       "'file_type', 1), ('tf_b', 'time_filter', 0)");
  auto rows = tessaro_lib::db_ops::category_tags(conn);
  ASSERT_TRUE(rows.ok()) << rows.error();
  // One unreadable row is dropped and the call still succeeds with the other two.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "ft_a");
  EXPECT_EQ((*rows)[1].name, "tf_b");
}
