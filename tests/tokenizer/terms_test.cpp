#include <gtest/gtest.h>

#include "fixture.h"
#include "scanner/tokenizer/tokenizer.h"
#include "scanner/tokenizer/vocabulary.h"

namespace tok = tessaro_lib::scanner::tokenizer;
using Terms = std::vector<tok::ExtractedTerm>;

namespace {

// A small resident dictionary; the segmenter's base stays empty (single characters).
void resident_fixture() {
  tok::lock_resident_trie(vx_test::compile({{"中国", 129470}, {"人民", 43719}, {"合同", 500}, {"视频", 90}, {"录像", 80},
                                            {"的", 900000}, {"Hello", 5}}));
}

std::vector<std::string> texts(const Terms& t) {
  std::vector<std::string> out;
  for (const auto& x : t) out.push_back(x.term);
  return out;
}

std::vector<std::string> labelled(const Terms& t) {
  std::vector<std::string> out;
  for (const auto& x : t) out.push_back(x.term + ":" + x.kind);
  return out;
}

}  // namespace

TEST(TermExtraction, SourcesComeInOrderAndEachTextOnce) {
  resident_fixture();
  EXPECT_TRUE(tok::tokenize_terms("").empty());
  EXPECT_TRUE(tok::tokenize_terms("的").empty());
  EXPECT_EQ(tok::tokenize_terms("12345"),
            (Terms{{"12345", "number"}, {"12", "number_ngram"}, {"23", "number_ngram"}, {"34", "number_ngram"},
                   {"45", "number_ngram"}, {"123", "number_ngram"}, {"234", "number_ngram"}, {"345", "number_ngram"},
                   {"1234", "number_ngram"}, {"2345", "number_ngram"}}));
  // The placeholder's digit is not masked: 0 is skipped as digits, 0章 survives as an n-gram.
  EXPECT_EQ(tok::tokenize_terms("第3章"), (Terms{{"3", "number"}, {"第", "kroft"}, {"章", "kroft"}, {"0章", "ngram"}}));
  // Dictionary words fold to their canonical form; synonyms give one term.
  const auto t = tok::tokenize_terms("合同视频录像");
  EXPECT_EQ(t[0], (tok::ExtractedTerm{"协议", "trie"}));
  EXPECT_EQ(t[1], (tok::ExtractedTerm{"视频", "trie"}));
  for (const auto& x : t) EXPECT_NE(x.term, "录像");
}

TEST(TermExtraction, MostlyAsciiTextGivesEnglishWordsAndNoNgrams) {
  resident_fixture();
  const auto t = tok::tokenize_terms("Hello World");
  EXPECT_EQ(texts(t), (std::vector<std::string>{"hello", "world", " "}));
  EXPECT_EQ(t[0].kind, "trie");  // Hello is a dictionary word here, folded to lower case
  EXPECT_EQ(t[1].kind, "english");
}

// The ASCII pieces of an accented word are not words: the word is one term, and no excerpt marks
// its "na" or "ve" elsewhere.
TEST(TermExtraction, AccentedWordsAreWholeTermsWithoutTheirAsciiPieces) {
  resident_fixture();
  EXPECT_EQ(labelled(tok::tokenize_terms("naïve crème ok")),
            (std::vector<std::string>{"ok:english", "naïve:kroft", " :kroft", "crème:kroft"}));
  EXPECT_EQ(texts(tok::tokenize_terms("Größe")), (std::vector<std::string>{"größe"}));
}

TEST(TermExtraction, SecondRunMasksInsideTheFirstPlaceholder) {
  resident_fixture();
  // 5 becomes 〶0, then the first 0 (inside 〶0) becomes 〶1; the original 0 stays.
  const auto t = texts(tok::tokenize_terms("5中0"));
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 2), (std::vector<std::string>{"5", "0"}));
  EXPECT_NE(std::find(t.begin(), t.end(), "中0"), t.end());
}

