// Writing scanned batches into a real database: new rows, rescans, changes, renames that keep
// their rows, hard links, revived rows, and the re-checks inside the write transaction.
#include <utility>
#include <unistd.h>

#include <functional>
#include <thread>

#include "database/scoped_setting.h"
#include "db_ops/files.h"
#include "fixture.h"
#include "scanner/scan/admission.h"
#include "scanner/scan/walk_progress.h"

namespace scanwalk_test {
namespace {

// Runs a callback before every metadata read: lets a test change the database between the
// admission's reads and its transaction.
class HookedFs : public platform::FileSystem {
 public:
  explicit HookedFs(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(
      const std::string& p) override {
    return real_->open_directory(p);
  }
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& p) override {
    if (hook_) hook_();
    return real_->stat_no_follow(p);
  }
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& p, bool d) override {
    return real_->read_identity(p, d);
  }
  std::optional<platform::OsError> open_for_reading(const std::string& p) override { return real_->open_for_reading(p); }

 private:
  std::function<void()> hook_;
  std::shared_ptr<platform::FileSystem> real_ = platform::linux_file_system();
};

class Admission : public ScanDb {
 protected:
  // A reader whose snapshot ends at the first row of a new table `bulk`, and 500 rows of 4 KB
  // written after it on `writer`: the log's frames past the snapshot cannot all be copied back
  // while the reader stays.
  void hold_log_back(sql::Connection& writer, std::optional<sql::Connection>& reader) {
    ASSERT_TRUE(writer.execute_batch("CREATE TABLE bulk (b BLOB); INSERT INTO bulk VALUES (randomblob(4000))").ok());
    auto opened = sql::Connection::open(text("SELECT file FROM pragma_database_list WHERE name = 'main'"),
                                        sql::kOpenReadOnly);
    ASSERT_TRUE(opened.ok());
    reader.emplace(std::move(*opened));
    ASSERT_TRUE(reader->execute_batch("BEGIN").ok());
    ASSERT_TRUE(sql::query_i64(*reader, "SELECT COUNT(*) FROM bulk").ok());
    ASSERT_TRUE(writer
                    .execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                   "INSERT INTO bulk SELECT randomblob(4000) FROM n")
                    .ok());
  }
  // Until a pass has seen the log past its bound (at most 5 s).
  static bool restart_wanted_soon(const scan::BackgroundCheckpoint& checkpoint) {
    for (int i = 0; i < 1000 && !checkpoint.restart_wanted(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return checkpoint.restart_wanted();
  }
  // A bound the held-back log is past, but not twice past.
  int64_t below_forced_bound() {
    auto w = database::checkpoint_wal(conn(), "PASSIVE", std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    EXPECT_TRUE(w.ok() && w->log_bytes > 0);
    return w.ok() ? w->log_bytes * 5 / 6 : 0;
  }
  scan::ScanBatchEntry entry(const fs::path& p) {
    auto st = platform::linux_file_system()->stat_no_follow(p.string());
    EXPECT_TRUE(std::holds_alternative<platform::EntryStat>(st)) << p;
    const auto& s = std::get<platform::EntryStat>(st);
    return scan::ScanBatchEntry{
        p.string(), utils::path_utils::file_times_from(s.size, s.modified_sec, s.birth_sec, s.changed_sec, s.accessed_sec),
        std::make_pair(s.device, s.inode)};
  }
  std::vector<scan::ScanBatchEntry> entries(const std::vector<fs::path>& ps) {
    std::vector<scan::ScanBatchEntry> out;
    for (const auto& p : ps) out.push_back(entry(p));
    return out;
  }
  scan::BatchAdmission admit(const std::vector<scan::ScanBatchEntry>& es, int64_t job, scan::ScanServices s = {}) {
    if (!s.pool) s = real_services();
    auto r = scan::admit_scan_batch(s, dir_id, es, job, 5000);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : scan::BatchAdmission{};
  }
  int64_t id_of(const fs::path& p) { return i64("SELECT id FROM files WHERE path = ?1", {p.string()}); }
  // A file written and admitted, with a tag of the user's ('mine') and an entry in smart folder 1:
  // what a move must keep.
  int64_t admit_kept(const fs::path& p, const std::string& body) {
    write(p, body);
    admit(entries({p}), job_id);
    const int64_t id = id_of(p);
    exec("INSERT INTO file_tags (file_id, tag_id, source) VALUES (?1, (SELECT id FROM tags WHERE name = 'mine'), "
         "'manual')",
         {id});
    exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path) VALUES (1, ?1, ?2)", {id, p.string()});
    return id;
  }
  // A database of its own whose pool holds a single connection.
  static std::shared_ptr<database::DbPool> pool_of_one(const dbtest::TempRoot& root) {
    auto o = dbtest::options_for(root.path());
    o.pool.max_size = 1;
    o.pool.min_idle = 1;
    return dbtest::start(o);
  }
  void SetUp() override {
    ScanDb::SetUp();
    auto ctx = add_directory(tree.string());
    dir_id = *ctx.dir_id;
    job_id = ctx.claim.job_id;
  }
  int64_t dir_id = 0, job_id = 0;
};

TEST_F(Admission, NewUnchangedModifiedRenamedAndHardLinked) {
  write(tree / "a.txt", "alpha");
  write(tree / "b.bin", "bytes");
  write(tree / "sub" / "c.md", "# c");
  auto first = admit(entries({tree / "a.txt", tree / "b.bin", tree / "sub" / "c.md"}), job_id);
  EXPECT_EQ(first.new_files, 3u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active' AND managed_dir_id = ?1 AND "
                "last_seen_scan_job_id = ?2 AND last_seen_at = 5000 AND scoped_path_key = path AND file_index IS NOT NULL",
                {dir_id, job_id}),
            3);
  // The identity is the file's own (device, inode), not only present.
  const auto a = entry(tree / "a.txt");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND volume_serial_number = ?2 AND file_index = ?3",
                {id_of(tree / "a.txt"), static_cast<int64_t>(a.device_inode->first),
                 static_cast<int64_t>(a.device_inode->second)}),
            1);
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id_of(tree / "a.txt")}), "pending");
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id_of(tree / "b.bin")}), "done");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags t JOIN tags g ON g.id = t.tag_id WHERE t.file_id = ?1 AND "
                "g.tag_category = 'file_type'",
                {id_of(tree / "a.txt")}),
            1);

  // A rescan changes nothing but the seen marks: no version moves, no task row is touched (their
  // triggers would send OCR and activity work round again), nothing is queued again. The counting
  // triggers live in the database file: the admission writes on a connection of its own.
  exec("UPDATE file_fts_tasks SET status = 'done', source = 'fts', observed_file_state_version = "
       "(SELECT state_version FROM files WHERE id = file_id), metadata_visible_state_version = "
       "(SELECT state_version FROM files WHERE id = file_id)");
  const int64_t versions = i64("SELECT SUM(state_version) FROM files");
  exec("CREATE TABLE touched (n INTEGER)");
  exec("CREATE TRIGGER count_touched AFTER UPDATE ON file_fts_tasks BEGIN INSERT INTO touched VALUES (1); END");
  auto again = admit(entries({tree / "a.txt", tree / "b.bin", tree / "sub" / "c.md"}), job_id + 100);
  EXPECT_EQ(again.unchanged_files, 3u);
  EXPECT_EQ(again.new_files + again.modified_files, 0u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done' AND source = 'fts'"), 3);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE last_seen_scan_job_id = ?1", {job_id + 100}), 3);
  EXPECT_EQ(i64("SELECT SUM(state_version) FROM files"), versions);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM touched"), 0);
  exec("DROP TRIGGER count_touched");

  // An unchanged row that lacks its identity, or holds another, takes the file's own; a row that
  // holds it already is not written.
  exec("UPDATE files SET volume_serial_number = NULL, file_index = NULL WHERE id = ?1", {id_of(tree / "a.txt")});
  exec("UPDATE files SET file_index = -5 WHERE id = ?1", {id_of(tree / "b.bin")});
  exec("CREATE TABLE identity_writes (id INTEGER)");
  exec("CREATE TRIGGER count_identity AFTER UPDATE OF volume_serial_number, file_index ON files "
       "BEGIN INSERT INTO identity_writes VALUES (NEW.id); END");
  admit(entries({tree / "a.txt", tree / "b.bin", tree / "sub" / "c.md"}), job_id + 101);
  for (const auto& p : {tree / "a.txt", tree / "b.bin", tree / "sub" / "c.md"}) {
    const auto e = entry(p);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND volume_serial_number = ?2 AND file_index = ?3",
                  {id_of(p), static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second)}),
              1)
        << p;
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM identity_writes"), 2);
  exec("DROP TRIGGER count_identity");

  // Appended to: modified, queued with the scan's source.
  std::ofstream(tree / "a.txt", std::ios::app) << " more";
  const int64_t version = i64("SELECT state_version FROM files WHERE id = ?1", {id_of(tree / "a.txt")});
  auto changed = admit(entries({tree / "a.txt"}), job_id);
  EXPECT_EQ(changed.modified_files, 1u);
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {id_of(tree / "a.txt")}), version + 1);
  EXPECT_EQ(text("SELECT status || '/' || source FROM file_fts_tasks WHERE file_id = ?1", {id_of(tree / "a.txt")}),
            "pending/scan_modified");

  // A renamed folder: the row moves with its tags and smart-folder entry.
  const int64_t c_id = id_of(tree / "sub" / "c.md");
  exec("INSERT INTO tags (name, tag_category) VALUES ('mine', 'custom')");
  exec("INSERT INTO file_tags (file_id, tag_id, source) VALUES (?1, (SELECT id FROM tags WHERE name = 'mine'), 'manual')",
       {c_id});
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('f', '[]')");
  exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path) VALUES (1, ?1, ?2)",
       {c_id, (tree / "sub" / "c.md").string()});
  fs::rename(tree / "sub", tree / "moved");
  auto moved = admit(entries({tree / "moved" / "c.md"}), job_id);
  EXPECT_EQ(moved.modified_files, 1u);
  EXPECT_EQ(moved.new_files, 0u);
  EXPECT_EQ(id_of(tree / "moved" / "c.md"), c_id);
  EXPECT_EQ(text("SELECT scoped_path_key || '|' || filename FROM files WHERE id = ?1", {c_id}),
            (tree / "moved" / "c.md").string() + "|c.md");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND source = 'manual'", {c_id}), 1);
  EXPECT_EQ(text("SELECT file_path FROM smart_folder_items WHERE file_id = ?1", {c_id}),
            (tree / "moved" / "c.md").string());
  EXPECT_EQ(text("SELECT source FROM file_fts_tasks WHERE file_id = ?1", {c_id}), "scan_modified");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status != 'active'"), 0);

  // A hard link is a second file: the stored path still leads to the inode.
  fs::create_hard_link(tree / "b.bin", tree / "b-link.bin");
  auto linked = admit(entries({tree / "b-link.bin"}), job_id);
  EXPECT_EQ(linked.new_files, 1u);
  EXPECT_NE(id_of(tree / "b-link.bin"), id_of(tree / "b.bin"));
}

