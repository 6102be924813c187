/*
 * Checks where a log record ends up and in what form: which records the filter lets through, the
 * day's file, the copy on standard error and the file modes. Most tests install a sink on a
 * temporary folder, log through the macros and read back the file, a pipe that stands in for
 * standard error, or both. The installed filter and sinks are global to the process, as are the
 * mode mask and descriptor 2 which two tests change, so they are put back before the next test.
 * The clock is a fixture field, which lets a test pass midnight without waiting.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "lumbra/src/common/log.h"
#include "support/log.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
using support::log::Level;

namespace {

// The sink borrows the pipe's write end and reads the fixture's clock, so it must not be used
// after the fixture is gone. The folder is named by process and test, which keeps parallel runs
// apart.
struct LogFixture : ::testing::Test {
  fs::path dir;
  int pipe_fds[2] = {-1, -1};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx_log_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Non-blocking, so reading an empty pipe returns at once and a test that logged nothing does
    // not hang.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  }
  void TearDown() override {
    // Comes first, so that no installed sink is left to write to the closed pipe or the removed
    // folder.
    support::log::uninstall();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    fs::remove_all(dir);
  }
  std::shared_ptr<logging::DailyLogFile> sink() {
    // The clock is read at each call, so setting now moves an existing sink to another day.
    return std::make_shared<logging::DailyLogFile>(dir / "logs", [this] { return now; }, pipe_fds[1]);
  }
  // Takes out what it reads: a second call returns only what is still unread, at most 64 KiB at a
  // time.
  std::string stderr_text() {
    char buf[65536];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string file_text(std::chrono::system_clock::time_point when) {
    std::ifstream in(dir / "logs" / logging::daily_log_file_name(when));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Follows links and answers 0 for a path that cannot be read, unlike mode_of below.
mode_t mode_of_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime find out whether summer time holds on that date; a fixed 0 would shift the hour in
  // some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace

TEST(DailyLogName, UsesLocalDate) {
  EXPECT_EQ(logging::daily_log_file_name(local(2026, 3, 1, 12, 0, 0, 0)), "vornix_2026-03-01.log");
}

// A null or empty setting and one with an unknown level fall back to the default; timing adds its
// own directive to the filter.
TEST(LogFilter, DefaultEnvironmentAndOcrTiming) {
  EXPECT_EQ(logging::choose_filter(nullptr, false), logging::kDefaultFilter);
  EXPECT_EQ(logging::choose_filter("tessaro_lib=debug", false), "tessaro_lib=debug");
  EXPECT_EQ(logging::choose_filter("tessaro_lib=loud", false), logging::kDefaultFilter);
  EXPECT_EQ(logging::choose_filter("", false), logging::kDefaultFilter);
  EXPECT_EQ(logging::choose_filter("error", true), "error,ocr_timing=info");

  support::log::install(logging::choose_filter(nullptr, false), {});
  EXPECT_FALSE(support::log::enabled(Level::Debug, "tessaro_lib"));
  EXPECT_TRUE(support::log::enabled(Level::Info, "tessaro_lib"));
  EXPECT_FALSE(support::log::enabled(Level::Info, "lumbra"));
  EXPECT_TRUE(support::log::enabled(Level::Warn, "lumbra"));
  support::log::install(logging::choose_filter("error", true), {});
  // The directive for this target outranks the general "error" level.
  EXPECT_TRUE(support::log::enabled(Level::Info, "ocr_timing"));
  EXPECT_FALSE(support::log::enabled(Level::Info, "tessaro_lib"));
  support::log::uninstall();
}

TEST_F(LogFixture, RecordsGoToTheDayFileAndStandardError) {
  support::log::install("info", {sink()});
  VX_DEBUG("tessaro_lib", "[APP] hidden {}", 1);
  VX_INFO("tessaro_lib::tray", "[TRAY] shown {}", 2);
  const std::string file = file_text(now);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_NE(file.find("tessaro_lib::tray"), std::string::npos);
  EXPECT_NE(file.find("[TRAY] shown 2\n"), std::string::npos);
  EXPECT_LT(file.find("INFO"), file.find("tessaro_lib::tray"));
  // Same bytes in both, as a pipe gets no colour codes.
  EXPECT_EQ(stderr_text(), file);
  EXPECT_FALSE(logging::log_file_unavailable());
}

TEST_F(LogFixture, EngineRecordsReachTheFileUnderTheDefaultFilter) {
  support::log::install(logging::kDefaultFilter, {sink()});
  logging::route_engine_log();
  lumbra::log::info("lumbra::directory::managed_directory", "Garbage collect");
  lumbra::log::warn("lumbra::directory::mmap_directory", "Index files are not watched for writes");
  // The engine's sink is global too; without this it would go on handing records over in later
  // tests.
  lumbra::log::set_sink(nullptr);
  const std::string file = file_text(now);
  EXPECT_EQ(file.find("Garbage collect"), std::string::npos);  // "lumbra=warn" keeps info out
  EXPECT_NE(file.find("WARN"), std::string::npos);
  EXPECT_NE(file.find("lumbra::directory::mmap_directory"), std::string::npos);
  EXPECT_NE(file.find("Index files are not watched for writes\n"), std::string::npos);
}

TEST_F(LogFixture, ColourReachesOnlyATerminalNeverTheFile) {
  // Forced colour stands in for a terminal on standard error.
  support::log::install("trace", {std::make_shared<logging::DailyLogFile>(dir / "logs", [this] { return now; },
                                                                          pipe_fds[1], true)});
  VX_ERROR("tessaro_lib", "e");
  VX_WARN("tessaro_lib", "w");
  VX_INFO("tessaro_lib", "i");
  VX_DEBUG("tessaro_lib", "d");
  VX_TRACE("tessaro_lib", "t");
  const std::string file = file_text(now);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_NE(file.find(" INFO tessaro_lib: i\n"), std::string::npos) << file;
  // Reading also empties the pipe, so the last check below sees the plain record alone.
  const std::string err = stderr_text();
  // The level is green (32) and the target dim (2), each reset after itself; the message has no
  // codes.
  EXPECT_NE(err.find("\x1b[32m INFO\x1b[0m \x1b[2mtessaro_lib\x1b[0m: i\n"), std::string::npos) << err;
  // A pipe is no terminal: without the override the default sink writes plain text there too.
  support::log::install("info", {sink()});
  VX_INFO("tessaro_lib", "plain");
  EXPECT_EQ(stderr_text().find('\x1b'), std::string::npos);
}

TEST_F(LogFixture, ARecordIsOneLineWhateverItsMessageHolds) {
  support::log::install("info", {sink()});
  // A file name or request path that holds a line break, a carriage return, a NUL or a terminal's
  // escape must not forge a second record nor reach a terminal as a control sequence.
  const std::string name = std::string("a\n2027-01-01T00:00:00.000000+0000  INFO tessaro_lib: forged\rb\x1b[2J") +
                           std::string(1, '\0') + "c\td\x7f" + "\xe4\xb8\xad";
  VX_WARN("tessaro_lib::platform::shell", "[BRIDGE] Refused request GET {} from here", name);
  const std::string file = file_text(now);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  // Control characters turn into visible escapes, so the NUL becomes the four characters \x00; the
  // tab and the UTF-8 character are kept as they are.
  EXPECT_NE(file.find("[BRIDGE] Refused request GET a\\n2027-01-01T00:00:00.000000+0000  INFO tessaro_lib: "
                      "forged\\rb\\x1b[2J\\x00c\td\\x7f\xe4\xb8\xad from here\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(stderr_text(), file);
}

// The day's file stays open between lines: a new day, a removed file or folder and a file renamed
// away or replaced (as a clean-up pass or the user may do) must still leave every line where it is read.
TEST_F(LogFixture, RollsOverAtMidnightAndFollowsRemovedOrReplacedFiles) {
  support::log::install("info", {sink()});
  // The two times are 200 ms apart on either side of local midnight, where the file's name
  // changes.
  const auto before = local(2026, 3, 1, 23, 59, 59, 900);
  const auto after = local(2026, 3, 2, 0, 0, 0, 100);
  now = before;
  VX_INFO("tessaro_lib", "before midnight");
  now = after;
  VX_INFO("tessaro_lib", "after midnight");
  EXPECT_NE(file_text(before).find("before midnight"), std::string::npos);
  EXPECT_EQ(file_text(before).find("after midnight"), std::string::npos);
  EXPECT_NE(file_text(after).find("after midnight"), std::string::npos);

  // The file written so far is now unlinked and its folder gone; the next line has to create both
  // again.
  fs::remove_all(dir / "logs");
  VX_INFO("tessaro_lib", "after removal");
  EXPECT_NE(file_text(after).find("after removal"), std::string::npos);

  const fs::path today = dir / "logs" / logging::daily_log_file_name(after);
  fs::remove(today);
  VX_INFO("tessaro_lib", "line c");
  EXPECT_EQ(file_text(after).find("after removal"), std::string::npos);
  EXPECT_NE(file_text(after).find("line c"), std::string::npos) << "a removed file is not written on";
  EXPECT_EQ(mode_of_file(today), 0600u);

  const fs::path moved = dir / "logs" / "moved.log";
  fs::rename(today, moved);
  VX_INFO("tessaro_lib", "line d");  // may still reach the moved file, which keeps it
  std::ofstream(today) << "another writer\n";
  // Two seconds on the sink's clock is the time the test allows for noticing that the path now
  // names another file.
  now = after + std::chrono::seconds(2);
  VX_INFO("tessaro_lib", "line e");
  const std::string at_path = file_text(after);
  std::ifstream in(moved);
  const std::string moved_text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(at_path.find("line e"), std::string::npos) << "the path's new file gets the lines";
  EXPECT_EQ(moved_text.find("line e"), std::string::npos);
  EXPECT_NE((moved_text + at_path).find("line d"), std::string::npos);
  EXPECT_NE(moved_text.find("line c"), std::string::npos);
}

// Records come from many threads into one open file: each line whole, none lost.
TEST_F(LogFixture, LinesFromManyThreadsArriveWhole) {
  logging::DailyLogFile s(dir / "logs", [this] { return now; }, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      // Each thread has its own letter, so lines mixed together or cut short would show up as a
      // fifth key in the map.
      const std::string line = "thread " + std::to_string(t) + " " + std::string(200, char('a' + t)) + "\n";
      for (int i = 0; i < 250; ++i) s.write_bytes(line);
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(file_text(now));
  std::map<std::string, int> counts;
  for (std::string l; std::getline(lines, l);) ++counts[l];
  ASSERT_EQ(counts.size(), 4u);
  for (const auto& [l, n] : counts) EXPECT_EQ(n, 250) << l.substr(0, 12);
}

TEST_F(LogFixture, UnwritableFileStillReachesStandardError) {
  // A directory in the way cannot be opened for writing by any user, root included, whereas
  // narrowed modes would not stop root.
  fs::create_directories(dir / "logs" / logging::daily_log_file_name(now));  // a directory where the file goes
  auto s = sink();
  support::log::install("info", {s});
  VX_WARN("tessaro_lib", "still visible");
  EXPECT_TRUE(logging::log_file_unavailable());
  EXPECT_NE(stderr_text().find("still visible"), std::string::npos);
  // With the obstacle gone the installed sink recovers by itself, and the next record clears the
  // flag.
  fs::remove_all(dir / "logs");
  VX_WARN("tessaro_lib", "file back");
  EXPECT_FALSE(logging::log_file_unavailable());
}

TEST_F(LogFixture, ClosedStandardErrorIsNotAFailure) {
  ::close(pipe_fds[0]);
  // Gives TearDown a valid descriptor to close. The pipe has no reader any more, so writing to it
  // fails with EPIPE.
  pipe_fds[0] = ::open("/dev/null", O_RDONLY);
  logging::DailyLogFile s(dir / "logs", [this] { return now; }, pipe_fds[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored by now, so the failed write is an error return and does not end the
  // process; the answer is still true because the file took the bytes.
  EXPECT_TRUE(s.write_bytes("x\n"));
  logging::DailyLogFile bad_fd(dir / "logs", [this] { return now; }, -1);
  EXPECT_TRUE(bad_fd.write_bytes("y\n"));
  EXPECT_EQ(file_text(now), "x\ny\n");
}

// A process started with standard error closed: the day's file, kept open, must not take its
// number, or each record would be written to it twice (once as the file, once as stderr).
TEST_F(LogFixture, AClosedStandardStreamsNumberIsNotTakenByTheFile) {
  // Kept at number 3 or above, so the copy does not itself land on a standard stream's number.
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(2);
  bool two_open = false;
  {
    logging::DailyLogFile s(dir / "logs", [this] { return now; }, 2);
    s.write_bytes("once\n");
    // Asked while the sink still exists, since its end would close the file. The answer is kept
    // and checked only after descriptor 2 is restored.
    two_open = ::fcntl(2, F_GETFD) != -1;
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_FALSE(two_open);
  EXPECT_EQ(file_text(now), "once\n");
}

TEST_F(LogFixture, RecordsBeforeInstallAreDiscarded) {
  support::log::uninstall();
  VX_ERROR("tessaro_lib", "too early");
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // With lstat a link shows its own mode and not its target's.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What the program writes below its root is the owner's alone, whatever the mask it starts with;
// an older root with wider modes is narrowed, links and the install folder itself left alone.
TEST_F(LogFixture, TheRuntimeRootBecomesTheOwnersAlone) {
  // A known mask, so new folders start as 0755 and new files as 0644 and there is something to
  // narrow.
  const mode_t before = ::umask(022);
  const fs::path outside = dir / "outside.txt";
  const fs::path root = dir / "root";
  fs::create_directories(root / "data" / "fts");
  fs::create_directories(root / "logs");
  std::ofstream(root / "data" / "fts" / "seg.idx") << "x";
  std::ofstream(root / "logs" / "old.log") << "x";
  std::ofstream(root / "vornix.bridge") << "{}";
  std::ofstream(root / "vornix") << "program";
  std::ofstream(outside) << "x";
  fs::permissions(root / "vornix", fs::perms(0755));
  fs::permissions(root / "data" / "fts" / "seg.idx", fs::perms(0664));
  fs::permissions(root / "vornix.bridge", fs::perms(0644));
  fs::create_symlink(outside, root / "data" / "link");
  const mode_t root_mode = mode_of(root), outside_mode = mode_of(outside);

  // Counts changed entries only: the root, the program and the link are not among them.
  EXPECT_EQ(logging::make_runtime_root_private(root), 6u);  // data, data/fts, seg.idx, logs, old.log, bridge
  for (const auto& p : {root / "data", root / "data" / "fts", root / "logs"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(root / "data" / "fts" / "seg.idx"), 0600u);
  EXPECT_EQ(mode_of(root / "logs" / "old.log"), 0600u);
  EXPECT_EQ(mode_of(root / "vornix.bridge"), 0600u);
  EXPECT_EQ(mode_of(root), root_mode);
  EXPECT_EQ(mode_of(root / "vornix"), 0755u) << "the program itself is not below a runtime folder";
  EXPECT_EQ(mode_of(outside), outside_mode) << "a link is not followed";
  EXPECT_EQ(logging::make_runtime_root_private(root), 0u) << "nothing left to narrow";

  // From here new files and folders are private too, the log's first of all.
  logging::append_to_daily_file(root / "logs" / "new", "line\n");
  EXPECT_EQ(mode_of(root / "logs" / "new"), 0700u);
  for (const auto& f : fs::directory_iterator(root / "logs" / "new")) EXPECT_EQ(mode_of(f.path()), 0600u);
  // Opened by the standard library without a mode of its own, so 0600 shows that the process's
  // mask is now a private one.
  std::ofstream(root / "data" / "fresh.db") << "x";
  EXPECT_EQ(mode_of(root / "data" / "fresh.db"), 0600u);
  ::umask(before);
}

}  // namespace
