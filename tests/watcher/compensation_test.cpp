// What the watcher cannot follow path by path ends in a scoped resync request, never a loss.
#include "fixture.h"
#include "diagnostics/summaries.h"
#include "platform/fake/fake_directory_enum.h"
#include "processing_status/processing.h"
#include "support/log.h"

namespace watcher_test {

namespace ps = processing_status;

bool has_code(const char* code) {
  auto h = ps::worker_availability();
  return std::find(h.reason_codes.begin(), h.reason_codes.end(), code) != h.reason_codes.end();
}
// The health's detail of the watcher's unavailable paths ("" without one).
std::string path_detail() {
  for (const auto& [code, text] : ps::worker_availability().reason_details)
    if (code == "WATCHER_PATH_UNAVAILABLE") return text;
  return "";
}

TEST_F(WatcherDb, AHighChurnFolderIsSuppressedIntoOneScopedResync) {
  watch();
  const std::string folder = (tree / "burst").string();
  for (int i = 0; i < 120; ++i) push(WatchEventKind::Create, {write("burst/f" + std::to_string(i) + ".txt", "x")});
  const std::string key = std::to_string(dir_id) + "|" + folder;
  auto b = manager->bucket(key);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason, "unique_path_threshold");
  // Tasks taken in before the threshold moved into the bucket with the rest.
  EXPECT_EQ(manager->pending_count(), 0u);
  EXPECT_EQ(b->dirty_paths.size(), 120u);
  // The job is written by the scheduler tick, never on the watch's own thread.
  EXPECT_TRUE(resyncs.empty());
  manager->tick(clock->now());
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs.front()["source_bucket_key"], key);
  EXPECT_EQ(resyncs.front()["scope_path"], folder);
  EXPECT_EQ(resyncs.front()["managed_root_path"], tree.string());

  // A change during the suppression refreshes the job: at most every 30 s while changes keep
  // coming, at once when the folder has been quiet for a second.
  for (int i = 0; i < 12; ++i) {
    push(WatchEventKind::ModifyData, {write("burst/late.txt", std::to_string(i))});
    clock->advance(std::chrono::milliseconds(500));
    manager->validate_overflow_states(clock->now(), 4);
  }
  EXPECT_EQ(resyncs.size(), 1u);
  clock->advance(std::chrono::seconds(1));
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 2u);
  EXPECT_EQ(resyncs.back()["dirty_paths"].size(), 121u);
  // Once the suppression is over and every change is written, the bucket is clean again.
  clock->advance(std::chrono::seconds(301));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 2u);
  EXPECT_TRUE(manager->bucket(key)->dirty_paths.empty());
  EXPECT_FALSE(manager->bucket(key)->requires_resync);
}

// A folder copied or unpacked in is one burst: resynced once it has been quiet for a few
// seconds, not when its suppression runs out five minutes later. One that keeps changing waits.
TEST_F(WatcherDb, ABurstThatEndsIsResyncedOnceQuietAndAFolderThatKeepsChangingWaits) {
  watch();
  for (int i = 0; i < 120; ++i) push(WatchEventKind::Create, {write("copied/f" + std::to_string(i) + ".txt", "x")});
  const std::string key = std::to_string(dir_id) + "|" + (tree / "copied").string();
  const auto until = manager->bucket(key)->suppressed_until;
  ASSERT_TRUE(until);
  manager->tick(clock->now());
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_FALSE(resyncs.back().value("bring_forward", false));
  clock->advance(std::chrono::seconds(4));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 1u);
  clock->advance(std::chrono::seconds(1));
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 2u);
  EXPECT_TRUE(resyncs.back().value("bring_forward", false));
  EXPECT_EQ(resyncs.back()["suppressed_until"], clock->unix_time_secs());
  EXPECT_EQ(resyncs.back()["dirty_paths"].size(), 120u);
  EXPECT_LT(*manager->bucket(key)->suppressed_until, *until);
  // Written once: the next ticks have nothing more to write, and a later change is followed
  // path by path again.
  clock->advance(std::chrono::seconds(10));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 2u);
  push(WatchEventKind::ModifyData, {write("copied/f1.txt", "y")});
  EXPECT_EQ(manager->pending_count(), 1u);

  // A folder with a change every two seconds keeps its suppression to the end.
  for (int i = 0; i < 120; ++i) push(WatchEventKind::Create, {write("busy/f" + std::to_string(i) + ".txt", "x")});
  const std::string busy = std::to_string(dir_id) + "|" + (tree / "busy").string();
  const std::size_t before = resyncs.size();
  for (int i = 0; i < 30; ++i) {
    clock->advance(std::chrono::seconds(2));
    push(WatchEventKind::ModifyData, {write("busy/f0.txt", std::to_string(i))});
    manager->validate_overflow_states(clock->now(), 4);
  }
  ASSERT_GT(resyncs.size(), before);
  for (std::size_t i = before; i < resyncs.size(); ++i) EXPECT_FALSE(resyncs[i].value("bring_forward", false));
  EXPECT_GT(*manager->bucket(busy)->suppressed_until, clock->now());

  // A folder with a burst every 7 s: its first two bursts are followed once quiet, from the third
  // (the suppressions growing long) only after a quiet minute.
  int made = 0;
  std::vector<bool> forwarded;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 60; ++i) push(WatchEventKind::Create, {write("builds/f" + std::to_string(made++) + ".txt", "x")});
    const std::size_t from = resyncs.size();
    for (int s = 0; s < 7; ++s) {
      clock->advance(std::chrono::seconds(1));
      manager->validate_overflow_states(clock->now(), 4);
    }
    bool forward = false;
    for (std::size_t i = from; i < resyncs.size(); ++i) forward = forward || resyncs[i].value("bring_forward", false);
    forwarded.push_back(forward);
  }
  EXPECT_EQ(forwarded, (std::vector<bool>{true, true, false}));
  clock->advance(std::chrono::seconds(60));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_TRUE(resyncs.back().value("bring_forward", false));
}

