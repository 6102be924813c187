/*
 * Calls run() directly with RunOptions whose executable lookup, shell builder, reset step and
 * set-up callback are replaced by lambdas, and checks exit codes, registrations and what is left
 * on disk. Cases that get as far as building a shell run in a child process through EXPECT_EXIT or
 * EXPECT_DEATH; the child reports by the way it ends, and the parent then reads the logs and files
 * under a fresh root. That root must be made before the child starts and removed only after those
 * checks. Smaller tests cover the silent-start flags, their effect on an open window, and the
 * fallback for the executable's path.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/app.h"
#include "version.h"
#include "system_cmds/system_cmds.h"
#include "platform/fake/fake_shell.h"
#include "tests/fixtures/process.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;

namespace {

fs::path fresh_root(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("vx_run_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

int fatal_child(const fs::path& root);

// The lookup fails, so run must give up with 70 before it reaches the shell builder. The
// ADD_FAILURE inside turns a call into a test failure, and the returned error merely satisfies the
// signature.
TEST(Run, UnresolvableRootExitsWith70AndCreatesNothing) {
  RunOptions o;
  o.executable = []() -> config::ExecutablePath { return support::err("gone"); };
  o.build_shell = [](auto, auto, auto&, auto&) -> support::Result<platform::HeadlessBuild> {
    ADD_FAILURE() << "the shell must not be built";
    return support::err("no");
  };
  EXPECT_EQ(run(o), 70);
}

TEST(Run, HelpAndVersionPrintAndTouchNothing) {
  // An unresolvable root would answer 70: help and version must not even look for one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--hidden", "--version"}, {"-h"}}) {
    RunOptions o;
    o.executable = []() -> config::ExecutablePath { return support::err("gone"); };
    o.args = args;
    o.build_shell = [](auto, auto, auto&, auto&) -> support::Result<platform::HeadlessBuild> {
      ADD_FAILURE() << "the shell must not be built";
      return support::err("no");
    };
    o.reset_duplicate_runtime_state = []() -> support::Status {
      ADD_FAILURE() << "no start-up step may run";
      return {};
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(o), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The last argument picks the expected text: in {"--hidden", "--version"} the version is still
    // printed although another flag stands before it.
    if (args.back() == "--version") EXPECT_EQ(out, std::string("Vornix ") + kAppVersion + "\n");
    else EXPECT_EQ(out.rfind("usage: vornix ", 0), 0u) << out;
  }
  EXPECT_FALSE(informational_output({"--hidden", "--helpme"}).has_value());
}

TEST(Run, ShellBuildFailureLeavesFatalLineAndExitCode1) {
  const fs::path root = fresh_root("fatal");
  EXPECT_EXIT(std::exit(fatal_child(root)), ::testing::ExitedWithCode(1), "");
  const std::string log = vx_test::read_daily_logs(root / "logs");
  const std::string bare = "[FATAL] Failed to build the desktop shell: no display\n";
  // Without this guard a shorter log would make the unsigned subtraction wrap and substr throw.
  // The comparison then demands that the bare line ends the log.
  ASSERT_GE(log.size(), bare.size());
  EXPECT_EQ(log.substr(log.size() - bare.size()), bare) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << "also logged as a record";
  EXPECT_TRUE(fs::exists(root / "diagnostics" / "redaction.key"));
  fs::remove_all(root);
}

// Runs in the child and answers by number: 4 when the builder's autostart values or the identifier
// differ, 3 when the exit code, set-up, reset call or registration order is wrong, 0 when all fit.
// The locals captured by reference stay alive because run returns before this function does.
int compose_child(const fs::path& root) {
  std::vector<std::string> regs;
  bool setup_ok = false;
  RunOptions o;
  o.executable = [root]() -> config::ExecutablePath { return root / "vornix"; };
  o.args = {"--daemon"};
  bool reset_called = false;
  o.reset_duplicate_runtime_state = [&]() -> support::Status {
    reset_called = true;
    return support::err("DUPLICATE_CACHE_UNAVAILABLE");  // logged once logging is up; start-up goes on
  };
  o.build_shell = [&](platform::ShellBuilder b, platform::ShellContext c, const fs::path&,
                      const std::vector<std::string>&) -> support::Result<platform::HeadlessBuild> {
    // Read before b is moved into the fake shell below, after which its contents can't be relied
    // on.
    regs = b.registrations();
    if (b.autostart_name != "Vornix" || b.autostart_args != std::vector<std::string>{"--autostart"} ||
        c.identifier != "com.vornix.desktop")
      std::exit(4);
    return platform::HeadlessBuild{std::make_unique<platform::fake::FakeShell>(std::move(b), std::move(c)), false};
  };
  o.setup = [&](setup::SetupContext& ctx) -> support::Status {
    // silent_start is expected to be true because the arguments hold --daemon.
    setup_ok = ctx.silent_start && ctx.runtime_root == root && ctx.paths.logs == root / "logs" &&
               ctx.app != nullptr && global_app_handle() == ctx.app;
    // Ends the event loop with code 0, which is what run is then expected to return.
    if (ctx.app) ctx.app->stop_loop(0);
    return {};
  };
  int code = run(o);
  const std::vector<std::string> expected = {
      "autostart",       "invoke_handler",  "manage:os_cursor_provider", "single_instance",
      "facility:drag",   "facility:opener", "facility:dialog",           "facility:fs",
      "plugin:numeric-pairing", "setup",    "window_event"};
  return code == 0 && setup_ok && reset_called && regs == expected ? 0 : 3;
}

// Builds a working fake shell so that set-up is the step that fails. The return is there for the
// signature; the test wants the process to die inside run.
int failed_setup_child(const fs::path& root) {
  RunOptions o;
  o.executable = [root]() -> config::ExecutablePath { return root / "vornix"; };
  o.build_shell = [](platform::ShellBuilder b, platform::ShellContext c, const fs::path&,
                     const std::vector<std::string>&) -> support::Result<platform::HeadlessBuild> {
    return platform::HeadlessBuild{std::make_unique<platform::fake::FakeShell>(std::move(b), std::move(c)), false};
  };
  o.setup = [](setup::SetupContext&) -> support::Status { return support::err("DB_INIT_FAILED|code=14"); };
  return run(o);
}

int fatal_child(const fs::path& root) {
  RunOptions o;
  o.executable = [root]() -> config::ExecutablePath { return root / "vornix"; };
  o.build_shell = [](platform::ShellBuilder, platform::ShellContext, const fs::path&,
                     const std::vector<std::string>&) -> support::Result<platform::HeadlessBuild> {
    return support::err("no display");
  };
  return run(o);
}

TEST(Run, ComposesTheShellAndRunsSetupWhenReady) {
  const fs::path root = fresh_root("compose");
  EXPECT_EXIT(std::exit(compose_child(root)), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  const std::string log = vx_test::read_daily_logs(root / "logs");
  EXPECT_NE(log.find("[DUPLICATES] Failed to reset runtime cache state: DUPLICATE_CACHE_UNAVAILABLE"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(root / "diagnostics"));
  fs::remove_all(root);
}

TEST(Run, FailedSetupIsAPanicThatEndsTheProcess) {
  const fs::path root = fresh_root("setupfail");
  EXPECT_DEATH(std::exit(failed_setup_child(root)), "");
  const std::string log = vx_test::read_daily_logs(root / "logs");
  EXPECT_NE(log.find("[PANIC] set-up callback failed: DB_INIT_FAILED|code=14"), std::string::npos) << log;
  EXPECT_FALSE(fs::is_empty(root / "diagnostics" / "crash-reports"));
  fs::remove_all(root);
}

// Flags match exactly and at any position: {"x", "--hidden"} is silent, while --HIDDEN and
// --hidden=1 are not.
TEST(SilentStart, Flags) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  };
  const std::vector<Case> cases = {{{"--autostart"}, true}, {{"--daemon"}, true},   {{"x", "--hidden"}, true},
                                   {{"--HIDDEN"}, false},   {{"--hidden=1"}, false}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(system_cmds::detect_tray_silent_start(c.args), c.silent);
}

// is_tray_silent_launch is called here for its effect on the window, not its answer: a launch
// without an exact silent flag brings the minimized main window back, and one with --hidden leaves
// it minimized and unseen.
TEST(SecondLaunch, SilentLaunchesLeaveTheInstanceAlone) {
  struct Case {
    std::vector<std::string> args;
    bool restored;
  };
  const std::vector<Case> cases = {{{"a", "--hidden"}, false}, {{"--HIDDEN"}, true}, {{"--hidden=yes"}, true}, {{}, true}};
  for (const auto& c : cases) {
    platform::fake::FakeShell shell;
    ASSERT_TRUE(shell.create_window({"main", "Vornix", "", 800, 600, false, true}).ok());
    shell.minimize_window("main");
    single_instance::is_tray_silent_launch(shell, c.args, "/ignored");
    auto w = shell.window("main");
    EXPECT_EQ(w->visible, c.restored);
    EXPECT_EQ(!w->minimized, c.restored);
  }
}

// An error yields the bare name vornix.exe, a good path is returned as it is, and the flag comes
// back unchanged in both cases.
TEST(ExecutablePath, FallsBackToTheBareName) {
  auto [p, flag] = system_cmds::current_executable_path(true, support::err("denied"));
  EXPECT_EQ(p, fs::path("vornix.exe"));
  EXPECT_TRUE(flag);
  EXPECT_EQ(system_cmds::current_executable_path(false, fs::path("/a/b/vornix")),
            std::make_pair(fs::path("/a/b/vornix"), false));
}
