#include <sys/stat.h>

#include <fstream>

#include "fixture.h"
#include "platform/path_probe.h"
#include "scan_job_ledger/ledger.h"
#include "scanner/bounded_scan_pipeline.h"

namespace scan_jobs_test {
namespace {

namespace L = tessaro_lib::scan_job_ledger;
namespace B = tessaro_lib::scanner::bounded_scan_pipeline;
using tessaro_lib::platform::FakePathProber;
using tessaro_lib::platform::PathProbe;

// A directory with a finished scan job (generation 1) that saw some of its files.
class FileState : public LedgerDb {
 protected:
  void SetUp() override {
    LedgerDb::SetUp();
    root = (dir / "lib").string();
    fs::create_directories(root);
    std::ofstream(root + "/keep.txt") << "x";  // the root is readable and not empty
    dir_id = add_dir(root);
    exec("INSERT INTO tags (name) VALUES ('kept')");
    auto e = L::enqueue_directory_scan_in_transaction(conn, {root, dir_id, now, false, L::ScanJobSource::UserRequested});
    ASSERT_TRUE(e.ok());
    job = e->first;
    auto c = L::start_job_in_transaction(conn, job, {"w", now, now + L::kLeaseMs});
    ASSERT_TRUE(c.ok() && c->has_value());
    claim = **c;
  }
  int64_t file(const std::string& name, std::optional<int64_t> seen_by) {
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "scoped_path_key, last_seen_scan_job_id) VALUES (?1, ?2, 'h', 0, 0, 0, ?3, ?1, ?4)",
         {root + "/" + name, name, dir_id, seen_by});
    return conn.last_insert_rowid();
  }
  void finish() { ASSERT_TRUE(L::finish_scan_job(conn, claim, L::ScanJobFinish::completed({})).ok()); }
  // The scan ends, and the cleanups of the files it did not see run once over the real file system.
  void finish_and_clean_up_on_disk() {
    finish();
    ASSERT_TRUE(B::adopt_orphans(conn, job, claim.generation, dir_id).ok());
    auto tasks = B::claim_cleanup_tasks(conn, L::unix_time_ms());
    ASSERT_TRUE(tasks.ok()) << tasks.error();
    B::CleanupDeps deps{tessaro_lib::platform::linux_path_prober(),
                        [](const std::string&, const std::string&) -> tessaro_lib::support::Result<bool> { return true; }};
    for (const auto& t : *tasks) ASSERT_TRUE(B::run_cleanup_task(conn, t, 0, deps).ok());
  }
  // One worker tick's worth of work with the given prober and admission verdict.
  void run_cleanups(std::shared_ptr<FakePathProber> prober, bool admitted = true, int64_t at = 0) {
    auto tasks = B::claim_cleanup_tasks(conn, at ? at : L::unix_time_ms());
    ASSERT_TRUE(tasks.ok()) << tasks.error();
    B::CleanupDeps deps{prober, [admitted](const std::string&, const std::string&) -> tessaro_lib::support::Result<bool> {
                          return admitted;
                        }};
    for (const auto& t : *tasks) ASSERT_TRUE(B::run_cleanup_task(conn, t, at, deps).ok());
  }
  std::string root;
  int64_t dir_id = 0, job = 0;
  L::ScanJobClaim claim;
  int64_t now = L::unix_time_ms();
};

TEST_F(FileState, AdoptionQueuesACleanupForEveryUnseenFileOutsideIncompleteRanges) {
  file("seen.txt", job);
  const int64_t gone = file("gone.txt", std::nullopt);
  file("older.txt", job + 1000);  // seen by another job only
  file("dark/inside.txt", std::nullopt);
  exec("INSERT INTO scan_incomplete_ranges (job_id, path_key, path, scope_kind, failure_stage, reason_code) VALUES "
       "(?1, ?2, ?2, 'subtree', 'read_dir', 'SCAN_ACCESS_DENIED')",
       {job, root + "/dark"});
  finish();
  auto n = B::adopt_orphans(conn, job, claim.generation, dir_id);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);  // gone.txt and older.txt; the unreadable subtree proves nothing
  EXPECT_EQ(text("SELECT dedupe_key || '/' || reason_code || '/' || next_run_at FROM file_state_tasks WHERE file_id "
                 "= ?1",
                 {gone}),
            "orphan_cleanup:" + std::to_string(gone) + ":1/scan_snapshot_missing/0");
  EXPECT_EQ(*B::adopt_orphans(conn, job, claim.generation, dir_id), 0);  // active tasks are not doubled

  // A newer generation makes the job no longer current.
  exec("UPDATE scan_directories SET current_generation = 2");
  EXPECT_EQ(B::adopt_orphans(conn, job, claim.generation, dir_id).error(), "ORPHAN_SOURCE_NOT_CURRENT");
}

