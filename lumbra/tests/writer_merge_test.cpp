#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/indexer/merger.h"
#include "lumbra/tests/forwarding_directory.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
using Fields = lumbra::testing::IdBodyFields;
Fields make_schema() { return lumbra::testing::id_body_schema(/*store_body=*/false); }
std::vector<SegmentId> committed_ids(const Index& index) {
  std::vector<SegmentId> out;
  const IndexMeta meta = index.load_metas().value();
  for (auto& m : meta.segments) out.push_back(m.id());
  return out;
}
}  // namespace

TEST(WriterMergeTest, ExplicitMergesWithoutPolicyAndDeletesDuringTheMerge) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  for (int c = 0; c < 10; ++c) {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(c * 50 + i))}, {f.body, OwnedValue("x y")}}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  w->wait_merging_threads();
  const auto ids = committed_ids(index);
  ASSERT_EQ(ids.size(), 10u);
  const Opstamp last_commit = index.load_metas().value().opstamp;

  // Refused merges report why and change nothing.
  auto unknown = w->merge({SegmentId::generate_random()}).wait();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), LumbraError::Kind::InvalidArgument);
  EXPECT_FALSE(w->merge({}).wait().ok());

  auto merging = w->merge(ids);
  // Deletes committed while the merge runs reach the merged segment whichever finishes first.
  for (int i = 0; i < 500; i += 5) w->delete_term(Term::from_field_text(f.id, "d" + std::to_string(i)));
  auto c = w->commit();
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto merged = std::move(merging).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_TRUE(merged->has_value());
  // 500 when the merge ended before the commit applied the deletes, 400 after.
  EXPECT_TRUE((*merged)->max_doc() == 500u || (*merged)->max_doc() == 400u) << (*merged)->max_doc();
  w->wait_merging_threads();

  auto meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].id(), (*merged)->id());
  EXPECT_GT(meta.opstamp, last_commit);
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 400u);
  EXPECT_TRUE(s->term_docs(Term::from_field_text(f.id, "d0"))->empty());
  EXPECT_EQ(s->term_docs(Term::from_field_text(f.id, "d1"))->size(), 1u);
}

// A merge held after its segment is written: a commit meanwhile empties one of its sources and
// deletes from another; a delete after that commit waits for the next one.
TEST(WriterMergeTest, CommitsDuringAHeldMergeKeepItsSourcesAndDeletes) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(c * 3 + i))}, {f.body, OwnedValue("x")}}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  lumbra::testing::MergeHold gate;
  w->set_merge_gate([&] { gate.gate(); });
  auto merging = w->merge(committed_ids(index));
  ASSERT_TRUE(gate.wait_entered());
  for (const char* id : {"d0", "d1", "d2", "d4"}) w->delete_term(Term::from_field_text(f.id, id));
  ASSERT_TRUE(w->add_document({{f.id, OwnedValue("new")}, {f.body, OwnedValue("x")}}).ok());
  ASSERT_TRUE(w->commit().ok());
  w->delete_term(Term::from_field_text(f.id, "d5"));
  gate.release();
  auto merged = std::move(merging).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_TRUE(merged->has_value());
  auto alive = [&](const char* id) {
    return index.reader().value()->searcher()->term_docs(Term::from_field_text(f.id, id))->size();
  };
  EXPECT_EQ(index.load_metas().value().segments.size(), 2u);  // the merged one and the commit's
  for (const char* id : {"d0", "d1", "d2", "d4"}) EXPECT_EQ(alive(id), 0u) << id;
  EXPECT_EQ(alive("d5"), 1u);
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(alive("d5"), 0u);
  EXPECT_EQ(alive("d3"), 1u);
  EXPECT_EQ(alive("new"), 1u);
  EXPECT_EQ(index.reader().value()->searcher()->num_docs(), 8u);
}

// While a merge runs, the policy is told how many segments of the same side it holds.
TEST(WriterMergeTest, ThePolicyIsToldWhatRunningMergesHold) {
  struct Recorder final : indexer::MergePolicy {
    using MergePolicy::compute_merge_candidates;
    std::vector<indexer::MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override {
      return {};
    }
    std::vector<indexer::MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segs,
                                                                  size_t in_merge) const override {
      std::lock_guard lk(mu);
      if (!segs.empty()) seen.emplace_back(segs.size(), in_merge);
      return {};
    }
    std::string debug() const override { return "Recorder"; }
    mutable std::mutex mu;
    mutable std::vector<std::pair<size_t, size_t>> seen;  // {offered, in merge}
  };
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  auto add_and_commit = [&](const std::string& id) {
    ASSERT_TRUE(w->add_document({{f.id, OwnedValue(id)}, {f.body, OwnedValue("x")}}).ok());
    ASSERT_TRUE(w->commit().ok());
  };
  for (const char* id : {"a", "b", "c"}) add_and_commit(id);
  lumbra::testing::MergeHold gate;
  w->set_merge_gate([&] { gate.gate(); });
  const auto ids = committed_ids(index);
  auto merging = w->merge({ids[0], ids[1]});
  ASSERT_TRUE(gate.wait_entered());
  auto recorder = std::make_shared<Recorder>();
  w->set_merge_policy(recorder);
  add_and_commit("d");
  gate.release();
  ASSERT_TRUE(std::move(merging).wait().ok());
  w->wait_merging_threads();
  std::lock_guard lk(recorder->mu);
  // After the commit: the third and the new segment offered, two held; once the merge ended:
  // the merged one with those two, none held.
  using Seen = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(recorder->seen, (Seen{{2, 2}, {3, 0}}));
}

