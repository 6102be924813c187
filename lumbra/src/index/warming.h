// Warmers prepare per-segment state for each new searcher before it is published, and are told
// which searcher generations are still alive so that they can drop the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lumbra/src/common/error.h"
#include "lumbra/src/index/searcher_generation.h"

namespace lumbra::index {

class Searcher;

// The owner keeps its warmers; readers only hold weak references.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual LResult<void> warm(const std::shared_ptr<const Searcher>& searcher) = 0;
  // May throw; the failure is logged and the next pass runs normally.
  virtual void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live_generations) = 0;
};

class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  static std::shared_ptr<WarmingState> create(uint64_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                                              std::shared_ptr<GenerationInventory> inventory);

  // Runs every live warmer on the searcher; with several warmers and threads, on a pool of
  // "lumbra-warm-N" threads. The first failure is returned.
  LResult<void> warm_new_searcher_generation(const std::shared_ptr<const Searcher>& searcher);

  // One pass of the warmer garbage collection (the "lumbra-warm-gc" thread runs it every second).
  void gc_pass();

  bool gc_thread_started() const;
  std::set<uint64_t> warmed_generation_ids() const;
  size_t num_registered_warmers() const;

 private:
  WarmingState(uint64_t threads, std::vector<std::weak_ptr<Warmer>> warmers, std::shared_ptr<GenerationInventory> inv)
      : num_warming_threads_(threads), warmers_(std::move(warmers)), inventory_(std::move(inv)) {}
  std::vector<std::shared_ptr<Warmer>> prune_locked();
  LResult<void> start_gc_thread_locked();

  mutable std::mutex mu_;
  uint64_t num_warming_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  bool gc_thread_started_ = false;
  std::set<uint64_t> warmed_generation_ids_;
  std::shared_ptr<GenerationInventory> inventory_;
};

}  // namespace lumbra::index
