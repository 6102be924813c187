// A watch cell: the latest value, a version that grows with every change, and waiters that
// block until the version moves past the one they saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaro_lib::support {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  // Stores a new value and wakes every waiter. Returns the new version.
  std::uint64_t set(T v) {
    std::uint64_t ver;
    {
      std::lock_guard<std::mutex> g(mu_);
      value_ = std::move(v);
      ver = ++version_;
    }
    cv_.notify_all();
    return ver;
  }
  // Changes the value in place (under the cell's lock); bumps the version when `f` returns true.
  template <class F>
  bool modify(F&& f) {
    bool changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      changed = f(value_);
      if (changed) ++version_;
    }
    if (changed) cv_.notify_all();
    return changed;
  }
  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard<std::mutex> g(mu_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard<std::mutex> g(mu_);
    return version_;
  }
  // Blocks until the version differs from `seen` or the cell is closed; nullopt when closed.
  std::optional<std::pair<T, std::uint64_t>> wait_changed(std::uint64_t seen) {
    std::unique_lock<std::mutex> g(mu_);
    ++waiters_;
    cv_.wait(g, [&] { return version_ != seen || closed_; });
    --waiters_;
    if (version_ == seen) return std::nullopt;
    return std::make_pair(value_, version_);
  }
  // Same with a time-out; nullopt on time-out or close.
  template <class Rep, class Period>
  std::optional<std::pair<T, std::uint64_t>> wait_changed_for(std::uint64_t seen,
                                                              std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> g(mu_);
    ++waiters_;
    cv_.wait_for(g, timeout, [&] { return version_ != seen || closed_; });
    --waiters_;
    if (version_ == seen) return std::nullopt;
    return std::make_pair(value_, version_);
  }
  // Blocks until `pred(value)` holds, the time-out passes or the cell is closed; whether it held.
  template <class Pred, class Rep, class Period>
  bool wait_until_value(Pred pred, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> g(mu_);
    ++waiters_;
    cv_.wait_for(g, timeout, [&] { return pred(value_) || closed_; });
    --waiters_;
    return pred(value_);
  }
  // Wakes all waiters for good; later waits return at once.
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool is_closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  int waiters() const {
    std::lock_guard<std::mutex> g(mu_);
    return waiters_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  T value_;
  std::uint64_t version_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
};

}  // namespace tessaro_lib::support
