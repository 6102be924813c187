// The built program end to end for the commands bound here: `vornix --hidden` in an empty runtime
// root, called through `vornix-invoke`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/process.h"
#include "tests/fixtures/test_paths.h"

namespace fs = std::filesystem;

namespace {

using vx_test::read_all;
using vx_test::wait_exit;

// The caller owns the returned pid and has to wait for it.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) { return vx_test::spawn_logged(argv, out); }

TEST(ProgramEndToEnd, NewlyBoundCommandsAnswerThroughTheBridge) {
  // Each test asks for a root under its own name, so the two program instances don't share data.
  const fs::path root = vx_test::program_root(fs::path(VX_BINARY_DIR) / "bin", "vx_cmds_e2e");
  if (root.empty()) GTEST_SKIP() << "programs not built";

  pid_t main = spawn({(root / "vornix").string(), "--hidden"}, root / "main.out");
  ASSERT_GT(main, 0);
  // Commands can be sent only once the bridge is up. On a timeout the program's own log is printed
  // as the reason.
  ASSERT_TRUE(vx_test::wait_for_bridge(root)) << read_all(root / "main.out");

  // Runs one command to its end and returns the exit code with the printed text. The output is
  // read only after the process has exited, so it is whole. Calls share invoke.out and must run
  // one at a time. An answer exits with 0 and an error with 1, both printed as one line of JSON.
  auto invoke = [&](const std::string& name, const std::string& args) {
    pid_t p = spawn({(root / "vornix-invoke").string(), name, args}, root / "invoke.out");
    int code = wait_exit(p);
    std::string out = read_all(root / "invoke.out");
    std::printf("vornix-invoke %s %s -> %d %s", name.c_str(), args.c_str(), code, out.c_str());
    return std::make_pair(code, out);
  };
  EXPECT_EQ(invoke("get_processing_directories", R"({"outcome":"failed"})"), std::make_pair(0, std::string("[]\n")));
  EXPECT_EQ(invoke("get_processing_scan_retries", R"({"page":0,"pageSize":10})"),
            std::make_pair(0, std::string(R"({"items":[],"total":0})"
                                          "\n")));
  EXPECT_EQ(invoke("get_processing_scan_retries", R"({"page":0,"pageSize":0})"),
            std::make_pair(1, std::string("\"PROCESSING_STATUS_UNAVAILABLE\"\n")));
  EXPECT_EQ(invoke("check_engine_version", "{}"), std::make_pair(0, std::string("true\n")));
  auto icon = invoke("get_drag_icon_path", "{}");
  EXPECT_EQ(icon.first, 0);
  // With exceptions turned off, text that is not JSON parses to a discarded value. That equals
  // nothing and is no array, so the check fails instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(icon.second, nullptr, false), nlohmann::json((root / "data" / "temp" / "drag_icon.png").string()));
  auto tags = invoke("get_all_category_tags", "{}");
  EXPECT_EQ(tags.first, 0);
  EXPECT_TRUE(nlohmann::json::parse(tags.second, nullptr, false).is_array()) << tags.second;
  // A list with one element gets past the argument reading here and is refused by the command
  // itself. In the next call two elements for a struct of three are refused earlier, as an
  // argument error.
  EXPECT_EQ(invoke("plugin:numeric-pairing|status", R"({"input":["u"]})"),
            std::make_pair(1, std::string("\"MOBILE_AUTH_BINDING_FAILED|numeric pairing context mismatch\"\n")));
  EXPECT_EQ(invoke("plugin:numeric-pairing|close_window", R"({"input":["u","w"]})"),
            std::make_pair(1, std::string("\"invalid args `input` for command `close_window`: invalid length 2, expected "
                                          "struct WindowRef with 3 elements\"\n")));

  ::kill(main, SIGTERM);
  // The program must turn SIGTERM into an orderly exit with code 0. Its root is deleted only after
  // that, since it still works there until it ends.
  EXPECT_EQ(wait_exit(main), 0) << read_all(root / "main.out");
  fs::remove_all(root);
}

// A link or ".." names a folder under another name: it is checked as the folder it names.
TEST(ProgramEndToEnd, AFolderToManageIsCheckedAsTheFolderItsPathNames) {
  const fs::path root = vx_test::program_root(fs::path(VX_BINARY_DIR) / "bin", "vx_dirs_e2e");
  if (root.empty()) GTEST_SKIP() << "programs not built";
  // This folder lies beside the program's root, not inside it, so docs is a folder the user may
  // add.
  const fs::path links = root.parent_path() / ("vx_dirs_links_" + std::to_string(::getpid()));
  fs::remove_all(links);
  fs::create_directories(links / "docs");
  pid_t main = spawn({(root / "vornix").string(), "--hidden"}, root / "main.out");
  ASSERT_GT(main, 0);
  // A failed assertion returns early: the program is stopped all the same.
  struct Stop {
    // A reference, so that setting main to 0 at the end of the test disarms the destructor. A copy
    // would still signal the old pid after it was waited for, when the system may have given it to
    // another process.
    pid_t& pid;
    ~Stop() {
      if (pid > 0 && ::kill(pid, SIGTERM) == 0) wait_exit(pid);
    }
  } stop{main};
  ASSERT_TRUE(vx_test::wait_for_bridge(root)) << read_all(root / "main.out");
  // Both links have harmless paths of their own; just their targets are forbidden. A check on the
  // path as typed would let them through.
  fs::create_directory_symlink(root / "data", links / "data-link");
  fs::create_directory_symlink("/usr/share", links / "system-link");
  auto add = [&](const fs::path& dir) {
    pid_t p = spawn({(root / "vornix-invoke").string(), "add_scan_directory", nlohmann::json{{"path", dir.string()}}.dump()},
                    root / "invoke.out");
    int code = wait_exit(p);
    return std::make_pair(code, read_all(root / "invoke.out"));
  };
  EXPECT_EQ(add(links / "data-link"), std::make_pair(1, std::string("\"ERROR_APP_DIR_NOT_ALLOWED\"\n")));
  EXPECT_EQ(add(links / "system-link"), std::make_pair(1, std::string("\"ERROR_SYSTEM_DIR_NOT_ALLOWED\"\n")));
  // A relative path names no folder the user chose, even when the program's working folder has one.
  const fs::path here = fs::current_path() / ("vx_rel_" + std::to_string(::getpid()));
  fs::create_directories(here);
  EXPECT_EQ(add(here.filename()), std::make_pair(1, std::string("\"ERROR_DIR_NOT_FOUND\"\n")));
  EXPECT_EQ(add("no-such-folder/below"), std::make_pair(1, std::string("\"ERROR_DIR_NOT_FOUND\"\n")));
  fs::remove_all(here);
  // Through the program's own folder and out of it again: not the program's folder.
  const auto through = add(root / ".." / links.filename() / "docs");
  EXPECT_EQ(through.first, 0) << through.second;
  pid_t p = spawn({(root / "vornix-invoke").string(), "get_scan_directories", "{}"}, root / "invoke.out");
  EXPECT_EQ(wait_exit(p), 0);
  const auto dirs = nlohmann::json::parse(read_all(root / "invoke.out"), nullptr, false);
  // Five folders were tried and four refused, so a single row also shows that a refusal stores
  // nothing.
  ASSERT_TRUE(dirs.is_array() && dirs.size() == 1) << dirs.dump();
  // The stored path is the resolved one, without the ".." it was added with.
  EXPECT_EQ(dirs[0]["path"], fs::canonical(links / "docs").string());
  // A folder added through a link is watched as the folder it names.
  fs::create_directories(links / "more");
  fs::create_directory_symlink(links / "more", links / "more-link");
  EXPECT_EQ(add(links / "more-link").first, 0);
  p = spawn({(root / "vornix-invoke").string(), "get_runtime_health", "{}"}, root / "invoke.out");
  EXPECT_EQ(wait_exit(p), 0);
  // Health is read after the linked folder was added, so a folder that could not be watched would
  // show up as a level other than "healthy".
  const auto health = nlohmann::json::parse(read_all(root / "invoke.out"), nullptr, false);
  EXPECT_EQ(health.value("level", ""), "healthy") << health.dump();

  ::kill(main, SIGTERM);
  EXPECT_EQ(wait_exit(main), 0) << read_all(root / "main.out");
  // The process has been waited for, so Stop must not signal this pid again.
  main = 0;
  fs::remove_all(root);
  fs::remove_all(links);
}

}  // namespace
