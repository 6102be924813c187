// One file the watcher saw: its row and full-text task in one transaction, the barriers that
// refuse it, the restore guard, and another stored written form that is updated in place.
#include <cerrno>
#include <map>

#include "fixture.h"
#include "db_ops/files.h"
#include "fts_queue/fts_queue.h"
#include "scanner/watcher_hot_path/watcher_hot_path.h"
#include "scanner/windows_file_identity.h"

namespace scanwalk_test {
namespace {

namespace hot = scanner::watcher_hot_path;

// Identities by path (a path not listed is not found); a hook runs before every read.
class IdentityFs : public platform::FileSystem {
 public:
  std::map<std::string, platform::FileIdentity> ids;
  std::function<void()> before_read;
  int reads = 0;
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(const std::string&) override {
    return platform::os_error(ENOENT);
  }
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& p) override {
    if (!ids.count(p)) return platform::os_error(ENOENT);
    platform::EntryStat s;
    s.kind = platform::EntryKind::Regular;
    s.size = 321;
    s.modified_sec = 77;
    s.birth_sec = 70;
    s.device = ids[p].device;
    s.inode = ids[p].inode;
    return s;
  }
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& p, bool) override {
    ++reads;
    if (before_read) before_read();
    auto it = ids.find(p);
    if (it == ids.end()) return platform::os_error(ENOENT);
    return it->second;
  }
  std::optional<platform::OsError> open_for_reading(const std::string&) override { return std::nullopt; }
};

class HotPath : public ScanDb {
 protected:
  void SetUp() override {
    ScanDb::SetUp();
    exec("INSERT INTO scan_directories (path, current_generation) VALUES ('C:\\Data', 3)");
    dir = conn().last_insert_rowid();
  }
  hot::WatchedFileAdmission report(const std::string& path, bool content_changed = true) {
    hot::WatchedFileAdmission a;
    a.source_generation = 3;
    a.path = path;
    a.managed_dir_id = dir;
    a.size = 10;
    a.created_at = 1;
    a.modified_at = 2;
    a.accessed_at = 3;
    a.can_analyze = true;
    a.content_changed = content_changed;
    return a;
  }
  support::Result<hot::WatchedFileAdmitted> admit(const hot::WatchedFileAdmission& a) {
    return hot::admit_watched_file(conn(), fs, a, [&] { ++published; });
  }
  std::string refusal(const hot::WatchedFileAdmission& a) {
    auto r = admit(a);
    return r.ok() ? "admitted" : r.error();
  }
  std::string task() {
    return text("SELECT status || '|' || source || '|' || dirty || '|' || observed_file_state_version FROM file_fts_tasks");
  }
  IdentityFs fs;
  int64_t dir = 0;
  int published = 0;
};