struct Warnings : support::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    if (r.level == support::log::Level::Warn) lines.emplace_back(r.message);
  }
  std::vector<std::string> with(const std::string& needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(WatcherDb, AFailedSuppressionWriteIsRetriedEvery30sAndWarnsEvery300s) {
  watch();
  auto warnings = std::make_shared<Warnings>();
  support::log::install("warn", {warnings});
  const std::string key = std::to_string(dir_id) + "|" + (tree / "hot").string();
  const std::string line = "[WATCHER] Failed to record scoped subtree resync for high-churn bucket: dir_id=" +
                           std::to_string(dir_id) + ", bucket=" + key + ", error=database is locked, ";
  persist_error = "database is locked";
  for (int i = 0; i < 60; ++i) push(WatchEventKind::Create, {write("hot/f" + std::to_string(i) + ".txt", "x")});
  const auto horizon = manager->bucket(key)->suppressed_until;
  ASSERT_TRUE(horizon);
  manager->validate_overflow_states(clock->now(), 4);
  auto b = manager->bucket(key);
  EXPECT_EQ(b->requested_horizon, horizon);
  EXPECT_FALSE(b->persisted_horizon);
  EXPECT_EQ(b->last_persist_error, "database is locked");
  EXPECT_EQ(warnings->with("high-churn bucket"), std::vector<std::string>{line + "failures=1, coalesced_failures=0"});
  // Retried once 30 s have passed, silently until 300 s after the warning, which then counts the
  // failures folded into it.
  clock->advance(std::chrono::seconds(29));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 1u);
  for (int i = 0; i < 9; ++i) {
    clock->advance(std::chrono::seconds(i == 0 ? 1 : 30));
    manager->validate_overflow_states(clock->now(), 4);
  }
  EXPECT_EQ(resyncs.size(), 10u);
  EXPECT_EQ(warnings->with("high-churn bucket").size(), 1u);
  clock->advance(std::chrono::seconds(30));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(warnings->with("high-churn bucket").back(), line + "failures=11, coalesced_failures=9");
  EXPECT_TRUE(w::churn_bucket_busy(*manager->bucket(key), clock->now())) << "kept from pruning while unwritten";
  // The retry that succeeds writes the suppression's own horizon; past it the bucket is clean.
  persist_error.clear();
  clock->advance(std::chrono::seconds(30));
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 12u);
  EXPECT_EQ(resyncs.back()["dirty_paths"].size(), 60u);
  EXPECT_EQ(resyncs.back()["reason"], "unique_path_threshold");
  b = manager->bucket(key);
  EXPECT_EQ(b->persisted_horizon, horizon);
  EXPECT_EQ(b->persist_failures, 0u);
  EXPECT_FALSE(b->last_persist_error);
  EXPECT_TRUE(b->dirty_paths.empty());
  EXPECT_FALSE(b->requires_resync);
  support::log::uninstall();
}

