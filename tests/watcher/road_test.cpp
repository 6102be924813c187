// The road of a watched change: event -> quiet window -> two probes -> worker -> `files`.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "db_ops/files.h"
#include "fixture.h"
#include "processing_status/processing.h"
#include "support/text.h"

namespace watcher_test {

TEST_F(WatcherDb, NewChangedAndRemovedFilesReachFilesWithTheirEvents) {
  watch();
  const std::string a = write("a.txt", "alpha");
  push(WatchEventKind::Create, {a});
  settle();
  const int64_t id = row_id(a);
  ASSERT_GT(id, 0);
  EXPECT_EQ(i64("SELECT size FROM files WHERE id = ?1", {id}), 5);
  EXPECT_EQ(events_with("\"kind\":\"indexed\""), 1u);

  // An append updates the same row and sends no second "indexed".
  std::ofstream(a, std::ios::app) << " and more";
  push(WatchEventKind::ModifyData, {a});
  settle();
  EXPECT_EQ(row_id(a), id);
  EXPECT_EQ(i64("SELECT size FROM files WHERE id = ?1", {id}), 14);
  EXPECT_EQ(events_with("\"kind\":\"indexed\""), 1u);

  fs::remove(a);
  push(WatchEventKind::Remove, {a});
  settle();
  EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {id}), "deleted/physical_missing");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1 AND status = 'pending_delete'", {id}), 1);
  EXPECT_EQ(events_with("\"kind\":\"removed\""), 1u);
}

// The file system of the watcher's probes, able to hold the probe of one path until it is let go.
class GatedFileSystem final : public platform::FileSystem {
 public:
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(
      const std::string& path) override {
    return real_->open_directory(path);
  }
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& path) override {
    std::unique_lock lk(mu_);
    if (path == gated_) {
      ++probes_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !armed_; });
    }
    return real_->stat_no_follow(path);
  }
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& path,
                                                                        bool is_directory) override {
    return real_->read_identity(path, is_directory);
  }
  std::optional<platform::OsError> open_for_reading(const std::string& path) override {
    return real_->open_for_reading(path);
  }
  void gate(std::string path) {
    std::lock_guard lk(mu_);
    gated_ = std::move(path);
  }
  void arm(bool on) {
    std::lock_guard lk(mu_);
    armed_ = on;
    cv_.notify_all();
  }
  bool wait_probes(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return probes_ >= n; });
  }

 private:
  std::shared_ptr<platform::FileSystem> real_ = platform::linux_file_system();
  std::mutex mu_;
  std::condition_variable cv_;
  std::string gated_;
  bool armed_ = false;
  int probes_ = 0;
};

// Destroyed while its quiet-window thread is about to hand a stable change to the workers: that
// hand-off ends first, so the change is indexed rather than meeting a closed queue.
TEST_F(WatcherDb, AManagerDestroyedMidProbeStillHandsTheChangeToItsWorkers) {
  auto gated = std::make_shared<GatedFileSystem>();
  file_system = gated;
  manager = make_manager(true);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->create_directory_watch(tree.string(), dir_id).ok());
  const std::string a = write("a.txt", "alpha");
  gated->gate(a);
  push(WatchEventKind::Create, {a});
  // The thread ticks every 250 ms: the quiet window, then the first probe.
  clock->advance(std::chrono::milliseconds(3000));
  ASSERT_TRUE(gated->wait_probes(1));
  gated->arm(true);
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(gated->wait_probes(2));  // the second probe is held
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gated->arm(false);
  });
  manager.reset();
  release.join();
  EXPECT_GT(row_id(a), 0);
}

TEST_F(WatcherDb, ARenamedFileKeepsItsRowAndTags) {
  watch();
  const std::string b = write("b.txt", "bravo");
  push(WatchEventKind::Create, {b});
  settle();
  const int64_t id = row_id(b);
  ASSERT_GT(id, 0);
  exec("INSERT INTO tags (name) VALUES ('keep')");
  const int64_t tag = conn().last_insert_rowid();
  exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, ?2)", {id, tag});

  const std::string moved = (tree / "b-renamed.txt").string();
  fs::rename(b, moved);
  push(WatchEventKind::ModifyNameBoth, {b, moved});
  settle();
  EXPECT_EQ(row_id(moved), id);
  EXPECT_EQ(row_id(b), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", {id, tag}), 1);
  EXPECT_EQ(events_with("\"kind\":\"removed\",\"path\":\"" + b), 1u);
  EXPECT_EQ(events_with("\"kind\":\"indexed\",\"path\":\"" + moved), 1u);
}

