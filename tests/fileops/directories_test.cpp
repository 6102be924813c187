/*
 * Adds, covers, lists and removes managed directories and checks what this does to files, index
 * tasks, scan jobs and workspace entries. Adding a directory also queues its first resync job;
 * adding a parent over managed children needs confirmation and then takes over their files.
 * Removal hands files to a managed directory nested deeper, or marks them deleted. The
 * membership_changed hook counts its calls in hook_calls, which separates plain adds from covers
 * and removals. After refusals the tests look for autocommit, meaning that no transaction was left
 * open.
 */
#include "db_ops/directories.h"

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "utils/path_utils.h"

namespace db = tessaro_lib::db_ops;
using fileops_test::DbTest;

namespace {
class Directories : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    hook_calls = 0;
  }
  // Records a failure and returns -1 so that the test goes on; ASSERT cannot be used here, as it
  // returns without a value.
  int64_t add(const std::string& path, bool confirmed = false) {
    auto r = db::insert_scan_directory(conn, path, confirmed, membership_changed, clock);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : -1;
  }
  int hook_calls = 0;
  const std::function<void()> membership_changed = [this] { ++hook_calls; };
};
}  // namespace

TEST_F(Directories, AddingRefusesBadPathsDuplicatesAndNestedDirectories) {
  EXPECT_EQ(db::insert_scan_directory(conn, p("missing"), false, membership_changed).error(), "ERROR_DIR_NOT_FOUND");
  { std::ofstream(p("plain.txt")) << "x"; }
  // A plain file gets the same error as a path that does not exist.
  EXPECT_EQ(db::insert_scan_directory(conn, p("plain.txt"), false, membership_changed).error(), "ERROR_DIR_NOT_FOUND");
  int64_t data = add(mk("Data"));
  // The closing slash does not make another path: "Data/" is found to be the stored "Data".
  EXPECT_EQ(db::insert_scan_directory(conn, mk("Data") + "/", false, membership_changed).error(), "ERROR_DIR_EXISTS");
  // The part after the bar names the managed parent, so a caller can show which directory is in
  // the way.
  EXPECT_EQ(db::insert_scan_directory(conn, mk("Data/Sub"), false, membership_changed).error(),
            "ERROR_PARENT_MANAGED|" + p("Data"));
  // A sibling whose name only starts the same is not nested.
  add(mk("Data2"));
  // Once the parent is disabled it no longer blocks nesting, and the "Data/Sub" refused above is
  // accepted.
  exec("UPDATE scan_directories SET enabled = 0 WHERE id = ?1", {data});
  add(mk("Data/Sub"));
  // Three plain adds leave the counter at 0, as none of them took files from another directory.
  EXPECT_EQ(hook_calls, 0);
  EXPECT_TRUE(conn.is_autocommit());

  auto listed = db::list_scan_directories(conn);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  // The list includes disabled directories, so Data is still there.
  EXPECT_EQ((*listed)[0].path, p("Data"));
  EXPECT_FALSE((*listed)[0].enabled);
  EXPECT_EQ((*listed)[0].dir_key, tessaro_lib::utils::path_utils::stable_text_hash(p("Data")));
  auto json = nlohmann::json::parse(db::scan_directory_json((*listed)[0]));
  EXPECT_EQ(json.dump(), nlohmann::json::parse(db::scan_directory_json((*listed)[0])).dump());
  EXPECT_TRUE(json["last_scan_at"].is_null());
  ASSERT_TRUE(db::touch_last_scan_at(conn, data).ok());
  auto got = db::get_scan_directory(conn, data);
  ASSERT_TRUE(got.ok() && got->has_value());
  // The length adds up as 10 for the date, 1 for the T, 8 for the time, 1 for the dot, 3 for the
  // milliseconds and 1 for the Z.
  EXPECT_EQ((*got)->last_scan_at->size(), 24u);  // 2026-12-15T00:42:13.123Z
  // An unknown id is an empty optional inside a good result, not an error.
  EXPECT_FALSE(db::get_scan_directory(conn, 999)->has_value());
  // One initial job per added directory.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE kind = 'directory_resync'"), 3);
}