TEST(TermExtraction, CanonicalFormsAndStopWords) {
  for (auto [w, c] : std::vector<std::pair<const char*, const char*>>{
           {"协议书", "协议"}, {"合约", "协议"}, {"报价表", "报价"}, {"汇报", "报告"}, {"文件", "文档"}, {"照片", "图片"},
           {"影片", "视频"}, {"声音", "音频"}, {"ÀBC", "àbc"}, {"其他", "其他"}})
    EXPECT_EQ(tok::canonical_term(w), c) << w;
  EXPECT_TRUE(tok::is_stop_word("the"));
  EXPECT_TRUE(tok::is_stop_word("一个"));
  EXPECT_FALSE(tok::is_stop_word("The"));
  EXPECT_EQ(tok::english_stop_word_count(), 1298u);
  EXPECT_TRUE(tok::is_english_stop_word("due"));
  EXPECT_FALSE(tok::is_english_stop_word("About"));
}

TEST(TermExtraction, FileAndDirectoryNames) {
  resident_fixture();
  EXPECT_EQ(tok::file_name_terms("/home/u/Report.PDF"), (Terms{{"report", "english"}, {"pdf", "ext"}}));
  EXPECT_TRUE(tok::file_name_terms("a.c").empty());
  EXPECT_EQ(texts(tok::file_name_terms("x/the.the")), (std::vector<std::string>{}));
  EXPECT_EQ(texts(tok::file_name_terms(".bashrc")), texts(tok::tokenize_terms(".bashrc")));
  const auto d = texts(tok::directory_terms("/工作/项目/说明.txt"));
  // Cut per character, or into words where a dictionary is installed: the order is what counts.
  auto starting = [&](std::string_view c) {
    return std::find_if(d.begin(), d.end(), [&](const std::string& t) { return t.rfind(c, 0) == 0; });
  };
  const auto first = starting("工"), second = starting("项");
  ASSERT_NE(first, d.end());
  ASSERT_NE(second, d.end());
  EXPECT_LT(first, second);
  EXPECT_TRUE(tok::directory_terms("file.txt").empty());
  // Repeated or trailing separators and "." name no component; ".." names nothing, so a path
  // ending in it has no final component and is its own stem.
  const std::pair<const char*, const char*> same_file[] = {
      {"dir/Report.PDF/", "/home/u/Report.PDF"}, {"dir/Report.PDF/.", "/home/u/Report.PDF"},
      {"dir/./Report.PDF", "/home/u/Report.PDF"}};
  for (const auto& [path, like] : same_file)
    EXPECT_EQ(labelled(tok::file_name_terms(path)), labelled(tok::file_name_terms(like))) << path;
  EXPECT_EQ(texts(tok::file_name_terms("alpha/..")), texts(tok::tokenize_terms("alpha/..")));
  const std::pair<const char*, std::vector<std::string>> dirs[] = {
      {"/alpha/beta/.", {"alpha"}},
      {"/alpha//beta/./gamma.txt", {"alpha", "beta"}},
      {"alpha/beta/gamma.txt/", {"alpha", "beta"}},
      {"/alpha/../beta/x.txt", {"alpha", "beta"}},
      {"/", {}}};
  for (const auto& [path, want] : dirs) EXPECT_EQ(texts(tok::directory_terms(path)), want) << path;
}

TEST(DocumentVocabulary, GroupsAndMembership) {
  const auto& v = tok::document_keyword_vocabulary();
  EXPECT_EQ(v.doc_types.size(), 26u);
  EXPECT_EQ(v.periods.size(), 25u);
  EXPECT_EQ(v.topics.size(), 36u);
  EXPECT_EQ(v.all_keywords.size(), 86u);
  EXPECT_EQ(v.keyword_group.at("预算"), 2);
  EXPECT_EQ(v.keyword_group.at("合同"), 0);
  EXPECT_EQ(v.keyword_group.at("合同签署"), 2);
  EXPECT_EQ(v.keyword_group.at("近一周"), 1);
  EXPECT_TRUE(v.all_keywords.count("PRD") && v.all_keywords.count("UI设计"));
  EXPECT_FALSE(v.all_keywords.count("prd"));
  EXPECT_EQ(&v, &tok::document_keyword_vocabulary());
}
