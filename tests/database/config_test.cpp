/*
 * Checks how rows of the settings table become an AppConfig record. Each test opens a fresh
 * database, writes raw text or blobs into settings and loads the record through get_config, which
 * replaces missing or invalid values with fallbacks instead of failing. Loading also writes:
 * missing scan filter switch rows are put back, which the first and last tests rely on. The tests
 * work through one pooled connection, so a stored row is visible to the next load.
 */
#include "config/config.h"
#include "db_fixture.h"
#include "exclusion/scan_filter_switches.h"

using namespace dbtest;
using tessaro_lib::config::AppConfig;

namespace {

// A connection to a database with the schema but an empty settings table.
struct ConfigDb {
  // The order of the three members matters. They are destroyed in reverse, so the connection goes
  // back before this reference to the pool is dropped, and the directory with the database files
  // is removed last.
  TempRoot root;
  std::shared_ptr<database::DbPool> pool = start(options_for(root.path()));
  database::PooledConnection conn = std::move(pool->get()).value();
  // A started database already has seeded settings, so they are deleted to show the fallbacks
  // alone. EXPECT is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  ConfigDb() { EXPECT_TRUE(conn->execute("DELETE FROM settings").ok()); }
  // Replaces an existing row with the same key, so a test can store a second value without
  // deleting the first. A failed ASSERT leaves put itself, not the test that called it.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO settings VALUES (?1, ?2)", {key, value}).ok());
  }
  AppConfig load() { return config::get_config(conn.get()); }
};

}  // namespace

// The JSON is compared as text, so the order of the fields and the form of the numbers are fixed
// too: a whole float keeps its decimal part, as in 3.0, and 0.15 must not show the extra digits of
// a wider type.
TEST(Config, EmptySettingsGiveTheDefaultRecordAndItsJson) {
  ConfigDb db;
  auto c = db.load();
  EXPECT_EQ(c, AppConfig::defaults());
  EXPECT_EQ(config::to_json(c),
            R"({"auto_check_update":true,"ocr_inference_threads":2,"ocr_image_concurrency":2,"ocr_acceleration":"auto",)"
            R"("ocr_idle_policy":"unload","ai_cpu_limit":50,"ai_auto_mode":false,"daily_scan_enabled":true,)"
            R"("daily_scan_hour":2,"auto_start":true,"minimize_to_tray":false,"close_to_tray":false,)"
            R"("show_notifications":true,"global_wake_shortcut_enabled":true,"global_wake_shortcut":"Alt+C",)"
            R"("sidebar_collapsed":false,"show_hidden_files_in_browser":false,"display_language":"en-US",)"
            R"("active_custom_dicts":[],"content_related":{"min_matched_words":2,"min_total_score":3.0,)"
            R"("top_keywords":100,"idf_candidates":500,"max_doc_freq_ratio":0.02,"entity_bonus":3.0,)"
            R"("equivalent_doc_terms":1500.0},"knowledge":{"time_cluster_threshold_days":7,"ui_enabled":false,)"
            R"("auto_mining_enabled":false,"auto_reindex_enabled":false,)"
            R"("search_dictionary_integration_enabled":false},"behavior_tracking_level":3,)"
            R"("behavior_tracking_blacklist":"keepass,1password,wechat","name_search":{"common_ext_weight_decay":0.15,)"
            R"("name_only_path_decay":0.6,"name_only_path_bonus":8.0,"name_only_path_overlapped_weight":0.6,)"
            R"("name_only_path_score_multiplier":0.6}})");
  // The load repaired the switch rows.
  EXPECT_EQ(count(db.conn.get(), "SELECT COUNT(*) FROM settings WHERE key LIKE 'scan.filter.%'"), 6);
}

// A seeded database differs from an empty settings table: both tray choices load as true here, but
// as false in the default record above.
TEST(Config, NewDatabaseReportsTrayChoicesOn) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = pool->get();
  auto c = config::get_config(conn->get());
  EXPECT_TRUE(c.minimize_to_tray);
  EXPECT_TRUE(c.close_to_tray);
  // auto_start must still load as true after this update, unlike show_notifications, whose stored
  // "false" is obeyed in the table below.
  ASSERT_TRUE(conn->get().execute("UPDATE settings SET value='false' WHERE key='config.auto_start'").ok());
  EXPECT_TRUE(config::get_config(conn->get()).auto_start);
}