// The real file system seen as a case-folding one: a name that is not there reaches the entry
// of its folder that equals it once both are lower-cased.
struct CaseFolding : platform::FileSystem {
  std::shared_ptr<platform::FileSystem> real = platform::linux_file_system();
  std::string fold(const std::string& p) {
    if (fs::exists(fs::symlink_status(p))) return p;
    const fs::path path(p);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path.parent_path(), ec))
      if (support::text::to_lower(e.path().filename().string()) == support::text::to_lower(path.filename().string()))
        return e.path().string();
    return p;
  }
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(const std::string& p) override {
    return real->open_directory(fold(p));
  }
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& p) override {
    return real->stat_no_follow(fold(p));
  }
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& p, bool dir) override {
    return real->read_identity(fold(p), dir);
  }
  std::optional<platform::OsError> open_for_reading(const std::string& p) override {
    return real->open_for_reading(fold(p));
  }
};

TEST_F(WatcherDb, ARemovalReachingTheFileUnderAnotherCaseResyncsInsteadOfDeleting) {
  file_system = std::make_shared<CaseFolding>();
  manager = make_manager();
  watch();
  const std::string upper = write("Foo.txt", "foxtrot");
  push(WatchEventKind::Create, {upper});
  settle();
  const int64_t id = row_id(upper);
  ASSERT_GT(id, 0);
  // A removal of the old name reaches the worker after a case change: the name still finds the file.
  fs::rename(upper, tree / "foo.txt");
  manager->run_task(w::WatcherTask{w::WatcherTaskKind::Remove, dir_id, upper, std::nullopt, std::nullopt});
  manager->tick(clock->now());
  EXPECT_EQ(row_id(upper), id) << "the same file is not deleted";
  EXPECT_EQ(events_with("\"kind\":\"removed\""), 0u);
  const auto b = manager->bucket(std::to_string(dir_id) + "|" + tree.string());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason, "windows_file_identity");
  std::lock_guard lk(mu);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], tree.string());
  EXPECT_EQ(resyncs[0]["dirty_paths"], nlohmann::json::array({upper}));
}

// The full-text daemon may retire a renamed file's old path ('physical_missing') before the new
// path's quiet window ends: the row is revived at the new path, with its tags. While the index is
// still committing that removal the change waits, and is admitted once it is done.
TEST_F(WatcherDb, ARenamedFileMarkedMissingMeanwhileKeepsItsRow) {
  watch();
  exec("INSERT INTO tags (name) VALUES ('keep')");
  const int64_t tag = conn().last_insert_rowid();
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "removal being committed" : "removal queued");
    const std::string b = write(in_flight ? "c.txt" : "b.txt", "bravo");
    push(WatchEventKind::Create, {b});
    settle();
    const int64_t id = row_id(b);
    ASSERT_GT(id, 0);
    exec("INSERT INTO file_tags (file_id, tag_id) VALUES (?1, ?2)", {id, tag});
    const std::string moved = (tree / (in_flight ? "c-renamed.txt" : "b-renamed.txt")).string();
    fs::rename(b, moved);
    push(WatchEventKind::ModifyNameBoth, {b, moved});
    auto marked = db_ops::mark_file_deleted(conn(), id, dir_id, "physical_missing", "fts_extract", 100, "active",
                                            i64("SELECT state_version FROM files WHERE id = ?1", {id}));
    ASSERT_TRUE(marked.ok() && *marked);
    if (in_flight) {
      exec("UPDATE file_fts_tasks SET status = 'processing_delete' WHERE file_id = ?1", {id});
      settle();
      EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {moved}), 0);
      EXPECT_EQ(manager->pending_count(), 1u);
      exec("DELETE FROM file_fts_tasks WHERE file_id = ?1", {id});  // the removal is committed
    }
    settle();
    EXPECT_EQ(row_id(moved), id);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path = ?1", {b}), 0);
    EXPECT_EQ(i64("SELECT COUNT(*) FROM file_tags WHERE file_id = ?1 AND tag_id = ?2", {id, tag}), 1);
    EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id}), "pending");
  }
  EXPECT_TRUE(resyncs.empty());
}

