#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lumbra/src/index/delete_queue.h"
#include "lumbra/src/index/operation_channel.h"
#include "lumbra/src/index/segment_manager.h"
#include "lumbra/src/index/segment_updater.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/tests/test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
DeleteOperation op(Opstamp s, std::shared_ptr<const query::Weight> w = nullptr) {
  if (!w) w = std::make_shared<query::AllWeight>();
  return DeleteOperation{s, std::move(w), std::nullopt};
}
std::vector<Opstamp> drain(DeleteCursor& c) {
  std::vector<Opstamp> out;
  for (const DeleteOperation* o = c.get(); o; o = c.get()) {
    out.push_back(o->opstamp);
    c.advance();
  }
  return out;
}
}  // namespace

TEST(WriterDeleteQueueTest, CursorsReadFromTheirStartInPushOrder) {
  DeleteQueue q;
  DeleteCursor early = q.cursor();
  EXPECT_EQ(early.get(), nullptr);
  q.push(op(1));
  // Created after the push but before any freeze: still sees it.
  DeleteCursor late = q.cursor();
  ASSERT_NE(early.get(), nullptr);
  EXPECT_EQ(early.get()->opstamp, 1u);
  q.push(op(2));
  q.push(op(3));
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{1, 2, 3}));
  // Everything frozen so far is behind a new cursor.
  DeleteCursor after = q.cursor();
  EXPECT_EQ(after.get(), nullptr);
  q.push(op(4));
  DeleteCursor copy = after;
  EXPECT_EQ(drain(after), (std::vector<Opstamp>{4}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{4}));
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{4}));

  DeleteCursor skip = q.cursor();
  q.push(op(5));
  q.push(op(6));
  skip.skip_to(0);
  EXPECT_EQ(skip.get()->opstamp, 5u);
  skip.skip_to(6);
  EXPECT_EQ(skip.get()->opstamp, 6u);
  skip.skip_to(100);
  EXPECT_EQ(skip.get(), nullptr);
  q.push(op(7));
  ASSERT_NE(skip.get(), nullptr);
  EXPECT_EQ(skip.get()->opstamp, 7u);
}

TEST(WriterDeleteQueueTest, ConcurrentReadersShareOneBlockAndFreeIt) {
  DeleteQueue q;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < 8; ++i) cursors.push_back(q.cursor());
  auto weight = std::make_shared<query::AllWeight>();
  std::weak_ptr<query::AllWeight> watch = weight;
  for (Opstamp s = 0; s < 100; ++s) q.push(op(s, s == 0 ? weight : nullptr));
  weight.reset();
  std::vector<std::vector<Opstamp>> seen(cursors.size());
  std::vector<const DeleteOperation*> first(cursors.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < cursors.size(); ++i)
    ts.emplace_back([&, i] {
      first[i] = cursors[i].get();
      seen[i] = drain(cursors[i]);
    });
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < cursors.size(); ++i) {
    EXPECT_EQ(seen[i].size(), 100u);
    // All readers see the very same frozen operations, not copies.
    EXPECT_EQ(first[i], first[0]);
  }
  // Still reachable: every cursor sits at the end of that block.
  EXPECT_FALSE(watch.expired());
  q.push(op(100));
  for (auto& c : cursors) drain(c);
  EXPECT_TRUE(watch.expired());
}

