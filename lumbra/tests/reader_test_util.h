// Shared pieces of the index reader tests: a small stored text schema and polling helpers.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/src/common/log.h"
#include "lumbra/src/index/index.h"

namespace lumbra::testing {

inline Schema stored_body_schema() {
  auto b = Schema::builder();
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  o.stored = true;
  b.add_text_field("body", o);
  return std::move(b).build();
}

constexpr Field kBody = 0;

inline StoredDoc body_doc(const std::string& text) { return {{kBody, OwnedValue(text)}}; }

// Polls until f() holds or the time is up; watcher-driven changes arrive after about 500 ms.
inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Collects the log records of one target while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    log::set_sink([this](log::Level l, std::string_view t, std::string_view m) {
      if (t != target_) return;
      std::lock_guard lk(mu_);
      records_.emplace_back(l, std::string(m));
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::pair<log::Level, std::string>> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  bool any_starting_with(log::Level level, const std::string& prefix) const {
    for (const auto& [l, m] : records())
      if (l == level && m.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::string target_;
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> records_;
};

}  // namespace lumbra::testing
