// The recent-files store, its ranked list, the recently-used list reader and RFC 3339 times.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "ext_registry.h"
#include "platform/recent_sources.h"
#include "recent/db.h"
#include "recent/recent.h"
#include "support/clock.h"
#include "support/rfc3339.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace rdb = tessaro_lib::recent::db;
namespace rfc = tessaro_lib::support::rfc3339;
using tessaro_lib::platform::RecentUse;

// Gives whole seconds in the text form the store keeps, in whatever zone TZ names at the time of
// the call.
std::string at(std::int64_t secs) { return rfc::format_local({secs, 0}); }
std::int64_t now() { return tessaro_lib::support::Clock::real()->unix_time_secs(); }

TEST(Rfc3339, ParsesOffsetsAndWritesLocalTimeWithItsOffset) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(rfc::format_local({0, 0}), "1970-01-01T08:00:00+08:00");
  // The second member counts nanoseconds: 120000000 is 0.12 s, written without its trailing zeros.
  EXPECT_EQ(rfc::format_local({0, 120000000}), "1970-01-01T08:00:00.12+08:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // A negative offset that is not a whole hour: three and a half hours before midnight is 20:30 on
  // the previous day.
  EXPECT_EQ(rfc::format_local({0, 0}), "1969-12-31T20:30:00-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::int64_t> secs;
  };
  // The two offsets lead back to second 0, and the half second is left out of secs. Refused are a
  // day that does not exist, a time without an offset, an offset without its colon and plain
  // words.
  for (const Case& c : {Case{"1970-01-01T08:00:00+08:00", 0}, Case{"2024-02-29T12:00:00.5Z", 1709208000},
                        Case{"1969-12-31T20:30:00-03:30", 0}, Case{"2024-02-30T00:00:00Z", std::nullopt},
                        Case{"2024-01-01T00:00:00", std::nullopt}, Case{"2024-01-01T00:00:00+0800", std::nullopt},
                        Case{"yesterday", std::nullopt}}) {
    auto p = rfc::parse(c.text);
    EXPECT_EQ(p ? std::optional<std::int64_t>(p->secs) : std::nullopt, c.secs) << c.text;
  }
}

TEST(RecentList, ReadsLocalFileBookmarksAndRefusesBadDocuments) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><xbel version="1.0">)";
  auto uses = tessaro_lib::platform::parse_xbel(
      head +
      R"(<bookmark href="file:///home/u/a%20b%E6%98%9F.docx" added="2024-01-01T00:00:00Z" modified="2024-01-02T00:00:00.25Z"/>)"
      R"(<bookmark href="file:///home/u/c.txt" added="2024-01-01T00:00:00Z"/>)"
      R"(<bookmark href="https://example.com/x" modified="2024-01-01T00:00:00Z"/>)"
      R"(<bookmark href="file://server/share/x" modified="2024-01-01T00:00:00Z"/>)"
      R"(<bookmark href="file:///home/u/nul%00.txt" modified="2024-01-01T00:00:00Z"/>)"
      R"(<bookmark href="file:///home/u/bad%zz.txt" modified="2024-01-01T00:00:00Z"/>)"
      "</xbel>");
  ASSERT_TRUE(uses.ok()) << uses.error();
  // Two of the six bookmarks are left. A web address, a file address with a host name, an encoded
  // zero byte and a broken percent escape are each skipped without failing the rest of the list.
  ASSERT_EQ(uses->size(), 2u);
  EXPECT_EQ((*uses)[0].file_path, "/home/u/a b星.docx");
  // The time is rewritten in the local zone, so the Z of the source becomes +00:00 under UTC and
  // the fraction is kept.
  EXPECT_EQ((*uses)[0].timestamp, "2024-01-02T00:00:00.25+00:00");
  EXPECT_EQ((*uses)[0].source, "xdg_recent");
  EXPECT_EQ((*uses)[0].action_type, "FILE_OPENED");
  EXPECT_EQ((*uses)[0].weight, 70);
  EXPECT_EQ((*uses)[1].timestamp, "2024-01-01T00:00:00+00:00");  // added, without modified

  const std::string doctype = R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "file:///etc/passwd">]><xbel/>)";
  // One document is cut off inside an attribute, one is not XML, one declares a document type with
  // an entity, and one is a single byte over the size limit. Each is refused as a whole, not read
  // in part.
  for (const std::string& bad : {head + R"(<bookmark href="file:///a" modified=)", std::string("not xml at all"),
                                 doctype, std::string(tessaro_lib::platform::kMaxXbelBytes + 1, ' ')})
    EXPECT_FALSE(tessaro_lib::platform::parse_xbel(bad).ok()) << bad.substr(0, 40);
  auto empty = tessaro_lib::platform::parse_xbel(head + "</xbel>");
  // A list without bookmarks is a valid answer and must not be confused with a failure.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