TEST_F(WatcherDb, DiagnosticFiguresCountASuppressionThenItsProbation) {
  watch();
  EXPECT_EQ(manager->runtime_figures().buckets_total, 0u);
  for (int i = 0; i < 60; ++i) push(WatchEventKind::Create, {write("loud/f" + std::to_string(i) + ".txt", "x")});
  push(WatchEventKind::Create, {write("quiet/a.txt", "x")});
  auto f = manager->runtime_figures();
  EXPECT_EQ(f.watched_roots, 1u);
  EXPECT_EQ(f.buckets_total, 2u);
  EXPECT_EQ(f.buckets_suppressed, 1u);
  EXPECT_EQ(f.buckets_probation, 0u);
  EXPECT_EQ(f.dirty_paths, 60u);
  EXPECT_EQ(f.requires_scoped_resync, 1u);
  EXPECT_EQ(f.pending_quiet_window_tasks, 1u) << "the quiet folder's task waits in the window";
  // Past the suppression the bucket is on probation, counted there and no longer as suppressed.
  clock->advance(std::chrono::seconds(301));
  f = manager->runtime_figures();
  EXPECT_EQ(f.buckets_suppressed, 0u);
  EXPECT_EQ(f.buckets_probation, 1u);
  clock->advance(std::chrono::seconds(1800));
  EXPECT_EQ(manager->runtime_figures().buckets_probation, 0u);
}

TEST_F(WatcherDb, TheRunnerSeesABucketsChurnAndAFailedAdoptionIsKept) {
  watch();
  const std::string folder = (tree / "hot").string();
  const std::string key = std::to_string(dir_id) + "|" + folder;
  EXPECT_FALSE(manager->source_bucket_activity(dir_id, folder, std::nullopt)) << "nothing known of the folder";
  push(WatchEventKind::Create, {write("hot/a.txt", "x")});
  EXPECT_EQ(manager->source_bucket_activity(dir_id, folder, std::nullopt),
            (w::SourceBucketActivity{1, 1, 1, false, std::chrono::seconds(10)}));
  for (int i = 0; i < 60; ++i) push(WatchEventKind::Create, {write("hot/f" + std::to_string(i) + ".txt", "x")});
  auto hot = manager->source_bucket_activity(0, "", key);
  ASSERT_TRUE(hot);
  EXPECT_TRUE(hot->suppressed);
  EXPECT_EQ(hot->pending, 0u) << "the suppression took the pending tasks";
  const auto bucket = manager->bucket(key);
  EXPECT_EQ(hot->window_unique_paths, bucket->window_paths.size());
  EXPECT_EQ(hot->window_events, bucket->window_events);
  EXPECT_GT(hot->window_events, 0u);
  // Ten seconds after the window began it still counts, and says how long it still will; later only
  // the suppression shows.
  clock->advance(std::chrono::seconds(4));
  EXPECT_EQ(manager->source_bucket_activity(0, "", key)->window_left, hot->window_left - std::chrono::seconds(4));
  clock->advance(std::chrono::seconds(6));
  EXPECT_EQ(manager->source_bucket_activity(0, "", key)->window_events, hot->window_events);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(manager->source_bucket_activity(0, "", key), (w::SourceBucketActivity{0, 0, 0, true}));

  // No coordinator took the job: the write stands, the failure is kept on the bucket.
  EXPECT_EQ(manager->request_job_adoption(7).error(), "SCAN_COORDINATOR_NOT_INSTALLED");
  manager->tick(clock->now());
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(manager->bucket(key)->adoption_failures, 1u);
  EXPECT_EQ(manager->bucket(key)->last_adoption_error, "SCAN_COORDINATOR_NOT_INSTALLED");
}

TEST_F(WatcherDb, ChurnThresholdsFollowTheTable) {
  watch();
  struct Case {
    int files;
    int events_per_file;
    bool suppressed;
  } cases[] = {{1, 199, false}, {1, 200, true}, {49, 1, false}, {50, 1, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "t" + std::to_string(n++);
    for (int f = 0; f < c.files; ++f) {
      const std::string p = (tree / folder / ("f" + std::to_string(f))).string();
      for (int e = 0; e < c.events_per_file; ++e) push(WatchEventKind::ModifyData, {p});
    }
    auto b = manager->bucket(std::to_string(dir_id) + "|" + (tree / folder).string());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->suppressed_until.has_value(), c.suppressed) << c.files << "x" << c.events_per_file;
  }
}

