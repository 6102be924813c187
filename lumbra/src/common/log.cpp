#include "lumbra/src/common/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace lumbra::log {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Sink>& sink() {
  static std::shared_ptr<Sink> s;
  return s;
}
}  // namespace

void set_sink(Sink s) {
  std::lock_guard lk(mu());
  sink() = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> s;
  {
    std::lock_guard lk(mu());
    s = sink();
  }
  if (s) {
    (*s)(level, target, message);
    return;
  }
  if (level >= Level::Warn) {
    std::fprintf(stderr, "%s %.*s: %.*s\n", level == Level::Warn ? "WARN" : "ERROR", static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
  }
}

}  // namespace lumbra::log
