// The tray and main window, the wake shortcut's change protocol and drag sampling, against a
// fake shell, fake hotkeys and a fake pointer.
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_cmds/config_reset.h"
#include "database/schema.h"
#include "global_shortcut/global_shortcut.h"
#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_tray_host.h"
#include "support/sqlite.h"
#include "sys/cursor/cursor.h"
#include "tray/tray.h"

using namespace tessaro_lib;
namespace sql = support::sqlite;
namespace gs = global_shortcut;

namespace {

// The default icon is what init_tray needs to build the tray icon; without it the tests get a
// shell whose tray is unavailable.
platform::ShellContext with_icon(bool icon) {
  platform::ShellContext c;
  c.has_default_icon = icon;
  return c;
}

// The payloads are JSON text, so an expected action carries its own quotes, as in
// "\"open-settings\"". Other events the shell delivered are left out.
std::vector<std::string> tray_events(const platform::fake::FakeShell& s) {
  std::vector<std::string> out;
  for (const auto& [e, p] : s.delivered())
    if (e == "tray-action") out.push_back(p);
  return out;
}

}  // namespace

TEST(Tray, ActionsWaitForThePageAndThenGoStraightToIt) {
  platform::fake::FakeShell shell({}, with_icon(true));
  ASSERT_TRUE(tray::init_tray(shell).ok());
  ASSERT_TRUE(shell.tray(tray::kTrayId));
  EXPECT_EQ(shell.tray(tray::kTrayId)->menu.size(), 5u);  // four entries and the separator above quit
  ASSERT_TRUE(tray::create_main_window(shell).ok());
  EXPECT_FALSE(shell.window("main")->visible) << "built hidden";
  EXPECT_EQ(shell.window("main")->spec.width, 1280);

  tray::on_tray_menu(shell, tray::kTrayId, "quick-search");
  // An unknown entry is dropped: the queue taken below holds QuickSearch alone.
  tray::on_tray_menu(shell, tray::kTrayId, "no-such-entry");
  EXPECT_TRUE(shell.window("main")->visible) << "the window comes forward first";
  EXPECT_TRUE(tray_events(shell).empty()) << "the page is not listening yet";
  // The call does two things: it hands over and empties the queue, and it marks the page as
  // listening. From here on actions go out as events, which the next steps check.
  auto queued = tray::pending_actions(shell)->take_when_ready();
  EXPECT_EQ(queued, std::vector<tray::TrayAction>{tray::TrayAction::QuickSearch});

  tray::handle_tray_action(shell, tray::TrayAction::OpenSettings);
  tray::handle_tray_action(shell, tray::TrayAction::Show);
  EXPECT_EQ(tray_events(shell), std::vector<std::string>{"\"open-settings\""}) << "Show stays in the back end";
  EXPECT_TRUE(tray::pending_actions(shell)->take_when_ready().empty());

  // A re-created window has a new page: actions queue again until it is ready.
  shell.close_window("main");
  // Closing the window also ended the listening state. The action builds the window again and then
  // waits in the queue, because a quit is put to the page and does not end the process directly.
  tray::handle_tray_action(shell, tray::TrayAction::Quit);
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(tray::pending_actions(shell)->take_when_ready(), std::vector<tray::TrayAction>{tray::TrayAction::Quit});
}

