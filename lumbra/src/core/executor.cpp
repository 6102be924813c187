#include "lumbra/src/core/executor.h"

#include <chrono>
#include <system_error>

#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"

namespace lumbra::core {

namespace {
// Searches take microseconds: a thread about to sleep first watches this long for work, since a
// futex wake-up costs more than that. It yields between looks, so that on fewer cores than threads
// it does not hold the core the thread it waits for needs.
constexpr auto kSpin = std::chrono::microseconds(50);

template <class Ready>
bool spin_until(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  return ready();
}

// The pool a thread was detached from because its last owner went away in one of its tasks: that
// thread must not look at the freed pool again.
thread_local const ThreadPool* tl_dead = nullptr;
}  // namespace

LResult<std::shared_ptr<ThreadPool>> ThreadPool::create(size_t threads, const std::string& prefix) {
  std::shared_ptr<ThreadPool> pool(new ThreadPool());
  try {
    for (size_t i = 0; i < threads; ++i) {
      std::string name = prefix + std::to_string(i);
      pool->threads_.emplace_back([p = pool.get(), name] {
        set_current_thread_name(name);
        p->work();
      });
    }
  } catch (const std::system_error& e) {
    // The threads already started end with the pool.
    return fail(LumbraError::system_error(e.what()));
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    // The last owner may be one of the pool's own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      tl_dead = this;
    } else {
      t.join();
    }
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Under the lock: the task may drop the pool's last owner as soon as a worker takes it.
    cv_.notify_one();
  }
}

void ThreadPool::submit_all(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mu_);
    const size_t before = queue_.size();
    try {
      for (auto& t : tasks) queue_.push_back(std::move(t));
    } catch (...) {
      queue_.resize(before);
      throw;
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    cv_.notify_one();
  }
}

bool ThreadPool::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  task();
  return true;
}

void ThreadPool::work() {
  for (;;) {
    spin_until([&] { return queued_.load(std::memory_order_relaxed) > 0; });
    std::function<void()> task;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      more = !queue_.empty();
    }
    if (more) cv_.notify_one();
    task();
    // Its captures may hold the pool's last owner.
    task = nullptr;
    if (tl_dead == this) return;
  }
}

void TaskScope::spawn_all(size_t n, const std::function<void(size_t)>& body) {
  if (n == 0) return;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([this, b = &body, i] {
      try {
        (*b)(i);
      } catch (...) {
        // A task that ends abnormally leaves its result unsent; the map reports it.
      }
      finished();
    });
  }
  {
    std::lock_guard lock(mu_);
    pending_.store(pending_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  try {
    pool_.submit_all(std::move(tasks));
  } catch (...) {
    // None of them was queued: nothing will count them down.
    std::lock_guard lock(mu_);
    pending_.store(pending_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    throw;
  }
}

void TaskScope::finished() {
  std::lock_guard lock(mu_);
  const size_t left = pending_.load(std::memory_order_relaxed) - 1;
  pending_.store(left, std::memory_order_relaxed);
  if (left == 0) cv_.notify_all();
}

void TaskScope::wait() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (pending_ == 0) return;
    }
    if (pool_.run_one()) continue;
    // The last tasks are running elsewhere: watch them end before sleeping on it.
    if (spin_until([&] { return pending_.load() == 0; })) {
      // Their thread may still be in finished(), holding the lock this scope is about to lose.
      std::lock_guard lock(mu_);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    return;
  }
}

void log_unsent_search_task(const std::string& send_error) {
  log::error("lumbra::core::executor",
             "Failed to send search task. It probably means all search threads have panicked. " + send_error);
}

}  // namespace lumbra::core
