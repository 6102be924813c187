// Runs one task per item, on the calling thread or on a shared pool of named threads; results in item order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumbra/src/common/error.h"

namespace lumbra::core {

// A fixed set of worker threads, named prefix + index, taking tasks from one queue.
class ThreadPool {
 public:
  // SystemError with the thread library's text when a thread cannot be started.
  static LResult<std::shared_ptr<ThreadPool>> create(size_t threads, const std::string& prefix);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t num_threads() const { return threads_.size(); }
  void submit(std::function<void()> task);
  // Queues them all and wakes one thread; each thread that takes a task while more wait wakes the
  // next, so the submitter pays for one wake-up, not one per task. Queues none if it throws.
  void submit_all(std::vector<std::function<void()>> tasks);
  // Runs one queued task on the calling thread; false when the queue is empty.
  bool run_one();

 private:
  ThreadPool() = default;
  void work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // The queue's length, read without the lock by threads spinning before they sleep; on a line of
  // its own, so that their reads do not take the lock's line from the thread holding it.
  alignas(64) std::atomic<size_t> queued_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Unbounded multi-producer channel with one receiver; a send after the receiver is gone fails.
template <class T>
class UnboundedChannel {
 public:
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(value));
    return true;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  bool receiver_gone_ = false;
};

// Counts the tasks spawned in it and waits until all have ended; the waiting thread runs queued
// tasks meanwhile, so a pool thread that opens a scope cannot starve its own tasks.
class TaskScope {
 public:
  explicit TaskScope(ThreadPool& pool) : pool_(pool) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { wait(); }
  // Runs body(0) .. body(n - 1); body must outlive the wait. Spawns none if it throws.
  void spawn_all(size_t n, const std::function<void(size_t)>& body);
  void wait();

 private:
  void finished();
  ThreadPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Changed under the lock, read without it while the waiter spins; apart from the lock's line.
  alignas(64) std::atomic<size_t> pending_ = 0;
};

// Logs that a task's result could not be handed back.
void log_unsent_search_task(const std::string& send_error);

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of `threads` threads (at least one) named prefix followed by their index from 0.
  static LResult<Executor> multi_thread(size_t threads, const std::string& prefix) {
    LUMBRA_TRY_ASSIGN(std::shared_ptr<ThreadPool> pool, ThreadPool::create(threads == 0 ? 1 : threads, prefix));
    return Executor(std::move(pool));
  }
  bool is_single_thread() const { return pool_ == nullptr; }
  // The pool's threads; 1 on the calling thread.
  size_t num_threads() const { return pool_ ? pool_->num_threads() : 1; }

  // The function's results in item order, or the first error: the first in item order on the
  // calling thread (later items are not run), the first to arrive on a pool (every item is run).
  template <class T, class Item, class F>
  LResult<std::vector<T>> map(F&& f, const std::vector<Item>& items) const {
    std::vector<T> out;
    out.reserve(items.size());
    if (!pool_) {
      for (const Item& it : items) {
        LResult<T> r = f(it);
        if (!r.ok()) return fail(std::move(r).error());
        out.push_back(std::move(r).value());
      }
      return out;
    }
    const size_t n = items.size();
    UnboundedChannel<std::pair<size_t, LResult<T>>> channel;
    {
      const std::function<void(size_t)> body = [&f, &items, &channel](size_t i) {
        if (!channel.send({i, f(items[i])})) log_unsent_search_task("SendError { .. }");
      };
      TaskScope scope(*pool_);
      scope.spawn_all(n, body);
    }
    std::vector<std::optional<T>> slots(n);
    while (auto msg = channel.try_recv()) {
      if (!msg->second.ok()) {
        channel.close_receiver();
        return fail(std::move(msg->second).error());
      }
      slots[msg->first].emplace(std::move(msg->second).value());
    }
    for (auto& s : slots) {
      if (!s) return fail(LumbraError::internal("One of the mapped execution failed."));
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace lumbra::core
