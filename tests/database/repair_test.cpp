// A damaged main database: found by the start-up check, moved aside (kept) and salvaged into a
// fresh one; a sound one is left alone.
#include <fstream>
#include <iterator>
#include <random>

#include "database/repair.h"
#include "db_fixture.h"

namespace dbtest {
namespace {

// A database made by the start-up sequence, with a managed folder, a user's tag and a setting, and
// many file rows after them (the pages a flip lands on).
fs::path made_database(const TempRoot& root) {
  auto opts = options_for(root.path());
  auto pool = database::init_database(opts);
  EXPECT_TRUE(pool.ok()) << pool.error();
  auto c = (*pool)->get();
  EXPECT_TRUE(c.ok());
  auto& conn = c->get();
  EXPECT_TRUE(conn.execute("INSERT INTO scan_directories (path) VALUES ('/home/u/Documents')").ok());
  EXPECT_TRUE(conn.execute("INSERT INTO tags (name) VALUES ('keptTag')").ok());
  EXPECT_TRUE(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('bench.kept', 'yes')").ok());
  EXPECT_TRUE(conn.execute_batch("BEGIN;").ok());
  for (int i = 0; i < 3000; ++i)
    EXPECT_TRUE(conn.execute("INSERT INTO files (path, filename, file_hash, size, created_at, modified_at, accessed_at) VALUES "
                             "(?1, 'f', '', 1, 0, 0, 0)",
                             {"/home/u/Documents/f" + std::to_string(i) + std::string(100, 'x')})
                    .ok());
  EXPECT_TRUE(conn.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);").ok());
  return opts.locations.database_path;
}

// The repair as the start-up makes it: the fresh database by the start-up sequence.
support::Result<database::DatabaseRepair> repair_into_fresh(const fs::path& db, const std::string& damage,
                                                           const database::InitOptions& opts) {
  return database::repair_database(
      db, damage, database::CheckOptions{},
      [&]() -> support::Status {
        auto r = database::init_database(opts);
        if (!r) return support::err(r.error());
        return support::ok_status();
      },
      [&] { return database::open_pooled_connection(db.string()); });
}

void flip_page(const fs::path& db, std::uintmax_t page) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  for (int i = 0; i < 64; ++i) {
    f.seekg(static_cast<std::streamoff>(page * 4096 + 16 + i));
    const char b = static_cast<char>(f.get() ^ 0x5A);
    f.seekp(static_cast<std::streamoff>(page * 4096 + 16 + i));
    f.put(b);
  }
}

TEST(DatabaseRepair, ASoundDatabasePassesTheCheckAndAFlippedOneIsSalvagedWithTheDamagedCopyKept) {
  TempRoot root;
  const fs::path db = made_database(root);
  database::CheckOptions check;
  EXPECT_EQ(database::check_database_file(db, check), "");
  EXPECT_EQ(database::check_database_file(root.path() / "absent.db", check), "");
  // A page of file rows near the end of the file.
  flip_page(db, fs::file_size(db) / 4096 - 3);
  const std::string damage = database::check_database_file(db, check);
  ASSERT_NE(damage, "");
  const auto original_size = fs::file_size(db);
  auto repaired = repair_into_fresh(db, damage, options_for(root.path()));
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_TRUE(repaired->salvaged) << repaired->salvage_error;
  EXPECT_EQ(repaired->reason, damage);
  EXPECT_EQ(fs::file_size(repaired->damaged), original_size);
  EXPECT_EQ(repaired->damaged.parent_path(), db.parent_path());
  auto c = database::open_pooled_connection(db.string());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*sql::query_text(*c, "PRAGMA quick_check"), "ok");
  EXPECT_EQ(*sql::query_text(*c, "SELECT path FROM scan_directories"), "/home/u/Documents");
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM tags WHERE name = 'keptTag'"), 1);
  EXPECT_EQ(*sql::query_text(*c, "SELECT value FROM settings WHERE key = 'bench.kept'"), "yes");
  // The files come back by the rescan, not from the damaged file.
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(repaired->rows.at("scan_directories"), 1);
}

TEST(DatabaseRepair, AFileThatIsNoDatabaseGivesAFreshOneAndIsKept) {
  TempRoot root;
  auto opts = options_for(root.path());
  const fs::path db = opts.locations.database_path;
  fs::create_directories(db.parent_path());
  std::ofstream(db, std::ios::binary) << std::string(8192, 'Z');
  database::CheckOptions check;
  const std::string damage = database::check_database_file(db, check);
  ASSERT_NE(damage, "");
  auto repaired = repair_into_fresh(db, damage, options_for(root.path()));
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(fs::file_size(repaired->damaged), 8192u);
  EXPECT_EQ(database::check_database_file(db, check), "");
  EXPECT_FALSE(repaired->salvaged);
  EXPECT_NE(repaired->salvage_error, "");
}

TEST(DatabaseRepair, ThePagesOfACutFileGiveTheFoldersTagsAndSettingsBackWithoutSQLite) {
  TempRoot root;
  const fs::path db = made_database(root);
  const fs::path cut = root.path() / "cut.db";
  fs::copy_file(db, cut);
  // The file rows at the end go; the small tables written first stay.
  fs::resize_file(cut, fs::file_size(db) / 2);
  ASSERT_TRUE(database::salvage_pages(cut, root.path() / "scratch.db"));
  auto c = database::open_pooled_connection((root.path() / "scratch.db").string());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*sql::query_text(*c, "SELECT path FROM scan_directories WHERE id = 1"), "/home/u/Documents");
  EXPECT_EQ(*sql::query_i64(*c, "SELECT COUNT(*) FROM tags WHERE name = 'keptTag'"), 1);
  EXPECT_EQ(*sql::query_text(*c, "SELECT value FROM settings WHERE key = 'bench.kept'"), "yes");
  // Garbage is no database at all.
  std::ofstream(root.path() / "junk.db", std::ios::binary) << std::string(9000, 'Q');
  EXPECT_FALSE(database::salvage_pages(root.path() / "junk.db", root.path() / "scratch2.db"));
}

// The page reader meets hostile bytes: cut anywhere and bytes changed anywhere, it answers without
// reading out of bounds (the sanitizer builds run this too).
TEST(DatabaseRepair, ThePageReaderSurvivesChangedAndCutFiles) {
  TempRoot root;
  const fs::path db = made_database(root);
  std::string bytes;
  {
    std::ifstream in(db, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::mt19937 rng(46);
  for (int trial = 0; trial < 40; ++trial) {
    std::string m = bytes.substr(0, std::uniform_int_distribution<size_t>(0, bytes.size())(rng));
    // The small tables' pages and the schema's come first: most changes land there.
    for (int k = 0; k < 16 && !m.empty(); ++k)
      m[std::uniform_int_distribution<size_t>(0, std::min<size_t>(m.size(), 40 * 4096) - 1)(rng)] ^=
          static_cast<char>(1 + rng() % 255);
    const fs::path damaged = root.path() / ("m" + std::to_string(trial) + ".db");
    std::ofstream(damaged, std::ios::binary) << m;
    (void)database::salvage_pages(damaged, root.path() / ("s" + std::to_string(trial) + ".db"));
  }
}

}  // namespace
}  // namespace dbtest
