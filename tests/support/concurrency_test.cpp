/*
 * Runs the support namespace's threading primitives on real threads and checks what they report
 * when a value arrives, a wait times out, or the other side closes or cancels. Where a test needs
 * another thread to be waiting first, it polls a count of waiters or sleepers if there is one, and
 * otherwise sleeps briefly. Waits meant to time out last a few milliseconds, while limits of
 * seconds are ceilings for waits that should end early. Results that a thread writes to plain
 * locals are read after its join, which makes them visible to the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unistd.h>
#include <thread>

#include "support/cancel.h"
#include "support/channel.h"
#include "support/clock.h"
#include "support/oneshot.h"
#include "support/runtime.h"
#include "support/thread.h"
#include "support/watch.h"

namespace ts = tessaro_lib::support;
using namespace std::chrono_literals;

TEST(Threads, OsNamesAreShortenedConsistently) {
  struct C {
    const char* full;
    const char* os;
  };
  // A name that is too long keeps 7 bytes from each end around a "~", 15 in all, so numbered
  // threads such as 12 and 13 stay distinct. The cut falls between characters: the last name has
  // 3-byte characters, so two fit on each side, giving 13 bytes.
  const C cases[] = {
      {"file-state-work", "file-state-work"},
      {"file-state-worker", "file-st~-worker"},
      {"managed-library-manual-12", "managed~nual-12"},
      {"managed-library-manual-13", "managed~nual-13"},
      {"扫描线程-名字很长", "扫描~很长"},
  };
  for (const C& c : cases) {
    EXPECT_EQ(ts::thread::os_thread_name(c.full), c.os) << c.full;
    EXPECT_LE(ts::thread::os_thread_name(c.full).size(), ts::thread::kOsNameMax);
  }
}

TEST(Threads, SpawnKeepsFullName) {
  std::string seen, os, tid;
  auto t = ts::thread::spawn("managed-library-persisted-scoped-42", [&] {
    // These calls report on the calling thread, so they have to run inside the spawned one.
    seen = ts::thread::current_thread_name().value_or("");
    tid = ts::thread::current_thread_id();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(seen, "managed-library-persisted-scoped-42");
  EXPECT_EQ(os, "managed~oped-42");
  // This holds on the main thread, whose id on Linux equals the process id.
  EXPECT_EQ(ts::thread::current_thread_id(), std::to_string(::getpid()));
  EXPECT_NE(tid, ts::thread::current_thread_id());
  EXPECT_EQ(ts::thread::current_thread_name().value_or(""), "main");
}

TEST(Channel, BoundedBlocksAndDisconnects) {
  auto [tx, rx] = ts::chan::bounded<int>(1);
  EXPECT_EQ(tx.try_send(1), ts::chan::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), ts::chan::SendStatus::Full);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), ts::chan::RecvStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.try_recv(v), ts::chan::RecvStatus::Empty);
  EXPECT_EQ(rx.recv_timeout(v, 5ms), ts::chan::RecvStatus::Timeout);

  // A blocked sender resumes when the receiver makes room.
  tx.send(10);
  // The thread owns a copy of the sender, which is gone after the join, so the later reset drops
  // the last one. The slot already holds 10, so 11 cannot get in first.
  std::thread producer([tx2 = tx]() mutable { tx2.send(11); });
  EXPECT_EQ(rx.recv(), 10);
  EXPECT_EQ(rx.recv(), 11);
  producer.join();

  // Queued values are drained before the receiver sees the disconnect of the last sender.
  tx.send(12);
  tx.reset();
  EXPECT_EQ(rx.recv(), 12);
  // With the queue empty and no sender left, recv returns nothing instead of blocking, and a timed
  // receive says Disconnected where it said Timeout before.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_timeout(v, 5ms), ts::chan::RecvStatus::Disconnected);
}

TEST(Channel, ManyProducersAndReceiverDrop) {
  auto [tx, rx] = ts::chan::unbounded<int>();
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p)
    ps.emplace_back([p, s = tx]() mutable {
      // The ranges do not overlap (producer 3 sends 3000 to 3249), so 1000 distinct values mean
      // that none was lost.
      for (int k = 0; k < 250; ++k) s.send(p * 1000 + k);
    });
  // The receive loop ends once every sender is gone. Without this reset the test's own sender
  // would keep it waiting forever.
  tx.reset();
  std::set<int> got;
  while (auto v = rx.recv()) got.insert(*v);
  for (auto& t : ps) t.join();
  EXPECT_EQ(got.size(), 1000u);

  auto [tx2, rx2] = ts::chan::bounded<int>(1);
  tx2.send(1);
  std::thread blocked([s = tx2]() mutable { EXPECT_EQ(s.send(2), ts::chan::SendStatus::Disconnected); });
  // Gives the thread time to block on the full slot.
  std::this_thread::sleep_for(5ms);
  rx2.reset();  // wakes the blocked sender
  blocked.join();
  EXPECT_EQ(tx2.try_send(3), ts::chan::SendStatus::Disconnected);
}

TEST(Oneshot, ReplyTimeoutAndClose) {
  auto [tx, rx] = ts::oneshot::channel<std::string>();
  std::string out;
  EXPECT_EQ(rx.try_recv(out), ts::oneshot::Status::Empty);
  EXPECT_EQ(rx.recv_timeout(out, 2ms), ts::oneshot::Status::Timeout);
  std::thread t([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("done")); });
  EXPECT_EQ(rx.recv(), "done");
  t.join();
  // The value has been taken and no second one can come, so the state is Closed and not Empty.
  EXPECT_EQ(rx.try_recv(out), ts::oneshot::Status::Closed);

  // Destroying a sender that never sent wakes the receiver with nothing.
  auto [tx2, rx2] = ts::oneshot::channel<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rx2.recv(), std::nullopt);

  auto [tx3, rx3] = ts::oneshot::channel<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

TEST(Watch, VersionsAndWaiters) {
  ts::Watch<int> w(0);
  EXPECT_EQ(w.version(), 0u);
  std::thread waiter([&] {
    auto r = w.wait_changed(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 5);
    EXPECT_EQ(r->second, 1u);
  });
  while (w.waiters() == 0) std::this_thread::yield();
  // The waiter is registered by now, so this set has to wake it. It returns the new version, 1.
  EXPECT_EQ(w.set(5), 1u);
  waiter.join();
  // A modify whose function returns false leaves the version alone. The next one returns true and
  // moves it from 1 to 2, with the value going from 5 to 6.
  EXPECT_FALSE(w.modify([](int& v) { return v == 0; }));
  EXPECT_TRUE(w.modify([](int& v) { return ++v > 0; }));
  EXPECT_EQ(w.get_versioned(), std::make_pair(6, std::uint64_t{2}));
  EXPECT_FALSE(w.wait_changed_for(2, 2ms).has_value());
  w.close();
  // Version 2 is the current one, so after the close there is nothing to wait for.
  EXPECT_FALSE(w.wait_changed(2).has_value());
  EXPECT_TRUE(w.wait_changed(1).has_value());  // already past: returns at once
}

TEST(Watch, WaitUntilValueSeesTheValueNotJustAChange) {
  ts::Watch<int> w(0);
  std::thread writer([&] {
    while (w.waiters() == 0) std::this_thread::yield();
    // Writing starts once the waiter is registered, so it should wake, find 1 unfit and go on
    // waiting for 7.
    w.set(1);  // a change that does not satisfy the wait
    w.set(7);
  });
  EXPECT_TRUE(w.wait_until_value([](int v) { return v == 7; }, std::chrono::seconds(30)));
  writer.join();
  EXPECT_TRUE(w.wait_until_value([](int v) { return v == 7; }, 0ms));  // already true
  EXPECT_FALSE(w.wait_until_value([](int v) { return v == 8; }, 2ms));
  w.close();
  EXPECT_FALSE(w.wait_until_value([](int v) { return v == 8; }, std::chrono::seconds(30)));  // closed: at once
}

TEST(Cancellation, ChildrenCallbacksAndWaits) {
  ts::CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  int calls = 0;
  child.on_cancel([&] { ++calls; });
  EXPECT_FALSE(child.wait_for(1ms));

  auto own = parent.child();
  // Cancelling goes down to children, not up to the parent.
  own.cancel();
  EXPECT_FALSE(parent.is_cancelled());

  std::thread t([&] { parent.cancel(); });
  grandchild.wait();
  // The wait on the grandchild alone does not show that the child's callback has finished. The
  // join does, and it makes the plain counter readable here.
  t.join();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(calls, 1);
  parent.cancel();
  EXPECT_EQ(calls, 1);
  child.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Clock, ManualClockDrivesSleepers) {
  ts::ManualClock clock(ts::Clock::WallTime(std::chrono::milliseconds(5'000)));
  EXPECT_EQ(clock.unix_time_ms(), 5000);
  EXPECT_EQ(clock.unix_time_secs(), 5);
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  // The sleeper's deadline has to be set before time moves. If the 9s came first, the sleep would
  // end at 19s and the join below would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(9s);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 10s);
  // Advancing moves the wall time too: 5000 ms plus 10 s is 15000.
  EXPECT_EQ(clock.unix_time_ms(), 15000);
  // A wall time before the epoch reads as 0, not as a negative number.
  clock.set_wall(ts::Clock::WallTime(std::chrono::milliseconds(-1)));
  EXPECT_EQ(clock.unix_time_ms(), 0);
  EXPECT_GT(ts::Clock::real()->unix_time_ms(), 1'600'000'000'000);
}

// A pause ends at its deadline, or early at a stop: the real clock at the stop itself, a manual
// clock at its next advance.
TEST(Clock, APauseEndsAtItsDeadlineOrAtTheStop) {
  ts::ManualClock manual;
  ts::CancellationToken never;
  // -1 means still pausing, 0 that the deadline was reached and 1 that the stop ended the pause.
  std::atomic<int> outcome{-1};
  std::thread full([&] { outcome = manual.pause_for(2s, never) ? 1 : 0; });
  ASSERT_TRUE(manual.wait_for_sleepers(1, 5s));
  manual.advance(1s);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(outcome, -1);
  manual.advance(1s);
  full.join();
  EXPECT_EQ(outcome, 0);

  ts::CancellationToken stop;
  std::thread stopped([&] { outcome = manual.pause_for(10s, stop) ? 1 : 0; });
  ASSERT_TRUE(manual.wait_for_sleepers(1, 5s));
  stop.cancel();
  // The outcome still holds 0 from the first pause, so the loop looks for 1. It keeps advancing
  // because the cancel alone does not wake a pause on a manual clock.
  while (outcome != 1) {
    manual.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  stopped.join();

  ts::CancellationToken real_stop;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    real_stop.cancel();
  });
  EXPECT_TRUE(ts::Clock::real()->pause_for(30s, real_stop));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(ts::Clock::real()->pause_for(1ms, never));
}

TEST(Runtime, TasksBlockingWorkAndTimers) {
  ts::Runtime rt(ts::Runtime::Options{2, 2, "rt"});
  auto r = rt.submit([] { return ts::thread::current_thread_name().value_or(""); });
  auto name = r.recv();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("rt-worker-", 0), 0u) << *name;
  auto b = rt.submit_blocking([] { return 41 + 1; });
  EXPECT_EQ(b.recv(), 42);

  // A throwing task does not take its pool thread down.
  rt.spawn([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(rt.submit([] { return 1; }).recv(), 1);

  auto [tx, rx] = ts::chan::unbounded<int>();
  auto fired = rt.run_after(1ms, [s = tx]() mutable { s.send(1); });
  auto stopped = rt.run_after(10s, [s = tx]() mutable { s.send(2); });
  // The first cancel removes the pending timer and says so; the second finds nothing to cancel. A
  // timer that has fired answers the same way below.
  EXPECT_TRUE(stopped.cancel());
  EXPECT_FALSE(stopped.cancel());
  int v = 0;
  EXPECT_EQ(rx.recv_timeout(v, 5s), ts::chan::RecvStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(fired.active());
  EXPECT_FALSE(fired.cancel());

  rt.shutdown();
  auto after = rt.submit([] { return 1; });
  EXPECT_EQ(after.recv(), std::nullopt);  // refused work closes its reply
  EXPECT_FALSE(rt.run_after(1ms, [] {}).active());
}

TEST(Runtime, BlockingPoolRunsItsThreadsAtOnceAndReusesTheOneIdleLast) {
  ts::Runtime rt(ts::Runtime::Options{1, 3, "rt"});
  // Three tasks hold all three threads at once; a fourth waits in the queue until one ends.
  std::mutex mu;
  std::condition_variable cv;
  // Both this count and the release flag are guarded by mu. One condition variable serves both
  // directions, hence notify_all.
  int running = 0;
  bool release = false;
  std::vector<ts::oneshot::Receiver<bool>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(rt.submit_blocking([&] {
      std::unique_lock lk(mu);
      ++running;
      cv.notify_all();
      // Waiting gives up the mutex, so the other tasks can enter and be counted. The result is
      // false if the 10s pass without a release, which the check on the held replies would catch.
      return cv.wait_for(lk, 10s, [&] { return release; });
    }));
  std::atomic<bool> fourth_ran{false};
  // The exchange returns the old value, so a reply of false means the flag was still unset when
  // this task ran.
  auto fourth = rt.submit_blocking([&] { return fourth_ran.exchange(true); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running == 3; }));
  }
  // Leaves time for a fourth task that started too early to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fourth_ran.load());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& h : held) EXPECT_EQ(h.recv(), true);
  EXPECT_EQ(fourth.recv(), false);
  // A throwing task leaves its thread in the pool.
  rt.spawn_blocking([] { throw std::runtime_error("boom"); });
  // Calls one after another land on the same warm thread, not on each thread in turn. The pause
  // lets the thread go back to idle after its answer, as it has before a caller's next call.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    auto id = rt.submit_blocking([] { return std::this_thread::get_id(); }).recv();
    ASSERT_TRUE(id.has_value());
    threads.insert(*id);
  }
  // The pool has three threads, so a single id over ten calls shows reuse and not rotation.
  EXPECT_EQ(threads.size(), 1u);
}
