// Start at log-in over the fake registry-shaped store: read-back, restore, switch-off of another
// program's entry, the first-install registration and the legacy key.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_cmds/autostart.h"
#include "platform/fake/fake_autostart.h"
#include "settings/settings.h"
#include "tests/cmdwrap/fixture.h"

namespace {

using namespace tessaro_lib;
namespace as = config_cmds::autostart;
using platform::fake::FakeAutostart;
using namespace std::string_literals;

// The database is shared by the whole process, while the connection and the fake store are new for
// each test. The configuration mirror is process state too and is not reset here, so a check of
// current_config() means something only after a step that writes it.
struct AutostartLogic : ::testing::Test {
  void SetUp() override {
    cmdtest::start_database_once();
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok());
    // The connection sits in an optional because the fixture is constructed before SetUp starts
    // the database, and a pooled connection can be had only after that.
    conn.emplace(std::move(c).value());
    // Rows outlive a test, so the marker and both spellings of the setting are removed before each
    // one; ?1 is bound to the marker's key.
    ASSERT_TRUE(db().execute("DELETE FROM settings WHERE key IN (?1, 'auto_start', 'config.auto_start')",
                             {as::kPendingKey})
                    .ok());
  }
  support::sqlite::Connection& db() { return conn->get(); }
  // A failed read and an absent key both come back as nullopt.
  std::optional<std::string> row(const std::string& key) {
    auto v = settings::get_value(db(), key);
    return v.ok() ? *v : std::nullopt;
  }
  // ASSERT_TRUE returns from this helper alone, so after a failure here the test body still goes
  // on.
  void pending() { ASSERT_TRUE(settings::set_value(db(), as::kPendingKey, "true").ok()); }
  std::optional<database::PooledConnection> conn;
  FakeAutostart fake;
};

TEST_F(AutostartLogic, SwitchingOnWritesOnlyWhenNeededAndVerifiesTheReadBack) {
  // Already enabled: nothing is written.
  fake.run_value = fake.current_command();
  EXPECT_TRUE(as::enable(fake).ok());
  EXPECT_EQ(fake.writes, 0);

  // Switched off by the user (approval byte 0x03): both values are written again.
  fake.approval = "\x03\0\0\0\0\0\0\0\0\0\0\0"s;
  // The command in run_value is still this program's own; the approval value alone turns the
  // status to false. Its literal carries the s suffix because a plain C string would end at the
  // first NUL.
  EXPECT_EQ(as::read_status(fake).value(), false);
  EXPECT_TRUE(as::enable(fake).ok());
  // The fake counts one write for the whole switch, although two values are set. The counter had
  // stayed at 0 through the first step, so 1 means exactly this call wrote.
  EXPECT_EQ(fake.writes, 1);
  EXPECT_EQ(as::read_status(fake).value(), true);

  // Another program wins the race: its entry is put back as it was and the switch fails.
  fake.run_value = "\"/usr/bin/other\" --autostart";
  fake.approval = "\x06\x01"s;
  fake.write_leaves_other = true;
  // A write that reports no error is not enough for enable: it reads the entry back, finds a
  // command that is not its own, restores what it had seen before and returns the error.
  EXPECT_EQ(as::enable(fake).error(), as::kAutostartFailed);
  EXPECT_EQ(fake.restores, 1);
  EXPECT_EQ(fake.run_value, "\"/usr/bin/other\" --autostart");
  // The restore covers the approval bytes as well as the command, so the other program keeps its
  // own on or off state.
  EXPECT_EQ(fake.approval, "\x06\x01"s);

  // A refused write with no entry before leaves no entry.
  fake = FakeAutostart();
  // The new fake starts without an entry and with its counters at zero, so the empty run_value
  // below shows the state from before the refused write.
  fake.fail_write = true;
  EXPECT_EQ(as::enable(fake).error(), as::kAutostartFailed);
  EXPECT_FALSE(fake.run_value.has_value());
}

