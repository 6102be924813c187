// Bounded multi-producer, multi-consumer channel. It ends for receivers once every sender is gone
// and the queue is drained; sending fails once every receiver is gone (a blocked sender wakes up).
// Besides its count of values it may bound the bytes they hold, as the sender weighs them: a
// value waits while the queue holds others and it would go past the bound, so one value larger
// than the bound still passes, alone.
// A receiver that took a value counts as busy until it comes back to the channel, for another
// value, to pause or to leave. A value sent while no more are queued than receivers are busy wakes
// none: a busy one takes it when it comes back, and one that pauses or leaves instead wakes a
// sleeper for it. A
// sender feeding receivers faster than itself otherwise woke one, on another core, for every
// value, and lost a third of its time to the wake-ups.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumbra::index {

namespace detail {
template <class T>
struct ChannelState {
  ChannelState(size_t cap, size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}
  bool has_room(size_t weight) const {
    if (queue.size() >= capacity) return false;
    return queue.empty() || byte_capacity == 0 || bytes + weight <= byte_capacity;
  }
  T pop() {
    T v = std::move(queue.front().first);
    bytes -= queue.front().second;
    queue.pop_front();
    return v;
  }
  std::mutex mu;
  std::condition_variable not_empty, not_full, backlog;
  std::deque<std::pair<T, size_t>> queue;
  // Backlogs (values, bytes) that receivers in recv_backlog wait for, one entry per waiter.
  std::vector<std::pair<size_t, size_t>> wanted;
  size_t capacity;
  size_t byte_capacity;  // 0: no bound on bytes
  size_t bytes = 0;
  size_t blocked = 0;  // senders waiting for room
  size_t busy = 0;     // receivers holding a value taken, not yet back
  size_t senders = 0;
  size_t receivers = 0;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full. Gives the value back when no receiver is left.
  std::optional<T> send(T value, size_t weight = 0) {
    return send_or_join(std::move(value), weight, [](T&, T&) { return false; });
  }
  // As send, but the newest value still queued may take this one in: `join(back, value)` moves
  // it into back and says so. A receiver was woken for back already, so none is woken again: a
  // stream that outruns its receivers goes in fewer, larger values.
  template <class Join>
  std::optional<T> send_or_join(T value, size_t weight, Join join) {
    if (!s_) return value;
    std::unique_lock lk(s_->mu);
    if (!s_->has_room(weight) && s_->receivers != 0) {
      // A channel full of bytes is a backlog, however few values it holds: receivers waiting for
      // a longer queue take this as theirs too, so large documents still spread over the threads.
      ++s_->blocked;
      s_->backlog.notify_all();
      s_->not_full.wait(lk, [&] { return s_->has_room(weight) || s_->receivers == 0; });
      --s_->blocked;
    }
    if (s_->receivers == 0) return value;
    const bool joined = !s_->queue.empty() && join(s_->queue.back().first, value);
    if (joined) {
      s_->queue.back().second += weight;
    } else {
      s_->queue.emplace_back(std::move(value), weight);
    }
    s_->bytes += weight;
    // Joined bytes can make a backlog too.
    bool backlog = false;
    for (const auto& [n, b] : s_->wanted) backlog = backlog || (s_->queue.size() >= n && s_->bytes >= b);
    // A woken receiver is owed only for what the busy ones will not take.
    const bool wake = !joined && s_->queue.size() > s_->busy;
    lk.unlock();
    if (wake) s_->not_empty.notify_one();
    if (backlog) s_->backlog.notify_all();
    return std::nullopt;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) {
      s_->not_empty.notify_all();
      s_->backlog.notify_all();
    }
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  // A copy starts idle.
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), busy_(std::exchange(o.busy_, false)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(busy_, o.busy_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until a value arrives; none once the channel has ended.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    // Back: what is queued is this receiver's to take, if any.
    settle();
    s_->not_empty.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T v = take();
    lk.unlock();
    // Freed bytes may let several waiting senders through.
    s_->not_full.notify_all();
    return v;
  }
  // As recv, but waits until at least `min` values holding `min_bytes` queue up (or a sender waits
  // for room), and ends with none when the channel ends with less: that is left to the plain
  // receivers.
  std::optional<T> recv_backlog(size_t min, size_t min_bytes = 0) {
    if (!s_) return std::nullopt;
    min = std::max<size_t>(min, 1);
    std::unique_lock lk(s_->mu);
    auto ready = [&] {
      return (s_->queue.size() >= min && s_->bytes >= min_bytes) || (s_->blocked > 0 && !s_->queue.empty());
    };
    // It may wait long here: a value left for it while it was busy goes to a plain receiver.
    if (settle()) s_->not_empty.notify_one();
    const std::pair<size_t, size_t> want{min, min_bytes};
    s_->wanted.push_back(want);
    s_->backlog.wait(lk, [&] { return ready() || s_->senders == 0; });
    s_->wanted.erase(std::find(s_->wanted.begin(), s_->wanted.end(), want));
    if (!ready()) return std::nullopt;
    T v = take();
    lk.unlock();
    s_->not_full.notify_all();
    return v;
  }
  // This receiver takes nothing for a while: what is queued is not left for it meanwhile.
  void pause() {
    if (!s_) return;
    bool owed;
    {
      std::lock_guard lk(s_->mu);
      owed = settle();
    }
    if (owed) s_->not_empty.notify_one();
  }
  // Whether a value waits to be taken.
  bool has_queued() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return !s_->queue.empty();
  }
  // The bytes still queued once every sender is gone; none while one is left.
  std::optional<size_t> bytes_left_if_ended() const {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mu);
    if (s_->senders != 0) return std::nullopt;
    return s_->bytes;
  }
  void reset() {
    if (!s_) return;
    pause();
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->receivers == 0;
    }
    if (last) s_->not_full.notify_all();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  // Under the lock: the value taken makes this receiver busy.
  T take() {
    if (!busy_) ++s_->busy;
    busy_ = true;
    return s_->pop();
  }
  // Under the lock: this receiver is back and no longer busy. Says whether values are queued that
  // the receivers still busy will not take: a sleeping receiver is then owed a wake-up.
  bool settle() {
    if (busy_) --s_->busy;
    busy_ = false;
    return s_->queue.size() > s_->busy;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
  bool busy_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity, size_t byte_capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, byte_capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lumbra::index
