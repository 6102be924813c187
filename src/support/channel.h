// Multi-producer channels, bounded or unbounded. The channel disconnects when its last sender
// or its last receiver is dropped: receivers drain what is queued and then see Disconnected;
// senders see Disconnected at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaro_lib::support::chan {

// Full comes only from try_send(); send() waits instead.
enum class SendStatus { Ok, Full, Disconnected };
// Empty comes only from try_recv(), Timeout only from recv_timeout().
enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

namespace detail {
// Shared by the handles of one channel; `mu` guards the queue and both counts.
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable can_recv;
  std::condition_variable can_send;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  // Starts at 1 for the handle that bounded() or unbounded() builds through the explicit
  // constructor, which does not count itself. Further handles must come from copying, or the count
  // falls short.
  std::size_t senders = 1;
  std::size_t receivers = 1;
  // With capacity 2, true from the second queued value until one is popped.
  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard<std::mutex> g(s_->mu);
      ++s_->senders;
    }
  }
  // The count stays put: `o` is left empty, so its destructor drops nothing.
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  // `o` arrives copied or moved, already counted. After the swap it holds the old channel and
  // drops it on return, which may disconnect that channel.
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while a bounded channel is full.
  SendStatus send(T v) {
    if (!s_) return SendStatus::Disconnected;
    std::unique_lock<std::mutex> g(s_->mu);
    // The last receiver's reset() wakes this too, so a sender blocked on a full channel ends with
    // Disconnected instead of waiting forever.
    s_->can_send.wait(g, [&] { return s_->receivers == 0 || !s_->full(); });
    if (s_->receivers == 0) return SendStatus::Disconnected;
    s_->queue.push_back(std::move(v));
    // Unlocked first so that the woken receiver does not run into a mutex still held here.
    g.unlock();
    s_->can_recv.notify_one();
    return SendStatus::Ok;
  }
  // Never waits for room. `v` is taken by value, so on Full or Disconnected whatever was moved in
  // is destroyed with the call.
  SendStatus try_send(T v) {
    if (!s_) return SendStatus::Disconnected;
    std::unique_lock<std::mutex> g(s_->mu);
    if (s_->receivers == 0) return SendStatus::Disconnected;
    if (s_->full()) return SendStatus::Full;
    s_->queue.push_back(std::move(v));
    g.unlock();
    s_->can_recv.notify_one();
    return SendStatus::Ok;
  }
  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->receivers == 0;
  }
  // Drops this handle now (as its destructor would).
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      last = --s_->senders == 0;
    }
    // No more values will come, and every blocked receiver has to learn it, so one wake-up is not
    // enough.
    if (last) s_->can_recv.notify_all();
    // Last, because the notify above still goes through `s_`, and this may free the state.
    s_.reset();
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  // Copies compete for values: each one queued goes to a single receiver, not to all.
  Receiver(const Receiver& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard<std::mutex> g(s_->mu);
      ++s_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks for the next value; nullopt once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock<std::mutex> g(s_->mu);
    s_->can_recv.wait(g, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(g);
  }
  RecvStatus try_recv(T& out) {
    if (!s_) return RecvStatus::Disconnected;
    std::unique_lock<std::mutex> g(s_->mu);
    // The queue is checked before the senders, so values left behind still come out: with two
    // queued and no sender, two calls give Ok and the third Disconnected.
    if (s_->queue.empty()) return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    out = std::move(*pop(g));
    return RecvStatus::Ok;
  }
  template <class Rep, class Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return RecvStatus::Disconnected;
    std::unique_lock<std::mutex> g(s_->mu);
    if (!s_->can_recv.wait_for(g, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; }))
      return RecvStatus::Timeout;
    // The wait ended without a value, so the last sender is gone.
    if (s_->queue.empty()) return RecvStatus::Disconnected;
    out = std::move(*pop(g));
    return RecvStatus::Ok;
  }
  // A snapshot: other threads may change the queue as soon as the lock is released.
  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->queue.size();
  }
  // Can be true while values are still queued, so it does not mean that there is nothing left to
  // receive.
  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->senders == 0;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      last = --s_->receivers == 0;
      if (last) s_->queue.clear();  // nobody will read these
    }
    if (last) s_->can_send.notify_all();
    s_.reset();
  }

 private:
  // Needs `g` locked, and unlocks it when it returns a value, so callers must not touch the shared
  // state afterwards. The value is moved out before pop_front() destroys its slot.
  std::optional<T> pop(std::unique_lock<std::mutex>& g) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    g.unlock();
    // One slot came free, so one blocked sender is enough.
    s_->can_send.notify_one();
    return v;
  }
  std::shared_ptr<detail::State<T>> s_;
};

// A channel holding at most `capacity` values (a capacity of 0 is taken as 1: there is no
// rendezvous channel here).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  // Capacity stays 0, so full() is never true and send() never waits for room.
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tessaro_lib::support::chan
