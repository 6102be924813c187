// A real database file with the program's schema in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "database/schema.h"
#include "support/sqlite.h"

namespace scan_jobs_test {

namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Every test gets a fresh directory and schema, so row ids and counts do not carry over. A failed
// ASSERT in SetUp keeps the test body from running, while TearDown still runs.
class LedgerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx_sj_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // create_directories accepts an existing directory, so leftovers of a run with the same pid
    // and test name must go first, or their database would be opened again.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto c = sql::Connection::open((dir / "vornix.db").string(), sql::kOpenPooled);
    ASSERT_TRUE(c.ok()) << c.error();
    conn = std::move(c).value();
    ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;").ok());
    auto s = tessaro_lib::database::create_schema(conn);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void TearDown() override {
    // In WAL mode SQLite keeps side files next to the database, so the connection closes before
    // the directory goes.
    conn.close();
    fs::remove_all(dir);
  }
  int64_t add_dir(const std::string& path, bool enabled = true) {
    exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, ?2)", {path, enabled});
    return conn.last_insert_rowid();
  }
  int64_t i64(const std::string& q, const sql::Params& p = {}) {
    auto r = sql::query_i64(conn, q, p);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    // The failure is recorded and the test goes on with -1.
    return r.ok() ? *r : -1;
  }
  std::string text(const std::string& q, const sql::Params& p = {}) {
    auto r = sql::query_text(conn, q, p);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string("<error>");
  }
  bool is_null(const std::string& q, const sql::Params& p = {}) {
    auto st = conn.prepare(q);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_all(p).ok());
    auto r = st->step();
    // A query that returns no row is a failure here, not a null.
    EXPECT_TRUE(r.ok() && *r);
    return st->is_null(0);
  }
  json payload(int64_t id) { return json::parse(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {id})); }
  void exec(const std::string& q, const sql::Params& p = {}) {
    auto r = conn.execute(q, p);
    // ASSERT returns from this helper alone, so the calling test continues after a failed
    // statement.
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
  fs::path dir;
  sql::Connection conn;
};

}  // namespace scan_jobs_test
