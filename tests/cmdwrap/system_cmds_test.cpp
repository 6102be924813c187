// Which commands are bound and which wait, and the program, window, tag-tree and index-marker
// bodies against the real database and a fake shell.
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "system_cmds/system_cmds.h"
#include "commands/table.h"
#include "config/config.h"
#include "database/locations.h"
#include "fixture.h"
#include "settings/settings.h"
#include "tray/tray.h"

using namespace cmdtest;

namespace {

// A fresh XDG_CONFIG_HOME for the autostart entry, put back afterwards.
struct ScopedConfigHome {
  fs::path dir;
  // Stays empty when the variable was not set, which lets the destructor tell "unset" from "set to
  // an empty text".
  std::optional<std::string> saved;
  // Copies the old value before setenv runs, since the pointer from getenv may not survive the
  // change. A directory left by an earlier run is deleted first, so no old autostart entry can be
  // found in it.
  explicit ScopedConfigHome(const std::string& prefix)
      : dir(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  // Puts the environment back before deleting the directory, so the variable does not name a
  // directory that is gone.
  ~ScopedConfigHome() {
    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
};

// Runs a batch of SQL directly on the database. ASSERT returns from this helper alone; the test
// that called it carries on.
void exec(const std::string& sql) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok()) << c.error();
  auto r = c.value().get().execute_batch(sql);
  ASSERT_TRUE(bool(r)) << r.error();
}

// Reads the stored index marker. A missing row and a failed read both give nullopt, while an empty
// marker comes back as an empty string; the marker test relies on that difference.
std::optional<std::string> marker() {
  auto c = database::get_connection();
  EXPECT_TRUE(c.ok());
  auto v = settings::get_value(c.value().get(), system_cmds::kEngineSchemaKey);
  return v ? *v : std::nullopt;
}

using Audit = Bound;

TEST_F(Audit, EveryCommandIsEitherBoundOrWaitingForItsSubsystem) {
  std::set<std::string> pending;
  for (const auto& p : commands::pending_commands()) {
    // insert reports false for a name already in the set, which is how a double entry is noticed.
    EXPECT_TRUE(pending.insert(p.name).second) << "listed twice: " << p.name;
    EXPECT_FALSE(std::string(p.waits_for).empty()) << p.name;
  }
  size_t seen = 0;
  for (const auto* table : {&commands::command_table(), &commands::numeric_pairing_table()}) {
    // Commands of the second table are called under the plugin prefix, so their names are looked
    // up with it in both the bindings and the waiting list.
    const std::string prefix = table == &commands::command_table() ? "" : "plugin:numeric-pairing|";
    for (const auto& spec : *table) {
      const std::string name = prefix + spec.name;
      ++seen;
      const bool bound = commands::is_bound(name);
      // Exactly one of the two must hold. A command in both places fails here, and so does one in
      // neither.
      EXPECT_NE(bound, pending.count(name) > 0) << name << (bound ? " is bound and listed" : " is neither");
      // A waiting command without payload keys answers the one code.
      bool has_payload = false;
      // Relies on the order of the ArgKind enumerators: a kind placed before InjectApp counts as
      // payload, and so does InjectWindow. A new kind added after InjectApp would count as no
      // payload until this line names it.
      for (const auto& p : spec.params)
        has_payload = has_payload || p.kind < commands::ArgKind::InjectApp || p.kind == commands::ArgKind::InjectWindow;
      // Commands with payload keys are left out because "{}" lacks those keys and could be refused
      // for that reason instead. The code carries the bare name, without the plugin prefix.
      if (!bound && !has_payload) {
        EXPECT_EQ(rejection(shell->call(name, "{}")), "COMMAND_NOT_AVAILABLE|name=" + std::string(spec.name)) << name;
      }
    }
  }
  // Ties the tables to the number of finished commands. With 10 waiting, 181 entries are expected;
  // binding one of them leaves 9 waiting and still 181 entries, so the constant has to become 172
  // in the same change.
  EXPECT_EQ(seen, commands::pending_commands().size() + 171u) << "171 commands have their bodies";
}

TEST_F(Audit, ScanExclusionsAndPathVerdicts) {
  json rules = answer(shell->call("get_scan_exclusions"));
  ASSERT_TRUE(rules.is_array());
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  // The answer is measured against the table itself, so a change in the seeded rules does not
  // break the test.
  auto n = support::sqlite::query_i64(c.value().get(), "SELECT count(*) FROM scan_exclusions");
  ASSERT_TRUE(bool(n));
  EXPECT_EQ(rules.size(), static_cast<size_t>(*n));
  ASSERT_FALSE(rules.empty());
  EXPECT_TRUE(rules[0].contains("exclusion_type"));

  // The settings: the same rules, the six switches and one refusing verdict per protected rule.
  auto raw = shell->call("get_scan_exclusion_settings");
  json settings = answer(raw);
  EXPECT_EQ(settings["rules"], rules);
  EXPECT_EQ(settings["switches"].size(), 6u);
  // The order of the keys is checked on the raw text, because reading the parsed object by name
  // would not show it.
  EXPECT_NE(raw.json.find(R"("switches":{"respectGitignore":)"), std::string::npos) << raw.json.substr(0, 200);
  size_t protected_rules = 0;
  // The comparison adds 1 for a protected rule and 0 for another.
  for (const auto& r : rules) protected_rules += r["source"] == "protected";
  EXPECT_GT(protected_rules, 0u) << "the seeded rules hold protected ones";
  ASSERT_EQ(settings["protectedReasons"].size(), protected_rules);
  // k moves only on protected rules, so the reasons must follow the order of the rules. For rules
  // protected, other, protected, the reasons at 0 and 1 belong to the first and third rule.
  size_t k = 0;
  for (const auto& r : rules) {
    if (r["source"] != "protected") continue;
    const json& why = settings["protectedReasons"][k++];
    EXPECT_EQ(why["allowed"], false);
    EXPECT_EQ(why["ruleId"], r["id"]);
    // A rule with a managed key gives that key as its reason; one without falls back to the
    // general code.
    EXPECT_EQ(why["reasonCode"], r["managed_key"].is_null() ? json("protected_rule") : r["managed_key"]);
    EXPECT_EQ(why["ruleFile"], nullptr);
    EXPECT_EQ(why["evaluationError"], false);
  }

  // The verdict depends on the exact kind text: "Directory" is an unknown kind, decided by the disk.
  const fs::path dir = fs::temp_directory_path() / ("vx_eval_" + std::to_string(::getpid())) / "node_modules";
  fs::create_directories(dir);
  json as_dir = answer(shell->call("evaluate_scan_path", json{{"path", dir.string()}, {"kind", "directory"}}.dump()));
  json unknown = answer(shell->call("evaluate_scan_path", json{{"path", dir.string()}, {"kind", "Directory"}}.dump()));
  json absent = answer(shell->call("evaluate_scan_path", json{{"path", dir.string()}}.dump()));
  // Makes sure a real verdict came back; without this the two comparisons below could pass on
  // three equally empty answers.
  EXPECT_TRUE(as_dir.contains("allowed"));
  EXPECT_EQ(unknown, as_dir) << "an existing directory of unknown kind is judged as a directory";
  EXPECT_EQ(absent, as_dir);
  // The directory holding the process id is the parent of node_modules, so removing the parent
  // leaves nothing behind.
  fs::remove_all(dir.parent_path());
  EXPECT_EQ(rejection(shell->call("evaluate_scan_path", R"({"kind":"file"})")),
            "invalid args `path` for command `evaluate_scan_path`: command evaluate_scan_path missing required key path");
}

TEST_F(Audit, CategoryTagsFormThreeLevelsWithCountsFromBelow) {
  // Deletes leftovers, then builds a tree: 9001 holds 9002 and 9003, 9002 holds 9004 and 9005, and
  // 9006 hangs below 9004 as a fourth level. The very high priorities put the root ahead of other
  // tags, and 99999 against 100000 fixes the order of siblings. 9007 differs by its category.
  exec(R"(
    DELETE FROM file_tags; DELETE FROM files WHERE path LIKE '/tagtest/%';
    DELETE FROM tags WHERE name LIKE 'tt_%';
    INSERT INTO tags (id, name, tag_category, priority, i18n_key) VALUES (9001, 'tt_root', 'file_type', 100000, 'k.root');
    INSERT INTO tags (id, name, tag_category, parent_id, priority) VALUES
      (9002, 'tt_child_a', 'file_type', 9001, 100000), (9003, 'tt_child_b', 'file_type', 9001, 99999),
      (9004, 'tt_grand_1', 'file_type', 9002, 100000), (9005, 'tt_grand_2', 'file_type', 9002, 99999),
      (9006, 'tt_deeper', 'file_type', 9004, 100000);
    INSERT INTO tags (id, name, tag_category, priority) VALUES (9007, 'tt_other', 'custom', 100000);
  )");
  // Files get the ids 9101 to 9106, and the last is the deleted one.
  for (int i = 1; i <= 6; ++i)
    exec(fmt::format("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, status) "
                     "VALUES ({0}, '/tagtest/f{0}', 'f{0}', 'h', 0, 0, 0, '{1}')",
                     9100 + i, i == 6 ? "deleted" : "active"));
  // grand_1: 2 files (+1 deleted); grand_2: 1; child_a's own tag is ignored (it has grandchildren);
  // child_b: 1 of its own; the root's own tag and the deeper level are not counted.
  exec(R"(INSERT INTO file_tags (file_id, tag_id) VALUES (9101, 9004), (9102, 9004), (9106, 9004), (9103, 9005),
          (9104, 9002), (9105, 9003), (9101, 9001), (9102, 9006), (9101, 9007))");

  auto r = shell->call("get_all_category_tags");
  json roots = answer(r);
  ASSERT_TRUE(roots.is_array());
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0]["name"], "tt_root") << "highest priority first";
  // tt_other has the same priority as the root, so its absence comes from its category.
  for (const auto& root : roots) EXPECT_NE(root["name"], "tt_other");
  const json& root = roots[0];
  // Traced by file: 9101 and 9102 count for grand_1 and 9103 for grand_2, which gives child_a 3;
  // 9105 gives child_b 1. File 9104 hangs on child_a itself and 9106 is deleted, so the root gets
  // 3 + 1 = 4.
  EXPECT_EQ(root["file_count"], 4);
  EXPECT_EQ(root["parent_id"], nullptr);
  EXPECT_EQ(root["i18n_key"], "k.root");
  ASSERT_EQ(root["children"].size(), 2u);
  const json& a = root["children"][0];
  EXPECT_EQ(a["name"], "tt_child_a");
  EXPECT_EQ(a["parent_id"], 9001);
  EXPECT_EQ(a["file_count"], 3);
  ASSERT_EQ(a["children"].size(), 2u);
  EXPECT_EQ(a["children"][0]["file_count"], 2);
  EXPECT_EQ(a["children"][0]["children"], json::array()) << "no fourth level";
  EXPECT_EQ(root["children"][1]["file_count"], 1);
  EXPECT_NE(r.json.find(R"({"id":9001,"name":"tt_root","parent_id":null,"file_count":4,"children":[)"), std::string::npos)
      << "keys in record order";
  // The database is started once and shared, so the rows are taken out again for the tests that
  // follow.
  exec("DELETE FROM file_tags; DELETE FROM files WHERE path LIKE '/tagtest/%'; DELETE FROM tags WHERE name LIKE 'tt_%';");
}

