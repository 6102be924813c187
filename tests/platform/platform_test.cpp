/*
 * Checks what the platform layer reports about the running system and in what order its Shell does
 * its work. The argument, processor and folder tests change real process state, such as a pipe, a
 * thread's affinity or environment variables, and compare the library's answer. The shell tests
 * move a ShellBuilder with callbacks into a TestShell and drive it from the test thread, steering
 * the loop with request_exit or stop_loop. Callbacks record into local variables, which are
 * compared once the calls return.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bridge.h"
#include "platform/known_folders.h"
#include "platform/process_memory.h"
#include "platform/process_cpus.h"
#include "platform/shell.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;

namespace {
// A Shell with no front end: deliveries to one are dropped, so a test sees only callbacks, return
// values and stored state.
class TestShell final : public Shell {
 public:
  TestShell(ShellBuilder b, ShellContext c) : Shell(std::move(b), std::move(c)) {}
  void deliver_to_front_end(std::string_view, std::string_view) override {}
};
}  // namespace

TEST(BridgeArguments, ComeFromTheLineStandardInputOrAFile) {
  // Larger than one command-line argument may be (128 KiB).
  const std::string big = "{\"path\":\"" + std::string(300 * 1024, 'a') + "\"}";
  const fs::path file = fs::temp_directory_path() / ("vx_args_" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << big;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe normally holds far less than 300 KiB, so the write blocks until the other side reads.
  // Writing on the test thread before reading would hang. Closing the write end afterwards gives
  // the reader its end of file.
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fds[1]);
  });
  // "-" reads the descriptor given as second argument, "@" plus a path reads that file, and other
  // text is itself the argument.
  auto from_stdin = bridge::read_arguments("-", fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(from_stdin.ok()) << from_stdin.error();
  EXPECT_EQ(*from_stdin, big);
  auto from_file = bridge::read_arguments("@" + file.string());
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(*from_file, big);
  EXPECT_EQ(*bridge::read_arguments(R"({"path":"/tmp"})"), R"({"path":"/tmp"})");

  fs::remove(file);
  auto missing = bridge::read_arguments("@" + file.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot open " + file.string() + ": No such file or directory");
  // On Linux a directory opens for reading and only the read fails, hence "cannot read" here and
  // "cannot open" for the removed file.
  auto dir = bridge::read_arguments("@" + fs::temp_directory_path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("cannot read"), std::string::npos) << dir.error();
}

// The count follows the thread's affinity as it changes, not the machine's processors.
TEST(UsableCpus, FollowTheAffinity) {
  // With pid 0 the affinity calls act on the calling thread, so the narrowed mask ends with this
  // thread and later tests keep their processors.
  std::thread t([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
    // Processor 0 may lie outside the allowed set, so the lowest allowed one is searched for: with
    // {2, 3} allowed, first becomes 2.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1u);
  });
  t.join();
}

TEST(KnownFolders, FollowXdg) {
  fs::path home = fs::temp_directory_path() / ("vx_home_" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  // The text is copied because setenv may invalidate the pointer; afterwards old_home only tells
  // whether HOME was set.
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  // A relative XDG_DATA_HOME is ignored, so the default below HOME applies. The absolute value set
  // further down is taken as it stands.
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home / ".local/share");
  EXPECT_EQ(known_folder(KnownFolder::Downloads), home / "Fetched");
  // user-dirs.dirs names only the download folder, so Desktop falls back to its plain name under
  // HOME.
  EXPECT_EQ(known_folder(KnownFolder::Desktop), home / "Desktop");
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData), fs::path("/xdg/data"));
  ::unsetenv("XDG_DATA_HOME");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}


TEST(ShellLoop, ExitRequestsMayBePreventedAndClosuresRunOnTheLoop) {
  ShellBuilder b;
  int setups = 0;
  b.setup([&](Shell&) -> tessaro_lib::support::Status {
    ++setups;
    return {};
  });
  TestShell shell(std::move(b), ShellContext{});
  std::vector<std::string> seen;
  int requests = 0;
  std::thread::id loop_thread;
  // Ready asks for exit with 5, the first ExitRequested is vetoed and asks again with 6, and the
  // second passes. So run returns 6 and the final event comes once.
  int code = shell.run([&](Shell& s, RunEvent& ev) {
    if (ev.kind == RunEventKind::Ready) {
      seen.push_back("ready");
      s.run_on_main_thread([&] { loop_thread = std::this_thread::get_id(); });
      s.request_exit(5);
    } else if (ev.kind == RunEventKind::ExitRequested) {
      seen.push_back("exit_requested");
      if (++requests == 1) {
        ev.prevent_exit = true;
        // Made while the first request is still being handled; the veto must cancel only code 5
        // and leave this one pending.
        s.request_exit(6);
      }
    } else {
      seen.push_back("exit");
    }
  });
  EXPECT_EQ(code, 6);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested", "exit_requested", "exit"}));
}

// A service that stops threads in its destructor may still look up the services registered before it.
TEST(ShellLoop, ReleasedServicesGoLastRegisteredFirstWhileTheShellIsWhole) {
  TestShell shell(ShellBuilder{}, ShellContext{});
  std::vector<std::string> order;
  // Its destructor logs the name, adding " alone" if the service named in other can no longer be
  // looked up.
  struct Probe {
    std::vector<std::string>* order;
    std::string name;
    Shell* shell;
    std::string other;
    ~Probe() { order->push_back(name + (other.empty() || shell->managed(other) ? "" : " alone")); }
  };
  shell.manage("a", std::shared_ptr<Probe>(new Probe{&order, "a", &shell, ""}));
  shell.manage("b", std::shared_ptr<Probe>(new Probe{&order, "b", &shell, "a"}));
  shell.manage("a", std::shared_ptr<Probe>(new Probe{&order, "a2", &shell, ""}));  // replaced, keeps its place
  // Replacing "a" drops the old probe at once, before any release.
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_TRUE(shell.manage_if_absent("c", std::shared_ptr<Probe>(new Probe{&order, "c", &shell, "b"})));
  shell.release_services();
  // The reverse of the places a, b, c. Had the replacement moved behind "b", it would go first and
  // "b" would log " alone".
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b", "a2"}));
  EXPECT_EQ(shell.managed("a"), nullptr);
}

TEST(ShellLoop, CallsBeforeTheEndOfSetUpWaitForItsOutcome) {
  for (bool setup_ok : {true, false}) {
    SCOPED_TRACE(setup_ok);
    std::atomic<bool> setup_done{false};
    std::vector<bool> handled_after_setup;
    std::vector<std::pair<bool, std::string>> answers;
    std::mutex mu;
    // Calls arrive from two threads, so respond locks mu before it appends.
    auto call = [&](Shell& s, std::string name) {
      Invocation inv;
      inv.command = std::move(name);
      inv.respond = [&](bool ok, std::string json) {
        std::lock_guard lk(mu);
        answers.emplace_back(ok, std::move(json));
      };
      s.invoke(std::move(inv));
    };
    ShellBuilder b;
    b.invoke_handler([&](Invocation& inv) {
      // Stores whether set-up had finished when the handler ran; a false would reveal a call
      // served too early.
      handled_after_setup.push_back(setup_done.load());
      inv.respond(true, "\"" + inv.command + "\"");
      return true;
    });
    b.setup([&](Shell& s) -> tessaro_lib::support::Status {
      // The join makes set-up wait for this call, so invoke must queue it and return. If it
      // blocked until set-up ended, both would wait for each other.
      std::thread([&] { call(s, "during"); }).join();  // the bridge serves from its own threads
      EXPECT_TRUE(answers.empty());
      setup_done = true;
      if (!setup_ok) return tessaro_lib::support::err("DB_INIT_FAILED|code=14");
      return {};
    });
    TestShell shell(std::move(b), ShellContext{});
    call(shell, "before");  // the bridge listens before the loop runs
    EXPECT_TRUE(answers.empty());
    auto stop_when_ready = [](Shell& s, RunEvent& ev) {
      if (ev.kind == RunEventKind::Ready) s.stop_loop(0);
    };
    if (setup_ok) {
      EXPECT_EQ(shell.run(stop_when_ready), 0);
      EXPECT_EQ(handled_after_setup, (std::vector<bool>{true, true}));
      // Held calls are answered in order of arrival.
      EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, "\"before\""}, {true, "\"during\""}}));
      call(shell, "after");
      EXPECT_EQ(answers.back(), (std::pair<bool, std::string>{true, "\"after\""}));
    } else {
      // A failed set-up makes run throw, and both held calls are refused with its error text
      // without reaching the handler.
      EXPECT_THROW(shell.run(stop_when_ready), std::runtime_error);
      EXPECT_TRUE(handled_after_setup.empty());
      ASSERT_EQ(answers.size(), 2u);
      for (auto& [ok, json] : answers) {
        EXPECT_FALSE(ok);
        EXPECT_NE(json.find("DB_INIT_FAILED|code=14"), std::string::npos) << json;
      }
    }
  }
}

TEST(ShellWindows, CloseCanBePreventedAndTrayIsState) {
  ShellBuilder b;
  bool prevent = true;
  std::vector<WindowEventKind> events;
  b.on_window_event([&](Shell&, WindowEvent& e) {
    events.push_back(e.kind);
    if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = prevent;
  });
  TestShell shell(std::move(b), ShellContext{});
  ASSERT_TRUE(shell.create_window({"main", "Vornix", "", 800, 600, false, true}).ok());
  EXPECT_FALSE(shell.create_window({"main", "again", "", 1, 1, false, true}).ok());
  EXPECT_TRUE(shell.show_window("main"));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_FALSE(shell.show_window("other"));
  // True means the label was known, not that the window closed: this close is vetoed and the
  // window remains.
  EXPECT_TRUE(shell.close_window("main"));
  EXPECT_TRUE(shell.window("main").has_value());
  prevent = false;
  EXPECT_TRUE(shell.close_window("main"));
  EXPECT_FALSE(shell.window("main").has_value());
  // Showing a window and the refused duplicate add no event; Destroyed follows only the close that
  // went through.
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                  WindowEventKind::Destroyed}));
  ASSERT_TRUE(shell.set_tray({"main_tray", "Vornix", {{"quit", "Quit"}}}).ok());
  EXPECT_EQ(shell.tray("main_tray")->tooltip, "Vornix");
  EXPECT_TRUE(shell.remove_tray("main_tray"));
  EXPECT_FALSE(shell.remove_tray("main_tray"));
}
