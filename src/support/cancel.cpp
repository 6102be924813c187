/*
 * Cancelling flips a flag once under the state's mutex, wakes the waiters, then runs the stored
 * callbacks and moves on to the children, depth first. Registering takes the same mutex, so a
 * callback or child is either stored before the flag flips and picked up by that cancel, or finds
 * the flag set and is dealt with on the spot.
 */
#include "support/cancel.h"

namespace tessaro_lib::support {

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::function<void()>> callbacks;
  // Weak, so a parent does not keep alive a child whose tokens are all gone; cancelling skips
  // expired entries.
  std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Taken out under the lock but run after it: a callback may use this same token, whose methods
    // lock the non-recursive mutex.
    callbacks.swap(s->callbacks);
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& f : callbacks) f();
  for (auto& w : children)
    if (auto c = w.lock()) cancel_state(c);
}

void CancellationToken::cancel() const { cancel_state(s_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(s_->mu);
  return s_->cv.wait_for(g, timeout, [&] { return s_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock<std::mutex> g(s_->mu);
  s_->cv.wait(g, [&] { return s_->cancelled; });
}

void CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->cancelled) {
      s_->callbacks.push_back(std::move(f));
      return;
    }
  }
  f();
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->cancelled) {
      s_->children.push_back(c);
      return CancellationToken(c);
    }
  }
  // No lock needed: no other thread can see `c` yet.
  c->cancelled = true;
  return CancellationToken(c);
}

}  // namespace tessaro_lib::support