TEST_F(HotPath, NewChangedAndUnchangedReports) {
  auto first = admit(report("C:\\Data\\a.txt"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(text("SELECT filename || '|' || extension || '|' || state_version || '|' || filename_pinyin || '|' || "
                 "scoped_path_key FROM files"),
            "a.txt|txt|1|a.txt|C:/Data/a.txt");  // pinyin at once: listings sort by it
  EXPECT_EQ(task(), "pending|watcher_content_changed|0|1");
  EXPECT_EQ(fs.reads, 0);  // a path without a stored row opens nothing

  // Reported again with a content change: written and queued again even though nothing differs.
  exec("UPDATE file_fts_tasks SET status = 'processing'");
  auto again = admit(report("C:\\Data\\a.txt"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (hot::WatchedFileAdmitted{first->file_id, false, std::nullopt}));
  EXPECT_EQ(i64("SELECT state_version FROM files"), 2);
  EXPECT_EQ(task(), "processing|watcher_content_changed|1|2");

  // Without a content change and with nothing different: nothing is written.
  exec("UPDATE file_fts_tasks SET status = 'done', dirty = 0, source = 'scan_modified'");
  auto same = admit(report("C:\\Data\\a.txt", false));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(i64("SELECT state_version FROM files"), 2);
  EXPECT_EQ(task(), "done|scan_modified|0|2");
  // A not analysable file's task is settled 'done'; the earlier source stays merged in.
  auto plain = report("C:\\Data\\a.txt", false);
  plain.can_analyze = false;
  ASSERT_TRUE(admit(plain).ok());
  EXPECT_EQ(text("SELECT status || '|' || source FROM file_fts_tasks"),
            "done|" + fts_queue::merge_task_source(std::optional<std::string>("scan_modified"), "watcher"));
}

TEST_F(HotPath, BarriersAndTheRestoreGuardRefuseAndWriteNothing) {
  struct Case {
    const char* setup;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"UPDATE scan_directories SET active_scan_job_id = 41", "ACTIVE_SCAN_JOB_BARRIER|job_id=41"},
      {"INSERT INTO scan_jobs (id, run_id, kind, dir_id, status, normalized_path) VALUES (42, 'r', "
       "'scoped_subtree_resync', 1, 'running', 'C:\\Data')",
       "SCOPED_SCAN_BARRIER|job_id=42"},
      {"UPDATE scan_directories SET current_generation = 4", "WATCHER_SOURCE_GENERATION_STALE"},
      {"UPDATE scan_directories SET enabled = 0", "WATCHER_MANAGED_DIRECTORY_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    exec(c.setup);
    auto r = admit(report("C:\\Data\\a.txt"));
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.error_prefix) << c.setup;
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
    exec("UPDATE scan_directories SET active_scan_job_id = NULL, current_generation = 3, enabled = 1");
    exec("DELETE FROM scan_jobs");
  }

  // A deleted row comes back only while its index removal has not started.
  ASSERT_TRUE(admit(report("C:\\Data\\a.txt")).ok());
  exec("UPDATE files SET status = 'deleted', deleted_reason = 'gone'");
  exec("UPDATE file_fts_tasks SET status = 'done'");
  const std::string id = std::to_string(i64("SELECT id FROM files"));
  EXPECT_EQ(refusal(report("C:\\Data\\a.txt")), "DELETED_FILE_RESTORE_REQUIRES_PENDING_DELETE|file_id=" + id);
  exec("UPDATE file_fts_tasks SET status = 'pending_delete'");
  ASSERT_TRUE(admit(report("C:\\Data\\a.txt")).ok());
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(deleted_reason, 'none') FROM files"), "active|none");
}

TEST_F(HotPath, AnotherWrittenFormUpdatesTheStoredRowOnlyWhenItIsTheSameFile) {
  const std::string stored = "C:\\Data\\report.docx";
  const std::string verbatim = "\\\\?\\C:\\Data\\report.docx";
  ASSERT_TRUE(admit(report(stored)).ok());
  fs.ids["C:\\Data"] = platform::FileIdentity{"C:\\Data", 1, 1};
  fs.ids[stored] = platform::FileIdentity{stored, 1, 9};
  fs.ids[verbatim] = platform::FileIdentity{stored, 1, 9};
  auto alias = admit(report(verbatim));
  ASSERT_TRUE(alias.ok()) << alias.error();
  EXPECT_FALSE(alias->inserted);
  // The stored form stays; size and times come from the disk, read with the identities.
  EXPECT_EQ(text("SELECT path || '|' || filename || '|' || extension || '|' || size || '|' || modified_at FROM files"),
            stored + "|report.docx|docx|321|77");

  // A stored path that is another file is not updated: the report gets a row of its own.
  fs.ids[verbatim] = platform::FileIdentity{stored, 1, 10};
  auto other = admit(report(verbatim));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE(other->inserted);
  // Now two stored rows are this file.
  fs.ids[verbatim] = platform::FileIdentity{stored, 1, 9};
  EXPECT_EQ(refusal(report(verbatim)), "WINDOWS_FILE_IDENTITY_DUPLICATE");
  exec("DELETE FROM files WHERE path = ?1", {verbatim});

  // The directory re-pointed between the first read and the write.
  fs.before_read = [&] { exec("UPDATE scan_directories SET path = 'C:\\Elsewhere'"); };
  EXPECT_EQ(refusal(report(verbatim)), "WINDOWS_FILE_IDENTITY_RETRY: managed root changed");
  EXPECT_EQ(i64("SELECT size FROM files"), 321);
}

// A file moved within the directory keeps its row (id, tags) when the new path's admission finds
// it by identity, and only then: a reused inode or a path that still leads to the file is a new row.
// The old row may already be marked missing (the full-text daemon found its path gone before the
// rename's new half came in): it is revived, not replaced; a row deleted for another reason is not.
TEST_F(HotPath, AMovedFileTakesOverItsRowByIdentity) {
  struct Case {
    const char* name;
    bool paired;           // the watcher paired the rename
    int64_t size;          // the new path's size (the old row has 10)
    bool old_still_there;  // the old path still leads to the file (a hard link)
    uint64_t old_inode;    // the old row's stored inode (the file's is 5; 0 stores none)
    bool moves;
    const char* old_deleted = nullptr;  // the old row was marked deleted first, for this reason
    bool delete_in_flight = false;      // and the index is committing that removal
    const char* task_after = nullptr;   // or its task ended in this state (the restore guard refuses it)
  };
  const Case cases[] = {
      {"paired rename", true, 10, false, 5, true},
      {"paired rename, then appended", true, 14, false, 5, true},
      {"paired rename of a row stored without identity", true, 10, false, 0, true},
      {"one side seen, same size and time", false, 10, false, 5, true},
      {"one side seen, other size: a reused inode", false, 14, false, 5, false},
      {"paired, but the old path is a hard link to it", true, 10, true, 5, false},
      {"paired, but the old row was another file", true, 14, false, 9, false},
      {"paired, the old row already marked missing", true, 10, false, 5, true, "physical_missing"},
      {"one side seen, the old row already marked missing", false, 10, false, 5, true, "physical_missing"},
      {"one side seen, the old row marked missing, other size", false, 14, false, 5, false, "physical_missing"},
      {"one side seen, the old row deleted as excluded", false, 10, false, 5, false, "excluded"},
      {"paired, the old row marked missing, its removal still being committed: refused until it is done", true, 10,
       false, 5, false, "physical_missing", true},
      {"one side seen, the old row marked missing, its task failed: a new row", false, 10, false, 5, false,
       "physical_missing", false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM file_tags");
    exec("DELETE FROM file_fts_tasks");
    exec("DELETE FROM files");
    exec("INSERT INTO tags (name) VALUES ('keep') ON CONFLICT DO NOTHING");
    auto old_report = report("C:\\Data\\old.txt");
    if (c.old_inode) old_report.identity = std::make_pair(uint64_t{1}, c.old_inode);
    auto old = admit(old_report);
    ASSERT_TRUE(old.ok()) << old.error();
    exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'keep'", {old->file_id});
    exec("UPDATE file_fts_tasks SET status = 'done'");
    int64_t version = 1;
    if (c.old_deleted) {
      auto marked = db_ops::mark_file_deleted(conn(), old->file_id, dir, c.old_deleted, "fts_extract", 100, "active", 1);
      ASSERT_TRUE(marked.ok() && *marked) << (marked.ok() ? "not marked" : marked.error());
      version = 2;
      if (c.delete_in_flight) exec("UPDATE file_fts_tasks SET status = 'processing_delete'");
      if (c.task_after) exec("UPDATE file_fts_tasks SET status = ?1", {c.task_after});
    }
    fs.ids.clear();
    if (c.old_still_there) fs.ids["C:\\Data\\old.txt"] = platform::FileIdentity{"", 1, 5};

    auto moved = report("C:\\Data\\sub\\New.TXT");
    moved.size = c.size;
    moved.identity = std::make_pair(uint64_t{1}, uint64_t{5});
    if (c.paired) moved.moved_from = "C:\\Data\\old.txt";
    auto r = admit(moved);
    if (c.delete_in_flight) {
      EXPECT_EQ(r.ok() ? "admitted" : r.error(), "PROCESSING_DELETE_IN_FLIGHT|file_id=" + std::to_string(old->file_id));
      EXPECT_EQ(text("SELECT path || '|' || status FROM files"), "C:\\Data\\old.txt|deleted");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.moves) {
      EXPECT_EQ(*r, (hot::WatchedFileAdmitted{old->file_id, false, std::string("C:\\Data\\old.txt")}));
      EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 1);
      EXPECT_EQ(text("SELECT path || '|' || filename || '|' || extension || '|' || scoped_path_key || '|' || "
                     "state_version || '|' || size || '|' || file_index || '|' || status || '|' || "
                     "COALESCE(deleted_reason, '-') FROM files"),
                "C:\\Data\\sub\\New.TXT|New.TXT|txt|C:/Data/sub/New.TXT|" + std::to_string(version + 1) + "|" +
                    std::to_string(c.size) + "|5|active|-");
      EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags JOIN tags ON tags.id = tag_id WHERE file_id = ?1 AND name = 'keep'",
                    {old->file_id}),
                1);
      EXPECT_EQ(text("SELECT status || '|' || observed_file_state_version FROM file_fts_tasks"),
                "pending|" + std::to_string(version + 1));
      if (!c.old_deleted) {
        EXPECT_EQ(task(), "pending|watcher_content_changed|0|2");
      }
    } else {
      EXPECT_TRUE(r->inserted);
      EXPECT_EQ(r->moved_from, std::nullopt);
      EXPECT_EQ(text("SELECT path || '|' || status || '|' || state_version FROM files WHERE id = ?1", {old->file_id}),
                std::string("C:\\Data\\old.txt|") + (c.old_deleted ? "deleted|2" : "active|1"));
    }
  }
}