TEST(Tray, QuitWithoutAWindowAsksInANativeDialogOneAtATime) {
  platform::fake::FakeShell shell({}, with_icon(true));
  // With window creation refused, there is no page that could ask about quitting, which leaves the
  // native dialog.
  shell.refuse_windows(true);
  int ended = -1;
  // Replaces the real end of the process, which would take the test down with it. ended starts at
  // -1 because 0 is the code a real quit passes.
  tray::pending_actions(shell)->end_process = [&](int code) { ended = code; };

  tray::on_tray_menu(shell, tray::kTrayId, "quit");
  tray::handle_tray_action(shell, tray::TrayAction::Quit);  // a second quit while it is open
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u) << "one dialog at a time";
  EXPECT_EQ(dialogs[0].title, "Quit Vornix");
  EXPECT_EQ(dialogs[0].message, "Vornix will stop updating file search data after it quits.");
  // The labels are the other way round from what the answers suggest: Ok keeps the process running
  // and Cancel quits. A change to either label has to keep this pairing with the answers below.
  EXPECT_EQ(dialogs[0].ok_label, "Keep Running");
  EXPECT_EQ(dialogs[0].cancel_label, "Quit Vornix");
  EXPECT_TRUE(tray_events(shell).empty());
  EXPECT_TRUE(tray::pending_actions(shell)->take_when_ready().empty()) << "nothing waits for a page";

  ASSERT_TRUE(shell.answer_dialog(platform::DialogAnswer::Ok));
  EXPECT_EQ(ended, -1) << "keeping runs on";
  // Each round opens a new dialog, so the earlier answer must have cleared the mark that one is
  // open. Closed counts as quitting, like Cancel.
  for (auto answer : {platform::DialogAnswer::Cancel, platform::DialogAnswer::Closed}) {
    ended = -1;
    tray::handle_tray_action(shell, tray::TrayAction::Quit);
    ASSERT_TRUE(shell.answer_dialog(answer)) << "a new dialog once the last one closed";
    EXPECT_EQ(ended, 0) << "the quit button, or closing without a choice, ends the process";
  }
  // The dialog from the start and one for each round make three; the second quit, sent while the
  // first dialog was open, added none.
  EXPECT_EQ(shell.dialogs().size(), 3u);
}

TEST(Tray, TheWindowHidesOnlyWhileTheIconCanBringItBack) {
  platform::fake::FakeShell shell({}, with_icon(true));
  ASSERT_TRUE(tray::create_main_window(shell).ok());
  tray::toggle_main_window(shell);  // hidden → front
  auto w = shell.window("main");
  EXPECT_TRUE(w->visible && w->focused);
  tray::toggle_main_window(shell);  // front → tray
  EXPECT_FALSE(shell.window("main")->visible);

  // The same steps without an icon. init_tray fails, but the main window can still be built.
  platform::fake::FakeShell no_icon({}, with_icon(false));
  EXPECT_EQ(tray::init_tray(no_icon).error(), "Default window icon is unavailable");
  ASSERT_TRUE(tray::create_main_window(no_icon).ok());
  no_icon.show_window("main");
  // This goes through the tray module, which refuses to hide a window that no icon could bring
  // back.
  tray::hide_main_window(no_icon);
  EXPECT_TRUE(no_icon.window("main")->visible) << "no icon: the window stays reachable";
  // Calling the shell directly passes by that refusal and gives the hidden window that the next
  // call has to recover.
  no_icon.hide_window("main");
  tray::show_main_window_if_tray_unavailable(no_icon);
  EXPECT_TRUE(no_icon.window("main")->visible);
}

// A first failing cycle only warns; a failure that lasts a second cycle brings the hidden window back.
TEST(Tray, TheMonitorShowsTheWindowOnlyWhenTheIconStaysUnavailable) {
  platform::fake::FakeShell no_icon({}, with_icon(false));
  ASSERT_TRUE(tray::create_main_window(no_icon).ok());
  // The second argument says whether the previous check failed, and the result says whether this
  // one did. The caller hands each result to the next check, so two failures in a row arrive as
  // true the second time.
  EXPECT_TRUE(tray::tray_health_check(no_icon, false));
  EXPECT_FALSE(no_icon.window("main")->visible) << "one failed cycle";
  EXPECT_TRUE(tray::tray_health_check(no_icon, true));
  EXPECT_TRUE(no_icon.window("main")->visible) << "the second one in a row";

  platform::fake::FakeShell shell({}, with_icon(true));
  ASSERT_TRUE(tray::create_main_window(shell).ok());
  // The earlier failure alone does not show the window: the check first tries to build the icon,
  // succeeds and returns false.
  EXPECT_FALSE(tray::tray_health_check(shell, true));
  EXPECT_TRUE(shell.tray(tray::kTrayId)) << "a missing icon is built again";
  EXPECT_FALSE(shell.window("main")->visible);
}