TEST_F(Admission, DeletedRowIsRevivedAndTwoPathsOfOneRowWriteOnce) {
  write(tree / "d.txt", "d");
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, status, "
       "scoped_path_key, volume_serial_number, file_index) VALUES (?1, 'd.txt', 'h', 0, 0, 0, ?2, 'deleted', ?1, 1, 1)",
       {(tree / "d.txt").string(), dir_id});
  const int64_t id = conn().last_insert_rowid();
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, ?2, '', 0, 'pending_delete')",
       {id, dir_id});
  auto e = entry(tree / "d.txt");
  auto r = admit({e, e}, job_id);
  EXPECT_EQ(r.modified_files, 1u);
  EXPECT_EQ(r.unchanged_files, 1u);
  EXPECT_EQ(r.new_files, 0u);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {id}), "active");
  // The revived row takes the file's identity in place of the stale one.
  EXPECT_EQ(text("SELECT volume_serial_number || ':' || file_index FROM files WHERE id = ?1", {id}),
            std::to_string(e.device_inode->first) + ":" + std::to_string(e.device_inode->second));
}

// The full-text daemon may mark a renamed file missing before the walk finds it at its new path:
// the row is revived there with its tags and smart-folder entry. A row deleted for another reason
// (its tags are gone) stays deleted and the file is a new row; so does the file whose old row's
// removal the index is still committing (reviving it would have the batch refused).
TEST_F(Admission, ARowMarkedMissingBeforeItsRenameWasSeenIsRevivedAtTheNewPath) {
  exec("INSERT INTO tags (name, tag_category) VALUES ('mine', 'custom')");
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('f', '[]')");
  struct Case {
    const char* name;
    const char* reason;
    bool removal_in_flight;
    bool revived;
  };
  for (const Case& c : {Case{"missing", "physical_missing", false, true}, Case{"excluded", "excluded", false, false},
                        Case{"committing", "physical_missing", true, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path from = tree / (std::string(c.name) + ".txt"), to = tree / (std::string(c.name) + "-renamed.txt");
    const int64_t id = admit_kept(from, "content");
    const int64_t version = i64("SELECT state_version FROM files WHERE id = ?1", {id});
    auto marked = db_ops::mark_file_deleted(conn(), id, dir_id, c.reason, "fts_extract", 100, "active", version);
    ASSERT_TRUE(marked.ok() && *marked);
    if (c.removal_in_flight) exec("UPDATE file_fts_tasks SET status = 'processing_delete' WHERE file_id = ?1", {id});
    fs::rename(from, to);
    auto batch = entries({to});
    if (c.removal_in_flight) {
      // Held back while the removal commits, then, once it has been held too long, a new row.
      auto held = admit(batch, job_id);
      EXPECT_EQ(held.held, std::vector<size_t>{0});
      EXPECT_EQ(held.new_files + held.modified_files + held.unchanged_files, 0u);
      EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {to.string()}), 0);
      batch[0].held_since = std::chrono::steady_clock::now() - scan::kRemovalSettleWait;
    }
    auto r = admit(batch, job_id);
    EXPECT_TRUE(r.held.empty());
    EXPECT_EQ(r.new_files, c.revived ? 0u : 1u);
    EXPECT_EQ(r.modified_files, c.revived ? 1u : 0u);
    EXPECT_EQ(id_of(to) == id, c.revived);
    EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {id}), c.revived ? "active" : "deleted");
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {from.string()}), c.revived ? 0 : 1);
    if (c.revived) {
      EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {id}), version + 2);  // marked, revived
      EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND source = 'manual'", {id}), 1);
      EXPECT_EQ(text("SELECT file_path FROM smart_folder_items WHERE file_id = ?1", {id}), to.string());
      EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id}), "pending");
    }
  }
}

