/*
 * Checks the small query helpers, the process-wide set of common extensions and the rebuild of
 * file-type tags against real SQLite databases. The first and third tests start a full database
 * under a temporary root and work on one pooled connection; the second creates a single table in
 * memory. Expected counts such as 111, 24 and 16 are sizes of the seeded data, so a change to the
 * seeds must be matched here. The extension set outlives a single test, so its test resets the set
 * before relying on it.
 */
#include <set>

#include "database/seed.h"
#include "db_fixture.h"
#include "db_ops/sql_helpers.h"
#include "settings/settings.h"

using namespace dbtest;

TEST(SqlHelpers, ExecuteFamilyChecksBeforeItRuns) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  // Three values for two placeholders. The count of 0 for key 'a' shows that the mismatch is found
  // before the insert runs, not after.
  auto bad = db_ops::db_execute(c, "INSERT INTO settings (key, value) VALUES (?1, ?2)", {"a", "b", "c"});
  EXPECT_EQ(bad.error_info().kind, sql::DbError::Kind::ParameterCount);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM settings WHERE key='a'"), 0);
  EXPECT_EQ(db_ops::db_execute_text(c, "INSERT INTO settings (key, value) VALUES ('empty', ?1)", "").value(), 1);
  EXPECT_EQ(text(c, "SELECT value FROM settings WHERE key='empty'"), "");
  EXPECT_EQ(db_ops::db_execute(c, "SELECT 1", {}).error_info().kind, sql::DbError::Kind::ExecuteReturnedRows);
  EXPECT_EQ(settings::set_value(c, "k", "v").value(), 1);
  EXPECT_EQ(settings::get_value(c, "k").value(), "v");
  // A missing key is a successful result holding an empty optional, whereas the state version of a
  // missing file below is a NoRows error. Callers must test the two differently.
  EXPECT_FALSE(settings::get_value(c, "none").value().has_value());

  EXPECT_EQ(db_ops::db_query_file_state_version(c, 42).error_info().kind, sql::DbError::Kind::NoRows);
  auto idle = db_ops::db_query_active_fts_work(c);
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(idle->text_count, 0);
  EXPECT_FALSE(idle->text_file);
  EXPECT_EQ(idle->search_count, 0);
  EXPECT_FALSE(idle->search_file);
  EXPECT_EQ(db_ops::db_query_pending_fts_deletes(c).value(), 0);
  EXPECT_EQ(db_ops::db_count_extension_registry(c).value(), 111);
  EXPECT_EQ(db_ops::db_count_default_directory_exclusions(c).value(), 24);
  EXPECT_EQ(db_ops::db_count_default_extension_exclusions(c).value(), 16);

  // The insert leaves status to its column default, and file 7 is then marked deleted. Tasks exist
  // for 5 and 8 only, one in each of the two stages counted below.
  ASSERT_TRUE(c.execute_batch(
                   "INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, state_version) "
                   "VALUES (5, '/d/five', 'five', 'h', 0, 0, 0, 3), (7, '/d/seven', 'seven', 'h', 0, 0, 0, 1),"
                   " (8, '/d/eight', 'eight', 'h', 0, 0, 0, 1);"
                   "UPDATE files SET status='deleted' WHERE id=7;"
                   "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version) "
                   "VALUES (5, 1, 'h', 0, 'processing', 3), (8, 1, 'h', 0, 'committing', 1);")
                  .ok());
  EXPECT_EQ(db_ops::db_query_file_state_version(c, 5).value(), 3);
  // 'processing' counts as text work and 'committing' as search work. Each side reports the
  // filename, not the path.
  auto busy = db_ops::db_query_active_fts_work(c);
  EXPECT_EQ(busy->text_count, 1);
  EXPECT_EQ(busy->text_file, "five");
  EXPECT_EQ(busy->search_count, 1);
  EXPECT_EQ(busy->search_file, "eight");
  // ?1 appears twice but is bound once, so two values fill three columns: 2, 3 and 2 + 3 = 5.
  auto three = db_ops::db_query_three_integers(c, "SELECT ?1, ?2, ?1 + ?2", 2, 3);
  EXPECT_EQ(three.value(), (std::array<std::int64_t, 3>{2, 3, 5}));

  // The repeated 5 folds into one map entry and the deleted 7 is left out without an error, hence
  // a size of 1. The pair holds the filename first, then the path.
  auto files = database::get_active_files_by_ids(c, {5, 5, 7});
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at(5).first, "five");
  EXPECT_EQ(files->at(5).second, "/d/five");

  // Rows 10..1509, every tenth deleted; asked for in reverse with misses and repeats, more than
  // one list's worth.
  ASSERT_TRUE(c.execute_batch("WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 1509) "
                              "INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) "
                              "SELECT i, '/d/' || i, 'f' || i, 'h', 0, 0, 0 FROM n;"
                              "UPDATE files SET status = 'deleted' WHERE id >= 10 AND id % 10 = 0;")
                  .ok());
  // 1991 descending ids plus two repeats make 1993. Ids 1510 to 2000 have no row.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 2000; i >= 10; --i) ids.push_back(i);
  ids.push_back(13);
  ids.push_back(1499);
  // Each round asks for the last n ids. For n = 1 that is 1499 alone; for n = 17 it is 24 down to
  // 10, then 13 and 1499, of which 14 distinct active rows remain once 20 and 10 drop out.
  for (const std::size_t n : {ids.size(), std::size_t{1}, std::size_t{17}}) {
    const std::vector<std::uint32_t> asked(ids.end() - static_cast<std::ptrdiff_t>(n), ids.end());
    std::set<std::uint32_t> want;
    for (auto id : asked)
      if (id <= 1509 && id % 10 != 0) want.insert(id);
    // Compares the ids as whole sets, so a missing row and a surplus row both fail, and checks
    // that name and path belong to the id they came with.
    auto check = [&](const std::map<std::uint32_t, std::pair<std::string, std::string>>& rows) {
      std::set<std::uint32_t> got;
      for (const auto& [id, np] : rows) {
        got.insert(id);
        EXPECT_EQ(np, std::make_pair("f" + std::to_string(id), "/d/" + std::to_string(id)));
      }
      EXPECT_EQ(got, want) << n;
    };
    auto files = database::get_active_files_by_ids(c, asked);
    ASSERT_TRUE(files.ok()) << files.error();
    check(*files);
    // The visitor hands over the same rows, each once, as views it keeps only for the call.
    std::map<std::uint32_t, std::pair<std::string, std::string>> seen;
    ASSERT_TRUE(database::for_each_active_file_by_ids(c, asked, [&](std::uint32_t id, std::string_view name,
                                                                    std::string_view path) {
                  // The second member of emplace's result is false when the id is already there,
                  // which catches a row handed over twice. A map alone would hide it.
                  EXPECT_TRUE(seen.emplace(id, std::make_pair(std::string(name), std::string(path))).second) << id;
                }).ok());
    check(seen);
  }
}

