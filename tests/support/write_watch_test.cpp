#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "support/sqlite.h"

namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE dirs (id INTEGER PRIMARY KEY);\n"
    "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, filename TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'active',\n"
    "  dir INTEGER REFERENCES dirs(id) ON DELETE CASCADE);\n"
    "CREATE TABLE other (x);\n"
    "CREATE TABLE renames (id INTEGER, name TEXT);\n"
    "CREATE TRIGGER rename_file AFTER INSERT ON renames BEGIN\n"
    "  UPDATE files SET filename = NEW.name, size = size + 1 WHERE id = NEW.id;\n"
    "END;\n";
constexpr const char* kRows =
    "DELETE FROM files; DELETE FROM dirs; DELETE FROM other; INSERT INTO dirs VALUES (1), (2);\n"
    "INSERT INTO files (id, path, filename, size, status, dir) VALUES\n"
    "  (1, '/d/a.txt', 'a.txt', 10, 'active', 1), (2, '/d/b.txt', 'b.txt', 10, 'active', 1),\n"
    "  (3, '/e/c.txt', 'c.txt', 10, 'deleted', 2);";

class WriteWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx_write_watch_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "w.db").string();
    outside = open();
    ASSERT_TRUE(outside.execute_batch(std::string("PRAGMA journal_mode=WAL;") + kSchema).ok());
    auto w = sql::WriteWatch::create("files", {"filename", "path", "status"});
    ASSERT_TRUE(w.ok());
    watch = *w;
    watched = open();
    ASSERT_TRUE(watch->watch(watched).ok());
  }
  void TearDown() override {
    watched.close();
    outside.close();
    fs::remove_all(dir);
  }
  sql::Connection open() {
    auto c = sql::Connection::open(db, sql::kOpenPooled);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c->execute_batch("PRAGMA foreign_keys=ON").ok());
    return std::move(*c);
  }
  // The name changes and commits `sql` made on the watched connection.
  std::pair<std::uint64_t, std::uint64_t> run(const std::string& q) {
    const auto changes = watch->changes(), commits = watch->commits();
    auto r = watched.execute_batch(q);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return {watch->changes() - changes, watch->commits() - commits};
  }
  fs::path dir;
  std::string db;
  sql::Connection outside, watched;
  std::shared_ptr<sql::WriteWatch> watch;
};

