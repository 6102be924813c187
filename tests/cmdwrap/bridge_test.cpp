// End to end: the headless shell's bridge, the real dispatch with every body bound, and the
// vornix-invoke tool asking for the processing status.
#include <array>
#include <cstdio>
#include <thread>

#include "fixture.h"
#include "platform/bridge.h"
#include "platform/headless_shell.h"
#include "processing_status/publisher.h"
#include "tests/fixtures/test_paths.h"

using namespace cmdtest;

namespace {

// Standard error is merged into the output, so a rejection text is found in the same string as an
// answer. The code is -1 when the tool could not be started or did not exit normally, for example
// when a signal ended it.
std::pair<int, std::string> run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

using EndToEnd = Bound;

TEST_F(EndToEnd, VornixInvokeShowsTheProcessingReport) {
  const fs::path tool = fs::path(VX_BINARY_DIR) / "bin" / "vornix-invoke";
  if (!fs::exists(tool)) GTEST_SKIP() << "vornix-invoke is not built";
  const fs::path root = fs::temp_directory_path() / ("vx_cmdwrap_bridge_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(processing_status::StatusPublisher::kManagedKind, std::make_shared<processing_status::StatusPublisher>());
  auto built = platform::build_headless_shell(std::move(b), platform::ShellContext{}, root, {});
  ASSERT_TRUE(built.ok()) << built.error();
  auto headless = std::move(built->shell);
  std::thread loop([&] { headless->run({}); });
  // The destructor also runs when an ASSERT leaves the test early; without the join, destroying a
  // joinable std::thread would end the process. It first gives the publisher up to three seconds
  // (300 waits of 10 ms) to finish, then stops the loop. Being declared last, it runs before the
  // thread and the shell are destroyed.
  struct Stop {
    platform::Shell& shell;
    std::thread& loop;
    ~Stop() {
      for (int i = 0; i < 300 && processing_status::publisher_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      shell.stop_loop(0);
      if (loop.joinable()) loop.join();
    }
  } stop{*headless, loop};
  // Clear of a request an earlier test made: the status needs a publication of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  auto [rc, out] = run_tool(tool.string() + " --root " + root.string() + " get_processing_status");
  EXPECT_EQ(rc, 0) << out;
  std::printf("vornix-invoke get_processing_status: %s", out.c_str());
  // Parsing without exceptions turns broken output into a discarded value, so the next check fails
  // and prints the output.
  json report = json::parse(out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_EQ(report["tasks"].size(), 4u);
  EXPECT_TRUE(report.contains("revision"));

  // The single quotes are for the shell that popen starts. The key's config. prefix is refused,
  // and a refused command makes the tool exit with 1.
  auto [rc2, err] = run_tool(tool.string() + " --root " + root.string() + " get_ui_setting '{\"key\":\"config.x\"}'");
  EXPECT_EQ(rc2, 1);
  EXPECT_NE(err.find("UI_SETTING_KEY_INVALID"), std::string::npos) << err;

  fs::remove_all(root);
}

}  // namespace