// With a notification area: the icon is handed to it, taken again after it lost the icon, and
// unavailable (the window comes back) while the area is gone.
TEST(Tray, TheNotificationAreaGetsTheIconAndGetsItBack) {
  platform::fake::FakeShell shell({}, with_icon(true));
  // The fake stands for the desktop's notification area. The test keeps its own pointer to it, so
  // that it can make the area vanish and return while the shell is using it.
  auto area = std::make_shared<platform::fake::FakeTrayHost>();
  shell.manage_service(std::shared_ptr<platform::TrayHost>(area));
  ASSERT_TRUE(tray::create_main_window(shell).ok());
  ASSERT_TRUE(tray::init_tray(shell).ok());
  ASSERT_TRUE(area->shown);
  // The area gets the same menu that the shell keeps. A first show is no repair, so the count of
  // new registrations stays at 0.
  EXPECT_EQ(area->shown->menu, shell.tray(tray::kTrayId)->menu);
  EXPECT_EQ(area->reregisters, 0);

  area->area_gone();
  // The shell still has its tray entry, but the area no longer shows it, and that is enough for
  // the check to fail.
  EXPECT_TRUE(tray::tray_health_check(shell, false));
  tray::hide_main_window(shell);
  EXPECT_TRUE(tray::tray_health_check(shell, true));
  EXPECT_TRUE(shell.window("main")->visible) << "no icon to bring it back: shown";

  area->area_back();
  // The check registers the icon with the returned area and reports success in the same cycle.
  // After that the window may be hidden again.
  EXPECT_FALSE(tray::tray_health_check(shell, true));
  EXPECT_TRUE(area->registered());
  tray::hide_main_window(shell);
  EXPECT_FALSE(shell.window("main")->visible);

  // The current configuration is shared by the whole process; the tray texts are built from its
  // display_language.
  config::store_current_config([] {
    config::AppConfig c;
    c.display_language = "zh-CN";
    return c;
  }());
  area->area_gone();
  // The refresh must succeed without an area and leave the new text with the host, so that the
  // icon does not return with the old language.
  ASSERT_TRUE(tray::refresh_tray_texts(shell).ok()) << "the language changes while no area shows the icon";
  EXPECT_EQ(area->shown->tooltip, "Vornix Sorvel");
  area->area_back();
  // Puts the default configuration back, since later tests in this process read the same one.
  config::store_current_config(config::AppConfig{});
  // Removal has to reach both places: the area that shows the icon and the shell's own entry.
  tray::remove_tray(shell);
  EXPECT_FALSE(area->shown);
  EXPECT_FALSE(shell.tray(tray::kTrayId));
}