TEST_F(WatcherDb, AKnownChurnDirectoryIsSuppressedSilently) {
  watch();
  for (int i = 0; i < 60; ++i)
    push(WatchEventKind::ModifyData, {(tree / "Docker/PG/data/base" / std::to_string(i)).string()});
  auto b = manager->bucket(std::to_string(dir_id) + "|" + (tree / "Docker/PG/data").string());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->suppressed_until.has_value());
  EXPECT_TRUE(resyncs.empty());
}

TEST_F(WatcherDb, OverflowResyncsEveryRootAndRetriesAFailedWrite) {
  watch();
  persist_error = "database is locked";
  hub.push_error({platform::WatchErrorKind::Overflow, "queue overflow", {}, 0});
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], tree.string());
  EXPECT_EQ(resyncs[0]["dirty_paths_overflow"], true);
  EXPECT_EQ(resyncs[0]["reason"], "watcher_overflow");

  clock->advance(std::chrono::seconds(29));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 1u);  // not before 30 s
  persist_error.clear();
  clock->advance(std::chrono::seconds(1));
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 2u);
  clock->advance(std::chrono::seconds(60));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(resyncs.size(), 2u);  // written once it succeeded
}

TEST_F(WatcherDb, UnwatchableDirectoriesDegradeHealthUntilTheyAreWatched) {
  watch();
  const std::string locked = (tree / "a/b").string();
  hub.push_error({platform::WatchErrorKind::AddFailed, "No space left on device", {tree.string(), locked,
                                                                                    (tree / "a/c").string()}, 28});
  EXPECT_TRUE(has_code("WATCHER_PATH_UNAVAILABLE"));
  EXPECT_EQ(ps::worker_availability().level, "degraded");
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], (tree / "a").string());
  EXPECT_EQ(resyncs[0]["dirty_paths_overflow"], false);
  // Nothing tells what changes there: walked again every five minutes while it stays unwatched.
  for (int round = 2; round <= 3; ++round) {
    clock->advance(std::chrono::seconds(299));
    manager->tick(clock->now());
    EXPECT_EQ(resyncs.size(), static_cast<std::size_t>(round - 1));
    clock->advance(std::chrono::seconds(1));
    manager->tick(clock->now());
    ASSERT_EQ(resyncs.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(resyncs.back()["scope_path"], (tree / "a").string());
    EXPECT_EQ(resyncs.back()["reason"], "watch_unavailable");
    // A walk of the scope, not the lost events' reading of every file again.
    EXPECT_EQ(resyncs.back()["dirty_paths_overflow"], false);
  }
  hub.push_error({platform::WatchErrorKind::AddsRecovered, "", {tree.string()}, 0});
  EXPECT_FALSE(has_code("WATCHER_PATH_UNAVAILABLE"));
  clock->advance(std::chrono::seconds(600));
  manager->tick(clock->now());
  EXPECT_EQ(resyncs.size(), 3u);
}

// What changed on a drive while it was unplugged from its mount point in the folder came with no
// event: the mount point is resynced once the drive is back, not the whole folder.
TEST_F(WatcherDb, ADriveMountedAgainInTheFolderIsResynced) {
  watch();
  const std::string drive = (tree / "a/drive").string();
  hub.push_error({platform::WatchErrorKind::MountReturned, "a drive is mounted here again", {tree.string(), drive}, 0});
  hub.push_error({platform::WatchErrorKind::MountReturned, "", {tree.string()}, 0});  // no mount point: nothing
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], drive);
  EXPECT_EQ(resyncs[0]["reason"], "watcher_mount_returned");
}

TEST_F(WatcherDb, AFullPendingSetCompensatesInsteadOfDropping) {
  watch();
  // Spread over folders so that no single one reaches its churn threshold.
  for (int i = 0; i < 800; ++i)
    push(WatchEventKind::Create, {(tree / ("d" + std::to_string(i / 40)) / ("f" + std::to_string(i))).string()});
  ASSERT_EQ(manager->pending_count(), 800u);
  EXPECT_TRUE(resyncs.empty());
  const std::string extra = (tree / "late/extra.txt").string();
  push(WatchEventKind::Create, {extra});
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["reason"], "pending_capacity");
  EXPECT_EQ(resyncs[0]["scope_path"], tree.string());  // one resync of the managed directory
  EXPECT_EQ(resyncs[0]["dirty_paths"][0], extra);
}

