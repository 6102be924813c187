// Ignore files above a managed directory are watched, and their changes queue a scoped resync.
#include "fixture.h"

namespace watcher_test {

class GitignoreWatch : public WatcherDb {
 protected:
  void SetUp() override {
    WatcherDb::SetUp();
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')");
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    fs::create_directories(tree / "repo/.git");
    fs::create_directories(tree / "repo/a/src");
    src = (tree / "repo/a/src").string();
    exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {src});
    src_id = conn().last_insert_rowid();
  }
  void TearDown() override {
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'false')");
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    WatcherDb::TearDown();
  }
  size_t gitignore_resyncs() {
    size_t n = 0;
    for (const auto& r : resyncs) n += r["reason"] == "gitignore_changed";
    return n;
  }
  std::string src;
  int64_t src_id = 0;
};

TEST_F(GitignoreWatch, EveryDirectoryUpToTheRepositoryTopIsWatchedAndAnEditQueuesAResync) {
  ASSERT_TRUE(manager->create_directory_watch(src, src_id).ok());
  EXPECT_EQ(manager->gitignore_watches(), (std::set<std::string>{(tree / "repo").string(), (tree / "repo/a").string()}));
  // The first observation resyncs the root at once.
  manager->tick(clock->now());
  ASSERT_EQ(gitignore_resyncs(), 1u);
  EXPECT_EQ(resyncs.back()["scope_path"], src);

  push(WatchEventKind::ModifyData, {(tree / "repo/.gitignore").string()});
  EXPECT_EQ(manager->pending_count(), 0u);  // an ignore file outside every root is not a task
  clock->advance(std::chrono::milliseconds(2900));
  manager->tick(clock->now());
  EXPECT_EQ(gitignore_resyncs(), 1u);
  clock->advance(std::chrono::milliseconds(100));
  manager->tick(clock->now());
  ASSERT_EQ(gitignore_resyncs(), 2u);
  EXPECT_EQ(resyncs.back()["scope_path"], src);

  // A failed request is tried again 5 seconds later.
  persist_error = "database is locked";
  push(WatchEventKind::ModifyData, {(tree / "repo/a/.gitignore").string()});
  clock->advance(std::chrono::seconds(3));
  manager->tick(clock->now());
  ASSERT_EQ(gitignore_resyncs(), 3u);
  persist_error.clear();
  clock->advance(std::chrono::milliseconds(4900));
  manager->tick(clock->now());
  EXPECT_EQ(gitignore_resyncs(), 3u);
  clock->advance(std::chrono::milliseconds(100));
  manager->tick(clock->now());
  EXPECT_EQ(gitignore_resyncs(), 4u);

  manager->unwatch_directory(src);
  EXPECT_TRUE(manager->gitignore_watches().empty());
}

// The rules a written resync covered are kept with the settings: a restart with the same ignore
// files queues nothing, one that finds an ignore file edited meanwhile resyncs that root.
TEST_F(GitignoreWatch, ARestartResyncsOnlyWhatChangedWhileStopped) {
  auto start = [&] {
    manager.reset();
    manager = make_manager();
    EXPECT_TRUE(manager->create_directory_watch(src, src_id).ok());
    manager->tick(clock->now());
    return gitignore_resyncs();
  };
  ASSERT_EQ(start(), 1u);  // never observed before
  EXPECT_EQ(start(), 1u);
  ScanDb::write(tree / "repo/.gitignore", "gen/\n");
  EXPECT_EQ(start(), 2u);  // edited above the root while stopped
  EXPECT_EQ(resyncs.back()["scope_path"], src);
  fs::last_write_time(tree / "repo/.gitignore", fs::file_time_type::clock::now());
  EXPECT_EQ(start(), 2u);  // touched, same content
  ScanDb::write(tree / "repo/a/src/.gitignore", "*.log\n");
  EXPECT_EQ(start(), 3u);  // the root's own rules

  // A request that failed leaves the last run's rules as they were: the next start asks again.
  ScanDb::write(tree / "repo/.gitignore", "gen/\nout/\n");
  persist_error = "database is locked";
  EXPECT_EQ(start(), 4u);
  persist_error.clear();
  EXPECT_EQ(start(), 5u);
  EXPECT_EQ(start(), 5u);

  // A directory no longer watched, or the rules switched off, is observed afresh next time.
  manager->unwatch_directory(src);
  EXPECT_EQ(start(), 6u);
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'false')");
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  EXPECT_EQ(manager->reconcile_gitignore_watches(), std::nullopt);
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('scan.filter.respect_gitignore', 'true')");
  utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
  EXPECT_EQ(start(), 7u);

  // A damaged record counts as none.
  exec("UPDATE settings SET value = '{\"1\": 5' WHERE key = 'watcher.gitignore_observations'");
  EXPECT_EQ(start(), 8u);
  EXPECT_EQ(start(), 8u);
}

// A directory just added has its first full scan stored before it is watched: that scan reads
// the rules of now, so only a later edit, or a start that finds one, queues a resync.
TEST_F(GitignoreWatch, ANewDirectorysInitialScanCoversItsRules) {
  ASSERT_TRUE(manager->create_directory_watch(src, src_id, /*initial_scan_queued=*/true).ok());
  manager->tick(clock->now());
  EXPECT_EQ(gitignore_resyncs(), 0u);
  manager.reset();
  manager = make_manager();
  ASSERT_TRUE(manager->create_directory_watch(src, src_id).ok());
  manager->tick(clock->now());
  EXPECT_EQ(gitignore_resyncs(), 0u);
  push(WatchEventKind::ModifyData, {(tree / "repo/a/.gitignore").string()});
  clock->advance(std::chrono::seconds(3));
  manager->tick(clock->now());
  ASSERT_EQ(gitignore_resyncs(), 1u);
  EXPECT_EQ(resyncs.back()["scope_path"], src);
}

}  // namespace watcher_test