TEST_F(WatcherDb, ADisabledDirectoryAdmitsNothing) {
  watch();
  exec("UPDATE scan_directories SET enabled = 0 WHERE id = ?1", {dir_id});
  const std::string a = write("late.txt", "late");
  push(WatchEventKind::Create, {a});
  settle();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(events_with("indexed"), 0u);
}

TEST_F(WatcherDb, ARemovedFolderMarksOnlyTheRowsBelowIt) {
  watch();
  std::vector<std::string> files = {write("sub/1.txt", "1"), write("sub/deep/2.txt", "2"), write("subway/3.txt", "3")};
  for (const auto& f : files) push(WatchEventKind::Create, {f});
  settle();
  for (const auto& f : files) ASSERT_GT(row_id(f), 0) << f;

  fs::remove_all(tree / "sub");
  push(WatchEventKind::Remove, {(tree / "sub").string()}, true);
  settle();
  EXPECT_GT(row_id(files[0], "deleted"), 0);
  EXPECT_GT(row_id(files[1], "deleted"), 0);
  EXPECT_GT(row_id(files[2]), 0);  // the sibling whose name starts the same way stays
}

// A folder made under a removed file's name: the file's row goes, the folder's file comes; the
// same whether the removal is seen before the folder is made or both fall in one quiet window.
TEST_F(WatcherDb, AFolderMadeUnderAFilesNameRetiresTheFilesRow) {
  watch();
  for (const bool apart : {false, true}) {
    const std::string name = apart ? "later" : "thing";
    const std::string file = write(name, "was a file");
    push(WatchEventKind::Create, {file});
    settle();
    const int64_t id = row_id(file);
    ASSERT_GT(id, 0);
    fs::remove(file);
    push(WatchEventKind::Remove, {file});
    // Apart: the removal is dispatched while the name is free and reaches its worker after the
    // folder is made.
    if (apart)
      for (int i = 0; i < 4; ++i) {
        clock->advance(std::chrono::milliseconds(i == 0 ? 3000 : 500));
        manager->tick(clock->now());
      }
    const std::string inner = write(name + "/inner.txt", "now a folder");
    push(WatchEventKind::Create, {file}, true);
    push(WatchEventKind::Create, {inner});
    settle();
    EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {id}), "deleted") << name;
    EXPECT_GT(row_id(inner), 0) << name;
  }
}

// A file renamed to a name the rules leave out (an excluded extension or folder, a hidden name) is gone
// from its old name: its row goes as by a removal.
TEST_F(WatcherDb, AFileRenamedToAnExcludedNameLeavesNoRowUnderItsOldName) {
  watch();
  fs::create_directories(tree / "node_modules");
  const std::vector<std::pair<std::string, std::string>> moves = {{"notes.txt", "notes.log"},
                                                                 {"draft.txt", "node_modules/draft.txt"},
                                                                 {"plan.txt", ".plan.txt"}};
  std::vector<int64_t> ids;
  for (const auto& [from, to] : moves) push(WatchEventKind::Create, {write(from, "text")});
  settle();
  for (const auto& [from, to] : moves) {
    ids.push_back(row_id((tree / from).string()));
    ASSERT_GT(ids.back(), 0) << from;
    fs::rename(tree / from, tree / to);
    push(WatchEventKind::ModifyNameBoth, {(tree / from).string(), (tree / to).string()});
  }
  settle();
  settle();
  for (size_t i = 0; i < moves.size(); ++i)
    EXPECT_EQ(text("SELECT status FROM files WHERE id = ?1", {ids[i]}), "deleted") << moves[i].second;
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), 0);
}

