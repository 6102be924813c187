// The task runtime: a pool for short tasks, a pool for blocking work, and timers. Asio stays
// behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/oneshot.h"

namespace tessaro_lib::support {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 2;          // task pool threads
    std::size_t blocking_threads = 4; // blocking pool threads
    std::string name = "vornix";      // thread names: "{name}-worker-{n}", "{name}-blocking-{n}"
  };

  class TimerHandle {
   public:
    TimerHandle() = default;
    // Stops a timer that has not fired yet. True when this call stopped it.
    bool cancel();
    bool active() const;

   private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> s_;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shuts down: queued work is dropped, running work is waited for
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on the task pool after `delay`, unless cancelled first.
  TimerHandle run_after(std::chrono::milliseconds delay, std::function<void()> task);

  // A task whose result comes back through a one-shot reply.
  template <class F>
  auto submit(F f) -> oneshot::Receiver<decltype(f())> {
    using R = decltype(f());
    auto [tx, rx] = oneshot::channel<R>();
    auto shared_tx = std::make_shared<oneshot::Sender<R>>(std::move(tx));
    spawn([shared_tx, f = std::move(f)]() mutable { shared_tx->send(f()); });
    return std::move(rx);
  }
  template <class F>
  auto submit_blocking(F f) -> oneshot::Receiver<decltype(f())> {
    using R = decltype(f());
    auto [tx, rx] = oneshot::channel<R>();
    auto shared_tx = std::make_shared<oneshot::Sender<R>>(std::move(tx));
    spawn_blocking([shared_tx, f = std::move(f)]() mutable { shared_tx->send(f()); });
    return std::move(rx);
  }

  // Stops accepting work, drops what is queued and joins the threads. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro_lib::support
