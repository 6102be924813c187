// A process-wide database under a temporary runtime root, every body bound, and a fake shell
// that routes calls through the real dispatch.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "behavior_log/behavior_log.h"
#include "commands/bindings.h"
#include "commands/dispatch.h"
#include "database/database.h"
#include "database/locations.h"
#include "db_ops/exclusions.h"
#include "platform/activity.h"
#include "platform/file_scope.h"
#include "processing_status/publisher.h"
#include "platform/fake/fake_shell.h"
#include "platform/user_registry.h"
#include "tests/fixtures/suite_database.h"

namespace cmdtest {

namespace fs = std::filesystem;
using namespace tessaro_lib;
using nlohmann::json;
using platform::fake::CallResult;
using platform::fake::FakeShell;

inline void start_database_once() {
  static bool started = [] {
    vx_test::start_suite_database("vx_cmdwrap_");
    auto pool = database::db_pool();
    utils::path_utils::refresh_exclusion_cache(db_ops::database_exclusion_sources());
    std::atexit([] {
      // Runs before the pool's destructor: the loggers that some commands start write to it.
      behavior_log::close_loggers();
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("vx_cmdwrap_" + std::to_string(::getpid())), ec);
    });
    return pool.ok();
  }();
  ASSERT_TRUE(started);
}

// A file scope whose one managed folder is the temporary directory the tests write in.
inline std::shared_ptr<platform::FileScope> temp_file_scope() {
  platform::FileScopeSources s;
  s.managed_folders = []() -> support::Result<std::vector<std::string>> {
    return std::vector<std::string>{fs::canonical(fs::temp_directory_path()).string()};
  };
  return std::make_shared<platform::FileScope>(std::move(s));
}

inline std::unique_ptr<FakeShell> make_shell() {
  platform::ShellBuilder b;
  b.invoke_handler(commands::invoke_handler).plugin("numeric-pairing", commands::numeric_pairing_handler);
  b.manage(commands::kAppStateKind, platform::make_system_activity_probe());
  b.manage(platform::UserRegistry::kManagedKind, platform::make_linux_user_registry());
  b.manage(commands::kCoordinatorStateKind, std::make_shared<int>(2));
  b.manage(commands::kCursorProviderKind, std::make_shared<int>(3));
  b.manage(processing_status::StatusPublisher::kManagedKind, std::make_shared<processing_status::StatusPublisher>());
  b.manage(platform::FileScope::kManagedKind, temp_file_scope());
  return std::make_unique<FakeShell>(std::move(b));
}

// The answer value; fails the test on a rejection.
inline json answer(const CallResult& r) {
  EXPECT_TRUE(r.answered);
  EXPECT_TRUE(r.ok) << r.json;
  return r.answered && r.ok ? json::parse(r.json) : json();
}
// The rejection text; fails the test on an answer.
inline std::string rejection(const CallResult& r) {
  EXPECT_TRUE(r.answered);
  EXPECT_FALSE(r.ok) << r.json;
  return r.answered && !r.ok ? json::parse(r.json).get<std::string>() : std::string();
}

struct Bound : ::testing::Test {
  static void SetUpTestSuite() {
    start_database_once();
    commands::clear_bindings();
    ASSERT_TRUE(commands::bind_all().ok());
  }
  void SetUp() override { shell = make_shell(); }
  std::unique_ptr<FakeShell> shell;
};

}  // namespace cmdtest
