#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/alloc_tests/alloc_hook.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/indexer/write_out_help.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

namespace lumbra {
namespace {

// What a segment's write-out allocates beyond its buffers is counted before the thread decides to
// flush: it stays within write_out_usage(), written alone and with helpers. Text with a long tail
// of rare words (many terms: the sorted list and the dictionary) and a few very frequent ones
// (long lists, whose positions are replayed a document at a time).
TEST(WriteOutMemory, StaysWithinWhatWasCounted) {
  lumbra::testing::TempDir dir;
  const auto [schema, id, body] = lumbra::testing::id_body_schema(/*store_body=*/false);
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  std::mt19937 rng(7);
  std::vector<StoredDoc> docs;
  for (int d = 0; d < 1500; ++d) {
    std::string t;
    for (int i = 0; i < 600; ++i) {
      const uint32_t r = rng();
      // Half the tokens among ten words, the rest spread over a million.
      t += (r & 1) ? "w" + std::to_string(r % 10) : "r" + std::to_string(r % 1'000'000);
      t += ' ';
    }
    docs.push_back({{id, OwnedValue("d" + std::to_string(d))}, {body, OwnedValue(std::move(t))}});
  }
  for (const bool helped : {false, true}) {
    SCOPED_TRACE(helped ? "helped" : "alone");
    const SegmentMeta meta = index.new_segment_meta();
    auto w = indexer::SegmentWriter::create(index.directory(), meta.id(), index.schema(), index.tokenizers(),
                                            index.settings(), 50'000'000)
                 .value();
    for (const StoredDoc& doc : docs) ASSERT_TRUE(w->add_document(doc).ok());
    const uint64_t counted = w->write_out_usage(helped);
    indexer::WriteOutHelp help;
    bool done = false;
    std::vector<std::thread> helpers;
    if (helped)
      for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { help.help_until([&] { return done; }); });
    const size_t before = alloc_hook::live_bytes();
    alloc_hook::reset_peak();
    ASSERT_TRUE(std::move(*w).finalize(helped ? &help : nullptr).ok());
    const size_t taken = alloc_hook::peak_bytes() - before;
    help.update([&] { done = true; });
    for (auto& t : helpers) t.join();
    EXPECT_LE(taken, counted);
    // Not a bound anything fits under.
    EXPECT_GE(taken, counted / 4);
  }
}

}  // namespace
}  // namespace lumbra