// The monitor runs its checks on the event loop and brings back an icon that was removed.
TEST(Tray, TheMonitorKeepsTheIconWhileTheLoopRuns) {
  platform::fake::FakeShell shell({}, with_icon(true));
  // run() blocks until stop_loop, so it gets a thread of its own. The monitor's checks run on that
  // loop, which is why the test first waits up to 2 seconds (200 times 10 ms) for it.
  std::thread loop([&] { shell.run([](platform::Shell&, platform::RunEvent&) {}); });
  for (int i = 0; i < 200 && !shell.loop_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(shell.loop_running());
  auto monitor = tray::TrayMonitor::start(shell, std::chrono::milliseconds(20));
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  bool back = false;
  // Several rounds show that the monitor goes on checking after a repair. Each round waits up to 3
  // seconds, about 150 check intervals of 20 ms; a round that fails leaves back false for the
  // check below.
  for (int round = 0; round < 3; ++round) {
    shell.remove_tray(tray::kTrayId);
    back = false;
    for (int i = 0; i < 300 && !back; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      back = shell.tray(tray::kTrayId).has_value();
    }
    if (!back) break;
  }
  EXPECT_TRUE(back);
  // The order matters: the loop is stopped and its thread joined first, so that the monitor is
  // dropped when nothing can run its checks any more.
  shell.stop_loop(0);
  loop.join();
  monitor->reset();  // the loop is gone: dropping the monitor still returns
}

namespace {

// Stands in for the system's shortcut registry. registered holds what the service owns,
// held_elsewhere what another program has taken. calls notes each attempt before its outcome is
// known, so refused ones are in it too and tests can compare the exact order.
struct FakeHotkeys : platform::GlobalHotkeys {
  std::set<std::string> registered, held_elsewhere;
  bool fail_unregister = false;
  std::vector<std::string> calls;
  support::Status register_shortcut(const std::string& s) override {
    calls.push_back("register " + s);
    // The words "already registered" matter: classify_error works on the text and turns this one
    // into Conflict.
    if (held_elsewhere.count(s) || registered.count(s)) return support::err("HotKey already registered: " + s);
    registered.insert(s);
    return {};
  }
  support::Status unregister_shortcut(const std::string& s) override {
    calls.push_back("unregister " + s);
    // With fail_unregister set, the erase is not evaluated, so the shortcut stays in registered as
    // it would after a real failure.
    if (fail_unregister || !registered.erase(s)) return support::err("not registered: " + s);
    return {};
  }
  bool is_registered(const std::string& s) const override { return registered.count(s) > 0; }
};

// Each test starts with an empty in-memory database, "Alt+C" registered and an empty call log. No
// shortcut row is written at the start, so a row found later comes from the change under test.
struct Shortcut : ::testing::Test {
  sql::SqlResult<sql::Connection> db = sql::Connection::open_memory();
  // A reference into db, which therefore has to be declared before it.
  sql::Connection& conn = *db;
  std::shared_ptr<FakeHotkeys> keys = std::make_shared<FakeHotkeys>();
  gs::ShortcutService service;
  void SetUp() override {
    ASSERT_TRUE(database::create_schema(conn).ok());
    config::AppConfig cfg;  // "Alt+C", enabled
    config::store_current_config(cfg);
    // The parameter takes either the hotkeys or an error, as the test without a display shows; the
    // cast picks the first and turns the fake into its interface.
    gs::register_global_shortcut(service, std::shared_ptr<platform::GlobalHotkeys>(keys), cfg);
    // The registration of "Alt+C" at startup is not part of the call lists that the tests expect.
    keys->calls.clear();
  }
  // A missing row comes back as nullopt, which sets "never stored" apart from an empty value.
  std::optional<std::string> row(const std::string& key) {
    auto v = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {key});
    return v.ok() ? std::optional<std::string>(*v) : std::nullopt;
  }
};

}  // namespace

TEST_F(Shortcut, ChangesFollowTheWorkedPaths) {
  EXPECT_EQ(gs::current_status(service).status, "registered");
  struct Case {
    bool enabled;
    const char* requested;
    std::vector<std::string> calls;
    const char* stored;  // the shortcut row after the change
    std::optional<std::string> status;
  };
  // The cases build on each other, each starting where the one before ended. "Shift+Control+K" is
  // put into the fixed order "Control+Shift+K" and registered before "Alt+C" is given up, so a
  // refusal would leave the old shortcut working. The third case trims " Alt+C ", releases
  // Control+Shift+K and stores Alt+C without registering it; the last one registers it.
  const std::vector<Case> cases = {
      {true, "Alt+C", {}, "Alt+C", "registered"},
      {true, "Shift+Control+K", {"register Control+Shift+K", "unregister Alt+C"}, "Control+Shift+K", "registered"},
      {false, " Alt+C ", {"unregister Control+Shift+K"}, "Alt+C", std::nullopt},
      {false, "Alt+C", {}, "Alt+C", std::nullopt},
      {true, "Alt+C", {"register Alt+C"}, "Alt+C", "registered"},
  };
  for (const auto& c : cases) {
    keys->calls.clear();
    auto st = gs::apply_shortcut_change(service, conn, c.enabled, c.requested);
    ASSERT_TRUE(st.ok()) << c.requested << ": " << st.error();
    EXPECT_EQ(keys->calls, c.calls) << c.requested;
    EXPECT_EQ(row("config.global_wake_shortcut"), c.stored) << c.requested;
    EXPECT_EQ(row("config.global_wake_shortcut_enabled"), c.enabled ? "true" : "false") << c.requested;
    // A switched-off shortcut has no status at all, which differs from an error.
    EXPECT_EQ(st->status, c.status) << c.requested;
    EXPECT_EQ(config::current_config().global_wake_shortcut, c.stored);
  }
}

