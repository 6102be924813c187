/*
 * Checks the rules that keep paths out of a scan, against a real SQLite schema held in memory,
 * plus the text ranges used to select a directory's contents. The fixture opens a new database for
 * each of its tests, so no row carries over. Rules go in through the store's functions or raw SQL,
 * and the stored columns are then read back by counting rows. The directory scope test needs no
 * database.
 */
#include "exclusion/exclusion_store.h"

#include <gtest/gtest.h>

#include "database/schema.h"
#include "database/seed.h"

namespace db = tessaro_lib::db_ops;
namespace sql = tessaro_lib::support::sqlite;

namespace {
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = std::move(sql::Connection::open_memory()).value();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a missing
    // table.
    ASSERT_TRUE(tessaro_lib::database::create_schema(conn).ok());
  }
  // The condition is pasted into the SQL as it stands, so callers pass fixed text with its own
  // quotes.
  int64_t count(const std::string& where) {
    return *sql::query_i64(conn, "SELECT COUNT(*) FROM scan_exclusions WHERE " + where);
  }
  sql::Connection conn;
};
}  // namespace

TEST_F(Store, AddValidatesNormalisesAndRefusesDuplicates) {
  auto log = db::add_scan_exclusion_rule(conn, "log", "ext");
  ASSERT_TRUE(log.ok()) << log.error();
  // Leading dots do not make a new rule: ".log" and "..log" both collide with the stored "log".
  EXPECT_EQ(db::add_scan_exclusion_rule(conn, ".log", "ext").error(), "ERROR_DUPLICATE_EXCLUSION_RULE");
  EXPECT_EQ(db::add_scan_exclusion_rule(conn, "..log", "ext").error(), "ERROR_DUPLICATE_EXCLUSION_RULE");
  // Kinds are case-sensitive: "Name" is refused here, while "name" is accepted below. A blank path
  // and a name holding a slash report the kind error, not one of their own.
  struct {
    const char* pattern;
    const char* kind;
    const char* error;
  } refused[] = {{"*.tmp", "ext", "ERROR_INVALID_EXTENSION_RULE"}, {"...", "ext", "ERROR_INVALID_EXTENSION_RULE"},
                 {"build/out", "name", "ERROR_INVALID_EXCLUSION_KIND"}, {"a\\b", "prefix", "ERROR_INVALID_PREFIX_RULE"},
                 {"x", "Name", "ERROR_INVALID_EXCLUSION_KIND"},       {"   ", "path", "ERROR_INVALID_EXCLUSION_KIND"},
                 {"x", "glob", "ERROR_INVALID_EXCLUSION_KIND"}};
  for (auto& r : refused) EXPECT_EQ(db::add_scan_exclusion_rule(conn, r.pattern, r.kind).error(), r.error) << r.pattern;

  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "tmp", "ext").ok());
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "Thumbs.db", "name").ok());
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "node_modules", "name").ok());
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, " /home/u/Big/ ", "path").ok());
  // Callers give no scope, so the store picks it: of two "name" rules, Thumbs.db becomes a file
  // rule and node_modules a directory rule.
  EXPECT_EQ(count("pattern = 'Thumbs.db' AND scope = 'file' AND match_kind = 'exact'"), 1);
  EXPECT_EQ(count("pattern = 'node_modules' AND scope = 'directory' AND match_kind = 'exact' AND source = 'custom'"), 1);
  // Outer spaces and the trailing slash are gone, but the capital B stays.
  EXPECT_EQ(count("match_pattern = '/home/u/Big' AND normalized_pattern = match_pattern AND type = 'path'"), 1);

  auto rules = db::load_scan_exclusions(conn);
  ASSERT_TRUE(rules.ok()) << rules.error();
  // The five are log, tmp, Thumbs.db, node_modules and the path; a lower bound still holds if the
  // table has other rows.
  EXPECT_GE(rules->size(), 5u);
}