// 300 events of a burst give the warning once; the first after the window gives it again with
// the count of those it left unsaid.
void expect_once_a_window(scanwalk_test::LogCapture& capture, support::ManualClock& clock, const std::string& warning,
                          const std::string& unsaid, const std::function<void(int, int)>& burst) {
  burst(0, 300);
  EXPECT_EQ(capture.count_containing(warning), 1u);
  clock.advance(std::chrono::seconds(10));
  burst(300, 5);
  EXPECT_EQ(capture.count_containing(warning), 2u);
  EXPECT_EQ(capture.count_containing(unsaid), 1u);
}

TEST_F(WatcherDb, AFullPendingSetWarnsOnceAWindowNotOncePerEvent) {
  auto capture = std::make_shared<scanwalk_test::LogCapture>();
  support::log::install("info", {capture});
  watch();
  for (int i = 0; i < 800; ++i)
    push(WatchEventKind::Create, {(tree / ("d" + std::to_string(i / 40)) / ("f" + std::to_string(i))).string()});
  const std::string warning = "Pending quiet-window capacity reached";
  auto refuse = [&](int from, int n) {
    for (int i = from; i < from + n; ++i)
      push(WatchEventKind::Create, {(tree / ("late" + std::to_string(i % 7)) / ("x" + std::to_string(i))).string()});
  };
  expect_once_a_window(*capture, *clock, warning, "299 more paths compensated since the last warning", refuse);
  // Every refused path is still compensated.
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["dirty_paths"].size(), 305u);
  support::log::uninstall();
}

TEST_F(WatcherDb, AFolderRenameResyncsTheCommonParent) {
  watch();
  push(WatchEventKind::ModifyNameBoth, {(tree / "p/old").string(), (tree / "p/new").string()}, true);
  manager->validate_overflow_states(clock->now(), 4);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], (tree / "p").string());
}

TEST_F(WatcherDb, AFailedWatchIsRetriedFiveSecondsLater) {
  const std::string missing = (tree / "later").string();
  exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {missing});
  const int64_t later = conn().last_insert_rowid();
  hub.fail_add(missing, "WATCH_ADD_FAILED|path=" + missing);
  EXPECT_FALSE(manager->create_directory_watch(missing, later).ok());
  EXPECT_TRUE(has_code("WATCHER_PATH_UNAVAILABLE"));
  hub.clear_failure(missing);
  clock->advance(std::chrono::milliseconds(4900));
  manager->tick(clock->now());
  EXPECT_EQ(hub.watched().count(missing), 0u);
  clock->advance(std::chrono::milliseconds(100));
  manager->tick(clock->now());
  EXPECT_EQ(hub.watched().count(missing), 1u);
  EXPECT_FALSE(has_code("WATCHER_PATH_UNAVAILABLE"));
  // Watching twice is one watch; unwatching removes it.
  EXPECT_TRUE(manager->create_directory_watch(missing, later).ok());
  EXPECT_EQ(manager->watched_root_count(), 1u);
  manager->unwatch_directory(missing);
  EXPECT_EQ(manager->watched_root_count(), 0u);
}

// The health names each folder that is not (wholly) watched, a line each: a folder whose drive
// went away gave no line, and every folder then showed as not watched.
TEST_F(WatcherDb, TheHealthNamesEachFolderThatIsNotWatchedALineEach) {
  watch();
  const fs::path stick_dir = tree.parent_path() / (tree.filename().string() + "-stick");
  fs::create_directories(stick_dir);
  const std::string stick = stick_dir.string();
  exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {stick});
  ASSERT_TRUE(manager->create_directory_watch(stick, conn().last_insert_rowid()).ok());
  hub.push_error({platform::WatchErrorKind::AddFailed, "No space left on device", {tree.string(), (tree / "a/b").string()}, 28});
  hub.fail_add(stick, "WATCH_ADD_FAILED|path=" + stick);
  hub.push_error({platform::WatchErrorKind::WatchEnded, "", {stick}, 0});
  const std::string partly = "cannot watch 1 directories below " + tree.string() + ": No space left on device";
  const std::string gone = "cannot watch " + stick + ": it is gone; it is watched again once it is back";
  // In path order, whatever the order of the changes.
  EXPECT_EQ(path_detail(), stick < tree.string() ? gone + "\n" + partly : partly + "\n" + gone);
  hub.clear_failure(stick);
  clock->advance(std::chrono::seconds(5));
  manager->tick(clock->now());
  EXPECT_EQ(path_detail(), partly);
  hub.push_error({platform::WatchErrorKind::AddsRecovered, "", {tree.string()}, 0});
  EXPECT_FALSE(has_code("WATCHER_PATH_UNAVAILABLE"));
  EXPECT_EQ(path_detail(), "");
  manager->unwatch_directory(stick);
  fs::remove_all(stick_dir);
}

