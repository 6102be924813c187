// One-shot reply: one value from one sender to one receiver. A sender dropped without sending
// closes the receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaro_lib::support::oneshot {

// Empty comes only from try_recv and Timeout only from recv_timeout. Closed means no value is
// there and none will come.
enum class Status { Ok, Empty, Timeout, Closed };

namespace detail {
// Owned jointly by both ends; mu guards the other members. sender_gone means no further value can
// arrive, so it is also set after a successful send.
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// A null s_ marks a finished sender: default-constructed, moved from, or already used. send() then
// returns false and is_closed() returns true.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      // The old channel is closed before it is replaced, otherwise its receiver could wait
      // forever.
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T v) {
    if (!s_) return false;
    bool delivered;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      delivered = !s_->receiver_gone;
      // The value and sender_gone change under one lock, so a receiver cannot see the sender gone
      // and miss a value that was delivered.
      if (delivered) s_->value = std::move(v);
      s_->sender_gone = true;
    }
    // Notifying after the unlock spares the woken receiver a wait on mu. s_ is released only
    // afterwards, because it keeps cv alive during the call.
    s_->cv.notify_all();
    s_.reset();
    return delivered;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the value; nullopt when the sender went away without sending.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock<std::mutex> g(s_->mu);
    // The predicate also covers a value sent before the wait began, and spurious wakeups.
    s_->cv.wait(g, [&] { return s_->value.has_value() || s_->sender_gone; });
    return take();
  }
  template <class Rep, class Period>
  Status recv_timeout(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return Status::Closed;
    std::unique_lock<std::mutex> g(s_->mu);
    // out is written only on Ok; after Timeout the receiver stays usable and can wait again.
    if (!s_->cv.wait_for(g, timeout, [&] { return s_->value.has_value() || s_->sender_gone; }))
      return Status::Timeout;
    auto v = take();
    if (!v) return Status::Closed;
    out = std::move(*v);
    return Status::Ok;
  }
  Status try_recv(T& out) {
    if (!s_) return Status::Closed;
    std::unique_lock<std::mutex> g(s_->mu);
    // A value still waiting is handed out even though sender_gone is already set by then.
    if (!s_->value && !s_->sender_gone) return Status::Empty;
    auto v = take();
    if (!v) return Status::Closed;
    out = std::move(*v);
    return Status::Ok;
  }

 private:
  // The caller must hold mu. Moving from an optional leaves it engaged, so without the reset a
  // second receive would return a moved-from value.
  std::optional<T> take() {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    s_->sender_gone = true;  // a second receive sees Closed
    return v;
  }
  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      // From here send() returns false. Nothing is notified, since a sender never waits on cv.
      s_->receiver_gone = true;
    }
    s_.reset();
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  // Each end holds its own reference, so the state lives until the later of the two lets go.
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tessaro_lib::support::oneshot
