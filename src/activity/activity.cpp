#include "activity/activity.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <string>

#include "database/database.h"
#include "settings/settings.h"
#include "support/rfc3339.h"
#include "support/log.h"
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

// The calendar the program's dates reach: years -262144 to 262143.
bool representable_day(std::int64_t secs) {
  const std::int64_t day = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
  return day >= support::rfc3339::days_from_civil(-262144, 1, 1) && day <= support::rfc3339::days_from_civil(262143, 12, 31);
}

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
  if (!representable_day(secs)) return support::err("ACTIVITY_COOLDOWN_RANGE");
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

namespace tessaro_lib::activity {
namespace {
constexpr const char* kTarget = "tessaro_lib::activity";
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// "%Y-%m-%d" that prints back to itself.
bool proper_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (day[i] < '0' || day[i] > '9') return false;
  y = std::stoi(std::string(day.substr(0, 4)));
  m = std::stoi(std::string(day.substr(5, 2)));
  d = std::stoi(std::string(day.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), the RFC 2822 form the service sends.
std::optional<std::int64_t> http_date(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone(end);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (zone != "GMT" && zone != "UT" && zone != "UTC" && zone != "+0000" && zone != "Z") return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

Instant next_attempt_at(ActivityPacer& pacer, Instant now) {
  while (!pacer.recent_attempts.empty() && now - pacer.recent_attempts.front() >= std::chrono::seconds(600))
    pacer.recent_attempts.pop_front();
  Instant at = now;
  if (pacer.recent_attempts.size() > 4) at = std::max(at, pacer.recent_attempts.front() + std::chrono::seconds(600));
  if (pacer.cooldown_until) at = std::max(at, *pacer.cooldown_until);
  return at;
}

support::Status apply_cooldown_deadline(ActivityPacer& pacer, std::int64_t deadline, std::int64_t now_utc, Instant now) {
  const std::int64_t delay = deadline > now_utc ? deadline - now_utc : 0;
  // steady_clock counts nanoseconds in 64 bits: about 292 years from its epoch.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  if (delay > room) return support::err("ACTIVITY_COOLDOWN_RANGE");
  const Instant candidate = now + std::chrono::seconds(delay);
  pacer.cooldown_until = pacer.cooldown_until ? std::max(*pacer.cooldown_until, candidate) : candidate;
  return {};
}

std::int64_t cooldown_deadline_from_retry_after(std::int64_t now_utc, const std::optional<std::string>& retry_after) {
  const std::int64_t minimum = now_utc + kMinimumCooldownSecs;
  if (!retry_after || retry_after->empty()) return minimum;
  std::int64_t deadline = minimum;
  std::string_view t = *retry_after;
  std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return minimum;
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(v, kInt64Max));
    deadline = std::max(minimum, now_utc > kInt64Max - capped ? kInt64Max : now_utc + capped);
  } else if (auto at = http_date(*retry_after)) {
    deadline = std::max(minimum, *at);
  }
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - std::chrono::steady_clock::now()).count();
  if (!representable_day(deadline) || deadline - now_utc > room) {
    VX_WARN(kTarget, "[ACTIVITY] Retry-After is outside the supported timer range; using minimum cooldown");
    return minimum;
  }
  return deadline;
}

support::Result<bool> already_reported_for_day(sql::Connection& conn, const std::optional<std::string>& user,
                                               std::string_view day) {
  if (!user) {
    VX_TRY_ASSIGN(auto stored, settings::get_value(conn, kInstallDayKey));
    return stored && *stored == day;
  }
  VX_TRY_ASSIGN(auto stored_day, settings::get_value(conn, kAccountDayKey));
  if (!stored_day || *stored_day != day) return false;
  VX_TRY_ASSIGN(auto stored_user, settings::get_value(conn, kAccountUserKey));
  return stored_user && *stored_user == *user;
}

support::Status record_successful_activity_day(sql::Connection& conn, const std::optional<std::string>& user,
                                               std::string_view day) {
  if (!proper_day(day)) return support::err("INVALID_ACTIVITY_DATE");
  if (!user) {
    VX_TRY(settings::set_value(conn, kInstallDayKey, day));
    return {};
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY(settings::set_value(conn, kAccountDayKey, day));
  VX_TRY(settings::set_value(conn, kAccountUserKey, *user));
  VX_TRY(tx.commit());
  return {};
}

std::string utc_day(std::int64_t now_utc) {
  std::time_t t = static_cast<std::time_t>(now_utc);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::chrono::seconds delay_until_next_report_day(std::int64_t now_utc, std::int64_t offset_secs) {
  const std::int64_t day = now_utc >= 0 ? now_utc / 86400 : -((-(now_utc + 1)) / 86400) - 1;
  const std::int64_t next = (day + 1) * 86400 + offset_secs;
  return std::chrono::seconds(std::max<std::int64_t>(next - now_utc, 1));
}

ActivityError activity_error(std::string code, std::string message) { return {std::move(code), std::move(message), {}}; }
ActivityError rate_limited_error(std::int64_t deadline) {
  return {"AUTH_RATE_LIMITED", "activity endpoint rate limited", deadline};
}

std::int64_t report_jitter_secs(std::string_view fp) {
  if (fp.size() < 8) return 0;
  std::string_view head = fp.substr(0, 8);
  if (head.front() == '+') head.remove_prefix(1);
  if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return 0;
  std::uint32_t v = 0;
  std::from_chars(head.data(), head.data() + head.size(), v, 16);
  return static_cast<std::int64_t>(v % 901);
}

}  // namespace tessaro_lib::activity

namespace tessaro_lib::diagnostics {

support::Status activity_rate_limit(std::int64_t deadline) {
  namespace sql = support::sqlite;
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn.get(), sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(auto stored, activity::load_cooldown_until(conn.get()));
  const std::int64_t keep = stored ? std::max(*stored, deadline) : deadline;
  VX_TRY(settings::set_value(conn.get(), activity::kCooldownKey, std::to_string(keep)));
  VX_TRY(tx.commit());
  return {};
}

}  // namespace tessaro_lib::diagnostics