TEST_F(Directories, CoverNeedsConfirmationThenMovesChildFilesAndCancelsTheirJobs) {
  int64_t a = add(mk("Data/A"));
  int64_t b = add(mk("Data/B"));
  int64_t fa = file_row(p("Data/A/x.txt"), a, "done");
  int64_t fb = file_row(p("Data/B/y.txt"), b);
  // Puts the jobs plainly in the state of never having started, the state in which a cover may
  // cancel them.
  exec("UPDATE scan_jobs SET status = 'queued', started_at = NULL");
  auto refused = db::insert_scan_directory(conn, p("Data"), false, membership_changed);
  // The refusal lists the children in path order, divided by bars, for the caller to show when it
  // asks for confirmation.
  EXPECT_EQ(refused.error(), "ERROR_CHILD_MANAGED_REQUIRES_COVER_CONFIRMATION|" + p("Data/A") + "|" + p("Data/B"));
  EXPECT_TRUE(conn.is_autocommit());
  // The list a confirmed cover unwatches: the children by id, not the path itself or a sibling.
  add(mk("Data2"));
  // The closing slash is ignored here too, and Data2 stays out although its name starts with the
  // same text.
  EXPECT_EQ(db::list_covered_directories(conn, p("Data") + "/").value(), (std::vector<std::string>{p("Data/A"), p("Data/B")}));
  EXPECT_TRUE(db::list_covered_directories(conn, p("Data/A")).value().empty());
  // Data2 is taken out again so that the single directory counted after the cover can only be the
  // parent.
  exec("DELETE FROM scan_directories WHERE path = ?1", {p("Data2")});

  // The children's rows go and the parent takes a row of its own, so their files must be pointed
  // at the new id.
  int64_t data = add(p("Data"), true);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_directories"), 1);
  EXPECT_EQ(i64("SELECT managed_dir_id FROM files WHERE id = ?1", {fa}), data);
  // Changing the owner raises the file's version from 0 to 1, and the task must record the same
  // number or it would lag behind its file.
  EXPECT_EQ(i64("SELECT state_version FROM files WHERE id = ?1", {fb}), 1);
  EXPECT_EQ(text("SELECT source FROM file_fts_tasks WHERE file_id = ?1", {fa}), "directory_membership_reconcile");
  // This task was "done" before the cover; the change of owner sends it back to pending.
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {fa}), "pending");
  EXPECT_EQ(i64("SELECT observed_file_state_version FROM file_fts_tasks WHERE file_id = ?1", {fb}), 1);
  // The two jobs are those of A and B, and 1000 is the time given by the fixture's clock.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE status = 'canceled' AND phase = 'recovered' AND last_error = "
                "'superseded_by_confirmed_parent_cover' AND completed_at = 1000"),
            2);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_jobs WHERE status = 'queued' AND dir_id = ?1", {data}), 1);
  // One cover counts once, however many children it takes over.
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(Directories, CoverIsRefusedWhileAChildScanIsUnderWay) {
  int64_t a = add(mk("D/A"));
  // A job that has a start time counts as under way even when its status is "stale", so
  // confirmation alone does not let the cover through.
  exec("UPDATE scan_jobs SET status = 'stale', started_at = 5 WHERE dir_id = ?1", {a});
  EXPECT_EQ(db::insert_scan_directory(conn, p("D"), true, membership_changed).error(), "ERROR_SYSTEM_BUSY_NO_FTS");
  // The job is now finished and no longer stands in the way, so the second refusal rests on
  // active_scan_job_id alone.
  exec("UPDATE scan_jobs SET status = 'completed', started_at = 5 WHERE dir_id = ?1", {a});
  exec("UPDATE scan_directories SET active_scan_job_id = 77 WHERE id = ?1", {a});
  EXPECT_EQ(db::insert_scan_directory(conn, p("D"), true, membership_changed).error(), "ERROR_SYSTEM_BUSY_NO_FTS");
  // Both refusals left the child in place and wrote no parent.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_directories"), 1);
  EXPECT_TRUE(conn.is_autocommit());
  // Jobs without a directory are never collected.
  std::vector<db::CoveredChild> none;
  exec("INSERT INTO scan_jobs (run_id, kind, status) VALUES ('all', 'scan_all', 'queued')");
  // The scan_all job has no dir_id and the child's own job is completed, so neither is collected.
  EXPECT_TRUE(db::collect_covered_scan_jobs(conn, {{p("D/A"), a, std::nullopt}})->empty());
}

