// The watcher's change records: one per path in order, carrying one of the watcher's code pairs.
#include <gtest/gtest.h>

#include "scanner/watcher/change_records.h"

namespace {

namespace w = tessaro_lib::scanner::watcher;

TEST(WatcherChangeRecords, OneRecordPerPathInOrderWithTheGivenCodes) {
  EXPECT_TRUE(w::change_records({}, 0, w::kRememberNothing).empty());
  const std::vector<std::pair<std::string, std::uint8_t>> pairs{{"/m/b.txt", 1}, {"/m/a.txt", 0}, {"/m/报告.docx", 7}};
  for (auto [action, remembered] : {std::pair<std::uint8_t, std::uint8_t>{0, 255}, {1, 1}, {0, 0}, {2, 2}}) {
    const auto out = w::change_records(pairs, action, remembered);
    ASSERT_EQ(out.size(), pairs.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].path, pairs[i].first);
      EXPECT_EQ(out[i].flag, pairs[i].second);
      EXPECT_EQ(out[i].action, action);
      EXPECT_EQ(out[i].remembered, remembered);
    }
  }
}

}  // namespace
