#include "auth/diagnostics.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "auth/ids.h"
#include "support/json.h"
#include "support/log.h"

namespace tessaro_lib::auth_diagnostics {

namespace {

thread_local std::shared_ptr<Scope> t_scope;

constexpr std::array<std::string_view, 24> kKnownCodes = {
    "TIMEOUT",           "NOT_FOUND",           "UNAUTHORIZED",          "CAPTCHA_BUSY",
    "NETWORK_ERROR",     "EMAIL_INVALID",       "PASSWORD_WEAK",         "EMPTY_RESPONSE",
    "INTERNAL_ERROR",    "INVALID_REQUEST",     "CAPTCHA_INVALID",       "INVALID_RESPONSE",
    "AUTH_RATE_LIMITED", "EMAIL_CODE_INVALID",  "MOBILE_UNAVAILABLE",    "RESPONSE_READ_ERROR",
    "INVALID_CREDENTIALS", "EMAIL_CODE_REQUIRED", "EMAIL_ALREADY_EXISTS", "DEVICE_LIMIT_REACHED",
    "MOBILE_SCOPE_REQUIRED", "EMAIL_SEND_UNAVAILABLE", "CLIENT_TYPE_NOT_ALLOWED", "MOBILE_CONNECTION_REPLACED"};

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

struct Slot {
  std::mutex mu;
  std::optional<Pending> pending;
};

// "mobile-discovery", "mobile-search", and every other task.
Slot& slot_for(std::string_view task) {
  static Slot discovery, search, other;
  if (task == "mobile-discovery") return discovery;
  if (task == "mobile-search") return search;
  return other;
}

}  // namespace

const support::json::RecordSpec<Event>& json_record(const Event*) {
  using R = Event;
  static const auto spec = support::json::record<R>("AuthDiagnosticEvent")
                               .req("task", &R::task)
                               .req("operation_id", &R::operation_id)
                               .req("request_id", &R::request_id)
                               .req("stage", &R::stage)
                               .req("method", &R::method)
                               .req("path", &R::path)
                               .req("status", &R::status)
                               .req("code", &R::code)
                               .req("error_type", &R::error_type)
                               .req("elapsed_ms", &R::elapsed_ms)
                               .build();
  return spec;
}

const support::json::RecordSpec<Summary>& json_record(const Summary*) {
  using R = Summary;
  static const auto spec = support::json::record<R>("AuthDiagnosticSummary")
                               .req("event", &R::event)
                               .req("detail", &R::detail)
                               .req("count", &R::count)
                               .req("total", &R::total)
                               .req("first_at", &R::first_at)
                               .req("last_at", &R::last_at)
                               .req("duration_seconds", &R::duration_seconds)
                               .req("min_ms", &R::min_ms)
                               .req("max_ms", &R::max_ms)
                               .build();
  return spec;
}

Scope::Scope(std::string task, bool background)
    : task_(std::move(task)), operation_id_(auth::new_request_id()), background_(background) {}

std::string Scope::operation_id() const {
  std::lock_guard lk(mu_);
  return operation_id_;
}

std::optional<Event> Scope::last_event() const {
  std::lock_guard lk(mu_);
  return last_;
}

void Scope::record(std::string_view stage, std::string_view method, std::string_view path,
                   std::string_view request_id, std::optional<std::uint16_t> status,
                   const std::optional<std::string>& failure, std::uint64_t elapsed_ms) {
  std::lock_guard lk(mu_);
  Event e;
  e.task = task_;
  e.operation_id = operation_id_;
  e.request_id = !request_id.empty() ? std::string(request_id) : last_ ? last_->request_id : std::string();
  e.stage = std::string(stage);
  e.method = std::string(method);
  e.path = std::string(path);
  e.status = status;
  e.code = failure ? known_error_code(*failure) : "OK";
  e.error_type = failure ? error_type_label(*failure) : "";
  e.elapsed_ms = elapsed_ms;
  if (!background_) VX_INFO(kLogTarget, "[AUTH_DIAGNOSTIC] {}", support::json::write(e));
  // In the background a success does not hide an earlier failure from the completion step.
  if (background_ && e.code == "OK" && last_ && last_->code != "OK") return;
  last_ = std::move(e);
}

std::shared_ptr<Scope> current_scope() { return t_scope; }

ScopeBinding::ScopeBinding(std::shared_ptr<Scope> scope) : previous_(std::move(t_scope)) { t_scope = std::move(scope); }
ScopeBinding::~ScopeBinding() { t_scope = std::move(previous_); }

bool is_background_scope() { return t_scope && t_scope->background(); }

void record_operation_event(std::string_view stage, std::string_view method, std::string_view path,
                            std::string_view request_id, std::optional<std::uint16_t> status,
                            const std::optional<std::string>& failure, std::uint64_t elapsed_ms) {
  if (auto s = t_scope) s->record(stage, method, path, request_id, status, failure, elapsed_ms);
}

std::string known_error_code(std::string_view failure) {
  const auto bar = failure.find('|');
  const std::string_view code = failure.substr(0, bar);
  for (auto k : kKnownCodes)
    if (k == code) return std::string(k);
  return "LOCAL_OR_UNKNOWN_ERROR";
}

std::string error_type_label(std::string_view failure) {
  if (failure.find("database is locked") != std::string_view::npos) return "sqlite_database_busy";
  if (failure.find("database table is locked") != std::string_view::npos) return "sqlite_database_locked";
  const std::string code = known_error_code(failure);
  if (code == "TIMEOUT") return "http_timeout";
  if (code == "NETWORK_ERROR") return "http_transport";
  if (code == "INVALID_RESPONSE") return "json_decode";
  if (code == "RESPONSE_READ_ERROR") return "http_body";
  if (code == "LOCAL_OR_UNKNOWN_ERROR") return "local_or_unrecognized";
  return "api_error";
}

std::vector<Summary> fold_background_outcome(std::optional<Pending>& slot, const Event& o, std::uint64_t now) {
  std::vector<Summary> lines;
  if (o.code == "OK") {
    if (!slot) return lines;
    Summary s = slot->summary;
    s.event = "recovered";
    s.duration_seconds = since(now, slot->started_at);
    slot.reset();
    lines.push_back(std::move(s));
    return lines;
  }
  const bool same = slot && slot->summary.detail.code == o.code && slot->summary.detail.stage == o.stage &&
                    slot->summary.detail.status == o.status;
  if (!same) {
    if (slot && slot->summary.count > 0) {
      Summary s = slot->summary;
      s.event = "changed";
      s.duration_seconds = since(now, slot->started_at);
      lines.push_back(std::move(s));
    }
    Summary first;
    first.event = "first";
    first.detail = o;
    first.count = 1;
    first.total = 1;
    first.first_at = first.last_at = now;
    first.min_ms = first.max_ms = o.elapsed_ms;
    lines.push_back(first);
    Pending p;
    p.summary = first;
    p.summary.count = 0;
    p.started_at = p.last_logged_at = now;
    slot = std::move(p);
    return lines;
  }
  Summary& s = slot->summary;
  if (s.count == 0) {
    s.first_at = now;
    s.min_ms = s.max_ms = o.elapsed_ms;
  } else {
    s.min_ms = std::min(s.min_ms, o.elapsed_ms);
    s.max_ms = std::max(s.max_ms, o.elapsed_ms);
  }
  s.count++;
  s.total++;
  s.last_at = now;
  s.detail = o;
  if (since(now, slot->last_logged_at) >= 300) {
    s.event = "repeated";
    s.duration_seconds = since(now, slot->started_at);
    lines.push_back(s);
    s.count = 0;
    slot->last_logged_at = now;
  }
  return lines;
}

void log_summary_event(const Summary& s) { VX_INFO(kLogTarget, "[AUTH_DIAGNOSTIC] {}", support::json::write(s)); }

void flush_background_summaries() {
  for (std::string_view task : {"mobile-discovery", "session-refresh", "mobile-search"}) {
    Slot& slot = slot_for(task);
    std::lock_guard lk(slot.mu);
    const auto now = unix_now();
    auto pending = std::move(slot.pending);
    slot.pending.reset();
    if (pending && pending->summary.count > 0) {
      Summary s = pending->summary;
      s.event = "ended";
      s.duration_seconds = since(now, pending->started_at);
      log_summary_event(s);
    }
  }
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t elapsed_ms_since(std::int64_t start) {
  const auto d = steady_now_ns() - start;
  return d < 0 ? 0 : static_cast<std::uint64_t>(d / 1'000'000);
}

void complete_scope(const std::shared_ptr<Scope>& scope, const std::optional<std::string>& failure,
                    std::uint64_t elapsed_ms) {
  if (!scope->background()) {
    scope->record("complete", "", "", "", std::nullopt, failure, elapsed_ms);
    return;
  }
  auto last = scope->last_event();
  if (!failure && !last) return;
  Event o;
  if (!failure) {
    o = *last;
    o.code = "OK";
  } else if (last && last->code != "OK") {
    o = *last;
  } else {
    if (last) o = *last;
    else o.task = scope->task();
    if (!last) o.status.reset();
    o.stage = "task";
    o.code = known_error_code(*failure);
    o.error_type = error_type_label(*failure);
  }
  o.operation_id = scope->operation_id();
  o.elapsed_ms = elapsed_ms;
  Slot& slot = slot_for(scope->task());
  std::lock_guard lk(slot.mu);
  for (const auto& line : fold_background_outcome(slot.pending, o, unix_now())) log_summary_event(line);
}

}  // namespace tessaro_lib::auth_diagnostics
