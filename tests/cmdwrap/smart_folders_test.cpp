// Smart folders through the real dispatch: lifecycle, members, listing and opening.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/smart_folder_cmds.h"
#include "platform/fake/fake_opener.h"
#include "tests/cmdwrap/fixture.h"

namespace {

using namespace cmdtest;
namespace sf = tessaro_lib::commands::smart_folder_cmds;

// Runs SQL past the commands, to set up states they would not produce. A failed ASSERT leaves only
// this helper, so the calling test still goes on.
void exec(const std::string& sql) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto r = c->get().execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error();
}

// Adds a row to files and returns its id, without touching the disk. The fixed values (size 123,
// times 5, 6 and 7) let a test tell what came from the row and what from the file system.
std::int64_t insert_file(const std::string& path, const std::string& status = "active") {
  auto c = database::get_connection();
  auto r = c->get().execute(
      "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, status) "
      "VALUES (?, ?, 'txt', 123, 'h', 5, 6, 7, ?)",
      {path, fs::path(path).filename().string(), status});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return c->get().last_insert_rowid();
}

// Gives each test empty tables and its own directory tree. Bound::SetUp runs first because exec
// needs the database. D and D2 share a text prefix, and a_b and axb differ only where LIKE has a
// wildcard; the scope test depends on both pairs.
struct SmartFolders : Bound {
  void SetUp() override {
    Bound::SetUp();
    exec("DELETE FROM smart_folder_items; DELETE FROM smart_folders; DELETE FROM files;");
    root = fs::temp_directory_path() / ("vx_smart_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "D" / "sub");
    fs::create_directories(root / "D2");
    fs::create_directories(root / "a_b");
    fs::create_directories(root / "axb");
  }
  // Only the disk tree goes here. The rows stay until the next SetUp deletes them.
  void TearDown() override { fs::remove_all(root); }
  // Writes a three-byte file and returns its full path. The directory must be there already, as
  // ofstream creates none. The temporary stream closes at the end of its statement, so the content
  // is on disk before the path is handed out.
  std::string touch(const std::string& rel) {
    const auto p = root / rel;
    std::ofstream(p) << "abc";
    return p.string();
  }
  // Returns -1 when the answer is no number, so callers can assert that the id is above zero.
  std::int64_t create(const std::string& name) {
    auto v = answer(shell->call("create_smart_folder", json{{"name", name}}.dump()));
    return v.is_number() ? v.get<std::int64_t>() : -1;
  }
  // The caller's filters travel in extra, and folderId is added to them; with no filters the
  // request asks for the whole folder.
  json files_of(std::int64_t folder, json extra = json::object()) {
    extra["folderId"] = folder;
    return answer(shell->call("get_smart_folder_files", extra.dump()));
  }
  fs::path root;
};

TEST_F(SmartFolders, LifecycleKeepsOneActiveNameAndRestoresUnderAFreeOne) {
  // Trimming takes off the ideographic space U+3000 as well as plain blanks, so the stored name is
  // "Reports".
  const auto id = create("  Reports\u3000 ");
  ASSERT_GT(id, 0);
  EXPECT_EQ(answer(shell->call("search_active_smart_folders", R"({"query":"  "})"))[0]["name"], "Reports");
  // Duplicates are looked for after trimming, so "Reports " collides with "Reports".
  EXPECT_EQ(rejection(shell->call("create_smart_folder", R"({"name":"Reports "})")), "ERROR_NAME_DUPLICATED");
  EXPECT_EQ(rejection(shell->call("create_smart_folder", R"({"name":" \t "})")), "ERROR_EMPTY_NAME");
  EXPECT_GT(create("reports"), 0);  // letter case makes another name
  // A folder does not count as a duplicate of itself: renaming it to the name it has is accepted.
  EXPECT_TRUE(answer(shell->call("rename_smart_folder", json{{"id", id}, {"newName", "Reports"}}.dump())).is_null());
  EXPECT_EQ(rejection(shell->call("rename_smart_folder", json{{"id", id}, {"newName", "reports"}}.dump())),
            "ERROR_NAME_DUPLICATED");

  // Deleting archives the folder. Doing it twice is accepted, while an id that never existed is
  // refused.
  EXPECT_TRUE(answer(shell->call("delete_smart_folder", json{{"id", id}}.dump())).is_null());
  EXPECT_TRUE(answer(shell->call("delete_smart_folder", json{{"id", id}}.dump())).is_null());
  EXPECT_EQ(rejection(shell->call("delete_smart_folder", R"({"id":999999})")), "ERROR_FOLDER_NOT_FOUND");
  EXPECT_EQ(rejection(shell->call("rename_smart_folder", json{{"id", id}, {"newName", "Free"}}.dump())),
            "ERROR_FOLDER_NOT_FOUND");
  // Archiving freed the name, so it can be taken again. "Reports (1)" is taken too, which makes
  // the later restore pass over the first suffix and end at "Reports (2)".
  const auto second = create("Reports");
  const auto third = create("Reports (1)");
  ASSERT_GT(second, 0);
  ASSERT_GT(third, 0);
  json archived = answer(shell->call("get_archived_smart_folders"));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["id"], id);
  // Creating, renaming and archiving do not count as use.
  EXPECT_TRUE(archived[0]["last_used_at"].is_null());
  EXPECT_EQ(answer(shell->call("restore_smart_folder", json{{"id", id}}.dump())), "Reports (2)");
  EXPECT_EQ(rejection(shell->call("restore_smart_folder", json{{"id", id}}.dump())), "ERROR_FOLDER_NOT_FOUND_IN_ARCHIVE");
  // Newest first; a one-character pattern keeps LIKE's meaning.
  json all = answer(shell->call("search_active_smart_folders", R"({"query":"_"})"));
  // The four are "reports", "Reports", "Reports (1)" and the restored "Reports (2)". None holds an
  // underscore, so "_" matched as a wildcard. The folder restored last is not in front: the newest
  // created one is.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], third);
  // Search ignores letter case, unlike the duplicate check: this finds "Reports (1)" and "Reports
  // (2)".
  EXPECT_EQ(answer(shell->call("search_active_smart_folders", R"({"query":"REPORTS ("})")).size(), 2u);
}

// The screens ask with a blank query for every workspace: none may drop out of them. A typed
// query (the "@" suggestions) keeps its short list.
TEST_F(SmartFolders, BlankSearchListsEveryActiveFolderTypedSearchStaysShort) {
  const auto first = create("Project 0");
  // Starts at 1 because "Project 0" exists already, its id kept as the oldest one; together they
  // make 25 folders, more than a typed search returns.
  for (int i = 1; i < 25; ++i) ASSERT_GT(create("Project " + std::to_string(i)), 0);
  // An archived folder must not show up: 26 were created, 25 are expected.
  const auto gone = create("Dissolved");
  ASSERT_TRUE(answer(shell->call("delete_smart_folder", json{{"id", gone}}.dump())).is_null());
  for (const char* blank : {R"({"query":""})", R"({"query":" \u3000 "})"}) {
    json all = answer(shell->call("search_active_smart_folders", blank));
    ASSERT_EQ(all.size(), 25u) << blank;
    EXPECT_EQ(all[0]["name"], "Project 24");
    EXPECT_EQ(all[24]["id"], first);
  }
  // All 25 names match here, yet 20 come back. "%" also matches every name as a wildcard, but it
  // is still a typed query and gets the short list.
  EXPECT_EQ(answer(shell->call("search_active_smart_folders", R"({"query":"Project"})")).size(), 20u);
  EXPECT_EQ(answer(shell->call("search_active_smart_folders", R"({"query":"%"})")).size(), 20u);
}

TEST_F(SmartFolders, MembersAreLiveFilesAndOutsidePathsListedWithTheirState) {
  const auto folder = create("Reports");
  const std::string kept = touch("D/kept.txt");
  const std::string outside = touch("D/sub/outside.md");
  const auto kept_id = insert_file(kept);
  // Two opposite mismatches: this row is active but its file was never created, while the next
  // file exists but its row is marked deleted.
  const auto gone_id = insert_file((root / "D" / "vanished.txt").string());
  const auto deleted_id = insert_file(touch("D2/deleted.txt"), "deleted");

  // An empty id list is accepted even for an unknown folder; a single id is enough to have the
  // folder refused.
  EXPECT_TRUE(answer(shell->call("add_files_to_smart_folder", R"({"folderId":999999,"fileIds":[]})")).is_null());
  EXPECT_EQ(rejection(shell->call("add_files_to_smart_folder", R"({"folderId":999999,"fileIds":[1]})")),
            "ERROR_FOLDER_NOT_FOUND");
  // A negative id is an error for the whole call, unlike an unknown positive id, which is passed
  // over.
  EXPECT_NE(rejection(shell->call("add_files_to_smart_folder", json{{"folderId", folder}, {"fileIds", {-1}}}.dump())), "");
  // Unknown and deleted ids are skipped; nothing is stored and the folder stays unused.
  EXPECT_TRUE(answer(shell->call("add_files_to_smart_folder",
                                 json{{"folderId", folder}, {"fileIds", json::array({deleted_id, 4000000})}}.dump()))
                  .is_null());
  EXPECT_TRUE(answer(shell->call("search_active_smart_folders", R"({"query":"Reports"})"))[0]["last_used_at"].is_null());
  // The repeated kept_id must give one member, not two.
  EXPECT_TRUE(answer(shell->call("add_files_to_smart_folder",
                                 json{{"folderId", folder}, {"fileIds", json::array({kept_id, gone_id, kept_id})}}.dump()))
                  .is_null());
  // Paths are trimmed and blank ones dropped. The path of kept is a member already through its id,
  // so the call adds just one: kept, vanished and outside make the 3 expected below.
  EXPECT_TRUE(answer(shell->call("add_external_paths_to_smart_folder",
                                 json{{"folderId", folder}, {"filePaths", json::array({"  " + outside + " ", " ", kept})}}.dump()))
                  .is_null());
  json summary = answer(shell->call("search_active_smart_folders", R"({"query":"Reports"})"))[0];
  EXPECT_EQ(summary["file_count"], 3);
  EXPECT_FALSE(summary["last_used_at"].is_null());

  json files = files_of(folder);
  ASSERT_EQ(files.size(), 3u);
  // Looking members up by path keeps the checks free of the listing order.
  std::map<std::string, json> by_path;
  for (const auto& f : files) by_path[f["path"]] = f;
  const json& k = by_path[kept];
  EXPECT_EQ(k["id"], kept_id);
  EXPECT_TRUE(k["is_managed"]);
  EXPECT_TRUE(k["is_accessible"]);
  EXPECT_EQ(k["size"], 3);  // the file system's size, not the row's
  EXPECT_EQ(k["created_at"], 5);
  EXPECT_EQ(k["directory_path"], (root / "D").string());
  const json& o = by_path[outside];
  // A path without a row in files is listed with id 0 and no creation time; its extension is taken
  // from the path.
  EXPECT_EQ(o["id"], 0);
  EXPECT_FALSE(o["is_managed"]);
  EXPECT_TRUE(o["created_at"].is_null());
  EXPECT_EQ(o["extension"], "md");
  const json& v = by_path[(root / "D" / "vanished.txt").string()];
  EXPECT_FALSE(v["is_accessible"]);
  // With no file on disk to measure, the size falls back to the row's 123.
  EXPECT_EQ(v["size"], 123);

  // A member whose row stops being active drops out of the list and the count.
  exec("UPDATE files SET status = 'deleted' WHERE id = " + std::to_string(gone_id));
  EXPECT_EQ(files_of(folder).size(), 2u);
  EXPECT_EQ(answer(shell->call("search_active_smart_folders", R"({"query":"Reports"})"))[0]["file_count"], 2);

  // Removal is exact: a blank in front removes nothing.
  EXPECT_TRUE(answer(shell->call("remove_files_from_smart_folder",
                                 json{{"folderId", folder}, {"filePaths", json::array({" " + outside})}}.dump()))
                  .is_null());
  EXPECT_EQ(files_of(folder).size(), 2u);
  EXPECT_TRUE(answer(shell->call("remove_files_from_smart_folder",
                                 json{{"folderId", folder}, {"filePaths", json::array({outside})}}.dump()))
                  .is_null());
  EXPECT_EQ(files_of(folder).size(), 1u);

  // Archived: listed and restored with every member; membership changes refused.
  EXPECT_TRUE(answer(shell->call("delete_smart_folder", json{{"id", folder}}.dump())).is_null());
  // The one member left is kept.txt: vanished.txt lost its active row and outside.md was removed.
  EXPECT_EQ(files_of(folder).size(), 1u);
  EXPECT_EQ(rejection(shell->call("add_external_paths_to_smart_folder",
                                  json{{"folderId", folder}, {"filePaths", json::array({outside})}}.dump())),
            "ERROR_FOLDER_NOT_FOUND");
  // Listing works for an archived folder but not for an unknown one.
  EXPECT_EQ(rejection(shell->call("get_smart_folder_files", R"({"folderId":999999})")), "ERROR_FOLDER_NOT_FOUND");
}

TEST_F(SmartFolders, DirectoryScopesStopAtTheSeparatorAndMatchLiterally) {
  const auto folder = create("Scoped");
  const std::string d = (root / "D").string();
  // The checks below use positions in this list: 0 is the directory D itself, 1 and 2 lie under
  // it, 3 is in D2, 4 in a_b and 5 in axb.
  const std::vector<std::string> paths = {d, touch("D/a.txt"), touch("D/sub/b.txt"), touch("D2/e.txt"),
                                          touch("a_b/x.txt"), touch("axb/y.txt")};
  ASSERT_TRUE(answer(shell->call("add_external_paths_to_smart_folder",
                                 json{{"folderId", folder}, {"filePaths", paths}}.dump()))
                  .is_null());
  auto listed = [&](json filter) {
    std::set<std::string> out;
    for (const auto& f : files_of(folder, std::move(filter))) out.insert(f["path"]);
    return out;
  };
  // The trailing slash changes nothing, and D itself belongs to its own scope. D2/e.txt begins
  // with the same text as D but stays out, because the match has to end at a separator.
  EXPECT_EQ(listed({{"dirPaths", json::array({d + "/"})}}), (std::set<std::string>{paths[0], paths[1], paths[2]}));
  // Taken as a LIKE pattern, a_b would match axb as well; y.txt staying out shows the underscore
  // is literal.
  EXPECT_EQ(listed({{"dirPaths", json::array({(root / "a_b").string()})}}), (std::set<std::string>{paths[4]}));
  // A blank scope is no filter, so all six members are listed.
  EXPECT_EQ(listed({{"dirPaths", json::array({" "})}}).size(), paths.size());
  // Exclusion covers the same set as the scope, the directory itself included, and leaves D2
  // alone.
  EXPECT_EQ(listed({{"excludeDirPaths", json::array({d})}}), (std::set<std::string>{paths[3], paths[4], paths[5]}));
  // The folder member itself is a directory.
  for (const auto& f : files_of(folder)) {
    if (f["path"] == d) {
      EXPECT_EQ(f["icon_type"], "folder");
    }
  }
}

TEST_F(SmartFolders, BatchOpeningTakesTheMembersThatExist) {
  // A second shell carries the fake opener. Both shells work on the same database, so the folder
  // made through the fixture's shell can be opened through this one.
  auto opener = std::make_shared<platform::fake::FakeOpener>();
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(platform::Opener::kManagedKind, opener);
  b.manage(platform::FileScope::kManagedKind, temp_file_scope());
  FakeShell sh(std::move(b));
  const auto folder = create("Open");
  const std::string there = touch("D/there.txt");
  const std::string fails = touch("D/fails.txt");
  const auto deleted = insert_file(touch("D2/row-deleted.txt"), "deleted");
  // One path for each outcome: a file that opens, one missing on disk, one the opener will fail
  // on, and one outside the file scope.
  ASSERT_TRUE(answer(shell->call("add_external_paths_to_smart_folder",
                                 json{{"folderId", folder},
                                      {"filePaths", json::array({there, (root / "gone.txt").string(), fails,
                                                                 "/etc/hostname"})}}.dump()))
                  .is_null());
  // Members are taken by path: one whose row is deleted still opens while its file exists; one
  // outside the managed folders does not.
  exec("INSERT INTO smart_folder_items (folder_id, file_id, file_path) VALUES (" + std::to_string(folder) + ", " +
       std::to_string(deleted) + ", '" + (root / "D2" / "row-deleted.txt").string() + "')");
  // A failing target neither ends the batch nor turns the answer into an error; it is just absent
  // from the opened ones.
  opener->fail_target = fails;
  EXPECT_TRUE(answer(sh.call("open_smart_folder_files_batch", json{{"folderId", folder}}.dump())).is_null());
  auto opened = opener->opened_targets();
  // Sorted so that the order of opening does not matter. "D/there.txt" comes before
  // "D2/row-deleted.txt" because the slash sorts before the digit 2.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{there, (root / "D2" / "row-deleted.txt").string()}));
  // An unknown folder has nothing to open and gives null, whereas listing its files is refused.
  EXPECT_TRUE(answer(sh.call("open_smart_folder_files_batch", R"({"folderId":999999})")).is_null());
}

TEST(SmartFolderPaths, WindowsRulesForNameDirectoryAndExtension) {
  // Each row is path, directory, name, extension. After a drive or a double backslash, backslashes
  // separate; after a leading slash they are part of the name. Bare roots have no parts, and a
  // trailing separator is ignored. A dot at the start or end of a name makes no extension.
  // Directly under a share, the directory keeps its closing backslash.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"D:\\docs\\plan.txt", "D:\\docs", "plan.txt", "txt"},
      {"D:/docs/Plan.TXT/", "D:/docs", "Plan.TXT", "TXT"},
      {"C:\\", "", "", ""},
      {"\\\\srv\\share", "", "", ""},
      {"\\\\srv\\share\\a.b.c", "\\\\srv\\share\\", "a.b.c", "c"},
      {"/home/u/.bashrc", "/home/u", ".bashrc", ""},
      {"/home/u/back\\slash.md", "/home/u", "back\\slash.md", "md"},
      {"/home/u/name.", "/home/u", "name.", ""},
      {"/x", "/", "x", ""},
      {"readme", "", "readme", ""},
      {"a/..", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& [path, dir, name, ext] : cases) {
    // The test creates none of these paths, so the parts have to come from the text alone.
    const auto p = sf::path_parts(path);
    EXPECT_EQ(p.directory, dir) << path;
    EXPECT_EQ(p.filename, name) << path;
    EXPECT_EQ(p.extension, ext) << path;
  }
}

}  // namespace