TEST_F(Store, RemoveRefusesProtectedDefaultAndReadOnlyRows) {
  ASSERT_TRUE(conn.execute("INSERT INTO scan_exclusions (pattern, type, source, scope, match_kind, match_pattern) VALUES "
                           "('a','name','default','directory','exact','a'), ('b','name','protected','directory','exact','b'),"
                           "('c','name','custom','directory','exact','c'), ('d','name','custom','directory','exact','d')")
                  .ok());
  // Rows c and d are both custom, so only this flag can explain why c is refused and d is removed.
  ASSERT_TRUE(conn.execute("UPDATE scan_exclusions SET readonly = 1 WHERE pattern = 'c'").ok());
  auto id = [&](const char* p) {
    return *sql::query_i64(conn, "SELECT id FROM scan_exclusions WHERE pattern = ?1", {p});
  };
  for (const char* p : {"a", "b", "c"})
    EXPECT_EQ(db::remove_scan_exclusion_rule(conn, id(p)).error(), "ERROR_PROTECTED_EXCLUSION_RULE") << p;
  // The id is kept because the second removal needs it once the row can no longer be looked up.
  int64_t d = id("d");
  EXPECT_TRUE(db::remove_scan_exclusion_rule(conn, d).ok());
  EXPECT_EQ(db::remove_scan_exclusion_rule(conn, d).error(), "ERROR_EXCLUSION_RULE_NOT_FOUND");
}

TEST_F(Store, ResetReseedsOnlyTheDefaultsOfOneKind) {
  ASSERT_TRUE(tessaro_lib::database::seed_default_exclusions(conn).ok());
  // Counted before anything is disabled, so the resets below can be checked for lost or doubled
  // rows.
  int64_t dirs = count("source = 'default' AND scope IN ('directory','path')");
  int64_t exts = count("source = 'default' AND scope = 'file' AND match_kind = 'extension'");
  int64_t prot = count("source = 'protected'");
  ASSERT_GT(dirs, 0);
  ASSERT_GT(exts, 0);
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "mine", "name").ok());
  ASSERT_TRUE(conn.execute("UPDATE scan_exclusions SET enabled = 0 WHERE source = 'default'").ok());

  ASSERT_TRUE(db::reset_default_scan_exclusions(conn, "dir").ok());
  EXPECT_EQ(count("source = 'default' AND scope IN ('directory','path') AND enabled = 1"), dirs);
  // The "dir" reset must leave the extension defaults disabled.
  EXPECT_EQ(count("source = 'default' AND scope = 'file' AND enabled = 0"), exts);
  ASSERT_TRUE(db::reset_default_scan_exclusions(conn, "ext").ok());
  EXPECT_EQ(count("source = 'default' AND enabled = 0"), 0);
  ASSERT_TRUE(conn.execute("UPDATE scan_exclusions SET enabled = 0 WHERE source = 'default'").ok());
  // A kind that is neither "dir" nor "ext" resets both groups.
  ASSERT_TRUE(db::reset_default_scan_exclusions(conn, "anything").ok());
  EXPECT_EQ(count("source = 'default' AND enabled = 0"), 0);
  EXPECT_EQ(count("source = 'protected'"), prot);
  EXPECT_EQ(count("pattern = 'mine'"), 1);
}

TEST(DirectoryScope, KeyRanges) {
  // The upper bound is the prefix with its final slash replaced by "0", the next ASCII character,
  // so prefix <= key < upper_bound covers what lies below the directory.
  EXPECT_EQ(*db::normalize_directory_scope("/Data/"), (db::DirectoryScope{"/Data", "/Data/", "/Data0"}));
  // The root already ends in a slash, so its prefix gets no second one.
  EXPECT_EQ(*db::normalize_directory_scope("/"), (db::DirectoryScope{"/", "/", "0"}));
  // A backslash belongs to a native name; Windows-shaped text takes slashes.
  EXPECT_EQ(*db::normalize_directory_scope(" /srv\\docs "),
            (db::DirectoryScope{"/srv\\docs", "/srv\\docs/", "/srv\\docs0"}));
  EXPECT_EQ(*db::normalize_directory_scope(" D:\\Docs\\ "), (db::DirectoryScope{"D:/Docs", "D:/Docs/", "D:/Docs0"}));
  EXPECT_EQ(db::normalize_directory_scope("   ").error(), "Directory scope cannot be empty");
  // A sibling's keys fall outside the range.
  auto s = *db::normalize_directory_scope("/data");
  // "/data2/x" sorts after "/data0" because "2" follows "0", so it fails the upper bound.
  EXPECT_FALSE(std::string("/data2/x") >= s.prefix && std::string("/data2/x") < s.upper_bound);
  EXPECT_TRUE(std::string("/data/x") >= s.prefix && std::string("/data/x") < s.upper_bound);
}