TEST_F(Shortcut, ResettingTheConfigurationRegistersAltCAgainAndReportsAFailedWatchSync) {
  // Moves away from the default first, so that the reset has a registration and a row to change.
  ASSERT_TRUE(gs::apply_shortcut_change(service, conn, true, "Control+Shift+K").ok());
  platform::fake::FakeAutostart autostart;
  config_cmds::ResetServices services;
  // Built from an empty owner, this pointer does not manage the service, which is a member of the
  // fixture and must not be deleted through it.
  services.shortcut = std::shared_ptr<gs::ShortcutService>(std::shared_ptr<void>(), &service);
  int syncs = 0;
  services.sync_ignore_watches = [&]() -> std::optional<std::string> {
    ++syncs;
    return std::string("inotify limit reached");
  };
  const auto st = config_cmds::reset_config(conn, &autostart, services);
  ASSERT_FALSE(st.ok());
  // The caller gets the fixed code and not the text that the sync returned. The error does not
  // undo the reset: the shortcut and the rows checked below already have their defaults.
  EXPECT_EQ(st.error(), "GITIGNORE_WATCH_UNAVAILABLE");
  EXPECT_EQ(syncs, 1);
  EXPECT_TRUE(keys->is_registered("Alt+C"));
  EXPECT_FALSE(keys->is_registered("Control+Shift+K"));
  EXPECT_EQ(row("config.global_wake_shortcut"), "Alt+C");
  EXPECT_EQ(row("config.close_to_tray"), "true") << "the rows stay reset";

  // The shortcut's refusal comes before the watch failure.
  keys->held_elsewhere.insert("Alt+C");
  // Switching off releases "Alt+C" without registering anything, so this succeeds although another
  // program now holds it. The reset below switches it on again and meets the conflict.
  ASSERT_TRUE(gs::apply_shortcut_change(service, conn, false, "Alt+C").ok());
  keys->registered.clear();
  const auto refused = config_cmds::reset_config(conn, &autostart, services);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "GLOBAL_SHORTCUT_CONFLICT");
  // The sync ran this time too and failed; of the two errors the shortcut's is the one returned.
  EXPECT_EQ(syncs, 2);
}

TEST_F(Shortcut, RefusalsLeaveRegistrationRowsAndStateAsTheyWere) {
  keys->held_elsewhere.insert("Control+Shift+J");
  // A key without a modifier and an empty text are refused as invalid; the third shortcut is well
  // formed but held by another program, hence a different code.
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "K").error(), "GLOBAL_SHORTCUT_INVALID");
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "").error(), "GLOBAL_SHORTCUT_INVALID");
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "Control+Shift+J").error(), "GLOBAL_SHORTCUT_CONFLICT");
  // Nothing was stored at startup either, so a refusal must leave the table without this row.
  EXPECT_EQ(row("config.global_wake_shortcut"), std::nullopt);
  EXPECT_EQ(keys->registered, std::set<std::string>{"Alt+C"}) << "the old shortcut keeps working";

  // The rows cannot be written: the registration changes are undone.
  ASSERT_TRUE(conn.execute_batch("CREATE TRIGGER no_rows BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'x'); END;").ok());
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "Control+K").error(), "GLOBAL_SHORTCUT_PERSIST_FAILED");
  EXPECT_EQ(keys->registered, std::set<std::string>{"Alt+C"});
  EXPECT_EQ(gs::current_status(service).shortcut, "Alt+C");
  EXPECT_EQ(gs::current_status(service).status, "registered");

  // Undoing fails too: the state says so.
  keys->fail_unregister = true;
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "Control+K").error(), "GLOBAL_SHORTCUT_ERROR");
  EXPECT_EQ(gs::current_status(service).status, "error");
}