// A file moved from one managed folder into another keeps its row, tags and smart-folder entry,
// and the row joins the folder it is in now; a row of the folder itself is taken before one of
// another, and a hard link left in the other folder is a file of its own.
TEST_F(HotPath, AFileMovedIntoAnotherManagedFolderTakesItsRowAlong) {
  exec("INSERT INTO scan_directories (path, current_generation) VALUES ('D:\\Archive', 3)");
  const int64_t archive = conn().last_insert_rowid();
  exec("INSERT INTO tags (name) VALUES ('keep')");
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('f', '[]')");
  struct Case {
    const char* name;
    const char* old_deleted;  // the old row was marked deleted first, for this reason
    bool old_still_there;     // the old path still leads to the file
    bool own_row_too;         // the folder moved into holds a stale row of the same identity
    bool moves;
  };
  const Case cases[] = {
      {"the other folder's active row", nullptr, false, false, true},
      {"the other folder's row marked missing", "physical_missing", false, false, true},
      {"the other folder's row deleted as excluded", "excluded", false, false, false},
      {"a hard link left in the other folder", nullptr, true, false, false},
      {"a row of the folder itself first", nullptr, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM smart_folder_items");
    exec("DELETE FROM file_tags");
    exec("DELETE FROM file_fts_tasks");
    exec("DELETE FROM files");
    auto old_report = report("C:\\Data\\contract.txt");
    old_report.identity = std::make_pair(uint64_t{1}, uint64_t{5});
    auto old = admit(old_report);
    ASSERT_TRUE(old.ok()) << old.error();
    exec("INSERT INTO file_tags (file_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'keep'", {old->file_id});
    exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path) VALUES (1, ?1, ?2)",
         {old->file_id, "C:\\Data\\contract.txt"});
    exec("UPDATE file_fts_tasks SET status = 'done'");
    if (c.old_deleted) {
      auto marked = db_ops::mark_file_deleted(conn(), old->file_id, dir, c.old_deleted, "fts_extract", 100, "active", 1);
      ASSERT_TRUE(marked.ok() && *marked);
    }
    int64_t own = 0;
    if (c.own_row_too) {
      auto stale = report("D:\\Archive\\gone.txt");
      stale.managed_dir_id = archive;
      stale.identity = std::make_pair(uint64_t{1}, uint64_t{5});
      auto r = admit(stale);
      ASSERT_TRUE(r.ok()) << r.error();
      own = r->file_id;
    }
    fs.ids.clear();
    if (c.old_still_there) fs.ids["C:\\Data\\contract.txt"] = platform::FileIdentity{"", 1, 5};

    auto moved = report("D:\\Archive\\contract.txt");
    moved.managed_dir_id = archive;
    moved.identity = std::make_pair(uint64_t{1}, uint64_t{5});
    auto r = admit(moved);
    ASSERT_TRUE(r.ok()) << r.error();
    const int64_t taken = c.moves ? old->file_id : own;
    EXPECT_EQ(r->file_id == old->file_id, c.moves);
    if (taken) {
      EXPECT_EQ(r->file_id, taken);
      EXPECT_FALSE(r->inserted);
    } else {
      EXPECT_TRUE(r->inserted);
    }
    EXPECT_EQ(text("SELECT path || '|' || managed_dir_id || '|' || status FROM files WHERE id = ?1", {r->file_id}),
              "D:\\Archive\\contract.txt|" + std::to_string(archive) + "|active");
    EXPECT_EQ(i64("SELECT dir_id FROM file_fts_tasks WHERE file_id = ?1", {r->file_id}), archive);
    if (c.moves) {
      EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags JOIN tags ON tags.id = tag_id WHERE file_id = ?1 AND name = 'keep'",
                    {old->file_id}),
                1);
      EXPECT_EQ(text("SELECT file_path FROM smart_folder_items WHERE file_id = ?1", {old->file_id}),
                "D:\\Archive\\contract.txt");
    } else {
      EXPECT_EQ(text("SELECT path || '|' || managed_dir_id FROM files WHERE id = ?1", {old->file_id}),
                "C:\\Data\\contract.txt|" + std::to_string(dir));
    }
  }
}

}  // namespace
}  // namespace scanwalk_test
