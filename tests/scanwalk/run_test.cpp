// Directory scan runs end to end on a real database: admission of a tree with ignore files,
// unreadable folders as ranges, the completed-walk marker across a stop, progress samples, the
// direct finish and the small helpers of the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <thread>

#include "fixture.h"
#include "database/space_reserve.h"
#include "db_ops/directories.h"
#include "fts_engine/barrier.h"
#include "scanner/scan/finish.h"
#include "scanner/scan/walk_progress.h"

namespace scanwalk_test {
namespace {

// Runs whole directory scans with real services on the fixture's database, while the finish goes
// to a fake ledger that keeps what it was told and the progress samples go to a collecting sink. A
// test changes rt or the ledger first, then calls run().
class ScanRun : public ScanDb {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the ledger is built on the pool it provides.
    ScanDb::SetUp();
    capture = std::make_shared<LogCapture>();
    support::log::install("info", {capture});
    ledger = std::make_unique<FakeLedger>(pool);
    rt.services = real_services();
    // rt takes a plain pointer; the fixture keeps ownership. ledger is declared before rt, so it
    // is destroyed after it.
    rt.ledger = ledger.get();
  }
  // Passes an empty plan argument, so the run gets no directory count made beforehand. The same
  // ctx can be run more than once, which the rescan tests use to run one job again.
  support::Result<scan::ScanStats> run(scan::ScanContext& ctx) { return scan::run_directory_scan_job(rt, ctx, {}, sink); }
  std::shared_ptr<LogCapture> capture;
  std::unique_ptr<FakeLedger> ledger;
  scan::ScanRuntime rt;
  CollectSink sink;
};

TEST_F(ScanRun, TreeWithIgnoreFilesLandsInFilesAndRescanIsUnchanged) {
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  int n = 0;
  for (const char* a : words)
    for (const char* b : words) {
      // Each of the 16 folders gets one text file and one log, numbered in loop order, so a
      // missing row can be traced to its folder: beta/gamma is 1 * 4 + 2 and holds note6.txt.
      write(tree / a / b / ("note" + std::to_string(n) + ".txt"), "text");
      write(tree / a / b / ("build" + std::to_string(n) + ".log"), "log");
      ++n;
    }
  // Two levels of rules work together here: the pattern at the top has to reach logs two folders
  // down, and the rule in beta has to leave the gamma folders of the other three parents alone.
  write(tree / ".gitignore", "*.log\n");
  write(tree / "beta" / ".gitignore", "gamma/\n");
  fs::create_directories(tree / ".git");
  auto ctx = add_directory(tree.string());
  auto stats = run(ctx);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // 16 notes, minus the 1 under beta/gamma; the .gitignore files themselves are files too.
  const int64_t active = i64("SELECT COUNT(*) FROM files WHERE status = 'active'");
  // The expected count is read from the table, so the totals in the stats, the log line and the
  // stored marker are all held against the rows that were really written.
  EXPECT_EQ(stats->total_files, static_cast<uint32_t>(active));
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '%.log'"), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '%/beta/gamma/%'"), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '%.txt'"), 15);
  // Asking for all the conditions in one count and comparing it with the number of active rows
  // shows that each of those rows carries this job, this directory, its own path as key and a
  // pinyin name.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE last_seen_scan_job_id = ?1 AND scoped_path_key = path AND "
                "filename_pinyin != '' AND managed_dir_id = ?2",
                {ctx.claim.job_id, *ctx.dir_id}),
            active);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending'"), 15);
  EXPECT_EQ(stats->new_files, static_cast<uint32_t>(active));
  EXPECT_EQ(capture->count_containing("[SCANNER] Traversal ended: total=" + std::to_string(active) +
                                      ", new=" + std::to_string(active) + ", unchanged=0, errors=0, elapsed="),
            1u);
  ASSERT_EQ(ledger->finishes.size(), 1u);
  EXPECT_EQ(ledger->finishes[0].first, *stats);
  // The marker with the walk's totals is still in the job's payload after the finish. A later run
  // of the same job can finish from it, unless a newer request asks for another walk.
  EXPECT_EQ(i64("SELECT json_extract(payload_json, '$.completed_directory_walk.stats.total_files') FROM scan_jobs "
                "WHERE id = ?1",
                {ctx.claim.job_id}),
            active);

  // Progress: the first sample has nothing done; the last has every planned directory but one.
  ASSERT_GE(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples.front().completed_dirs, 0u);
  // A sample's count is held one below the planned total, so even the last sample of a finished
  // walk does not reach it.
  EXPECT_EQ(sink.samples.back().completed_dirs, sink.samples.back().total_dirs - 1);
  EXPECT_EQ(std::get<std::string>(sink.samples.back().directory), tree.string());

  // A new request: the walk runs again and finds everything unchanged.
  exec("UPDATE scan_jobs SET last_requested_at = last_requested_at + 1 WHERE id = ?1", {ctx.claim.job_id});
  // With the existing tasks set to done, a task that the rescan queued again for an unchanged file
  // would show up in the last count of this test.
  exec("UPDATE file_fts_tasks SET status = 'done'");
  auto again = run(ctx);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->unchanged_files, static_cast<uint32_t>(active));
  EXPECT_EQ(again->new_files + again->modified_files, 0u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status != 'done'"), 0);
}

