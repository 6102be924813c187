// The daily activity report: once per UTC day the installation (signed out) or the account
// (signed in) tells the web service it was in use. One task per process, woken by sign-in and
// sign-out; failures back off, at most five attempts leave in ten minutes, and the service's
// rate limit is kept across restarts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "activity/activity.h"
#include "auth/account.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class HttpClient;
}

namespace tessaro_lib::activity {

struct ReporterDeps {
  platform::HttpClient* http = nullptr;
  auth::ActivitySignal* signal = nullptr;
  std::function<support::Result<std::optional<std::string>>()> current_user_id;
  std::function<support::Result<std::string>()> device_fingerprint;
  std::function<std::string()> base_url;  // the service base address in effect
  std::function<support::Result<std::optional<auth::CachedAccessToken>>()> credentials;
  std::function<void(const auth::CachedAccessToken&, int status)> answered;
  std::shared_ptr<support::Clock> clock = support::Clock::real();
  std::mt19937_64 rng{std::random_device{}()};
  std::shared_ptr<void> keep_alive;  // what `http` and `signal` belong to
};

class ActivityReporter {
 public:
  explicit ActivityReporter(ReporterDeps deps);
  // One turn: an attempt when one is due (none), else how long to wait before the next turn.
  std::optional<support::Clock::Duration> turn();
  // Turns for ever, waiting on the signal between them.
  [[noreturn]] void run();

 private:
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };
  using Identity = std::variant<std::monostate, SignedOut, std::string>;  // not read yet, signed out, user
  struct Target {
    std::string base_url;
    ActivityRetry schedule;
  };
  enum class Kind { Reported, AlreadyReported, Throttled, Failed };
  struct Outcome {
    Kind kind = Kind::Failed;
    std::string date;
    Instant until{};
    ActivityError error;
  };

  Outcome attempt(bool signed_out_target, Instant now);
  Outcome check_answer(const platform::HttpResponse& r, const std::optional<auth::CachedAccessToken>& account);
  void back_off(ActivityRetry& s, Instant now) { schedule_retry(s, now, &deps_.rng); }
  void next_day(Instant now);
  std::int64_t utc_now() const { return deps_.clock->unix_time_secs(); }

  ReporterDeps deps_;
  Identity known_;
  ActivityRetry current_;
  std::optional<ActivityRetry> parked_install_;
  std::optional<Target> signed_out_;
  ActivityPacer throttle_;
  bool first_attempt_done_ = false;
  bool cooldown_loaded_ = false;
};

// Starts the one reporter of the process on a detached thread; later calls do nothing.
void start_activity_report(ReporterDeps deps);

}  // namespace tessaro_lib::activity
