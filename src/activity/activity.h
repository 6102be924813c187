// Helpers of the daily activity report: the retry schedule after a failed step and the stored
// rate-limit cooldown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::activity {

inline constexpr const char* kCooldownKey = "analytics.activity_rate_limited_until";

struct ActivityRetry {
  std::chrono::steady_clock::time_point next_attempt_at{};
  std::uint32_t attempt = 0;
};

// 30, 60, 120, 300, then 600 seconds, each plus up to a tenth more at random; the count
// saturates. `rng` defaults to the calling thread's generator.
std::chrono::steady_clock::time_point schedule_retry(ActivityRetry& retry, std::chrono::steady_clock::time_point now,
                                                     std::mt19937_64* rng = nullptr);

// The stored cooldown deadline in Unix seconds; absent when none is stored.
support::Result<std::optional<std::int64_t>> load_cooldown_until(support::sqlite::Connection& conn);
support::Result<std::optional<std::int64_t>> load_cooldown_from_pool();

}  // namespace tessaro_lib::activity