// A folder moved from one managed folder into another is walked there: each file takes its row
// along, active or already marked missing by the first folder's watcher, and the row joins the
// folder it is in now; a hard link left behind is a file of its own.
TEST_F(Admission, FilesMovedIntoAnotherManagedFolderKeepTheirRows) {
  const fs::path other = tree.string() + "-archive";
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{other};
  fs::create_directories(other);
  auto archive = add_directory(other.string());
  exec("INSERT INTO tags (name, tag_category) VALUES ('mine', 'custom')");
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('f', '[]')");
  struct Case {
    const char* name;
    const char* marked;  // the first folder marked the old row deleted, for this reason
    bool linked;         // a hard link made in place of the move
    bool moves;
  };
  for (const Case& c : {Case{"active", nullptr, false, true}, Case{"missing", "physical_missing", false, true},
                        Case{"excluded", "excluded", false, false}, Case{"linked", nullptr, true, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path from = tree / "project" / (std::string(c.name) + ".txt"),
                   to = other / "project" / (std::string(c.name) + ".txt");
    const int64_t id = admit_kept(from, std::string("content of ") + c.name);
    if (c.marked) {
      const int64_t version = i64("SELECT state_version FROM files WHERE id = ?1", {id});
      auto marked = db_ops::mark_file_deleted(conn(), id, dir_id, c.marked, "watcher", 100, "active", version);
      ASSERT_TRUE(marked.ok() && *marked);
    }
    fs::create_directories(to.parent_path());
    if (c.linked)
      fs::create_hard_link(from, to);
    else
      fs::rename(from, to);
    auto r = scan::admit_scan_batch(real_services(), *archive.dir_id, entries({to}), archive.claim.job_id, 5000);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->new_files, c.moves ? 0u : 1u);
    EXPECT_EQ(id_of(to) == id, c.moves);
    EXPECT_EQ(text("SELECT managed_dir_id || '|' || status FROM files WHERE path = ?1", {to.string()}),
              std::to_string(*archive.dir_id) + "|active");
    EXPECT_EQ(i64("SELECT dir_id FROM file_fts_tasks WHERE file_id = ?1", {id_of(to)}), *archive.dir_id);
    if (c.moves) {
      EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND source = 'manual'", {id}), 1);
      EXPECT_EQ(text("SELECT file_path FROM smart_folder_items WHERE file_id = ?1", {id}), to.string());
      EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {from.string()}), 0);
    } else {
      EXPECT_EQ(text("SELECT path FROM files WHERE id = ?1", {id}), from.string());
    }
  }
}

// A renamed file whose old row the index is just removing keeps that row: the walk's batch holds
// it until the removal has been committed, and only the other entries are written at once.
TEST_F(Admission, ABatchWaitsForARemovalBeingCommittedAndRevivesTheRow) {
  const fs::path from = tree / "a.txt", to = tree / "a-renamed.txt", plain = tree / "plain.txt";
  write(from, "content");
  admit(entries({from}), job_id);
  const int64_t id = id_of(from);
  const int64_t version = i64("SELECT state_version FROM files WHERE id = ?1", {id});
  auto marked = db_ops::mark_file_deleted(conn(), id, dir_id, "physical_missing", "fts_extract", 100, "active", version);
  ASSERT_TRUE(marked.ok() && *marked);
  exec("UPDATE file_fts_tasks SET status = 'committing' WHERE file_id = ?1", {id});
  fs::rename(from, to);
  write(plain, "p");

  // Not the last batch: the plain file is written, the renamed one rides on with the next batch.
  auto batch = entries({to, plain});
  scan::ScanStats stats;
  auto r = scan::commit_scan_batch(real_services(), dir_id, batch, 1, stats, job_id, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].path, to.string());
  EXPECT_GT(id_of(plain), 0);
  EXPECT_EQ(stats.new_files, 1u);

  // The last batch waits for the commit to settle (the settlement removes the task).
  std::thread settle([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = pool->get();
    if (c.ok()) (void)c->get().execute("DELETE FROM file_fts_tasks WHERE file_id = ?1", {id});
  });
  r = scan::commit_scan_batch(real_services(), dir_id, batch, 2, stats, job_id, 1, true);
  settle.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(id_of(to), id);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {id}), "active");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(stats.new_files, 1u);
  EXPECT_EQ(stats.modified_files, 1u);
}

TEST_F(Admission, ChangesBetweenReadAndWriteAreRetriedAndWriteNothing) {
  write(tree / "x.txt", "x");
  auto e = entry(tree / "x.txt");
  // A stale row that looks like the file moved away from "/elsewhere".
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "scoped_path_key, size, volume_serial_number, file_index) VALUES ('/elsewhere/x.txt', 'x.txt', 'h', 0, ?1, 0, "
       "?2, '/elsewhere/x.txt', ?3, ?4, ?5)",
       {static_cast<int64_t>(e.times.modified_at), dir_id, static_cast<int64_t>(e.times.size),
        static_cast<int64_t>(e.device_inode->first), static_cast<int64_t>(e.device_inode->second)});
  auto other = std::move(pool->get()).value();
  struct Case {
    std::string change, expected;
  } cases[] = {
      {"UPDATE scan_directories SET path = path || '-renamed'", "WINDOWS_FILE_IDENTITY_RETRY: scan root changed"},
      {"UPDATE files SET state_version = state_version + 1 WHERE path = '/elsewhere/x.txt'",
       "WINDOWS_FILE_IDENTITY_RETRY: candidates changed"},
  };
  for (const auto& c : cases) {
    auto hooked = std::make_shared<HookedFs>([&] { ASSERT_TRUE(other->execute(c.change).ok()); });
    const int64_t before = i64("SELECT COUNT(*) FROM files");
    auto r = scan::admit_scan_batch(scan::ScanServices{pool, hooked}, dir_id, {e}, job_id, 1);
    ASSERT_FALSE(r.ok()) << c.change;
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), before);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {e.path}), 0);
    exec("UPDATE scan_directories SET path = ?1", {tree.string()});
  }
  // Another writer's row at the batch's own path, committed between the read and the write.
  bool once = false;
  auto hooked = std::make_shared<HookedFs>([&] {
    if (std::exchange(once, true)) return;
    ASSERT_TRUE(other
                    ->execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                              "managed_dir_id, scoped_path_key) VALUES (?1, 'x.txt', 'h', 0, 0, 0, ?2, ?1)",
                              {e.path, dir_id})
                    .ok());
  });
  auto r = scan::admit_scan_batch(scan::ScanServices{pool, hooked}, dir_id, {e}, job_id, 1);
  ASSERT_TRUE(once);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = '/elsewhere/x.txt'"), 1);
}