// Made and removed relative to open directories: the full path is longer than the kernel takes.
std::string make_deep_chain(const fs::path& top, int levels) {
  // Returns the text of the full path, which is good for comparing with database rows but too long
  // to hand to a system call. From here on the folders are reached through descriptors.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = top.string();
  for (int i = 0; i < levels && fd >= 0; ++i) {
    // The last letter tells the levels apart: level 0 ends in 'a', level 17 in 'r'. The caller
    // relies on the 'a' to name the top of the chain when it removes it.
    const std::string name = std::string(254, 'd') + char('a' + i % 26);  // 255 bytes
    ::mkdirat(fd, name.c_str(), 0755);
    // The child is opened while its parent is still open, since the name is resolved against that
    // parent. After that the parent can be closed, so one descriptor is carried from level to
    // level.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    // A failed open leaves a negative descriptor here, which ends the loop.
    fd = next;
    path += "/" + name;
  }
  // Writes into the deepest folder through its descriptor, so only the short file name is given to
  // the kernel.
  auto put = [&](const char* name, const std::string& body) {
    const int f = ::openat(fd, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(f);
  };
  // The rules file lies at the very bottom, next to the files it governs. drop.log is left out
  // only if the walk can also read rules at a path of this length.
  put(".gitignore", "*.log\n");
  put("keep.txt", "text");
  put("drop.log", "log");
  ::close(fd);
  return path;
}

// Removes a folder and all below it, taking each name relative to an open parent. One descriptor
// per level stays open during the recursion, and the folder itself goes last because AT_REMOVEDIR
// needs it empty.
void remove_deep(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The /proc link gives the open folder a short path, so the iterator can list it however deep
    // it lies.
    for (const auto& e : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
      const std::string child = e.path().filename().string();
      // Without AT_REMOVEDIR, unlinkat refuses a folder, so a failure is taken to mean that the
      // child is one and has to be emptied first.
      if (::unlinkat(fd, child.c_str(), 0) != 0) remove_deep(fd, child.c_str());
    }
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(ScanRun, TreePastPathMaxIsWalkedWithItsIgnoreRules) {
  fs::create_directories(tree / ".git");
  const std::string bottom = make_deep_chain(tree, 18);
  // Each level adds 255 bytes and a slash: 18 * 256 = 4608, which is more than the 4096 of
  // PATH_MAX on Linux before the top folder is even added.
  ASSERT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  auto ctx = add_directory(tree.string());
  auto stats = run(ctx);
  const int top = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // The files must be found without any error or recorded range: a long path by itself is not a
  // reason to give up on a subtree.
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_incomplete_ranges"), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active' AND path = ?1", {bottom + "/keep.txt"}), 1);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '%.log'"), 0);

  // The identity of a file that deep is still its own path.
  auto id = platform::linux_file_system()->read_identity(bottom + "/keep.txt", false);
  // The streamed message is evaluated only when the assertion fails, so std::get<OsError> is not
  // reached while the variant holds an identity.
  ASSERT_TRUE(std::holds_alternative<platform::FileIdentity>(id)) << std::get<platform::OsError>(id).message;
  EXPECT_EQ(std::get<platform::FileIdentity>(id).final_path, bottom + "/keep.txt");
  // The chain is taken down name by name from the open top folder, because its lower part cannot
  // be named by a full path.
  remove_deep(top, (std::string(254, 'd') + 'a').c_str());
  ::close(top);
}

// Deep folders are opened from their open parents, with a bounded number of parents held: more
// siblings than that are opened by their paths, and every file is found either way.
TEST_F(ScanRun, ManyDeepSiblingsAreAllWalkedAndCounted) {
  fs::path deep = tree;
  // Five levels of 256 bytes add 1280 to the path. That is still below PATH_MAX, so the ordinary
  // calls below can create the folders and files by full path.
  for (int i = 0; i < 5; ++i) deep /= std::string(254, 'd') + char('a' + i);  // past the relative-open length
  for (int i = 0; i < 100; ++i) {
    fs::create_directories(deep / ("s" + std::to_string(i)) / "t");
    std::ofstream(deep / ("s" + std::to_string(i)) / "t" / "f.txt") << "x";
  }
  auto ctx = add_directory(tree.string());
  auto stats = run(ctx);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->errors, 0u);
  // One file in each of the 100 sibling branches: a branch lost when its parent was no longer held
  // open would lower this number.
  EXPECT_EQ(stats->new_files, 100u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active' AND path LIKE ?1", {deep.string() + "/s%/t/f.txt"}),
            100);
  // Counts the same tree apart from the run, with a filter that allows everything, so the result
  // depends on the folders alone.
  const auto plan = scan::count_directories_parallel(platform::linux_file_system(), [](std::string_view, scanner::gitignore::IsDir) {
    return utils::path_utils::allowed_decision();
  }, tree.string(), 4);
  // The root, the five long levels, and 100 folders "s" with a "t" in each: 206 in all.
  EXPECT_EQ(plan.total_dirs, 1u + 5u + 200u);
  EXPECT_TRUE(plan.complete);
}