TEST(WindowCommands, ThemeAndDaemonModeActOnTheMainWindowAndTray) {
  cmdtest::start_database_once();
  // Bindings are held outside the shell and outlast a test, so they are cleared before being made
  // anew. This has to happen before any command is called.
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  platform::ShellContext ctx;
  ctx.windows.push_back(platform::WindowSpec{"main", "Vornix", "index.html"});
  FakeShell shell(std::move(b), std::move(ctx));
  // The tray must exist beforehand, or its absence after hide_to_daemon would prove nothing.
  ASSERT_TRUE(shell.set_tray(platform::TrayIcon{"main_tray", "Vornix", {}}).ok());

  // The match is exact. "Dark" and the empty text are not refused but select the system theme.
  const std::vector<std::pair<std::string, platform::WindowTheme>> themes = {
      {"dark", platform::WindowTheme::Dark}, {"light", platform::WindowTheme::Light},
      {"Dark", platform::WindowTheme::System}, {"", platform::WindowTheme::System}};
  for (const auto& [text, theme] : themes) {
    EXPECT_TRUE(answer(shell.call("set_window_theme", json{{"theme", text}}.dump())).is_null()) << text;
    EXPECT_EQ(shell.window("main")->theme, theme) << text;
  }

  // The request is a state of the shell that starts out false and is raised by the command.
  EXPECT_FALSE(system_cmds::daemon_mode_requested(shell));
  EXPECT_TRUE(answer(shell.call("hide_to_daemon")).is_null());
  EXPECT_TRUE(system_cmds::daemon_mode_requested(shell));
  // The window and the tray icon are gone from the shell afterwards, not merely hidden.
  EXPECT_FALSE(shell.window("main").has_value());
  EXPECT_FALSE(shell.tray("main_tray").has_value());
  // Without window or tray both still answer null.
  EXPECT_TRUE(answer(shell.call("hide_to_daemon")).is_null());
  EXPECT_TRUE(answer(shell.call("set_window_theme", R"({"theme":"dark"})")).is_null());
}