TEST_F(AutostartLogic, SwitchingOffRemovesOnlyThisProgramsEntry) {
  pending();
  fake.run_value = fake.current_command();
  // A successful switch has three effects, checked in turn: the entry is gone, the first-install
  // marker is deleted and the configuration mirror follows.
  ASSERT_TRUE(as::set_enabled(db(), false, fake).ok());
  EXPECT_FALSE(fake.run_value.has_value());
  EXPECT_FALSE(row(as::kPendingKey).has_value()) << "every switch clears the first-install marker";
  EXPECT_FALSE(config::current_config().auto_start);

  fake.run_value = "\"/usr/bin/other\" --autostart";
  ASSERT_TRUE(as::set_enabled(db(), false, fake).ok());
  EXPECT_EQ(fake.run_value, "\"/usr/bin/other\" --autostart");
  // The count is still 1 from the removal of this program's own entry. Switching off while another
  // program holds the name succeeds without a removal, since this program is already not started
  // at log-in.
  EXPECT_EQ(fake.removes, 1);

  // A value that is not text cannot be read: both directions fail without writing.
  fake.run_value_is_text = false;
  EXPECT_EQ(as::set_enabled(db(), false, fake).error(), as::kAutostartFailed);
  EXPECT_EQ(as::set_enabled(db(), true, fake).error(), as::kAutostartFailed);
  // No switch-on has succeeded so far in this test, so 0 shows that the unreadable value stopped
  // the call before its write. The same holds for removes, which stays at 1.
  EXPECT_EQ(fake.writes, 0);
  EXPECT_EQ(fake.removes, 1);

  // The removal is read back.
  fake = FakeAutostart();
  // A new fake is needed because the unreadable value would make the switch fail before it ever
  // tried to remove anything.
  fake.run_value = fake.current_command();
  fake.fail_remove = true;
  EXPECT_EQ(as::set_enabled(db(), false, fake).error(), as::kAutostartFailed);

  fake.fail_remove = false;
  ASSERT_TRUE(as::set_enabled(db(), true, fake).ok());
  // The mirror was last seen off in this test, so this shows that switching on updates it too.
  EXPECT_TRUE(config::current_config().auto_start);
}

TEST_F(AutostartLogic, FirstStartRegistersOnceAndNeverOverAnotherEntry) {
  // No entry: registered, marker gone, mirror on.
  pending();
  as::init_autostart(db(), fake);
  EXPECT_EQ(fake.run_value, fake.current_command());
  EXPECT_FALSE(row(as::kPendingKey).has_value());
  EXPECT_TRUE(config::current_config().auto_start);

  // Registration refused: the marker stays for the next start, the mirror is off.
  fake = FakeAutostart();
  fake.fail_write = true;
  // The first start above consumed the marker, so it has to be set again for this case.
  pending();
  as::init_autostart(db(), fake);
  EXPECT_EQ(row(as::kPendingKey), "true");
  // The mirror was on after the first case; a refused registration must turn it off and not merely
  // leave it as it was.
  EXPECT_FALSE(config::current_config().auto_start);

  // Another program's entry of the name: left alone, the marker is consumed.
  fake = FakeAutostart();
  fake.run_value = "\"/usr/bin/other\" --autostart";
  // No call to pending() is needed: the marker is still there from the refused registration.
  // Finding a foreign entry uses it up, so later starts do not try to register again.
  as::init_autostart(db(), fake);
  EXPECT_EQ(fake.writes, 0);
  EXPECT_FALSE(row(as::kPendingKey).has_value());
  EXPECT_FALSE(config::current_config().auto_start);

  // Not pending: only the mirror follows the entry.
  fake.run_value = fake.current_command();
  // With the marker gone, init_autostart writes nothing and just reads the entry. The command is
  // now this program's own, so the mirror goes from off to on.
  as::init_autostart(db(), fake);
  EXPECT_EQ(fake.writes, 0);
  EXPECT_TRUE(config::current_config().auto_start);
}

