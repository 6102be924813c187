#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "lumbra/src/index/delete_queue.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/index/indexing_worker.h"
#include "lumbra/src/index/operation_channel.h"
#include "lumbra/src/index/segment_deletes.h"
#include "lumbra/src/index/segment_manager.h"
#include "lumbra/src/index/segment_updater.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/term_query.h"
#include "lumbra/tests/forwarding_directory.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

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

// What the queue holds is told while it is pending and once frozen, and given back when the last
// cursor that could reach a block has passed it: the writer leaves room for it until the commit.
TEST(WriterDeleteQueueTest, HeldBytesFollowTheOperationsACursorCanReach) {
  DeleteQueue q;
  EXPECT_EQ(q.held_bytes(), 0u);
  auto cursor = std::make_unique<DeleteCursor>(q.cursor());
  const std::string path(200, 'p');
  for (Opstamp s = 0; s < 1000; ++s)
    q.push(DeleteOperation{s, nullptr, Term::from_field_text(0, path + std::to_string(s))});
  // At least each operation and its term's bytes, at most twice that with the vector's doubling.
  const uint64_t each = sizeof(DeleteOperation) + 200;
  const uint64_t pending = q.held_bytes();
  EXPECT_GE(pending, 1000 * each);
  EXPECT_LE(pending, 2000 * each);
  // Frozen into a block: the same operations, without the vector's spare room.
  ASSERT_NE(cursor->get(), nullptr);
  EXPECT_GE(q.held_bytes(), 1000 * each);
  EXPECT_LE(q.held_bytes(), pending);
  // A cursor made now starts at the end of that block; once the one that could still read them has
  // gone and it moves on to a later block, theirs is freed.
  DeleteCursor later = q.cursor();
  cursor.reset();
  q.push(DeleteOperation{1000, nullptr, Term::from_field_text(0, path)});
  ASSERT_NE(later.get(), nullptr);
  EXPECT_EQ(later.get()->opstamp, 1000u);
  EXPECT_GE(q.held_bytes(), each);
  EXPECT_LE(q.held_bytes(), 2 * each);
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

// Bounded by bytes too: a value waits while others fill the bound, and one larger than the whole
// bound still passes once the queue is empty.
TEST(WriterChannelTest, BytesBoundTheQueue) {
  auto [tx, rx] = bounded_channel<int>(100, 10);
  EXPECT_FALSE(tx.send(1, 6).has_value());
  std::atomic<bool> returned{false};
  std::thread heavy([&, t = tx]() mutable {
    EXPECT_FALSE(t.send(2, 5).has_value());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(rx.recv(), 1);
  heavy.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_FALSE(tx.send(3, 1000).has_value());
  EXPECT_EQ(rx.recv(), 3);

  // A sender waiting for room is a backlog to a receiver that waits for a long queue.
  EXPECT_FALSE(tx.send(4, 8).has_value());
  std::thread waiting([&, t = tx]() mutable { EXPECT_FALSE(t.send(5, 8).has_value()); });
  Receiver<int> late = rx;
  EXPECT_EQ(late.recv_backlog(64), 4);
  waiting.join();
  EXPECT_EQ(rx.recv(), 5);
}

// A value sent behind one still queued joins it when the join takes it, in order, with its bytes;
// into an empty queue it goes alone. Once the senders are gone, the bytes left are known.
TEST(WriterChannelTest, ValuesJoinTheNewestQueuedOne) {
  auto [tx, rx] = bounded_channel<std::vector<int>>(100, 10);
  auto join = [](std::vector<int>& back, std::vector<int>& v) {
    if (back.size() + v.size() > 3) return false;
    back.insert(back.end(), v.begin(), v.end());
    return true;
  };
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(tx.send_or_join({i}, 1, join).has_value());
  EXPECT_EQ(rx.recv(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.recv(), (std::vector<int>{4, 5}));
  // The joined bytes left with their value: 6 and 4 fit the bound of 10 again, and join.
  EXPECT_FALSE(tx.send_or_join({6}, 6, join).has_value());
  EXPECT_FALSE(tx.send_or_join({7}, 4, join).has_value());
  EXPECT_EQ(rx.recv(), (std::vector<int>{6, 7}));
  EXPECT_FALSE(tx.send_or_join({8}, 1, join).has_value());
  EXPECT_EQ(rx.recv(), (std::vector<int>{8}));

  // What is left is known once no sender is.
  EXPECT_FALSE(tx.send({9}, 3).has_value());
  EXPECT_EQ(rx.bytes_left_if_ended(), std::nullopt);
  tx.reset();
  EXPECT_EQ(rx.bytes_left_if_ended(), std::optional<size_t>(3));
  EXPECT_EQ(rx.recv(), (std::vector<int>{9}));
  EXPECT_EQ(rx.bytes_left_if_ended(), std::optional<size_t>(0));
}

// A value sent while a receiver is busy with the one it took wakes no sleeper, so it must not be
// stranded when the busy receiver, instead of coming back for it, waits for a backlog, pauses or
// leaves: the sleeper then gets it before the channel ends (a lost wake-up hangs here).
TEST(WriterChannelTest, ValueLeftByABusyReceiverReachesASleeper) {
  enum class Instead { Backlog, Pause, Leave };
  for (const Instead instead : {Instead::Backlog, Instead::Pause, Instead::Leave}) {
    SCOPED_TRACE(static_cast<int>(instead));
    auto [tx, rx] = bounded_channel<int>(16);
    Receiver<int> busy = rx;
    EXPECT_FALSE(tx.send(1).has_value());
    ASSERT_EQ(busy.recv(), 1);
    std::vector<int> slept;
    std::thread sleeper([&, r = rx]() mutable {
      while (std::optional<int> v = r.recv()) slept.push_back(*v);
    });
    // Most likely asleep by then, which is the case that strands a value; it passes either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(tx.send(2).has_value());
    std::optional<int> backlog;
    std::thread waiting;
    if (instead == Instead::Backlog) waiting = std::thread([&] { backlog = busy.recv_backlog(8); });
    else if (instead == Instead::Pause) busy.pause();
    else busy.reset();
    // The channel's end would wake the sleeper anyway: it ends once the sleeper took 2.
    while (rx.has_queued()) std::this_thread::yield();
    tx.reset();
    sleeper.join();
    if (waiting.joinable()) waiting.join();
    EXPECT_EQ(slept, std::vector<int>{2});
    EXPECT_EQ(backlog, std::nullopt);
  }
}

// A backlog receiver takes nothing until enough is queued; what is left below it when the channel
// ends goes to the plain receivers.
TEST(WriterChannelTest, BacklogReceiverWaitsForItsBacklog) {
  auto [tx, rx] = bounded_channel<int>(16);
  Receiver<int> plain = rx;
  std::optional<int> got;
  std::atomic<bool> returned{false};
  std::thread waiter([&, r = rx]() mutable {
    got = r.recv_backlog(3);
    returned = true;
  });
  EXPECT_FALSE(tx.send(1).has_value());
  EXPECT_FALSE(tx.send(2).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(tx.send(3).has_value());
  waiter.join();
  EXPECT_EQ(got, 1);

  std::thread ended([&, r = rx]() mutable { got = r.recv_backlog(3); });
  tx.reset();
  ended.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(plain.recv(), 2);
  EXPECT_EQ(plain.recv(), 3);
  EXPECT_EQ(plain.recv(), std::nullopt);

  // A backlog in bytes: many light values are not one, a heavy one is.
  auto [btx, brx] = bounded_channel<int>(16);
  returned = false;
  std::thread by_bytes([&, r = brx]() mutable {
    got = r.recv_backlog(1, 100);
    returned = true;
  });
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(btx.send(10 + i, 10).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(btx.send(15, 60).has_value());
  by_bytes.join();
  EXPECT_EQ(got, 10);

  // Bytes joined into the last value make a backlog as well: the waiting receiver wakes for them.
  auto [jtx, jrx] = bounded_channel<int>(16);
  std::thread by_join([&, r = jrx]() mutable { got = r.recv_backlog(1, 100); });
  auto add = [](int& back, int& v) {
    back += v;
    return true;
  };
  EXPECT_FALSE(jtx.send(1, 10).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(jtx.send_or_join(2, 90, add).has_value());
  by_join.join();
  EXPECT_EQ(got, 3);
}

// Once the channel has ended, a segment past the level the open ones reach when what is left
// fills the smaller ones up ends early; the drainer's role goes with it to the open segment
// holding the least, never to a closed one, and the last open segment never leaves.
TEST(WriterSegmentLoadsTest, LargerSegmentsLeaveAndTheDrainerPassesOn) {
  // Open segments 50, 40 and 30 with 20 left: 30 and 40 fill up to 45.
  {
    SegmentLoads even(3);
    even.set(0, 50);
    even.set(1, 40);
    even.set(2, 30);
    EXPECT_FALSE(even.try_leave(1, 40, 20));
    EXPECT_FALSE(even.try_leave(0, 45, 20));
    EXPECT_TRUE(even.try_leave(0, 50, 20));
  }
  SegmentLoads loads(4);
  loads.set(0, 100);
  loads.set(1, 40);
  loads.set(2, 30);
  loads.set(3, 10);
  loads.close(3);
  EXPECT_TRUE(loads.drains(0));
  EXPECT_FALSE(loads.try_leave(2, 30, 20));  // nothing open below it
  EXPECT_FALSE(loads.try_leave(1, 40, 20));  // 30 and 40 fill up to 45
  EXPECT_TRUE(loads.try_leave(0, 100, 20));
  EXPECT_FALSE(loads.drains(0));
  EXPECT_TRUE(loads.drains(2));  // the least open one, not the closed thread 3
  EXPECT_TRUE(loads.try_leave(1, 60, 20));
  EXPECT_TRUE(loads.drains(2));  // a leaving thread that does not drain keeps the role where it is
  EXPECT_FALSE(loads.try_leave(2, 1000, 0));  // the last open one
  EXPECT_TRUE(loads.drains(2));
}

// A thread that leaves the channel, failed or done, counts no more: the others do not leave for
// it, and the drainer's role goes to the open segment holding the least, else to a thread still
// waiting for documents, which then stays to take the rest; never to a thread that is gone.
TEST(WriterSegmentLoadsTest, AThreadThatLeavesCountsNoMore) {
  {
    SegmentLoads loads(2);
    loads.set(0, 100);
    loads.set(1, 50);
    loads.leave(1);  // failed with its segment open
    EXPECT_FALSE(loads.try_leave(0, 100, 20));
    EXPECT_TRUE(loads.drains(0));
  }
  SegmentLoads loads(4);
  loads.set(0, 100);
  loads.set(1, 60);  // 2 and 3 wait for a backlog
  loads.leave(0);
  EXPECT_TRUE(loads.drains(1));
  EXPECT_FALSE(loads.stays_to_drain(3));
  loads.leave(1);
  EXPECT_TRUE(loads.drains(2));
  EXPECT_TRUE(loads.stays_to_drain(2));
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

// The documents an indexing thread is done with wait for the sender to free them, up to a bound;
// past it the thread keeps them (and frees them itself).
TEST(WriterSpentDocumentsTest, KeepsUpToItsBoundUntilTheSenderFrees) {
  auto batch = [] {
    AddBatch b;
    StoredDoc d;
    d.emplace_back(0, OwnedValue(std::string(1000, 'x')));
    const size_t weight = document_weight(d);
    b.push(AddOperation{1, std::move(d)}, weight);
    return b;
  };
  AddBatch probe = batch();
  const size_t one = probe.weight();
  SpentDocuments spent(2 * one);
  for (int i = 0; i < 3; ++i) {
    AddBatch b = batch();
    spent.give(b);
    EXPECT_EQ(b.size(), i < 2 ? 0u : 1u) << i;
  }
  spent.free_all();
  AddBatch after = batch();
  spent.give(after);
  EXPECT_TRUE(after.empty());
}

// A thread done with a commit's channel waits for the commit's other segments, helping with their
// write-outs, but takes the next channel as soon as documents wait in it and no run is left to
// take: the caller writing into the next commit is not held up by the write-out of this one.
TEST(WriterStatusChainTest, NextChannelIsTakenOnceItsDocumentsWait) {
  DeleteQueue q;
  auto [tx, rx] = bounded_channel<AddBatch>(16);
  auto [next_tx, next_rx] = bounded_channel<AddBatch>(16);
  auto s = std::make_shared<IndexWriterStatus>(rx, 2, q.cursor());
  auto next = std::make_shared<IndexWriterStatus>(next_rx, 2, q.cursor());
  StatusChain chain;
  chain.append(s, next);
  s->finish(std::nullopt);
  std::atomic<bool> returned{false};
  std::shared_ptr<IndexWriterStatus> got;
  std::thread waiter([&] {
    got = chain.after(*s);
    returned = true;
  });
  // The other thread of s is still writing its segment, and nothing waits in the next channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned.load());
  AddBatch b;
  b.push(AddOperation{1, {}}, 0);
  EXPECT_FALSE(next_tx.send(std::move(b)).has_value());
  for (int i = 0; i < 2000 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(returned.load());
  // Ends the wait where the thread would wait for the whole of s.
  s->finish(std::nullopt);
  chain.help().update([] {});
  waiter.join();
  EXPECT_EQ(got, next);
}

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

namespace {
using Fields = lumbra::testing::IdBodyNumFields;

StoredDoc doc(const Fields& f, uint64_t n) {
  return {{f.id, OwnedValue("doc" + std::to_string(n))}, {f.body, OwnedValue(std::string("x"))}, {f.num, OwnedValue(n)}};
}

// One committed segment per call (the writer has one indexing thread).
void commit_segment(IndexWriter& w, const Fields& f, const std::vector<uint64_t>& nums) {
  for (uint64_t n : nums) ASSERT_TRUE(w.add_document(doc(f, n)).ok());
  auto c = w.commit();
  ASSERT_TRUE(c.ok()) << c.error().display();
}

std::vector<uint64_t> range(uint64_t from, uint64_t to, uint64_t step = 1) {
  std::vector<uint64_t> out;
  for (uint64_t n = from; n <= to; n += step) out.push_back(n);
  return out;
}

// How many live documents carry each number of `universe`, as a fresh searcher sees them.
std::map<uint64_t, size_t> live(const Index& index, const Fields& f, const std::vector<uint64_t>& universe) {
  std::map<uint64_t, size_t> out;
  auto s = (*index.reader())->searcher();
  for (uint64_t n : universe) {
    auto hits = s->term_docs(Term::from_field_u64(f.num, n));
    if (hits.ok() && !hits->empty()) out[n] = hits->size();
  }
  return out;
}

void erase_all(std::map<uint64_t, size_t>& m, std::initializer_list<uint64_t> nums) {
  for (uint64_t n : nums) m.erase(n);
}

std::vector<uint64_t> universe() { return range(0, 1000); }
}  // namespace

// Narrow, interleaved, sparse and far-apart segments; deletes at each one's smallest and largest
// term, just outside them, in the gaps between them, and beyond every segment, by number and by
// text, in the commit that made them and in later ones, then after the index is reopened.
TEST(WriterDeleteTest, TermDeletesReachExactlyTheSegmentsHoldingTheTerm) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_num_schema(false, false);
  std::map<uint64_t, size_t> expected;
  {
    auto index = Index::create_in_dir(dir.path(), f.schema).value();
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    const std::vector<std::vector<uint64_t>> segments = {
        range(100, 109), range(200, 209), range(300, 318, 2), range(301, 319, 2), {50, 900}, range(400, 409)};
    for (const auto& s : segments) {
      commit_segment(*w, f, s);
      for (uint64_t n : s) expected[n] = 1;
    }
    ASSERT_EQ(index.load_metas()->segments.size(), segments.size());

    for (uint64_t n : {100, 109, 200, 209, 99, 110, 150, 199, 210, 300, 319, 310, 311, 50, 900, 475, 0, 1000, 409})
      w->delete_term(Term::from_field_u64(f.num, n));
    // Text keys order by bytes: "doc1000" lies between "doc100" and "doc101" and holds nothing.
    for (const char* id : {"doc1000", "doc1", "doc405", "doc4099", "doc99", "doc305"})
      w->delete_term(Term::from_field_text(f.id, id));
    // Deleted, then added again before the commit: only the older copy goes.
    w->delete_term(Term::from_field_u64(f.num, 205));
    ASSERT_TRUE(w->add_document(doc(f, 205)).ok());
    ASSERT_TRUE(w->commit().ok());
    erase_all(expected, {100, 109, 200, 209, 300, 319, 310, 311, 50, 900, 409, 405, 305});
    EXPECT_EQ(live(index, f, universe()), expected);

    // A later segment that repeats numbers of older ones; the earlier deletes stay behind it.
    commit_segment(*w, f, {100, 500, 501, 502, 301});
    for (uint64_t n : {100, 500, 501, 502}) expected[n] = 1;
    expected[301] = 2;
    EXPECT_EQ(live(index, f, universe()), expected);

    for (uint64_t n : {301, 502, 101, 999}) w->delete_term(Term::from_field_u64(f.num, n));
    ASSERT_TRUE(w->commit().ok());
    erase_all(expected, {301, 502, 101});
    EXPECT_EQ(live(index, f, universe()), expected);
  }
  // Reopened: the segments' term ranges are learnt anew.
  auto index = Index::open_in_dir(dir.path()).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  for (uint64_t n : {102, 208, 500, 303, 401, 600, 49}) w->delete_term(Term::from_field_u64(f.num, n));
  ASSERT_TRUE(w->commit().ok());
  erase_all(expected, {102, 208, 500, 303, 401});
  EXPECT_EQ(live(index, f, universe()), expected);
  for (uint64_t n : {103, 501, 7}) w->delete_term(Term::from_field_u64(f.num, n));
  ASSERT_TRUE(w->commit().ok());
  erase_all(expected, {103, 501});
  EXPECT_EQ(live(index, f, universe()), expected);
}

// Deletes stamped while a segment is still being filled: an older copy in the same or another
// thread's segment goes, a later copy stays (also when it is the only one), and a term no segment
// holds removes nothing. Merging four at a time, merges of the fresh segments run beside the
// commit that takes them, and both bring the same segment's deletes up to the same stamp.
TEST(WriterDeleteTest, DeletesDueWhileSegmentsAreFilledRemoveOnlyOlderDocuments) {
  for (size_t threads : {1, 4})
    for (size_t merge_at : {0, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, merging at " + std::to_string(merge_at));
      lumbra::testing::TempDir dir;
      Fields f = lumbra::testing::id_body_num_schema(false, false);
      auto index = Index::create_in_dir(dir.path(), f.schema).value();
      auto w = std::move(index.writer_with_num_threads(threads, threads * 20'000'000).value());
      if (merge_at) {
        auto policy = std::make_shared<indexer::LogMergePolicy>();
        policy->min_num_segments = merge_at;
        w->set_merge_policy(policy);
      }
      std::map<uint64_t, size_t> expected;
      // The only deletes stamped among a segment's documents remove older copies.
      for (uint64_t n : range(0, 299)) {
        ASSERT_TRUE(w->add_document(doc(f, n)).ok());
        expected[n] = 1;
        if (n == 150) {
          w->delete_term(Term::from_field_u64(f.num, 5));
          w->delete_term(Term::from_field_text(f.id, "doc6"));
        }
      }
      ASSERT_TRUE(w->commit().ok());
      erase_all(expected, {5, 6});
      EXPECT_EQ(live(index, f, universe()), expected);

      for (uint64_t n : range(200, 299)) w->delete_term(Term::from_field_u64(f.num, n));
      for (uint64_t n : range(200, 299)) ASSERT_TRUE(w->add_document(doc(f, n)).ok());
      w->delete_term(Term::from_field_u64(f.num, 1000));
      w->delete_term(Term::from_field_text(f.id, "doc999"));
      ASSERT_TRUE(w->add_document(doc(f, 999)).ok());
      expected[999] = 1;
      w->delete_term(Term::from_field_u64(f.num, 7));
      ASSERT_TRUE(w->add_document(doc(f, 7)).ok());
      for (uint64_t n : range(300, 399)) {
        ASSERT_TRUE(w->add_document(doc(f, n)).ok());
        expected[n] = 1;
      }
      w->delete_term(Term::from_field_u64(f.num, 345));
      w->delete_term(Term::from_field_u64(f.num, 299));
      ASSERT_TRUE(w->commit().ok());
      erase_all(expected, {345, 299});
      EXPECT_EQ(live(index, f, universe()), expected);
    }
}

// A merged segment spans its sources' ranges: deletes at its ends and inside the gap between
// the sources, after the merge and while one is held.
TEST(WriterDeleteTest, MergedSegmentsTakeDeletesAcrossTheirWholeRange) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_num_schema(false, false);
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  std::map<uint64_t, size_t> expected;
  for (const auto& s : {range(10, 19), range(40, 49), range(70, 79)}) {
    commit_segment(*w, f, s);
    for (uint64_t n : s) expected[n] = 1;
  }
  auto segment_ids = [&] {
    std::vector<SegmentId> ids;
    const IndexMeta meta = index.load_metas().value();
    for (const auto& m : meta.segments) ids.push_back(m.id());
    return ids;
  };
  std::vector<SegmentId> ids = segment_ids();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(w->merge(ids).wait().ok());
  ASSERT_EQ(index.load_metas()->segments.size(), 1u);

  for (uint64_t n : {10, 79, 45, 30, 9, 80}) w->delete_term(Term::from_field_u64(f.num, n));
  ASSERT_TRUE(w->commit().ok());
  erase_all(expected, {10, 79, 45});
  EXPECT_EQ(live(index, f, universe()), expected);

  // Deletes sent while a merge is held reach the merged result, at its ends too.
  commit_segment(*w, f, range(90, 99));
  for (uint64_t n : range(90, 99)) expected[n] = 1;
  ids = segment_ids();
  std::atomic<bool> release{false}, held{false};
  w->set_merge_gate([&] {
    held = true;
    while (!release) std::this_thread::yield();
  });
  auto merging = w->merge(ids);
  while (!held) std::this_thread::yield();
  for (uint64_t n : {11, 99, 60, 100}) w->delete_term(Term::from_field_u64(f.num, n));
  ASSERT_TRUE(w->commit().ok());
  release = true;
  ASSERT_TRUE(std::move(merging).wait().ok());
  w->set_merge_gate(nullptr);
  erase_all(expected, {11, 99});
  EXPECT_EQ(live(index, f, universe()), expected);
  for (uint64_t n : {12, 98}) w->delete_term(Term::from_field_u64(f.num, n));
  ASSERT_TRUE(w->commit().ok());
  erase_all(expected, {12, 98});
  EXPECT_EQ(live(index, f, universe()), expected);
}

namespace {
// Counts the files read through it.
class CountingDirectory final : public lumbra::testing::ForwardingDirectory {
 public:
  explicit CountingDirectory(const Directory& inner, std::shared_ptr<std::atomic<int>> reads = nullptr)
      : ForwardingDirectory(inner), reads_(reads ? std::move(reads) : std::make_shared<std::atomic<int>>(0)) {}
  int reads() const { return reads_->load(); }

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<CountingDirectory>(inner(), reads_); }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const Path& p) const override {
    ++*reads_;
    return ForwardingDirectory::get_file_handle(p);
  }
  Result<FileSlice, OpenReadError> open_read(const Path& p) const override {
    ++*reads_;
    return ForwardingDirectory::open_read(p);
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

DeleteOperation term_delete(const Schema& schema, Opstamp stamp, Term term) {
  auto w = query::TermQuery(term, RecordOption::Basic).weight(query::EnableScoring::disabled(schema));
  return DeleteOperation{stamp, std::shared_ptr<const query::Weight>(std::move(w).value()), std::move(term)};
}

// The index's one segment, committed with a document of each number.
SegmentMeta only_segment(Index& index, const Fields& f, const std::vector<uint64_t>& nums) {
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    commit_segment(*w, f, nums);
  }
  return index.load_metas()->segments.at(0);
}
}  // namespace

// The segment is read only when a due delete may hold one of its terms; the documents removed
// while it was written are written out once, not re-read at every later pass.
TEST(WriterDeleteTest, SegmentsOutsideADeletesTermAreNotOpened) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_num_schema(false, false);
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  const SegmentMeta meta = only_segment(index, f, range(100, 199));
  CountingDirectory counted(index.directory());
  DeleteQueue q;
  SegmentEntry entry{meta, std::nullopt, q.cursor()};
  auto num = [&](uint64_t n) { return Term::from_field_u64(f.num, n); };

  // First pass: the segment is opened once, its range learnt.
  q.push(term_delete(f.schema, 10, num(500)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 10).ok());
  const int first = counted.reads();
  EXPECT_GT(first, 0);
  // Beyond either end, several passes: no read at all.
  for (Opstamp s : {20, 30, 40}) {
    q.push(term_delete(f.schema, s, num(s == 30 ? 99 : 200 + s)));
    ASSERT_TRUE(advance_deletes(counted, f.schema, entry, s).ok());
  }
  EXPECT_EQ(counted.reads(), first);
  EXPECT_EQ(entry.meta.num_deleted_docs(), 0u);
  // At the range's end: read, and removed.
  q.push(term_delete(f.schema, 50, num(199)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 50).ok());
  EXPECT_GT(counted.reads(), first);
  EXPECT_EQ(entry.meta.num_deleted_docs(), 1u);

  // An entry whose writing removed a document: written at the next pass, then left alone.
  BitSet alive = BitSet::full_with_max_value(meta.max_doc());
  alive.remove(0);
  SegmentEntry fresh{meta, std::move(alive), q.cursor()};
  q.push(term_delete(f.schema, 60, num(7)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, fresh, 60).ok());
  EXPECT_EQ(fresh.meta.num_deleted_docs(), 1u);
  const int written = counted.reads();
  q.push(term_delete(f.schema, 70, num(8)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, fresh, 70).ok());
  EXPECT_EQ(counted.reads(), written);
  EXPECT_EQ(fresh.meta.num_deleted_docs(), 1u);

  // Deletes queued together and passed by together, unless one of them has no term to compare
  // or is stamped after the pass's target: those are run, or left for the next pass.
  const int before_block = counted.reads();
  q.push(term_delete(f.schema, 80, num(250)));
  q.push(term_delete(f.schema, 81, num(50)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 81).ok());
  EXPECT_EQ(counted.reads(), before_block);
  q.push(term_delete(f.schema, 82, num(300)));
  DeleteOperation untermed = term_delete(f.schema, 83, num(150));
  untermed.term.reset();
  q.push(std::move(untermed));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 83).ok());
  EXPECT_EQ(entry.meta.num_deleted_docs(), 2u);
  q.push(term_delete(f.schema, 84, num(260)));
  q.push(term_delete(f.schema, 86, num(270)));
  const int before_later = counted.reads();
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 85).ok());
  EXPECT_EQ(counted.reads(), before_later);
  // A merge hands its first source's cursor to its result, which may hold 270: it stops here.
  ASSERT_NE(entry.delete_cursor.get(), nullptr);
  EXPECT_EQ(entry.delete_cursor.get()->opstamp, 86u);
  q.push(term_delete(f.schema, 87, num(151)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 87).ok());
  EXPECT_EQ(entry.meta.num_deleted_docs(), 3u);
  q.push(DeleteOperation{90, std::make_shared<query::AllWeight>(), std::nullopt});
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, 90).ok());
  EXPECT_EQ(entry.meta.num_deleted_docs(), meta.max_doc());
}

