// Recent sources a test fills: the cold scan answers `uses`, and `push` hands a change to a
// running watch.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/recent_sources.h"

namespace tessaro_lib::platform::fake {

// Runs a watch as a blocking loop over a queue: push adds a change and wakes the loop, which calls
// back on the watching thread in push order until stop.
class FakeRecentSources final : public RecentSources {
 public:
  support::Result<std::vector<RecentUse>> cold_scan() override {
    std::lock_guard<std::mutex> g(mu_);
    if (!error.empty()) return support::err(error);
    return uses;
  }
  support::Status watch(const std::function<void(std::vector<RecentUse>)>& changed) override {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stopped_ || !pending_.empty(); });
      // Tested before the queue, so changes still pending at a stop are not handed over. The flag
      // stays set, and a later watch returns at once.
      if (stopped_) return {};
      auto next = std::move(pending_.front());
      pending_.pop_front();
      // Released around the callback, which may then call push or stop without deadlocking on mu_.
      g.unlock();
      changed(std::move(next));
      g.lock();
    }
  }
  void stop() override {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void push(std::vector<RecentUse> change) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(std::move(change));
    cv_.notify_all();
  }
  std::vector<RecentUse> uses;
  std::string error;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<RecentUse>> pending_;
  bool stopped_ = false;
};

}  // namespace tessaro_lib::platform::fake
