/*
 * Checks tag suggestion and file clustering, mostly against exact scores. For tags, score_keywords
 * weighs the words of a text, generate_tags joins them with pieces of the file name and calendar
 * tags and keeps a capped, ranked choice, and suggestion_entries turns such a choice into the
 * answer's entries. For clustering, classify_file picks a category from keywords and folders,
 * build_clusters splits each category by the tokens its files share, and cluster_files gives
 * clusters for database rows. Only the ClusterRun test needs the suite database.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "clustering/pipeline.h"
#include "commands/tag_cmds.h"
#include "database/database.h"
#include "support/json.h"
#include "support/sqlite.h"
#include "tag_generator/tag_generator.h"
#include "tests/fixtures/suite_database.h"

namespace tg = tessaro_lib::tag_generator;
namespace cp = tessaro_lib::clustering::pipeline;
namespace rec = tessaro_lib::records;
namespace database = tessaro_lib::database;
using tessaro_lib::commands::tag_cmds::generate_tags;

TEST(KeywordScoring, FrequenciesOverTheTrainedVocabulary) {
  tg::TagGenerator g = tg::new_generator();
  EXPECT_EQ(g.stop_words.size(), 47u);
  // Counts set by hand take the place of training. A word weighs its share of the text times
  // (ln((total_docs + 1) / (doc_freq + 1)) + 1): 合同 is one word of two and in 1 document of 10, so
  // 0.5 * (ln(11/2) + 1), about 1.35. 报价, in 4 documents, gets about 0.89.
  g.total_docs = 10;
  g.doc_freq["合同"] = 1;
  g.doc_freq["报价"] = 4;
  auto s = tg::score_keywords(g, "合同, 报价!");  // punctuation goes, the space splits
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FLOAT_EQ(s["合同"], 0.5f * (std::log(11.0f / 2.0f) + 1.0f));
  EXPECT_FLOAT_EQ(s["报价"], 0.5f * (std::log(11.0f / 5.0f) + 1.0f));
  EXPECT_EQ(tg::score_keywords(g, "合同，报价").size(), 0u);  // one word, unknown
  EXPECT_TRUE(tg::score_keywords(g, "的 了 a b 1 这样").empty());
  // Repeating a word does not help it: one without a document count gets no entry at all.
  EXPECT_TRUE(tg::score_keywords(g, "未知 未知 未知").empty());

  // Trained on the 86 vocabulary names: 周报 and 已完成 each weigh (1/3)(ln(87/2) + 1).
  const auto& table = tg::keyword_table();
  EXPECT_EQ(table.extractor.total_docs, 86u);
  EXPECT_EQ(table.vectors.size(), 86u);
  auto v = tg::score_keywords(table.extractor, "本周 周报 已完成");
  // 本周 gets no score but still counts in the divisor, which is why the other two weigh a third
  // each and not a half.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(v["周报"], 1.5909f, 1e-4);
  EXPECT_NEAR(v["已完成"], 1.5909f, 1e-4);
}

TEST(KeywordScoring, YearsAndMonthsOfNames) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> year, month;
  };
  // A month out of range ends the search: 2024-13-05 has none, although 05 follows. In 2024.05-01
  // the month is the 1 after the hyphen, not the 5 after the dot. 11月 must give 11, not the 1 next
  // to 月. 1999 and 2101 lie outside the years accepted.
  const std::vector<Case> cases = {
      {"2024年5月总结", 2024, 5},  {"2024-13-05", 2024, std::nullopt}, {"12月报告", std::nullopt, 12},
      {"1月报告", std::nullopt, 1}, {"11月纪要", std::nullopt, 11},     {"会议2024/3.15", 2024, 3},
      {"2024.05-01", 2024, 1},     {"报告2024版", 2024, std::nullopt}, {"v1.2", std::nullopt, std::nullopt},
      {"1999-03", std::nullopt, std::nullopt}, {"2101", std::nullopt, std::nullopt},
      {"12/2023", std::nullopt, std::nullopt}, {"2024-03-15T10:00:00", 2024, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tg::find_year(c.text), c.year) << c.text;
    EXPECT_EQ(tg::find_month(c.text), c.month) << c.text;
  }
}

TEST(TagSuggestions, CandidatesSelectionAndLevels) {
  // A one-letter name with no text and no date yields no candidate.
  EXPECT_TRUE(generate_tags("", "a.docx", std::nullopt).empty());

  auto tags = generate_tags("本周 周报 已完成", "", std::nullopt);
  ASSERT_EQ(tags.size(), 2u);
  for (const auto& t : tags) {
    // Confidence is a ranking score, not a probability, so it may pass 1.
    EXPECT_NEAR(t.confidence, 1.1464f, 1e-3) << t.tag;
    EXPECT_EQ(t.source, "ai");
    EXPECT_EQ(t.level, "core");
  }
  // Both tags have the same confidence, so they are compared by name and do not depend on their
  // order.
  std::map<std::string, std::string> types;
  for (const auto& t : tags) types[t.tag] = t.tag_type;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"周报", "type"}, {"已完成", "topic"}}));

  // A name piece that is a vocabulary name scores 0.78, one that is not 0.28; calendar tags
  // score 0.55 and only one of them is chosen.
  auto named = generate_tags("", "周报_草稿 (2)_xx.docx", std::string("2024-03-15T10:00:00"));
  // The name is cut at underscores and the copy number (2) is dropped, leaving 周报, 草稿 and xx.
  // Reading conf with [] gives 0 for a missing tag, so a lost tag fails the comparison.
  std::map<std::string, float> conf;
  for (const auto& t : named) conf[t.tag] = t.confidence;
  EXPECT_NEAR(conf["周报"], 0.78f, 1e-5);
  EXPECT_NEAR(conf["草稿"], 0.28f, 1e-5);
  EXPECT_EQ(conf.count("xx"), 1u);
  int time_tags = 0;
  for (const auto& t : named)
    if (t.tag_type == "time") {
      ++time_tags;
      EXPECT_NEAR(t.confidence, 0.55f, 1e-5);
    }
  EXPECT_EQ(time_tags, 1);
  EXPECT_EQ(named.front().tag, "周报");

  // Synonyms fold onto one name, kept once with the higher confidence.
  auto folded = generate_tags("", "标书_投标书.doc", std::nullopt);
  // Neither piece is reported as written: 标书 and 投标书 both become 投标方案.
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].tag, "投标方案");
  EXPECT_EQ(folded[0].tag_type, "type");

  // Never more than one type, one time and six others.
  auto many = generate_tags("周报 月报 项目 客户 甲方 乙方 投标 招标 报价 采购", "合同_方案.docx",
                            std::string("2024年3月"));
  EXPECT_LE(many.size(), 8u);
  int type_count = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The level follows from rank alone, so it relies on the list being sorted by falling
    // confidence, checked below.
    EXPECT_EQ(many[i].level, i < 3 ? "core" : "extended");
    if (many[i].tag_type == "type") ++type_count;
    // i is unsigned: at 0, i - 1 would wrap around and index far outside the list.
    if (i) {
      EXPECT_GE(many[i - 1].confidence, many[i].confidence);
    }
  }
  EXPECT_EQ(type_count, 1);
  // The input has enough candidates to fill each share: 1 + 1 + 6 = 8.
  EXPECT_EQ(many.size(), 8u);
}

TEST(TagSuggestions, AnswerEntries) {
  std::vector<tg::ChosenTag> chosen;
  // The cast ties these entries to the order of the enum's values: 1 is written as "ai" and 2 as
  // "user".
  for (int i = 0; i < 8; ++i) chosen.push_back({"t" + std::to_string(i), std::nullopt, 0.5f, tg::SuggestionSource(i % 3)});
  // JSON has no NaN, so this confidence must come out as null. The missing tag type, by contrast,
  // becomes an empty string.
  chosen[1].confidence = std::nanf("");
  auto e = tg::suggestion_entries(chosen, 0);
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(tessaro_lib::support::json::write(e[1]),
            R"({"tag":"t1","tag_type":"","source":"ai","confidence":null,"level":"core"})");
  EXPECT_EQ(e[2].source, "user");
  EXPECT_EQ(e[2].level, "core");
  EXPECT_EQ(e[3].level, "extended");
  // The second argument is how many ranks are already taken: with 2, index 1 has rank 3, past the
  // core ranks 0 to 2.
  EXPECT_EQ(tg::suggestion_entries(chosen, 2)[1].level, "extended");
  EXPECT_TRUE(tg::suggestion_entries({}, 0).empty());
}

TEST(Clustering, ExtensionBonus) {
  EXPECT_FLOAT_EQ(cp::extension_bonus("财务", "xlsx"), 0.4f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("报价/预算", "et"), 0.4f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("报价／预算", "xlsx"), 0.0f);  // another slash
  // One category can grade its extensions: sketch earns 0.5 here and webp 0.3.
  EXPECT_FLOAT_EQ(cp::extension_bonus("设计/UI", "sketch"), 0.5f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("设计/UI", "webp"), 0.3f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("汇报/总结", "pptx"), 0.4f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("方案/技术方案", "ppt"), 0.25f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("代码/开发", "r"), 0.5f);
  // An extension the category does not list earns 0, not a small default.
  EXPECT_FLOAT_EQ(cp::extension_bonus("代码/开发", "x"), 0.0f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("代码/开发", "sqlite"), 0.3f);
  EXPECT_FLOAT_EQ(cp::extension_bonus("技术文档", "md"), 0.25f);
}

namespace {

// Builds a classified file directly, so that the build_clusters tests do not depend on
// classify_file. The category is an index into the config's categories, and the tokens are sorted
// whatever order the caller lists them in.
cp::ClassifiedFile classified(std::uint32_t id, std::size_t category, std::vector<std::string> residual) {
  std::sort(residual.begin(), residual.end());
  return cp::ClassifiedFile{{id, "f" + std::to_string(id) + ".txt", "/d/f" + std::to_string(id) + ".txt"}, category,
                            std::move(residual)};
}

}  // namespace

TEST(Clustering, SubClustersShareTokensWithinTheWindow) {
  auto config = rec::load_builtin_categories_config();
  ASSERT_TRUE(config.ok());
  // The indexes used below rest on this list: 3 is 报价/预算 and 21, the last of the 22, is 其他文档.
  ASSERT_EQ(config->categories.size(), 22u);
  // Six files of one category, three sharing 预算表: one sub-cluster named after it.
  std::vector<cp::ClassifiedFile> six;
  for (std::uint32_t i = 1; i <= 6; ++i) six.push_back(classified(i, 3, i <= 3 ? std::vector<std::string>{"预算表"} : std::vector<std::string>{}));
  six.push_back(classified(7, 21, {"杂项"}));
  auto out = cp::build_clusters(*config, six);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].category_name, "报价/预算");
  EXPECT_EQ(out[0].file_count, 6u);
  // Files 1 to 3 share the token; 4 to 6 have none and gather in "其他".
  ASSERT_EQ(out[0].sub_clusters.size(), 2u);
  EXPECT_EQ(out[0].sub_clusters[0].sub_name, "预算表");
  EXPECT_EQ(out[0].sub_clusters[0].files.size(), 3u);
  EXPECT_EQ(out[0].sub_clusters[1].sub_name, "其他");
  EXPECT_TRUE(out[0].sub_clusters[1].shared_tokens.empty());
  EXPECT_EQ(out[1].category_name, "其他文档");  // always last
  EXPECT_EQ(out[1].sub_clusters[0].sub_name, "其他");

  // In a category of four, a token in three files is too common: everything is "其他".
  std::vector<cp::ClassifiedFile> four;
  for (std::uint32_t i = 1; i <= 4; ++i) four.push_back(classified(i, 3, i <= 3 ? std::vector<std::string>{"预算表"} : std::vector<std::string>{}));
  auto common = cp::build_clusters(*config, four);
  // Three files share the token here as in the six above, so it is the size of the category that
  // decides: 3 of 6 makes a sub-cluster, 3 of 4 does not.
  ASSERT_EQ(common[0].sub_clusters.size(), 1u);
  EXPECT_EQ(common[0].sub_clusters[0].sub_name, "其他");
  EXPECT_EQ(common[0].sub_clusters[0].files.size(), 4u);

  // One file: a single "其他" sub-cluster.
  auto single = cp::build_clusters(*config, {classified(9, 5, {"纪要"})});
  EXPECT_EQ(single[0].file_count, 1u);
  EXPECT_EQ(single[0].sub_clusters[0].sub_name, "其他");
}

TEST(Clustering, FilesClaimedByKeywordsOfNamesAndFolders) {
  auto config = rec::load_builtin_categories_config();
  ASSERT_TRUE(config.ok());
  const auto cats = cp::compile(*config);
  auto category_of = [&](const char* filename, const char* path) {
    // The result is an index into the same config that cats was compiled from, so the two must be
    // passed together.
    auto c = cp::classify_file(*cats, *config, {1, filename, path});
    return config->categories[c.category].name;
  };
  EXPECT_EQ(category_of("报价单.xlsx", "/home/u/2024/报价单.xlsx"), "报价/预算");
  EXPECT_EQ(category_of("合同.docx", "/home/u/docs/合同.docx"), "合同/协议");
  // The folder's keyword claims a file whose name says nothing.
  EXPECT_EQ(category_of("scan001.pdf", "/home/u/会议纪要/scan001.pdf"), "会议纪要");
  // A bonus alone claims nothing.
  EXPECT_EQ(category_of("main.rs", "/x/y/main.rs"), "其他文档");
  // 测试报告 vetoes the requirements category however strongly 需求文档 points there.
  EXPECT_EQ(category_of("需求文档.docx", "/a/b/需求文档.docx"), "需求");
  // The name before this one shows that 需求文档 alone does win 需求, so only the added 测试报告 can turn
  // this file away.
  EXPECT_NE(category_of("需求文档测试报告.docx", "/a/b/需求文档测试报告.docx"), "需求");
}

// Starts one database for the whole suite and removes its directory after the last test. Rows a
// test inserts therefore stay for any test added after it.
class ClusterRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_ = vx_test::start_suite_database("vx_cluster_"); }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  static std::filesystem::path root_;
};
std::filesystem::path ClusterRun::root_;

TEST_F(ClusterRun, LoadsActiveFilesAndRefusesTooManyIds) {
  auto conn = database::get_connection();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->get()
                  .execute_batch("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at,"
                                 " accessed_at, status) VALUES"
                                 " (1, '/u/2024/报价单.xlsx', '报价单.xlsx', 'xlsx', 'h', 0, 0, 0, 'active'),"
                                 " (2, '/u/合同/采购合同.docx', '采购合同.docx', 'docx', 'h', 0, 0, 0, 'active'),"
                                 " (3, '/u/old.txt', 'old.txt', 'txt', 'h', 0, 0, 0, 'deleted')")
                  .ok());
  // No list means every active file: row 3 is deleted, so the counts add up to 2.
  auto all = cp::cluster_files(std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  std::size_t total = 0;
  for (const auto& c : *all) total += c.file_count;
  EXPECT_EQ(total, 2u);
  // Ids that cannot be used are skipped without an error: 3 is deleted and 99 has no row, which
  // leaves file 2.
  auto picked = cp::cluster_files(std::vector<std::uint32_t>{2, 3, 99});
  ASSERT_TRUE(picked.ok());
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ((*picked)[0].category_name, "合同/协议");
  EXPECT_EQ((*picked)[0].sub_clusters[0].files[0].path, "/u/合同/采购合同.docx");
  // An empty list is not the same as no list: it selects nothing.
  EXPECT_TRUE(cp::cluster_files(std::vector<std::uint32_t>{})->empty());
  // The limit applies to the length of the list, not to distinct ids: kMaxIds + 1 copies of id 1
  // are refused, while kMaxIds copies pass.
  std::vector<std::uint32_t> too_many(cp::kMaxIds + 1, 1);
  EXPECT_EQ(cp::cluster_files(too_many).error(), cp::kDbFailed);
  std::vector<std::uint32_t> at_limit(cp::kMaxIds, 1);
  EXPECT_TRUE(cp::cluster_files(at_limit).ok());
}