TEST_F(FileState, SettlementRightAfterTheScanMarksTheAdoptionTask) {
  file("gone-a.txt", std::nullopt);
  file("gone-b.txt", std::nullopt);
  finish();
  int woken = 0;
  auto n = B::settle_orphan_adoption(conn, job, dir_id, claim.generation, [&] { ++woken; });
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(text("SELECT status FROM file_state_tasks WHERE run_id = ?1", {"orphan-adoption-" + std::to_string(job)}),
            "succeeded");
  // A job without an adoption task reports it, although the work was done.
  exec("DELETE FROM file_state_tasks");
  EXPECT_EQ(B::settle_orphan_adoption(conn, job, dir_id, claim.generation, nullptr).error(),
            "ORPHAN_ADOPTION_MARKER_MISSING");
}

TEST_F(FileState, CleanupDeletesOnlyProvenGoneOrExcludedRows) {
  const int64_t gone = file("gone.txt", std::nullopt);
  const int64_t here = file("here.txt", std::nullopt);
  const int64_t renamed = file("renamed.txt", std::nullopt);
  const int64_t folder_now = file("thing.txt", std::nullopt);  // replaced by a folder of that name
  exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags LIMIT 1", {gone});
  finish();
  ASSERT_TRUE(B::adopt_orphans(conn, job, claim.generation, dir_id).ok());
  exec("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {renamed});  // changed after the scan
  auto prober = std::make_shared<FakePathProber>();
  prober->set(root + "/here.txt", {PathProbe::Kind::Present, {}});
  prober->set(root + "/thing.txt", {PathProbe::Kind::NotAFile, {}});
  run_cleanups(prober);
  for (int64_t f : {gone, folder_now})
    EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {f}),
              "deleted/scan_snapshot_missing");
  EXPECT_EQ(text("SELECT status || '/' || source FROM file_fts_tasks WHERE file_id = ?1", {gone}),
            "pending_delete/scan_orphan_cleanup");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {gone}), 1);  // a missing file keeps its tags
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {here}), "active");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {renamed}), "active");
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM file_state_tasks WHERE task_type = "
                 "'orphan_cleanup' ORDER BY file_id)"),
            "succeeded,no_op,no_op,succeeded");
}

TEST_F(FileState, APresentButExcludedFileIsDeletedWithItsTags) {
  const int64_t f = file("build.o", std::nullopt);
  exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags LIMIT 1", {f});
  ASSERT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {f}), 1);
  finish();
  ASSERT_TRUE(B::adopt_orphans(conn, job, claim.generation, dir_id).ok());
  auto prober = std::make_shared<FakePathProber>();
  prober->set(root + "/build.o", {PathProbe::Kind::Present, {}});
  run_cleanups(prober, /*admitted=*/false);
  EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {f}), "deleted/excluded");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {f}), 0);
}

TEST_F(FileState, AnUnreachableRootKeepsRowsAndRetriesThenGivesUp) {
  const int64_t f = file("on-usb.txt", std::nullopt);
  finish();
  ASSERT_TRUE(B::adopt_orphans(conn, job, claim.generation, dir_id).ok());
  auto prober = std::make_shared<FakePathProber>();
  prober->set_root(root, "IO_NotFound");  // an unmounted mount point reads empty
  int64_t at = L::unix_time_ms();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    run_cleanups(prober, true, at);
    EXPECT_EQ(i64("SELECT retry_count FROM file_state_tasks WHERE file_id = ?1", {f}), attempt);
    at = i64("SELECT next_run_at FROM file_state_tasks WHERE file_id = ?1", {f});
  }
  EXPECT_EQ(text("SELECT status || '/' || last_error FROM file_state_tasks WHERE file_id = ?1", {f}),
            "unreachable/IO_NotFound");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {f}), "active");
  run_cleanups(prober, true, at + 60'000);  // never selected again
  EXPECT_EQ(text("SELECT status FROM file_state_tasks WHERE file_id = ?1", {f}), "unreachable");

  // The real probe: an empty directory is not a reachable root; a permission error is kept as text.
  auto real = tessaro_lib::platform::linux_path_prober();
  fs::create_directories(dir / "empty");
  EXPECT_EQ(real->root_reachable((dir / "empty").string()).error(), "IO_NotFound");
  struct ::stat empty {};
  ASSERT_EQ(::stat((dir / "empty").c_str(), &empty), 0);
  EXPECT_TRUE(real->root_reachable((dir / "empty").string(), empty.st_dev).ok());  // emptied on its volume
  EXPECT_EQ(real->root_reachable((dir / "empty").string(), empty.st_dev + 1).error(), "IO_NotFound");
  EXPECT_TRUE(real->root_reachable(root).ok());
  EXPECT_EQ(real->probe(root + "/nothing-here").kind, PathProbe::Kind::Missing);
  EXPECT_EQ(real->probe(root + "/keep.txt/below").kind, PathProbe::Kind::Missing);
  // Only a regular file is one: a folder, a link (even to a file) or a pipe where it was is not.
  fs::create_directories(dir / "a_folder.txt");
  std::ofstream(dir / "plain.txt") << "x";
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(real->probe((dir / "plain.txt").string()).kind, PathProbe::Kind::Present);
  for (const char* name : {"a_folder.txt", "link.txt", "pipe.txt"})
    EXPECT_EQ(real->probe((dir / name).string()).kind, PathProbe::Kind::NotAFile) << name;
}