// Names that are not UTF-8 (an old archive's) are skipped by the walk: through the watcher a
// folder renamed to one leaves as by a removal, one renamed from one comes as a new folder, and
// neither ends the program.
TEST_F(WatcherDb, NamesThatAreNotUtf8ComeAndGoAsTheWalkSeesThem) {
  watch();
  const std::vector<std::string> files = {write("orig/1.txt", "one"), write("orig/2.txt", "two")};
  for (const auto& f : files) push(WatchEventKind::Create, {f});
  settle();
  for (const auto& f : files) ASSERT_GT(row_id(f), 0) << f;

  const fs::path odd = tree / "orig\xff", back = tree / "orig2";
  fs::rename(tree / "orig", odd);
  push(WatchEventKind::ModifyNameBoth, {(tree / "orig").string(), odd.string()}, true);
  fs::create_directories(tree / "\xd5\xd5\xc6\xac");
  std::ofstream(tree / "\xd5\xd5\xc6\xac" / ".gitignore") << "*.log\n";
  push(WatchEventKind::Create, {(tree / "\xd5\xd5\xc6\xac" / ".gitignore").string()});
  settle();
  for (const auto& f : files) EXPECT_GT(row_id(f, "deleted"), 0) << f;
  EXPECT_TRUE(resyncs.empty());

  fs::rename(odd, back);
  push(WatchEventKind::ModifyNameBoth, {odd.string(), back.string()}, true);
  const std::string odd_file = write("r\xe9sum\xe9.txt", "latin one"), plain = (tree / "resume.txt").string();
  fs::rename(odd_file, plain);
  push(WatchEventKind::ModifyNameBoth, {odd_file, plain});
  settle();
  EXPECT_GT(row_id(plain), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], back.string());
}

TEST_F(WatcherDb, ChangesDuringAScanApplyAfterIt) {
  watch();
  exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, phase, generation, payload_json) "
       "VALUES ('r', 'directory_scan', 'directory', ?1, ?2, 'running', 'scanning', 1, '{}')",
       {dir_id, tree.string()});
  exec("UPDATE scan_directories SET active_scan_job_id = ?1 WHERE id = ?2", {conn().last_insert_rowid(), dir_id});
  const std::string f = write("during.txt", "x");
  push(WatchEventKind::Create, {f});
  settle();
  EXPECT_EQ(row_id(f), 0);
  EXPECT_EQ(manager->pending_count(), 1u);

  exec("UPDATE scan_directories SET active_scan_job_id = NULL WHERE id = ?1", {dir_id});
  // A running scoped resync of the folder holds its paths back the same way.
  exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, normalized_path, status, phase, generation, "
       "payload_json) VALUES ('s', 'scoped_subtree_resync', 'subtree', ?1, ?2, ?2, 'running', 'scanning', 0, '{}')",
       {dir_id, tree.string()});
  settle();
  EXPECT_EQ(row_id(f), 0);
  exec("UPDATE scan_jobs SET status = 'succeeded' WHERE kind = 'scoped_subtree_resync'");
  settle();
  EXPECT_GT(row_id(f), 0);

  // A resync that starts after the dispatch holds back the task a worker takes up as well.
  const std::string g = write("late.txt", "y");
  push(WatchEventKind::Create, {g});
  for (int i = 0; i < 4; ++i) {
    clock->advance(std::chrono::milliseconds(i == 0 ? 3000 : 500));
    manager->tick(clock->now());
  }
  ASSERT_EQ(manager->pending_count(), 0u);
  exec("UPDATE scan_jobs SET status = 'running' WHERE kind = 'scoped_subtree_resync'");
  EXPECT_EQ(manager->drain_worker_queue(), 1u);
  EXPECT_EQ(row_id(g), 0);
  EXPECT_EQ(manager->pending_count(), 1u);
  exec("UPDATE scan_jobs SET status = 'succeeded' WHERE kind = 'scoped_subtree_resync'");
  settle();
  EXPECT_GT(row_id(g), 0);
}