TEST(ShortcutUnavailable, OnlySwitchingOffSucceeds) {
  auto db = sql::Connection::open_memory();
  ASSERT_TRUE(db.ok());
  sql::Connection& conn = *db;
  ASSERT_TRUE(database::create_schema(conn).ok());
  config::store_current_config(config::AppConfig{});
  gs::ShortcutService service;
  // An error in place of the hotkeys tells the service that there is no registry. Its text decides
  // the status, here "unsupported".
  gs::register_global_shortcut(service, support::err("global shortcuts are unsupported: no X display"),
                               config::current_config());
  EXPECT_EQ(gs::current_status(service).status, "unsupported");
  EXPECT_EQ(gs::apply_shortcut_change(service, conn, true, "Alt+C").error(), "GLOBAL_SHORTCUT_UNSUPPORTED");
  // Switching off needs no registry, so it succeeds and leaves neither an enabled flag nor a
  // status.
  auto off = gs::apply_shortcut_change(service, conn, false, "Alt+C");
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->status, std::nullopt);
  // The reset stores every setting, the shortcut's too, and succeeds; the status says why it does not work.
  platform::fake::FakeAutostart autostart;
  // The deleter does nothing because the service lives on the stack; the default one would delete
  // it.
  auto shared = std::shared_ptr<gs::ShortcutService>(&service, [](gs::ShortcutService*) {});
  config_cmds::ResetServices services;
  services.shortcut = shared;
  // The defaults switch the shortcut on, so the stored row says "true" while the status stays
  // "unsupported". This differs from a conflict, which makes the reset return an error.
  auto reset = config_cmds::reset_config(conn, &autostart, services);
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(gs::current_status(service).status, "unsupported");
  EXPECT_TRUE(gs::current_status(service).enabled);
  EXPECT_EQ(sql::query_text(conn, "SELECT value FROM settings WHERE key = 'config.global_wake_shortcut_enabled'").value_or(""),
            "true");
  struct Case {
    const char* text;
    gs::RegistrationState state;
  };
  // The state comes from the wording of the message; a text without a known phrase falls to Error.
  for (const Case& c : {Case{"HotKey already registered", gs::RegistrationState::Conflict},
                        Case{"Not supported on Wayland", gs::RegistrationState::Unsupported},
                        Case{"X error 2", gs::RegistrationState::Error}})
    EXPECT_EQ(gs::classify_error(c.text), c.state) << c.text;
}

namespace {

// Answers each window query with the next entry of script, and with no window once the script is
// used up or when it is empty.
struct FakeCursor : platform::CursorProvider {
  std::vector<std::optional<platform::WindowAtPoint>> script;
  size_t next = 0;
  platform::ScreenPoint cursor_position() override { return {10, 20}; }
  std::optional<platform::WindowAtPoint> window_at_point(platform::ScreenPoint) override {
    return next < script.size() ? script[next++] : std::nullopt;
  }
  std::uint32_t idle_milliseconds() override { return 0; }
};

// Builds a window whose path is derived from its name. The defaults describe an ordinary window,
// so a case only names what makes it special.
platform::WindowAtPoint win(std::string name, std::uint64_t id, std::string title = "doc", bool layered = false) {
  return {name, "/usr/bin/" + name, std::move(title), id, layered};
}

}  // namespace

