/*
 * Builds an index of four short documents and checks which of them a text query finds in each
 * match mode and with a given number of typos, and which inputs are refused. The fixture writes
 * and commits the documents before each test; run then builds the query, searches the segments and
 * returns sorted ids for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/query_text.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/tests/query_fixture.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using core::TextMatch;
using core::TextQueryOptions;

class TextQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = index::Index::create_in_dir(dir_.path(), schema_);
    ASSERT_TRUE(idx.ok()) << idx.error().display();
    index_.emplace(std::move(*idx));
    auto w = index_->writer(20'000'000).value();
    for (const char* text : {"The quick brown fox", "quick thinking, brown bread", "a brown quick fox", "slow turtle"})
      ASSERT_TRUE(w->add_document({{0, OwnedValue(text)}}).ok());
    ASSERT_TRUE(w->commit().ok());
  }

  // Matching doc ids in order.
  std::vector<uint32_t> run(const std::vector<std::string>& words, TextQueryOptions opts) {
    auto q = core::text_query(schema_, index_->tokenizers(), 0, words, opts);
    EXPECT_TRUE(q.ok()) << q.error().display();
    if (!q.ok()) return {};
    auto s = index_->reader().value()->searcher();
    std::vector<std::shared_ptr<const query::SegmentView>> views;
    for (auto& r : s->segment_readers()) views.push_back(std::make_shared<query::SegmentReaderView>(r));
    core::SegmentSearcher searcher(schema_, views);
    auto hits = searcher.search(**q, collector::TopDocs::with_limit(10).value());
    EXPECT_TRUE(hits.ok()) << hits.error().display();
    std::vector<uint32_t> docs;
    // Keeps just doc_id, so the expected lists use insertion order, 0 to 3, which relies on the
    // four documents sharing one segment.
    for (auto& [score, addr] : *hits) docs.push_back(addr.doc_id);
    // Hits come ranked by score; sorting makes the comparison independent of scoring.
    std::sort(docs.begin(), docs.end());
    return docs;
  }

  // Declared before index_, so it is destroyed after it and the directory outlives the index.
  lumbra::testing::TempDir dir_;
  Schema schema_ = lumbra::testing::body_schema();
  std::optional<index::Index> index_;
};

TEST_F(TextQueryTest, WordsAreAnalysedAndMatchedByMode) {
  struct Case {
    std::vector<std::string> words;
    TextQueryOptions opts;
    std::vector<uint32_t> docs;
  };
  // Default options require all words. One string may hold several: "quick turtle" becomes two,
  // and no document has both. "quik" lacks one letter and "browm" has one wrong, so a distance of
  // 1 finds both.
  const std::vector<Case> cases = {
      {{"Quick", "BROWN"}, {}, {0, 1, 2}},
      {{"quick turtle"}, {}, {}},
      {{"quick", "turtle"}, {TextMatch::Any, {}}, {0, 1, 2, 3}},
      // Positions run on across separate words: "brown quick" in doc 2 is no match.
      {{"quick", "brown"}, {TextMatch::Phrase, {}}, {0}},
      {{"Quick brown, fox!"}, {TextMatch::Phrase, {}}, {0}},
      {{"fox"}, {TextMatch::Phrase, {}}, {0, 2}},
      {{"quik", "browm"}, {TextMatch::All, 1}, {0, 1, 2}},
      {{"quik"}, {TextMatch::All, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    EXPECT_EQ(run(c.words, c.opts), c.docs);
  }
}

TEST_F(TextQueryTest, BadInputIsAnError) {
  auto& tk = index_->tokenizers();
  EXPECT_FALSE(core::text_query(schema_, tk, 0, {}, {}).ok());
  // Punctuation alone leaves no tokens, which is refused just like an empty word list.
  EXPECT_FALSE(core::text_query(schema_, tk, 0, {"  ,.!"}, {}).ok());
  EXPECT_FALSE(core::text_query(schema_, tk, 0, {"a", "b"}, {TextMatch::Phrase, 1}).ok());
  EXPECT_FALSE(core::text_query(schema_, tk, 0, {"a"}, {TextMatch::All, 3}).ok());
  EXPECT_FALSE(core::text_query(schema_, tk, 1, {"a"}, {}).ok());  // stored only, not indexed
}

}  // namespace
}  // namespace lumbra