// A writer going away stops the merges it runs: the merger gives up at its next term.
TEST(WriterMergeTest, ACancelledMergeStopsWithTheKilledText) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
    for (int c = 0; c < 2; ++c) {
      ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(c))}, {f.body, OwnedValue("x")}}).ok());
      ASSERT_TRUE(w->commit().ok());
    }
  }
  const auto readers = index.reader().value()->searcher()->segment_readers();
  ASSERT_EQ(readers.size(), 2u);
  std::atomic<bool> cancel{true};
  auto r = indexer::merge_segments(index.directory(), index.schema(), index.settings(), readers,
                                   SegmentId::generate_random(), &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), LumbraError::Kind::SystemError);
  EXPECT_NE(r.error().display().find("Segment updater killed"), std::string::npos) << r.error().display();
  cancel = false;
  auto whole = indexer::merge_segments(index.directory(), index.schema(), index.settings(), readers,
                                       SegmentId::generate_random(), &cancel);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(*whole, 2u);
}

// A merge hands its inputs' pages back by the bytes it read, not by a count of terms and documents:
// a few terms with long lists and a few large stored documents are read in many steps of
// `release_every` bytes, and once read whole they are handed back at the end of each part alone.
TEST(WriterMergeTest, InputPagesAreHandedBackByTheBytesRead) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_schema(/*store_body=*/true);
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "alpha beta ";
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(c * 40 + i))}, {f.body, OwnedValue(body)}}).ok());
      ASSERT_TRUE(w->commit().ok());
    }
  }
  const auto readers = index.reader().value()->searcher()->segment_readers();
  ASSERT_EQ(readers.size(), 2u);
  class CountingDrops final : public lumbra::testing::ForwardingDirectory {
   public:
    CountingDrops(const Directory& inner, std::shared_ptr<std::atomic<int>> drops)
        : ForwardingDirectory(inner), drops_(std::move(drops)) {}
    std::unique_ptr<Directory> box_clone() const override { return std::make_unique<CountingDrops>(inner(), drops_); }
    void drop_resident_pages(const std::function<bool(const Path&)>& keep) const override {
      ++*drops_;
      inner().drop_resident_pages(keep);
    }

   private:
    std::shared_ptr<std::atomic<int>> drops_;
  };
  auto drops_with = [&](uint64_t release_every) {
    auto drops = std::make_shared<std::atomic<int>>(0);
    const CountingDrops counting(index.directory(), drops);
    auto r = indexer::merge_segments(counting, index.schema(), index.settings(), readers, SegmentId::generate_random(),
                                     nullptr, release_every);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return drops->load();
  };
  // The stored bodies alone are 80 x 22,000 bytes.
  EXPECT_GE(drops_with(64 * 1024), 80 * 22'000 / (64 * 1024));
  // After the postings, the fast fields and the store.
  EXPECT_EQ(drops_with(uint64_t{1} << 40), 3);
}

// A document store that does not hold the segment's documents stops the merge with the corruption
// error, whether it holds fewer documents or more, instead of writing a segment whose stored
// documents belong to other ones.
TEST(WriterMergeTest, AStoreNotMatchingItsSegmentFailsTheMerge) {
  for (bool fewer : {true, false}) {
    SCOPED_TRACE(fewer);
    lumbra::testing::TempDir dir;
    Fields f = make_schema();
    auto index = Index::create_in_dir(dir.path(), f.schema).value();
    {
      auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
      w->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
      for (int n : {3, 1}) {
        for (int i = 0; i < n; ++i)
          ASSERT_TRUE(w->add_document({{f.id, OwnedValue("d" + std::to_string(n) + std::to_string(i))}, {f.body, OwnedValue("x")}}).ok());
        ASSERT_TRUE(w->commit().ok());
      }
    }
    std::map<uint32_t, std::filesystem::path> store_of;
    const IndexMeta meta = index.load_metas().value();
    for (const SegmentMeta& m : meta.segments) store_of[m.max_doc()] = dir.path() / (m.id().uuid_string() + ".store");
    ASSERT_EQ(store_of.size(), 2u);
    // The three-document segment gets the one-document store, or the other way round.
    const auto& from = store_of[fewer ? 1 : 3];
    const auto& to = store_of[fewer ? 3 : 1];
    std::filesystem::remove(to);
    std::filesystem::copy_file(from, to);
    auto opened = index.reader();
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    const auto readers = opened.value()->searcher()->segment_readers();
    auto r = indexer::merge_segments(index.directory(), index.schema(), index.settings(), readers,
                                     SegmentId::generate_random(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumbraError::Kind::DataCorruption) << r.error().display();
  }
}

TEST(WriterMergeTest, AllDocumentsDeletedLeaveTheMetaFile) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(w->add_document({{f.id, OwnedValue("same")}, {f.body, OwnedValue("z")}}).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_EQ(committed_ids(index).size(), 1u);
  w->delete_term(Term::from_field_text(f.id, "same"));
  ASSERT_TRUE(w->commit().ok());
  EXPECT_TRUE(committed_ids(index).empty());
  ASSERT_TRUE(w->garbage_collect_files().wait().ok());
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string()[0] != '.') ++files;
  EXPECT_EQ(files, 1u);  // meta.json alone
}