TEST_F(Admission, BatchLimitLeavesTheBatchAsItWas) {
  write(tree / "one.txt", "1");
  std::vector<scan::ScanBatchEntry> batch(scan::kScanBatchLimit + 1, entry(tree / "one.txt"));
  scan::ScanStats stats;
  auto r = scan::commit_scan_batch(real_services(), dir_id, batch, 1, stats, job_id, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SCAN_BATCH_LIMIT_EXCEEDED");
  EXPECT_EQ(batch.size(), scan::kScanBatchLimit + 1);
  EXPECT_EQ(stats, scan::ScanStats{});
  std::vector<scan::ScanBatchEntry> empty;
  auto z = scan::commit_scan_batch(real_services(), dir_id, empty, 1, stats, job_id, 1);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->count(), 0);
  batch.resize(scan::kScanBatchLimit);
  auto ok = scan::commit_scan_batch(real_services(), dir_id, batch, 1, stats, job_id, 1);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(batch.empty());
  // One file listed a whole batch's times is one new row.
  EXPECT_EQ(stats.new_files, 1u);
  EXPECT_EQ(stats.unchanged_files, scan::kScanBatchLimit - 1);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 1);
}

// The disk fills while the batch's tags are written (a tag's write grows the database past its
// limit): the batch fails with the database's own error and keeps none of its rows.
TEST_F(Admission, AFullDiskWhileTheTagsAreWrittenFailsTheBatch) {
  for (const char* name : {"a.txt", "b.txt"}) write(tree / name, name);
  auto writer = std::move(pool->get()).value();
  ASSERT_TRUE(writer.get()
                  .execute_batch("CREATE TABLE bulk (b BLOB);"
                                 "CREATE TRIGGER fill AFTER INSERT ON file_tags BEGIN"
                                 " INSERT INTO bulk VALUES (randomblob(4000000)); END")
                  .ok());
  const int64_t pages = dbtest::count(writer.get(), "PRAGMA page_count");
  ASSERT_TRUE(sql::query_i64(writer.get(), "PRAGMA max_page_count = " + std::to_string(pages + 256)).ok());
  auto fs = platform::linux_file_system();
  auto r = scan::admit_scan_batch_on(writer.get(), *fs, dir_id, entries({tree / "a.txt", tree / "b.txt"}), job_id,
                                     5000, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_info().is_full()) << r.error();
  EXPECT_TRUE(writer.get().is_autocommit());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(Admission, SeenMarkingFencesTasksAndModifiedUpdatesKeepInFlightTasks) {
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "can_analyze) VALUES ('/t/a', 'a', 'h', 0, 0, 0, ?1, 0)",
       {dir_id});
  const int64_t a = conn().last_insert_rowid();
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, dirty, metadata_visible_at, error, "
       "failure_code) VALUES (?1, ?2, '', 0, 'failed', 0, 10, 'boom', 'X')",
       {a, dir_id});
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, status) "
       "VALUES ('/t/gone', 'g', 'h', 0, 0, 0, ?1, 'deleted')",
       {dir_id});
  const int64_t gone = conn().last_insert_rowid();
  // A row no longer active keeps its task as it is, though the fence would move it.
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, dirty, observed_file_state_version) "
       "VALUES (?1, ?2, '', 0, 'done', 0, 5)",
       {gone, dir_id});
  auto marked = scan::mark_files_seen(conn(), {a, gone}, 7, 99);
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(i64("SELECT observed_file_state_version FROM file_fts_tasks WHERE file_id = ?1", {gone}), 5);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND last_seen_scan_job_id IS NULL", {gone}), 1);
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(error, '-') || '|' || COALESCE(failure_code, '-') || '|' || "
                 "observed_file_state_version || '|' || metadata_visible_state_version FROM file_fts_tasks "
                 "WHERE file_id = ?1",
                 {a}),
            "done|-|-|0|0");

  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "can_analyze) VALUES ('/t/b', 'b', 'h', 0, 0, 0, ?1, 1)",
       {dir_id});
  const int64_t b = conn().last_insert_rowid();
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source) VALUES (?1, ?2, '', 0, "
       "'processing', 'watcher_content_changed')",
       {b, dir_id});
  std::vector<scan::ModifiedFileRecord> recs = {
      scan::build_modified_record("/t/b", {5, 1, 2, 3}, {b, 0, 0, 0, 1}),
      scan::build_modified_record("/t/gone", {5, 1, 2, 3}, {gone, 0, 0, 0, 0}),
  };
  EXPECT_EQ(recs[0].file_hash, "/t/b:5:2");
  auto up = scan::update_modified_files(conn(), dir_id, recs, 50, 7, 60);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error(), "STALE_SCAN_BATCH_UPDATE|file_id=" + std::to_string(gone));
  recs.pop_back();
  auto up2 = scan::update_modified_files(conn(), dir_id, recs, 50, 7, 60);
  ASSERT_TRUE(up2.ok()) << up2.error();
  EXPECT_EQ(*up2, 1);
  // The in-flight task keeps its status and is marked dirty.
  EXPECT_EQ(text("SELECT status || '|' || dirty || '|' || source FROM file_fts_tasks WHERE file_id = ?1", {b}),
            "processing|1|scan_modified");
  EXPECT_EQ(text("SELECT size || '|' || modified_at || '|' || created_at || '|' || last_seen_scan_job_id FROM files "
                 "WHERE id = ?1",
                 {b}),
            "5|2|1|7");
}