// Whatever changed at a managed folder's path while it had no watch came with no event.
TEST_F(WatcherDb, AManagedFolderThatWentAwayIsResyncedOnceBack) {
  const std::string root = tree.string();
  auto resyncs_for_return = [&] {
    std::lock_guard lk(mu);
    return std::count_if(resyncs.begin(), resyncs.end(), [&](const nlohmann::json& r) {
      return r["reason"] == "watcher_root_returned" && r["scope_path"] == root;
    });
  };
  auto after = [&](int seconds) {
    clock->advance(std::chrono::seconds(seconds));
    manager->tick(clock->now());
    manager->tick(clock->now());  // writes what the first asked for
  };
  watch();
  // Deleted, so its watch ends, and made again later.
  fs::remove_all(tree);
  hub.fail_add(root, "WATCH_ADD_FAILED|path=" + root);
  hub.push_error({platform::WatchErrorKind::WatchEnded, "", {root}, 0});
  EXPECT_TRUE(has_code("WATCHER_PATH_UNAVAILABLE"));
  after(5);
  EXPECT_EQ(manager->watched_root_count(), 0u);
  EXPECT_EQ(resyncs_for_return(), 0);
  fs::create_directories(tree);
  hub.clear_failure(root);
  after(5);
  EXPECT_EQ(manager->watched_root_count(), 1u);
  EXPECT_EQ(resyncs_for_return(), 1);
  EXPECT_FALSE(has_code("WATCHER_PATH_UNAVAILABLE"));

  // Moved away with another folder put at its path: the watch would follow the old folder.
  const fs::path away = tree.string() + "-away";
  fs::rename(tree, away);
  fs::create_directories(tree);
  after(5);
  EXPECT_EQ(manager->watched_root_count(), 0u);
  EXPECT_TRUE(has_code("WATCHER_PATH_UNAVAILABLE"));
  after(5);
  EXPECT_EQ(manager->watched_root_count(), 1u);
  EXPECT_EQ(resyncs_for_return(), 2);
  // Unchanged, it is left alone.
  after(5);
  after(5);
  EXPECT_EQ(resyncs_for_return(), 2);
  fs::remove_all(away);
}

// A drive mounted at the managed folder: unmounted, the bare mount point is not the drive.
class MountedManagedFolder : public WatcherDb {
 protected:
  MountedManagedFolder() { file_system = fake; }
  void SetUp() override {
    WatcherDb::SetUp();
    fake->add_dir(tree.parent_path().string(), 1);
    fake->add_dir(tree.string(), 2);
  }
  void mount(uint64_t device) {
    fake->remove(tree.string());
    fake->add_dir(tree.string(), device);
  }
  std::shared_ptr<platform::FakeFileSystem> fake = std::make_shared<platform::FakeFileSystem>();
};

TEST_F(MountedManagedFolder, ItsRowsWaitForTheDriveAndAreResyncedWhenItIsBack) {
  watch();
  hub.push_error({platform::WatchErrorKind::WatchEnded, "", {tree.string()}, 0});
  mount(1);  // unmounted: the mount point lies on its parent's file system
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::seconds(5));
    manager->tick(clock->now());
  }
  EXPECT_EQ(manager->watched_root_count(), 0u);
  EXPECT_TRUE(resyncs.empty());
  mount(3);
  clock->advance(std::chrono::seconds(5));
  manager->tick(clock->now());
  manager->tick(clock->now());
  EXPECT_EQ(manager->watched_root_count(), 1u);
  std::lock_guard lk(mu);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["reason"], "watcher_root_returned");
}

