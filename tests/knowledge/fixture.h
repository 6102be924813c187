// The knowledge suites: the command fixture with an activity probe, recent sources and the
// package-names cache in the managed state, the knowledge switches, and small SQL helpers.
#pragma once

#include "config/config.h"
#include "knowledge/package_names.h"
#include "platform/fake/fake_activity.h"
#include "platform/fake/fake_recent_sources.h"
#include "support/sqlite.h"
#include "tests/cmdwrap/fixture.h"

namespace ktest {

using namespace cmdtest;

// Changes one field of a copy of the current configuration and stores the whole back. The setting
// outlives the test, which is why SetUp turns it on again.
inline void set_knowledge(bool on) {
  auto c = tessaro_lib::config::current_config();
  c.knowledge.ui_enabled = on;
  tessaro_lib::config::store_current_config(c);
}

// Takes several statements separated by semicolons. A failed ASSERT leaves this helper but not the
// test that called it.
inline void exec(const std::string& sql) {
  auto c = database::get_connection();
  ASSERT_TRUE(c.ok());
  auto r = c->get().execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error();
}
// A failed query gives -1, which no row count can equal, besides failing the test.
inline std::int64_t count(const std::string& sql) {
  auto c = database::get_connection();
  auto n = tessaro_lib::support::sqlite::query_i64(c->get(), sql);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error());
  return n.ok() ? *n : -1;
}
// A failed query gives an empty string as well as a test failure.
inline std::string text(const std::string& sql) {
  auto c = database::get_connection();
  auto n = tessaro_lib::support::sqlite::query_text(c->get(), sql);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error());
  return n.ok() ? *n : "";
}

struct KnowledgeBound : ::testing::Test {
  // The database and the command bindings are shared by the suites in one process: the first is
  // started once, the second cleared before being bound again.
  static void SetUpTestSuite() {
    start_database_once();
    commands::clear_bindings();
    ASSERT_TRUE(commands::bind_all().ok());
  }
  void SetUp() override {
    set_knowledge(true);
    platform::ShellBuilder b;
    b.invoke_handler(commands::invoke_handler);
    b.manage(commands::kAppStateKind, probe);
    b.manage(platform::RecentSources::kManagedKind, sources);
    b.manage(tessaro_lib::knowledge::PackageNamesCache::kManagedKind, package_names);
    shell = std::make_unique<FakeShell>(std::move(b));
  }
  // These are shared with the shell, so a test can change the fakes after SetUp. Each test gets
  // new ones, as GoogleTest builds a new fixture object for it.
  std::shared_ptr<platform::fake::FakeActivityProbe> probe = std::make_shared<platform::fake::FakeActivityProbe>();
  std::shared_ptr<platform::fake::FakeRecentSources> sources = std::make_shared<platform::fake::FakeRecentSources>();
  std::shared_ptr<tessaro_lib::knowledge::PackageNamesCache> package_names = std::make_shared<tessaro_lib::knowledge::PackageNamesCache>();
  std::unique_ptr<FakeShell> shell;
};

}  // namespace ktest