TEST_F(Directories, RemovalMovesFilesToTheDeepestOwnerAndDeletesTheRest) {
  int64_t sub = add(mk("Data/Sub"));
  // This cover deletes the first Sub row, which is why its id is read anew after the insert below.
  int64_t data = add(mk("Data"), true);
  ASSERT_EQ(i64("SELECT COUNT(*) FROM scan_directories"), 1);
  // Re-add Sub beside its parent as enabled managed directories (a layout older builds left).
  exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {p("Data/Sub")});
  sub = conn.last_insert_rowid();
  // The row names Data as its owner but its path lies in Sub, so removing Data should hand it
  // over.
  int64_t in_sub = file_row(p("Data/Sub/a.txt"), data, "pending");
  int64_t loose = file_row(p("Data/b.txt"), data, "done");
  // This file has no owner id and is reached by its path alone, while Data2/d.txt shares only the
  // leading text and must be left as it is.
  int64_t unowned = file_row(p("Data/c.txt"), std::nullopt);
  int64_t other = file_row(p("Data2/d.txt"), std::nullopt);
  exec("INSERT INTO tags (name, tag_category) VALUES ('t', 'custom')");
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, 1)", {loose});

  auto removed = db::remove_scan_directory(conn, data, membership_changed);
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The first star opens the result and the second the optional path of the removed directory.
  EXPECT_EQ(**removed, p("Data"));
  EXPECT_EQ(i64("SELECT managed_dir_id FROM files WHERE id = ?1", {in_sub}), sub);
  EXPECT_EQ(text("SELECT source FROM file_fts_tasks WHERE file_id = ?1", {in_sub}), "directory_membership_reconcile");
  EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {loose}), "deleted/directory_removed");
  EXPECT_EQ(text("SELECT status || '/' || source FROM file_fts_tasks WHERE file_id = ?1", {loose}), "pending_delete/system");
  // Files deleted together with their directory lose their tags.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1", {loose}), 0);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {unowned}), "deleted");
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {other}), "active");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_directories WHERE id = ?1", {data}), 0);
  EXPECT_EQ(hook_calls, 2);  // the cover and the removal
  // Removing the same id again is no error; it gives an empty optional.
  EXPECT_FALSE(db::remove_scan_directory(conn, data, membership_changed)->has_value());
}

// A workspace holds files from anywhere: a file whose folder stops being managed stays in it by
// path, one taken over by a nested folder keeps its row, and a missing file waits hidden as before.
TEST_F(Directories, RemovalKeepsTheWorkspaceEntriesOfItsFiles) {
  int64_t data = add(mk("Data"));
  // Written by SQL because insert_scan_directory refuses a directory below an enabled managed
  // parent.
  exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {p("Data/Sub")});
  int64_t nested = file_row(p("Data/Sub/a.txt"), data);
  int64_t loose = file_row(p("Data/b.txt"), data, "done");
  int64_t unowned = file_row(p("Data/c.txt"), std::nullopt);
  int64_t missing = file_row(p("Data/gone.txt"), data);
  // This file was already gone from disk before the removal, so it tests a row that is deleted for
  // another reason.
  exec("UPDATE files SET status = 'deleted', deleted_reason = 'physical_missing' WHERE id = ?1", {missing});
  exec("INSERT INTO smart_folders (name, tag_ids) VALUES ('Trips', '')");
  for (int64_t id : {nested, loose, unowned, missing})
    exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path) SELECT 1, id, path FROM files WHERE id = ?1",
         {id});

  ASSERT_TRUE(db::remove_scan_directory(conn, data, membership_changed).ok());
  // Each entry is shown as its file id and the last five characters of its path, so "gone.txt"
  // appears as "e.txt". Rows are ordered first, because the joined text is compared as a whole.
  const std::string entries = "SELECT group_concat(file_id || ':' || substr(file_path, -5), ' ') FROM "
                              "(SELECT file_id, file_path FROM smart_folder_items ORDER BY file_path)";
  // Id 0 marks an entry that now holds by path alone. The nested file and the missing one keep
  // their ids.
  EXPECT_EQ(text(entries), std::to_string(nested) + ":a.txt 0:b.txt 0:c.txt " + std::to_string(missing) + ":e.txt");
}

TEST_F(Directories, RemovalWaitsForIndexWorkInFlight) {
  int64_t d = add(mk("R"));
  // A task that is "committing" is in the hands of the indexer, and removing its file at that
  // moment is refused.
  int64_t f = file_row(p("R/a.txt"), d, "committing");
  auto r = db::remove_scan_directory(conn, d, membership_changed);
  // The error names the directory and the file that blocks it; as the checks below show, nothing
  // was changed.
  EXPECT_EQ(r.error(), "DIRECTORY_REMOVE_REQUIRES_FTS_QUIESCENCE|dir_id=" + std::to_string(d) +
                           "|file_id=" + std::to_string(f));
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_directories"), 1);
  EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {f}), "active");
}

