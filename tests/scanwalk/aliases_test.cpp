// Written forms of one file: which stored candidates are the reported file (decided by the text
// when it can, else by identities), and the folding of duplicate rows into one.
#include <cerrno>
#include <map>

#include "fixture.h"
#include "scanner/scan/admission.h"
#include "scanner/windows_file_identity.h"

namespace scanwalk_test {
namespace {

namespace wfi = scanner::windows_file_identity;

// Identities by path; a path not listed is not found. Counts every identity read.
class IdentityFs : public platform::FileSystem {
 public:
  // An entry holds either an identity or an error, so a test can make a listed path fail with a
  // chosen error instead of the default not found. Keys compare byte for byte: "A.txt" and "a.txt"
  // are two keys, and each written form needs its own entry.
  std::map<std::string, std::variant<platform::FileIdentity, platform::OsError>> ids;
  int reads = 0;
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(
      const std::string& p) override {
    return real_->open_directory(p);
  }
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& p) override {
    return real_->stat_no_follow(p);
  }
  // The flag is ignored, so both kinds of read give the same answer. The counter rises before the
  // lookup, so failed reads count too.
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& p, bool) override {
    ++reads;
    auto it = ids.find(p);
    if (it == ids.end()) return platform::os_error(ENOENT);
    return it->second;
  }
  std::optional<platform::OsError> open_for_reading(const std::string& p) override { return real_->open_for_reading(p); }

 private:
  // Directory listing, stat and opening go to the real Linux file system; identities alone are
  // scripted.
  std::shared_ptr<platform::FileSystem> real_ = platform::linux_file_system();
};

// Version 1 matches what AliasMerge::stored() writes; candidate() replaces it with the version
// found in the database.
wfi::CandidateRow row(int64_t id, const std::string& path, const std::string& status = "active") {
  wfi::CandidateRow r;
  r.id = id;
  r.path = path;
  r.status = status;
  r.state_version = 1;
  return r;
}

std::vector<int64_t> ids_of(const std::vector<wfi::CandidateRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The cases share one fs and add to or overwrite its identities as they go, so their order
// matters. The zero-read check has to come before the first case that needs identities.
TEST(Aliases, TheTextDecidesWhenItCanAndIdentitiesOtherwise) {
  IdentityFs fs;
  const std::string root = "C:\\Data";
  fs.ids[root] = platform::FileIdentity{"C:\\Data", 7, 1};
  // Both spellings carry volume 7 and index 42, which makes them one file; other.txt differs by
  // its index, 43.
  fs.ids["C:\\Data\\A.txt"] = platform::FileIdentity{"C:\\Data\\a.txt", 7, 42};
  fs.ids["C:\\Data\\a.txt"] = platform::FileIdentity{"C:\\Data\\a.txt", 7, 42};
  fs.ids["C:\\Data\\other.txt"] = platform::FileIdentity{"C:\\Data\\other.txt", 7, 43};

  // No candidate, or one with exactly this text: nothing is opened.
  auto none = wfi::resolve_candidates(fs, {}, "C:\\Data\\A.txt", root);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->matches.empty());
  auto same = wfi::resolve_candidates(fs, {row(3, "C:\\Data\\A.txt")}, "C:\\Data\\A.txt", root);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(ids_of(same->matches), (std::vector<int64_t>{3}));
  EXPECT_TRUE(same->identities.empty());
  // The counter covers both calls above. The path and the root have entries, so a lookup would
  // have succeeded and shown up here.
  EXPECT_EQ(fs.reads, 0);

  // Another written form of the same file matches; a different file and a vanished path do not.
  // Active rows come first, then lower ids.
  auto alias = wfi::resolve_candidates(
      fs, {row(1, "C:\\Data\\gone.txt"), row(2, "C:\\Data\\a.txt", "deleted"), row(5, "C:\\Data\\other.txt"),
           row(9, "C:\\Data\\a.txt")},
      "C:\\Data\\A.txt", root);
  ASSERT_TRUE(alias.ok()) << alias.error();
  // Row 9 precedes row 2 despite its higher id, because row 2 is deleted. Row 1 drops out as not
  // found, and row 5 because index 43 is not 42.
  EXPECT_EQ(ids_of(alias->matches), (std::vector<int64_t>{9, 2}));
  EXPECT_EQ(alias->identities.size(), 4u);  // two matched candidates, the path, the root

  // Inside the root only by key (the verbatim form): identities decide.
  fs.ids["\\\\?\\C:\\Data\\x.txt"] = platform::FileIdentity{"C:\\Data\\x.txt", 7, 50};
  fs.ids["C:\\Data\\x.txt"] = platform::FileIdentity{"C:\\Data\\x.txt", 7, 50};
  // Earlier cases have already raised the counter, so this case is measured as a difference.
  const int before = fs.reads;
  auto by_key = wfi::resolve_candidates(fs, {row(4, "C:\\Data\\x.txt")}, "\\\\?\\C:\\Data\\x.txt", root);
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  EXPECT_EQ(ids_of(by_key->matches), (std::vector<int64_t>{4}));
  // The three reads are the candidate, the reported path and the root.
  EXPECT_EQ(fs.reads - before, 3);

  // The candidate's text equals the reported path exactly, yet that does not help: a path outside
  // the root is refused even when the text matches.
  EXPECT_EQ(wfi::resolve_candidates(fs, {row(1, "D:\\x.txt")}, "D:\\x.txt", root).error(),
            "WATCHER_MANAGED_DIRECTORY_MISMATCH");
  // Physically outside the root (another volume).
  fs.ids["C:\\Data\\mounted.txt"] = platform::FileIdentity{"C:\\Data\\mounted.txt", 8, 60};
  // The capital M keeps the texts from being equal, so identities are consulted. The reported path
  // is then on volume 8 while the root is on 7, although its text lies under the root.
  EXPECT_EQ(wfi::resolve_candidates(fs, {row(1, "C:\\Data\\Mounted.txt")}, "C:\\Data\\mounted.txt", root).error(),
            "WATCHER_MANAGED_DIRECTORY_MISMATCH");
  // A candidate that cannot be read (not merely gone), or a link on the way: retry later.
  fs.ids["C:\\Data\\locked.txt"] = platform::os_error(EACCES);
  // Not found merely drops a candidate, as with gone.txt above, but any other read error ends the
  // whole call, since the candidate might still be the same file.
  EXPECT_EQ(wfi::resolve_candidates(fs, {row(1, "C:\\Data\\locked.txt")}, "C:\\Data\\A.txt", root).error(),
            "WINDOWS_FILE_IDENTITY_RETRY: " + platform::os_error(EACCES).message);
  // This replaces the identity of the reported path itself, so the failure now comes from that
  // side. The cases above that need A.txt to be readable must run first.
  fs.ids["C:\\Data\\A.txt"] = platform::OsError{0, "unsupported directory entry"};
  EXPECT_EQ(wfi::resolve_candidates(fs, {row(1, "C:\\Data\\a.txt")}, "C:\\Data\\A.txt", root).error(),
            "WINDOWS_FILE_IDENTITY_RETRY: unsupported directory entry");
}