struct RecentStore : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    exec("DELETE FROM recent_events; DELETE FROM recent_summary;");
    auto c = database::get_connection();
    ASSERT_TRUE(tessaro_lib::ext_registry::load_cache(c->get()).ok());
    // The process id keeps test runs that go on side by side out of each other's folder.
    dir = fs::temp_directory_path() / ("vx_recent_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Creates a real file, which the ranked list needs, since it drops entries whose file is gone.
  std::string file(const std::string& name) {
    std::ofstream(dir / name) << "x";
    return (dir / name).string();
  }
  // True means the event was new and false that it was already stored. An error also gives false,
  // but fails the test as well.
  bool record(const RecentUse& u) {
    auto c = database::get_connection();
    auto r = rdb::record_event(c->get(), u);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() && *r;
  }
  fs::path dir;
};

// Shutdown stops the watcher: stop() returns only once no change is being handed on.
TEST(RecentList, StoppingTheWatcherWaitsForAChangeBeingHandedOn) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vx-recent-stop-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the setenv call that follows may invalidate the pointer returned by
  // getenv.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto sources = tessaro_lib::platform::make_recent_sources();
  // Written on the thread that hands on the change and read by the test, hence atomic.
  std::atomic<bool> entered{false}, finished{false};
  // watch does not return until it is stopped, so it needs a thread of its own.
  std::thread watcher([&] {
    (void)sources->watch([&](std::vector<tessaro_lib::platform::RecentUse>) {
      entered = true;
      // Holds the handover open for 400 ms, so that stop is called in the middle of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      finished = true;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watch is set
  std::ofstream(home / "recently-used.xbel")
      << R"(<?xml version="1.0"?><xbel version="1.0"><bookmark href="file:///tmp/a.txt" added="2024-01-01T00:00:00Z"/></xbel>)";
  for (int i = 0; i < 100 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered);
  sources->stop();
  // Checked before the join. After it, the callback would have finished anyway and the test could
  // no longer tell whether stop had waited.
  EXPECT_TRUE(finished);
  watcher.join();
  // Later tests run in the same process and must find the variable as it was, including not set at
  // all.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(home);
}

TEST_F(RecentStore, RepeatsAreDampedOlderEventsAddWithoutDecayAndDuplicatesAreIgnored) {
  // Recording does not look at the disk, so a path that does not exist will do here.
  const std::string p = "/nowhere/a.docx";
  const std::int64_t t0 = 1'700'000'000;
  EXPECT_TRUE(record({p, at(t0), "xdg_recent", "FILE_OPENED", 70}));
  EXPECT_FALSE(record({p, at(t0), "xdg_recent", "FILE_OPENED", 70}));
  // The repeated event left no trace: weight, score and open count are those of a single use.
  EXPECT_EQ(text("SELECT total_weight || '|' || decay_score || '|' || open_count FROM recent_summary"), "70|70.0|1");
  EXPECT_TRUE(record({p, at(t0 + 120), "xdg_recent", "FILE_OPENED", 70}));  // within the window: a fifth
  auto c = database::get_connection();
  auto score = tessaro_lib::support::sqlite::query_i64(c->get(), "SELECT total_weight FROM recent_summary");
  // A fifth of 70 is 14, and 70 + 14 = 84. The total weight does not decay.
  EXPECT_EQ(*score, 84);
  // The earlier score fades by 5% per hour, compounded, over the 120 s between the events, and
  // then the damped 14 is added in full: about 69.88 + 14 = 83.88.
  EXPECT_NEAR(std::stod(text("SELECT CAST(decay_score AS TEXT) FROM recent_summary")), 14 + 70 * std::exp(-0.05 * 120 / 3600.0), 1e-9);
  EXPECT_TRUE(record({p, at(t0 + 420), "xdg_recent", "FILE_OPENED", 100}));  // strong: full weight
  EXPECT_EQ(count("SELECT total_weight FROM recent_summary"), 184);
  EXPECT_TRUE(record({p, at(t0 - 3600), "kroft", "FILE_OPENED", 100}));  // older: damped even when strong
  // The late arrival adds 100 / 5 = 20 to 184 and counts as a fourth opening, but the last use
  // stays at the newest time seen.
  EXPECT_EQ(text("SELECT total_weight || '|' || last_active_at || '|' || open_count FROM recent_summary"),
            "204|" + at(t0 + 420) + "|4");
  // A fifth rounded to the nearest whole number, but at least 1: 7 / 5 = 1.4 gives 1, 8 / 5 = 1.6
  // gives 2, and 0 still gives 1.
  for (auto [w, d] : {std::pair{10, 2}, {7, 1}, {8, 2}, {13, 3}, {0, 1}, {2, 1}}) EXPECT_EQ(rdb::damped_weight(w), d);
}

TEST_F(RecentStore, TheListDecaysOnceFromTheLastUseAndDropsOnlyFilesThatAreGone) {
  const std::string recent = file("v3.docx"), older = file("v1.docx");
  // Recorded out of order on purpose, so the ranking below cannot simply be the order of
  // insertion.
  EXPECT_TRUE(record({older, at(now() - 3 * 86400), "xdg_recent", "FILE_OPENED", 70}));
  EXPECT_TRUE(record({recent, at(now() - 3600), "xdg_recent", "FILE_OPENED", 70}));
  // This file is not created, but its folder can be listed, which is what proves that it is gone.
  EXPECT_TRUE(record({(dir / "gone.docx").string(), at(now()), "xdg_recent", "FILE_OPENED", 70}));
  // Its folder cannot be listed (a file stands where the folder would be): the history stays.
  EXPECT_TRUE(record({recent + "/inner.txt", at(now()), "xdg_recent", "FILE_OPENED", 70}));
  EXPECT_TRUE(record({dir.string(), at(now() - 7200), "xdg_recent", "FILE_OPENED", 70}));

  const auto raw = shell->call("get_recent_files", R"({"limit":10})");
  const json got = answer(raw);
  // Five paths were recorded: the missing file and the one whose folder cannot be listed are left
  // out.
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0]["file_path"], recent);
  EXPECT_EQ(got[0]["icon_type"], "word");
  // One hour at 0.05 per hour gives 70 * 0.951 = 66.59. The tolerance covers the moments that pass
  // between recording and asking.
  EXPECT_NEAR(got[0]["decay_score"].get<double>(), 70 * std::exp(-0.05), 0.01);
  EXPECT_EQ(got[1]["icon_type"], "folder");
  EXPECT_EQ(got[1]["is_dir"], true);
  EXPECT_EQ(got[2]["file_path"], older);
  // Three days are 72 hours, and 72 * 0.05 = 3.6, which leaves about 1.91 of the 70.
  EXPECT_NEAR(got[2]["decay_score"].get<double>(), 70 * std::exp(-3.6), 0.01);
  // The usual json type sorts its keys, so the order of the fields has to be read with the ordered
  // one.
  const auto ordered = nlohmann::ordered_json::parse(raw.json);
  std::vector<std::string> keys;
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"icon_type", "file_path", "last_active_at", "total_weight", "decay_score",
                                            "open_count", "is_dir"}));
  // Asking for the list also cleans the store: the missing file loses its summary and its events.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent_summary WHERE file_path LIKE '%gone.docx'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent_events WHERE file_path LIKE '%gone.docx'"), 0);
  // Left out of the list but kept in the store, as nothing proves that it was deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent_summary WHERE file_path LIKE '%inner.txt'"), 1);
  EXPECT_EQ(answer(shell->call("get_recent_files", R"({"limit":0})")), json::array());
  EXPECT_EQ(answer(shell->call("get_recent_files", R"({"limit":1})")).size(), 1u);
}