TEST(WindowCommands, AutoStartStatusReadsTheEntry) {
  cmdtest::start_database_once();
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  // Declared before the shells, so it is destroyed after them and the variable holds for as long
  // as they live. The empty directory is why the first status is false.
  ScopedConfigHome home("vx_autostart_");

  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).autostart("Vornix", {"--autostart"});
  FakeShell shell(std::move(b));
  EXPECT_EQ(answer(shell.call("get_auto_start_status")), json(false));
  // Writes the entry through the shell's autostart object and not through a command, so the true
  // below can only come from reading the entry.
  ASSERT_TRUE(shell.autostart()->write_current().ok());
  EXPECT_EQ(answer(shell.call("get_auto_start_status")), json(true));

  platform::ShellBuilder none;
  none.invoke_handler(commands::invoke_handler);
  FakeShell without(std::move(none));
  // A shell built without autostart gives an error, so callers can tell "not supported" from
  // "switched off".
  EXPECT_EQ(rejection(without.call("get_auto_start_status")), "CONFIG_AUTOSTART_FAILED");
}

TEST(ConfigCommands, UpdateConfigItemStoresOneOfSevenKeys) {
  cmdtest::start_database_once();
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  ScopedConfigHome home("vx_config_item_");
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).autostart("Vornix", {"--autostart"});
  platform::ShellContext ctx;
  ctx.has_default_icon = true;  // a language change rebuilds the tray icon
  FakeShell shell(std::move(b), ctx);
  // Reads the row of a key, adding the "config." prefix the settings use. nullopt means there is
  // no such row.
  auto stored = [](const std::string& key) {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto v = settings::get_value(c.value().get(), "config." + key);
    return v ? *v : std::nullopt;
  };
  auto update = [&](const std::string& key, const std::string& value) {
    return shell.call("update_config_item", json{{"key", key}, {"value", value}}.dump());
  };

  struct Case {
    std::string key, value, error;  // empty error: accepted
    std::string stored = "";        // the stored text when it differs from the value
  };
  // The rows run in order and share state: level "+02" is stored as "2", then "1" replaces it, and
  // the refused levels after that must leave "1". 4294967296 is 2 to the power of 32, which would
  // become 0 if cut to 32 bits. Blanks around a language or blacklist are trimmed, but a blank
  // before a number is refused. A key that already carries the "config." prefix is unknown.
  const std::vector<Case> cases = {
      {"close_to_tray", "true", ""},
      {"close_to_tray", "yes", "CONFIG_INVALID_VALUE"},
      {"minimize_to_tray", "false", ""},
      {"show_hidden_files_in_browser", "TRUE", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_level", "+02", "", "2"},
      {"behavior_tracking_level", "1", ""},
      {"behavior_tracking_level", "4", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_level", "-0", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_level", "+", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_level", " 1", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_level", "4294967296", "CONFIG_INVALID_VALUE"},
      {"display_language", " en-US ", "", "en-US"},
      {"display_language", "en-us", "CONFIG_INVALID_VALUE"},
      {"behavior_tracking_blacklist", "  keepass,vault ", "", "keepass,vault"},
      {"behavior_tracking_blacklist", "a\tb", "CONFIG_INVALID_VALUE"},
      {"auto_start", "TRUE", "CONFIG_INVALID_VALUE"},
      {"auto_check_update", "true", "CONFIG_INVALID_KEY"},
      {"sidebar_collapsed", "true", "CONFIG_INVALID_KEY"},
      {"config.close_to_tray", "true", "CONFIG_INVALID_KEY"},
      {"", "true", "CONFIG_INVALID_KEY"},
  };
  for (const auto& c : cases) {
    // Taken before the call, so a refusal can be compared with whatever was there, including no
    // row at all.
    const auto before = stored(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(answer(update(c.key, c.value)).is_null()) << c.key << "=" << c.value;
      EXPECT_EQ(stored(c.key), c.stored.empty() ? c.value : c.stored) << c.key;
    } else {
      EXPECT_EQ(rejection(update(c.key, c.value)), c.error) << c.key << "=" << c.value;
      EXPECT_EQ(stored(c.key), before) << c.key << ": a refused value changes nothing";
    }
  }
  // The configuration in memory must follow the stored rows: these are the last accepted values,
  // untouched by the refusals after them.
  EXPECT_TRUE(config::current_config().close_to_tray);
  EXPECT_EQ(config::current_config().behavior_tracking_level, 1u);

  EXPECT_EQ(config::current_config().display_language, "en-US");
  EXPECT_EQ(config::current_config().behavior_tracking_blacklist, "keepass,vault");

  // auto_start switches the entry itself; the entry is the stored state.
  const auto auto_start_row = stored("auto_start");
  EXPECT_TRUE(answer(update("auto_start", "true")).is_null());
  EXPECT_EQ(shell.autostart()->read_state().value().enabled(), true);
  EXPECT_EQ(answer(shell.call("get_auto_start_status")), json(true));
  EXPECT_TRUE(answer(update("auto_start", "false")).is_null());
  EXPECT_EQ(shell.autostart()->read_state().value().enabled(), false);
  EXPECT_EQ(stored("auto_start"), auto_start_row) << "no settings row is written for it";

}