// Each row stores one text and tests one field after a full load. A refused value shows up as the
// default of that field, so 50 for ai_cpu_limit, 2 for daily_scan_hour or "Alt+C" for the shortcut
// means the stored text was not taken.
TEST(Config, StoredValuesAreTakenOnlyWhenValid) {
  struct Case {
    const char* key;
    const char* stored;
    std::function<bool(const AppConfig&)> check;
  };
  // The reading rules differ by key. ai_cpu_limit takes "+7" but not " 7", while
  // ocr_image_concurrency trims " 6 " to 6. It refuses 3 yet accepts 6, so its check is not a
  // plain range. Numbers too large for the type, such as the twenty-digit thread count, fall back
  // instead of wrapping. Switches do not take "1" for true. A shortcut is rewritten to one
  // spelling, so " Shift+Control+A " becomes "Control+Shift+A", and a key without a modifier is
  // refused.
  const Case cases[] = {
      {"config.ai_cpu_limit", "0", [](const AppConfig& c) { return c.ai_cpu_limit == 50; }},
      {"config.ai_cpu_limit", "100", [](const AppConfig& c) { return c.ai_cpu_limit == 100; }},
      {"config.ai_cpu_limit", "101", [](const AppConfig& c) { return c.ai_cpu_limit == 50; }},
      {"config.ai_cpu_limit", "+7", [](const AppConfig& c) { return c.ai_cpu_limit == 7; }},
      {"config.ai_cpu_limit", " 7", [](const AppConfig& c) { return c.ai_cpu_limit == 50; }},
      {"config.daily_scan_hour", "0", [](const AppConfig& c) { return c.daily_scan_hour == 0; }},
      {"config.daily_scan_hour", "24", [](const AppConfig& c) { return c.daily_scan_hour == 2; }},
      {"config.behavior_tracking_level", "4", [](const AppConfig& c) { return c.behavior_tracking_level == 3; }},
      {"config.ocr_inference_threads", "0", [](const AppConfig& c) { return c.ocr_inference_threads == 2; }},
      {"config.ocr_inference_threads", "16", [](const AppConfig& c) { return c.ocr_inference_threads == 16; }},
      {"config.ocr_inference_threads", "99999999999999999999", [](const AppConfig& c) { return c.ocr_inference_threads == 2; }},
      {"config.ocr_image_concurrency", "3", [](const AppConfig& c) { return c.ocr_image_concurrency == 2; }},
      {"config.ocr_image_concurrency", " 6 ", [](const AppConfig& c) { return c.ocr_image_concurrency == 6; }},
      {"config.ocr_image_concurrency", "4.0", [](const AppConfig& c) { return c.ocr_image_concurrency == 2; }},
      {"config.ocr_acceleration", "CPU",
       [](const AppConfig& c) { return c.ocr_acceleration == config::OcrAcceleration::Cpu; }},
      {"config.ocr_acceleration", "auto",
       [](const AppConfig& c) { return c.ocr_acceleration == config::OcrAcceleration::Auto; }},
      {"config.ocr_idle_policy", "keep_partial",
       [](const AppConfig& c) { return c.ocr_idle_policy == config::OcrIdlePolicy::KeepPartial; }},
      {"config.ocr_idle_policy", "KEEP", [](const AppConfig& c) { return c.ocr_idle_policy == config::OcrIdlePolicy::Unload; }},
      {"config.display_language", "fr-FR", [](const AppConfig& c) { return c.display_language == "en-US"; }},
      {"config.display_language", " zh-CN", [](const AppConfig& c) { return c.display_language == "en-US"; }},
      {"config.display_language", "zh-CN", [](const AppConfig& c) { return c.display_language == "zh-CN"; }},
      {"config.behavior_tracking_blacklist", "  a,b  ", [](const AppConfig& c) { return c.behavior_tracking_blacklist == "a,b"; }},
      {"config.behavior_tracking_blacklist", "a\tb",
       [](const AppConfig& c) { return c.behavior_tracking_blacklist == "keepass,1password,wechat"; }},
      {"config.show_notifications", "TRUE", [](const AppConfig& c) { return c.show_notifications; }},
      {"config.show_notifications", "false", [](const AppConfig& c) { return !c.show_notifications; }},
      {"config.ai_auto_mode", "1", [](const AppConfig& c) { return !c.ai_auto_mode; }},
      {"config.global_wake_shortcut", " Shift+Control+A ",
       [](const AppConfig& c) { return c.global_wake_shortcut == "Control+Shift+A"; }},
      {"config.global_wake_shortcut", "Alt+Digit1", [](const AppConfig& c) { return c.global_wake_shortcut == "Alt+1"; }},
      {"config.global_wake_shortcut", "A", [](const AppConfig& c) { return c.global_wake_shortcut == "Alt+C"; }},
      {"config.active_custom_dicts", R"(["a","b"])",
       [](const AppConfig& c) { return c.active_custom_dicts == std::vector<std::string>{"a", "b"}; }},
      {"config.active_custom_dicts", R"(["a",1])", [](const AppConfig& c) { return c.active_custom_dicts.empty(); }},
      {"config.knowledge", R"({"ui_enabled":true})",
       [](const AppConfig& c) {
         // Keys absent from a JSON object keep their defaults and unknown keys are ignored, but
         // one bad value discards the whole object. 4294967295 is the largest 32-bit unsigned
         // number and is kept; 4294967296 is one too many, and ui_enabled beside it is lost as
         // well. A repeated key or text after the closing brace has the same effect. An array
         // fills the fields by position, so [4] sets min_matched_words. A whole number is accepted
         // for a float, but a fraction is not accepted for a count.
         return c.knowledge.ui_enabled && c.knowledge.time_cluster_threshold_days == 7 && !c.knowledge.auto_mining_enabled;
       }},
      {"config.knowledge", R"({"time_cluster_threshold_days":4294967295})",
       [](const AppConfig& c) { return c.knowledge.time_cluster_threshold_days == 4294967295u; }},
      {"config.knowledge", R"({"time_cluster_threshold_days":4294967296,"ui_enabled":true})",
       [](const AppConfig& c) { return c.knowledge == config::KnowledgeConfig{}; }},
      {"config.knowledge", R"({"ui_enabled":"true"})", [](const AppConfig& c) { return !c.knowledge.ui_enabled; }},
      {"config.knowledge", R"({"ui_enabled":true,"ui_enabled":false})",
       [](const AppConfig& c) { return c.knowledge == config::KnowledgeConfig{}; }},
      {"config.name_search", R"({"name_only_path_bonus":10,"later_key":1})",
       [](const AppConfig& c) { return c.name_search.name_only_path_bonus == 10.0f && c.name_search.name_only_path_decay == 0.6f; }},
      {"config.content_related", R"({"min_matched_words":3})",
       [](const AppConfig& c) { return c.content_related.min_matched_words == 3 && c.content_related.top_keywords == 100; }},
      {"config.content_related", "[4]", [](const AppConfig& c) { return c.content_related.min_matched_words == 4; }},
      {"config.content_related", R"({"top_keywords":100.5})",
       [](const AppConfig& c) { return c.content_related == config::ContentRelatedConfig{}; }},
      {"config.content_related", R"({"min_matched_words":-1})",
       [](const AppConfig& c) { return c.content_related == config::ContentRelatedConfig{}; }},
      {"config.content_related", R"({"max_doc_freq_ratio":1})",
       [](const AppConfig& c) { return c.content_related.max_doc_freq_ratio == 1.0f; }},
      {"config.content_related", R"({} x)", [](const AppConfig& c) { return c.content_related == config::ContentRelatedConfig{}; }},
  };
  ConfigDb db;
  for (const auto& k : cases) {
    db.put(k.key, k.stored);
    EXPECT_TRUE(k.check(db.load())) << k.key << " = " << k.stored;
    // The table shares one database, so the row is removed before the next case. Otherwise a later
    // load would also see the values of earlier cases.
    ASSERT_TRUE(db.conn->execute("DELETE FROM settings WHERE key = ?1", {k.key}).ok());
  }
}

