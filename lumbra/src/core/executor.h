// Runs one task per item, on the calling thread or on a pool of named threads; results in item order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/src/common/error.h"
#include "lumbra/src/common/thread_name.h"

namespace lumbra::core {

class Executor {
 public:
  static Executor single_thread() { return Executor(0, ""); }
  static Executor multi_thread(size_t threads, std::string prefix) { return Executor(threads == 0 ? 1 : threads, std::move(prefix)); }
  bool is_single_thread() const { return threads_ == 0; }

  template <class T, class Item, class F>
  LResult<std::vector<T>> map(F&& f, const std::vector<Item>& items) const {
    std::vector<T> out;
    if (threads_ == 0) {
      out.reserve(items.size());
      for (const Item& it : items) {
        LResult<T> r = f(it);
        if (!r.ok()) return fail(std::move(r).error());
        out.push_back(std::move(r).value());
      }
      return out;
    }
    std::vector<std::optional<T>> slots(items.size());
    std::optional<LumbraError> first_error;
    std::mutex mu;
    std::atomic<size_t> next{0};
    auto work = [&](size_t idx) {
      set_current_thread_name(prefix_ + std::to_string(idx));
      for (size_t i; (i = next.fetch_add(1)) < items.size();) {
        LResult<T> r = f(items[i]);
        std::lock_guard lock(mu);
        if (!r.ok()) {
          if (!first_error) first_error = std::move(r).error();
        } else {
          slots[i] = std::move(r).value();
        }
      }
    };
    std::vector<std::thread> pool;
    size_t n = std::min(threads_, items.size());
    for (size_t t = 0; t < n; ++t) pool.emplace_back(work, t);
    for (auto& t : pool) t.join();
    if (first_error) return fail(std::move(*first_error));
    out.reserve(items.size());
    for (auto& s : slots) {
      if (!s) return fail(LumbraError::internal("One of the mapped execution failed."));
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  Executor(size_t threads, std::string prefix) : threads_(threads), prefix_(std::move(prefix)) {}
  size_t threads_;
  std::string prefix_;
};

}  // namespace lumbra::core