// Every added key is held; of keys never added, almost none pass.
TEST(WriterDeleteTest, TermFilterHoldsEveryAddedKeyAndFewOthers) {
  for (uint64_t n : {1ull, 7ull, 1000ull, 50'000ull}) {
    SegmentTermBounds::FieldBounds b;
    b.size_filter(n);
    auto key = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    for (uint64_t i = 0; i < n; ++i) b.add_term(key("/home/user/" + std::to_string(i)));
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(b.may_hold(key("/home/user/" + std::to_string(i)))) << n << " " << i;
    int passed = 0;
    for (uint64_t i = n; i < n + 100'000; ++i) passed += b.may_hold(key("/home/user/" + std::to_string(i)));
    EXPECT_LE(passed, 10) << n;
  }
}

// A term the filter lets by although the segment lacks it is looked up in the terms file alone:
// the rest of the segment stays unread, and a term it holds is still removed.
TEST(WriterDeleteTest, FilterFalsePositivesReadOnlyTheTermsFile) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_num_schema(false, false);
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  const SegmentMeta meta = only_segment(index, f, range(100, 299));
  CountingDirectory counted(index.directory());
  DeleteQueue q;
  SegmentEntry entry{meta, std::nullopt, q.cursor()};
  auto id = [&](const std::string& s) { return Term::from_field_text(f.id, s); };
  Opstamp s = 1;
  q.push(term_delete(f.schema, s, id("doc150-")));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, s).ok());
  const auto bounds = entry.term_bounds->get(f.id);
  ASSERT_TRUE(bounds && !bounds->term_bits.empty());
  // Between doc150 and doc151, so inside the range; absent, but passed by the filter.
  std::optional<std::string> passed;
  for (int i = 0; i < 10'000'000 && !passed; ++i) {
    const std::string k = "doc150-" + std::to_string(i);
    if (bounds->may_hold(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()))) passed = k;
  }
  ASSERT_TRUE(passed);
  int before = counted.reads();
  q.push(term_delete(f.schema, ++s, id(*passed)));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, s).ok());
  EXPECT_EQ(counted.reads(), before + 1);
  EXPECT_EQ(entry.meta.num_deleted_docs(), 0u);
  before = counted.reads();
  q.push(term_delete(f.schema, ++s, id(*passed)));
  q.push(term_delete(f.schema, ++s, id("doc150")));
  ASSERT_TRUE(advance_deletes(counted, f.schema, entry, s).ok());
  EXPECT_GT(counted.reads(), before + 1);
  EXPECT_EQ(entry.meta.num_deleted_docs(), 1u);
}