TEST(Config, UnreadableOcrChoicesSelectTheSafeOnes) {
  ConfigDb db;
  // A blob is not text: the read fails.
  ASSERT_TRUE(db.conn->execute("INSERT INTO settings VALUES ('config.ocr_acceleration', x'00')").ok());
  ASSERT_TRUE(db.conn->execute("INSERT INTO settings VALUES ('config.ocr_idle_policy', x'00')").ok());
  auto c = db.load();
  // A failed read is not treated like a missing row: with no row the acceleration is Auto, but
  // with an unreadable one it is Cpu. For the idle policy both cases end in Unload.
  EXPECT_EQ(c.ocr_acceleration, config::OcrAcceleration::Cpu);
  EXPECT_EQ(c.ocr_idle_policy, config::OcrIdlePolicy::Unload);
}

TEST(ScanFilterSwitches, MissingRowsAreWrittenAndTextsReadByTheirRules) {
  ConfigDb db;
  auto& c = db.conn.get();
  // The fixture has emptied the table, so this load finds no switch rows; it returns the defaults
  // and also writes them, which the next two queries look for.
  auto s = db_ops::load_scan_filter_switches(c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, db_ops::ScanFilterSwitches{});
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='scan.filter.respect_gitignore'"), "false");
  // Six switches are stored and respect_gitignore is the one that starts as "false", which leaves
  // five. No other settings exist at this point to disturb the count.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM settings WHERE value='true'"), 5);
  // The match is exact. "FALSE" does not turn off a switch that starts on, and "yes" does not turn
  // on one that starts off, so both stay at their defaults; the lower-case "false" between them
  // takes effect.
  db.put("scan.filter.ignore_hidden_files", "FALSE");
  db.put("scan.filter.ignore_network_paths", "false");
  db.put("scan.filter.respect_gitignore", "yes");
  s = db_ops::load_scan_filter_switches(c);
  EXPECT_TRUE(s->ignore_hidden_files);
  EXPECT_FALSE(s->ignore_network_paths);
  EXPECT_FALSE(s->respect_gitignore);
  // Seeding never changes an existing row.
  ASSERT_TRUE(database::seed_scan_filter_defaults(c).ok());
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='scan.filter.ignore_network_paths'"), "false");
}
