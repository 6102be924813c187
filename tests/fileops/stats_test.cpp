/*
 * Checks the per-directory file counts and the subfolder drilldown against a real SQLite database
 * in a temporary folder. The fixture points the process-wide database locations at that folder,
 * and its helpers insert directory and file rows through a writer connection. The functions under
 * test get no connection, so they reach those rows through the installed locations. Counts are
 * cached in process-wide state, which is why the cache is reset both before and after every test.
 */
#include "db_ops/directory_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "database/locations.h"
#include "database/schema.h"

namespace db = tessaro_lib::db_ops;
namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;

namespace {
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vx_stats_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    // Read before the install below overwrites it: TearDown puts these locations back for whatever
    // runs next in the process.
    saved = tessaro_lib::database::current_locations();
    tessaro_lib::database::install_locations(tessaro_lib::database::RuntimeLocations::under(root, root / "wv"));
    auto c = sql::Connection::open(tessaro_lib::database::current_locations().database_path.string(),
                                   sql::kOpenReadWrite | sql::kOpenCreate);
    ASSERT_TRUE(c.ok());
    writer = std::move(c).value();
    ASSERT_TRUE(tessaro_lib::database::create_schema(writer).ok());
    db::reset_directory_counts_cache();
  }
  void TearDown() override {
    db::reset_directory_counts_cache();
    writer.close();
    tessaro_lib::database::install_locations(saved);
    fs::remove_all(root);
  }
  void dir(const std::string& path, int enabled = 1) {
    ASSERT_TRUE(writer.execute("INSERT INTO scan_directories (path, enabled) VALUES (?1, ?2)", {path, enabled}).ok());
  }
  // With with_key false the row's scoped_path_key is NULL, so the count has to work from the path
  // itself.
  void file(const std::string& path, bool with_key = true, const char* status = "active") {
    ASSERT_TRUE(writer
                    .execute("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, "
                             "status, scoped_path_key) VALUES (?1, 'f', 'h', 0, 0, 0, ?2, ?3)",
                             {path, status, with_key ? sql::Value(path) : sql::Value()})
                    .ok());
  }
  fs::path root;
  tessaro_lib::database::RuntimeLocations saved;
  sql::Connection writer;
};
}  // namespace

TEST_F(Stats, CountsPerEnabledDirectoryFollowTheDatabase) {
  dir("/data");
  dir("/data2");
  dir("/off", 0);
  file("/data/a.txt");
  file("/data/sub/b.txt", false);  // no key yet: counted by hand
  file("/data2/c.txt");
  file("/data/gone.txt", true, "deleted");
  auto first = db::directory_file_counts();
  ASSERT_TRUE(first.ok()) << first.error();
  // /data has a.txt and sub/b.txt; the deleted row is left out. /data2/c.txt does not count for
  // /data although the text matches as a prefix, and the disabled /off gets no entry at all.
  EXPECT_EQ(*first, (std::vector<db::DirectoryCount>{{"/data", 2}, {"/data2", 1}}));
  EXPECT_EQ(*db::directory_file_counts(), *first);
  // Inserted after two calls have filled the cache: the next call must notice the change and give
  // 3, not the remembered 2.
  file("/data/new.txt");
  EXPECT_EQ((*db::directory_file_counts())[0].count, 3u);
  dir("/empty");
  EXPECT_EQ(db::directory_file_counts()->back(), (db::DirectoryCount{"/empty", 0}));
}

TEST_F(Stats, DrilldownGroupsByImmediateSubfolder) {
  file("/D/Data/x.txt");
  file("/D/Data/Sub/y.txt");
  file("/D/Data/Sub/Deep/z.txt");
  file("/D/Database/w.txt");
  file("/D/Data/Other/q.txt", false);
  auto r = db::directory_drilldown_stats("/D/Data");
  ASSERT_TRUE(r.ok()) << r.error();
  // Sub holds y.txt and, from deeper down, Deep/z.txt; the other two entries count one file each.
  // /D/Database only shares leading text with the scope and adds nothing.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (db::DrilldownEntry{"/D/Data/Sub", 2}));
  EXPECT_EQ(r->back().count, 1u);
  EXPECT_EQ(db::directory_drilldown_stats("  ").error(), "Directory scope cannot be empty");
  // Backslash paths are compared in slash form.
  file("\\W\\Data\\Sub\\y.txt", false);
  auto w = db::directory_drilldown_stats("\\W\\Data");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, (std::vector<db::DrilldownEntry>{{"/W/Data/Sub", 1}}));
}

TEST_F(Stats, BackslashInANativeNameIsNoSeparator) {
  dir("/N/a");
  file("/N/a\\b.txt", false);  // a file named "a\b.txt" beside the folder "a"; key made by hand
  file("/N/a\\c.txt");
  file("/N/a/b.txt", false);
  auto counts = db::directory_file_counts();
  ASSERT_TRUE(counts.ok()) << counts.error();
  // Only /N/a/b.txt lies inside the folder, whether or not the row carries a key.
  EXPECT_EQ(*counts, (std::vector<db::DirectoryCount>{{"/N/a", 1}}));
  auto r = db::directory_drilldown_stats("/N");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (std::vector<db::DrilldownEntry>{{"<LOOSE_FILES>", 2}, {"/N/a", 1}}));  // largest first
}
