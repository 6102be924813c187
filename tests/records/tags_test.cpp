/*
 * Checks the JSON written for tag and smart folder records, then the two passes that refine tag
 * candidates. Matching runs first and may replace a candidate's name with a known tag; category
 * assignment then looks up the name as it is by that time. Both passes change the candidate list
 * in place and share one context, which points to the caller's tables and scoring function.
 */
#include "records/tags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

static rec::TagCandidate cand(std::string name, std::optional<std::string> category = std::nullopt) {
  rec::TagCandidate c;
  c.name = std::move(name);
  c.category = std::move(category);
  return c;
}

TEST(TagRecords, WrittenForms) {
  // 0.75 is exact in a float, so it prints without extra digits. Infinity has no JSON number and
  // is written as null. Non-ASCII tags stay unescaped.
  std::vector<rec::GeneratedTag> tags = {{"报告", "topic", "keyword", 0.75f, "primary"},
                                         {"x", "type", "ext", std::numeric_limits<float>::infinity(), "secondary"}};
  EXPECT_EQ(json::write(tags),
            R"([{"tag":"报告","tag_type":"topic","source":"keyword","confidence":0.75,"level":"primary"},)"
            R"({"tag":"x","tag_type":"type","source":"ext","confidence":null,"level":"secondary"}])");
  EXPECT_EQ(json::write(rec::SmartFolderSummary{3, "Work", 12, std::nullopt}),
            R"({"id":3,"name":"Work","file_count":12,"last_used_at":null})");
  rec::SmartFolderFile f{1, "/d/a.txt", "/d", "a.txt", "txt", 9, std::nullopt, 5, "text", true, false, "2026-01-01"};
  EXPECT_EQ(json::write(f),
            R"({"id":1,"path":"/d/a.txt","directory_path":"/d","filename":"a.txt","extension":"txt","size":9,)"
            R"("created_at":null,"modified_at":5,"icon_type":"text","is_managed":true,"is_accessible":false,"added_at":"2026-01-01"})");
  EXPECT_EQ(json::write(std::vector<rec::DirectoryFileCount>{}), "[]");
  EXPECT_EQ(json::write(std::vector<rec::DirectoryFileCount>{{"/d", 4}}), R"([{"path":"/d","count":4}])");
}

TEST(TagPasses, MatchingAndCategories) {
  // Known tag "合同" has terms {a:1}; "报价" {b:1}; a candidate's map comes from this table.
  std::vector<rec::KnownTag> known = {{"合同", {{"a", 1.0f}}}, {"报价", {{"b", 1.0f}}}};
  std::unordered_set<std::string> vocab = {"发票"};
  std::unordered_map<std::string, rec::TagCategoryKind> cats = {{"合同", rec::TagCategoryKind::Time},
                                                               {"发票", rec::TagCategoryKind::Type}};
  // Weights chosen so the cosine with {a:1} is exactly 0.8 and 0.79.
  auto score = [](std::string_view name) -> rec::TermWeights {
    if (name == "eighty") return {{"a", 0.8f}, {"z", 0.6f}};
    if (name == "seventy-nine") return {{"a", 0.79f}, {"z", std::sqrt(1.0f - 0.79f * 0.79f)}};
    return {{"q", 1.0f}};
  };
  // The context holds the addresses of these locals, so they have to outlive both passes.
  rec::TagMatchContext ctx{&known, &vocab, &cats, score};
  std::vector<rec::TagCandidate> c = {cand("发票"), cand("eighty"), cand("seventy-nine"), cand("nothing"), cand("kept", "time")};
  rec::match_known_tags(c, ctx);
  // This name is in the vocabulary, so it matches with similarity 1 although its score vector
  // shares no term with a known tag.
  EXPECT_TRUE(c[0].matched);
  EXPECT_EQ(c[0].similarity, 1.0f);
  EXPECT_EQ(c[1].name, "合同");
  EXPECT_TRUE(c[1].matched);
  // Below the limit the name stays, but the best similarity is still stored.
  EXPECT_EQ(c[2].name, "seventy-nine");
  EXPECT_FALSE(c[2].matched);
  EXPECT_NEAR(c[2].similarity, 0.79f, 1e-6);
  EXPECT_EQ(c[3].similarity, 0.0f);
  rec::assign_categories(c, ctx);
  EXPECT_EQ(c[0].category, "type");
  EXPECT_EQ(c[1].category, "time");  // the replaced name is looked up
  // With no category found the candidate becomes "topic". The last one arrived with "time" and
  // keeps it.
  EXPECT_EQ(c[3].category, "topic");
  EXPECT_EQ(c[4].category, "time");

  // With no known tags there is nothing to compare with, so even the name that matched before
  // stays as it was.
  std::vector<rec::KnownTag> none;
  rec::TagMatchContext empty{&none, &vocab, &cats, score};
  std::vector<rec::TagCandidate> d = {cand("eighty")};
  rec::match_known_tags(d, empty);
  EXPECT_EQ(d[0].name, "eighty");
  EXPECT_FALSE(d[0].matched);
}
