// The desktop parts that speak D-Bus (the tray icon's StatusNotifierItem and menu, the file
// manager's ShowItems) against test peers on a private session bus. Skipped without dbus-daemon
// or python3-dbus.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_input.h"
#include "platform/linux/session_bus.h"
#include "platform/opener.h"
#include "platform/tray_host.h"
#include "tests/fixtures/desktop_peers.h"
#include "tests/fixtures/test_paths.h"

using namespace tessaro_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that does not exist yet reads as an empty list, so callers can poll a log before its
// writer has created it.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A private session bus for the suite, and peers started on it.
class DesktopBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves ready_ false, and SetUp then skips each test instead of failing it.
    // The probe runs the same /usr/bin/python3 that peer() starts, so another python3 earlier in
    // PATH cannot give a wrong answer.
    if (!vx_test::shell_ok("command -v dbus-daemon") || !vx_test::shell_ok("/usr/bin/python3 -c 'import dbus, gi'")) return;
    // The process id keeps runs that go on side by side apart; clearing the folder first removes
    // what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("vx_desktop_bus_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // No service directories: a desktop portal or file manager installed on the machine must not be
    // started on this bus in place of the suite's peers.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon in the spawned process itself, so daemon_ is the process to stop
    // later. The address printed on descriptor 1 is picked up from the log by the loop below.
    daemon_ = vx_test::spawn_logged(
        {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"}, dir_ / "bus");
    std::string address;
    vx_test::wait_until([&] {
      auto l = lines_of(dir_ / "bus");
      // Only the first line counts, and only once it starts with "unix:"; an empty log or other
      // output keeps the wait going until it gives up.
      if (!l.empty() && l[0].rfind("unix:", 0) == 0) address = l[0];
      return !address.empty();
    });
    if (address.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Set last: a daemon that reported no address leaves the suite skipped, while
    // TearDownTestSuite still stops the process.
    ready_ = true;
  }
  static void TearDownTestSuite() {
    vx_test::stop_child(daemon_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // dir_ is empty when the probe for the programs returned early.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "dbus-daemon or python3-dbus is missing";
  }
  void TearDown() override {
    // gtest builds a new fixture object for each test, so peers_ holds just this test's leftovers.
    // Stopping them gives up their bus names, which the next test's peers may want to own.
    for (pid_t p : peers_) vx_test::stop_child(p);
  }

  // dbus_peers.py KIND ARG, once its name is on the bus.
  pid_t peer(const std::string& kind, const std::string& arg) {
    // count_ is shared by the suite, so the logs become peer_1, peer_2 and so on, and no test
    // reads the output of an earlier one's peer.
    const fs::path out = dir_ / ("peer_" + std::to_string(++count_));
    pid_t p = vx_test::start_ready(
        {"/usr/bin/python3", (fs::path(VX_SOURCE_DIR) / "tests/desktop/dbus_peers.py").string(), kind, arg}, out);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    // The peer's own output becomes the failure message.
    EXPECT_GT(p, 0) << vx_test::read_all(out);
    peers_.push_back(p);
    return p;
  }
  void stop(pid_t p) {
    vx_test::stop_child(p);
    // Forgotten once stopped, so that TearDown does not stop a process id that the system may have
    // given to another process.
    std::erase(peers_, p);
  }
  fs::path log(const std::string& name) { return dir_ / name; }

  // Static, because SetUpTestSuite fills these once for all tests of the suite; peers_ below
  // belongs to a single test.
  static inline fs::path dir_;
  static inline pid_t daemon_ = -1;
  static inline bool ready_ = false;
  static inline int count_ = 0;
  std::vector<pid_t> peers_;
};

// The entry with empty strings is the separator. On the bus the entries are numbered by position
// from 1: show is 1, quick-search 2, the separator 3 and quit 4. The menu test sends events by
// these numbers, so a change of order here changes its expectations.
platform::TrayIcon sample_icon() {
  return {"main_tray", "Vornix", {{"show", "Open Vornix"}, {"quick-search", "Quick Search"}, {"", ""}, {"quit", "Quit Vornix"}}};
}

// What a panel reads of the item: a property of its own connection.
std::string item_string(platform::linux_bus::SessionBus& bus, const std::string& owner, const char* iface,
                        const char* property) {
  auto r = bus.call(owner.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"), 1000);
  // The error is returned as text, so that a failed read shows its cause in the caller's
  // EXPECT_EQ.
  if (!r.ok()) return "error: " + r.error();
  GVariant* v = nullptr;
  g_variant_get(r->get(), "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(v, 2, "&s", &title);
    out = title;
  }
  g_variant_unref(v);
  return out;
}

}  // namespace

TEST_F(DesktopBus, TheTrayIconRegistersShowsItsMenuAndComesBackWithTheWatcher) {
  const fs::path registrations = log("watcher.log");
  // The watcher has to own its name before show() is called, since show() is expected to register
  // at once.
  pid_t watcher = peer("watcher", registrations.string());
  std::mutex mu;
  std::vector<std::string> clicks;
  auto host = platform::make_status_notifier_host([&](const std::string& tray, const std::string& item) {
    std::lock_guard lk(mu);
    clicks.push_back(tray + "/" + item);
  });
  ASSERT_TRUE(host->show(sample_icon()).ok());
  EXPECT_TRUE(host->registered());
  // The watcher's log gets one line per registration, so its length tells whether the host
  // registered once, twice or not at all.
  auto first = lines_of(registrations);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("org.kde.StatusNotifierItem-"), std::string::npos) << first[0];

  // A panel reads the item and its menu and clicks an entry.
  auto panel = platform::linux_bus::SessionBus::start("test-panel");
  // The item's bus name carries the process id and a number. The host lives in the test process,
  // so with process id 4242 the name is "org.kde.StatusNotifierItem-4242-1".
  const std::string owner = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  EXPECT_EQ(item_string(*panel, owner, "org.kde.StatusNotifierItem", "IconName"), "system-search");
  EXPECT_EQ(item_string(*panel, owner, "org.kde.StatusNotifierItem", "ToolTip"), "Vornix");
  // An empty list asks for all properties. The other two arguments of GetLayout are the parent, 0
  // for the root, and the depth, -1 for the whole tree.
  const gchar* all_properties[] = {nullptr};
  auto layout = panel->call(owner.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, all_properties), G_VARIANT_TYPE("(u(ia{sv}av))"), 1000);
  ASSERT_TRUE(layout.ok()) << layout.error();
  // The printed form puts strings in single quotes, which is why the parts searched for below
  // carry them. The buffer belongs to the caller and is freed after the copy.
  gchar* printed = g_variant_print(layout->get(), FALSE);
  const std::string text = printed;
  g_free(printed);
  for (const char* part : {"'Open Vornix'", "'Quick Search'", "'separator'", "'Quit Vornix'"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  // Each event must get a good reply, even one that is ignored. Entry 4 is quit, so a hover taken
  // for a click would show up as "main_tray/quit".
  for (auto [id, event] : {std::pair{2, "clicked"}, std::pair{3, "clicked"}, std::pair{4, "hovered"}, std::pair{9, "clicked"}})
    ASSERT_TRUE(panel
                    ->call(owner.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u), G_VARIANT_TYPE_UNIT, 1000)
                    .ok());
  // Activate is the click on the icon itself, with the pointer's position as arguments. It reaches
  // the handler as the "show" entry although no menu entry was chosen.
  ASSERT_TRUE(panel->call(owner.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 0, 0), G_VARIANT_TYPE_UNIT, 1000)
                  .ok());
  {
    // Nothing waits here: the calls above return with the host's reply, so the handler must have
    // run before the host answers.
    std::lock_guard lk(mu);
    // The separator (3) and an unknown number (9) are no entries; a hover is no click.
    EXPECT_EQ(clicks, (std::vector<std::string>{"main_tray/quick-search", "main_tray/show"}));
  }

  // The panel restarts: the icon is gone with the watcher and registers again with the new one.
  stop(watcher);
  // The loss of the watcher is noticed through the bus and not by a call, so the state is polled.
  EXPECT_TRUE(vx_test::wait_until([&] { return !host->registered(); }));
  EXPECT_FALSE(host->reregister().ok());
  // The new watcher writes to the same log, so two lines mean one registration with each watcher.
  // The test does not call reregister() again; the host has to notice the new watcher by itself.
  peer("watcher", registrations.string());
  EXPECT_TRUE(vx_test::wait_until([&] { return host->registered() && lines_of(registrations).size() == 2; }));
}

