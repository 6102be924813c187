#include "lexicon/lexicon.h"

#include <gtest/gtest.h>

namespace {

using tessaro_lib::lexicon::term_weight;

TEST(Lexicon, ExactThenContainmentInListOrder) {
  const std::unordered_set<std::string> exact{"预算", "x"};
  const std::unordered_map<std::string, float> weights{{"预算", 2.0f}, {"会议", 1.5f}};
  const std::vector<std::string> list{"y", "会议", "会议纪要", "纪要"};
  struct Case {
    const char* term;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"预算", 2.0f},          // exact, weighted
      {"x", 1.0f},             // exact, no weight: a single character still matches exactly
      {"y", std::nullopt},     // one character never matches by containment
      {"会议", 1.5f},          // contains the entry (equal counts)
      {"纪要", 0.6f},          // two characters: not inside the longer "会议纪要"
      {"议纪要", 0.6f},        // three characters: inside "会议纪要", found before "纪要"
      {"周会议题", 1.5f},      // contains "会议", the earlier entry decides
      {"无关", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(term_weight(c.term, exact, weights, list), c.want) << c.term;
  EXPECT_EQ(term_weight("会议", {}, weights, {}), std::nullopt);
}

}  // namespace
