/*
 * Exercises how an index reader replaces its searcher and what a searcher already handed out still
 * answers. The tests go from the cell that publishes a shared value, through readers reloaded by
 * hand, to readers that follow commits on their own, also those of another process and under
 * several threads. Most write through a one-thread writer, commit, then reload or wait before
 * comparing counts, generations or stored documents. A commit becomes visible only through a
 * reload, so that order matters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/index/searcher_cell.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/reader_test_util.h"
#include "lumbra/tests/test_util.h"

extern char** environ;

namespace lumbra {
namespace {

using index::Index;
using index::ReloadPolicy;
using lumbra::testing::body_doc;
using lumbra::testing::eventually;
using lumbra::testing::kBody;
using lumbra::testing::stored_body_schema;
using lumbra::testing::TempDir;

// Carries the index directory to the child process. Its presence also marks a process as the
// child, which both tests of the pair check.
constexpr const char* kChildDirVar = "LUMBRA_READER_CHILD_DIR";

Term word(const std::string& w) { return Term::from_field_text(kBody, w); }

// One indexing thread keeps the documents of a small commit in one segment. Tests that count
// segment readers or address a document as {0, 0} depend on this.
std::unique_ptr<index::IndexWriter> small_writer(Index& index) { return index.writer_with_num_threads(1, 20'000'000).value(); }

TEST(SearcherCell, LoadsDuringStoresSeeWholeValuesAndOldOnesAreFreed) {
  // Static because the member functions of a local class cannot use automatic variables of the
  // enclosing function.
  static std::atomic<int> alive{0};
  struct Value {
    explicit Value(uint64_t v) : v(v) { alive.fetch_add(1); }
    ~Value() { alive.fetch_sub(1); }
    uint64_t v;
  };
  {
    index::SwapCell<const Value> cell(std::make_shared<const Value>(0));
    constexpr uint64_t kStores = 2000;
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 3; ++t)
      loaders.emplace_back([&] {
        uint64_t last = 0;
        while (!done.load()) {
          auto p = cell.load();
          // One publisher with growing values: a thread never goes back to an older one.
          if (!p || p->v < last || p->v > kStores) bad = true;
          last = p->v;
        }
      });
    for (uint64_t i = 1; i <= kStores; ++i) {
      auto prev = cell.store(std::make_shared<const Value>(i));
      // store hands back the value it replaced. With this loop as the only publisher, storing 1
      // must return 0, storing 2 must return 1, and so on; a second storing thread would break the
      // check.
      if (prev->v != i - 1) bad = true;
    }
    done = true;
    // Join before counting: a loader may still hold an older value, which would keep alive above
    // 1.
    for (auto& t : loaders) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(cell.load()->v, kStores);
    // Each prev ended with its loop round, so only the value inside the cell is left. It goes when
    // the cell does, at the end of the block.
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);
}

// Manual readers: generations, statistics, searches and stored documents of one snapshot.
TEST(ReaderReload, ManualReaderGenerationsAndStatistics) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  auto s0 = reader->searcher();
  EXPECT_EQ(s0->generation().generation_id(), 0u);
  EXPECT_TRUE(s0->generation().segments().empty());
  EXPECT_EQ(s0->num_docs(), 0u);
  EXPECT_EQ(s0->total_num_docs().value(), 0u);
  EXPECT_EQ(s0->doc_freq(word("a")).value(), 0u);
  EXPECT_EQ(s0->count(query::AllQuery()).value(), 0u);
  EXPECT_TRUE(s0->search(query::AllQuery(), collector::TopDocs::with_limit(3).value()).value().empty());

  // Nothing was committed in between, yet the generation id moves on: it counts reloads, not
  // changes.
  ASSERT_TRUE(reader->reload().ok());
  EXPECT_EQ(reader->searcher()->generation().generation_id(), 1u);

  auto w = small_writer(index);
  // Each document has three tokens, which gives the 30 tokens expected below. i % 3 puts d1 into
  // documents 1, 4 and 7.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->add_document(body_doc("doc d" + std::to_string(i % 3) + " n" + std::to_string(i))).ok());
  // The delete reaches documents added before it, even though they are not committed yet, so it
  // must follow the loop.
  w->delete_term(word("d1"));
  ASSERT_TRUE(w->commit().ok());
  // Nothing changes before reload.
  EXPECT_EQ(reader->searcher()->generation().generation_id(), 1u);
  EXPECT_EQ(reader->searcher()->num_docs(), 0u);

  ASSERT_TRUE(reader->reload().ok());
  auto s2 = reader->searcher();
  EXPECT_EQ(s2->generation().generation_id(), 2u);
  ASSERT_EQ(s2->segment_readers().size(), 1u);
  const auto& seg = *s2->segment_readers()[0];
  ASSERT_TRUE(seg.delete_opstamp().has_value());
  // A generation pairs each segment id with its delete opstamp, so the same segment with another
  // opstamp compares as different.
  EXPECT_EQ(s2->generation().segments(), (index::SegmentDeleteOpstamps{{seg.segment_id(), seg.delete_opstamp()}}));
  // Alive documents only in num_docs; deleted ones still count for scoring.
  EXPECT_EQ(s2->num_docs(), 7u);
  EXPECT_EQ(s2->total_num_docs().value(), 10u);
  EXPECT_EQ(s2->doc_freq(word("d1")).value(), 3u);
  EXPECT_EQ(s2->doc_freq(word("absent")).value(), 0u);
  EXPECT_EQ(s2->total_num_tokens(kBody).value(), 30u);
  // The same term has a document frequency of 3 but no matches: a search leaves deleted documents
  // out, while the term statistics do not.
  EXPECT_EQ(s2->count(query::TermQuery(word("d1"), RecordOption::Basic)).value(), 0u);
  EXPECT_EQ(s2->count(query::AllQuery()).value(), 7u);
  auto hits = s2->search(query::TermQuery(word("n5"), RecordOption::WithFreqs), collector::TopDocs::with_limit(5).value());
  ASSERT_TRUE(hits.ok()) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  // The second half of a hit is the document's address, which doc and explain take. Document 5 has
  // 5 % 3 = 2, hence the text "doc d2 n5".
  auto stored = s2->doc((*hits)[0].second);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, body_doc("doc d2 n5"));
  EXPECT_TRUE(s2->explain(query::TermQuery(word("n5"), RecordOption::WithFreqs), (*hits)[0].second).ok());
  // The snapshot has only segment 0, so ordinal 5 must come back as an error.
  EXPECT_FALSE(s2->doc({5, 0}).ok());

  // A reload over an unchanged commit: same segments, next id, segment readers shared.
  ASSERT_TRUE(reader->reload().ok());
  auto s3 = reader->searcher();
  EXPECT_EQ(s3->generation().generation_id(), 3u);
  EXPECT_EQ(s3->generation().segments(), s2->generation().segments());
  EXPECT_EQ(s3->segment_readers()[0].get(), s2->segment_readers()[0].get());
  // Old snapshots stay as they were.
  EXPECT_EQ(s0->num_docs(), 0u);
}

TEST(ReaderReload, FailedReloadKeepsTheCurrentSearcher) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  {
    auto w = small_writer(index);
    ASSERT_TRUE(w->add_document(body_doc("one")).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into().value();
  // Besides serving as the reference, this keeps the old searcher alive, so a new one cannot reuse
  // its address and the pointer comparisons below hold.
  auto before = reader.searcher();
  const auto meta_path = dir.path() / "meta.json";
  const std::string good = lumbra::testing::read_file(meta_path);

  // A segment listed twice would break the snapshot's segment set: refused, not a stop.
  const size_t open = good.find('[', good.find("\"segments\""));
  // Taking the first closing bracket works because the list holds one entry, provided that entry
  // contains no array of its own.
  const size_t close = good.find(']', open);
  const std::string entry = good.substr(open + 1, close - open - 1);
  // The first text fails as JSON. The second turns a list [E] into [E,E], which still parses, so
  // only the check for repeated segments can refuse it.
  const std::vector<std::string> broken = {"{ not json", good.substr(0, open + 1) + entry + "," + entry + good.substr(close)};
  for (const std::string& text : broken) {
    lumbra::testing::write_file(meta_path, text);
    auto r = reader.reload();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumbraError::Kind::DataCorruption) << r.error().display();
    // Compares the pointer, not the content: a failed reload must not even publish an equal copy.
    EXPECT_EQ(reader.searcher().get(), before.get());
  }
  lumbra::testing::write_file(meta_path, good);
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_NE(reader.searcher().get(), before.get());
  EXPECT_EQ(reader.searcher()->num_docs(), 1u);
}

TEST(ReaderReload, HeldSearcherKeepsItsFilesThroughGarbageCollection) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  auto w = small_writer(index);
  // One commit per document gives two segments, so the merge below has something to replace.
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(w->add_document(body_doc(text)).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into().value();
  auto held = reader.searcher();
  ASSERT_EQ(held->segment_readers().size(), 2u);
  std::vector<std::filesystem::path> files;
  // Collect the paths while the snapshot still lists the old segments: two components of two
  // segments make four files.
  for (const auto& seg : held->segment_readers())
    for (auto c : {SegmentComponent::Postings, SegmentComponent::Store}) files.push_back(dir.path() / seg->meta().relative_path(c));

  // The merge leaves one segment in the index, but the manual reader has not reloaded, so both it
  // and held still use the two old ones.
  ASSERT_TRUE(w->merge_all().ok());
  ASSERT_TRUE(w->garbage_collect_files().wait().ok());
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(held->count(query::AllQuery()).value(), 2u);
  EXPECT_TRUE(held->doc({1, 0}).ok());

  // Once no searcher holds the old segments, the next collection removes them.
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher()->segment_readers().size(), 1u);
  // Both steps are needed before the files can go: the reload makes the reader let go of the old
  // snapshot, and this reset drops the last other reference.
  held.reset();
  ASSERT_TRUE(w->garbage_collect_files().wait().ok());
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(reader.searcher()->count(query::AllQuery()).value(), 2u);
}

TEST(ReaderReload, DocStoreCacheSizeReachesTheStoreReaders) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  {
    auto w = small_writer(index);
    ASSERT_TRUE(w->add_document(body_doc("cached")).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  for (size_t blocks : {size_t(0), size_t(100)}) {
    // A reader of its own for each size keeps the hit counts apart.
    auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).doc_store_cache_num_blocks(blocks).try_into().value();
    auto s = reader.searcher();
    ASSERT_TRUE(s->doc({0, 0}).ok());
    ASSERT_TRUE(s->doc({0, 0}).ok());
    // With 100 blocks the first read fills the cache and the second hits it, giving one hit. With
    // 0 blocks nothing is kept, so the second read hits nothing either.
    EXPECT_EQ(s->store_reader(0).cache_stats().hits, blocks == 0 ? 0u : 1u) << blocks;
  }
}

TEST(ReaderReload, OnCommitReaderFollowsCommitsAndSurvivesBadMetaFiles) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  // No policy is set here, so the check below pins down the default.
  auto reader = index.reader_builder().try_into();
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  EXPECT_EQ(reader->reload_policy(), ReloadPolicy::OnCommitWithDelay);
  auto w = small_writer(index);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(w->add_document(body_doc("round")).ok());
    ASSERT_TRUE(w->commit().ok());
    // Waiting inside the loop matters: if the next commit came first, the reader could go straight
    // to 2 and never show the count of round 1.
    EXPECT_TRUE(eventually([&] { return reader->searcher()->num_docs() == uint64_t(round); })) << round;
  }

  // Start capturing before the file is broken, or the message could be missed.
  lumbra::testing::LogCapture logs("lumbra::reader");
  auto before = reader->searcher();
  lumbra::testing::write_file(dir.path() / "meta.json", "{ broken");
  EXPECT_TRUE(eventually([&] {
    return logs.any_starting_with(log::Level::Error, "Error while loading searcher after commit was detected. ");
  }));
  // Meaningful only after the log line above, which shows that the failing reload has already run.
  EXPECT_EQ(reader->searcher().get(), before.get());
  // The next commit rewrites the meta file and is picked up again.
  ASSERT_TRUE(w->add_document(body_doc("after")).ok());
  ASSERT_TRUE(w->commit().ok());
  // Two documents from the rounds plus this one make 3; the broken file lost none of them.
  EXPECT_TRUE(eventually([&] { return reader->searcher()->num_docs() == 3u; }));
}

// Runs only as the child of the test below: one commit from another process.
TEST(ReaderChild, WritesOneCommit) {
  const char* d = std::getenv(kChildDirVar);
  // In an ordinary run the variable is unset and the test skips. The check must come before d is
  // used as a path.
  if (!d) GTEST_SKIP() << "child of OnCommitReaderSeesAnotherProcessCommit";
  auto index = Index::open_in_dir(d).value();
  auto w = small_writer(index);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->add_document(body_doc("from child")).ok());
  ASSERT_TRUE(w->commit().ok());
}

TEST(ReaderReload, OnCommitReaderSeesAnotherProcessCommit) {
  // Keeps a child process from starting children of its own.
  if (std::getenv(kChildDirVar)) GTEST_SKIP();
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  auto reader = index.reader_builder().try_into().value();
  ASSERT_EQ(reader.searcher()->num_docs(), 0u);

  const int status = lumbra::testing::run_self_child("ReaderChild.WritesOneCommit", kChildDirVar, dir.path().string());
  // The order of the checks matters: a negative value is no wait status, and the exit code means
  // something only after a normal exit.
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The writer ran in another process, so the reader can learn of its commit only through the
  // shared directory.
  EXPECT_TRUE(eventually([&] { return reader.searcher()->num_docs() == 5u; }));
  EXPECT_EQ(reader.searcher()->count(query::TermQuery(word("child"), RecordOption::Basic)).value(), 5u);
}

// Commits (with merges and garbage collection) while searches run on held snapshots, the watcher
// reloads and another thread reloads by hand; every snapshot stays self-consistent.
TEST(ReaderReload, ConcurrentCommitsSearchesAndReloads) {
  TempDir dir;
  auto index = Index::create_in_dir(dir.path(), stored_body_schema()).value();
  auto reader = index.reader_builder().try_into().value();
  // A second Index object on the same directory, so its reader has to follow commits made through
  // the first one.
  auto other_index = Index::open_in_dir(dir.path()).value();
  auto other = other_index.reader_builder().try_into().value();
  constexpr int kCommits = 24, kPerCommit = 10;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> searches{0};
  // Each thread gets its own copy of the reader, while done, failures and searches are shared by
  // reference and must outlive the threads.
  auto searching = [&](index::IndexReader r) {
    std::shared_ptr<const index::Searcher> held = r.searcher();
    while (!done.load()) {
      auto s = r.searcher();
      auto all = s->count(query::AllQuery());
      auto evens = s->term_docs(word("even"));
      // The count and num_docs come from the same s, so they must agree whatever is committed
      // meanwhile. Calling r.searcher() twice could mix two snapshots.
      if (!all.ok() || *all != s->num_docs() || !evens.ok() || evens->size() > s->num_docs()) ++failures;
      // An empty snapshot has no top hit, so this check would wrongly count a failure before the
      // first commit is seen.
      if (s->num_docs() > 0) {
        auto top = s->search(query::AllQuery(), collector::TopDocs::with_limit(1).value());
        if (!top.ok() || top->empty() || !s->doc(top->front().second).ok()) ++failures;
      }
      // A snapshot kept across commits and merges keeps answering from its own files.
      auto held_all = held->count(query::AllQuery());
      if (!held_all.ok() || *held_all != held->num_docs()) ++failures;
      // The counter is shared by the searching threads. A thread renews its held snapshot only
      // when its own increment meets a multiple of 64, so old snapshots stay in use across several
      // commits.
      if (searches.fetch_add(1) % 64 == 0) held = s;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(searching, reader);
  threads.emplace_back(searching, reader);
  threads.emplace_back(searching, other);
  threads.emplace_back([&] {
    while (!done.load()) {
      // This reader also reloads on its own after commits, so reloads by hand and by the watcher
      // can overlap.
      if (!reader.reload().ok()) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  {
    auto w = small_writer(index);
    for (int c = 0; c < kCommits; ++c) {
      for (int i = 0; i < kPerCommit; ++i)
        ASSERT_TRUE(w->add_document(body_doc(std::string(i % 2 ? "odd" : "even") + " c" + std::to_string(c))).ok());
      // Runs at c = 4, 9, 14 and 19 and removes the documents of the commit before: c3, c8, c13
      // and c18. Terms match whole, so c3 does not touch c13.
      if (c % 5 == 4) w->delete_term(word("c" + std::to_string(c - 1)));
      ASSERT_TRUE(w->commit().ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  // 24 commits of 10 make 240 documents. The integer division 24 / 5 = 4 counts the deleting
  // rounds, each removing 10, which leaves 200.
  const uint64_t expected = kCommits * kPerCommit - (kCommits / 5) * kPerCommit;
  EXPECT_TRUE(eventually([&] { return reader.searcher()->num_docs() == expected; }));
  EXPECT_TRUE(eventually([&] { return other.searcher()->num_docs() == expected; }));
  // Set only after both readers have caught up, so searches and manual reloads also run across the
  // last commit.
  done = true;
  for (auto& t : threads) t.join();
  // Read after the joins, so failures from each thread's last round are included.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(searches.load(), 0u);
}

}  // namespace
}  // namespace lumbra