// Sets up a managed directory with its scan job, two tags and one smart folder in the test
// database, for tests that fold stored rows.
class AliasMerge : public ScanDb {
 protected:
  void SetUp() override {
    ScanDb::SetUp();
    auto ctx = add_directory(tree.string());
    dir_id = *ctx.dir_id;
    job_id = ctx.claim.job_id;
    exec("INSERT INTO tags (name, tag_category) VALUES ('t1', 'custom'), ('t2', 'custom')");
    // One insert created both tags, so their ids are looked up by name; the last row id would give
    // just one of them.
    t1 = i64("SELECT id FROM tags WHERE name = 't1'");
    t2 = i64("SELECT id FROM tags WHERE name = 't2'");
    exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('f', '[]')");
    folder = conn().last_insert_rowid();
  }
  // A row stored under the scoped key of `key_of`, with its task.
  int64_t stored(const std::string& path, const std::string& key_of) {
    // The path and the source of the key are separate arguments, so two rows with different paths
    // can share one scoped key. That is how these tests produce aliases on Linux.
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, size, managed_dir_id,"
         " scoped_path_key, state_version) VALUES (?1, 'a.txt', '', 1, 2, 3, 4, ?2, ?3, 1)",
         {path, dir_id, wfi::scoped_path_key(key_of)});
    // Read the id before the next insert, which would change the last row id.
    const int64_t id = conn().last_insert_rowid();
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, ?2, '', 0, 'done')",
         {id, dir_id});
    return id;
  }
  // Takes a snapshot of the row as it is now. The merge compares its state version with the stored
  // one, so the moment of this call matters.
  wfi::CandidateRow candidate(int64_t id) {
    auto r = row(id, text("SELECT path FROM files WHERE id = ?1", {id}), text("SELECT status FROM files WHERE id = ?1", {id}));
    r.state_version = i64("SELECT state_version FROM files WHERE id = ?1", {id});
    return r;
  }
  int64_t dir_id = 0, job_id = 0, t1 = 0, t2 = 0, folder = 0;
};