TEST(DragSampling, PrivacyAndBlacklistDecideWhatIsRecorded) {
  // Entries are trimmed and lower-cased and empty ones dropped; that is how "WeChat" matches the
  // list in the cases below.
  EXPECT_EQ(sys::cursor::blacklist_entries(" WeChat ,,KeePass"), (std::vector<std::string>{"wechat", "keepass"}));
  const auto blacklist = sys::cursor::blacklist_entries("wechat");
  struct Case {
    platform::WindowAtPoint window;
    std::uint32_t level;
    bool recorded;
    const char* title;
  };
  // Level 3 records the title, level 2 the window with an empty title. "keepassxc" is refused
  // although the list names only "wechat", so some programs are excluded without being listed. The
  // helper window is recognised by its title even at level 2, where that title would not be
  // recorded, and a layered window is refused whatever its name.
  const std::vector<Case> cases = {
      {win("gedit", 1), 3, true, "doc"},
      {win("gedit", 1), 2, true, ""},
      {win("WeChat", 1), 3, false, ""},
      {win("keepassxc", 1), 3, false, ""},
      {win("gedit", 1, "kroft_drag_helper"), 2, false, ""},
      {win("gedit", 1, "doc", true), 3, false, ""},
  };
  for (const auto& c : cases) {
    FakeCursor cur;
    cur.script = {c.window};
    auto s = sys::cursor::take_sample(cur, c.level, blacklist);
    EXPECT_EQ(s.has_value(), c.recorded) << c.window.process_name << " " << c.window.title;
    if (s) {
      EXPECT_EQ(s->title, c.title);
    }
  }
}

TEST(DragSampling, TheTargetIsTheWindowThatStayedUnderThePointer) {
  // Makes one sample per id. The path is empty in all of them and the title only for id 2, so the
  // null results can be checked on the window that wins.
  auto resolve = [](std::vector<std::uint64_t> ids) {
    sys::cursor::DragHistory h;
    for (auto id : ids) h.samples.push_back({"app" + std::to_string(id), "", id == 2 ? "" : "t", id});
    return sys::cursor::resolve_target(h);
  };
  // Window 2 was seen twice in a row and wins over the later 3. In {1, 2, 3} no window repeats,
  // and the last sample, 3, is taken.
  EXPECT_EQ(resolve({1, 2, 2, 3}).app_name, "app2");
  EXPECT_EQ(resolve({1, 2, 2, 3}).window_title, std::nullopt) << "an empty title is null";
  EXPECT_EQ(resolve({1, 2, 2, 3}).app_path, std::nullopt) << "an empty path is null";
  EXPECT_EQ(resolve({1, 2, 3}).app_name, "app3");
  EXPECT_EQ(resolve({4}).app_name, "app4");
  auto none = resolve({});
  EXPECT_FALSE(none.app_name || none.app_path || none.window_title);

  // Level 1 records nothing and clears what an earlier drag left.
  auto cfg = config::AppConfig{};
  cfg.behavior_tracking_level = 1;
  config::store_current_config(cfg);
  auto h = std::make_shared<sys::cursor::DragHistory>();
  h->samples.push_back({"old", "", "", 9});
  // The history is checked right after the call, so the clearing must happen before it returns and
  // not in a later sample.
  sys::cursor::start_drag_sampling(std::make_shared<FakeCursor>(), h);
  EXPECT_TRUE(h->samples.empty());
  config::store_current_config(config::AppConfig{});
}

// ---- the X11 implementations, against a private Xvfb display ----
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

