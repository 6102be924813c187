// Helpers of the daily activity report: the retry schedule after a failed step, the stored
// rate-limit cooldown, the attempt window, the reported days and the delay to the next day.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::activity {

inline constexpr const char* kCooldownKey = "analytics.activity_rate_limited_until";
inline constexpr const char* kInstallDayKey = "analytics.last_successful_activity_utc_day";
inline constexpr const char* kAccountDayKey = "analytics.last_successful_account_activity_utc_day";
inline constexpr const char* kAccountUserKey = "analytics.last_successful_account_activity_user_id";
inline constexpr std::int64_t kMinimumCooldownSecs = 600;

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

using Instant = std::chrono::steady_clock::time_point;

// At most five attempts in any 600 seconds, and none before the service's cooldown.
struct ActivityPacer {
  std::deque<Instant> recent_attempts;
  std::optional<Instant> cooldown_until;
};
Instant next_attempt_at(ActivityPacer& pacer, Instant now);
// The deadline (Unix seconds) as a monotonic cooldown, never shortening one already set;
// "ACTIVITY_COOLDOWN_RANGE" when it cannot be represented.
support::Status apply_cooldown_deadline(ActivityPacer& pacer, std::int64_t deadline, std::int64_t now_utc, Instant now);
// now + Retry-After (seconds or an HTTP date), at least now + 600.
std::int64_t cooldown_deadline_from_retry_after(std::int64_t now_utc, const std::optional<std::string>& retry_after);

support::Result<bool> already_reported_for_day(support::sqlite::Connection& conn, const std::optional<std::string>& user,
                                               std::string_view day);
// "INVALID_ACTIVITY_DATE" for a day that is not a real "%Y-%m-%d" date.
support::Status record_successful_activity_day(support::sqlite::Connection& conn, const std::optional<std::string>& user,
                                               std::string_view day);
// From `now_utc` to the next UTC midnight plus `offset_secs`; at least one second.
std::chrono::seconds delay_until_next_report_day(std::int64_t now_utc, std::int64_t offset_secs);
std::string utc_day(std::int64_t now_utc);

struct ActivityError {
  std::string code, message;
  std::optional<std::int64_t> until;  // rate limited only
};
ActivityError activity_error(std::string code, std::string message);
ActivityError rate_limited_error(std::int64_t deadline);

// The installation's time of day: its fingerprint's first eight hex digits modulo 901.
std::int64_t report_jitter_secs(std::string_view fingerprint);

}  // namespace tessaro_lib::activity

namespace tessaro_lib::diagnostics {
// Stores the cooldown deadline, never shortening a later one already stored.
support::Status activity_rate_limit(std::int64_t deadline);
}  // namespace tessaro_lib::diagnostics
