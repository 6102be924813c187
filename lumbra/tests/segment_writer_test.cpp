#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lumbra/src/index/index.h"
#include "lumbra/tests/test_util.h"

using namespace lumbra;

// Tokens are recorded in batches; long documents, tokens too long for a batch and several values of
// one field must still give every term its documents and positions in order.
TEST(SegmentWriterTest, BatchedRecordingKeepsPositions) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions ws;
  ws.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "whitespace"};
  const Field body = b.add_text_field("body", ws);
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  const Field tf = b.add_text_field("tf", freqs);
  auto index = index::Index::create_in_dir(dir.path(), std::move(b).build()).value();

  // term -> doc -> positions, built alongside.
  std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>> want;
  std::map<std::string, std::map<uint32_t, uint32_t>> want_tf;
  std::mt19937 rng(21);
  const std::vector<std::string> words = {"a", "bb", "ccc", "dddd", std::string(3000, 'L'), std::string(5000, 'M'),
                                          std::string(65530, 'N')};
  {
    auto w = std::move(index.writer_with_num_threads(1, 50'000'000).value());
    for (uint32_t d = 0; d < 40; ++d) {
      StoredDoc doc;
      uint32_t pos = 0;
      for (int v = 0; v < 2; ++v) {  // two values: the second continues after a gap
        std::string text;
        const size_t n = 1 + rng() % 300;
        for (size_t i = 0; i < n; ++i) {
          const std::string& word = words[rng() % words.size()];
          text += word + " ";
          want[word][d].push_back(pos++);
        }
        pos += 1;
        doc.push_back({body, OwnedValue(text)});
      }
      std::string short_text;
      for (int i = 0; i < 70; ++i) {
        const std::string word = "w" + std::to_string(rng() % 9);
        short_text += word + ",";
        ++want_tf[word][d];
      }
      doc.push_back({tf, OwnedValue(short_text)});
      ASSERT_TRUE(w->add_document(doc).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto s = index.reader().value()->searcher();
  ASSERT_EQ(s->segment_readers().size(), 1u);
  auto inv = s->segment_readers()[0]->inverted_index(body).value();
  for (const auto& [word, docs] : want) {
    auto p = inv->read_postings(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(word.data()), word.size()),
                                RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(p.ok() && p->has_value()) << word.size();
    std::vector<uint32_t> got;
    for (const auto& [d, positions] : docs) {
      ASSERT_EQ((*p)->doc(), d) << word.size();
      got.clear();
      (*p)->positions_with_offset(0, got);
      EXPECT_EQ(got, positions) << word.size() << " in doc " << d;
      (*p)->advance();
    }
    EXPECT_EQ((*p)->doc(), postings::DOC_END);
  }
  auto inv_tf = s->segment_readers()[0]->inverted_index(tf).value();
  for (const auto& [word, docs] : want_tf) {
    auto p = inv_tf->read_postings(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(word.data()), word.size()),
                                   RecordOption::WithFreqs);
    ASSERT_TRUE(p.ok() && p->has_value()) << word;
    for (const auto& [d, n] : docs) {
      ASSERT_EQ((*p)->doc(), d) << word;
      EXPECT_EQ((*p)->term_freq(), n) << word << " in doc " << d;
      (*p)->advance();
    }
    EXPECT_EQ((*p)->doc(), postings::DOC_END);
  }
}
