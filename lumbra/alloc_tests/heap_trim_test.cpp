#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <string>

#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

namespace {
std::atomic<int> g_trims{0};
}  // namespace

// Counts the heap trims of this binary's threads, then trims as the library would.
extern "C" int malloc_trim(size_t pad) {
  using Trim = int (*)(size_t);
  static const Trim real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
  g_trims.fetch_add(1, std::memory_order_relaxed);
  return real ? real(pad) : 0;
}

namespace lumbra {
namespace {

// The end of a commit hands the heap back once, whatever the threads that wrote segments: each
// trim walks every thread's heap, and one per thread at once stalled the threads still writing
// and the commit behind them.
TEST(HeapTrim, OncePerCommitWhateverTheThreads) {
  lumbra::testing::TempDir dir;
  const auto [schema, id, body] = lumbra::testing::id_body_schema(/*store_body=*/false);
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  auto w = std::move(index.writer_with_num_threads(4, 200'000'000).value());
  // No merge trims after its own work; no segment reaches its share of the budget before the end.
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  std::string text;
  for (int i = 0; i < 400; ++i) text += "word" + std::to_string(i % 97) + " ";
  g_trims = 0;
  for (int d = 0; d < 6000; ++d)
    ASSERT_TRUE(w->add_document({{id, OwnedValue("d" + std::to_string(d))}, {body, OwnedValue(text)}}).ok());
  ASSERT_TRUE(w->commit().ok());
  // The threads are gone once the writer is: every trim they were to make is made.
  w.reset();
  const size_t segments = index.reader().value()->searcher()->segment_readers().size();
  ASSERT_GE(segments, 2u) << "the feed should outrun one thread";
  EXPECT_EQ(g_trims.load(), 1);
}

}  // namespace
}  // namespace lumbra
