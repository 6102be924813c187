// Incoming files: the stored folder list, the detection scan, the archive action and the watch set.
#include "commands/incoming_cmds.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include "fixture.h"

#include <set>
#include "scanner/incoming_watcher/incoming_watcher.h"

namespace watcher_test {

namespace iw = scanner::incoming_watcher;
namespace ic = commands::incoming_cmds;

class Incoming : public scanwalk_test::ScanDb {
 protected:
  std::string setting(const std::string& key) { return iw::read_setting(conn(), key).value_or("<none>"); }
  std::vector<iw::IncomingFolder> folders(std::vector<std::string> paths) {
    std::vector<iw::IncomingFolder> out;
    for (auto& p : paths) out.push_back({p, {iw::SourceApp::Kind::DownloadsFolder, ""}});
    return out;
  }
  int64_t rows() { return i64("SELECT COUNT(*) FROM incoming_files"); }
};

TEST_F(Incoming, TheWatchedListIsMigratedOnceAndCleanedByFolderKey) {
  const auto defaults = folders({"/home/u/Downloads", "/home/u/Desktop"});
  exec("INSERT INTO settings (key, value) VALUES ('incoming.custom_paths', ?1)",
       {std::string(R"(["/home/u/DOWNLOADS/", "/data/in", " ", "/data/in//"])")});
  exec("INSERT INTO settings (key, value) VALUES ('incoming.disabled_default_paths', '[\"/home/u/desktop\"]')");
  EXPECT_EQ(iw::load_watched_paths(conn(), defaults), (std::vector<std::string>{"/home/u/Downloads", "/data/in"}));
  EXPECT_EQ(setting("incoming.watched_paths"), R"(["/home/u/Downloads","/data/in"])");

  // A stored list is taken as it stands; an empty one means nothing is watched.
  exec("UPDATE settings SET value = '[]' WHERE key = 'incoming.watched_paths'");
  EXPECT_TRUE(iw::load_watched_paths(conn(), defaults).empty());
  // A broken value is migrated again.
  exec("UPDATE settings SET value = '[\"/a\"] trailing' WHERE key = 'incoming.watched_paths'");
  EXPECT_EQ(iw::load_watched_paths(conn(), defaults).size(), 2u);

  auto saved = iw::save_watched_paths(conn(), {"/x", "/home/u/Downloads"}, defaults);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(setting("incoming.custom_paths"), R"(["/x"])");
  EXPECT_EQ(setting("incoming.disabled_default_paths"), R"(["/home/u/Desktop"])");
}

TEST_F(Incoming, TheLastScanTimeReadsOnlyPlainIntegers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0}, {"abc", 0}, {" 5", 0}, {"99999999999999999999", 0}, {"-5", -5}, {"+7", 7}, {"1700000000000", 1700000000000}};
  for (auto [text, want] : cases) EXPECT_EQ(iw::parse_last_scan_at(text), want) << '"' << text << '"';
}

TEST_F(Incoming, TheScanOffersRegisteredFilesUpToThreeLevelsDown) {
  write(tree / "report.pdf", "%PDF");
  write(tree / "a/b/c/deep.pdf", "%PDF");
  write(tree / "a/b/c/d/too-deep.pdf", "%PDF");
  write(tree / "odd.zzz", "z");
  write(tree / "noext", "z");
  write(tree / ".pdf", "z");
  // Links are not offered, to a file or a folder, inside the folder or out of it.
  write(tree.parent_path() / (tree.filename().string() + "-outside/secret.pdf"), "key");
  fs::create_symlink(tree.parent_path() / (tree.filename().string() + "-outside/secret.pdf"), tree / "invoice.pdf");
  fs::create_symlink(tree / "report.pdf", tree / "a/again.pdf");
  fs::create_directory_symlink(tree.parent_path() / (tree.filename().string() + "-outside"), tree / "outside");
  iw::scan_folder(conn(), tree, {iw::SourceApp::Kind::Custom, tree.string()}, 0);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(text("SELECT source_app FROM incoming_files WHERE path = ?1", {(tree / "report.pdf").string()}),
            tree.string());

  // A known row is refreshed only when its times reach `since`, and only its discovery time.
  exec("UPDATE incoming_files SET is_processed = 1, discovered_at = 5");
  iw::scan_folder(conn(), tree, {iw::SourceApp::Kind::Custom, tree.string()}, iw::unix_ms_now() + 60'000);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM incoming_files WHERE discovered_at = 5 AND is_processed = 1"), 2);
  iw::scan_folder(conn(), tree, {iw::SourceApp::Kind::Custom, tree.string()}, 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM incoming_files WHERE discovered_at > 5 AND is_processed = 1"), 2);
}

TEST_F(Incoming, ArchivingNeverReplacesAFileAndMovesOnlyAfterACompleteCopy) {
  write(tree / "in/report.pdf", "first");
  iw::scan_folder(conn(), tree / "in", {iw::SourceApp::Kind::DownloadsFolder, ""}, 0);
  const fs::path target = tree / "out/new";
  ASSERT_TRUE(ic::archive_incoming_files(conn(), {1}, "archive", target.string(), "copy", 42).ok());
  EXPECT_EQ(text("SELECT lifecycle_state || '|' || path FROM incoming_files WHERE id = 1"),
            "Archived|" + (target / "report.pdf").string());
  EXPECT_TRUE(fs::exists(tree / "in/report.pdf"));

  // The file left behind is offered again; archiving it by move keeps the first copy.
  write(tree / "in/report.pdf", "second");
  iw::scan_folder(conn(), tree / "in", {iw::SourceApp::Kind::DownloadsFolder, ""}, 0);
  ASSERT_TRUE(ic::archive_incoming_files(conn(), {2}, "archive", target.string(), "move", 43).ok());
  std::ifstream first(target / "report.pdf"), second(target / "report (1).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "second");
  EXPECT_FALSE(fs::exists(tree / "in/report.pdf"));

  // A source that cannot be copied leaves its row as it was.
  write(tree / "in/gone.pdf", "x");
  iw::scan_folder(conn(), tree / "in", {iw::SourceApp::Kind::DownloadsFolder, ""}, 0);
  fs::remove(tree / "in/gone.pdf");
  ASSERT_TRUE(ic::archive_incoming_files(conn(), {3}, "archive", target.string(), "move", 44).ok());
  EXPECT_EQ(i64("SELECT is_processed FROM incoming_files WHERE id = 3"), 0);
  // A file that became a link since it was offered is left, and so is what it leads to.
  write(tree / "in/swap.pdf", "x");
  iw::scan_folder(conn(), tree / "in", {iw::SourceApp::Kind::DownloadsFolder, ""}, 0);
  const int64_t swap = i64("SELECT id FROM incoming_files WHERE path LIKE '%swap.pdf'");
  write(tree / "private/key.pdf", "key");
  fs::remove(tree / "in/swap.pdf");
  fs::create_symlink(tree / "private/key.pdf", tree / "in/swap.pdf");
  ASSERT_TRUE(ic::archive_incoming_files(conn(), {swap}, "archive", target.string(), "move", 44).ok());
  EXPECT_FALSE(fs::exists(target / "swap.pdf"));
  EXPECT_TRUE(fs::is_symlink(tree / "in/swap.pdf"));
  EXPECT_TRUE(fs::exists(tree / "private/key.pdf"));
  EXPECT_EQ(i64("SELECT is_processed FROM incoming_files WHERE id = ?1", {swap}), 0);
  fs::remove(tree / "in/swap.pdf");

  // Listing forgets the rows of vanished files.
  auto listed = ic::list_incoming_files(conn(), 0, INT64_MAX);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(rows(), 2);
}

// A download filed away keeps its date: moved by a rename within one file system, copied with
// its times across two and by a copy.
TEST_F(Incoming, AnArchivedFileKeepsItsTimes) {
  const fs::path other = tree / "other-volume";
  fs::create_directories(other);
  const bool mounted = ::mount("none", other.c_str(), "tmpfs", 0, "size=1m") == 0;
  struct Case {
    const char* name;
    const char* mode;
    fs::path target;
  } cases[] = {{"copied.pdf", "copy", tree / "out"}, {"moved.pdf", "move", tree / "out"},
               {"away.pdf", "move", other / "out"}};
  const std::int64_t old = 1577836800;  // 2020-01-01
  for (const auto& c : cases) {
    if (c.target.parent_path() == other && !mounted) continue;
    write(tree / "in" / c.name, c.name);
    const struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "in" / c.name).c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat((tree / "in" / c.name).c_str(), &before), 0);
    iw::scan_folder(conn(), tree / "in", {iw::SourceApp::Kind::DownloadsFolder, ""}, 0);
    const std::int64_t id = i64("SELECT id FROM incoming_files WHERE path = ?1", {(tree / "in" / c.name).string()});
    ASSERT_TRUE(ic::archive_incoming_files(conn(), {id}, "archive", c.target.string(), c.mode, 42).ok());
    struct stat after {};
    ASSERT_EQ(::stat((c.target / c.name).c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_mtim.tv_sec, old) << c.name;
    EXPECT_EQ(fs::exists(tree / "in" / c.name), std::string(c.mode) == "copy") << c.name;
    if (c.target.parent_path() == tree) {
      EXPECT_EQ(after.st_ino == before.st_ino, std::string(c.mode) == "move") << c.name;
    }
  }
  if (mounted) ::umount2(other.c_str(), MNT_DETACH);
}

// A list saved before such paths were refused, or a link made in it since, is not scanned there.
TEST_F(Incoming, AStoredFolderThatLeadsElsewhereIsNotScanned) {
  write(tree / "dl/x.pdf", "x");
  write(tree / "other/y.pdf", "y");
  std::filesystem::create_directory_symlink("/", tree / "to-root");
  exec("INSERT INTO settings (key, value) VALUES ('incoming.watched_paths', ?1)",
       {nlohmann::json::array({(tree / "dl").string(), (tree / "dl/../other").string(), (tree / "to-root").string()})
            .dump()});
  const auto got = iw::watched_folders(conn());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, tree / "dl");
  // A file such a folder offered before is not archived from there: the move leaves it.
  iw::scan_folder(conn(), tree / "dl/../other", {iw::SourceApp::Kind::Custom, ""}, 0);
  ASSERT_EQ(rows(), 1);
  ASSERT_TRUE(ic::archive_incoming_files(conn(), {1}, "archive", (tree / "out").string(), "move", 42).ok());
  EXPECT_TRUE(fs::exists(tree / "other/y.pdf"));
  EXPECT_FALSE(fs::exists(tree / "out/y.pdf"));
  EXPECT_EQ(i64("SELECT is_processed FROM incoming_files WHERE id = 1"), 0);
}

TEST_F(Incoming, AFolderWhoseWatchEndedIsWatchedAgain) {
  platform::FakeDirWatcherHub hub;
  write(tree / "dl/x.pdf", "x");
  exec("INSERT INTO settings (key, value) VALUES ('incoming.watched_paths', ?1)",
       {nlohmann::json::array({(tree / "dl").string()}).dump()});
  iw::IncomingWatcher w(hub.factory(), nullptr);
  w.reconcile(conn());
  ASSERT_EQ(w.watched(), std::vector<std::string>{(tree / "dl").string()});
  hub.push_error({platform::WatchErrorKind::WatchEnded, "", {(tree / "dl").string()}, 0});
  EXPECT_TRUE(w.watched().empty());
  w.reconcile(conn());
  EXPECT_EQ(w.watched().size(), 1u);

  // A change leads to one pass on the next tick; switching the feature off ends the watches.
  EXPECT_FALSE(w.debounce_tick(conn()));
  hub.push({WatchEventKind::Create, {(tree / "dl/x.pdf").string()}, false});
  EXPECT_TRUE(w.debounce_tick(conn()));
  EXPECT_EQ(rows(), 1);
  exec("INSERT INTO settings (key, value) VALUES ('incoming.enabled', 'TRUE')");
  w.reconcile(conn());
  EXPECT_TRUE(w.watched().empty());
}

TEST_F(Incoming, RecommendedDirectoriesAddRankWeightsAcrossTheGroup) {
  auto incoming = [&](const std::string& path) {
    exec("INSERT INTO incoming_files (path, source_app, intent, lifecycle_state, discovered_at, last_action_at, "
         "is_processed) VALUES (?1, 'DownloadsFolder', 'PendingDecision', 'Hot', 1, 1, 0)",
         {path});
    return i64("SELECT id FROM incoming_files WHERE path = ?1", {path});
  };
  auto indexed = [&](int64_t id, const std::string& path) {
    exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) "
         "VALUES (?1, ?2, 'f', '', 0, 0, 0)",
         {id, path});
  };
  const int64_t a = incoming("/dl/plan.txt"), b = incoming("/dl2/budget.txt");
  indexed(1, "/d1/plan.txt");
  indexed(2, "/d1/plan-v2.txt");  // same directory twice: counted once
  indexed(3, "/d2/plan.txt");
  indexed(4, "/dl/plan-old.txt");  // the incoming file's own folder
  indexed(5, "/d3/plan.txt");
  indexed(6, "/d2/budget.txt");
  indexed(7, "/d1/budget.txt");
  indexed(8, "/dl/budget.txt");  // another file's folder counts here
  std::vector<std::string> queries;
  const ic::NameSearch search = [&](const std::string& q) -> support::Result<std::vector<std::pair<uint32_t, float>>> {
    queries.push_back(q);
    if (q == "plan.txt") return std::vector<std::pair<uint32_t, float>>{{4, 9}, {1, 8}, {99, 7}, {2, 6}, {3, 5}, {5, 5}};
    return std::vector<std::pair<uint32_t, float>>{{7, 1}, {8, 1}, {6, 2}};
  };
  // plan: d1 3, d2 2, d3 1; budget: d2 3, d1 2, dl 1.
  auto dirs = ic::recommend_directories(conn(), {a, 12345, b}, search);
  ASSERT_TRUE(dirs.ok()) << dirs.error();
  ASSERT_EQ(dirs->size(), 3u);
  EXPECT_EQ(std::set<std::string>(dirs->begin(), dirs->begin() + 2), (std::set<std::string>{"/d1", "/d2"}));
  EXPECT_TRUE((*dirs)[2] == "/d3" || (*dirs)[2] == "/dl") << (*dirs)[2];
  EXPECT_EQ(queries, (std::vector<std::string>{"plan.txt", "budget.txt"}));

  // A failed search fails the whole request, whatever was gathered before.
  const ic::NameSearch failing = [&](const std::string& q) -> support::Result<std::vector<std::pair<uint32_t, float>>> {
    if (q == "budget.txt") return support::err("FTS_ENGINE_NOT_INITIALIZED");
    return search(q);
  };
  auto failed = ic::recommend_directories(conn(), {a, b}, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "FTS_ENGINE_NOT_INITIALIZED");
}

}  // namespace watcher_test