// A btrfs subvolume has a device of its own without being a mount: a managed folder that is one,
// deleted and made again as a plain folder, is watched again, not waited for as a drive.
TEST_F(MountedManagedFolder, ASubvolumeIsNoMountPointToWaitFor) {
  fake->remove(tree.string());
  fake->add_dir(tree.string(), 2, /*mount_root=*/false);
  watch();
  hub.push_error({platform::WatchErrorKind::WatchEnded, "", {tree.string()}, 0});
  mount(1);
  for (int i = 0; i < 3 && manager->watched_root_count() == 0; ++i) {
    clock->advance(std::chrono::seconds(5));
    manager->tick(clock->now());
  }
  EXPECT_EQ(manager->watched_root_count(), 1u);
}

}  // namespace watcher_test

namespace watcher_test {

TEST_F(WatcherDb, KindsThatChangeNoContentAreCountedAndQueueNothing) {
  watch();
  const std::string a = write("a.txt", "a");
  using C = w::IgnoredEventCounts;
  struct Case {
    WatchEventKind kind;
    std::vector<std::string> paths;
    C counts;   // after this event, cumulative
    size_t pending;
  };
  const std::string b = (tree / "b.txt").string(), c = (tree / "c.txt").string();
  const std::vector<Case> cases = {
      {WatchEventKind::Access, {a}, {1, 0, 0, 0}, 0},
      {WatchEventKind::Other, {a}, {1, 1, 0, 0}, 0},
      {WatchEventKind::ModifyOther, {a}, {1, 2, 0, 0}, 0},
      {WatchEventKind::ModifyMetadataAccessTime, {a}, {1, 2, 1, 0}, 0},
      {WatchEventKind::ModifyMetadataPermissions, {a}, {1, 2, 1, 0}, 0},  // dropped, not counted
      {WatchEventKind::ModifyNameBoth, {}, {1, 2, 1, 1}, 0},
      {WatchEventKind::ModifyNameBoth, {a, b, c}, {1, 2, 1, 4}, 3},  // every path looked at
      {WatchEventKind::ModifyNameBoth, {a, b}, {1, 2, 1, 4}, 3},     // a paired rename is no loss
  };
  for (const auto& k : cases) {
    push(k.kind, k.paths);
    EXPECT_EQ(manager->ignored_event_counts(), k.counts) << platform::watch_event_kind_name(k.kind);
    EXPECT_EQ(manager->pending_count(), k.pending) << platform::watch_event_kind_name(k.kind);
  }
}

class TwoManagedFolders : public WatcherDb {
 protected:
  void SetUp() override {
    WatcherDb::SetUp();
    other = fs::path(tree.string() + "-other");
    fs::create_directories(other);
    exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {other.string()});
    other_id = conn().last_insert_rowid();
    watch();
    ASSERT_TRUE(manager->create_directory_watch(other.string(), other_id).ok());
    manager->tick(clock->now());
    std::lock_guard lk(mu);
    resyncs.clear();
  }
  void TearDown() override {
    WatcherDb::TearDown();
    fs::remove_all(other);
  }
  fs::path other;
  int64_t other_id = 0;
};

// A folder moved between managed folders: the resync of one root sees only the side in it.
TEST_F(TwoManagedFolders, AFolderMovedToAnotherManagedFolderLeavesNoRowsBehind) {
  const std::string a = write("proj/a.txt", "a"), b = write("proj/deep/b.txt", "b");
  for (const auto& p : {a, b}) push(WatchEventKind::Create, {p});
  settle();
  ASSERT_GT(row_id(a), 0);
  ASSERT_GT(row_id(b), 0);
  fs::rename(tree / "proj", other / "proj");
  push(WatchEventKind::ModifyNameBoth, {(tree / "proj").string(), (other / "proj").string()}, true);
  settle();
  EXPECT_GT(row_id(a, "deleted"), 0);
  EXPECT_GT(row_id(b, "deleted"), 0);
  manager->validate_overflow_states(clock->now(), 4);
  std::lock_guard lk(mu);
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0]["scope_path"], (other / "proj").string());
  EXPECT_EQ(resyncs[0]["managed_root_path"], other.string());
}

