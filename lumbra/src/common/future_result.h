// The receiving side of a one-shot result produced by another thread. A producer that goes away
// without sending wakes the waiter, who gets SystemError with the producer's failure text.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumbra/src/common/error.h"

namespace lumbra {

namespace detail {
template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LResult<T>> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class FutureSender {
 public:
  explicit FutureSender(std::shared_ptr<detail::OneShot<T>> s) : s_(std::move(s)) {}
  FutureSender(FutureSender&&) = default;
  FutureSender& operator=(FutureSender&&) = default;
  FutureSender(const FutureSender&) = delete;
  ~FutureSender() { drop(); }
  void send(LResult<T> r) {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->value.emplace(std::move(r));
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::OneShot<T>> s_;
};

template <class T>
class FutureResult {
 public:
  static FutureResult failed(LumbraError e) {
    FutureResult f;
    f.failed_.emplace(std::move(e));
    return f;
  }
  // The result and the producer's sending end.
  static std::pair<FutureResult, FutureSender<T>> create(std::string failure_text) {
    auto s = std::make_shared<detail::OneShot<T>>();
    FutureResult f;
    f.s_ = s;
    f.failure_text_ = std::move(failure_text);
    return {std::move(f), FutureSender<T>(s)};
  }

  // True once wait() would return at once.
  bool ready() const {
    if (failed_) return true;
    std::lock_guard lk(s_->mu);
    return s_->sender_gone;
  }

  LResult<T> wait() && {
    if (failed_) return fail(std::move(*failed_));
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->sender_gone; });
    if (s_->value) return std::move(*s_->value);
    return fail(LumbraError::system_error(failure_text_));
  }

 private:
  FutureResult() = default;
  std::optional<LumbraError> failed_;
  std::shared_ptr<detail::OneShot<T>> s_;
  std::string failure_text_;
};

}  // namespace lumbra