TEST_F(RecentStore, AColdScanRecordsOnceAndTheWatcherRecordsChanges) {
  const std::string a = file("a.txt"), b = file("b.txt");
  // The time is fixed once here, so the second scan delivers the very same event and is ignored as
  // a duplicate.
  sources->uses = {{a, at(now() - 60), "xdg_recent", "FILE_OPENED", 70}};
  EXPECT_TRUE(answer(shell->call("force_scan_recent", "{}")).is_null());
  EXPECT_TRUE(answer(shell->call("force_scan_recent", "{}")).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent_events"), 1);
  sources->error = "RECENT_LIST_MALFORMED: x";  // a broken list still completes, with nothing
  EXPECT_TRUE(answer(shell->call("force_scan_recent", "{}")).is_null());

  ASSERT_TRUE(tessaro_lib::recent::schedule_live_watcher(nullptr, sources));
  // A second path, so the summary has two rows once the watcher has recorded it beside the one
  // from the scan.
  sources->push({{b, at(now()), "xdg_recent", "FILE_OPENED", 70}});
  std::int64_t n = 0;
  // The watcher records on another thread, so the test polls for up to 50 * 50 ms = 2.5 s.
  for (int i = 0; i < 50 && n < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count("SELECT COUNT(*) FROM recent_summary");
  }
  // Stopped before the check, so a failure does not leave the watcher running into the teardown.
  sources->stop();
  EXPECT_EQ(n, 2);
}

}  // namespace
