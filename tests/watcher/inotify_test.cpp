// The inotify facility on a real tree: events of new folders, paired renames, moved watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dir_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;

class Recorder {
 public:
  DirWatchHandler handler() {
    return {[this](WatchEvent e) {
              // The test sets the hook while the watcher's thread delivers: read it under the lock.
              std::function<void(const WatchEvent&)> hook;
              {
                std::lock_guard lk(mu);
                hook = before;
              }
              if (hook) hook(e);
              std::lock_guard lk(mu);
              events.push_back(std::move(e));
              cv.notify_all();
            },
            [this](WatchError e) {
              std::lock_guard lk(mu);
              errors.push_back(std::move(e));
              cv.notify_all();
            }};
  }
  bool wait_for(WatchEventKind k, const std::string& last_path) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (const auto& e : events)
        if (e.kind == k && !e.paths.empty() && e.paths.back() == last_path) return true;
      return false;
    });
  }
  bool wait_for_error(WatchErrorKind k) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(15), [&] {
      return std::any_of(errors.begin(), errors.end(), [&](const WatchError& e) { return e.kind == k; });
    });
  }
  void set_before(std::function<void(const WatchEvent&)> f) {
    std::lock_guard lk(mu);
    before = std::move(f);
  }
  std::function<void(const WatchEvent&)> before;  // runs on the reader's thread, unlocked; under mu
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  std::vector<WatchError> errors;
};

class InotifyTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx-inotify-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "a");
    auto w = create_linux_dir_watcher(rec.handler());
    ASSERT_TRUE(w.ok()) << w.error();
    watcher = std::move(w).value();
    auto added = watcher->add_watch(dir.string(), true);
    ASSERT_TRUE(added.ok()) << added.error();
  }
  void TearDown() override {
    watcher.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  Recorder rec;
  std::unique_ptr<DirWatcher> watcher;
};

TEST_F(InotifyTree, FilesOfANewFolderAreReportedEvenWhenWrittenBeforeItsWatch) {
  EXPECT_EQ(watcher->watched_directory_count(), 2u);
  fs::create_directories(dir / "n/m");
  std::ofstream(dir / "n/m/early.txt") << "x";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "n/m/early.txt").string()));
  std::ofstream(dir / "n/m/late.txt") << "y";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "n/m/late.txt").string()));
  EXPECT_EQ(watcher->watched_directory_count(), 4u);
}

TEST_F(InotifyTree, RenamesArePairedAndAMovedFolderKeepsReporting) {
  std::ofstream(dir / "a/f.txt") << "x";
  ASSERT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "a/f.txt").string()));
  fs::rename(dir / "a/f.txt", dir / "a/g.txt");
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyNameBoth, (dir / "a/g.txt").string()));
  {
    std::lock_guard lk(rec.mu);
    const auto& e = rec.events.back();
    ASSERT_EQ(e.paths.size(), 2u);
    EXPECT_EQ(e.paths[0], (dir / "a/f.txt").string());
  }
  fs::rename(dir / "a", dir / "b");
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyNameBoth, (dir / "b").string()));
  std::ofstream(dir / "b/h.txt") << "x";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "b/h.txt").string()));
  fs::remove(dir / "b/h.txt");
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Remove, (dir / "b/h.txt").string()));
}

