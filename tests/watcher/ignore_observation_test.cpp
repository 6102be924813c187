// Which watched scopes an ignore-file change reaches, and the one earliest resync per scope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST(IgnoreObservation, TheRuleChainStateFollowsTheContentOfEveryIgnoreFileFromTheBoundDown) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("vx-rule-chain-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "repo/a/src");
  auto put = [&](const char* rel, const char* body) { std::ofstream(base / rel) << body; };
  const io::Observation inside{(base / "repo/a/src").string(), (base / "repo").string()};
  const io::Observation alone{(base / "repo/a/src").string(), (base / "repo/a/src").string()};
  const std::string empty = io::rule_chain_state(inside);
  EXPECT_EQ(empty, "- - -");  // repo, repo/a, repo/a/src
  put("repo/.gitignore", "gen/\n");
  const std::string top = io::rule_chain_state(inside);
  EXPECT_NE(top, empty);
  EXPECT_EQ(io::rule_chain_state(alone), "-");  // outside its bound: not its rules
  put("repo/.gitignore", "gen/\n");
  EXPECT_EQ(io::rule_chain_state(inside), top);  // written again, same content
  put("repo/.gitignore", "gem/\n");
  EXPECT_NE(io::rule_chain_state(inside), top);  // same size, other content
  fs::remove(base / "repo/.gitignore");
  fs::create_symlink(base / "elsewhere", base / "repo/.gitignore");
  EXPECT_EQ(io::rule_chain_state(inside), empty);  // a link is skipped as by the rules
  fs::remove_all(base);
}

TEST(IgnoreObservation, RememberedObservationsSurviveTheirTextAndADamagedTextIsNone) {
  const io::RememberedObservations r = {{1, {{"/repo/a/src", "/repo"}, "- 3:99 -"}}, {7, {{"/notes", "/notes"}, "-"}}};
  EXPECT_EQ(io::decode_remembered(io::encode_remembered(r)), r);
  EXPECT_EQ(io::decode_remembered("{}"), io::RememberedObservations{});
  for (const char* bad : {"", "[]", "{\"1\": 5}", "{\"x\": {\"root\": \"/\", \"context\": \"/\", \"rules\": \"-\"}}",
                          "{\"1\": {\"root\": \"/\", \"rules\": \"-\"}}", "{\"1\": {\"root\": 3, \"context\": \"/\", \"rules\": \"-\"}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(io::decode_remembered(bad), std::nullopt);
  }
}