TEST_F(DesktopBus, AWatcherThatIsMissingSilentOrGarbledLeavesTheTrayUnavailableInBoundedTime) {
  auto host = platform::make_status_notifier_host(nullptr);
  auto st = host->show(sample_icon());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("no StatusNotifierWatcher"), std::string::npos) << st.error();
  for (const char* kind : {"silent", "garbage"}) {
    // Both peers own the watcher's name, so a host that only checked for an owner would count
    // itself as registered; what decides is the reply.
    pid_t p = peer(kind, "org.kde.StatusNotifierWatcher");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(host->reregister().ok()) << kind;
    // The limit covers the whole call, so waiting out GDBus's default timeout of 25 seconds would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << kind;
    EXPECT_FALSE(host->registered());
    // The name must be free before the next kind of peer can take it.
    stop(p);
  }
}

TEST_F(DesktopBus, ShowInFolderAsksTheFileManagerAndElseOpensTheParentFolder) {
  // xdg-open stands in for the default handler: it notes its arguments.
  const fs::path bin = log("bin"), opened = log("opened.log");
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "xdg-open");
    // Each argument gets its own line, so a path split at its spaces would show up as several
    // lines.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << opened.string() << "'; done\n";
  }
  // Without the execute permission the search through PATH would pass over the script and find the
  // machine's own xdg-open.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The space, the semicolon and the $( ) would each be changed or acted on if the path went
  // through a shell unquoted.
  const fs::path file = log("a folder") / "notes; $(rm -rf x).txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";

  auto opener = platform::make_opener();
  // The file manager appears after the opener was made and is gone again later, so the opener has
  // to look for it at each reveal().
  pid_t fm = peer("filemanager", log("fm.log").string());
  ASSERT_TRUE(opener->reveal(file.string()).ok());
  auto calls = lines_of(log("fm.log"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(platform::file_url_from_path(file)), std::string::npos) << calls[0];
  EXPECT_FALSE(fs::exists(opened));
  stop(fm);

  // The empty kind starts no peer, so nobody owns the file manager's name; p is then 0 and there
  // is nothing to stop.
  for (const char* kind : {"", "silent", "garbage"}) {
    pid_t p = *kind ? peer(kind, "org.freedesktop.FileManager1") : 0;
    // The script appends, so the log is removed to keep one round's lines out of the next.
    fs::remove(opened);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(opener->reveal(file.string()).ok()) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << kind;
    // The log is read right after reveal() returns, so the opener has to wait until the handler
    // has finished.
    EXPECT_EQ(lines_of(opened), std::vector<std::string>{file.parent_path().string()}) << kind;
    if (p) stop(p);
  }
  // The parent folder exists and could be opened, yet a file that is gone must be an error.
  EXPECT_FALSE(opener->reveal((log("a folder") / "gone.txt").string()).ok());
  // The file name travels as one argument, never through a shell.
  fs::remove(opened);
  ASSERT_TRUE(opener->open(file.string()).ok());
  EXPECT_EQ(lines_of(opened), std::vector<std::string>{file.string()});
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(DesktopBus, TheWakeShortcutGoesThroughThePortalWhereItIsOffered) {
  const fs::path bindings = log("portal.log");
  // Without DISPLAY an X server on the machine cannot take over where the portal is missing or
  // fails, which would turn the failures expected below into successes.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  // Neither the portal nor a display: unsupported, and said so.
  auto none = platform::make_global_hotkeys(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("unsupported"), std::string::npos) << none.error();
  for (const char* kind : {"silent", "garbage"}) {
    pid_t p = peer(kind, "org.freedesktop.portal.Desktop");
    const auto t0 = std::chrono::steady_clock::now();
    // The portal's name has an owner here, but no usable answer comes, so creation itself has to
    // fail within the limit.
    EXPECT_FALSE(platform::make_global_hotkeys(nullptr).ok()) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << kind;
    stop(p);
  }

  peer("portal", bindings.string());
  std::mutex mu;
  std::vector<std::string> presses;
  auto hotkeys = platform::make_global_hotkeys([&](const std::string& s) {
    std::lock_guard lk(mu);
    presses.push_back(s);
  });
  ASSERT_TRUE(hotkeys.ok()) << hotkeys.error();
  ASSERT_TRUE((*hotkeys)->register_shortcut("Control+Shift+K").ok());
  EXPECT_TRUE((*hotkeys)->is_registered("Control+Shift+K"));
  // The portal gets the shortcut in its own notation: "Control+Shift+K" becomes "CTRL+SHIFT+k",
  // with upper-case modifiers and a lower-case key.
  EXPECT_NE(vx_test::read_all(bindings).find("\"CTRL+SHIFT+k\""), std::string::npos) << vx_test::read_all(bindings);
  EXPECT_NE((*hotkeys)->register_shortcut("Control+Shift+K").error().find("already registered"), std::string::npos);

  auto panel = platform::linux_bus::SessionBus::start("test-portal");
  // The unbound shortcut goes first. Once the press of the second one has arrived, a wrong report
  // of "Alt+Q" would already stand before it in presses.
  for (const char* id : {"Alt+Q", "Control+Shift+K"})  // a shortcut it did not bind is no press
    ASSERT_TRUE(panel->call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.vornix.Test", "Press",
                            g_variant_new("(s)", id), G_VARIANT_TYPE_UNIT, 1000)
                    .ok());
  // The press comes back apart from the reply to the call above, so it has to be waited for.
  EXPECT_TRUE(vx_test::wait_until([&] {
    std::lock_guard lk(mu);
    return !presses.empty();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(presses, std::vector<std::string>{"Control+Shift+K"});
  }
  ASSERT_TRUE((*hotkeys)->unregister_shortcut("Control+Shift+K").ok());
  EXPECT_FALSE((*hotkeys)->is_registered("Control+Shift+K"));
  // Only the last line is checked, because the earlier ones still hold the old binding.
  EXPECT_EQ(lines_of(bindings).back().find("CTRL"), std::string::npos) << "the binding is replaced by an empty one";
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
}
