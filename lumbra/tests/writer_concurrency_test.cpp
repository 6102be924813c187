/*
 * Stress-tests one index writer under parallel use and then checks the result through a fresh
 * searcher. The first test runs feeder threads and a deleting thread against the same writer,
 * joins them, commits, and mirrors the outcome in two id sets that the final lookups are compared
 * with. The second pushes documents from a single thread to four workers with merging off, so the
 * segment count shows what the workers flushed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
using Fields = lumbra::testing::IdBodyFields;
Fields make_schema() { return lumbra::testing::id_body_schema(/*store_body=*/true); }
std::string id_of(int round, int feeder, int i) {
  return "r" + std::to_string(round) + "f" + std::to_string(feeder) + "i" + std::to_string(i);
}
}  // namespace

// Rounds of several feeders with deletes interleaved, each round committed while the merges of
// earlier rounds may still run; at the end every document is where the stamps say it must be.
TEST(WriterConcurrencyTest, FeedersDeletesCommitsAndMerges) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  // The budget is shared out: 45,000,000 over 3 threads gives each 15,000,000, the smallest share
  // the writer accepts.
  auto w = std::move(index.writer_with_num_threads(3, 45'000'000).value());
  auto policy = std::make_shared<indexer::LogMergePolicy>();
  policy->min_num_segments = 2;
  w->set_merge_policy(policy);
  constexpr int kRounds = 5, kFeeders = 4, kDocs = 60;
  std::set<std::string> expected, deleted;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> ts;
    // The feeder number is captured by value because the loop changes it while threads run;
    // `round` can be a reference since the threads are joined within the same round.
    for (int t = 0; t < kFeeders; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kDocs; ++i) {
          const std::string id = id_of(round, t, i);
          // An update: the re-added version outlives the delete stamped just before it.
          if (round > 0 && i % 10 == 0) {
            w->delete_term(Term::from_field_text(f.id, id_of(round - 1, t, i)));
            ASSERT_TRUE(w->add_document({{f.id, OwnedValue(id_of(round - 1, t, i))}, {f.body, OwnedValue("updated")}}).ok());
          }
          ASSERT_TRUE(w->add_document({{f.id, OwnedValue(id)}, {f.body, OwnedValue("round " + std::to_string(round))}}).ok());
        }
      });
    // Deletes of earlier rounds' documents race with this round's adds.
    std::thread del([&] {
      if (round == 0) return;
      for (int i = 1; i < kDocs; i += 7)
        if (i % 10) w->delete_term(Term::from_field_text(f.id, id_of(round - 1, 0, i)));
    });
    for (auto& t : ts) t.join();
    del.join();
    // Updated ids need no change here: they are already in the set from the round before.
    for (int t = 0; t < kFeeders; ++t)
      for (int i = 0; i < kDocs; ++i) expected.insert(id_of(round, t, i));
    if (round > 0)
      for (int i = 1; i < kDocs; i += 7) {
        if (i % 10 == 0) continue;
        expected.erase(id_of(round - 1, 0, i));
        deleted.insert(id_of(round - 1, 0, i));
      }
    auto c = w->commit();
    ASSERT_TRUE(c.ok()) << c.error().display();
  }
  // Merges must settle before the reader opens, or the segment count below could still be
  // changing.
  w->wait_merging_threads();
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), expected.size());
  EXPECT_LT(s->segment_readers().size(), size_t(kRounds * 3));
  for (const std::string& id : expected) ASSERT_EQ(s->term_docs(Term::from_field_text(f.id, id))->size(), 1u) << id;
  for (const std::string& id : deleted) ASSERT_TRUE(s->term_docs(Term::from_field_text(f.id, id))->empty()) << id;
  // Re-added documents are never deleted later, so the count is exact: 4 rounds x 4 feeders x 6
  // ids = 96.
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "updated")), size_t((kRounds - 1) * kFeeders * (kDocs / 10)));
}

// One feeder and four workers: batches spread over the workers and none is lost.
TEST(WriterConcurrencyTest, OneFeederManyWorkers) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(4, 60'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  constexpr int kDocs = 4000;
  for (int i = 0; i < kDocs; ++i)
    ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(i))}, {f.body, OwnedValue("text of a document")}}).ok());
  ASSERT_TRUE(w->commit().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), uint64_t(kDocs));
  EXPECT_GE(s->segment_readers().size(), 1u);
  // At most one segment per worker.
  EXPECT_LE(s->segment_readers().size(), 4u);
  EXPECT_EQ(*s->doc_freq(Term::from_field_text(f.body, "document")), uint64_t(kDocs));
}