// A removal of a path the database does not list is dropped, unless a scan may be admitting it
// right now: then it waits for the scan and deletes the row the scan wrote.
TEST_F(WatcherDb, ARemovalTheScanMayStillAdmitIsKeptUntilTheScanEnds) {
  watch();
  const std::string kept = write("kept.txt", "k");
  push(WatchEventKind::Create, {kept});
  settle();
  const int64_t id = row_id(kept);
  ASSERT_GT(id, 0);
  const std::string gone = (tree / "gone.txt").string();
  push(WatchEventKind::Remove, {gone});
  settle();
  EXPECT_EQ(manager->pending_count(), 0u) << "never listed: nothing to remove";

  exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, phase, generation, payload_json) "
       "VALUES ('r', 'directory_scan', 'directory', ?1, ?2, 'running', 'scanning', 1, '{}')",
       {dir_id, tree.string()});
  exec("UPDATE scan_directories SET active_scan_job_id = ?1 WHERE id = ?2", {conn().last_insert_rowid(), dir_id});
  push(WatchEventKind::Remove, {gone});
  settle();
  EXPECT_EQ(manager->pending_count(), 1u) << "held for the scan";
  // The scan listed the file before it went and wrote its row.
  exec("UPDATE files SET path = ?1 WHERE id = ?2", {gone, id});
  exec("UPDATE scan_directories SET active_scan_job_id = NULL WHERE id = ?1", {dir_id});
  settle();
  EXPECT_EQ(text("SELECT status || '/' || deleted_reason FROM files WHERE id = ?1", {id}), "deleted/physical_missing");
}

TEST_F(WatcherDb, AStaleTaskIsPutBackAtTheCurrentGeneration) {
  watch();  // generation 1 captured
  const std::string f = write("stale.txt", "x");
  push(WatchEventKind::Create, {f});
  exec("UPDATE scan_directories SET current_generation = 2 WHERE id = ?1", {dir_id});
  settle();
  EXPECT_EQ(row_id(f), 0);
  EXPECT_EQ(manager->pending_count(), 1u);
  settle();
  EXPECT_GT(row_id(f), 0);
}

TEST_F(WatcherDb, OnlyRegularFilesAreAdmitted) {
  watch();
  const std::string target = write("real.txt", "x");
  const std::string link = (tree / "link.txt").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = (tree / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(tree / "dir.txt");
  for (const auto& p : {link, fifo, (tree / "dir.txt").string()}) push(WatchEventKind::Create, {p});
  settle();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(WatcherDb, AFileStillBeingWrittenWaitsUntilItIsStable) {
  watch();
  const std::string f = write("growing.txt", "1");
  push(WatchEventKind::Create, {f});
  clock->advance(std::chrono::seconds(3));
  manager->tick(clock->now());  // first probe
  std::ofstream(f, std::ios::app) << "22";
  clock->advance(std::chrono::milliseconds(500));
  manager->tick(clock->now());  // second probe disagrees
  manager->drain_worker_queue();
  EXPECT_EQ(row_id(f), 0);
  settle();
  EXPECT_EQ(i64("SELECT size FROM files WHERE path = ?1 AND status = 'active'", {f}), 3);
}

TEST_F(WatcherDb, NothingIsDispatchedWhilePaused) {
  watch();
  const std::string f = write("p.txt", "x");
  manager->pause();
  manager->pause();
  push(WatchEventKind::Create, {f});
  settle();
  manager->resume();
  settle();
  EXPECT_EQ(row_id(f), 0);
  manager->resume();
  manager->resume();  // unmatched: ignored
  EXPECT_FALSE(manager->paused());
  settle();
  EXPECT_GT(row_id(f), 0);
}

TEST_F(WatcherDb, ProgramDirectoriesAndPathsOutsideEveryRootAreIgnored) {
  watch();
  push(WatchEventKind::Create, {"/elsewhere/x.txt"});
  EXPECT_EQ(manager->pending_count(), 0u);
  push(WatchEventKind::Access, {write("read.txt", "x")});
  push(WatchEventKind::ModifyMetadataPermissions, {write("chmod.txt", "x")});
  EXPECT_EQ(manager->pending_count(), 0u);
}

}  // namespace watcher_test
