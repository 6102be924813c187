/*
 * Exercises the hand-off of one index commit to a thread of its own. A launch moves the batch into
 * a slot and takes a permit shared by the whole process; the thread runs the body it was given,
 * and reaping polls the slot for the outcome. The tests follow a normal commit, a failed spawn, a
 * start withdrawn before its thread took it, and the error codes for misuse. Since the permit
 * outlives any single slot, each test has to bring its slots back to idle, or launches in later
 * tests would be refused.
 */
#include "scanner/indexer/commit_slot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "panic/panic.h"

namespace {

namespace ix = tessaro_lib::scanner::indexer;
namespace q = tessaro_lib::fts_queue;
using Clock = std::chrono::steady_clock;

// The claim id follows from the file id: entry(7) carries claim "c7" for file 7 at attempt 1.
q::FtsCommitEntry entry(int64_t file_id) { return q::DeleteCommit{q::TaskClaim{"c" + std::to_string(file_id), file_id, 1}}; }

ix::PendingCommitBatch batch_of(std::vector<int64_t> ids, std::optional<Clock::time_point> timer) {
  ix::PendingCommitBatch b;
  // Each entry counts as 10 bytes, so a batch of two reports 20.
  for (auto id : ids) b.push(entry(id), false, 0, 10);
  // Set after the pushes, so the batch carries exactly the caller's timer, or none.
  b.timer_started_at = timer;
  return b;
}

std::vector<int64_t> ids_of(const ix::PendingCommitBatch& b) {
  std::vector<int64_t> out;
  for (const auto& e : b.entries) out.push_back(q::entry_claim(e).file_id);
  return out;
}

ix::CommitRequest request(std::string reason = "idle_flush") {
  return ix::CommitRequest{std::move(reason), ix::next_commit_id(), 0, 0, false};
}

// Reaps until the slot is idle; the outcome reported on the way, if any.
std::optional<ix::CommitOutcome> reap_until_idle(ix::CommitSlot& slot) {
  std::optional<ix::CommitOutcome> out;
  // Bounded at 500 looks 2 ms apart, so a commit that never ends fails the idle check below
  // instead of hanging the suite.
  for (int i = 0; i < 500 && !slot.idle(); ++i) {
    auto r = ix::reap_commit_slot(slot);
    EXPECT_TRUE(r.ok()) << r.error();
    if (r.ok() && *r) out = *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(slot.idle());
  return out;
}

// A spawner whose threads wait at a gate before they run their body.
struct GatedSpawner {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  ix::ThreadSpawner fn() {
    // The thread keeps a pointer to this object, so the gate must outlive every thread it spawned.
    return [this](std::string, std::function<void()> body) -> tessaro_lib::support::Result<std::thread> {
      return std::thread([this, body = std::move(body)] {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return open; });
        // Unlocked before the body runs; otherwise a long body would block release() and the other
        // threads at the gate.
        lk.unlock();
        body();
      });
    };
  }
  void release() {
    {
      // The flag changes under the mutex, so a thread that has just found it false cannot miss the
      // notification.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST(CommitSlot, ACommitRunsOnceAndItsOutcomeIsReportedOnce) {
  ix::CommitSlot slot;
  ix::CommitWindow window{3, 30, Clock::now() - std::chrono::seconds(9)};
  auto batch = batch_of({1, 2, 3}, Clock::now());
  std::vector<int64_t> seen;
  std::string reason, role;
  // The body writes these locals from the commit thread; the test reads them only after reaping
  // has found the slot idle.
  ASSERT_TRUE(ix::launch_commit_thread(slot, batch, window, request("final_batch"), [&](ix::CommitStart& s) {
                seen = ids_of(s.batch);
                reason = s.request.reason;
                role = tessaro_lib::panic::supervisor_owner().value_or("");
                EXPECT_TRUE(ix::commit_permit_held());
                return ix::CommitOutcome{true, 3};
              }).ok());
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(batch.timer_started_at);
  EXPECT_EQ(window.docs, 0u);  // the window restarts with the launch
  auto out = reap_until_idle(slot);
  ASSERT_TRUE(out);
  // The batch's claims wait in the slot for the daemon to drop their leases, once.
  EXPECT_EQ(slot.take_claims().size(), 3u);
  EXPECT_TRUE(slot.take_claims().empty());
  EXPECT_EQ(out->debug_text(), "Committed { docs: 3 }");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(reason, "final_batch");
  EXPECT_EQ(role, "fts_commit");  // the panic hook's tag of the commit thread
  EXPECT_FALSE(ix::commit_permit_held());
  auto again = ix::reap_commit_slot(slot);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(CommitSlot, ASpawnFailureGivesTheBatchBackWhole) {
  ix::CommitSlot slot;
  // A timer four seconds old, so that a batch given back with a fresh timer would be told apart
  // from one given back unchanged.
  const auto timer = Clock::now() - std::chrono::seconds(4);
  ix::CommitWindow window{2, 20, Clock::now()};
  auto batch = batch_of({7, 8}, timer);
  bool ran = false;
  auto st = ix::launch_commit_thread(
      slot, batch, window, request(),
      [&](ix::CommitStart&) {
        ran = true;
        return ix::CommitOutcome{true, 0};
      },
      {}, [](std::string, std::function<void()>) -> tessaro_lib::support::Result<std::thread> {
        return tessaro_lib::support::err("Resource temporarily unavailable");
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "FTS_COMMIT_THREAD_SPAWN_FAILED|Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(slot.idle());
  EXPECT_FALSE(ix::commit_permit_held());
  EXPECT_EQ(ids_of(batch), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(batch.timer_started_at, timer);
  EXPECT_EQ(batch.bytes, 20u);
  EXPECT_EQ(window.docs, 2u);  // kept for the next launch
  // Reaping an idle slot succeeds only while no permit is live, so this also shows that the failed
  // launch returned its permit.
  EXPECT_TRUE(ix::reap_commit_slot(slot).ok());
}

TEST(CommitSlot, TheDrainTakesBackAStartNoThreadTookYet) {
  ix::CommitSlot slot;
  GatedSpawner gate;
  const auto early = Clock::now() - std::chrono::seconds(8);
  ix::CommitWindow window;
  auto batch = batch_of({1, 2}, early);
  bool ran = false;
  ASSERT_TRUE(ix::launch_commit_thread(
                  slot, batch, window, request(),
                  [&](ix::CommitStart&) {
                    ran = true;
                    return ix::CommitOutcome{true, 2};
                  },
                  {}, gate.fn())
                  .ok());
  // Results that reached the batch since the launch stay first.
  batch = batch_of({5}, Clock::now());
  ix::reclaim_for_drain(slot, batch);
  EXPECT_EQ(ids_of(batch), (std::vector<int64_t>{5, 1, 2}));
  // Of the two timers the older one wins, so the merged batch keeps the age of its longest-waiting
  // results.
  EXPECT_EQ(batch.timer_started_at, early);
  // The permit is free already, although the thread is still waiting at the gate.
  EXPECT_FALSE(ix::commit_permit_held());
  // The cancelled thread can end only after the gate opens, so this has to come before reaping to
  // idle.
  gate.release();
  EXPECT_FALSE(reap_until_idle(slot));  // cancelled before takeover: nothing to report
  EXPECT_FALSE(ran);
}

TEST(CommitSlot, BrokenInvariantsAreAnsweredWithTheirCodes) {
  // One permit for the process: a second slot can neither launch nor look idle meanwhile.
  ix::CommitSlot a, b;
  GatedSpawner gate;
  ix::CommitWindow window;
  auto batch = batch_of({1}, std::nullopt);
  ASSERT_TRUE(ix::launch_commit_thread(
                  a, batch, window, request(), [](ix::CommitStart&) { return ix::CommitOutcome{true, 1}; }, {},
                  gate.fn())
                  .ok());
  auto other = batch_of({2}, std::nullopt);
  EXPECT_EQ(ix::launch_commit_thread(b, other, window, request(), [](ix::CommitStart&) { return ix::CommitOutcome{}; })
                .error(),
            "FTS_COMMIT_PERMIT_UNAVAILABLE_WHILE_SLOT_IDLE");
  EXPECT_EQ(ix::reap_commit_slot(b).error(), "FTS_COMMIT_SLOT_IDLE_WITH_LIVE_PERMIT");
  // Here the permit is taken as well, but the busy slot is the error reported.
  EXPECT_EQ(ix::launch_commit_thread(a, other, window, request(), [](ix::CommitStart&) { return ix::CommitOutcome{}; })
                .error(),
            "FTS_COMMIT_SLOT_NOT_IDLE");
  gate.release();
  // The first commit must be finished and its permit returned before slot a can launch again
  // below.
  reap_until_idle(a);

  // A commit that panics is reported at the reap, and its start no longer holds the permit.
  batch = batch_of({3}, std::nullopt);
  // Fixed here rather than inside request(), because the expected error text contains the id.
  const auto id = ix::next_commit_id() + 1;
  ASSERT_TRUE(ix::launch_commit_thread(a, batch, window, ix::CommitRequest{"idle_flush", id, 0, 0, false},
                                       [](ix::CommitStart&) -> ix::CommitOutcome { throw std::runtime_error("boom"); })
                  .ok());
  // Starts as a success with no outcome, so the test fails if no reap ever reports the panic.
  tessaro_lib::support::Result<std::optional<ix::CommitOutcome>> r = std::optional<ix::CommitOutcome>();
  // Written out because reap_until_idle expects every reap to succeed. The failing reap also
  // leaves the slot idle, which ends the loop with its error still in r.
  for (int i = 0; i < 500 && !a.idle(); ++i) {
    r = ix::reap_commit_slot(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FTS_COMMIT_THREAD_PANICKED|state=Running { commit_id: " + std::to_string(id) + " }");
  EXPECT_TRUE(a.idle());
  EXPECT_FALSE(ix::commit_permit_held());
}