// A rename whose first half is the last event of one read and whose second half begins the next
// is still one move. The reader is held while exactly one buffer's worth of events queues up:
// 2,047 attribute changes and the rename's first half, 32 bytes each (short names).
TEST_F(InotifyTree, ARenameSplitAcrossTwoReadsIsStillPaired) {
  for (const char* n : {"f1", "f2", "r1"}) std::ofstream(dir / n) << "x";
  ASSERT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "r1").string()));
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  rec.set_before([&, go](const WatchEvent& e) {
    if (e.kind == WatchEventKind::Create && e.paths.back() == (dir / "blk").string()) {
      entered.set_value();
      go.wait();
    }
  });
  fs::create_directory(dir / "blk");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Consecutive identical events are merged by the kernel: the two files take turns.
  for (int i = 0; i < 2047; ++i)
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / (i % 2 ? "f2" : "f1")).c_str(), nullptr, 0), 0);
  fs::rename(dir / "r1", dir / "r2");
  release.set_value();
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyNameBoth, (dir / "r2").string()));
  {
    std::lock_guard lk(rec.mu);
    for (const auto& e : rec.events)
      EXPECT_FALSE(e.kind == WatchEventKind::ModifyNameFrom || e.kind == WatchEventKind::ModifyNameTo)
          << watch_event_kind_name(e.kind) << " " << e.paths.back();
  }
  // A move out of the tree has no second half: it is reported after its short wait.
  const fs::path outside = dir.string() + "-outside";
  fs::rename(dir / "r2", outside);
  EXPECT_TRUE(rec.wait_for(WatchEventKind::ModifyNameFrom, (dir / "r2").string()));
  fs::remove(outside);
}

// Each write(2) is an inotify event of its own; a large file copied in thousands of writes must
// not read as a folder in churn, nor a file appended to many times, and a write held back is
// still reported, closed or not.
TEST_F(InotifyTree, AFileWrittenInManyWritesIsReportedAFewTimesAndAfterItsLastWrite) {
  auto data_events = [&](const fs::path& p) {
    std::lock_guard lk(rec.mu);
    int n = 0;
    for (const auto& e : rec.events) n += e.kind == WatchEventKind::ModifyData && e.paths.back() == p.string();
    return n;
  };
  const fs::path big = dir / "big.bin";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), 4096);
  ::close(fd);
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyData, big.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int copied = data_events(big);
  EXPECT_GE(copied, 2);  // the first write and the close
  EXPECT_LE(copied, 6);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.events.back().kind, WatchEventKind::ModifyData);
  }

  // A file saved: the close that ends its write is reported at once, not held for the second (the
  // held one would come a second after the write at the earliest).
  const fs::path saved = dir / "saved.txt";
  std::ofstream(saved) << "saved";
  const auto saved_at = std::chrono::steady_clock::now();
  while (data_events(saved) < 2 && std::chrono::steady_clock::now() - saved_at < std::chrono::milliseconds(900))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(data_events(saved), 2);

  // Appended to and closed again and again, as a log written by a script is.
  const fs::path appended = dir / "appended.txt";
  for (int i = 0; i < 30; ++i) {
    std::ofstream(appended, std::ios::app) << "line " << i << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GE(data_events(appended), 2);
  EXPECT_LE(data_events(appended), 6);

  // Kept open, as a log is: the second write comes within the first's second and is reported
  // after it without a close.
  const fs::path open_file = dir / "open.log";
  fd = ::open(open_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "a", 1), 1);
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyData, open_file.string()));
  ASSERT_EQ(::write(fd, "b", 1), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (data_events(open_file) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(data_events(open_file), 2);
  // A folder moved after a held write of a file in it: the write is reported first, under the
  // path it had.
  const fs::path in_folder = dir / "a/inner.txt";
  std::ofstream(in_folder) << "one";
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyData, in_folder.string()));
  std::ofstream(in_folder, std::ios::app) << "two";
  fs::rename(dir / "a", dir / "moved");
  ASSERT_TRUE(rec.wait_for(WatchEventKind::ModifyNameBoth, (dir / "moved").string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lk(rec.mu);
    size_t moved = 0, last_write = 0;
    for (size_t i = 0; i < rec.events.size(); ++i) {
      const auto& e = rec.events[i];
      if (e.kind == WatchEventKind::ModifyNameBoth && e.paths.back() == (dir / "moved").string()) moved = i;
      if (e.kind == WatchEventKind::ModifyData && e.paths.back() == in_folder.string()) last_write = i;
    }
    EXPECT_LT(last_write, moved);
  }
  EXPECT_GE(data_events(in_folder), 2);

  // A removal after held writes still comes last.
  ASSERT_EQ(::write(fd, "c", 1), 1);
  ASSERT_EQ(::write(fd, "d", 1), 1);
  fs::remove(open_file);
  ASSERT_TRUE(rec.wait_for(WatchEventKind::Remove, open_file.string()));
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lk(rec.mu);
    const auto last = std::find_if(rec.events.rbegin(), rec.events.rend(),
                                   [&](const WatchEvent& e) { return e.paths.back() == open_file.string(); });
    ASSERT_NE(last, rec.events.rend());
    EXPECT_EQ(last->kind, WatchEventKind::Remove);
  }
}

