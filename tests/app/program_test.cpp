// The built program end to end: `vornix --hidden` in an empty runtime root, called through
// `vornix-invoke`, a second launch, then SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/process.h"
#include "tests/fixtures/test_paths.h"

namespace fs = std::filesystem;

namespace {

// A pid of -1 means nothing is running under this record. TearDown signals only when the pid is
// above 0, which matters because kill with -1 addresses each process the user may signal.
struct Proc {
  pid_t pid = -1;
  std::string out_file;
};

using vx_test::read_all;
using vx_test::wait_exit;

Proc spawn(const std::vector<std::string>& argv, const fs::path& out) {
  Proc p;
  p.out_file = out.string();
  p.pid = vx_test::spawn_logged(argv, out);
  return p;
}

// Copies both programs into a temporary directory of their own, because the runtime root is where
// the executable lies: the bridge file, logs and diagnostics then appear under root and go away
// with it. The pid in the name keeps parallel test processes apart.
struct Program : ::testing::Test {
  fs::path root;
  Proc main;

  void SetUp() override {
    const fs::path bin = fs::path(VX_BINARY_DIR) / "bin";
    if (!fs::exists(bin / "vornix") || !fs::exists(bin / "vornix-invoke")) GTEST_SKIP() << "programs not built";
    root = fs::temp_directory_path() / ("vx_program_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy_file(bin / "vornix", root / "vornix");
    fs::copy_file(bin / "vornix-invoke", root / "vornix-invoke");
  }
  void TearDown() override {
    // Signal 0 only asks whether the child still exists. This matters when an assertion ended the
    // test early: the child is then killed and reaped before its directory is removed.
    if (main.pid > 0 && ::kill(main.pid, 0) == 0) {
      ::kill(main.pid, SIGKILL);
      wait_exit(main.pid);
    }
    fs::remove_all(root);
  }
  // Runs vornix-invoke and returns (exit code, output).
  std::pair<int, std::string> invoke(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(root / "vornix-invoke").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p = spawn(argv, root / "invoke.out");
    int code = wait_exit(p.pid);
    return {code, read_all(root / "invoke.out")};
  }
};

}  // namespace

TEST_F(Program, HiddenStartServesCommandsAndStaysSingle) {
  main = spawn({(root / "vornix").string(), "--hidden"}, root / "main.out");
  ASSERT_GT(main.pid, 0);
  // Polls at most 500 times with 10 ms between, about 5 seconds. The bridge file is the sign that
  // commands can be sent, so nothing is invoked before it exists.
  for (int i = 0; i < 500 && !fs::exists(root / "vornix.bridge"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(root / "vornix.bridge")) << read_all(root / "main.out");
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  EXPECT_TRUE(fs::is_directory(root / "diagnostics"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "vornix.bridge").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto v = invoke({"get_version", "{}"});
  EXPECT_EQ(v.first, 0);
  EXPECT_EQ(v.second, "\"26.11.209\"\n");
  // The page is sent as the string "1" where a number is wanted, so the call ends with 1 and names
  // the argument. This call also gives the root explicitly; the others leave it to be found.
  auto bad = invoke({"--root", root.string(), "search_files", R"({"page":"1","pageSize":1})"});
  EXPECT_EQ(bad.first, 1);
  EXPECT_NE(bad.second.find("invalid args `page` for command `search_files`"), std::string::npos) << bad.second;
  auto missing = invoke({"no_such_command"});
  EXPECT_EQ(missing.first, 1);
  EXPECT_EQ(missing.second, "\"Command no_such_command not found\"\n");
  // Calls wait for the end of set-up, which registers the coordinator: a whole-library scan
  // without managed directories answers with no results.
  EXPECT_EQ(invoke({"scan_all_directories", "{}"}).second, "[]\n");

  Proc second = spawn({(root / "vornix").string(), "--autostart"}, root / "second.out");
  EXPECT_EQ(wait_exit(second.pid), 0) << "a second launch hands over and ends";

  ASSERT_EQ(::kill(main.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(main.pid), 0);
  // The child has been reaped, so its pid may be given to another process. Resetting it keeps
  // TearDown from signalling a stranger.
  main.pid = -1;
  EXPECT_FALSE(fs::exists(root / "vornix.bridge"));

  const std::string log = vx_test::read_daily_logs(root / "logs");
  EXPECT_NE(log.find("[TRAY_SILENT_START] Background launch detected: --hidden"), std::string::npos) << log;
  EXPECT_NE(log.find("[APP] Desktop shell is ready"), std::string::npos);
  size_t ignored = 0;
  // A hit leaves p at its start and ++p moves one past it; without that step the same line would
  // be found forever.
  for (size_t p = 0; (p = log.find("[SINGLE_INSTANCE] Ignoring tray-silent launch", p)) != std::string::npos; ++p) ++ignored;
  EXPECT_EQ(ignored, 1u);
  EXPECT_EQ(read_all(root / "diagnostics" / "redaction.key").size(), 64u);
}

// The second run ends by a hang-up, as when the terminal it was started from is closed: an orderly
// stop like TERM's, not the default death that leaves the bridge file and the last writes behind.
TEST_F(Program, KeyAndRootSurviveARestart) {
  // Both runs share one root, so the key and the daily logs carry over: run 0 is stopped by
  // SIGTERM and records the key, run 1 is stopped by SIGHUP and must read the same one.
  for (int run = 0; run < 2; ++run) {
    main = spawn({(root / "vornix").string(), "--hidden"}, root / "main.out");
    for (int i = 0; i < 500 && !fs::exists(root / "vornix.bridge"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(root / "vornix.bridge"));
    static std::string first_key;
    const std::string key = read_all(root / "diagnostics" / "redaction.key");
    if (run == 0) first_key = key;
    else EXPECT_EQ(key, first_key);
    ::kill(main.pid, run == 0 ? SIGTERM : SIGHUP);
    EXPECT_EQ(wait_exit(main.pid), 0) << "run " << run;
    main.pid = -1;
    // The next run polls for this same file, so one left behind would make it look ready too
    // early.
    EXPECT_FALSE(fs::exists(root / "vornix.bridge")) << "run " << run;
    const std::string log = vx_test::read_daily_logs(root / "logs");
    size_t ended = 0;
    for (size_t p = 0; (p = log.find("[APP] Event loop ended", p)) != std::string::npos; ++p) ++ended;
    EXPECT_EQ(ended, static_cast<size_t>(run + 1));
  }
}