// A folder that cannot be opened is recorded as one incomplete range, and the files known below it
// keep their status, since not having seen them is no proof that they are gone.
TEST_F(ScanRun, UnreadableFolderIsARangeAndEarlierRowsStay) {
  // The refusal is set in a fake file system, so it holds for whichever user runs the tests;
  // permission bits on a real folder would not stop root.
  auto fake = std::make_shared<platform::FakeFileSystem>();
  fake->add_dir("/m");
  fake->add_file("/m/top.txt", 3, 100);
  fake->add_dir("/m/locked");
  fake->add_file("/m/locked/inside.txt", 4, 100);
  rt.services.fs = fake;
  auto ctx = add_directory("/m");
  ctx.run.filter_cache = scanner::gitignore::GitignoreContext{};  // no ignore files in a fake tree
  auto first = run(ctx);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->new_files, 2u);

  // The refusal comes after a complete first scan, so inside.txt already has an active row that
  // the second scan could wrongly drop.
  fake->refuse_open("/m/locked", EACCES);
  // A newer request time makes the job walk again. Without it the second run could finish from the
  // marker that the first walk stored.
  exec("UPDATE scan_jobs SET last_requested_at = last_requested_at + 1 WHERE id = ?1", {ctx.claim.job_id});
  auto second = run(ctx);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->errors, 1u);
  // The range names the folder, not its files, and its scope "subtree" covers everything below.
  // The 13 is the EACCES set above, kept as the system's own number.
  EXPECT_EQ(text("SELECT path || '|' || scope_kind || '|' || failure_stage || '|' || reason_code || '|' || os_error_code "
                 "FROM scan_incomplete_ranges WHERE job_id = ?1",
                 {ctx.claim.job_id}),
            "/m/locked|subtree|read_dir|SCAN_ACCESS_DENIED|13");
  EXPECT_EQ(text("SELECT status FROM files WHERE path = '/m/locked/inside.txt'"), "active");
  EXPECT_EQ(ledger->finishes.back().first->errors, 1u);
}

// The walk's last full batch leaves a renamed file waiting for its old row's removal to commit:
// with nothing left to walk, the file is still written, onto its revived row, before the run ends.
TEST_F(ScanRun, AnEntryTheLastFullBatchLeftWaitingIsWrittenBeforeTheRunEnds) {
  // The file is scanned once, so that it has a row and a task, before its old row is marked
  // deleted and the file renamed. A rename keeps the file's identity, which lets the next walk tie
  // the new name to the old row.
  write(tree / "a.txt", "content");
  auto ctx = add_directory(tree.string());
  ASSERT_TRUE(run(ctx).ok());
  const int64_t id = i64("SELECT id FROM files WHERE path = ?1", {(tree / "a.txt").string()});
  // Marking the row deleted takes the state version along, so it is read just before the call.
  const int64_t version = i64("SELECT state_version FROM files WHERE id = ?1", {id});
  auto marked =
      db_ops::mark_file_deleted(conn(), id, *ctx.dir_id, "physical_missing", "fts_extract", 100, "active", version);
  // The second half checks that a row was really changed: a call without an error but without
  // effect would leave the wrong starting state for the rest of the test.
  ASSERT_TRUE(marked.ok() && *marked);
  // A task in the committing state stands for an index write in flight. While it lasts, the old
  // row cannot be revived for the renamed file.
  exec("UPDATE file_fts_tasks SET status = 'committing' WHERE file_id = ?1", {id});
  fs::rename(tree / "a.txt", tree / "a-renamed.txt");
  // Exactly one full batch, the renamed file among it.
  for (size_t i = 1; i < scan::kScanBatchLimit; ++i) write(tree / ("f" + std::to_string(i) + ".txt"), "f");
  // Ends the wait from outside: after 300 ms the task is deleted through a connection of its own
  // from the pool, while the run is expected to be waiting for it.
  std::thread settle([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = pool->get();
    if (c.ok()) (void)c->get().execute("DELETE FROM file_fts_tasks WHERE file_id = ?1", {id});
  });
  exec("UPDATE scan_jobs SET last_requested_at = last_requested_at + 1 WHERE id = ?1", {ctx.claim.job_id});
  auto again = run(ctx);
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole process.
  settle.join();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->total_files, scan::kScanBatchLimit);
  // The same id under the new name shows that the old row was revived. Together with the count
  // below, it rules out a second row for the same file.
  EXPECT_EQ(i64("SELECT id FROM files WHERE path = ?1 AND status = 'active'", {(tree / "a-renamed.txt").string()}),
            id);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE status = 'active'"), static_cast<int64_t>(scan::kScanBatchLimit));
}

// The walk's end checks the files it wrote for a usable task, not another folder's.
TEST_F(ScanRun, WalksTaskCheckLeavesAnotherFoldersFilesAlone) {
  // Three files in the scanned folder should give exactly three tasks.
  for (int i = 0; i < 3; ++i) write(tree / ("f" + std::to_string(i) + ".txt"), "f");
  auto ctx = add_directory(tree.string());
  // This row is active, can be analyzed and has no task, so a check across the whole table would
  // pick it up. It belongs to no scanned folder, and the run has to leave it as it is.
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, status, can_analyze) "
       "VALUES ('/elsewhere/x.txt', 'x.txt', 'h', 0, 0, 0, 'active', 1)");
  auto stats = run(ctx);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->new_files, 3u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks"), 3);
  // The check also has nothing to report, so the row from elsewhere must not show up in the log
  // either.
  EXPECT_EQ(capture->count_containing("[SCAN_DIAG]"), 0u);
}

// A failed write has to end the run even though the walk is blocked handing over more entries. If
// the walk were not released, this test would hang instead of failing.
TEST_F(ScanRun, FailedBatchEndsTheRunWhileTheWalkIsFarAhead) {
  // More files than the walk may hold ready, all in one folder, so the walk waits on a full queue
  // when the first batch fails.
  auto fake = std::make_shared<platform::FakeFileSystem>();
  fake->add_dir("/m");
  for (int i = 0; i < 3000; ++i) fake->add_file("/m/f" + std::to_string(i) + ".txt", 1, 100);
  rt.services.fs = fake;
  auto ctx = add_directory("/m");
  ctx.run.filter_cache = scanner::gitignore::GitignoreContext{};
  // The trigger aborts every insert into files with a text of its own, so the first batch fails
  // and the cause can be recognized in the run's error.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused row'); END");
  auto r = run(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("refused row"), std::string::npos) << r.error();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  ASSERT_EQ(ledger->finishes.size(), 1u);
  // The finish is still called once, without stats, so the job is closed as failed and not left
  // running.
  EXPECT_FALSE(ledger->finishes[0].first.has_value());
}