// A second managed directory whose busy buckets fill the table.
class FullBucketTable : public TwoManagedFolders {
 protected:
  // `pending_root`'s folders take the 800 pending tasks; renamed folders of the other directory
  // make up the rest of the 1024 buckets, each waiting for its resync and so never pruned.
  void fill(const fs::path& pending_root) {
    for (int i = 0; i < 800; ++i)
      push(WatchEventKind::Create, {(pending_root / ("d" + std::to_string(i / 40)) / ("f" + std::to_string(i))).string()});
    ASSERT_EQ(manager->pending_count(), 800u);
    for (int i = 0; manager->runtime_figures().buckets_total < 1024; ++i) {
      const fs::path d = other / ("r" + std::to_string(i));
      push(WatchEventKind::ModifyNameBoth, {(d / "x").string(), (d / "y").string()}, true);
    }
    clock->advance(std::chrono::seconds(11));  // past every window: only pending or busy buckets stay
  }
};

TEST_F(FullBucketTable, ACompensationNoBucketCanHoldBecomesTheDirectorysOverflowState) {
  fill(other);
  persist_error = "database is locked";
  const std::string extra = (tree / "new/extra.txt").string();
  push(WatchEventKind::Create, {extra});  // no bucket for it, and the pending set is full
  EXPECT_EQ(manager->runtime_figures().buckets_total, 1024u);
  ASSERT_TRUE(manager->overflow_state(dir_id));
  // The scheduler's first attempt fails: kept, and tried again 30 s later with the whole root.
  EXPECT_GE(manager->validate_overflow_states(clock->now(), 4), 1u);
  ASSERT_FALSE(resyncs.empty());
  const auto first = resyncs.front();
  EXPECT_EQ(first["source_bucket_key"], "__watcher_overflow__|" + std::to_string(dir_id));
  EXPECT_EQ(first["scope_path"], tree.string());
  EXPECT_EQ(first["managed_root_path"], tree.string());
  EXPECT_EQ(first["dirty_paths_overflow"], true);
  EXPECT_EQ(first["reason"], "pending_capacity");
  auto st = manager->overflow_state(dir_id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->attempts, 1u);
  EXPECT_EQ(st->last_error, "database is locked");

  persist_error.clear();
  auto written = [&] {
    std::lock_guard lk(mu);
    return std::count_if(resyncs.begin(), resyncs.end(), [&](const nlohmann::json& r) {
      return r["source_bucket_key"] == first["source_bucket_key"];
    });
  };
  clock->advance(std::chrono::seconds(29));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(written(), 1);
  clock->advance(std::chrono::seconds(1));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(written(), 2);
  EXPECT_FALSE(manager->overflow_state(dir_id));
  clock->advance(std::chrono::seconds(60));
  manager->validate_overflow_states(clock->now(), 4);
  EXPECT_EQ(written(), 2);
}

TEST_F(FullBucketTable, AFullTableWarnsOnceAWindowNotOncePerEvent) {
  auto capture = std::make_shared<scanwalk_test::LogCapture>();
  support::log::install("info", {capture});
  fill(tree);
  const std::string warning = "High churn bucket cap reached; skipping new bucket";
  auto burst = [&](int from, int n) {
    for (int i = from; i < from + n; ++i)
      push(WatchEventKind::Create, {(tree / ("new" + std::to_string(i)) / "f.txt").string()});
  };
  expect_once_a_window(*capture, *clock, warning, "299 more events left out of churn tracking since the last warning",
                       burst);
  EXPECT_EQ(manager->runtime_figures().buckets_total, 1024u);
  support::log::uninstall();
}

TEST_F(FullBucketTable, AFullTableWidensOneOfTheDirectorysOwnBucketsToItsRoot) {
  fill(tree);  // the managed directory's 20 folders hold pending tasks
  const std::string extra = (tree / "new/extra.txt").string();
  push(WatchEventKind::Create, {extra});
  EXPECT_EQ(manager->runtime_figures().buckets_total, 1024u);
  EXPECT_FALSE(manager->overflow_state(dir_id));
  while (manager->validate_overflow_states(clock->now(), 4) > 0) clock->advance(std::chrono::seconds(1));
  std::vector<nlohmann::json> mine;
  for (const auto& r : resyncs)
    if (r["dir_id"] == dir_id) mine.push_back(r);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["scope_path"], tree.string());
  EXPECT_EQ(mine[0]["dirty_paths_overflow"], true);
  EXPECT_EQ(mine[0]["reason"], "pending_capacity");
  EXPECT_EQ(mine[0]["dirty_paths"], nlohmann::json::array({extra}));
}

}  // namespace watcher_test