TEST(ConfigCommands, DisplayLanguageRetitlesTheTray) {
  cmdtest::start_database_once();
  commands::clear_bindings();
  ASSERT_TRUE(commands::bind_all().ok());
  // The shell is a parameter because the test updates the language through two of them, one that
  // can build the tray icon and one that cannot.
  auto update = [](FakeShell& shell, const std::string& value) {
    return shell.call("update_config_item", json{{"key", "display_language"}, {"value", value}}.dump());
  };
  auto stored = [] {
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    auto v = settings::get_value(c.value().get(), "config.display_language");
    return v ? *v : std::nullopt;
  };

  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  platform::ShellContext ctx;
  // Rebuilding the tray needs a default icon; the bare shell further down has none and fails for
  // that reason.
  ctx.has_default_icon = true;
  FakeShell shell(std::move(b), ctx);
  ASSERT_TRUE(tray::init_tray(shell).ok());
  // The test starts from the English texts; if the current language were another one, the later
  // comparison would mean nothing, so it stops here.
  ASSERT_EQ(shell.tray(tray::kTrayId)->menu.at(0).second, "Open Vornix");

  // The leading blank is trimmed before the language is matched.
  EXPECT_TRUE(answer(update(shell, " zh-CN")).is_null());
  auto icon = shell.tray(tray::kTrayId);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->tooltip, "Vornix Sorvel");
  EXPECT_EQ(icon->menu.at(0).second, "打开 Vornix");
  EXPECT_EQ(icon->menu.back().second, "退出 Vornix");
  EXPECT_EQ(icon->menu.at(0).first, "show") << "the entries keep their ids";

  EXPECT_TRUE(answer(update(shell, "en-US")).is_null());
  // The tray is fetched again after the change, as icon holds the Chinese state obtained earlier.
  EXPECT_EQ(shell.tray(tray::kTrayId)->menu.at(0).second, "Open Vornix");
  EXPECT_EQ(shell.tray(tray::kTrayId)->tooltip, "Vornix");

  // A shell that cannot build the icon answers its error; the new language is kept anyway.
  platform::ShellBuilder nb;
  nb.invoke_handler(commands::invoke_handler);
  FakeShell bare(std::move(nb));
  EXPECT_EQ(rejection(update(bare, "zh-CN")), "Default window icon is unavailable");
  // The failure comes from the tray and does not undo the language: both the row and the
  // configuration in memory hold the new value.
  EXPECT_EQ(stored(), "zh-CN");
  EXPECT_EQ(config::current_config().display_language, "zh-CN");
  // The configuration is shared by the whole process, so English is put back for other tests.
  ASSERT_TRUE(config::modify_current_config([](config::AppConfig& r) { r.display_language = "en-US"; }).ok());
}