// Goes through a failed job whose record finds no room on the disk. With a reserve, its file is
// deleted and the record tried again; without one, the first attempt is the last.
TEST_F(ScanRun, AFullDiskGivesBackTheReservedRoomToRecordTheFailedJob) {
  struct Case {
    const char* name;
    bool reserve, room;  // a reserve handed in; room on its disk to make it
    size_t finishes;
    bool recorded;
  };
  // Two finishes mean a first attempt without room and a second one after the reserve was
  // released. In the other two cases there is nothing to release, so one attempt is made and the
  // failure stays unrecorded.
  const Case cases[] = {{"reserve", true, true, 2, true},
                        {"no room for the reserve", true, false, 1, false},
                        {"no reserve", false, false, 1, false}};
  exec("CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'refused row'); END");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tree / c.name;
    write(dir / "a.txt", "a");
    // The log capture runs through all cases, so each case compares with the count from before its
    // own run.
    const size_t given_back = capture->count_containing("reserved space given back");
    // The reserve file cannot be made inside a folder that does not exist, which stands for a disk
    // with no room for it.
    const fs::path file = c.room ? root.path() / "vornix.db-reserve" : root.path() / "missing" / "vornix.db-reserve";
    rt.reserve = c.reserve ? std::make_shared<database::SpaceReserve>(file, 64 * 1024) : nullptr;
    // The ledger is shared by the cases as well, so the finishes of the case before are dropped.
    ledger->finishes.clear();
    // Full from the walk's first batch on; without the reserve's file the record never finds room.
    ledger->full_while = c.room ? file : root.path();
    auto ctx = add_directory(dir.string());
    auto r = run(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("refused row"), std::string::npos) << r.error();
    // The run's error names the failed finish exactly when the job could not be recorded; the
    // cause of the failure itself is there in all cases.
    EXPECT_EQ(r.error().find("finalize failed") == std::string::npos, c.recorded) << r.error();
    ASSERT_EQ(ledger->finishes.size(), c.finishes);
    // Each attempt must carry the cause of the scan's failure, not the lack of space met while
    // recording it.
    for (const auto& [stats, error] : ledger->finishes) {
      EXPECT_FALSE(stats.has_value());  // never a success
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("refused row"), std::string::npos);
    }
    // Holds for all cases: the reserve was either deleted to give back its room or could not be
    // made at all.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(capture->count_containing("reserved space given back") - given_back, c.recorded ? 1u : 0u);
    if (c.reserve && !c.room) {
      EXPECT_GE(capture->count_containing("No space reserved"), 1u);
    }
  }
}

// The walk stores its marker before the finish, so a process that stops between the two does not
// have to walk again.
TEST_F(ScanRun, StopAfterTheMarkerFinishesFromTheMarkerWithoutWalking) {
  write(tree / "one.txt", "1");
  write(tree / "two.txt", "2");
  auto ctx = add_directory(tree.string());
  // The finish fails after the walk is complete and its marker written, which is the state a
  // stopped process leaves behind.
  ledger->fail_finish = true;
  auto first = run(ctx);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "process stopped");
  ledger->fail_finish = false;
  auto fake = std::make_shared<platform::FakeFileSystem>();
  // The fake is empty and counts opens, so a second walk would show up both in the count and in
  // the stats.
  rt.services.fs = fake;  // a walk would open directories here
  auto second = scan::run_directory_scan_job(rt, ctx, scan::DirectoryProgressPlan{1, true}, sink);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(fake->open_count(), 0);
  // The two new files were found by the first run. The second run has them from the marker, and
  // line for line the ledger gets the same stats both times.
  EXPECT_EQ(second->new_files, 2u);
  EXPECT_EQ(capture->count_containing("[SCANNER] Traversal ended"), 1u);
  ASSERT_EQ(ledger->finishes.size(), 2u);
  EXPECT_EQ(ledger->finishes[1].first, ledger->finishes[0].first);
}