TEST_F(WriteWatchTest, CountsTheCommitsThatChangeWatchedRows) {
  ASSERT_TRUE(watch->locate_columns(watched).ok());
  struct Case {
    const char* what;
    const char* sql;
    std::uint64_t changes, commits;
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO files (path, filename) VALUES ('/d/n.txt', 'n.txt')", 1, 1},
      {"delete", "DELETE FROM files WHERE id = 2", 1, 1},
      {"delete of every row", "DELETE FROM files", 1, 1},
      {"replace on the path", "INSERT OR REPLACE INTO files (path, filename) VALUES ('/d/a.txt', 'other.txt')", 1, 1},
      {"replace on the id", "REPLACE INTO files (id, path, filename, size) VALUES (1, '/d/a.txt', 'a.txt', 10)", 1, 1},
      {"cascade from another table", "DELETE FROM dirs WHERE id = 2", 1, 1},
      {"rename", "UPDATE files SET filename = 'A.txt' WHERE id = 1", 1, 1},
      {"move", "UPDATE files SET path = '/f/a.txt' WHERE id = 1", 1, 1},
      {"status", "UPDATE files SET status = 'deleted' WHERE id = 1", 1, 1},
      {"new id", "UPDATE files SET id = 9 WHERE id = 1", 1, 1},
      {"upsert that renames",
       "INSERT INTO files (path, filename) VALUES ('/d/a.txt', 'x') ON CONFLICT(path) DO UPDATE SET filename = 'y'", 1, 1},
      {"another column", "UPDATE files SET size = size + 1", 0, 1},
      {"the same names again", "UPDATE files SET filename = filename, path = path, status = status, size = 3", 0, 1},
      {"upsert of another column",
       "INSERT INTO files (path, filename) VALUES ('/d/a.txt', 'x') ON CONFLICT(path) DO UPDATE SET size = 5", 0, 1},
      {"another table", "INSERT INTO other VALUES (1)", 0, 1},
      {"another table's trigger renames", "INSERT INTO renames VALUES (1, 'renamed.txt')", 1, 1},
      {"another table's trigger keeps the name", "INSERT INTO renames VALUES (1, 'a.txt')", 0, 1},
      {"a table of that name elsewhere",
       "BEGIN; CREATE TEMP TABLE files (id INTEGER PRIMARY KEY, path, filename, status); INSERT INTO temp.files VALUES "
       "(1, 'p', 'f', 's'); DROP TABLE temp.files; COMMIT",
       0, 1},
      {"nothing written", "SELECT COUNT(*) FROM files", 0, 0},
      {"rolled back", "BEGIN; DELETE FROM files; INSERT INTO other VALUES (2); ROLLBACK", 0, 0},
      {"one transaction, two tables",
       "BEGIN; INSERT INTO other VALUES (3); UPDATE files SET filename = 'z' WHERE id = 2; COMMIT", 1, 1},
      // A savepoint undone keeps the transaction counted: an extra change, never a missed one.
      {"savepoint undone", "BEGIN; SAVEPOINT s; DELETE FROM files; ROLLBACK TO s; RELEASE s; COMMIT", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(outside.execute_batch(kRows).ok());
    EXPECT_EQ(run(c.sql), std::make_pair(c.changes, c.commits));
  }
  // After a rollback the next transaction starts uncounted.
  ASSERT_TRUE(outside.execute_batch(kRows).ok());
  EXPECT_EQ(run("BEGIN; DELETE FROM files; ROLLBACK; INSERT INTO other VALUES (4)"), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  // Another connection's writes are not seen.
  const auto changes = watch->changes(), commits = watch->commits();
  ASSERT_TRUE(outside.execute_batch("DELETE FROM files").ok());
  EXPECT_EQ(watch->changes(), changes);
  EXPECT_EQ(watch->commits(), commits);
}

TEST_F(WriteWatchTest, UpdatesThatSetAComparedColumnCountUntilItIsFoundWhereItIs) {
  ASSERT_TRUE(outside.execute_batch(kRows).ok());
  // A statement that sets no compared column never counts; one that does counts, value or not,
  // until the columns are located.
  const char* same_name = "UPDATE files SET filename = filename, size = size + 1";
  EXPECT_EQ(run("UPDATE files SET size = 1").first, 0u);
  EXPECT_EQ(run(same_name).first, 1u);
  ASSERT_TRUE(watch->locate_columns(watched).ok());
  EXPECT_EQ(run(same_name).first, 0u);
  // The table made again with its columns in another order, a generated one first (the hook
  // counts it among the columns): found again, a rename still counts and an unchanged name still
  // does not.
  ASSERT_TRUE(outside
                  .execute_batch("DROP TABLE files; CREATE TABLE files (id INTEGER PRIMARY KEY, twice INTEGER GENERATED "
                                 "ALWAYS AS (size * 2) STORED, size INTEGER, status TEXT, dir INTEGER, filename TEXT, "
                                 "path TEXT UNIQUE);"
                                 "INSERT INTO files (id, size, status, dir, filename, path) VALUES (1, 0, 'active', 1, "
                                 "'a.txt', '/d/a.txt')")
                  .ok());
  ASSERT_TRUE(watch->locate_columns(watched).ok());
  EXPECT_EQ(run(same_name).first, 0u);
  EXPECT_EQ(run("UPDATE files SET filename = 'b.txt'").first, 1u);
  EXPECT_EQ(run("UPDATE files SET path = '/d/b.txt', size = 2").first, 1u);
  EXPECT_EQ(run("UPDATE files SET status = 'deleted'").first, 1u);
  // A compared column missing: every update that sets one counts again.
  ASSERT_TRUE(outside
                  .execute_batch("DROP TABLE files; CREATE TABLE files (id INTEGER PRIMARY KEY, size INTEGER, "
                                 "filename TEXT, path TEXT UNIQUE); INSERT INTO files VALUES (1, 0, 'a', '/a')")
                  .ok());
  ASSERT_TRUE(watch->locate_columns(watched).ok());
  EXPECT_EQ(run(same_name).first, 1u);
  EXPECT_EQ(run("UPDATE files SET size = 4").first, 0u);
}

TEST_F(WriteWatchTest, AConnectionClosedMidTransactionLeavesNoHook) {
  ASSERT_TRUE(outside.execute_batch(kRows).ok());
  const auto changes = watch->changes();
  ASSERT_TRUE(watched.execute_batch("BEGIN; DELETE FROM files;").ok());
  // Closing rolls the transaction back through SQLite's rollback hook, after the watch let go.
  watched.close();
  EXPECT_EQ(watch->changes(), changes);
  auto again = open();
  ASSERT_TRUE(watch->watch(again).ok());
  EXPECT_TRUE(watch->watch(again).ok());  // the same watch twice is once
  EXPECT_FALSE((*sql::WriteWatch::create("files", {"path"}))->watch(again).ok());
  // More columns than the hooks can hold is refused, not cut short.
  EXPECT_FALSE(sql::WriteWatch::create("files", {"a", "b", "c", "d", "e"}).ok());
  ASSERT_TRUE(again.execute_batch("DELETE FROM files WHERE id = 1").ok());
  EXPECT_EQ(watch->changes(), changes + 1);
}

TEST_F(WriteWatchTest, StatementsTheWatchCannotJudgeAreCompared) {
  ASSERT_TRUE(watch->locate_columns(watched).ok());
  // A statement moved into one that set nothing brings its own flag: its rename counts.
  {
    ASSERT_TRUE(outside.execute_batch(kRows).ok());
    auto reads = watched.prepare("SELECT COUNT(*) FROM files");
    ASSERT_TRUE(reads.ok());
    sql::Statement st = std::move(*reads);
    auto renames = watched.prepare("UPDATE files SET filename = 'moved.txt' WHERE id = 1");
    ASSERT_TRUE(renames.ok());
    st = std::move(*renames);
    const auto changes = watch->changes();
    auto r = st.step();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(watch->changes(), changes + 1);
  }
  // Another authorizer in the connection's one slot: nothing tells what a statement sets, so every
  // update of the table is compared, and a rename still counts.
  ASSERT_TRUE(outside.execute_batch(kRows).ok());
  sqlite3_set_authorizer(
      watched.raw(), [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_OK; }, nullptr);
  EXPECT_EQ(run("UPDATE files SET filename = 'renamed.txt' WHERE id = 1").first, 1u);
  EXPECT_EQ(run("UPDATE files SET filename = filename, size = 4").first, 0u);
  // A statement that outlives its connection is stepped without the watch's hooks.
  auto late = watched.prepare("UPDATE files SET filename = 'late.txt' WHERE id = 2");
  ASSERT_TRUE(late.ok());
  watched.close();
  const auto changes = watch->changes();
  (void)late->step();
  EXPECT_EQ(watch->changes(), changes);
}

}  // namespace
