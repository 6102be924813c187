// A fresh runtime root per test and helpers to start the database in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "database/database.h"

namespace dbtest {

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
using namespace tessaro_lib;

// Owns a directory for the length of a test and removes it at the end. It must outlive a database
// opened inside it, so declare it before the pool.
class TempRoot {
 public:
  TempRoot() {
    // The counter is shared by the whole process and the process id is part of the name, so
    // neither two roots in one test nor test programs running side by side meet in one directory.
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("vx-db-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a run that was cut short may have left a directory of this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempRoot() {
    // With an error code the removal does not throw for a file system error, which would end the
    // program from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline database::InitOptions options_for(const fs::path& root) {
  database::InitOptions o;
  o.locations = database::RuntimeLocations::under(root, root / "webview");
  o.pool.background_sweeper = false;
  // A fixed set keeps the counts independent of the machine.
  database::SystemProtection sp;
  sp.keys = {"protected.system_usr", "protected.system_drive_root"};
  database::ProtectedPathCandidate usr;
  usr.managed_key = "protected.system_usr";
  usr.match_kind = "absolute_path";
  usr.title = "System programs";
  usr.description = "Installed programs and libraries.";
  usr.rank = 0;
  usr.path = "/usr";
  sp.candidates.push_back(usr);
  // Copied from the first candidate, so title and description stay those of "/usr"; just the key,
  // kind, rank and path are replaced.
  database::ProtectedPathCandidate root_c = usr;
  root_c.managed_key = "protected.system_drive_root";
  root_c.match_kind = "drive_root";
  root_c.rank = 1;
  root_c.path = "/";
  sp.candidates.push_back(root_c);
  o.system_protection = sp;
  return o;
}

// A failed start is recorded but does not stop the test, and the result is then null, so check it
// before use where a start may fail.
inline std::shared_ptr<database::DbPool> start(const database::InitOptions& o) {
  auto r = database::init_database(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : nullptr;
}

// A failed query gives -1, a value no row count can have, so the caller's comparison fails too.
inline std::int64_t count(sql::Connection& c, const std::string& q, const sql::Params& p = {}) {
  auto r = sql::query_i64(c, q, p);
  EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : -1;
}

inline std::string text(sql::Connection& c, const std::string& q, const sql::Params& p = {}) {
  auto r = sql::query_text(c, q, p);
  EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::string("<error>");
}

}  // namespace dbtest
