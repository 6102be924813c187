// An in-memory main database with the full schema, and temp directories on disk.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "database/schema.h"
#include "db_ops/directories.h"
#include "support/clock.h"
#include "utils/scanned_file.h"
#include "support/sqlite.h"

namespace fileops_test {

namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;

// Gives each test its own connection and an empty directory, which TearDown deletes. Tests put
// directories on disk with mk, add rows with file_row or exec, and read results back through i64
// and text on the same connection. Paths from mk and p lie under dir, so they are usable only once
// SetUp has run.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open_memory();
    ASSERT_TRUE(c.ok());
    conn = std::move(c).value();
    auto s = tessaro_lib::database::create_schema(conn);
    ASSERT_TRUE(s.ok()) << s.error();
    // The process id keeps test processes running at the same time apart; remove_all then clears
    // what an earlier run left under the same name.
    dir = fs::temp_directory_path() / ("vx_fo_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // canonical needs an existing path, so it follows the creation; it resolves symlinks in the
    // temp path.
    dir = fs::canonical(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
  }
  std::string mk(const std::string& rel) {
    fs::create_directories(dir / rel);
    return (dir / rel).string();
  }
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
  // A fatal assertion needs a void function, so a failed query is recorded and yields -1.
  int64_t i64(const std::string& q, const sql::Params& params = {}) {
    auto r = sql::query_i64(conn, q, params);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : -1;
  }
  std::string text(const std::string& q, const sql::Params& params = {}) {
    auto r = sql::query_text(conn, q, params);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string("<error>");
  }
  // A failed assertion returns from this helper only; the calling test runs on.
  void exec(const std::string& q, const sql::Params& params = {}) {
    auto r = conn.execute(q, params);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
  // A files row owned by a directory (or none), with a task of the given status.
  int64_t file_row(const std::string& path, std::optional<int64_t> dir_id, const char* task_status = nullptr) {
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "scoped_path_key) VALUES (?1, 'f', 'h', 0, 0, 0, ?2, ?1)",
         {path, dir_id});
    // Read before the task insert, which could replace the connection's last rowid.
    int64_t id = conn.last_insert_rowid();
    // A file without a directory gets a task with dir_id 0.
    if (task_status)
      exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, ?2, '', 0, ?3)",
           {id, dir_id.value_or(0), task_status});
    return id;
  }
  static tessaro_lib::utils::path_utils::ScannedFile scanned(const std::string& path, const std::string& ext,
                                                            uint64_t size = 10, uint64_t mtime = 100) {
    tessaro_lib::utils::path_utils::ScannedFile f;
    f.path = path;
    f.filename = fs::path(path).filename().string();
    f.filename_pinyin = f.filename;
    f.path_pinyin = path;
    f.extension = ext;
    f.size = size;
    f.modified_at = mtime;
    // Built from metadata alone: "/d/a.txt" with the defaults gives "/d/a.txt:10:100", so a new
    // size or mtime changes the hash.
    f.file_hash = path + ":" + std::to_string(size) + ":" + std::to_string(mtime);
    f.can_analyze = ext == "txt";
    return f;
  }
  sql::Connection conn;
  fs::path dir;
  // The writers under test stamp their rows with this time (1000 s).
  tessaro_lib::support::ManualClock clock{tessaro_lib::support::Clock::WallTime(std::chrono::seconds(1000))};
};

}  // namespace fileops_test
