// A real database with the program's schema, a managed directory on disk, a scriptable watch
// facility and a manual clock: tests push events, advance time and run the workers themselves.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "../scanwalk/fixture.h"
#include "platform/fake/fake_dir_watcher.h"
#include "scanner/watcher/watcher.h"

namespace watcher_test {

namespace fs = std::filesystem;
namespace sql = tessaro_lib::support::sqlite;
namespace w = tessaro_lib::scanner::watcher;
using namespace tessaro_lib;
using platform::WatchEvent;
using platform::WatchEventKind;

class WatcherDb : public scanwalk_test::ScanDb {
 protected:
  void SetUp() override {
    ScanDb::SetUp();
    exec("INSERT INTO scan_directories (path, current_generation) VALUES (?1, 1)", {tree.string()});
    dir_id = conn().last_insert_rowid();
    clock = std::make_shared<support::ManualClock>();
    manager = make_manager();
    ASSERT_TRUE(manager);
  }
  // Another watcher over the same database, as a restarted program makes it.
  std::shared_ptr<w::WatcherManager> make_manager(bool own_threads = false) {
    w::WatcherDeps deps;
    deps.clock = clock;
    deps.make_watcher = hub.factory();
    deps.pool = pool;
    deps.fs = file_system;
    deps.emit = [this](const std::string& e, const std::string& p) {
      std::lock_guard lk(mu);
      events.push_back(e + " " + p);
      return support::ok_status();
    };
    deps.persist_resync = [this](const std::string& req) -> support::Result<int64_t> {
      std::lock_guard lk(mu);
      resyncs.push_back(nlohmann::json::parse(req));
      if (!persist_error.empty()) return support::err(persist_error);
      return int64_t(resyncs.size());
    };
    deps.persist_churn_resync = deps.persist_resync;
    deps.managed_roots = db_ops::database_exclusion_sources().enabled_roots;
    deps.start_threads = own_threads;
    auto m = w::WatcherManager::create(std::move(deps));
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : nullptr;
  }
  void TearDown() override {
    manager.reset();
    ScanDb::TearDown();
  }
  std::string write(const std::string& rel, const std::string& body) {
    fs::path p = tree / rel;
    ScanDb::write(p, body);
    return p.string();
  }
  // Watches the tree; the ignore-file resync of a first observation is written and forgotten.
  void watch() {
    ASSERT_TRUE(manager->create_directory_watch(tree.string(), dir_id).ok());
    manager->tick(clock->now());
    std::lock_guard lk(mu);
    resyncs.clear();
  }
  void push(WatchEventKind k, std::vector<std::string> paths, bool dir = false) {
    hub.push(WatchEvent{k, std::move(paths), dir});
  }
  // Quiet window, two probes half a second apart, then the workers.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      clock->advance(std::chrono::milliseconds(i == 0 ? 3000 : 500));
      manager->tick(clock->now());
    }
    manager->drain_worker_queue();
  }
  int64_t row_id(const std::string& path, const std::string& status = "active") {
    return i64("SELECT COALESCE((SELECT id FROM files WHERE path = ?1 AND status = ?2), 0)", {path, status});
  }
  size_t events_with(const std::string& needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.find(needle) != std::string::npos;
    return n;
  }

  int64_t dir_id = 0;
  std::shared_ptr<platform::FileSystem> file_system = platform::linux_file_system();
  std::shared_ptr<support::ManualClock> clock;
  platform::FakeDirWatcherHub hub;
  std::shared_ptr<w::WatcherManager> manager;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<nlohmann::json> resyncs;
  std::string persist_error;
};

}  // namespace watcher_test
