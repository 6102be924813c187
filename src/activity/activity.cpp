#include "activity/activity.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <string>

#include "database/database.h"
#include "support/sqlite.h"

namespace tessaro_lib::activity {

namespace sql = support::sqlite;

std::chrono::steady_clock::time_point schedule_retry(ActivityRetry& retry, std::chrono::steady_clock::time_point now,
                                                     std::mt19937_64* rng) {
  static constexpr std::int64_t kDelays[] = {30, 60, 120, 300, 600};
  const std::int64_t delay = kDelays[retry.attempt < 4 ? retry.attempt : 4];
  if (retry.attempt != std::numeric_limits<std::uint32_t>::max()) ++retry.attempt;
  thread_local std::mt19937_64 own{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> jitter(0, delay / 10);
  const std::int64_t extra = jitter(rng ? *rng : own);
  retry.next_attempt_at = now + std::chrono::seconds(delay + extra);
  return retry.next_attempt_at;
}

namespace {

// A signed decimal integer (one optional sign, then digits only) that converts to a calendar
// time. The messages are those of the usual integer parse errors.
support::Result<std::int64_t> parse_deadline(std::string_view text) {
  constexpr std::string_view kInvalid = "ACTIVITY_COOLDOWN_INVALID|";
  if (text.empty()) return support::err(std::string(kInvalid) + "cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || negative) digits.remove_prefix(1);
  // from_chars takes a leading '-' itself, so "+-5" would pass as -5 without this check.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return support::err(std::string(kInvalid) + "invalid digit found in string");
  std::int64_t secs = 0;
  const std::string_view signed_digits = negative ? text : digits;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), secs);
  if (ec == std::errc::result_out_of_range)
    return support::err(std::string(kInvalid) +
                        (negative ? "number too small to fit in target type" : "number too large to fit in target type"));
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size())
    return support::err(std::string(kInvalid) + "invalid digit found in string");
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return support::err("ACTIVITY_COOLDOWN_RANGE");
  return secs;
}

}  // namespace

support::Result<std::optional<std::int64_t>> load_cooldown_until(sql::Connection& conn) {
  VX_TRY_ASSIGN(auto rows, sql::query_all<std::string>(conn, "SELECT value FROM settings WHERE key = ?", {kCooldownKey},
                                                       [](sql::Statement& s) { return s.get_text(0); }));
  if (rows.empty()) return std::optional<std::int64_t>{};
  VX_TRY_ASSIGN(std::int64_t secs, parse_deadline(rows.front()));
  return std::optional<std::int64_t>{secs};
}

support::Result<std::optional<std::int64_t>> load_cooldown_from_pool() {
  VX_TRY_ASSIGN(auto pool, database::db_pool());
  VX_TRY_ASSIGN(auto conn, pool->get());
  return load_cooldown_until(*conn);
}

}  // namespace tessaro_lib::activity