// Deletes whose terms fall inside a segment's range but that it does not hold leave it unread,
// whether its bounds were learnt by a pass or handed over without a filter by the writer.
TEST(WriterDeleteTest, AbsentTermsInsideTheRangeDoNotOpenTheSegment) {
  lumbra::testing::TempDir dir;
  Fields f = lumbra::testing::id_body_num_schema(false, false);
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  const SegmentMeta meta = only_segment(index, f, range(100, 298, 2));
  auto num = [&](uint64_t n) { return Term::from_field_u64(f.num, n); };
  for (bool from_writer : {false, true}) {
    SCOPED_TRACE(from_writer);
    CountingDirectory counted(index.directory());
    DeleteQueue q;
    SegmentEntry entry{meta, std::nullopt, q.cursor()};
    if (from_writer) {
      SegmentTermBounds::FieldBounds b;
      b.state = SegmentTermBounds::FieldBounds::State::Range;
      const Term lo = num(100), hi = num(298);
      b.min.assign(lo.serialized_value_bytes().begin(), lo.serialized_value_bytes().end());
      b.max.assign(hi.serialized_value_bytes().begin(), hi.serialized_value_bytes().end());
      entry.term_bounds->set(f.num, std::move(b));
    }
    // The first pass reads the segment (and learns its terms), removing nothing. Each round
    // stamps its own deletes, so that their delete files differ.
    Opstamp s = from_writer ? 1000 : 1;
    q.push(term_delete(f.schema, s, num(101)));
    auto r = advance_deletes(counted, f.schema, entry, s);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const int first = counted.reads();
    EXPECT_GT(first, 0);
    for (uint64_t n = 103; n < 298; n += 2) q.push(term_delete(f.schema, ++s, num(n)));
    ASSERT_TRUE(advance_deletes(counted, f.schema, entry, s).ok());
    EXPECT_EQ(counted.reads(), first);
    EXPECT_EQ(entry.meta.num_deleted_docs(), 0u);
    // A held term among absent ones: read, and only it removed.
    q.push(term_delete(f.schema, ++s, num(297)));
    q.push(term_delete(f.schema, ++s, num(200)));
    r = advance_deletes(counted, f.schema, entry, s);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_GT(counted.reads(), first);
    EXPECT_EQ(entry.meta.num_deleted_docs(), 1u);
  }
}
