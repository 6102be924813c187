/*
 * Runs registered warmers on a new searcher and, from a detached background thread, tells them
 * which generations remain. warm_new_searcher_generation drops expired warmers, starts that thread
 * on first need and records the generation id; gc_pass later compares the recorded ids with the
 * inventory. One mutex guards both paths and stays locked while warmers run, so a warmer must not
 * call back into this state's locking methods.
 */
#include "lumbra/src/index/warming.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"
#include "lumbra/src/core/executor.h"
#include "lumbra/src/index/index.h"

namespace lumbra::index {

namespace {
constexpr const char* kTarget = "lumbra::reader::warming";

std::string describe(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return std::string("\"") + e.what() + "\"";
  } catch (...) {
    return "Any { .. }";
  }
}

// A warmer that throws is reported like one that failed, so a pool thread never dies from it.
LResult<bool> run_warm(Warmer& w, const std::shared_ptr<const Searcher>& searcher) {
  try {
    LUMBRA_TRY(w.warm(searcher));
    return true;
  } catch (...) {
    return fail(LumbraError::internal("Warmer failed: " + describe(std::current_exception())));
  }
}
}  // namespace

std::shared_ptr<WarmingState> WarmingState::create(uint64_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                                   std::shared_ptr<GenerationInventory> inventory) {
  return std::shared_ptr<WarmingState>(new WarmingState(num_warming_threads, std::move(warmers), std::move(inventory)));
}

// The caller must hold mu_. The returned shared pointers keep the live warmers from being
// destroyed while in use, and expired entries leave warmers_ for good.
std::vector<std::shared_ptr<Warmer>> WarmingState::prune_locked() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& w : warmers_) {
    if (auto s = w.lock()) {
      kept.push_back(s);
      live.push_back(std::move(s));
    }
  }
  warmers_ = std::move(kept);
  return live;
}

LResult<void> WarmingState::start_gc_thread_locked() {
  // A weak pointer lets the state be destroyed while the thread sleeps; the loop then ends at its
  // next wake-up, when lock() yields null.
  std::weak_ptr<WarmingState> weak = weak_from_this();
  try {
    std::thread t([weak] {
      set_current_thread_name("lumbra-warm-gc");
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto state = weak.lock();
        // The reader is gone: nothing can be warmed or collected any more.
        if (!state) return;
        try {
          state->gc_pass();
        } catch (...) {
          log::error(kTarget, "Panic in Warmer GC " + describe(std::current_exception()));
        }
      }
    });
    t.detach();
  } catch (const std::system_error&) {
    return fail(LumbraError::system_error("Failed to spawn warmer GC thread"));
  }
  // Set only after a successful start, so a failed one is tried again at the next warming.
  gc_thread_started_ = true;
  return {};
}

LResult<void> WarmingState::warm_new_searcher_generation(const std::shared_ptr<const Searcher>& searcher) {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Warmer>> live = prune_locked();
  if (live.empty()) return {};
  if (!gc_thread_started_) LUMBRA_TRY(start_gc_thread_locked());
  // Recorded before the warmers run, so a generation whose warming fails partway still triggers a
  // collection once it leaves the inventory.
  warmed_generation_ids_.insert(searcher->generation().generation_id());
  // With 4 threads and 2 live warmers k is 2; at 0 or 1 the warmers run on the calling thread and
  // stop at the first failure.
  const uint64_t k = std::min<uint64_t>(num_warming_threads_, live.size());
  if (k <= 1) {
    for (auto& w : live) LUMBRA_TRY(run_warm(*w, searcher));
    return {};
  }
  // A pool for this run only; its threads end with it.
  LUMBRA_TRY_ASSIGN(core::Executor pool, core::Executor::multi_thread(k, "lumbra-warm-"));
  LUMBRA_TRY(pool.map<bool>([&](const std::shared_ptr<Warmer>& w) { return run_warm(*w, searcher); }, live));
  return {};
}

void WarmingState::gc_pass() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> live = inventory_->list();
  std::set<uint64_t> live_ids;
  for (const auto& g : live) live_ids.insert(g->generation_id());
  bool all_alive = true;
  // With warmed ids {1, 2} and live ids {2, 3}, 1 is missing and the warmers are called; if no
  // warmed id is missing, the pass ends early.
  for (uint64_t id : warmed_generation_ids_) all_alive = all_alive && live_ids.count(id) > 0;
  if (all_alive) return;
  for (auto& w : prune_locked()) w->garbage_collect(live);
  // Replaced last: when a warmer throws, the old ids remain and the next pass tries again.
  warmed_generation_ids_ = std::move(live_ids);
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lk(mu_);
  return gc_thread_started_;
}

std::set<uint64_t> WarmingState::warmed_generation_ids() const {
  std::lock_guard lk(mu_);
  return warmed_generation_ids_;
}

size_t WarmingState::num_registered_warmers() const {
  std::lock_guard lk(mu_);
  return warmers_.size();
}

}  // namespace lumbra::index
