/*
 * Runs queued closures on a fixed set of threads and passes their exceptions to a callback. spawn
 * appends to one queue under mu_ and wakes a worker; run pops from the front and counts the task
 * in running_, which wait_idle reads together with the queue. The destructor goes through shutdown
 * so that workers are joined before the members they use disappear.
 */
#include "lumbra/src/index/task_pool.h"

#include <exception>

#include "lumbra/src/common/thread_name.h"

namespace lumbra::index {

TaskPool::TaskPool(size_t threads, std::function<std::string(size_t)> name_of, FailureHandler on_failure)
    : on_failure_(std::move(on_failure)) {
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i, name = name_of(i)] { run(i, name); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process, so threads already started are joined here.
    shutdown(true);
    throw;
  }
}

TaskPool::~TaskPool() { shutdown(true); }

bool TaskPool::spawn(Task task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool TaskPool::idle() const {
  std::lock_guard lk(mu_);
  return queue_.empty() && running_ == 0;
}

void TaskPool::wait_idle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

void TaskPool::shutdown(bool drop_queued) {
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (drop_queued) dropped.swap(queue_);
  }
  cv_.notify_all();
  // Dropping a task outside the lock: its captured senders wake their waiters.
  dropped.clear();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
  {
    std::lock_guard lk(mu_);
    // A pool with zero threads has nobody to drain the queue, so what is left is discarded here.
    dropped.swap(queue_);
  }
  dropped.clear();
  idle_cv_.notify_all();
}

void TaskPool::run(size_t, const std::string& name) {
  set_current_thread_name(name);
  for (;;) {
    Task task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue at this point implies stopping_, so tasks still queued run before the
      // thread exits.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      task();
    } catch (const std::exception& e) {
      if (on_failure_) on_failure_(e.what());
    } catch (...) {
      if (on_failure_) on_failure_("");
    }
    // Frees the task's captures before running_ drops, so wait_idle returns only after they are
    // gone.
    task = nullptr;
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    idle_cv_.notify_all();
  }
}

}  // namespace lumbra::index