TEST_F(AutostartLogic, TheLegacyKeyIsCarriedOverOnlyWhenValidAndAlwaysDeleted) {
  struct Case {
    std::optional<std::string> current, legacy, expected;
  };
  // The rows in order: a valid old value moves to the new key; "yes" is no accepted value and is
  // dropped, leaving neither key; a current value wins over the old one; with nothing stored,
  // nothing is created.
  const std::vector<Case> cases = {
      {std::nullopt, "false", "false"},
      {std::nullopt, "yes", std::nullopt},
      {"true", "false", "true"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A case can leave config.auto_start behind, which would count as the current value of the
    // next one.
    ASSERT_TRUE(db().execute("DELETE FROM settings WHERE key IN ('auto_start', 'config.auto_start')").ok());
    if (c.current) {
      ASSERT_TRUE(settings::set_value(db(), "config.auto_start", *c.current).ok());
    }
    if (c.legacy) {
      ASSERT_TRUE(settings::set_value(db(), "auto_start", *c.legacy).ok());
    }
    // Migration reports success for the invalid and the absent old value too, so neither can hold
    // up a caller that checks the result.
    ASSERT_TRUE(as::migrate_legacy_setting(db()).ok());
    EXPECT_EQ(row("config.auto_start"), c.expected) << c.legacy.value_or("<none>");
    EXPECT_FALSE(row("auto_start").has_value());
  }
}

TEST_F(AutostartLogic, ADamagedEntryIsNeitherOverwrittenNorRemoved) {
  // The process id in the name keeps test runs that share the temporary directory apart.
  const auto home = std::filesystem::temp_directory_path() / ("vx_damaged_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "autostart");
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  // The Exec value opens a quote and never closes it, so the command cannot be read and the
  // entry's owner cannot be told.
  const std::string damaged = "[Desktop Entry]\nExec=\"/opt/vornix/vornix --autostart\n";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the backend reads it.
  std::ofstream(home / "autostart" / "vornix.desktop", std::ios::binary) << damaged;
  // This is the platform's own backend, not the fake. XDG_CONFIG_HOME is set beforehand so that
  // the entry is looked up under the temporary directory and not in the user's real configuration.
  auto backend = platform::make_autostart("Vornix", {"--autostart"}, "/opt/vornix/vornix");
  EXPECT_EQ(as::set_enabled(db(), false, *backend).error(), as::kAutostartFailed);
  EXPECT_EQ(as::set_enabled(db(), true, *backend).error(), as::kAutostartFailed);
  std::ifstream in(home / "autostart" / "vornix.desktop", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
}

// An exception that leaves the modifier while the lock is held poisons it. The child's exit code
// names the step that went wrong: 1 when the mirror did not answer kPoisonedLock, 2 when the
// commands could not be bound, 3 when update_config_item succeeded or answered another text. Exit
// 0 is the pass.
TEST(AutostartMirror, APoisonedConfigurationLockRefusesTheMirrorAndTheConfigurationCommands) {
  // Poisoning is for the life of the process: it happens in a child.
  EXPECT_EXIT(
      {
        try {
          (void)config::modify_current_config([](config::AppConfig&) { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
        }
        auto st = as::cache_status(true);
        if (st.ok() || st.error() != config::kPoisonedLock) std::exit(1);
        // The configuration commands answer the text too.
        cmdtest::start_database_once();
        commands::clear_bindings();
        if (!commands::bind_all().ok()) std::exit(2);
        auto shell = cmdtest::make_shell();
        auto r = shell->call("update_config_item", R"({"key":"close_to_tray","value":"true"})");
        std::exit(!r.ok && nlohmann::json::parse(r.json) == config::kPoisonedLock ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AutostartCommands, UpdateConfigItemRoutesThroughTheVerifiedSwitch) {
  cmdtest::start_database_once();
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  // The fake is shared with the shell's backend, so the test can change its behaviour and read its
  // state after the shell has been built.
  auto fake = std::make_shared<FakeAutostart>();
  fake->run_value = "\"/usr/bin/other\" --autostart";
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).autostart_backend(platform::fake::backend_factory(fake));
  cmdtest::FakeShell shell(std::move(b));
  auto update = [&](const char* v) {
    return shell.call("update_config_item", nlohmann::json{{"key", "auto_start"}, {"value", v}}.dump());
  };
  // An entry under the name exists, but its command is another program's, so the status is false.
  EXPECT_EQ(cmdtest::answer(shell.call("get_auto_start_status")), false);
  EXPECT_TRUE(cmdtest::answer(update("false")).is_null());
  EXPECT_EQ(fake->run_value, "\"/usr/bin/other\" --autostart") << "another program's entry survives";
  // Switching on at the user's request does replace the other program's entry, unlike the
  // first-start registration, which leaves it alone.
  EXPECT_TRUE(cmdtest::answer(update("true")).is_null());
  EXPECT_EQ(cmdtest::answer(shell.call("get_auto_start_status")), true);
  // An unreadable store is reported as an error by the status command as well; it is not passed
  // off as "off".
  fake->fail_read = true;
  EXPECT_EQ(cmdtest::rejection(update("false")), "CONFIG_AUTOSTART_FAILED");
  EXPECT_EQ(cmdtest::rejection(shell.call("get_auto_start_status")), "CONFIG_AUTOSTART_FAILED");
}

}  // namespace