TEST_F(InotifyTree, AMissingRootFailsAndRemovingAWatchStopsItsEvents) {
  EXPECT_FALSE(watcher->add_watch((dir / "absent").string(), true).ok());
  ASSERT_TRUE(watcher->remove_watch(dir.string()).ok());
  EXPECT_EQ(watcher->watched_directory_count(), 0u);
}

// Folders holding only files are watched without being listed: every folder still has its watch,
// and what lands in any of them, right after the add or in a folder made later, is reported.
TEST(InotifyWholeTree, EveryFolderIsWatchedWhetherOrNotItHoldsFolders) {
  const fs::path dir = fs::temp_directory_path() / ("vx-inotify-tree-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Folders with no, one and several subfolders, a chain, and files beside them.
  for (const char* d : {"leaf", "one/only", "deep/x/y/z", "many/s0", "many/s1", "many/s2"}) {
    fs::create_directories(dir / d);
    for (int i = 0; i < 3; ++i) std::ofstream(dir / d / ("f" + std::to_string(i))) << "x";
  }
  std::ofstream(dir / "one/beside") << "x";
  Recorder rec;
  auto w = create_linux_dir_watcher(rec.handler());
  ASSERT_TRUE(w.ok()) << w.error();
  auto watcher = std::move(w).value();
  ASSERT_TRUE(watcher->add_watch(dir.string(), true).ok());
  EXPECT_EQ(watcher->watched_directory_count(), 12u);
  for (const char* f : {"one/only/new.txt", "deep/x/y/z/new.txt", "many/s2/new.txt", "leaf/new.txt"}) {
    std::ofstream(dir / f) << "y";
    EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / f).string())) << f;
  }
  fs::create_directories(dir / "leaf/later");
  std::ofstream(dir / "leaf/later/late.txt") << "z";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (dir / "leaf/later/late.txt").string()));
  EXPECT_EQ(watcher->watched_directory_count(), 13u);
  watcher.reset();
  fs::remove_all(dir);
}

// A drive unplugged from its mount point below a root ends the watches of its folders; mounted
// there again, it is watched again and reported, so that what changed on it meanwhile is looked at.
TEST(InotifyMount, ADriveMountedAgainBelowARootIsWatchedAgainAndReported) {
  const fs::path dir = fs::temp_directory_path() / ("vx-inotify-mount-" + std::to_string(::getpid()));
  const fs::path drive = dir / "drive";
  fs::remove_all(dir);
  fs::create_directories(drive);
  auto mount_drive = [&] { return ::mount("vx-drive", drive.c_str(), "tmpfs", 0, "size=1m") == 0; };
  if (!mount_drive()) {
    const int e = errno;
    fs::remove_all(dir);
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(e);
  }
  fs::create_directories(drive / "sub");
  Recorder rec;
  auto w = create_linux_dir_watcher(rec.handler());
  ASSERT_TRUE(w.ok()) << w.error();
  auto watcher = std::move(w).value();
  ASSERT_TRUE(watcher->add_watch(dir.string(), true).ok());
  EXPECT_EQ(watcher->watched_directory_count(), 3u);
  std::ofstream(drive / "sub/before.txt") << "x";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (drive / "sub/before.txt").string()));
  ASSERT_EQ(::umount(drive.c_str()), 0);
  // Its folders' watches end once the reader has taken the unmount's events.
  for (int i = 0; i < 500 && watcher->watched_directory_count() != 1u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(watcher->watched_directory_count(), 1u);
  ASSERT_TRUE(mount_drive());
  fs::create_directories(drive / "sub");
  ASSERT_TRUE(rec.wait_for_error(WatchErrorKind::MountReturned));
  {
    std::lock_guard lk(rec.mu);
    auto e = std::find_if(rec.errors.begin(), rec.errors.end(),
                          [](const WatchError& x) { return x.kind == WatchErrorKind::MountReturned; });
    EXPECT_EQ(e->paths, (std::vector<std::string>{dir.string(), drive.string()}));
  }
  std::ofstream(drive / "sub/after.txt") << "y";
  EXPECT_TRUE(rec.wait_for(WatchEventKind::Create, (drive / "sub/after.txt").string()));
  watcher.reset();
  ::umount(drive.c_str());
  fs::remove_all(dir);
}