TEST_F(ScanRun, RootWhoseIgnoreRulesCannotBeReadCompletesWithErrors) {
  write(tree / "a.txt", "a");
  // Opening a folder as a rules file fails for every user, and the name exists, so this is not the
  // same as having no rules.
  fs::create_directories(tree / ".gitignore");  // a folder where the rules file should be
  auto ctx = add_directory(tree.string());
  auto stats = run(ctx);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->errors, 1u);
  // a.txt is not admitted either: while the rules are unknown, it cannot be told whether they
  // would leave it out, so the root is recorded as incomplete.
  EXPECT_EQ(stats->total_files, 0u);
  EXPECT_EQ(text("SELECT failure_stage || '|' || reason_code FROM scan_incomplete_ranges WHERE job_id = ?1",
                 {ctx.claim.job_id}),
            "rules|GITIGNORE_UNAVAILABLE");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(ScanRun, UnreadableWalkProgressFinishesTheJobAsFailed) {
  // Left running, the job would keep its directory until the next start.
  auto ctx = add_directory(tree.string());
  write(tree / "a.txt", "a");
  // The payload is where the walk's marker is kept. If it cannot be parsed, the run cannot tell
  // whether the walk was already done, and it ends before any file is written.
  exec("UPDATE scan_jobs SET payload_json = 'not json' WHERE id = ?1", {ctx.claim.job_id});
  auto r = run(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SCOPED_SCAN_JOB_PAYLOAD_INVALID");
  ASSERT_EQ(ledger->finishes.size(), 1u);
  // No stats and an error text: this pair is how the ledger is told of a failed job.
  EXPECT_FALSE(ledger->finishes[0].first);
  EXPECT_EQ(ledger->finishes[0].second, "SCOPED_SCAN_JOB_PAYLOAD_INVALID");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
  ledger->fail_finish = true;
  // When the finish fails too, its error is added after the first one, so the original cause still
  // leads the text.
  EXPECT_EQ(run(ctx).error(), "SCOPED_SCAN_JOB_PAYLOAD_INVALID; scan job finalize failed: process stopped");
}

// An empty context lacks both the directory and the root. The directory is checked first, so
// setting dir_id moves the run on to the missing path.
TEST_F(ScanRun, MissingDirectoryOrRootIsRefusedBeforeAnythingIsWritten) {
  scan::ScanContext ctx;
  auto r = run(ctx);
  EXPECT_EQ(r.error(), "SCAN_JOB_DIRECTORY_MISSING");
  ctx.dir_id = 1;
  EXPECT_EQ(run(ctx).error(), "SCAN_JOB_PATH_MISSING");
  // Both refusals come before the job is touched, so there is nothing to finish.
  EXPECT_TRUE(ledger->finishes.empty());
}

TEST_F(ScanRun, RangesAreRecordedOnlyWhileTheJobHoldsItsDirectory) {
  auto ctx = add_directory(tree.string());
  // The second range lies below the first, and the first already covers its whole subtree.
  std::vector<scan::RangeFailure> ranges = {{"/x/a", "subtree", "read_dir", "SCAN_ACCESS_DENIED", 13},
                                            {"/x/a/b", "file", "metadata", "SCAN_METADATA_UNAVAILABLE", std::nullopt}};
  auto n = scan::record_incomplete_ranges(*pool, ctx.claim, ranges);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);  // the file lies in the subtree just recorded
  // /x/c is outside /x/a, so it is kept as a range of its own.
  ASSERT_TRUE(scan::record_incomplete_ranges(*pool, ctx.claim, {{"/x/c", "file", "metadata", "SCAN_METADATA_UNAVAILABLE",
                                                                  std::nullopt}})
                  .ok());
  // A subtree range replaces the ranges below it.
  auto m = scan::record_incomplete_ranges(*pool, ctx.claim, {{"/x", "subtree", "read_dir", "SCAN_IO_UNAVAILABLE", 5}});
  ASSERT_TRUE(m.ok());
  // The result counts the ranges now held, not the ones added: /x takes the place of both /x/a and
  // /x/c, which leaves one.
  EXPECT_EQ(*m, 1u);
  // Moving the directory's generation on stands for another job having taken it over. The claim
  // still carries the old generation, so its writes are refused.
  exec("UPDATE scan_directories SET current_generation = 2");
  auto lost = scan::record_incomplete_ranges(*pool, ctx.claim, ranges);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), "SCAN_JOB_LEASE_LOST");
  // Clearing is claim-guarded too: the successor's ranges stay.
  EXPECT_EQ(scan::clear_walk_progress(*pool, ctx.claim).error(), "SCAN_JOB_LEASE_LOST");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_incomplete_ranges"), 1);
  // With the old generation back, the same claim is valid again and may clear the ranges.
  exec("UPDATE scan_directories SET current_generation = 1");
  ASSERT_TRUE(scan::clear_walk_progress(*pool, ctx.claim).ok());
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_incomplete_ranges"), 0);
}

TEST_F(ScanRun, DirectFinishWritesStatusAndReleasesTheBarrierTogether) {
  auto ctx = add_directory(tree.string());
  const int64_t dir = *ctx.dir_id, job = ctx.claim.job_id;
  // A full resync of the same directory is waiting in the queue. The finish cancels it in the same
  // step, as the check further down shows.
  exec("INSERT INTO scan_jobs (run_id, kind, dir_id, status, dedupe_key) VALUES ('r1', 'directory_resync', ?1, "
       "'queued', ?2)",
       {dir, "directory_resync:" + std::to_string(dir)});
  std::vector<int64_t> forgotten;
  scan::DirectFinishSteps steps;
  steps.forget_active_job = [&](int64_t id) { forgotten.push_back(id); };
  // Job and directory are right, only the generation differs from the one held, so this finish has
  // to be refused without changing the job.
  scan::DirectoryScanBarrier wrong{job, dir, 7};
  auto mismatch = scan::finish_directory_scan_job(*pool, wrong, scan::ScanStats{10, 2, 3, 5, 0}, std::nullopt, steps);
  EXPECT_EQ(mismatch.error(), "SCAN_BARRIER_MISMATCH|dir_id=" + std::to_string(dir) + "|job_id=" +
                                  std::to_string(job) + "|generation=7");
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE id = ?1", {job}), "running");
  // The last number is the error count. With 1 there, the status becomes completed_with_errors
  // where a count of 0 would not say so.
  auto ok = scan::finish_directory_scan_job(*pool, {job, dir, 1}, scan::ScanStats{10, 2, 3, 5, 1}, std::nullopt, steps);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(text("SELECT status || '|' || phase || '|' || total || '|' || processed FROM scan_jobs WHERE id = ?1", {job}),
            "completed_with_errors|completed|10|10");
  // The directory no longer names an active job, so another scan can take it.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM scan_directories WHERE active_scan_job_id IS NULL"), 1);
  EXPECT_EQ(text("SELECT status FROM scan_jobs WHERE kind = 'directory_resync'"), "canceled");
  // The job is forgotten after the refused finish as well as after the good one, hence its id
  // twice. The list of active jobs in memory must not keep a job whose run has ended.
  EXPECT_EQ(forgotten, (std::vector<int64_t>{job, job}));
}

