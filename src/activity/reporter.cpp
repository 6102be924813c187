#include "activity/reporter.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "auth/envelope.h"
#include "database/database.h"
#include "platform/http_client.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::activity {
namespace {

constexpr const char* kTarget = "tessaro_lib::activity";

Instant later(Instant a, Instant b) { return a > b ? a : b; }
Instant earlier(Instant a, Instant b) { return a < b ? a : b; }

std::int64_t secs_between(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<std::chrono::seconds>(to - from).count() : 0;
}

// Merges a set-aside schedule into `into`: both backing off, the later due; only one, its due;
// neither, the earlier; the larger failure count.
void merge(ActivityRetry& into, const ActivityRetry& other) {
  const bool a = into.attempt > 0, b = other.attempt > 0;
  if (a && b) into.next_attempt_at = later(into.next_attempt_at, other.next_attempt_at);
  else if (b) into.next_attempt_at = other.next_attempt_at;
  else if (!a) into.next_attempt_at = earlier(into.next_attempt_at, other.next_attempt_at);
  into.attempt = std::max(into.attempt, other.attempt);
}

bool printable(const std::string& v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

ActivityReporter::ActivityReporter(ReporterDeps deps) : deps_(std::move(deps)) {
  current_.next_attempt_at = deps_.clock->now();
}

void ActivityReporter::next_day(Instant now) {
  auto fp = deps_.device_fingerprint();
  if (!fp.ok()) {
    VX_WARN(kTarget, "[ACTIVITY] next-day scheduling failed: {}", fp.error());
    back_off(current_, now);
    return;
  }
  current_.next_attempt_at = now + delay_until_next_report_day(utc_now(), report_jitter_secs(*fp));
}

std::optional<support::Clock::Duration> ActivityReporter::turn() {
  const std::optional<std::string> signed_out_url = deps_.signal ? deps_.signal->take_signed_out_base_url() : std::nullopt;
  const bool changed = deps_.signal && deps_.signal->take_identity_changed();
  const Instant now = deps_.clock->now();

  if (changed || signed_out_url || current_.next_attempt_at <= now) {
    auto user = deps_.current_user_id();
    if (!user.ok()) {
      if (current_.next_attempt_at <= now) {
        back_off(current_, now);
        VX_WARN(kTarget, "[ACTIVITY] identity read failed: {}; retry_in_secs={}", user.error(),
                secs_between(now, current_.next_attempt_at));
      }
    } else {
      const Identity read = *user ? Identity(**user) : Identity(SignedOut{});
      const bool same = read == known_;  // not read yet equals nothing
      if (same) {
        if (changed && current_.attempt == 0) current_.next_attempt_at = now;
      } else {
        const ActivityRetry old = current_;
        current_ = ActivityRetry{now, 0};
        if (std::holds_alternative<SignedOut>(known_) && old.attempt > 0) {
          if (signed_out_) {
            ActivityRetry& t = signed_out_->schedule;
            t.next_attempt_at = t.attempt > 0 ? later(t.next_attempt_at, old.next_attempt_at) : old.next_attempt_at;
            t.attempt = std::max(t.attempt, old.attempt);
          } else {
            parked_install_ = old;
          }
        }
        if (std::holds_alternative<SignedOut>(read) && parked_install_) {
          current_.attempt = parked_install_->attempt;
          current_.next_attempt_at = parked_install_->attempt > 0 ? parked_install_->next_attempt_at
                                                                  : earlier(parked_install_->next_attempt_at, now);
          parked_install_.reset();
        }
        known_ = read;
      }
    }
  }

  const bool signed_out = std::holds_alternative<SignedOut>(known_);
  const std::string in_effect = signed_out ? deps_.base_url() : std::string();
  if (signed_out && signed_out_ && signed_out_->base_url == in_effect) {
    merge(current_, signed_out_->schedule);
    signed_out_.reset();
  }
  if (signed_out_url) {
    if (signed_out && *signed_out_url == in_effect) {
      if (current_.attempt == 0) current_.next_attempt_at = earlier(current_.next_attempt_at, now);
    } else if (!(signed_out_ && signed_out_->base_url == *signed_out_url)) {
      ActivityRetry s{now, 0};
      if (parked_install_) {
        s = parked_install_->attempt > 0 ? *parked_install_ : ActivityRetry{earlier(parked_install_->next_attempt_at, now), 0};
        parked_install_.reset();
      }
      signed_out_ = Target{*signed_out_url, s};
    }
  }

  const bool to_signed_out = signed_out_ && signed_out_->schedule.next_attempt_at <= current_.next_attempt_at;
  ActivityRetry& schedule = to_signed_out ? signed_out_->schedule : current_;
  const Instant wake = later(schedule.next_attempt_at, next_attempt_at(throttle_, now));
  if (wake > now) return wake - now;

  const char* target = to_signed_out ? "signed_out" : "current";
  Outcome out = attempt(to_signed_out, now);
  ActivityRetry* s = to_signed_out ? (signed_out_ ? &signed_out_->schedule : nullptr) : &current_;
  switch (out.kind) {
    case Kind::Failed: {
      if (out.error.until) {
        if (auto applied = apply_cooldown_deadline(throttle_, *out.error.until, utc_now(), now); applied.ok()) {
          if (auto stored = diagnostics::activity_rate_limit(*out.error.until); !stored.ok())
            VX_WARN(kTarget, "[ACTIVITY] cooldown persistence failed; memory cooldown retained: {}", stored.error());
        } else {
          throttle_.cooldown_until = now + std::chrono::seconds(kMinimumCooldownSecs);
          VX_WARN(kTarget, "[ACTIVITY] invalid rate-limit deadline: {}; minimum cooldown retained", applied.error());
        }
      }
      std::optional<std::int64_t> retry;
      if (s) {
        back_off(*s, now);
        retry = secs_between(now, later(s->next_attempt_at, next_attempt_at(throttle_, now)));
      }
      VX_WARN(kTarget, "[ACTIVITY] report failed; target={} code={}; retry_in_secs={}", target, out.error.code,
              retry ? std::to_string(*retry) : std::string("none"));
      break;
    }
    case Kind::Throttled:
      if (s) s->next_attempt_at = out.until;
      break;
    case Kind::AlreadyReported:
      if (to_signed_out) {
        signed_out_.reset();
      } else {
        current_.attempt = 0;
        next_day(now);
      }
      break;
    case Kind::Reported: {
      VX_INFO(kTarget, "[ACTIVITY] report acknowledged; target={}", target);
      const bool before_today = out.date < utc_day(utc_now());
      if (to_signed_out) {
        if (!before_today) signed_out_.reset();
        else if (signed_out_) signed_out_->schedule = ActivityRetry{now, 0};
      } else {
        current_.attempt = 0;
        if (before_today) current_.next_attempt_at = now;
        else next_day(now);
      }
      break;
    }
  }
  return std::nullopt;
}

ActivityReporter::Outcome ActivityReporter::attempt(bool to_signed_out, Instant now) {
  Outcome out;
  auto fail = [&](std::string code, std::string message) {
    out.kind = Kind::Failed;
    out.error = activity_error(std::move(code), std::move(message));
    return out;
  };
  ActivityRetry& schedule = to_signed_out ? signed_out_->schedule : current_;
  if (!cooldown_loaded_) {
    auto stored = load_cooldown_from_pool();
    support::Status applied;
    if (stored.ok() && *stored) applied = apply_cooldown_deadline(throttle_, **stored, utc_now(), now);
    if (!stored.ok() || !applied.ok()) {
      VX_WARN(kTarget, "[ACTIVITY] cooldown load failed: {}", stored.ok() ? applied.error() : stored.error());
      back_off(schedule, now);
      out.kind = Kind::Throttled;  // ends the attempt; the schedule already moved
      out.until = schedule.next_attempt_at;
      return out;
    }
    cooldown_loaded_ = true;
    if (next_attempt_at(throttle_, now) > now) {
      out.kind = Kind::Throttled;
      out.until = next_attempt_at(throttle_, now);
      return out;
    }
  }
  std::optional<std::string> user;
  if (!to_signed_out) {
    auto u = deps_.current_user_id();
    if (!u.ok()) return fail("ACTIVITY_STORAGE_ERROR", u.error());
    user = *u;
  }
  // Today's report of `who` already stored, or the throttle still closed: the attempt ends here.
  auto gate = [&](const std::optional<std::string>& who) -> std::optional<Outcome> {
    auto done = [&]() -> support::Result<bool> {
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      return already_reported_for_day(conn.get(), who, utc_day(utc_now()));
    }();
    if (!done.ok()) return fail("ACTIVITY_STORAGE_ERROR", done.error());
    if (*done) {
      out.kind = Kind::AlreadyReported;
      return out;
    }
    if (const Instant at = next_attempt_at(throttle_, now); at > now) {
      out.kind = Kind::Throttled;
      out.until = at;
      return out;
    }
    return std::nullopt;
  };
  if (auto ended = gate(user)) return *ended;

  std::string base;
  std::optional<std::string> install_id;
  std::optional<auth::CachedAccessToken> account;
  if (to_signed_out || !user) {
    auto fp = deps_.device_fingerprint();
    if (!fp.ok()) return fail(to_signed_out ? "ACTIVITY_STORAGE_ERROR" : "ACTIVITY_AUTH_CONTEXT_ERROR", fp.error());
    install_id = *fp;
    base = to_signed_out ? signed_out_->base_url : deps_.base_url();
  } else {
    auto creds = deps_.credentials();
    if (!creds.ok()) return fail("ACTIVITY_AUTH_CONTEXT_ERROR", creds.error());
    if (!*creds)
      return fail("ACTIVITY_AUTH_CONTEXT_ERROR", "ACTIVITY_AUTH_CONTEXT_MISSING|signed-in session cannot report anonymously");
    account = *creds;
    base = account->server_base_url;
  }
  if (auto ended = gate(account ? std::optional<std::string>(account->user_id) : std::nullopt)) return *ended;
  throttle_.recent_attempts.push_back(now);
  const auto timeout = std::chrono::seconds(first_attempt_done_ ? 5 : 30);
  first_attempt_done_ = true;

  platform::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/activity";
  req.headers.push_back({"Content-Type", "application/json"});
  if (account) {
    req.body = "{}";
    req.headers.push_back({"Authorization", "Bearer " + account->access_token, true});
  } else {
    req.body = nlohmann::json{{"installId", *install_id}}.dump();
  }
  req.timeout = timeout;
  // The service answers a few hundred bytes.
  req.max_body_bytes = 1u << 20;
  VX_INFO(kTarget, "[ACTIVITY] report attempt; identity_kind={} timeout_secs={}", account ? "user" : "install",
          timeout.count());
  auto answer = deps_.http->send(req);
  if (!answer.ok()) {
    if (platform::http_failed_with(answer.error(), platform::http_failure::kHttpsRequired))
      return fail("NETWORK_ERROR", "https required");
    return fail("NETWORK_ERROR", answer.error());
  }
  return check_answer(*answer, account);
}

ActivityReporter::Outcome ActivityReporter::check_answer(const platform::HttpResponse& r,
                                                         const std::optional<auth::CachedAccessToken>& account) {
  Outcome out;
  out.kind = Kind::Failed;
  if (account && deps_.answered) deps_.answered(*account, r.status);
  std::optional<std::string> header = r.header("retry-after");
  if (header && !printable(*header)) header.reset();
  const std::int64_t deadline = cooldown_deadline_from_retry_after(utc_now(), header);
  if (r.status == 429) {
    out.error = rate_limited_error(deadline);
    return out;
  }
  std::string date, kind;
  auto envelope = auth::read_api_response(
      r.body, auth::Payload::Record,
      [&](std::string_view data) -> support::Status {
        const auto j = nlohmann::json::parse(data, nullptr, false);
        if (!j.is_object() || !j.contains("activityDate") || !j["activityDate"].is_string() ||
            !j.contains("identityKind") || !j["identityKind"].is_string())
          return support::err("invalid activity report response");
        date = j["activityDate"];
        kind = j["identityKind"];
        return {};
      },
      true);
  if (!envelope.ok()) {
    out.error = activity_error("INVALID_RESPONSE", envelope.error());
    return out;
  }
  if (envelope->error && envelope->error->code == "AUTH_RATE_LIMITED") {
    out.error = rate_limited_error(deadline);
    return out;
  }
  if (r.status < 200 || r.status > 299 || !envelope->ok) {
    out.error = activity_error("HTTP_" + std::to_string(r.status), "activity endpoint rejected report");
    return out;
  }
  if (!envelope->data) {
    out.error = activity_error("EMPTY_RESPONSE", "missing response data");
    return out;
  }
  if (kind != (account ? "user" : "install")) {
    out.error = activity_error("ACTIVITY_IDENTITY_MISMATCH", "unexpected response identity kind");
    return out;
  }
  auto conn = database::get_connection();
  if (!conn.ok()) {
    out.error = activity_error("ACTIVITY_STORAGE_ERROR", conn.error());
    return out;
  }
  if (auto stored = record_successful_activity_day(conn->get(), account ? std::optional(account->user_id) : std::nullopt, date);
      !stored.ok()) {
    out.error = activity_error("ACTIVITY_STORAGE_ERROR", stored.error());
    return out;
  }
  out.kind = Kind::Reported;
  out.date = date;
  return out;
}

void ActivityReporter::run() {
  for (;;) {
    if (auto wait = turn()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait) + std::chrono::milliseconds(1);
      if (deps_.signal) deps_.signal->wait_for(ms);
      else deps_.clock->sleep_for(ms);
    }
  }
}

void start_activity_report(ReporterDeps deps) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  auto reporter = std::make_shared<ActivityReporter>(std::move(deps));
  auto spawned = support::thread::spawn_detached("activity-report", [reporter] { reporter->run(); });
  if (!spawned.ok()) VX_WARN(kTarget, "[ACTIVITY] report task could not start: {}", spawned.error());
}

}  // namespace tessaro_lib::activity