TEST_F(AliasMerge, DuplicatesFoldIntoTheKeeperWithTheirTagsAndFolders) {
  const std::string path = tree.string() + "/a.txt";
  const int64_t keeper = stored(path, path);
  const int64_t dup = stored(tree.string() + "/A-alias.txt", path);
  // The keeper has t1 (system, 2020). The duplicate has t1 (manual, 2019) and t2 (ai, 2021),
  // giving one tag that collides and one that only has to move.
  exec("INSERT INTO file_tags (file_id, tag_id, source, is_custom, created_at) VALUES (?1, ?2, 'system', 0, '2020'),"
       " (?3, ?2, 'manual', 1, '2019'), (?3, ?4, 'ai', 0, '2021')",
       {keeper, t1, dup, t2});
  exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path, added_at) VALUES (?1, ?2, ?3, '2018')",
       {folder, dup, tree.string() + "/A-alias.txt"});
  auto merged = wfi::merge_path_aliases(conn(), dir_id, {candidate(keeper), candidate(dup)}, 100);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_TRUE(*merged);
  // The duplicate's row stays in the table, marked deleted with a reason.
  EXPECT_EQ(text("SELECT status || '|' || deleted_reason FROM files WHERE id = ?1", {dup}), "deleted|windows_path_alias");
  // The duplicate's manual tag wins over the keeper's system tag; the earlier date stays.
  EXPECT_EQ(text("SELECT source || '|' || is_custom || '|' || created_at FROM file_tags WHERE file_id = ?1 AND tag_id = ?2",
                 {keeper, t1}),
            "manual|1|2019");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", {keeper, t2}), 1);
  // The folder item now points to the keeper and carries the keeper's path instead of the alias
  // path, but keeps its own added date.
  EXPECT_EQ(text("SELECT file_id || '|' || file_path || '|' || added_at FROM smart_folder_items"),
            std::to_string(keeper) + "|" + path + "|2018");

  // A duplicate that changed since it was read is not folded.
  const int64_t third = stored(tree.string() + "/a-third.txt", path);
  // The snapshot must precede the update: it holds version 1 while the row moves on to 9. Taken
  // afterwards, the versions would agree and the refusal would not be tested.
  auto stale = candidate(third);
  exec("UPDATE files SET state_version = 9 WHERE id = ?1", {third});
  EXPECT_EQ(wfi::merge_path_aliases(conn(), dir_id, {candidate(keeper), stale}, 100).error(),
            "WINDOWS_FILE_IDENTITY_RETRY: duplicate row changed");
}

TEST_F(AliasMerge, ADuplicateWithKnowledgeReferencesKeepsEverything) {
  auto log = std::make_shared<LogCapture>();
  // The capture has to be installed before the merge, or the message checked at the end would be
  // missed.
  support::log::install("info", {log});
  const std::string path = tree.string() + "/a.txt";
  const int64_t keeper = stored(path, path);
  const int64_t dup = stored(tree.string() + "/A-alias.txt", path);
  exec("INSERT INTO knowledge_package_files (package_id, file_id) VALUES (1, ?1)", {dup});
  auto merged = wfi::merge_path_aliases(conn(), dir_id, {candidate(keeper), candidate(dup)}, 100);
  ASSERT_TRUE(merged.ok()) << merged.error();
  // False inside a successful result means that nothing was folded; it is not an error, unlike the
  // changed row in the test above.
  EXPECT_FALSE(*merged);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 2);
  EXPECT_EQ(log->count_containing("[SCAN] Keeping Windows alias file_id=" + std::to_string(dup) + " with knowledge references"),
            1u);
}

// Runs the fold through the batch admission, which has to find both stored rows from a single
// scanned entry.
TEST_F(AliasMerge, TheBatchAdmissionFoldsTwoStoredFormsOfTheScannedFile) {
  const std::string path = tree.string() + "/a.txt";
  const std::string alias = tree.string() + "/A-alias.txt";
  const int64_t keeper = stored(path, path);
  const int64_t dup = stored(alias, path);
  exec("INSERT INTO file_tags (file_id, tag_id, source) VALUES (?1, ?2, 'manual')", {dup, t1});
  auto fs_ = std::make_shared<IdentityFs>();
  fs_->ids[tree.string()] = platform::FileIdentity{tree.string(), 3, 1};
  fs_->ids[path] = platform::FileIdentity{path, 3, 77};
  // The alias resolves to the same final path, volume 3 and index 77 as the scanned path, and the
  // root is on volume 3 as well, so the file counts as inside it.
  fs_->ids[alias] = platform::FileIdentity{path, 3, 77};
  scan::ScanServices s{pool, fs_};
  // The pair repeats the volume and index scripted above, so the scanned entry and both rows
  // describe one file.
  scan::ScanBatchEntry e{path, utils::path_utils::file_times_from(4, 2, 1, 2, 3), std::make_pair(3ull, 77ull)};
  auto r = scan::admit_scan_batch(s, dir_id, {e}, job_id, 5000);
  ASSERT_TRUE(r.ok()) << r.error();
  // Either outcome is accepted for the keeper, but the sum must be 1: the folded duplicate is not
  // counted as a second file.
  EXPECT_EQ(r->unchanged_files + r->modified_files, 1u);
  // The query covers the whole table, so it also shows that no third row was inserted for the
  // scanned path.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status, ',') FROM files ORDER BY id"),
            std::to_string(keeper) + ":active," + std::to_string(dup) + ":deleted");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", {keeper, t1}), 1);
  // The surviving row is the one marked as seen by this job.
  EXPECT_EQ(i64("SELECT last_seen_scan_job_id FROM files WHERE id = ?1", {keeper}), job_id);
}

}  // namespace
}  // namespace scanwalk_test