TEST_F(ScanRun, BarrierWaitsForInFlightTasks) {
  // The first value is the limit of the wait. It is short here because the timeout case has to
  // wait all of it.
  fts_engine::BarrierOptions quick{std::chrono::milliseconds(150), std::chrono::milliseconds(10)};
  // With no task in flight the drain ends at once, and a null actor is accepted.
  EXPECT_TRUE(fts_engine::drain_and_request(*pool, nullptr, quick).ok());
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at) VALUES ('/a', 'a', 'h', 0, "
       "0, 0)");
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (1, 0, '', 0, 'processing')");
  auto timed_out = fts_engine::drain_and_request(*pool, nullptr, quick);
  // One task stays in processing and nobody settles it, so the limit runs out and the error tells
  // how many were left.
  EXPECT_EQ(timed_out.error(), "FTS_INFLIGHT_DRAIN_TIMEOUT|active=1");
  // The helper threads write through this connection while the main thread is inside the drain.
  auto other = std::move(pool->get()).value();
  std::thread settle([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)other->execute("UPDATE file_fts_tasks SET status = 'done'");
  });
  EXPECT_TRUE(fts_engine::drain_and_request(*pool, nullptr, {std::chrono::milliseconds(5000), std::chrono::milliseconds(5)}).ok());
  // The next thread uses the same connection, so this one has to be finished first.
  settle.join();
  // Only the claims in flight when the wait began are waited for: an indexer that claims the same
  // file again, or another one, while the caller waits does not hold the barrier.
  exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at) VALUES ('/b', 'b', 'h', 0, "
       "0, 0)");
  // The claim c1 is the one in flight when the next wait begins. It gives way to c2 after 30 ms,
  // and that ends the wait although two tasks are in processing by then.
  exec("UPDATE file_fts_tasks SET status = 'processing', claim_id = 'c1', attempt_id = 1");
  std::thread reclaim([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)other->execute("UPDATE file_fts_tasks SET claim_id = 'c2', attempt_id = 2");
    (void)other->execute("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, claim_id) VALUES (2, 0,"
                         " '', 0, 'processing', 'c3')");
  });
  EXPECT_TRUE(fts_engine::drain_and_request(*pool, nullptr, {std::chrono::milliseconds(5000), std::chrono::milliseconds(5)}).ok());
  reclaim.join();
  // Back to a single task, which the status query near the end needs to give one clear answer.
  exec("DELETE FROM file_fts_tasks WHERE file_id = 2");
  exec("UPDATE file_fts_tasks SET status = 'processing'");
  // Stands in for the index engine: it counts the barrier requests, can be switched to not
  // initialized, and puts frozen writes back to pending when told to fail them.
  struct Actor : fts_engine::IndexActor {
    explicit Actor(database::DbPool& p) : pool(p) {}
    bool initialized() const override { return alive; }
    support::Status barrier() override {
      ++barriers;
      return {};
    }
    void fail_frozen_writes() override {
      auto c = pool.get();
      (void)c->get().execute("UPDATE file_fts_tasks SET status = 'pending' WHERE status = 'committing'");
    }
    database::DbPool& pool;
    bool alive = true;
    int barriers = 0;
  } actor(*pool);
  // A write frozen in flight fails at once: the drain ends without waiting out its limit.
  exec("UPDATE file_fts_tasks SET status = 'committing'");
  const auto t0 = std::chrono::steady_clock::now();
  // The limit is 300 seconds, so ending within 5 shows that the frozen write was failed on purpose
  // and not waited for. The status pending comes from fail_frozen_writes.
  EXPECT_TRUE(fts_engine::drain_and_request(*pool, &actor, {std::chrono::milliseconds(300'000)}, true).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks"), "pending");
  EXPECT_EQ(actor.barriers, 1);
  // The pending task does not hold up the drain, so the call gets as far as the actor and reports
  // that it is not initialized.
  actor.alive = false;
  EXPECT_EQ(fts_engine::drain_and_request(*pool, &actor, quick).error(), "FTS_ENGINE_NOT_INITIALIZED");
}

TEST_F(ScanRun, AllManagedDirectoriesShareOneProgressTotal) {
  auto fake = std::make_shared<platform::FakeFileSystem>();
  // /one with its three folders makes 4 directories, /two with x makes 2. The refused folder x is
  // part of the plan too, as it is known from its parent.
  for (int i = 0; i < 3; ++i) fake->add_dir("/one/d" + std::to_string(i));
  fake->add_file("/one/a.txt", 1, 10);
  fake->add_dir("/off");
  fake->add_file("/off/never.txt", 1, 10);
  fake->add_dir("/two/x");
  fake->add_file("/two/x/b.txt", 1, 10);
  fake->refuse_open("/two/x", EACCES);
  rt.services.fs = fake;
  exec("INSERT INTO scan_directories (path) VALUES ('/one'), ('/off'), ('/two')");
  // A disabled directory is left out of the results, the files and the progress total.
  exec("UPDATE scan_directories SET enabled = 0 WHERE path = '/off'");
  int drains = 0;
  rt.drain_and_request = [&] {
    ++drains;
    return support::Status();
  };
  scan::ScanContext ctx;
  ctx.run.filter_cache = scanner::gitignore::GitignoreContext{};
  auto results = scan::scan_all_managed_directories(rt, ctx, sink);
  ASSERT_TRUE(results.ok()) << results.error();
  // The drain is requested once for the whole round, not once for each directory.
  EXPECT_EQ(drains, 1);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].success);
  EXPECT_EQ((*results)[0].stats.new_files, 1u);
  EXPECT_EQ((*results)[1].directory_path, "/two");
  // The refused folder counts as an error of /two alone, and /two still gets a result.
  EXPECT_EQ((*results)[1].stats.errors, 1u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '/off/%'"), 0);
  // 4 planned for /one, 2 for /two: one total; the second directory's samples start at 4.
  for (const auto& smp : sink.samples) EXPECT_EQ(smp.total_dirs, 6u);
  // Both directories together have 6 planned, and the last sample stops one short of that.
  EXPECT_EQ(sink.samples.back().completed_dirs, 5u);

  rt.drain_and_request = [] { return support::Status(support::err("FTS_ENGINE_NOT_INITIALIZED")); };
  // The rows of the first round are removed, so the count at the end shows whether the refused
  // round scanned anything.
  exec("DELETE FROM files");
  scan::ScanContext again;
  again.run.filter_cache = scanner::gitignore::GitignoreContext{};
  auto refused = scan::scan_all_managed_directories(rt, again, sink);
  EXPECT_EQ(refused.error(), "FTS_ENGINE_NOT_INITIALIZED");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files"), 0);
}

// A scan inside the process takes the directory like a queued job does. It is refused while a live
// job holds the directory, and it cancels the holder if that job is no longer active.
TEST_F(ScanRun, InProcessScanIsADirectoryJobThatFreesADeadHolder) {
  write(tree / "a.txt", "a");
  write(tree / "locked" / "b.txt", "b");
  auto fs_ = std::make_shared<platform::FakeFileSystem>();
  const std::string r = tree.string();
  fs_->add_dir(r);
  fs_->add_file(r + "/a.txt", 1, 10);
  fs_->add_dir(r + "/locked");
  fs_->refuse_open(r + "/locked", EACCES);
  rt.services.fs = fs_;
  exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 4)", {r});
  const int64_t dir = conn().last_insert_rowid();
  // A run that died left its job holding the directory.
  exec("INSERT INTO scan_jobs (run_id, dedupe_key, kind, dir_id, status, generation) VALUES ('dead', ?1,"
       " 'directory_scan', ?2, 'running', 4)",
       {"scan_directory:" + std::to_string(dir), dir});
  const int64_t dead = conn().last_insert_rowid();
  exec("UPDATE scan_directories SET active_scan_job_id = ?1", {dead});
  // The set decides whether the holder counts as alive, so the same database rows can be tried
  // both ways.
  std::set<int64_t> live{dead};
  rt.is_active_job = [&](int64_t id) { return live.count(id) > 0; };
  auto d = db_ops::get_scan_directory(conn(), dir);
  ASSERT_TRUE(d.ok() && *d);
  scan::ScanContext ctx;
  // The request holds a pointer to the directory row read above, so d has to stay alive as long as
  // req is used.
  const scan::InProcessRequest req{&**d, {}, 0, 1};
  EXPECT_EQ(scan::scan_directory_in_process(rt, ctx, req, sink).error(),
            "ACTIVE_SCAN_JOB|dir_id=" + std::to_string(dir) + "|job_id=" + std::to_string(dead));
  // The refused scan left the generation as it was.
  EXPECT_EQ(i64("SELECT current_generation FROM scan_directories"), 4);
  live.clear();
  auto stats = scan::scan_directory_in_process(rt, ctx, req, sink);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->errors, 1u);
  // The dead job is closed as canceled, with the reason kept in its row, before the new job takes
  // the next generation, 5.
  EXPECT_EQ(text("SELECT status || '|' || phase || '|' || last_error FROM scan_jobs WHERE id = ?1", {dead}),
            "canceled|recovered|recovered_before_new_scan");
  EXPECT_EQ(text("SELECT status || '|' || generation FROM scan_jobs WHERE kind = 'directory_scan' AND id > ?1", {dead}),
            "completed_with_errors|5");
  EXPECT_EQ(text("SELECT COALESCE(CAST(active_scan_job_id AS TEXT), 'none') FROM scan_directories"), "none");
  // The folder that could not be read gets a scoped job to retry that range, and its payload
  // carries the reason.
  EXPECT_EQ(text("SELECT normalized_path || '|' || json_extract(payload_json, '$.range_retry.reason_code') FROM "
                 "scan_jobs WHERE kind = 'scoped_subtree_resync'"),
            r + "/locked|SCAN_ACCESS_DENIED");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE last_seen_scan_job_id IS NOT NULL OR status = 'active'"), 1);
  // A running scoped job keeps directory scans out; every start moves the generation on.
  exec("UPDATE scan_jobs SET status = 'running' WHERE kind = 'scoped_subtree_resync'");
  EXPECT_EQ(scan::scan_directory_in_process(rt, ctx, req, sink).error().rfind("SCOPED_SCAN_BARRIER|dir_id=", 0), 0u);
  exec("UPDATE scan_jobs SET status = 'queued' WHERE kind = 'scoped_subtree_resync'");
  ASSERT_TRUE(scan::scan_directory_in_process(rt, ctx, req, sink).ok());
  // From 4, the two scans that started took generations 5 and 6; the two refused attempts took
  // none.
  EXPECT_EQ(i64("SELECT current_generation FROM scan_directories"), 6);
}

