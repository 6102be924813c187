// A fixed set of named threads running queued tasks in submission order. A task that throws is
// reported to the failure handler and the thread goes on with the next task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbra::index {

class TaskPool {
 public:
  using Task = std::function<void()>;
  using FailureHandler = std::function<void(const std::string& what)>;

  // `name_of(i)` names thread i. Throws std::system_error when a thread cannot be started.
  TaskPool(size_t threads, std::function<std::string(size_t)> name_of, FailureHandler on_failure = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once the pool is shut down (the task is dropped).
  bool spawn(Task task);
  // Blocks until no task is queued or running.
  void wait_idle();
  bool idle() const;
  // Stops taking tasks; queued ones run first unless `drop_queued`. Joins the threads.
  void shutdown(bool drop_queued);

 private:
  void run(size_t i, const std::string& name);
  mutable std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Task> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  FailureHandler on_failure_;
  std::vector<std::thread> threads_;
};

}  // namespace lumbra::index