// A folder the program may not read holds nothing it could list or index: no gap in the watch to
// report (a drive's root-owned lost+found kept the health degraded for good), yet once it can be
// read it is watched and what it already holds is reported. Root reads every folder: the watcher
// runs in a child that gave up root first, and its exit code names the first check that failed.
TEST(InotifyAccess, AFolderThatCannotBeReadIsNoFailureAndIsWatchedOnceItCanBe) {
  const fs::path dir = fs::temp_directory_path() / ("vx-inotify-access-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "locked");
  fs::create_directories(dir / "later/inner");
  std::ofstream(dir / "later/inner/kept.txt") << "x";
  fs::permissions(dir / "locked", fs::perms::owner_all);  // root's own
  ASSERT_EQ(::chown((dir / "later").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "later/inner").c_str(), 65534, 65534), 0);
  fs::permissions(dir / "later", fs::perms::none);  // its owner's, shut for now
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    Recorder rec;
    auto w = create_linux_dir_watcher(rec.handler());
    if (!w.ok()) ::_exit(11);
    auto watcher = std::move(w).value();
    if (!watcher->add_watch(dir.string(), true).ok()) ::_exit(12);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lk(rec.mu);
      if (!rec.errors.empty()) ::_exit(13);  // the shut folders were reported as not watched
    }
    if (::chmod((dir / "later").c_str(), 0755) != 0) ::_exit(14);
    // Watched at the next retry, and its file reported.
    std::unique_lock lk(rec.mu);
    const auto kept = (dir / "later/inner/kept.txt").string();
    const bool seen = rec.cv.wait_for(lk, std::chrono::seconds(15), [&] {
      return std::any_of(rec.events.begin(), rec.events.end(), [&](const WatchEvent& e) {
        return e.kind == WatchEventKind::Create && !e.paths.empty() && e.paths.back() == kept;
      });
    });
    if (!seen) ::_exit(15);
    if (!rec.errors.empty()) ::_exit(16);
    lk.unlock();
    std::ofstream(dir / "later/inner/new.txt") << "y";
    if (!rec.wait_for(WatchEventKind::Create, (dir / "later/inner/new.txt").string())) ::_exit(17);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove_all(dir);
}

}  // namespace

// ENOSPC from inotify_add_watch is the watch limit, named with its value (the machine's limit is
// shared and left alone: the text is checked, not provoked).
TEST(InotifyLimit, AFullWatchTableIsNamedAsTheWatchLimit) {
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  std::string limit;
  ASSERT_TRUE(bool(f >> limit));
  EXPECT_EQ(inotify_watch_error_text(ENOSPC), "inotify watch limit reached (fs.inotify.max_user_watches = " + limit + ")");
  EXPECT_EQ(inotify_watch_error_text(EACCES), std::strerror(EACCES));
}
