/*
 * Checks how a string of comma-separated directives decides which log records are kept. The filter
 * is shared state: install sets it, enabled and the logging macro consult it, and uninstall clears
 * it, so the tests start from or end with uninstall to keep one filter from leaking into the next.
 */
#include "support/log.h"

#include <gtest/gtest.h>

namespace lg = tessaro_lib::support::log;

namespace {
struct Capture : lg::Sink {
  std::vector<std::string> lines;
  void write(const lg::Record& r) override {
    lines.push_back(std::string(lg::level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message));
  }
};
}  // namespace

TEST(Log, NothingIsKeptBeforeInstall) {
  lg::uninstall();
  EXPECT_FALSE(lg::enabled(lg::Level::Error, "tessaro_lib"));
}

TEST(Log, DirectivesPickTheLongestMatchingTarget) {
  auto cap = std::make_shared<Capture>();
  EXPECT_EQ(lg::install("info,tessaro_lib::scanner=debug,lumbra=warn", {cap}), "");
  struct Case { lg::Level level; const char* target; bool kept; };
  // The longest match replaces the bare level and does not add to it: Info for lumbra::indexer is
  // dropped although the bare info would keep it.
  const Case cases[] = {
      {lg::Level::Info, "tessaro_lib::database", true},
      {lg::Level::Debug, "tessaro_lib::database", false},
      {lg::Level::Debug, "tessaro_lib::scanner::watcher", true},
      {lg::Level::Trace, "tessaro_lib::scanner", false},
      {lg::Level::Info, "lumbra::indexer", false},
      {lg::Level::Warn, "lumbra", true},
      // a prefix must end at a module boundary
      {lg::Level::Debug, "tessaro_lib::scannerx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::enabled(c.level, c.target), c.kept) << c.target;
  VX_INFO("tessaro_lib::db", "[DB] opened {}", 3);
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0], "INFO tessaro_lib::db [DB] opened 3");
  lg::uninstall();
}

TEST(Log, BadDirectiveIsReportedAndTheRestApplies) {
  // No sink is given, yet enabled still answers from the levels.
  auto e = lg::install("warn,foo=loud,bar=debug", {});
  EXPECT_NE(e.find("foo=loud"), std::string::npos);
  EXPECT_TRUE(lg::enabled(lg::Level::Debug, "bar"));
  // The bad directive leaves foo on the bare warn, so Info is off.
  EXPECT_FALSE(lg::enabled(lg::Level::Info, "foo"));
  // The check alone reports the same and leaves the installed filter alone.
  EXPECT_EQ(lg::filter_error("warn,foo=loud,bar=debug"), e);
  EXPECT_EQ(lg::filter_error("=info"), "invalid log directive: =info");
  // Spaces around names and the equals sign are accepted, as is a target without a level.
  EXPECT_EQ(lg::filter_error("info, tessaro_lib = debug ,lumbra"), "");
  EXPECT_TRUE(lg::enabled(lg::Level::Debug, "bar"));
  lg::uninstall();
}