// Gives each test an X server of its own and points DISPLAY at it, so that windows, pointer and
// key grabs do not touch the desktop of the machine. d is the test's own connection; the code
// under test finds the server through DISPLAY.
struct Xvfb : ::testing::Test {
  pid_t server = -1;
  std::string display;
  Display* d = nullptr;
  std::string saved_display;
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (const char* old = std::getenv("DISPLAY")) saved_display = old;
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    server = ::fork();
    // The child keeps only the write end, whose number Xvfb gets as an argument. If the program
    // cannot be started, _exit ends the child without running the test process's exit handlers.
    if (server == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so a server that dies early ends the read
    // with an empty number. With that copy open, the read would block for good.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb reported no display";
    display = ":" + number;
    d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr) << "Xvfb did not start on " << display;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  void TearDown() override {
    // The connection is closed while the server still runs: Xlib ends the whole process when it
    // finds a connection broken. d is null if the test was skipped.
    if (d) XCloseDisplay(d);
    // server is -1 after a skip or a failed fork, and kill(-1) would signal every process this
    // user may signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    if (saved_display.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", saved_display.c_str(), 1);
  }
  // A mapped top-level window that names this process and a title, as toolkits do.
  Window test_window(const std::string& title) {
    // The window covers x from 100 to 399 and y from 100 to 299, so the pointer moved to (200,
    // 150) below is inside it.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, 0, 0);
    // Xlib reads data of format 32 as an array of long, also where a long has 64 bits, so an int
    // would be too short.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMapWindow(d, w);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 150);
    // Waits until the server has handled all requests, so that another connection already sees the
    // window and the pointer's place.
    XSync(d, False);
    return w;
  }
};

}  // namespace

TEST_F(Xvfb, ThePointerNamesTheProgramOfTheWindowUnderIt) {
  test_window("Drop here 你好");
  auto cursor = platform::make_cursor_provider();
  auto p = cursor->cursor_position();
  EXPECT_EQ(p.x, 200);
  EXPECT_EQ(p.y, 150);
  auto w = cursor->window_at_point(p);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Drop here 你好");
  // The path is found through the process id that the window names, which is this test's own.
  EXPECT_EQ(w->image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  // This is the file name of the test program, so renaming the program has to change the
  // expectation as well.
  EXPECT_EQ(w->process_name, "test_desktop");
  // The point lies on the 800x600 screen but outside the test window.
  EXPECT_FALSE(cursor->window_at_point({790, 590})) << "the bare root is no window";
}

TEST_F(Xvfb, AHotkeyIsGrabbedOnceAndAPressReachesTheHandler) {
  std::mutex mu;
  std::vector<std::string> presses;
  auto keys = platform::make_global_hotkeys([&](const std::string& s) {
    std::lock_guard lk(mu);
    presses.push_back(s);
  });
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_TRUE((*keys)->register_shortcut("Control+Shift+K").ok());
  EXPECT_TRUE((*keys)->is_registered("Control+Shift+K"));
  // Another program's grab of the same combination is a conflict.
  auto other = platform::make_global_hotkeys(nullptr);
  ASSERT_TRUE(other.ok());
  auto conflict = (*other)->register_shortcut("Control+Shift+K");
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(gs::classify_error(conflict.error()), gs::RegistrationState::Conflict) << conflict.error();

  // A key press from the XTest extension, as a user's would arrive.
  if (std::filesystem::exists("/usr/bin/xdotool")) {
    ASSERT_EQ(std::system(("DISPLAY=" + display + " /usr/bin/xdotool key ctrl+shift+k").c_str()), 0);
    // Waits up to 2 seconds, 100 times 20 ms. The inner block releases the lock before each sleep,
    // since the handler needs it to add the press.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(mu);
        if (!presses.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(presses, std::vector<std::string>{"Control+Shift+K"}) << "one press, the release is not reported";
  }
  ASSERT_TRUE((*keys)->unregister_shortcut("Control+Shift+K").ok());
  EXPECT_FALSE((*keys)->is_registered("Control+Shift+K"));
  // Shows that unregistering gives the grab back to the server and does not just forget it in the
  // first object.
  EXPECT_TRUE((*other)->register_shortcut("Control+Shift+K").ok()) << "the combination is free again";
}

TEST(NoDisplay, TheFacilitiesSayUnsupported) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  auto keys = platform::make_global_hotkeys(nullptr);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(gs::classify_error(keys.error()), gs::RegistrationState::Unsupported) << keys.error();
  auto cursor = platform::make_cursor_provider();
  // Unlike the hotkeys, the cursor provider can be made without a display; its position can still
  // be asked for, and it then finds no window.
  EXPECT_FALSE(cursor->window_at_point(cursor->cursor_position()));
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}