TEST(WriterChannelTest, EndsAndWakesBlockedPeers) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_FALSE(tx.send(1).has_value());
  EXPECT_FALSE(tx.send(2).has_value());
  std::atomic<bool> returned{false};
  std::optional<int> given_back;
  std::thread blocked([&, tx = tx]() mutable {
    given_back = tx.send(3);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  // The last receiver going away wakes a sender stuck on a full channel.
  rx.reset();
  blocked.join();
  ASSERT_TRUE(given_back.has_value());
  EXPECT_EQ(*given_back, 3);

  auto [tx2, rx2] = bounded_channel<int>(4);
  Receiver<int> rx3 = rx2;
  EXPECT_FALSE(tx2.send(7).has_value());
  tx2.reset();
  EXPECT_EQ(rx3.recv(), 7);
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

namespace {
struct ManagerFixture {
  std::shared_ptr<SegmentMetaInventory> inv = SegmentMetaInventory::create();
  DeleteQueue q;
  SegmentEntry entry(uint32_t max_doc, uint32_t deleted = 0) {
    InnerSegmentMeta m{SegmentId::generate_random(), max_doc, std::nullopt};
    if (deleted) m.deletes = DeleteMeta{deleted, 1};
    return SegmentEntry{inv->track(m), std::nullopt, q.cursor()};
  }
};
std::set<SegmentId> ids_of(const std::vector<SegmentMeta>& v) {
  std::set<SegmentId> out;
  for (auto& m : v) out.insert(m.id());
  return out;
}
}  // namespace

TEST(WriterSegmentManagerTest, MergesStayWithinOneRegister) {
  ManagerFixture f;
  SegmentEntry c1 = f.entry(10), c2 = f.entry(5, 5), u1 = f.entry(3), u2 = f.entry(4);
  SegmentManager m = SegmentManager::from_metas({c1.meta, c2.meta}, f.q.cursor());
  m.add_segment(u1);
  m.add_segment(u2);
  EXPECT_EQ(m.all_entries().size(), 4u);

  auto mixed = m.start_merge({c1.segment_id(), u1.segment_id()});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().display().find("not all uncommitted or committed") != std::string::npos, true);
  auto unc = m.start_merge({u2.segment_id(), u1.segment_id()});
  ASSERT_TRUE(unc.ok());
  EXPECT_EQ((*unc)[0].segment_id(), u2.segment_id());

  auto [committed, uncommitted] = m.mergeable_metas({u1.segment_id()});
  EXPECT_EQ(ids_of(committed), (std::set<SegmentId>{c1.segment_id(), c2.segment_id()}));
  EXPECT_EQ(ids_of(uncommitted), (std::set<SegmentId>{u2.segment_id()}));

  SegmentEntry merged = f.entry(7);
  auto side = m.end_merge({u1.segment_id(), u2.segment_id()}, merged);
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(*side, RegisterSide::Uncommitted);
  EXPECT_EQ(ids_of(m.uncommitted_metas()), (std::set<SegmentId>{merged.segment_id()}));

  // A committed segment with every document deleted leaves at the next clean-up.
  m.remove_empty_segments();
  EXPECT_EQ(ids_of(m.committed_metas()), (std::set<SegmentId>{c1.segment_id()}));

  // After everything was dropped a finishing merge is refused and nothing changes.
  m.remove_all_segments();
  auto late = m.end_merge({c1.segment_id()}, f.entry(1));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), LumbraError::Kind::InvalidArgument);
  EXPECT_NE(late.error().display().find("could not be found in the SegmentManager"), std::string::npos);
  EXPECT_TRUE(m.all_entries().empty());
}

TEST(WriterSegmentUpdaterTest, KilledUpdaterRefusesWorkAndEmptyCommitWritesMeta) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  b.add_text_field("id", TextOptions::keyword());
  auto index = Index::create_in_dir(dir.path(), std::move(b).build()).value();
  auto stamper = std::make_shared<Stamper>(0);
  DeleteQueue q;
  auto u = SegmentUpdater::create(index, stamper, q.cursor(), 2);
  ASSERT_TRUE(u.ok()) << u.error().display();
  auto done = (*u)->schedule_commit(9, std::string("p"));
  auto r = std::move(done).wait();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, 9u);
  auto meta = index.load_metas().value();
  EXPECT_EQ(meta.opstamp, 9u);
  EXPECT_EQ(meta.payload, std::optional<std::string>("p"));
  EXPECT_TRUE(meta.segments.empty());
  EXPECT_EQ((*u)->load_meta()->opstamp, 9u);

  (*u)->kill();
  for (auto res : {std::move((*u)->schedule_commit(10, std::nullopt)).wait().error(),
                   std::move((*u)->schedule_garbage_collect()).wait().error()}) {
    EXPECT_EQ(res.kind(), LumbraError::Kind::SystemError);
    EXPECT_NE(res.display().find("Segment updater killed"), std::string::npos);
  }
  (*u)->shutdown();
  EXPECT_EQ(index.load_metas().value().opstamp, 9u);
}
