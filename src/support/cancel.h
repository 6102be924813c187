// Cancellation tokens. Copies share one state; a child is cancelled with its parent (and may be
// cancelled on its own without touching the parent).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaro_lib::support {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Blocks up to `timeout`; true when cancelled (at once or during the wait).
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;
  // Runs `f` once on cancellation (at once, on this thread, when already cancelled).
  void on_cancel(std::function<void()> f) const;
  CancellationToken child() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace tessaro_lib::support