TEST_F(ScanRun, SiblingRootsEachKeepTheirOwnIgnoreRules) {
  write(tree / "a" / "one.txt", "1");
  write(tree / "b" / "two.txt", "2");
  write(tree / "b" / ".gitignore", "*.tmp\n");
  write(tree / "b" / "skip.tmp", "x");
  exec("INSERT INTO scan_directories (path) VALUES (?1), (?2)", {(tree / "a").string(), (tree / "b").string()});
  rt.drain_and_request = [] { return support::Status(); };
  // One context serves both roots. If the rules loaded for a, which has none, were kept for b,
  // skip.tmp would be admitted.
  scan::ScanContext ctx;
  auto results = scan::scan_all_managed_directories(rt, ctx, sink);
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    EXPECT_EQ(r.stats.errors, 0u) << r.directory_path;
    // Folder b holds three files but reports one new: two.txt. Neither the ignored skip.tmp nor
    // the .gitignore file is counted.
    EXPECT_EQ(r.stats.new_files, 1u) << r.directory_path;
  }
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE path LIKE '%.tmp'"), 0);
}

TEST(ScanHelpers, TextsAndCounters) {
  // The unit is the largest one that gives at least 1, and zeros at the end are dropped: 1500
  // microseconds become 1.5ms, while 350 ms stay below a second.
  EXPECT_EQ(scan::format_duration(std::chrono::nanoseconds(0)), "0ns");
  EXPECT_EQ(scan::format_duration(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(scan::format_duration(std::chrono::nanoseconds(2'000'451'000)), "2.000451s");
  EXPECT_EQ(scan::format_duration(std::chrono::milliseconds(350)), "350ms");
  EXPECT_EQ(scan::format_duration(std::chrono::nanoseconds(1500)), "1.5µs");
  // The prefix is removed only when all four of its characters are there, so the three characters
  // alone and the form with forward slashes stay as they are.
  EXPECT_EQ(scan::strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(scan::strip_verbatim_prefix("\\\\?\\"), "");
  EXPECT_EQ(scan::strip_verbatim_prefix("\\\\?"), "\\\\?");
  EXPECT_EQ(scan::strip_verbatim_prefix("//?/x"), "//?/x");
  // Only the start is compared: it holds the job id and the process id, and the rest is left open.
  EXPECT_EQ(scan::directory_scan_run_id(7).rfind("scan-7-" + std::to_string(::getpid()) + "-", 0), 0u);

  // Ranges are counted once across flushes: store counts 3 then 5, starting from 2 errors.
  scan::ScanStats stats;
  stats.errors = 2;
  uint32_t last = 0;
  uint32_t answer = 3;
  std::vector<scan::RangeFailure> ranges(1);
  // Stands in for the store: it ignores the ranges and answers with the total set by the test.
  auto rec = [&](const std::vector<scan::RangeFailure>&) -> support::Result<uint32_t> { return answer; };
  ASSERT_TRUE(scan::flush_incomplete_ranges(rec, ranges, stats, last).ok());
  EXPECT_EQ(stats.errors, 5u);
  EXPECT_TRUE(ranges.empty());
  ranges.resize(2);
  answer = 5;
  ASSERT_TRUE(scan::flush_incomplete_ranges(rec, ranges, stats, last).ok());
  // The store answers with its running total, so only the growth since the last answer is added: 2
  // + 3 = 5, then 5 - 3 = 2 more makes 7. Adding the full answer would give 10.
  EXPECT_EQ(stats.errors, 7u);

  const auto started = std::chrono::steady_clock::now() - std::chrono::seconds(6);
  auto s = scan::make_progress_sample(3, 0, 10, "", started, {});
  EXPECT_EQ(s.completed_dirs, 3u);
  // Three directories in 6 seconds are 2 seconds each, and 7 are left, so 14 seconds. The
  // tolerance covers the time that passes between the two lines.
  EXPECT_NEAR(s.estimated_remaining_secs, 14.0, 0.1);
  // With nothing done there is no pace to reckon with, so the estimate is 0 and no division by
  // zero happens.
  EXPECT_EQ(scan::make_progress_sample(0, 0, 10, "", started, {}).estimated_remaining_secs, 0.0);
  auto over = scan::make_progress_sample(12, 0, 10, "", started, {});
  // A count past the plan, 12 of 10, is held at 9.
  EXPECT_EQ(over.completed_dirs, 9u);
}

TEST(ScanHelpers, PathContainment) {
  // A path is within its root only up to a whole name: /database shares the letters of /data but
  // lies outside. A root contains itself, with or without a closing slash. Paths with a drive
  // letter ignore case; the others respect it and treat a backslash as a plain character of the
  // name.
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/data/x.txt", "/data", true},      {"/Data/x.txt", "/data", false},  {"/database/x", "/data", false},
      {"/data", "/data/", true},           {"/anything", "/", true},         {"c:\\data\\x.txt", "C:\\Data", true},
      {"C:\\Database\\x.txt", "C:\\Data", false}, {"/a\\b/c", "/a\\b", true}, {"/A\\b/c", "/a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::scan::path_is_within(c.path, c.root), c.within) << c.path;
}

}  // namespace
}  // namespace scanwalk_test
