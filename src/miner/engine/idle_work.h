// What the full-text daemon runs when it has nothing to index: the knowledge step at most every
// 300 s (auto_mining_enabled) and the re-index pass at most every 10 s (auto_reindex_enabled),
// each on a thread of its own and never twice at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "scanner/indexer/daemon.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}

namespace tessaro_lib::miner::engine {

class KnowledgeIdleWork final : public scanner::indexer::IdleWork,
                                public std::enable_shared_from_this<KnowledgeIdleWork> {
 public:
  explicit KnowledgeIdleWork(std::shared_ptr<fts_engine::FtsEngineHandle> engine) : engine_(std::move(engine)) {}
  void on_idle() override;
  void stop() override;

 private:
  struct Slot {
    std::atomic<bool> running{false};
    std::optional<std::chrono::steady_clock::time_point> last_start;
  };
  // Starts `body` on a thread when the slot is free and its interval has passed.
  template <class Body>
  void start(Slot& slot, std::chrono::seconds interval, const char* name, Body body);
  std::shared_ptr<fts_engine::FtsEngineHandle> engine_;
  std::mutex mu_;
  std::condition_variable done_;
  bool stopping_ = false;  // under mu_
  int running_ = 0;        // threads started and not yet returned, under mu_
  Slot miner_, reindex_;
};

}  // namespace tessaro_lib::miner::engine
