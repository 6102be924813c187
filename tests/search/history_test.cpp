/*
 * Records, suggests and deletes past search queries in a full-text history index on disk, and
 * checks what happens when that index is damaged or already open. Each test works in a folder that
 * does not exist at the start, and opens the index through one helper. An open handle holds the
 * index's writer, so it has to be dropped before the same folder is opened again. The damage test
 * also uses the database table, from which an emptied index is filled again.
 */
#include "fts_engine/history.h"
#include "scanner/tokenizer/analyzer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/search/fixture.h"

namespace hist = tessaro_lib::fts_engine::history;
using searchtest::DbTest;

namespace {

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class History : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Two missing levels lie above the index folder, so opening has to create the parents too.
    // SetUp and TearDown both remove the topmost, "vx_hist_" with the process id.
    dir_ = searchtest::fs::temp_directory_path() / ("vx_hist_" + std::to_string(::getpid())) / "deep" / "fts_history";
    searchtest::fs::remove_all(dir_.parent_path().parent_path());
  }
  void TearDown() override { searchtest::fs::remove_all(dir_.parent_path().parent_path()); }
  // Gives null after a recorded failure, so callers assert on the handle before using it.
  std::shared_ptr<hist::HistoryIndex> open() {
    auto h = hist::open_history_index(dir_, tessaro_lib::scanner::tokenizer::register_history_analyzers);
    EXPECT_TRUE(h.ok()) << h.error();
    return h.ok() ? *h : nullptr;
  }
  std::vector<std::string> suggest(hist::HistoryIndex& h, const std::string& in, std::uint64_t offset = 0,
                                   std::uint64_t limit = 20) {
    auto r = hist::suggestions(h, in, offset, limit);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<std::string>{};
  }
  searchtest::fs::path dir_;
};

TEST_F(History, SuggestsMatchingQueriesRankedByUseAndAge) {
  auto h = open();
  ASSERT_TRUE(h);
  const auto now = now_secs();
  ASSERT_TRUE(hist::record_and_commit(*h, "budget 2024", 1, now - 40 * 86400).ok());
  ASSERT_TRUE(hist::record_and_commit(*h, "budget plan", 1, now).ok());
  ASSERT_TRUE(hist::record_and_commit(*h, "会议纪要", 3, now - 1).ok());
  // A second record replaces the first copy.
  ASSERT_TRUE(hist::record_and_commit(*h, "budget 2024", 9, now - 40 * 86400).ok());
  // One use just now ranks above nine uses forty days ago.
  EXPECT_EQ(suggest(*h, "bud"), (std::vector<std::string>{"budget plan", "budget 2024"}));
  // Blanks around the input are ignored.
  EXPECT_EQ(suggest(*h, " 会议 "), (std::vector<std::string>{"会议纪要"}));
  EXPECT_TRUE(suggest(*h, "b").empty());    // one character makes no gram
  EXPECT_TRUE(suggest(*h, "BU").empty());   // grams are case-sensitive
  // Input of blanks alone, the wide U+3000 included, lists everything, here with the latest use
  // first: one use now comes before three uses a second earlier.
  EXPECT_EQ(suggest(*h, "\u3000 "), (std::vector<std::string>{"budget plan", "会议纪要", "budget 2024"}));
  EXPECT_EQ(suggest(*h, "", 1, 1), (std::vector<std::string>{"会议纪要"}));
  // A limit of zero still gives one suggestion.
  EXPECT_EQ(suggest(*h, "", 0, 0).size(), 1u);
  EXPECT_TRUE(suggest(*h, "", 200).empty());
  ASSERT_TRUE(hist::delete_and_commit(*h, "budget plan").ok());
  // Deleting a query that is not in the index succeeds and changes nothing.
  ASSERT_TRUE(hist::delete_and_commit(*h, "never recorded").ok());
  EXPECT_EQ(suggest(*h, "bud"), (std::vector<std::string>{"budget 2024"}));
}

TEST_F(History, DamagedIndexIsRebuiltAndRefilledFromTheTable) {
  exec("INSERT INTO search_history (query, use_count, last_searched_at) VALUES ('alpha', 1, 5), ('beta', 2, 6), "
       "('gamma', 1, 7)");
  // Unreadable metadata, and segments whose metadata reads well but whose files do not.
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"meta.json", "{ not json"}, {".store", std::string(300, '\x5a')}, {".term", ""}};
  for (const auto& [file, bytes] : damages) {
    SCOPED_TRACE(file);
    searchtest::fs::remove_all(dir_);
    {
      // The inner scope closes the index before its files are overwritten, and frees the writer
      // for the second open.
      auto h = open();
      ASSERT_TRUE(h);
      ASSERT_TRUE(hist::record_and_commit(*h, "stale", 1, 1).ok());
    }
    // An entry is either a full file name, which this line resolves, or an extension, which the
    // loop looks up because segment file names are not known beforehand.
    searchtest::fs::path target = dir_ / file;
    for (const auto& e : searchtest::fs::directory_iterator(dir_))
      if (e.path().extension() == file) target = e.path();
    ASSERT_TRUE(searchtest::fs::exists(target));
    std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
    auto h = open();
    ASSERT_TRUE(h);
    EXPECT_TRUE(suggest(*h, "").empty());  // rebuilt empty
    hist::sync_from_database(*h);
    // The order follows last_searched_at, 7, 6, 5, although beta has the most uses.
    EXPECT_EQ(suggest(*h, ""), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  }
}

TEST_F(History, ASecondWriterIsRefused) {
  auto h = open();
  ASSERT_TRUE(h);
  // The first handle is still alive here, so its writer is what the second open runs into.
  auto again = hist::open_history_index(dir_, tessaro_lib::scanner::tokenizer::register_history_analyzers);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("ERROR_WRITER_BUILD_FAIL|", 0), 0u) << again.error();
}

}  // namespace
