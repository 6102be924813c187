/*
 * Exercises the marking of files as deleted once exclusion rules match them. The fixture keeps one
 * managed directory in its database and feeds the exclusion cache from that same database, so
 * tests that add a rule refresh the cache before they clean. Cleaning then changes files and
 * file_fts_tasks, which the tests read back through SQL. The last test stands outside the fixture:
 * it opens two connections on one database file, because waiting for a lock needs a second writer.
 */
#include "db_ops/excluded_cleaning.h"

#include <chrono>
#include <thread>

#include "database/database.h"

#include "exclusion/exclusion_cache.h"
#include "db_ops/exclusions.h"
#include "fixture.h"

namespace db = tessaro_lib::db_ops;
namespace pu = tessaro_lib::utils::path_utils;
using fileops_test::DbTest;
namespace fs = std::filesystem;
using tessaro_lib::support::Result;

namespace {
class Cleaning : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Turned off so that where the test tree happens to lie, or a dot in a name, cannot exclude a
    // file on its own.
    switches.ignore_hidden_dirs = switches.ignore_hidden_files = false;
    switches.ignore_network_paths = switches.ignore_removable_volumes = false;
    m = mk("m");
    exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {m});
    // Read straight after the insert, since a later insert on this connection would change the
    // value.
    d = conn.last_insert_rowid();
    install();
  }
  // The cache reads this test's database.
  void install() {
    // The sources capture this and read conn, switches and m when they are called, so they must
    // not be used after the fixture is gone.
    sources = {[this] { return db::load_scan_exclusions(conn); },
               [this] { return Result<pu::FilterSwitches>(switches); },
               [this] { return Result<std::vector<std::string>>(std::vector<std::string>{m}); }};
    pu::refresh_exclusion_cache(sources);
  }
  // Adds a file under the managed directory whose index task is already finished, so a later
  // change of the task shows up.
  int64_t active(const std::string& rel) { return file_row(p(rel), d, "done"); }
  // Joining with NULL gives NULL in SQL, so a missing reason is turned into empty text: an
  // untouched row reads "active/".
  std::string status(int64_t id) { return text("SELECT status || '/' || IFNULL(deleted_reason, '') FROM files WHERE id = ?1", {id}); }
  pu::FilterSwitches switches;
  pu::ExclusionSources sources;
  std::string m;
  int64_t d = 0;
};
}  // namespace

TEST_F(Cleaning, NewExtensionRuleMarksMatchingFilesDeleted) {
  int64_t a = active("m/a.tmp"), b = active("m/sub/b.tmp"), c = active("m/c.txt");
  int64_t orphan = file_row(p("elsewhere/x.tmp"), std::nullopt);
  // The zero before the rule exists shows that the two files counted later are the work of the new
  // rule.
  EXPECT_EQ(*db::clean_excluded_files(conn), 0);
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "tmp", "ext").ok());
  pu::refresh_exclusion_cache(sources);
  auto n = db::clean_excluded_files(conn);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(status(a), "deleted/excluded");
  EXPECT_EQ(status(b), "deleted/excluded");
  EXPECT_EQ(status(c), "active/");
  EXPECT_EQ(status(orphan), "active/");  // under no managed directory
  // The row stays in files, and its finished task is turned into a pending removal.
  EXPECT_EQ(text("SELECT status || '/' || source FROM file_fts_tasks WHERE file_id = ?1", {a}), "pending_delete/system");
}

TEST_F(Cleaning, UnreadableIgnoreRulesKeepTheirRowsAndAreReported) {
  switches.respect_gitignore = true;
  install();
  // A directory stands where the rules file should be, so reading it as a file fails whatever
  // rights the test runs with.
  fs::create_directories(p("m/broken/.gitignore"));
  { std::ofstream(p("m/.gitignore")) << "*.o\n"; }
  int64_t kept = active("m/broken/x.c");
  int64_t gone = active("m/y.o");
  auto r = db::clean_excluded_files(conn);
  // The error comes back although m/y.o has been marked: trouble under one folder does not stop
  // the cleaning of the others.
  EXPECT_EQ(r.error(), "GITIGNORE_UNAVAILABLE");
  EXPECT_EQ(status(kept), "active/");
  EXPECT_EQ(status(gone), "deleted/excluded");
}

