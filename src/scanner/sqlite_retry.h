// The busy-retry policy of writers to the main database: on "database is locked" and its
// relatives the write is tried again after 100, 250, 500, 1000, 2000 and 5000 ms, with one warning
// per retry; the seventh attempt's result goes back as it is. Other failures return at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/log.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::sqlite_retry {

inline constexpr std::array<int, 6> BUSY_RETRY_DELAYS_MS{100, 250, 500, 1000, 2000, 5000};
inline constexpr int MAX_ATTEMPTS = 7;
inline constexpr const char* kLogTarget = "tessaro_lib::scanner::sqlite_retry";

// Full Unicode lower-casing, then a search for the four busy texts.
bool is_busy_error_text(std::string_view text);
// SQLITE_BUSY or SQLITE_LOCKED by code; any other error by its message.
bool is_busy_error(const support::Error& error);

using SleepFn = std::function<void(std::chrono::milliseconds)>;
inline void thread_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace detail {
void warn_retry(std::string_view area, std::string_view operation, int attempt, int delay_ms, std::string_view error);
}

// Text form: `attempt` returns Result<T>.
template <class F>
auto retry_on_busy(std::string_view area, std::string_view operation, F&& attempt, const SleepFn& sleep = thread_sleep)
    -> decltype(attempt()) {
  for (int k = 1; k <= static_cast<int>(BUSY_RETRY_DELAYS_MS.size()); ++k) {
    auto r = attempt();
    if (r.ok() || !is_busy_error_text(r.error())) return r;
    const int d = BUSY_RETRY_DELAYS_MS[static_cast<std::size_t>(k - 1)];
    detail::warn_retry(area, operation, k, d, r.error());
    sleep(std::chrono::milliseconds(d));
  }
  return attempt();
}

// SQLite form: busy is also recognised by the error's SQLite code.
template <class F>
auto retry_on_busy_sqlite(std::string_view area, std::string_view operation, F&& attempt,
                          const SleepFn& sleep = thread_sleep) -> decltype(attempt()) {
  for (int k = 1; k <= static_cast<int>(BUSY_RETRY_DELAYS_MS.size()); ++k) {
    auto r = attempt();
    if (r.ok() || !is_busy_error(r.error_info())) return r;
    const int d = BUSY_RETRY_DELAYS_MS[static_cast<std::size_t>(k - 1)];
    detail::warn_retry(area, operation, k, d, r.error());
    sleep(std::chrono::milliseconds(d));
  }
  return attempt();
}

}  // namespace tessaro_lib::scanner::sqlite_retry
