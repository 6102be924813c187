/*
 * Builds diagnostic bundles on disk under a throwaway root and reads the resulting files back.
 * Each fixture test fills a DiagnosticContext, may plant old bundles, leftovers or blocking files,
 * and then calls build_diagnostic_bundle, which answers the new directory or an error. Cleanup of
 * old bundles and temporary directories happens within that call, so whatever it should act on
 * must be in place before it. The log tail test at the end works on plain strings and needs no
 * directory.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/bundle.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace {

// The process id and the test name in the path keep parallel runs apart, and SetUp clears whatever
// an earlier run left under the same name.
struct Bundles : ::testing::Test {
  fs::path root;
  DiagnosticContext ctx;
  void SetUp() override {
    root = fs::temp_directory_path() / ("vx_bundle_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ctx.root = root;
    for (size_t i = 0; i < 32; ++i) ctx.redaction_key[i] = static_cast<std::uint8_t>(i * 5 + 1);
    ctx.state = std::make_shared<DiagnosticsState>();
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path store() const { return root / "diagnostics" / "bundles"; }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static json read(const fs::path& p) { return json::parse(slurp(p)); }
  // Throws if the store does not exist yet. Names starting with a dot are listed too, so comparing
  // the whole set also shows leftover temporary directories.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(store())) out.insert(e.path().filename().string());
    return out;
  }
  static void age(const fs::path& p, std::time_t mtime) {
    struct utimbuf t {mtime, mtime};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
  // A manifest holding only created_at is enough for pruning. The directory itself is brand new,
  // so its age can only come from that field.
  void old_bundle(const std::string& name, std::uint64_t created_at) {
    fs::create_directories(store() / name);
    std::ofstream(store() / name / "manifest.json") << json{{"created_at", created_at}}.dump();
  }
};

TEST_F(Bundles, CompleteBundleWithRedactedCappedReasonAndSectionStatuses) {
  ctx.summaries["db"] = {{"files", 12}, {"root", "/home/ann/secret/notes.txt"}};
  ctx.summary_failures["fts"] = "engine not running at /home/ann/idx";
  // The sample mixes a CRLF ending, a line that is not JSON and a last line without a newline; the
  // expected log at the end of this test shows what becomes of each.
  ctx.log_tail = "{\"a\":1}\r\nnot json\n{\"b\":2}";
  {
    // The lock lives in its own block so it is released before the build, which reads this same
    // state.
    std::lock_guard lk(ctx.state->mu);
    ctx.state->recent_errors.push_back({{"code", "E1"}});
    ctx.state->current_phase = "scan";
    ctx.state->dropped_errors = 3;
  }
  const std::string long_reason(5000, 'r');
  auto built = build_diagnostic_bundle(ctx, long_reason);
  ASSERT_TRUE(built.ok()) << built.error();
  const fs::path dir = *built;
  // The returned path is canonical, so the store must be resolved as well: the system's temporary
  // directory may be reached through a symbolic link.
  EXPECT_EQ(dir.parent_path(), fs::canonical(store()));
  const std::string name = dir.filename().string();
  EXPECT_EQ(name.rfind("diag-", 0), 0u) << name;
  EXPECT_EQ(entries(), std::set<std::string>{name}) << "no temporary directory is left";

  const json m = read(dir / "manifest.json");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["bundle_id"], name);
  // Of the 5000 characters 4096 are kept, and the marker comes on top of them.
  EXPECT_EQ(m["reason"], std::string(4096, 'r') + "[truncated]");
  // The comparison depends on order, so the list must be sorted. Sections without data are still
  // listed, and so is crash-reports with nothing copied, but the manifest does not list itself.
  EXPECT_EQ(m["files"], json({"behavior_log-summary.json", "crash-reports", "db-summary.json", "diagnostics.log",
                              "fts-summary.json", "recent-errors.json", "recent-slow-spans.json", "scan-summary.json",
                              "snapshot.json", "system-summary.json", "watcher-summary.json"}));
  EXPECT_EQ(m["contents"]["db-summary.json"]["status"], "generated");
  EXPECT_EQ(m["contents"]["fts-summary.json"]["status"], "unavailable");
  EXPECT_EQ(m["contents"]["watcher-summary.json"]["status"], "unavailable");
  EXPECT_EQ(m["crash_reports_copied"], 0);
  // The key appears only when a trigger is passed as a third argument, which tells automatic
  // bundles from manual ones.
  EXPECT_FALSE(m.contains("auto_trigger"));

  // Paths never reach a bundle; a section with nothing collected says so.
  const std::string db = slurp(dir / "db-summary.json");
  EXPECT_EQ(db.find("/home/ann"), std::string::npos) << db;
  EXPECT_EQ(read(dir / "fts-summary.json")["status"], "unavailable");
  EXPECT_EQ(slurp(dir / "fts-summary.json").find("/home/ann"), std::string::npos);
  EXPECT_EQ(read(dir / "scan-summary.json"), json({{"reason", "summary not configured"}, {"status", "unavailable"}}));

  const json snap = read(dir / "snapshot.json");
  EXPECT_EQ(snap["diagnostics"]["current_phase"], "scan");
  EXPECT_EQ(snap["diagnostics"]["dropped_counts"]["recent_errors"], 3);
  EXPECT_EQ(snap["db"]["files"], 12);
  EXPECT_EQ(read(dir / "recent-errors.json"), json::array({{{"code", "E1"}}}));
  // The carriage return is dropped, the bad line is replaced by a record so its place stays
  // visible, and the last line gains its newline.
  EXPECT_EQ(slurp(dir / "diagnostics.log"),
            "{\"a\":1}\n{\"reason\":\"malformed_diagnostic_record\",\"status\":\"unavailable\"}\n{\"b\":2}\n");
}

TEST_F(Bundles, ReasonPathIsRedacted) {
  auto built = build_diagnostic_bundle(ctx, "failed on /home/ann/private/report.pdf");
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string reason = read(*built / "manifest.json")["reason"];
  EXPECT_EQ(reason.find("/home/ann"), std::string::npos) << reason;
  // Looking for the marker as well matters, since a reason that was simply emptied would pass the
  // check above.
  EXPECT_NE(reason.find("[redacted_path:"), std::string::npos) << reason;
}

TEST_F(Bundles, FailedStepAnswersItsTextAndLeavesNoDirectory) {
  // The bundles directory cannot be made: a file holds its name.
  fs::create_directories(root / "diagnostics");
  std::ofstream(store()) << "x";
  auto no_store = build_diagnostic_bundle(ctx, "r");
  ASSERT_FALSE(no_store.ok());
  EXPECT_FALSE(no_store.error().empty());
  // The blocking file has to go, or the second build would stop at the same step and never reach
  // the crash reports.
  fs::remove(store());

  // A crash-report store that cannot be listed fails the build after the temporary directory exists.
  std::ofstream(root / "diagnostics" / "crash-reports") << "not a directory";
  auto failed = build_diagnostic_bundle(ctx, "r");
  ASSERT_FALSE(failed.ok());
  // Listing the store also proves that the build got as far as creating it, as the iterator would
  // throw otherwise.
  EXPECT_TRUE(entries().empty()) << "the incomplete bundle is removed";
}

TEST_F(Bundles, RetentionKeepsTenAndTheNewOneAndDropsOldOnes) {
  const std::uint64_t now = unix_time_secs();
  // The ten young bundles are 100 to 109 seconds old, so diag-9 is the oldest of them.
  for (int i = 0; i < 10; ++i) old_bundle("diag-" + std::to_string(i), now - 100 - static_cast<std::uint64_t>(i));
  old_bundle("diag-aged-just-in", now - 2592000 + 5);  // kept by age, but the oldest of twelve
  old_bundle("diag-too-old", now - 2592001 - 60);
  auto built = build_diagnostic_bundle(ctx, "r");
  ASSERT_TRUE(built.ok()) << built.error();
  auto left = entries();
  // Twelve planted bundles and the new one make thirteen. Age removes diag-too-old, and the limit
  // of ten then removes the two oldest, diag-aged-just-in and diag-9. The new bundle and diag-0 to
  // diag-8 remain.
  EXPECT_EQ(left.size(), 10u);
  EXPECT_TRUE(left.count(built->filename().string()));
  EXPECT_FALSE(left.count("diag-too-old"));
  EXPECT_FALSE(left.count("diag-aged-just-in"));
  EXPECT_FALSE(left.count("diag-9")) << "the oldest of the young ones makes room for the new bundle";
  EXPECT_TRUE(left.count("diag-0"));
}

TEST_F(Bundles, AgeBoundaryIsThirtyDays) {
  fs::create_directories(store());
  const fs::path canon = fs::canonical(store());
  old_bundle("diag-edge", 1000);
  old_bundle("diag-over", 999);
  // At this time diag-edge is exactly 2592000 seconds old and stays; diag-over is one second older
  // and goes.
  auto removed = prune_bundles(store(), 1000 + 2592000, store() / "diag-none");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(entries(), std::set<std::string>{"diag-edge"});
}

TEST_F(Bundles, TemporaryLeftoversGoOnFirstBuildThenOnlyWhenADayOld) {
  // The leftover is fresh, so only the rule for a first build can remove it. When several tests
  // share a process, others may have built under their own roots before, so "first" has to be
  // judged per store.
  fs::create_directories(store() / ".diag-tmp-1-fresh");
  ASSERT_TRUE(build_diagnostic_bundle(ctx, "first").ok());
  EXPECT_FALSE(fs::exists(store() / ".diag-tmp-1-fresh")) << "a leftover of an earlier process";

  fs::create_directories(store() / ".diag-tmp-2-fresh");
  fs::create_directories(store() / ".diag-tmp-3-stale");
  // Two minutes past a full day, which leaves room for the clock moving between this line and the
  // build.
  age(store() / ".diag-tmp-3-stale", static_cast<std::time_t>(unix_time_secs() - 86400 - 120));
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", store() / ".diag-tmp-4-link");
  ASSERT_TRUE(build_diagnostic_bundle(ctx, "second").ok());
  EXPECT_TRUE(fs::exists(store() / ".diag-tmp-2-fresh")) << "may be another build of this process";
  EXPECT_FALSE(fs::exists(store() / ".diag-tmp-3-stale"));
  EXPECT_TRUE(fs::is_symlink(store() / ".diag-tmp-4-link"));
  EXPECT_TRUE(fs::exists(root / "elsewhere"));
}

TEST_F(Bundles, ConcurrentBuildsGiveTwoCompleteBundles) {
  // Both start as errors, so a thread that stored no result fails the check below.
  tessaro_lib::support::Result<fs::path> a = tessaro_lib::support::err("unset"), b = a;
  std::thread t1([&] { a = build_diagnostic_bundle(ctx, "one"); });
  std::thread t2([&] { b = build_diagnostic_bundle(ctx, "two"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok() && b.ok());
  // Both builds may fall in the same second, so the time alone cannot make the names unique.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read(*a / "manifest.json")["reason"], "one");
  EXPECT_EQ(read(*b / "manifest.json")["reason"], "two");
}

TEST(LogTail, KeepsWholeLinesFromTheEndWithinTheBudget) {
  // Newlines count towards the budget. With 8 bytes, "ccc" and "bb" take 4 + 3 = 7 and fit, while
  // "a" would make 9. With 5 bytes only "ccc" fits.
  struct Case {
    std::string text;
    size_t budget;
    std::string want;
  } cases[] = {
      {"a\nbb\n", 10, "a\nbb\n"},
      {"a\nbb\nccc\n", 8, "bb\nccc\n"},
      {"a\nbb\nccc\n", 5, "ccc\n"},
      {"a\nbbbbbbbbbb\n", 4, "{\"status\":\"diagnostics_log_tail_line_omitted_too_large\"}\n"},
      {"aaaa\nb", 3, "b"},
  };
  // When even the last line is too large, a record takes its place, although that record is itself
  // longer than the budget of 4. A last line without a newline is returned as it is, with none
  // added.
  for (const auto& c : cases) EXPECT_EQ(tail_whole_lines(c.text, c.budget), c.want) << c.text;
}

}  // namespace