// The fence picks the tasks it changes by their state; every other task of a seen file is left
// untouched (no trigger runs for it).
TEST_F(Admission, SeenMarkingChangesOnlyTheTasksTheFenceMoves) {
  struct Case {
    int can_analyze;
    const char* task;  // status, dirty, observed version, visible at, visible version, failure code, failure version
    const char* expected;  // status|observed|visible version|failure version|failure code
  } cases[] = {
      {0, "'pending', 0, 3, 10, 3, NULL, NULL", "done|3|3|-|-"},
      {0, "'failed', 0, 3, 10, 3, 'X', 2", "done|3|3|-|-"},
      {1, "'failed', 0, 1, NULL, NULL, 'FTS_EXTRACTION_PANIC', 1", "failed|3|-|3|FTS_EXTRACTION_PANIC"},
      {1, "'failed', 0, 1, NULL, NULL, 'FTS_EXTRACTION_PANIC', 0", "failed|3|-|0|FTS_EXTRACTION_PANIC"},
      {1, "'processing', 0, 1, 10, 1, NULL, NULL", "processing|1|3|-|-"},
      {1, "'done', 1, 1, NULL, NULL, NULL, NULL", "done|1|-|-|-"},
      {1, "'done', 0, 1, NULL, NULL, NULL, NULL", "done|3|-|-|-"},
      {1, "'pending_delete', 0, 1, 10, 3, NULL, NULL", "pending_delete|1|3|-|-"},
  };
  exec("CREATE TABLE touched (file_id INTEGER)");
  exec("CREATE TRIGGER count_touched AFTER UPDATE ON file_fts_tasks BEGIN INSERT INTO touched VALUES (NEW.file_id); END");
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "can_analyze, state_version) VALUES (?1, 'f', 'h', 0, 0, 0, ?2, ?3, 3)",
         {"/t/" + std::to_string(i), dir_id, static_cast<int64_t>(cases[i].can_analyze)});
    ids.push_back(conn().last_insert_rowid());
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, dirty, observed_file_state_version, "
         "metadata_visible_at, metadata_visible_state_version, failure_code, failure_state_version, error) "
         "VALUES (?1, ?2, '', 0, " + std::string(cases[i].task) + ", 'e')",
         {ids.back(), dir_id});
  }
  // An untouched file with a settled task, in the same call.
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "state_version) VALUES ('/t/settled', 'f', 'h', 0, 0, 0, ?1, 3)",
       {dir_id});
  const int64_t settled = conn().last_insert_rowid();
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, dirty, observed_file_state_version, "
       "metadata_visible_at, metadata_visible_state_version) VALUES (?1, ?2, '', 0, 'done', 0, 3, 10, 3)",
       {settled, dir_id});
  exec("DELETE FROM touched");
  auto all = ids;
  all.push_back(settled);
  auto marked = scan::mark_files_seen(conn(), all, 9, 77);
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(*marked, static_cast<int64_t>(all.size()));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(observed_file_state_version, '-') || '|' || "
                   "COALESCE(metadata_visible_state_version, '-') || '|' || COALESCE(failure_state_version, '-') || "
                   "'|' || COALESCE(failure_code, '-') FROM file_fts_tasks WHERE file_id = ?1",
                   {ids[i]}),
              cases[i].expected)
        << cases[i].task;
  EXPECT_EQ(i64("SELECT COUNT(*) FROM touched WHERE file_id = ?1", {settled}), 0);
  // Dirty and in-delete tasks whose versions stand are not rewritten either.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM touched WHERE file_id IN (?1, ?2)", {ids[5], ids[7]}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE last_seen_scan_job_id = 9 AND last_seen_at = 77 AND state_version = 3"),
            static_cast<int64_t>(all.size()));
}

// A row that another writer changes between the batch's read and its write is not marked seen as
// unchanged from the stale read: the batch goes round again.
TEST_F(Admission, ARowChangedByAnotherWriterAfterTheReadIsNotMarkedSeen) {
  write(tree / "y.txt", "y");
  const auto e = entry(tree / "y.txt");
  admit({e}, job_id);
  const int64_t id = id_of(tree / "y.txt");
  auto other = std::move(pool->get()).value();
  bool once = false;
  auto hooked = std::make_shared<HookedFs>([&] {
    if (std::exchange(once, true)) return;
    ASSERT_TRUE(other->execute("UPDATE files SET size = size + 1, state_version = state_version + 1 WHERE id = ?1", {id})
                    .ok());
  });
  // The hook runs inside the look-up (the moved-row probe reads the disk); a batch of a new path
  // with the changed row's path takes the look-up through it.
  write(tree / "z.txt", "z");
  fs::path gone = tree / "gone.txt";
  const auto z = entry(tree / "z.txt");
  exec("INSERT INTO files (path, filename, file_hash, created_at, accessed_at, managed_dir_id, scoped_path_key, size, "
       "modified_at, volume_serial_number, file_index) VALUES (?1, 'gone.txt', 'h', 0, 0, ?2, ?1, ?3, ?4, ?5, ?6)",
       {gone.string(), dir_id, static_cast<int64_t>(z.times.size), static_cast<int64_t>(z.times.modified_at),
        static_cast<int64_t>(z.device_inode->first), static_cast<int64_t>(z.device_inode->second)});
  auto r = scan::admit_scan_batch(scan::ScanServices{pool, hooked}, dir_id, {e, z}, job_id + 1, 6000);
  ASSERT_TRUE(once);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND last_seen_scan_job_id = ?2", {id, job_id}), 1);
  // Asked again, the batch reads the change and writes the row as modified.
  auto again = scan::admit_scan_batch(real_services(), dir_id, {e}, job_id + 1, 6000);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->modified_files, 1u);
  EXPECT_EQ(i64("SELECT size FROM files WHERE id = ?1", {id}), static_cast<int64_t>(e.times.size));
}

// The scan's own settings hold only while its work runs: the pooled connection goes back with the
// checkpoint interval every other user expects, after a failed batch too. The walk reads through
// the page cache, as plain pooled connections do: none maps the file.
TEST_F(Admission, ConnectionSettingsAreSetBackWhenTheWorkEnds) {
  const int64_t map = i64("PRAGMA mmap_size"), pages = i64("PRAGMA wal_autocheckpoint");
  ASSERT_EQ(map, 0);
  {
    const scan::ScanConnectionSettings settings(conn());
    EXPECT_EQ(i64("PRAGMA mmap_size"), 0);
    EXPECT_GT(i64("PRAGMA wal_autocheckpoint"), pages);
  }
  EXPECT_EQ(i64("PRAGMA wal_autocheckpoint"), pages);

  // A batch that fails (its file lies outside the directory), on the only connection of a pool of one.
  dbtest::TempRoot other_root;
  auto single = pool_of_one(other_root);
  ASSERT_TRUE(single);
  int64_t dir = 0;
  {
    auto c = std::move(single->get()).value();
    ASSERT_TRUE(c.get().execute("INSERT INTO scan_directories (path) VALUES ('/nowhere')").ok());
    dir = c.get().last_insert_rowid();
  }
  write(tree / "f.txt", "f");
  auto failed = scan::admit_scan_batch(scan::ScanServices{single, platform::linux_file_system()}, dir,
                                       {entry(tree / "f.txt")}, 1, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "WATCHER_MANAGED_DIRECTORY_MISMATCH");
  auto c = std::move(single->get()).value();
  EXPECT_EQ(dbtest::count(c.get(), "PRAGMA mmap_size"), map);
  EXPECT_EQ(dbtest::count(c.get(), "PRAGMA wal_autocheckpoint"), pages);
}