TEST(CommonExtensions, FallbackUntilLoadedThenOnlyTheLoadedSet) {
  // Another test in the same process may already have loaded the set, and a later load would then
  // not replace it.
  database::testing::reset_common_extensions();
  EXPECT_TRUE(search::is_common_extension("json"));
  EXPECT_FALSE(search::is_common_extension("mp3"));
  EXPECT_FALSE(search::is_common_extension("JSON"));
  auto c = std::move(sql::Connection::open_memory()).value();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE common_extensions (ext TEXT PRIMARY KEY, description TEXT);").ok());
  ASSERT_TRUE(database::load_common_extensions(c).ok());  // empty table: an empty set
  // The loaded set replaces the built-in fallback instead of adding to it, so even 'json' is
  // unknown now.
  EXPECT_FALSE(search::is_common_extension("json"));
  // Set at most once per process.
  ASSERT_TRUE(database::seed_common_extensions(c).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM common_extensions"), 592);
  // This load succeeds yet changes nothing: the empty set from the first load stays, although the
  // table now has 592 rows. Only the reset below lets the rows in.
  ASSERT_TRUE(database::load_common_extensions(c).ok());
  EXPECT_FALSE(search::is_common_extension("json"));
  database::testing::reset_common_extensions();
  ASSERT_TRUE(database::load_common_extensions(c).ok());
  EXPECT_TRUE(search::is_common_extension("accountpicture-ms"));
  EXPECT_FALSE(search::is_common_extension("PDF"));
  EXPECT_EQ(text(c, "SELECT description FROM common_extensions WHERE ext='7z'"), "文件压缩格式");
  // A partly emptied table is not refilled; an emptied one is.
  ASSERT_TRUE(c.execute("DELETE FROM common_extensions WHERE ext != 'zip'").ok());
  ASSERT_TRUE(database::seed_common_extensions(c).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM common_extensions"), 1);
}

TEST(FileTypeTags, RebuildNeedsBothChildRunsAndRestoresTheRegistry) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  auto conn = std::move(pool->get()).value();
  auto& c = conn.get();
  ASSERT_TRUE(c.execute("INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at, accessed_at) "
                        "VALUES ('/d/a.md', 'a.md', 'md', 'h', 0, 0, 0)")
                  .ok());
  // With 'md' unregistered, the tag rebuild can restore all 20 tags but has nothing to link the
  // file to.
  ASSERT_TRUE(c.execute("DELETE FROM extension_registry WHERE ext='md'").ok());
  ASSERT_TRUE(database::rebuild_file_type_tags(c).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags WHERE tag_category='file_type'"), 20);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_tags"), 0);  // md is not registered now
  // Restoring the registry also links files that were already stored: a.md gets its tag without
  // being written again.
  ASSERT_TRUE(database::rebuild_extension_registry(c).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM extension_registry"), 111);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_tags ft JOIN tags t ON t.id=ft.tag_id WHERE t.name='ft_plain_text'"), 1);
  // A user tag holding a root name makes the rebuild fail instead of merging into it.
  ASSERT_TRUE(c.execute("DELETE FROM tags WHERE tag_category='file_type'").ok());
  ASSERT_TRUE(c.execute("INSERT INTO tags (name) VALUES ('ft_root')").ok());
  EXPECT_FALSE(database::rebuild_file_type_tags(c).ok());
}