using ProgramFiles = Bound;

TEST_F(ProgramFiles, ReleasingStagedFeedbackPartsChecksTheId) {
  const auto loc = database::current_locations();
  // A valid id: 32 hexadecimal digits, with both letter cases accepted.
  const std::string id = "0123456789abcdefABCDEF0123456789";
  struct Kind {
    std::string command;
    fs::path root;
    std::string unavailable;
  };
  // Both commands follow the same rules and differ in their directory and their refusal code, so
  // one loop body serves both.
  for (const Kind& k : {Kind{"release_feedback_image", loc.runtime_root / "feedback-images", "FEEDBACK_IMAGE_UNAVAILABLE"},
                        Kind{"release_feedback_diagnostics", loc.diagnostics_dir / "feedback-prepared",
                             "FEEDBACK_DIAGNOSTICS_UNAVAILABLE"}}) {
    fs::create_directories(k.root / id);
    std::ofstream(k.root / id / "metadata.json") << "{}";
    fs::create_directories(k.root / "keep");
    // Each id breaks one rule: 31 characters, 33 characters, a path that climbs out, a letter that
    // is no hex digit, and nothing at all. The climbing one is exactly 32 characters long, so a
    // check of the length alone would let it through.
    for (const std::string& bad : std::vector<std::string>{id.substr(1), id + "0", "../keep0123456789abcdef012345678",
                                                            id.substr(1) + "g", ""})
      EXPECT_EQ(rejection(shell->call(k.command, json{{"artifactId", bad}}.dump())), k.unavailable) << bad;
    // None of the refused ids may have touched the staged directory.
    EXPECT_TRUE(fs::exists(k.root / id));
    EXPECT_TRUE(answer(shell->call(k.command, json{{"artifactId", id}}.dump())).is_null());
    EXPECT_FALSE(fs::exists(k.root / id));
    EXPECT_TRUE(answer(shell->call(k.command, json{{"artifactId", id}}.dump())).is_null()) << "already released";
    // The neighbouring directory survives: a release removes the one directory named by the id.
    EXPECT_TRUE(fs::exists(k.root / "keep"));
    fs::remove_all(k.root);
  }
}

