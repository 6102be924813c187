// The scan fixture with a managed directory, a finished directory job and a file system that fails
// chosen paths with chosen errno values (the tests run as root, whom chmod does not stop).
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "../scanwalk/fixture.h"

namespace scoped_recovery_test {

using namespace scanwalk_test;
using json = nlohmann::json;

// Puts chosen failures in front of the real Linux file system and prepares the database rows that
// recovery tests act on. FaultyFs answers with the stored errno for a failing path and passes
// other calls on. RecoveryDb hands the same fs_ to the runner through services(), so a test can
// break or heal a path between two runs, or during one through on_open.
class FaultyFs final : public platform::FileSystem {
 public:
  void fail(const std::string& path, int code) { faults_[path] = code; }
  void heal(const std::string& path) { faults_.erase(path); }
  // Runs once when the walk first opens `path` (what happens on disk meanwhile).
  void on_open(const std::string& path, std::function<void()> f) { hooks_[path] = std::move(f); }
  std::variant<std::unique_ptr<platform::DirectoryListing>, platform::OsError> open_directory(
      const std::string& p) override {
    // The hook is moved out and erased before it is called, so it runs once and may register
    // another for the same path. Faults are looked up after it, so a fault the hook sets already
    // applies to this opening.
    if (auto h = hooks_.find(p); h != hooks_.end()) {
      auto f = std::move(h->second);
      hooks_.erase(h);
      f();
    }
    if (auto f = faults_.find(p); f != faults_.end()) return platform::os_error(f->second);
    return real_->open_directory(p);
  }
  // The slash check keeps to whole names: a fault on /t/sub fails /t/sub/x, but neither /t/subway
  // nor /t/sub itself. The folder thus stays visible while what it holds does not.
  std::variant<platform::EntryStat, platform::OsError> stat_no_follow(const std::string& p) override {
    // A denied directory hides its entries, as search permission does.
    for (const auto& [path, code] : faults_)
      if (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/')
        return platform::os_error(code);
    return real_->stat_no_follow(p);
  }
  std::variant<platform::FileIdentity, platform::OsError> read_identity(const std::string& p, bool d) override {
    return real_->read_identity(p, d);
  }
  std::optional<platform::OsError> open_for_reading(const std::string& p) override {
    if (auto f = faults_.find(p); f != faults_.end()) return platform::os_error(f->second);
    return real_->open_for_reading(p);
  }

 private:
  std::map<std::string, int> faults_;
  std::map<std::string, std::function<void()>> hooks_;
  std::shared_ptr<platform::FileSystem> real_ = platform::linux_file_system();
};

class RecoveryDb : public ScanDb {
 protected:
  void SetUp() override {
    ScanDb::SetUp();
    capture = std::make_shared<LogCapture>();
    support::log::install("debug", {capture});
    fs_ = std::make_shared<FaultyFs>();
    // The directory row has to exist before the first job, because add_job stores its id, and both
    // last_insert_rowid calls must directly follow their own insert.
    exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {tree.string()});
    dir = conn().last_insert_rowid();
    origin = add_job("directory_scan", "completed_with_errors");
  }
  // Parameter 4 fills root_path and normalized_path alike, so a job covers the whole tree until a
  // test narrows it. The counter gives each job its own run_id.
  int64_t add_job(const std::string& kind, const std::string& status, const std::string& payload = "{}") {
    exec("INSERT INTO scan_jobs (run_id, kind, scope, dir_id, root_path, normalized_path, status, phase, generation,"
         " payload_json) VALUES (?1, ?2, 'subtree', ?3, ?4, ?4, ?5, 'completed', 1, ?6)",
         {"run-" + std::to_string(++runs), kind, dir, tree.string(), status, payload});
    return conn().last_insert_rowid();
  }
  json payload(int64_t id) { return json::parse(text("SELECT payload_json FROM scan_jobs WHERE id = ?1", {id})); }
  scan::ScanServices services() { return scan::ScanServices{pool, fs_}; }

  std::shared_ptr<LogCapture> capture;
  std::shared_ptr<FaultyFs> fs_;
  int64_t dir = 0, origin = 0;
  int runs = 0;
};

}  // namespace scoped_recovery_test
