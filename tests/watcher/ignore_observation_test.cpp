// Which watched scopes an ignore-file change reaches, and the one earliest resync per scope.
#include <gtest/gtest.h>

#include "scanner/ignore_observation/ignore_observation.h"

namespace {

namespace io = tessaro_lib::scanner::ignore_observation;
using std::chrono::seconds;

const io::Instant t0{};

io::Observations two_roots() {
  // Directory 1 watches /repo/a/src inside the repository /repo; directory 2 is /notes on its own.
  return {{1, {"/repo/a/src", "/repo"}}, {2, {"/notes", "/notes"}}};
}

}  // namespace

TEST(IgnoreObservation, AChangedIgnoreEntrySchedulesTheScopesItReaches) {
  struct Case {
    const char* path;
    io::PendingResyncs expected;
  };
  const std::vector<Case> cases = {
      {"/repo/a/src/docs/.gitignore", {{{1, "/repo/a/src/docs"}, t0}}},  // below the root: that subdirectory
      {"/repo/a/src/.gitignore", {{{1, "/repo/a/src"}, t0}}},
      {"/repo/.git", {{{1, "/repo/a/src"}, t0}}},                      // above it, inside the bound: the root
      {"/.gitignore", {}},                                               // above the bound
      {"/repo/b/.gitignore", {}},                                        // beside the root
      {"/repo/a/srcx/.gitignore", {}},                                   // a name that only starts like the root
      {"/notes/.gitignore.bak", {}},
      {"/notes/.GITIGNORE", {}},
      {".gitignore", {}},                                                // no parent directory
      {"/notes/.git", {{{2, "/notes"}, t0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    io::PendingResyncs pending;
    EXPECT_EQ(io::observe_ignore_file_change(two_roots(), pending, c.path, t0), !c.expected.empty());
    EXPECT_EQ(pending, c.expected);
  }
}

TEST(IgnoreObservation, OneResyncPerScopeKeepsTheEarliestDueTime) {
  io::PendingResyncs pending;
  const auto obs = two_roots();
  ASSERT_TRUE(io::observe_ignore_file_change(obs, pending, "/repo/a/src/docs/.gitignore", t0 + seconds(5)));
  ASSERT_TRUE(io::observe_ignore_file_change(obs, pending, "/repo/a/src/docs/.gitignore", t0 + seconds(9)));
  EXPECT_EQ(pending.at({1, "/repo/a/src/docs"}), t0 + seconds(5));  // a later event never postpones it
  io::schedule_ignore_resync(pending, 1, "/repo/a/src/docs", t0 + seconds(2));
  EXPECT_EQ(pending.at({1, "/repo/a/src/docs"}), t0 + seconds(2));
  // Another scope of the same directory is a resync of its own.
  io::schedule_ignore_resync(pending, 1, "/repo/a/src", t0 + seconds(7));
  EXPECT_EQ(pending.size(), 2u);
}