TEST_F(ProgramFiles, DragIconIsWrittenOnceWithItsOwnSize) {
  const fs::path data = database::current_locations().data_dir;
  const fs::path icon = data / "temp" / "drag_icon.png";
  // Removed so that the first call has to write the file, whatever earlier runs left.
  fs::remove(icon);
  EXPECT_EQ(answer(shell->call("get_drag_icon_path")), json(icon.string()));
  ASSERT_EQ(fs::file_size(icon), system_cmds::drag_icon_size());
  // Eight bytes are the length of the PNG signature, which shows that an image was written and not
  // just a file of the right size.
  std::string head(8, '\0');
  std::ifstream(icon, std::ios::binary).read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");

  // A file of the icon's size is kept as it is; any other size is replaced.
  std::ofstream(icon, std::ios::binary | std::ios::trunc) << std::string(system_cmds::drag_icon_size(), 'x');
  EXPECT_EQ(answer(shell->call("get_drag_icon_path")), json(icon.string()));
  std::string kept;
  // The filler holds no newline, so getline returns the whole file.
  std::getline(std::ifstream(icon, std::ios::binary), kept);
  EXPECT_EQ(kept, std::string(system_cmds::drag_icon_size(), 'x'));
  std::ofstream(icon, std::ios::binary | std::ios::trunc) << "short";
  answer(shell->call("get_drag_icon_path"));
  EXPECT_EQ(fs::file_size(icon), system_cmds::drag_icon_size());

  // The icon is a file the program hands out: the file scope admits it, and nothing else of the
  // runtime root, with no managed folder at all.
  platform::FileScopeSources sources;
  sources.managed_folders = []() -> support::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  // Set before sources is moved into the scope; afterwards the local object must not be relied on.
  sources.runtime_root = data.parent_path();
  auto scope = std::make_shared<platform::FileScope>(std::move(sources));
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler);
  b.manage(platform::FileScope::kManagedKind, scope);
  FakeShell scoped(std::move(b));
  // Refused before the command and admitted after it: handing out the path is what opens the
  // scope, not the place of the file.
  EXPECT_FALSE(scope->admit(icon.string()).ok());
  EXPECT_EQ(answer(scoped.call("get_drag_icon_path")), json(icon.string()));
  // The scope returns the resolved path, so the expected text goes through canonical as well.
  EXPECT_EQ(scope->admit(icon.string()).value(), fs::canonical(icon).string());
  // main.db lies in the same data directory and stays refused, so the admission covers the icon
  // and not its surroundings.
  EXPECT_EQ(scope->admit((data / "main.db").string()).error(), platform::kPathOutsideManagedFolders);
}