// Pages a writer committed reach the database file without the writer checkpointing; a pool with
// no free connection is never waited for.
TEST_F(Admission, BackgroundCheckpointCopiesCommittedPagesBackAndNeverWaitsForTheLastConnection) {
  const fs::path file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  const int64_t pages = i64("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(conn().execute_batch("PRAGMA wal_autocheckpoint=0").ok());
  exec("CREATE TABLE bulk (b BLOB)");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO bulk SELECT randomblob(4000) FROM n");
  const auto before = fs::file_size(file);
  {
    scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5));
    for (int i = 0; i < 500 && checkpoint.passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(checkpoint.passes(), 0u);
  }
  EXPECT_GT(fs::file_size(file), before + 1'000'000);
  ASSERT_TRUE(conn().execute_batch("PRAGMA wal_autocheckpoint=" + std::to_string(pages)).ok());

  dbtest::TempRoot other_root;
  auto single = pool_of_one(other_root);
  ASSERT_TRUE(single);
  auto only = std::move(single->get()).value();
  ASSERT_TRUE(only.get().execute("CREATE TABLE t (x)").ok());
  const auto t0 = std::chrono::steady_clock::now();
  {
    scan::BackgroundCheckpoint checkpoint(single, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(checkpoint.passes(), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// A reader in the middle of the log keeps it from starting over: the restart is tried again at the
// next pass past the bound and goes through once the reader moved on; the file is emptied.
TEST_F(Admission, BackgroundCheckpointRestartsALogThatAReaderHeldBackOnceItMovesOn) {
  const fs::path wal = text("SELECT file FROM pragma_database_list WHERE name = 'main'") + "-wal";
  const database::ScopedSetting no_checkpoints(conn(), "wal_autocheckpoint", 0);
  std::optional<sql::Connection> reader;
  ASSERT_NO_FATAL_FAILURE(hold_log_back(conn(), reader));
  {
    // Far past the bound with no writer to start the log over: the checkpoint thread does.
    scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), 500'000);
    for (int i = 0; i < 500 && checkpoint.passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(checkpoint.restarts(), 0u);
    EXPECT_GT(fs::file_size(wal), 1'000'000u);
    ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
    for (int i = 0; i < 500 && checkpoint.restarts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(checkpoint.restarts(), 0u);
    EXPECT_EQ(fs::file_size(wal), 0u);
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM bulk"), 501);
}

// The scan's page cache follows the database: the pool's own on a small one, a quarter of a larger
// one up to its bound, and the pooled connection gets its own back.
TEST_F(Admission, ScanCacheGrowsWithTheDatabaseAndIsSetBack) {
  EXPECT_EQ(scan::scan_cache_kib(0), 8000);
  EXPECT_EQ(scan::scan_cache_kib(int64_t{100} << 20), 25600);
  EXPECT_EQ(scan::scan_cache_kib(int64_t{4} << 30), 65536);
  const int64_t usual = i64("PRAGMA cache_size");
  {
    // Held for a walk whose database grows: raised as it grows, and set back at the end although
    // it began at the pool's own size.
    scan::ScanConnectionSettings settings(conn(), scan::ScanCache::ForBatches);
    EXPECT_EQ(i64("PRAGMA cache_size"), usual);
    exec("CREATE TABLE bulk (b BLOB)");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
         "INSERT INTO bulk SELECT randomblob(4000) FROM n");
    settings.fit_cache();
    EXPECT_EQ(i64("PRAGMA cache_size"), -scan::scan_cache_kib(i64("PRAGMA page_count") * i64("PRAGMA page_size")));
    EXPECT_LT(i64("PRAGMA cache_size"), usual);
    exec("DELETE FROM bulk WHERE rowid > 100");
    exec("VACUUM");
    settings.fit_cache();
    EXPECT_LT(i64("PRAGMA cache_size"), usual);
  }
  EXPECT_EQ(i64("PRAGMA cache_size"), usual);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
       "INSERT INTO bulk SELECT randomblob(4000) FROM n");
  const int64_t bytes = i64("PRAGMA page_count") * i64("PRAGMA page_size");
  {
    const scan::ScanConnectionSettings settings(conn(), scan::ScanCache::ForBatches);
    EXPECT_EQ(i64("PRAGMA cache_size"), -scan::scan_cache_kib(bytes));
    EXPECT_LT(i64("PRAGMA cache_size"), usual);
  }
  EXPECT_EQ(i64("PRAGMA cache_size"), usual);
  {
    // A reader of the scan keeps the pool's cache whatever the database's size.
    const scan::ScanConnectionSettings settings(conn());
    EXPECT_EQ(i64("PRAGMA cache_size"), usual);
    EXPECT_EQ(i64("PRAGMA wal_autocheckpoint"), database::kBulkCheckpointPages);
  }
}

// A writer that takes the lock again right after each commit leaves the log no moment fully copied
// back but the gap it waits in between its transactions, where it starts the log over itself.
// Under twice the bound nothing else restarts it.
TEST_F(Admission, BackgroundCheckpointRestartsTheLogInTheWritersPause) {
  auto writer = std::move(pool->get()).value();
  const database::ScopedSetting no_checkpoints(writer.get(), "wal_autocheckpoint", 0);
  std::optional<sql::Connection> reader;
  ASSERT_NO_FATAL_FAILURE(hold_log_back(writer.get(), reader));
  {
    scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), below_forced_bound());
    for (int i = 0; i < 500 && checkpoint.passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::thread write([&] {
      while (!stop) {
        checkpoint.pause_for_restart(writer.get(), std::chrono::seconds(1));
        // Held as a batch of the walk holds it.
        if (!writer.get().execute_batch("BEGIN IMMEDIATE; INSERT INTO bulk VALUES (randomblob(4000))").ok()) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)writer.get().execute_batch("COMMIT");
        ++batches;
      }
    });
    while (batches < 3) std::this_thread::yield();
    EXPECT_EQ(checkpoint.restarts(), 0u);
    ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
    // Fifty batches add a few hundred KB, far from the forced bound: the restart is the writer's.
    const int until = batches + 50;
    while (checkpoint.restarts() == 0 && batches < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    write.join();
    EXPECT_GT(checkpoint.restarts(), 0u);
  }
}

// A second process reading as a backup tool may: a transaction longer than a batch, a short gap,
// again. The writer's pause starts the log over in one of the reader's gaps every time the log is
// past its bound, without waiting out its whole limit.
TEST_F(Admission, WritersPauseRestartsTheLogInTheGapsOfAReaderThatComesBack) {
  const std::string file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  auto writer = std::move(pool->get()).value();
  const database::ScopedSetting no_checkpoints(writer.get(), "wal_autocheckpoint", 0);
  const std::string batch =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO bulk SELECT randomblob(4000) FROM n";
  ASSERT_TRUE(writer.get().execute_batch("CREATE TABLE bulk (b BLOB)").ok());
  auto emptied = database::checkpoint_wal(writer.get(), "TRUNCATE", std::chrono::seconds(1), std::chrono::seconds(1));
  ASSERT_TRUE(emptied.ok() && !emptied->busy);
  ASSERT_TRUE(writer.get().execute_batch(batch).ok());
  const int64_t batch_bytes = static_cast<int64_t>(fs::file_size(file + "-wal"));
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    auto c = sql::Connection::open(file, sql::kOpenReadOnly);
    ASSERT_TRUE(c.ok());
    while (!stop) {
      if (c->execute_batch("BEGIN").ok() && sql::query_i64(*c, "SELECT COUNT(*) FROM bulk").ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)c->execute_batch("COMMIT");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  {
    // Past the bound after every batch, and never twice past it: no restart but the writer's.
    scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), batch_bytes * 3 / 4);
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(restart_wanted_soon(checkpoint)) << round;
      const auto t0 = std::chrono::steady_clock::now();
      checkpoint.pause_for_restart(writer.get(), std::chrono::seconds(5));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << round;
      ASSERT_TRUE(writer.get().execute_batch(batch).ok());
      // Started over in the pause, the log holds this batch alone.
      EXPECT_LT(static_cast<int64_t>(fs::file_size(file + "-wal")), batch_bytes * 3 / 2) << round;
    }
    EXPECT_GE(checkpoint.restarts(), 4u);
  }
  stop = true;
  reading.join();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM bulk"), 2500);
}

// A reader that never lets go of the log: the writer's pauses take one whole wait and an eighth of
// the walk's time, and a short wait each beyond that, not a whole wait every time.
TEST_F(Admission, WritersPausesStayWithinTheirShareOfTheWalk) {
  auto writer = std::move(pool->get()).value();
  const database::ScopedSetting no_checkpoints(writer.get(), "wal_autocheckpoint", 0);
  std::optional<sql::Connection> reader;
  ASSERT_NO_FATAL_FAILURE(hold_log_back(writer.get(), reader));
  scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), below_forced_bound());
  ASSERT_TRUE(restart_wanted_soon(checkpoint));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) checkpoint.pause_for_restart(writer.get(), std::chrono::milliseconds(200));
  // About 0.5 s; ten whole waits would be 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(checkpoint.restarts(), 0u);
  EXPECT_TRUE(checkpoint.restart_wanted());
  ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
}