// Every file of the folder deleted while the program was stopped: the walk at the start finds the
// folder empty. Seen on the volume the folder is on, its files go; seen on another (a drive that
// was mounted on the folder), they are kept as a drive's that is away.
TEST_F(FileState, FilesOfAFolderEmptiedGoUnlessTheyWereSeenOnAnotherVolume) {
  struct ::stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  const auto own = static_cast<int64_t>(st.st_dev);
  const int64_t here = file("report.txt", std::nullopt);
  const int64_t deeper = file("sub/memo.txt", std::nullopt);
  const int64_t elsewhere = file("stick.txt", std::nullopt);
  for (auto [id, dev] : {std::pair{here, own}, {deeper, own}, {elsewhere, own + 1}})
    exec("UPDATE files SET volume_serial_number = ?1 WHERE id = ?2", {dev, id});
  fs::remove(root + "/keep.txt");
  ASSERT_TRUE(fs::is_empty(root));
  finish_and_clean_up_on_disk();
  for (int64_t gone : {here, deeper})
    EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {gone}),
              "deleted/scan_snapshot_missing");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {elsewhere}), "active");
  EXPECT_EQ(text("SELECT status || '/' || last_error FROM file_state_tasks WHERE file_id = ?1", {elsewhere}),
            "queued/IO_NotFound");
}

// A drive mounted in the folder and unplugged leaves its mount point bare: its files, seen on the
// drive's device, are kept; a file of the folder's own disk in that folder, or of a folder that is
// gone, is deleted. On the real file system: a bare folder's device is not the drive's.
TEST_F(FileState, FilesOfADriveUnpluggedFromItsMountPointInTheFolderAreKept) {
  fs::create_directories(root + "/Stick");
  struct ::stat st {};
  ASSERT_EQ(::stat((root + "/Stick").c_str(), &st), 0);
  const auto own = static_cast<int64_t>(st.st_dev), drive = own + 1;
  const int64_t on_drive = file("Stick/report.txt", std::nullopt);
  const int64_t deeper = file("Stick/sub/memo.txt", std::nullopt);
  const int64_t on_disk = file("Stick/local.txt", std::nullopt);
  const int64_t folder_gone = file("Gone/x.txt", std::nullopt);
  for (auto [id, dev] : {std::pair{on_drive, drive}, {deeper, drive}, {on_disk, own}, {folder_gone, drive}})
    exec("UPDATE files SET volume_serial_number = ?1 WHERE id = ?2", {dev, id});
  finish_and_clean_up_on_disk();
  for (int64_t kept : {on_drive, deeper}) {
    EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {kept}), "active");
    EXPECT_EQ(text("SELECT status || '/' || last_error FROM file_state_tasks WHERE file_id = ?1", {kept}),
              "queued/IO_NotFound");
  }
  for (int64_t gone : {on_disk, folder_gone})
    EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {gone}),
              "deleted/scan_snapshot_missing");
}

TEST_F(FileState, DueSelectionAndLeases) {
  for (int i = 0; i < 7; ++i)
    exec("INSERT INTO file_state_tasks (run_id, dedupe_key, task_type, status, next_run_at, created_at, updated_at) "
         "VALUES (?1, ?1, 'orphan_adoption', ?2, ?3, 0, 0)",
         {"a" + std::to_string(i), i % 2 ? "stale" : "queued", int64_t{100 - i}});
  auto ids = B::collect_due_task_ids(conn, B::TaskType::Adoption, 1000, B::kAdoptionClaimLimit);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_EQ(i64("SELECT next_run_at FROM file_state_tasks WHERE id = ?1", {ids->front()}), 94);
  // A running task whose lease is NULL or ends exactly now is due again.
  exec("UPDATE file_state_tasks SET status = 'running', lease_expires_at = NULL WHERE next_run_at = 94");
  exec("UPDATE file_state_tasks SET status = 'running', lease_expires_at = 1000 WHERE next_run_at = 95");
  exec("UPDATE file_state_tasks SET status = 'running', lease_expires_at = 1001 WHERE next_run_at = 96");
  auto again = B::collect_due_task_ids(conn, B::TaskType::Adoption, 1000, 10);
  EXPECT_EQ(again->size(), 6u);
  EXPECT_TRUE(*B::file_state_work_due(conn, 1000));
  EXPECT_FALSE(*B::file_state_work_due(conn, 10));
  // A settlement by someone who lost the lease changes nothing.
  B::AdoptionTaskRow stolen;
  stolen.id = again->front();
  stolen.lease_owner = "other";
  EXPECT_EQ(B::settle_adoption_task(conn, stolen, "succeeded", 0, std::nullopt).error(), "ORPHAN_ADOPTION_LEASE_LOST");
}

}  // namespace
}  // namespace scan_jobs_test