TEST_F(Directories, OwnersKeysAndDisplayForms) {
  // The deepest directory that contains the path wins, compared by whole path parts: /data2/x
  // belongs to 3 and not to 1, and /data owns itself.
  std::vector<std::pair<int64_t, std::string>> dirs{{1, "/data"}, {2, "/data/sub"}, {3, "/data2"}};
  EXPECT_EQ(db::pick_owning_directory("/data/sub/x", dirs)->first, 2);
  EXPECT_EQ(db::pick_owning_directory("/data2/x", dirs)->first, 3);
  EXPECT_EQ(db::pick_owning_directory("/data", dirs)->first, 1);
  EXPECT_FALSE(db::pick_owning_directory("/dat", dirs).has_value());

  using tessaro_lib::scanner::PathStyle;
  // In Windows style the separators become slashes and letters are lowered beyond ASCII as well;
  // in Posix style the text is kept, since case tells files apart there.
  EXPECT_EQ(db::normalize_path_key("D:\\Users\\ÄB\\", PathStyle::Windows), "d:/users/äb/");
  EXPECT_EQ(db::normalize_path_key("/Home/ÄB/", PathStyle::Posix), "/Home/ÄB/");
  // Lowering depends on position: the first sigma becomes the ordinary small letter and the last
  // one the word-final form, which a letter-by-letter table would miss.
  EXPECT_EQ(db::normalize_path_key("ΣΑΣ", PathStyle::Windows), "σας");
  // A native name may hold a backslash: "a\b" and "a/b" are two keys. Windows-shaped text converts.
  EXPECT_EQ(db::normalize_path_key("/d/a\\b", PathStyle::Posix), "/d/a\\b");
  EXPECT_NE(db::normalize_path_key("/d/a\\b"), db::normalize_path_key("/d/a/b"));
  EXPECT_EQ(db::normalize_path_key("C:\\x\\y"), "C:/x/y");
  // The extended UNC prefix shrinks to the two leading backslashes, while the plain extended
  // prefix before a drive is dropped.
  EXPECT_EQ(db::display_path_text("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
  EXPECT_EQ(db::display_path_text("\\\\?\\D:\\x"), "D:\\x");

  // User paths in LIKE filters are literal: "_" and "%" match only themselves.
  auto like = [&](const std::string& value, const std::string& prefix) {
    // SQLite itself does the matching, so the pattern is tested with the escape character that
    // queries must name. That character has to be escaped too, as the "/a!b/" case shows.
    return i64("SELECT ?1 LIKE ?2 ESCAPE '!'", {value, db::like_prefix_pattern(prefix)}) == 1;
  };
  EXPECT_TRUE(like("/a_b/x", "/a_b/"));
  EXPECT_FALSE(like("/axb/x", "/a_b/"));
  EXPECT_FALSE(like("/100x/y", "/100%/"));
  EXPECT_TRUE(like("/a!b/y", "/a!b/"));
}

TEST_F(Directories, InitialResyncJobRow) {
  auto id = db::insert_initial_resync_job(conn, 7, "/srv/docs", clock);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(text("SELECT run_id || ' ' || dedupe_key || ' ' || kind || ' ' || scope || ' ' || status || ' ' || phase "
                 "FROM scan_jobs WHERE id = ?1",
                 {*id}),
            "directory-resync-initial-7-1000 directory_resync:7 directory_resync directory queued queued");
  // Three times of 1000 from the clock make 3000, which leaves a priority of 10.
  EXPECT_EQ(i64("SELECT next_run_at + created_at + updated_at + priority FROM scan_jobs WHERE id = ?1", {*id}), 3010);
  auto payload = nlohmann::json::parse(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {*id}));
  // The row holds seconds and the payload milliseconds, so the clock's 1000 appears here as
  // 1000000.
  EXPECT_EQ(payload["request"]["requested_at_ms"], 1000000);
  EXPECT_EQ(payload["request"]["kind"], "directory_resync");
  EXPECT_EQ(payload["reason"], "INITIAL_SCAN");
  EXPECT_EQ(payload["current_generation"], 0);
  // Parts that are not known yet are written as null, so readers find the key in a fresh payload.
  EXPECT_TRUE(payload["source_generation"].is_null());
  EXPECT_TRUE(payload.contains("terminal_reason_code"));
}
