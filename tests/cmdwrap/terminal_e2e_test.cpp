// The built programs driven from a terminal: help and version, the command list, arguments from
// standard input or a file, the bridge's body cap, and a log file of plain text.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/process.h"
#include "tests/fixtures/test_paths.h"

namespace fs = std::filesystem;

namespace {

using vx_test::read_all;
using vx_test::wait_exit;

struct Ran {
  int code;
  std::string out;
};

// One instance serves everything from the first launch to the SIGTERM, and a second one is started
// only for force_quit_app. The steps share root and what earlier steps left in it, so their order
// matters.
TEST(TerminalEndToEnd, HelpListArgumentFilesBodyCapAndPlainLog) {
  const fs::path root = vx_test::program_root(fs::path(VX_BINARY_DIR) / "bin", "vx_term_e2e");
  if (root.empty()) GTEST_SKIP() << "programs not built";
  // Replaces the bare program name in argv[0] with its path under root and waits for the exit
  // before reading run.out. Calls share that one file, so they must not overlap, and the exact
  // comparisons below hold only if each spawn starts it afresh.
  auto run = [&](std::vector<std::string> argv, const fs::path& in = {}) {
    argv[0] = (root / argv[0]).string();
    int code = vx_test::wait_exit(vx_test::spawn_logged(argv, root / "run.out", in));
    return Ran{code, read_all(root / "run.out")};
  };

  // Without an instance: version and help print and leave the runtime root alone.
  auto version = run({"vornix", "--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 can match at index 0 only, which makes this a prefix test.
  EXPECT_EQ(version.out.rfind("Vornix ", 0), 0u) << version.out;
  // Both checks have to stay ahead of the launch below, because a running instance fills the logs
  // directory.
  EXPECT_FALSE(fs::exists(root / "vornix.lock"));
  EXPECT_FALSE(fs::exists(root / "logs"));

  pid_t main = vx_test::spawn_logged({(root / "vornix").string(), "--hidden"}, root / "main.out");
  // Stops the test here on a failed spawn: kill() further down with a pid of 0 or -1 would signal
  // a whole group of processes instead of one.
  ASSERT_GT(main, 0);
  ASSERT_TRUE(vx_test::wait_for_bridge(root)) << read_all(root / "main.out");
  // The first call after launch needs the database: it is answered once the set-up is done.
  auto dirs = run({"vornix-invoke", "get_scan_directories"});
  EXPECT_EQ(dirs.code, 0) << dirs.out;
  EXPECT_EQ(dirs.out, "[]\n");

  // Asked while the instance is up, so that the log check for [SINGLE_INSTANCE] near the end can
  // tell whether help was passed on to it.
  auto help = run({"vornix", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: vornix ", 0), 0u) << help.out;

  auto list = run({"vornix-invoke", "--list"});
  EXPECT_EQ(list.code, 0);
  // The newline in front ties the name to the start of a line, and the one at the end shows that
  // nothing follows the last parameter.
  EXPECT_NE(list.out.find("\nevaluate_scan_path sync body  path: string, kind?: \"directory\" | \"file\"\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(R"(searchMode?: "mixed" | "name_only" | "content_only")"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nadd_scan_directory async body  path: string\n"), std::string::npos);
  EXPECT_NE(list.out.find("\nclear_file_index sync body\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nstage_feedback_image sync body  <request bytes>\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nplugin:numeric-pairing|status async body"), std::string::npos) << list.out;

  std::ofstream(root / "args.json") << R"({"path":"/tmp"})";
  auto from_stdin = run({"vornix-invoke", "evaluate_scan_path", "-"}, root / "args.json");
  EXPECT_EQ(from_stdin.code, 0) << from_stdin.out;
  // With exceptions turned off, parse returns a discarded value for text that is not JSON, and
  // contains() is false on it. Bad output thus fails this line and is printed, rather than
  // throwing out of the test.
  EXPECT_TRUE(nlohmann::json::parse(from_stdin.out, nullptr, false).contains("allowed")) << from_stdin.out;
  auto from_file = run({"vornix-invoke", "evaluate_scan_path", "@" + (root / "args.json").string()});
  EXPECT_EQ(from_file.code, 0);
  EXPECT_EQ(from_file.out, from_stdin.out);
  auto no_file = run({"vornix-invoke", "evaluate_scan_path", "@" + (root / "none.json").string()});
  // The exit codes differ by cause: 0 for an answer, 2 for an argument file that can't be opened,
  // 1 for the refused body below.
  EXPECT_EQ(no_file.code, 2);
  EXPECT_NE(no_file.out.find("cannot open"), std::string::npos) << no_file.out;

  {
    // The inner scope closes the stream, so all bytes are in the file before the next program
    // opens it.
    std::ofstream big(root / "big.bin", std::ios::binary);
    const std::string block(1 << 20, '\xAB');
    // 20 blocks of 1,048,576 bytes make 20,971,520, the Content-Length expected in the log; the
    // cap of 16,777,216 is 16 such blocks.
    for (int i = 0; i < 20; ++i) big << block;
  }
  auto too_big = run({"vornix-invoke", "evaluate_scan_path", "@" + (root / "big.bin").string()});
  EXPECT_EQ(too_big.code, 1);
  EXPECT_EQ(too_big.out, "\"REQUEST_TOO_LARGE|limit=16777216\"\n");
  auto after = run({"vornix-invoke", "get_version"});
  EXPECT_EQ(after.code, 0) << "the bridge goes on serving";

  ::kill(main, SIGTERM);
  EXPECT_EQ(wait_exit(main), 0) << read_all(root / "main.out");

  std::string log;
  // Read after the instance has ended, so no line is still to come. The directory order is
  // unspecified, so the checks look for text within one line and never for an order across files.
  for (auto& e : fs::directory_iterator(root / "logs")) log += read_all(e.path());
  EXPECT_NE(log.find("[BRIDGE] Refused request POST /invoke/evaluate_scan_path from 127.0.0.1: body over 16777216 "
                     "bytes (Content-Length 20971520)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[SINGLE_INSTANCE]"), std::string::npos) << "help reached the running instance";
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "colour escapes in the log file";

  // force_quit_app ends the instance without an answer: the caller reports it as quitting, and
  // the instance leaves neither its bridge address nor its lock behind.
  main = vx_test::spawn_logged({(root / "vornix").string(), "--hidden"}, root / "main.out");
  ASSERT_GT(main, 0);
  ASSERT_TRUE(vx_test::wait_for_bridge(root)) << read_all(root / "main.out");
  auto quit = run({"vornix-invoke", "force_quit_app"});
  EXPECT_EQ(quit.code, 0) << quit.out;
  EXPECT_EQ(quit.out, "\"quitting\"\n");
  // The caller can have its answer before the instance is gone, so the files are looked for only
  // after this wait.
  EXPECT_EQ(wait_exit(main), 0);
  EXPECT_FALSE(fs::exists(root / "vornix.bridge"));
  EXPECT_FALSE(fs::exists(root / "vornix.lock"));
  fs::remove_all(root);
}

}  // namespace