// The writer's pause leaves the log wholly copied back and free of readers; the writer's next
// commit starts it over in a file that keeps its length. Until then the passes see the old frames
// and ask for no second pause, and the restart counts once.
TEST_F(Admission, WritersPauseLeavesTheLogToStartOverAtItsNextCommit) {
  const std::string file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  auto writer = std::move(pool->get()).value();
  const database::ScopedSetting no_checkpoints(writer.get(), "wal_autocheckpoint", 0);
  std::optional<sql::Connection> reader;
  ASSERT_NO_FATAL_FAILURE(hold_log_back(writer.get(), reader));
  const int64_t bound = below_forced_bound();
  ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
  const auto length = fs::file_size(file + "-wal");
  {
    const scan::ScanConnectionSettings settings(writer.get(), scan::ScanCache::ForBatches, 2 * length);
    scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), bound);
    ASSERT_TRUE(restart_wanted_soon(checkpoint));
    checkpoint.pause_for_restart(writer.get(), std::chrono::seconds(1));
    EXPECT_EQ(checkpoint.restarts(), 1u);
    const auto passes = checkpoint.passes();
    for (int i = 0; i < 500 && checkpoint.passes() < passes + 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(checkpoint.passes(), passes + 5);
    EXPECT_FALSE(checkpoint.restart_wanted());
    ASSERT_TRUE(writer.get().execute_batch("INSERT INTO bulk VALUES (randomblob(4000))").ok());
    auto w = database::checkpoint_wal(conn(), "PASSIVE", std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    ASSERT_TRUE(w.ok());
    EXPECT_LT(w->log_bytes, bound / 10);
    EXPECT_EQ(fs::file_size(file + "-wal"), length);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(checkpoint.restarts(), 1u);
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM bulk"), 502);
}

// Another connection checkpointing holds the pass off (busy, no frame count): that pass counts no
// restart and keeps the restart wanted, and the writer's restart gives up within its wait; once the
// other is done, the writer's next pause starts the log over.
TEST_F(Admission, BackgroundCheckpointHeldOffByAnotherCheckpointChangesNothing) {
  const std::string file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  auto writer = std::move(pool->get()).value();
  const database::ScopedSetting no_checkpoints(writer.get(), "wal_autocheckpoint", 0);
  std::optional<sql::Connection> reader;
  ASSERT_NO_FATAL_FAILURE(hold_log_back(writer.get(), reader));
  auto open = [&] {
    auto c = sql::Connection::open(file, sql::kOpenPooled);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  };
  sql::Connection lock_holder = open(), full = open(), probe = open();
  scan::BackgroundCheckpoint checkpoint(pool, std::chrono::milliseconds(5), below_forced_bound());
  for (int i = 0; i < 500 && checkpoint.passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(checkpoint.passes(), 0u);

  // A full checkpoint waiting for the write lock holds the checkpoint lock all along.
  ASSERT_TRUE(lock_holder.busy_timeout(std::chrono::seconds(5)).ok());
  auto b = lock_holder.execute_batch("BEGIN IMMEDIATE");
  ASSERT_TRUE(b.ok()) << b.error();
  std::atomic<bool> release{false};
  std::thread holding([&] {
    while (!release) (void)database::checkpoint_wal(full, "FULL", std::chrono::seconds(20), std::chrono::seconds(1));
  });
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    auto w = database::checkpoint_wal(probe, "PASSIVE", std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    held = w.ok() && w->busy && w->log_frames < 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held);
  const uint64_t skipped = checkpoint.skipped();
  for (int i = 0; i < 500 && checkpoint.skipped() < skipped + 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(checkpoint.skipped(), skipped + 3);
  EXPECT_EQ(checkpoint.restarts(), 0u);
  // The writer's own restart is answered busy as well: it gives up within its wait, and the walk
  // goes on.
  const auto t0 = std::chrono::steady_clock::now();
  checkpoint.pause_for_restart(writer.get(), std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(checkpoint.restarts(), 0u);

  release = true;
  ASSERT_TRUE(lock_holder.execute_batch("COMMIT").ok());
  ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
  holding.join();
  EXPECT_EQ(checkpoint.restarts(), 0u);
  checkpoint.pause_for_restart(writer.get(), std::chrono::seconds(5));
  ASSERT_TRUE(writer.get().execute_batch("INSERT INTO bulk VALUES (randomblob(4000))").ok());
  for (int i = 0; i < 500 && checkpoint.restarts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(checkpoint.restarts(), 0u);
}

TEST(Classify, AccessedTimeIsNotCompared) {
  scan::ExistingRow row{1, 10, 20, 30, 1};
  EXPECT_TRUE(std::holds_alternative<scan::Unchanged>(scan::classify_scanned_entry("/p", {10, 30, 20, 999}, row)));
  auto m = scan::classify_scanned_entry("/p", {10, 31, 20, 0}, row);
  ASSERT_TRUE(std::holds_alternative<scan::ModifiedFileRecord>(m));
  EXPECT_EQ(std::get<scan::ModifiedFileRecord>(m).file_hash, "/p:10:20");
  auto n = scan::classify_scanned_entry("/d/Notes.TXT", {1, 2, 3, 4}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<utils::path_utils::ScannedFile>(n));
  EXPECT_EQ(std::get<utils::path_utils::ScannedFile>(n).extension, "txt");
  EXPECT_TRUE(std::get<utils::path_utils::ScannedFile>(n).can_analyze);
}

}  // namespace
}  // namespace scanwalk_test

namespace scanwalk_test {
namespace {

// A look-up read on another connection while the previous batch held the lock: it stands only
// where no other writer committed since and that batch wrote none of its paths.
TEST_F(Admission, LookUpReadAheadIsCheckedAgainWhereItCouldBeStale) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write(tree / name, name);
  auto writer = std::move(pool->get()).value();
  auto reader = std::move(pool->get()).value();
  auto other = std::move(pool->get()).value();
  auto fs = platform::linux_file_system();
  int locks = 0;
  const auto serial = [&](const fs::path& p) {
    auto r = scan::admit_scan_batch_on(writer.get(), *fs, dir_id, entries({p}), job_id, 5000,
                                       {nullptr, {}, nullptr, [&] { ++locks; }});
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  };
  const auto ahead = [&](const scan::BatchAdmission& prev, const std::vector<scan::ScanBatchEntry>& next,
                         const scan::BatchLookupPtr& lookup) {
    return scan::admit_scan_batch_on(writer.get(), *fs, dir_id, next, job_id, 5000,
                                     {lookup.get(), prev.locked_version, &prev.keys, [&] { ++locks; }});
  };
  const auto look_up = [&](const std::vector<scan::ScanBatchEntry>& next) {
    auto l = scan::look_up_scan_batch(reader.get(), *fs, dir_id, next);
    EXPECT_TRUE(l.ok()) << l.error();
    return std::move(l).value();
  };
  auto prev = serial(tree / "a.txt");
  EXPECT_EQ(locks, 1);

  // Nothing since: the write goes by the look-up.
  const auto b = entries({tree / "b.txt"});
  auto lb = look_up(b);
  auto wrote = ahead(prev, b, lb);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_EQ(wrote->new_files, 1u);
  EXPECT_EQ(locks, 2);
  prev = std::move(*wrote);

  // Another writer's row at the batch's path after the look-up: without the check it would be
  // written a second time.
  const auto c = entries({tree / "c.txt"});
  auto lc = look_up(c);
  ASSERT_TRUE(other.get()
                  .execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                           "managed_dir_id, scoped_path_key) VALUES (?1, 'c.txt', 'h', 0, 0, 0, ?2, ?1)",
                           {c[0].path, dir_id})
                  .ok());
  const int64_t rows = i64("SELECT COUNT(*) FROM files");
  auto refused = ahead(prev, c, lc);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), rows);

  // A row at the path outside the directory, after the look-up: the directory's candidates do
  // not hold it, the insert's own read of the path does.
  write(tree / "e.txt", "e");
  const auto e = entries({tree / "e.txt"});
  auto le = look_up(e);
  ASSERT_TRUE(other.get()
                  .execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at) "
                           "VALUES (?1, 'e.txt', 'h', 0, 0, 0)",
                           {e[0].path})
                  .ok());
  auto joined = ahead(prev, e, le);
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1 AND managed_dir_id = ?2", {e[0].path, dir_id}), 1);
  prev = std::move(*joined);

  // The look-up read before the previous batch wrote the same path (no other writer since).
  const auto d = entries({tree / "d.txt"});
  auto ld = look_up(d);
  prev = serial(tree / "d.txt");
  auto again = ahead(prev, d, ld);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "WINDOWS_FILE_IDENTITY_RETRY: candidates changed");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {d[0].path}), 1);
}

