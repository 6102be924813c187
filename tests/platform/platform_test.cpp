#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/shell.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::platform;

namespace {
class TestShell final : public Shell {
 public:
  TestShell(ShellBuilder b, ShellContext c) : Shell(std::move(b), std::move(c)) {}
  void deliver_to_front_end(std::string_view, std::string_view) override {}
};
}  // namespace

TEST(Autostart, EntryQuotingAndFile) {
  EXPECT_EQ(autostart_entry_text("Vornix", "/opt/my apps/vornix", {"--autostart"}),
            "[Desktop Entry]\nType=Application\nName=Vornix\nExec=\"/opt/my apps/vornix\" \"--autostart\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart_entry_text("V", "/a$b\\c%", {}).find("Exec=\"/a\\\\$b\\\\\\\\c%%\"\n") != std::string::npos, true);

  fs::path cfg = fs::temp_directory_path() / ("vx_xdg_" + std::to_string(::getpid()));
  fs::remove_all(cfg);
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  auto a = make_autostart("Vornix", {"--autostart"}, "/opt/vornix");
  EXPECT_FALSE(*a->is_enabled());
  ASSERT_TRUE(a->enable().ok());
  EXPECT_TRUE(fs::exists(cfg / "autostart" / "vornix.desktop"));
  EXPECT_TRUE(*a->is_enabled());
  ASSERT_TRUE(a->disable().ok());
  EXPECT_FALSE(*a->is_enabled());

  ShellBuilder b;
  b.autostart("Vornix", {"--autostart"});
  TestShell shell(std::move(b), ShellContext{});
  ASSERT_NE(shell.autostart(), nullptr);
  ASSERT_TRUE(shell.autostart()->enable().ok());
  std::ifstream entry(cfg / "autostart" / "vornix.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\" \"--autostart\"\n"), std::string::npos) << text;
  TestShell bare(ShellBuilder{}, ShellContext{});
  EXPECT_EQ(bare.autostart(), nullptr);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(cfg);
}

TEST(KnownFolders, FollowXdg) {
  fs::path home = fs::temp_directory_path() / ("vx_home_" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home / ".local/share");
  EXPECT_EQ(known_folder(KnownFolder::Downloads), home / "Fetched");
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
  int code = shell.run([&](Shell& s, RunEvent& ev) {
    if (ev.kind == RunEventKind::Ready) {
      seen.push_back("ready");
      s.run_on_main_thread([&] { loop_thread = std::this_thread::get_id(); });
      s.request_exit(5);
    } else if (ev.kind == RunEventKind::ExitRequested) {
      seen.push_back("exit_requested");
      if (++requests == 1) {
        ev.prevent_exit = true;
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
  EXPECT_TRUE(shell.close_window("main"));
  EXPECT_TRUE(shell.window("main").has_value());
  prevent = false;
  EXPECT_TRUE(shell.close_window("main"));
  EXPECT_FALSE(shell.window("main").has_value());
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                  WindowEventKind::Destroyed}));
  ASSERT_TRUE(shell.set_tray({"main_tray", "Vornix", {{"quit", "Quit"}}}).ok());
  EXPECT_EQ(shell.tray("main_tray")->tooltip, "Vornix");
  EXPECT_TRUE(shell.remove_tray("main_tray"));
  EXPECT_FALSE(shell.remove_tray("main_tray"));
}
