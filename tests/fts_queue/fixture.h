// A real database file with the program's schema, shared by the suite (the pool is
// process-wide), emptied before each test; one pooled connection for the test's own reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/locations.h"
#include "fts_queue/fts_queue.h"
#include "support/sqlite.h"
#include "tests/fixtures/suite_database.h"

namespace fts_queue_test {

namespace sql = tessaro_lib::support::sqlite;
namespace fs = std::filesystem;
namespace database = tessaro_lib::database;
namespace q = tessaro_lib::fts_queue;
using q::FtsTaskStatus;

// The suite shares one database file and pool, and each test gets empty tables, one directory row
// and its own connection. Tests build rows with file(), take claims through the queue's real calls
// and read columns back as text.
class QueueDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = vx_test::start_suite_database("vx_ftsq_"); }
  // The pool is dropped before the directory is removed, so that no pooled connection still has
  // the database file open.
  static void TearDownTestSuite() {
    database::install_pool(nullptr);
    fs::remove_all(root_);
  }
  void SetUp() override {
    auto c = database::get_connection();
    ASSERT_TRUE(c.ok()) << c.error();
    pooled_.emplace(std::move(c).value());
    // Rows that point at files go before the files, and files before their directories.
    exec("DELETE FROM file_fts_tasks; DELETE FROM file_tags; DELETE FROM files; DELETE FROM scan_directories; "
         "DELETE FROM settings WHERE key = 'current_dict_version'");
    exec("INSERT INTO scan_directories (path, enabled) VALUES (?1, 1)", {root().string()});
    // Must follow the insert at once and on the same connection, as SQLite keeps the last row id
    // per connection.
    dir = conn().last_insert_rowid();
  }
  void TearDown() override {
    // A test that stops early inside an outage would otherwise leave the failing pool installed
    // for the next one.
    end_outage();
    pooled_.reset();
  }

  static const fs::path& root() { return root_; }
  sql::Connection& conn() { return pooled_->get(); }
  // Without parameters the text may hold several statements; with them it is one prepared
  // statement. A failed assertion here leaves only this helper, and the test goes on.
  void exec(const std::string& s, const sql::Params& p = {}) {
    if (p.empty()) {
      auto r = conn().execute_batch(s);
      ASSERT_TRUE(r.ok()) << s << ": " << r.error();
    } else {
      auto r = conn().execute(s, p);
      ASSERT_TRUE(r.ok()) << s << ": " << r.error();
    }
  }
  int64_t i64(const std::string& s, const sql::Params& p = {}) {
    auto r = sql::query_i64(conn(), s, p);
    EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error());
    // The failure is already recorded; -999 only lets the test continue with a value its checks do
    // not expect.
    return r.ok() ? *r : -999;
  }
  std::string text(const std::string& s, const sql::Params& p = {}) {
    auto r = sql::query_text(conn(), s, p);
    EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : "<error>";
  }
  std::optional<std::string> opt_text(const std::string& s, const sql::Params& p = {}) {
    auto r = sql::connection_query_row<std::optional<std::string>>(conn(), s, p,
                                                                   [](sql::Statement& st) { return st.get_opt_text(0); });
    EXPECT_TRUE(r.ok()) << s;
    return r.ok() ? *r : std::optional<std::string>("<error>");
  }
  std::string task_status(int64_t id) { return text("SELECT status FROM file_fts_tasks WHERE file_id = ?1", {id}); }
  // A column name cannot be bound as a parameter, so it is joined into the SQL and must come from
  // the test itself. Integers come back as text, and a null as "NULL".
  std::string col(int64_t id, const std::string& c) {
    auto v = opt_text("SELECT CAST(" + c + " AS TEXT) FROM file_fts_tasks WHERE file_id = ?1", {id});
    return v.value_or("NULL");
  }

  // An active analysable file at `version` with a pending task whose metadata is visible.
  int64_t file(const std::string& name, int64_t version = 1, const char* status = "pending",
               const char* source = "scan", int64_t updated_at = 100) {
    const std::string path = (root() / name).string();
    exec("INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
         "state_version, can_analyze, extension) VALUES (?1, ?2, 'h', 0, 0, 0, ?3, ?4, 1, 'txt')",
         {path, name, dir, version});
    int64_t id = conn().last_insert_rowid();
    // One version goes to the file, the observed version and the visible version, so a new task is
    // up to date and claimable by default.
    exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, observed_file_state_version, "
         "metadata_visible_at, metadata_visible_state_version) VALUES (?1, ?2, 'old:h:1', ?3, ?4, ?5, ?6, 50, ?6)",
         {id, dir, updated_at, status, source, version});
    return id;
  }
  // Claims the file's task through the queue's own claim.
  q::TaskClaim claim(int64_t id) {
    // Reading by the task's present status lets the same helper claim a removal as well as a
    // pending task.
    auto cands = q::select_claimable_tasks(conn(), task_status(id), "t.file_id = " + std::to_string(id), 10);
    EXPECT_TRUE(cands.ok()) << cands.error();
    auto claimed = q::claim_batch(conn(), *cands, true);
    EXPECT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(claimed->size(), 1u);
    return claimed->empty() ? q::TaskClaim{} : claimed->front().claim;
  }
  // A claimed task moved to committing.
  q::TaskClaim committing(int64_t id) {
    auto c = claim(id);
    auto s = q::claim_committing(conn(), dir, c);
    EXPECT_TRUE(s.ok()) << s.error();
    return c;
  }
  void expire_lease(int64_t id) {
    // Only the time is moved, to one second ago; claim id and attempt stay valid.
    exec("UPDATE file_fts_tasks SET lease_expires_at = ?2 WHERE file_id = ?1", {id, q::unix_now() - 1});
  }

  // Until end_outage(), the process-wide pool is one that opens no connection (each try fails
  // within 20 ms); `on_open` runs at each attempt to open one. The test's own connection stays.
  void begin_outage(std::function<void()> on_open = {}) {
    database::PoolOptions o;
    // With no idle connections asked for, creating the pool does not need to open one, so it
    // succeeds and the failure comes at first use.
    o.min_idle = 0;
    o.connection_timeout = std::chrono::milliseconds(20);
    o.background_sweeper = false;
    auto failing = database::DbPool::create(
        [on_open = std::move(on_open)] {
          if (on_open) on_open();
          return database::open_pooled_connection("/nonexistent-dir/vx/main.db");
        },
        o);
    ASSERT_TRUE(failing.ok()) << failing.error();
    auto real = database::db_pool();
    ASSERT_TRUE(real.ok()) << real.error();
    // Only the first call saves the real pool. A second outage without an end between them would
    // otherwise save the failing pool as the one to restore.
    if (!real_pool_) real_pool_ = *real;
    database::install_pool(*failing);
  }
  void end_outage() {
    // Does nothing when no outage is on, so TearDown can call it after every test.
    if (real_pool_) database::install_pool(std::move(real_pool_));
    real_pool_.reset();
  }

  int64_t dir = 0;

 private:
  std::shared_ptr<database::DbPool> real_pool_;
  static inline fs::path root_;
  // Optional because the connection is taken in SetUp and has to go back to the pool in TearDown,
  // before the suite removes the pool.
  std::optional<database::PooledConnection> pooled_;
};

}  // namespace fts_queue_test