// The seen mark fences only the tasks its look-up found needing it, while that look-up stands: a
// task another writer changed after the look-up is fenced all the same.
TEST_F(Admission, SeenMarkFencesByTheLookUpOnlyWhileItStands) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(tree / name, name);
  auto writer = std::move(pool->get()).value();
  auto reader = std::move(pool->get()).value();
  auto other = std::move(pool->get()).value();
  auto fs = platform::linux_file_system();
  const auto write_on = [&](const std::vector<scan::ScanBatchEntry>& es, const scan::BatchAdmission* prev,
                            const scan::BatchLookupPtr* lookup) {
    scan::LookedUpAhead ahead;
    if (prev) ahead = {lookup->get(), prev->locked_version, &prev->keys, nullptr};
    auto r = scan::admit_scan_batch_on(writer.get(), *fs, dir_id, es, job_id, 5000, ahead);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  };
  const auto look_up = [&](const std::vector<scan::ScanBatchEntry>& es) {
    auto l = scan::look_up_scan_batch(reader.get(), *fs, dir_id, es);
    EXPECT_TRUE(l.ok()) << l.error();
    return std::move(l).value();
  };
  const auto bc = entries({tree / "b.txt", tree / "c.txt"});
  write_on(bc, nullptr, nullptr);
  const int64_t b = id_of(tree / "b.txt"), c = id_of(tree / "c.txt");
  exec("UPDATE file_fts_tasks SET status = 'done', metadata_visible_at = NULL, observed_file_state_version = "
       "(SELECT state_version FROM files WHERE id = file_id)");
  const auto stale = [&](int64_t id) {
    return i64("SELECT COUNT(*) FROM file_fts_tasks t JOIN files f ON f.id = t.file_id WHERE t.file_id = ?1 AND "
               "t.observed_file_state_version IS NOT f.state_version",
               {id});
  };
  const std::string make_stale = "UPDATE file_fts_tasks SET observed_file_state_version = -1 WHERE file_id = ?1";
  exec(make_stale, {b});
  auto prev = write_on(entries({tree / "a.txt"}), nullptr, nullptr);

  // Read before the write and nothing since: the stale task found there is fenced.
  auto first = look_up(bc);
  prev = write_on(bc, &prev, &first);
  EXPECT_EQ(stale(b), 0);
  EXPECT_EQ(stale(c), 0);

  // Made stale by another writer after the look-up, which found nothing to fence.
  auto second = look_up(bc);
  ASSERT_TRUE(other.get().execute(make_stale, {c}).ok());
  ASSERT_EQ(stale(c), 1);
  prev = write_on(bc, &prev, &second);
  EXPECT_EQ(stale(c), 0);
  EXPECT_EQ(prev.unchanged_files, 2u);
}

}  // namespace
}  // namespace scanwalk_test