TEST_F(ProgramFiles, EngineSchemaMarker) {
  const fs::path data = database::current_locations().data_dir;
  const fs::path legacy = data / "engine_version.txt";
  const fs::path meta = database::current_locations().fts_index_dir / "meta.json";
  // A null pointer deletes the row while an empty text stores an empty marker. The two are
  // different cases: with no index, a missing marker counts as current, but an empty one is
  // outdated.
  auto set_marker = [](const char* v) {
    if (v) exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', '{}')", system_cmds::kEngineSchemaKey, v));
    else exec(fmt::format("DELETE FROM settings WHERE key = '{}'", system_cmds::kEngineSchemaKey));
  };
  // The first three fields are the state before the check: stored marker, content of the legacy
  // file, and whether the index has its meta.json. The last two are the expected answer and the
  // marker left behind.
  struct Case {
    const char* marker;
    const char* legacy;  // null: no legacy file
    bool meta;
    bool current;
    std::optional<std::string> marker_after;
  };
  // A stored marker decides by itself, even with no index, as the V2 row shows. With no marker, no
  // legacy file and no index, the check answers true and writes V7. A legacy text is trimmed: "
  // INDEX_SCHEMA_V7 " is taken over as the marker, while "v1" is outdated and leaves no marker.
  const std::vector<Case> cases = {
      {"INDEX_SCHEMA_V7", nullptr, true, true, "INDEX_SCHEMA_V7"},
      // Built with words at a chunk boundary cut in two: outdated.
      {"INDEX_SCHEMA_V6", nullptr, true, false, "INDEX_SCHEMA_V6"},
      // Built with names written decomposed kept so: outdated.
      {"INDEX_SCHEMA_V5", nullptr, true, false, "INDEX_SCHEMA_V5"},
      // Built with the capitals of names kept: outdated.
      {"INDEX_SCHEMA_V4", nullptr, true, false, "INDEX_SCHEMA_V4"},
      // Built before content words of accented letters were whole: outdated.
      {"INDEX_SCHEMA_V3", nullptr, true, false, "INDEX_SCHEMA_V3"},
      {"INDEX_SCHEMA_V2", nullptr, false, false, "INDEX_SCHEMA_V2"},
      {nullptr, nullptr, false, true, "INDEX_SCHEMA_V7"},
      {"", nullptr, true, false, ""},
      {nullptr, "v26.4.30\n", true, false, std::nullopt},
      {nullptr, " INDEX_SCHEMA_V7 ", true, true, "INDEX_SCHEMA_V7"},
      {nullptr, "v1", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every input is reset for each case, because a check may write the marker and delete the
    // legacy file.
    set_marker(c.marker);
    fs::remove(legacy);
    fs::remove(meta);
    fs::create_directories(meta.parent_path());
    if (c.legacy) std::ofstream(legacy) << c.legacy;
    if (c.meta) std::ofstream(meta) << "{}";
    // A dash stands for null, which keeps it apart from an empty marker in the failure text.
    const std::string label = fmt::format("{}/{}/{}", c.marker ? c.marker : "-", c.legacy ? c.legacy : "-", c.meta);
    EXPECT_EQ(answer(shell->call("check_engine_version")), json(c.current)) << label;
    EXPECT_EQ(marker(), c.marker_after) << label;
    EXPECT_FALSE(fs::exists(legacy)) << label << ": the legacy file is gone after a check that found it";
  }

  // Starts with everything saying "current", so the false after the call is the work of the
  // invalidation.
  set_marker("INDEX_SCHEMA_V7");
  std::ofstream(legacy) << "INDEX_SCHEMA_V7";
  std::ofstream(meta) << "{}";
  EXPECT_TRUE(answer(shell->call("invalidate_engine_version")).is_null());
  // The marker is emptied, not deleted. A missing row could be read as a fresh start and count as
  // current once the index is gone.
  EXPECT_EQ(marker(), "");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(answer(shell->call("check_engine_version")), json(false)) << "until a rebuild writes the marker again";
  // Leaves neither index file nor marker behind for tests that use the same directories.
  fs::remove(meta);
  set_marker(nullptr);
}

}  // namespace
