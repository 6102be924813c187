#include "support/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::support {

namespace {
constexpr const char* kTarget = "tessaro_lib::support::runtime";

// A task must not take its pool thread down with it: what it throws is logged. False when it threw.
template <class F>
bool run_guarded(F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    VX_ERROR(kTarget, "task failed: {}", e.what());
  } catch (...) {
    VX_ERROR(kTarget, "task failed");
  }
  return false;
}

class Pool {
 public:
  Pool(std::size_t threads, const std::string& name)
      : ctx_(std::make_shared<asio::io_context>()), guard_(asio::make_work_guard(*ctx_)) {
    if (threads == 0) threads = 1;
    for (std::size_t k = 0; k < threads; ++k) {
      auto t = thread::spawn(name + "-" + std::to_string(k + 1), [this] { run(); });
      if (t.ok()) {
        threads_.push_back(std::move(t).value());
      } else {
        VX_ERROR(kTarget, "{}", t.error());
      }
    }
  }
  ~Pool() { stop(); }
  asio::io_context& ctx() { return *ctx_; }
  std::weak_ptr<asio::io_context> weak_ctx() { return ctx_; }
  void stop() {
    guard_.reset();
    ctx_->stop();
    for (auto& t : threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
    threads_.clear();
  }

 private:
  void run() {
    while (!run_guarded([this] { ctx_->run(); })) {
    }
  }
  std::shared_ptr<asio::io_context> ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};
// The blocking pool hands a task to the thread that went idle last: calls that come one after
// another (a search per keystroke, a page after a page) run on a thread whose caches and
// allocator arena are still warm, where waking the longest-idle thread moved every call to
// another thread and core. Tasks beyond the thread count queue in order.
class IdleFirstPool {
 public:
  IdleFirstPool(std::size_t threads, const std::string& name) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) workers_.push_back(std::make_unique<Worker>());
    for (std::size_t k = 0; k < threads; ++k) {
      Worker* w = workers_[k].get();
      auto t = thread::spawn(name + "-" + std::to_string(k + 1), [this, w] { run(*w); });
      if (t.ok()) {
        w->thread = std::move(t).value();
      } else {
        VX_ERROR(kTarget, "{}", t.error());
      }
    }
  }
  ~IdleFirstPool() { stop(); }

  void post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (idle_.empty()) {
      queue_.push_back(std::move(task));
      return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->cv.notify_one();
  }

  // Queued and handed-over tasks that have not started are dropped; running ones are waited for.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      queue_.clear();
      for (auto& w : workers_) {
        w->task = nullptr;
        w->cv.notify_one();
      }
    }
    for (auto& w : workers_)
      if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
      else if (w->thread.joinable()) w->thread.detach();
  }

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
    std::thread thread;
  };

  void run(Worker& w) {
    std::unique_lock lk(mu_);
    for (;;) {
      std::function<void()> task;
      if (w.task) {
        task = std::move(w.task);
        w.task = nullptr;
      } else if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopped_) {
        return;
      } else {
        idle_.push_back(&w);
        w.cv.wait(lk, [&] { return w.task || stopped_; });
        continue;
      }
      if (stopped_) return;
      lk.unlock();
      run_guarded(task);
      task = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;  // the thread that went idle last is at the back
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopped_ = false;
};
}  // namespace

// The timer itself is owned by its wait handler and only touched on the pool's threads (asio
// timers are not thread-safe); the handle keeps a flag and a weak reference.
struct Runtime::TimerHandle::State {
  std::mutex mu;
  bool done = false;  // fired or cancelled
  std::weak_ptr<asio::steady_timer> timer;
  std::weak_ptr<asio::io_context> ctx;
};

bool Runtime::TimerHandle::cancel() {
  if (!s_) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->done) return false;
  s_->done = true;
  if (auto ctx = s_->ctx.lock()) {
    // Wake the pending wait now so the handler (and the timer) go away promptly.
    asio::post(*ctx, [weak = s_->timer] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  return true;
}

bool Runtime::TimerHandle::active() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> g(s_->mu);
  return !s_->done;
}

struct Runtime::Impl {
  Impl(const Options& o) : tasks(o.workers, o.name + "-worker"), blocking(o.blocking_threads, o.name + "-blocking") {}
  Pool tasks;
  IdleFirstPool blocking;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  if (impl_->stopped) return;
  asio::post(impl_->tasks.ctx(), std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  if (impl_->stopped) return;
  impl_->blocking.post(std::move(task));
}

Runtime::TimerHandle Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  TimerHandle h;
  h.s_ = std::make_shared<TimerHandle::State>();
  if (impl_->stopped) {
    h.s_->done = true;
    return h;
  }
  auto state = h.s_;
  auto timer = std::make_shared<asio::steady_timer>(impl_->tasks.ctx(), delay);
  {
    std::lock_guard<std::mutex> g(state->mu);
    state->timer = timer;
    state->ctx = impl_->tasks.weak_ctx();
  }
  timer->async_wait([state, timer, task = std::move(task)](const std::error_code& ec) {
    {
      std::lock_guard<std::mutex> lk(state->mu);
      state->ctx.reset();
      if (ec || state->done) return;
      state->done = true;
    }
    task();
  });
  return h;
}

void Runtime::shutdown() {
  if (impl_->stopped.exchange(true)) return;
  impl_->tasks.stop();
  impl_->blocking.stop();
}

}  // namespace tessaro_lib::support
