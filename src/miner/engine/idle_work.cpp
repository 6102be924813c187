/*
 * Runs background knowledge passes on detached threads whenever the caller reports idleness. Each
 * pass goes through one shared gate that checks its slot and counts it in `running_`. Shutdown
 * closes that gate, then waits a bounded time for the count to reach zero.
 */
#include "miner/engine/idle_work.h"

#include "config/config.h"
#include "fts_engine/engine.h"
#include "miner/engine/runner.h"
#include "miner/reindex/reindex.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::miner::engine {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::indexer";
constexpr std::uint64_t kReindexBudget = 500;
}  // namespace

template <class Body>
void KnowledgeIdleWork::start(Slot& slot, std::chrono::seconds interval, const char* name, Body body) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(mu_);
    // The interval counts from the previous start, not its end: with 300 s, a pass lasting 400 s
    // blocks the call at 300 s, and the first call after it ends may start another.
    if (stopping_ || slot.running.load() || (slot.last_start && now - *slot.last_start < interval)) return;
    slot.running = true;
    slot.last_start = now;
    ++running_;
  }
  // `slot` is a member captured by reference, so the captured `self` must keep the object alive
  // until the thread finishes.
  auto st = support::thread::spawn_detached(name, [self = shared_from_this(), &slot, body = std::move(body)] {
    body();
    slot.running = false;
    std::lock_guard<std::mutex> g(self->mu_);
    if (--self->running_ == 0) self->done_.notify_all();
  });
  if (!st.ok()) {
    // Undoes the claim, or `stop` would wait for a thread that never ran; `last_start` stays, so
    // the retry waits out the interval.
    slot.running = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      --running_;
    }
    VX_WARN(kTarget, "[FTS] Failed to start {}: {}", name, st.error());
  }
}

void KnowledgeIdleWork::stop() {
  std::unique_lock<std::mutex> g(mu_);
  // Set under the same mutex `start` checks, so `running_` can only fall during the wait.
  stopping_ = true;
  // A mining pass commits in short transactions; one still running after this is cut by the exit.
  if (!done_.wait_for(g, std::chrono::seconds(10), [this] { return running_ == 0; }))
    VX_WARN(kTarget, "[MINER] Knowledge work still running at exit");
}

void KnowledgeIdleWork::on_idle() {
  const auto knowledge = config::current_config().knowledge;
  if (knowledge.auto_mining_enabled)
    start(miner_, std::chrono::seconds(300), "knowledge-miner", [] {
      if (auto r = run_incremental(); !r.ok()) VX_ERROR(kTarget, "[MINER] Auto-miner execution failed: {}", r.error());
    });
  if (knowledge.auto_reindex_enabled)
    start(reindex_, std::chrono::seconds(10), "knowledge-reindex", [engine = engine_] {
      auto r = reindex::process_tasks(engine && engine->ready() ? engine.get() : nullptr, kReindexBudget);
      if (!r.ok()) VX_ERROR(kTarget, "[REINDEX] Auto-queue outdated files failed: {}", r.error());
      else if (*r > 0) VX_DEBUG(kTarget, "[REINDEX] Queued {} outdated files for re-indexing", *r);
    });
}

}  // namespace tessaro_lib::miner::engine
