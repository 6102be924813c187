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

}  // namespace watcher_test