TEST_F(Cleaning, ScopedCleaningStaysInsideItsScope) {
  ASSERT_TRUE(db::add_scan_exclusion_rule(conn, "log", "ext").ok());
  pu::refresh_exclusion_cache(sources);
  // "m/s2" begins with the text "m/s", so comparing bare prefixes would wrongly take c.log into
  // the scope.
  int64_t in = active("m/s/a.log"), deep = active("m/s/t/b.log"), out = active("m/s2/c.log"), top = active("m/d.log");
  auto filter = tessaro_lib::scanner::filter::build_scan_filter(m);
  auto n = db::clean_excluded_files_in_scope(conn, d, p("m/s"), filter);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(status(in), "deleted/excluded");
  EXPECT_EQ(status(deep), "deleted/excluded");
  EXPECT_EQ(status(out), "active/");
  EXPECT_EQ(status(top), "active/");
  // A scope of blanks is refused and not read as the whole directory.
  EXPECT_EQ(db::clean_excluded_files_in_scope(conn, d, "  ", filter).error(), "Scoped subtree path cannot be empty");
}

TEST_F(Cleaning, ScopeVisitPagesPastFiveHundredRowsAndFillsMissingKeys) {
  // With pages of 500 rows, 1203 files arrive as 500, 500 and 203, which makes the three pages
  // expected below.
  for (int i = 0; i < 1203; ++i) active("m/s/f" + std::to_string(i) + ".txt");
  // Rows with an even id lose their key; the full count below shows that the visit still reaches
  // them.
  exec("UPDATE files SET scoped_path_key = NULL WHERE id % 2 = 0");
  size_t seen = 0, pages = 0;
  auto s = tessaro_lib::scanner::scan::visit_scope_files(conn, d, p("m/s"), [&](const auto& page) {
    seen += page.size();
    ++pages;
    return tessaro_lib::support::Status();
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(seen, 1203u);
  EXPECT_EQ(pages, 3u);
}

// Marking reads before it writes. Begun as a plain read, its transaction could not take the write
// lock while another connection writes and would fail at once with "database is locked"; it waits
// for the other writer instead.
TEST(CleaningConcurrency, BlockingWaitsForAnotherWriter) {
  namespace sq = tessaro_lib::support::sqlite;
  const fs::path dir = fs::temp_directory_path() / ("vx_clean_busy_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "v.db").string();
  auto a = tessaro_lib::database::open_pooled_connection(path);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(tessaro_lib::database::create_schema(*a).ok());
  const std::string root = (dir / "m").string(), file = (dir / "m" / "x.tmp").string();
  ASSERT_TRUE(a->execute("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {root}).ok());
  const int64_t d = a->last_insert_rowid();
  ASSERT_TRUE(a->execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                         "managed_dir_id) VALUES (?1, 'x.tmp', 'h', 0, 0, 0, ?2)",
                         {file, d})
                  .ok());
  const int64_t id = a->last_insert_rowid();

  // Two connections are needed, because a connection does not block itself with its own write
  // lock.
  auto b = tessaro_lib::database::open_pooled_connection(path);
  ASSERT_TRUE(b.ok()) << b.error();
  // Takes the write lock at once and before the thread starts, so the marking below is sure to
  // meet it if it begins within the 300 ms.
  ASSERT_TRUE(b->execute("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(b->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', 'v')").ok());
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)b->execute("COMMIT");
  });
  auto n = db::block_excluded_files(*a, {{file, "active", id, 0}}, std::nullopt);
  // Joined before the next ASSERT, which may return early: destroying a thread that is still
  // joinable ends the whole process.
  other.join();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*sq::query_text(*a, "SELECT status FROM files WHERE id = ?1", {id}), "deleted");
  fs::remove_all(dir);
}
