// The frame of a full-text extraction worker thread: while the body runs the thread's panic
// context is "fts_worker"; when it ends, normally or by unwinding, the previous context comes
// back and then the full-text daemon is woken, so it notices the worker's end at once.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "panic/panic.h"

namespace tessaro_lib::panic {

inline constexpr std::string_view kFtsWorkerContext = "fts_worker";

class FtsWorkerExitGuard {
 public:
  // `wake_daemon` is the daemon's work notification (notify_fts_work of the indexer).
  explicit FtsWorkerExitGuard(std::function<void()> wake_daemon)
      : wake_(std::move(wake_daemon)), scope_(std::in_place, std::string(kFtsWorkerContext)) {}
  ~FtsWorkerExitGuard() {
    scope_.reset();
    if (wake_) wake_();
  }
  FtsWorkerExitGuard(const FtsWorkerExitGuard&) = delete;
  FtsWorkerExitGuard& operator=(const FtsWorkerExitGuard&) = delete;

 private:
  std::function<void()> wake_;
  std::optional<SupervisorScope> scope_;
};

// Runs a worker body inside the frame and passes its result (or exception) through.
template <class Body>
decltype(auto) run_fts_worker_body(Body&& body, std::function<void()> wake_daemon) {
  FtsWorkerExitGuard guard(std::move(wake_daemon));
  return std::forward<Body>(body)();
}

}  // namespace tessaro_lib::panic
