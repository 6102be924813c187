// A probe whose idle time the test sets.
#pragma once

#include <atomic>

#include "platform/activity.h"

namespace tessaro_lib::platform::fake {

class FakeActivityProbe final : public SystemActivityProbe {
 public:
  std::uint64_t idle_ms() override { return idle.load(); }
  std::atomic<std::uint64_t> idle{0};
};

}  // namespace tessaro_lib::platform::fake
