// A real database file with the program's schema and its pool, a managed directory with a running
// job that holds its barrier, and a temp tree on disk.
#pragma once

#include "db_ops/exclusions.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../database/db_fixture.h"
#include "database/pool.h"
#include "exclusion/exclusion_cache.h"
#include "ext_registry.h"
#include "platform/fake/fake_directory_enum.h"
#include "scanner/scan/run.h"
#include "support/log.h"

namespace scanwalk_test {

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace scan = tessaro_lib::scanner::scan;
using namespace tessaro_lib;

// Keeps just the message text of each record; the lock lets several threads log while a test
// counts.
class LogCapture : public support::log::Sink {
 public:
  void write(const support::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.emplace_back(r.message);
  }
  // Counts matching lines, not occurrences: a line holding the needle twice adds 1. Lines pile up
  // until a test clears them, so the same message logged by two calls counts as 2.
  size_t count_containing(const std::string& needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ScanDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here or below ends SetUp and gtest skips the test body, but TearDown still
    // runs.
    pool = dbtest::start(dbtest::options_for(root.path()));
    ASSERT_TRUE(pool);
    database::install_pool(pool);
    // The filter's rules and switches come from this database.
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    ASSERT_TRUE(ext_registry::load_cache(conn()).ok());
    // Outside the runtime root, which the program protects from scans.
    tree = fs::path(root.path().string() + "-tree");
    // Leftovers at this path would otherwise show up as extra entries in a walk.
    fs::remove_all(tree);
    fs::create_directories(tree);
    // Resolves symbolic links so that stored paths and walked paths have one spelling. The path
    // must exist for this, hence after the create.
    tree = fs::canonical(tree);
  }
  void TearDown() override {
    support::log::uninstall();
    std::error_code ec;
    // With an error code a failed removal does not throw, so the connection and the pool below are
    // still released.
    fs::remove_all(tree, ec);
    // The borrowed connection goes back before the fixture uninstalls the pool.
    held.reset();
    database::install_pool(nullptr);
  }

  // Borrows one connection on first use and keeps it until TearDown. The helpers rely on that:
  // last_insert_rowid() belongs to a connection, and a BEGIN in one exec() must meet its ROLLBACK
  // in another.
  sql::Connection& conn() {
    if (!held) held.emplace(std::move(pool->get()).value());
    return held->get();
  }
  int64_t i64(const std::string& q, const sql::Params& p = {}) { return dbtest::count(conn(), q, p); }
  std::string text(const std::string& q, const sql::Params& p = {}) { return dbtest::text(conn(), q, p); }
  // The assertion leaves this helper alone: a failed statement marks the test failed, but the
  // caller carries on with its next line.
  void exec(const std::string& q, const sql::Params& p = {}) {
    auto r = conn().execute(q, p);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
  // A managed directory and a running job that holds its barrier with generation 1.
  scan::ScanContext add_directory(const std::string& path) {
    exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {path});
    // Read before the next insert, which replaces the value on this connection.
    const int64_t dir = conn().last_insert_rowid();
    exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, status, phase, generation, payload_json) "
         "VALUES (?1, 'directory_scan', 'directory', ?2, ?3, 'running', 'scanning', 1, '{}')",
         {"run-" + std::to_string(dir), dir, path});
    const int64_t job = conn().last_insert_rowid();
    // Directory and job refer to each other, so the link back has to wait until both ids exist.
    exec("UPDATE scan_directories SET active_scan_job_id = ?1 WHERE id = ?2", {job, dir});
    scan::ScanContext ctx;
    // The 1 has to match the generation written to both rows above.
    ctx.claim = scanner::JobClaim{job, dir, 1};
    ctx.dir_id = dir;
    ctx.root_path = path;
    return ctx;
  }
  void write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the caller goes on. An existing file is overwritten.
    std::ofstream(p) << body;
  }
  scan::ScanServices real_services() { return scan::ScanServices{pool, platform::linux_file_system()}; }

  dbtest::TempRoot root;
  std::shared_ptr<database::DbPool> pool;
  std::optional<database::PooledConnection> held;
  fs::path tree;
};

// A ledger that records what the run asked of it and writes the marker for real.
class FakeLedger : public scan::ScanLedger {
 public:
  explicit FakeLedger(std::shared_ptr<database::DbPool> p) : pool(std::move(p)) {}
  support::Result<bool> renew_lease(const scanner::JobLease&, int64_t, int64_t) override {
    ++renewals;
    return true;
  }
  // Renewing the pair counts as one renewal, not two.
  support::Result<bool> renew_child_and_parent_leases(const scanner::JobLease&, const scanner::JobLease&, int64_t,
                                                      int64_t) override {
    ++renewals;
    return true;
  }
  support::Status record_completed_walk(const scanner::JobClaim& job, const scan::ScanStats& stats) override {
    // Takes a connection of its own from the pool, apart from the one the fixture holds, and hands
    // a failure to get one back as the status.
    auto c = pool->get();
    if (!c.ok()) return support::err(c.error());
    return scanner::sqlite_retry::record_completed_walk(c->get(), job, stats);
  }
  support::Status finish_scan_job(scan::ScanContext&, const std::optional<scan::ScanStats>& stats,
                                  const std::optional<std::string>& error) override {
    // Recorded before the failure switches, so a refused attempt is in the list too: one refusal
    // and one successful retry leave two entries.
    finishes.push_back({stats, error});
    if (fail_finish) return support::err("process stopped");
    // A disk with room only once this file has gone.
    if (full_while && std::filesystem::exists(*full_while))
      return support::Error("database or disk is full", support::DbKind::Sqlite, 13);
    return {};
  }
  support::Result<uint32_t> settle_orphan_adoption(const scanner::JobClaim&) override { return 0u; }
  void remember_active_job(int64_t) override {}

  std::shared_ptr<database::DbPool> pool;
  int renewals = 0;
  bool fail_finish = false;
  std::optional<std::filesystem::path> full_while;
  std::vector<std::pair<std::optional<scan::ScanStats>, std::optional<std::string>>> finishes;
};

// Keeps the samples in the order reported. There is no lock, so reports must not overlap with each
// other or with a test reading the list.
class CollectSink : public scan::ScanProgressSink {
 public:
  support::Status report(const scan::ProgressSample& s) override {
    samples.push_back(s);
    return {};
  }
  std::vector<scan::ProgressSample> samples;
};

}  // namespace scanwalk_test
