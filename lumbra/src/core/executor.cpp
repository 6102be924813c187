#include "lumbra/src/core/executor.h"

#include <system_error>

#include "lumbra/src/common/log.h"
#include "lumbra/src/common/thread_name.h"

namespace lumbra::core {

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
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool ThreadPool::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void TaskScope::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  pool_.submit([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task that ends abnormally leaves its result unsent; the map reports it.
    }
    finished();
  });
}

void TaskScope::finished() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

void TaskScope::wait() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (pending_ == 0) return;
    }
    if (pool_.run_one()) continue;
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
