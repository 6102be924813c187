// Diagnostic events of account and phone-access operations: each operation runs in a scope
// (foreground: every event is one log line; background: outcomes fold into a summary that logs
// only changes). Events carry codes and error classes, never messages or tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::auth_diagnostics {

inline constexpr const char* kLogTarget = "tessaro_lib::auth_diagnostics";

struct Event {
  std::string task;
  std::string operation_id;
  std::string request_id;
  std::string stage;
  std::string method;
  std::string path;
  std::optional<std::uint16_t> status;
  std::string code;
  std::string error_type;
  std::uint64_t elapsed_ms = 0;
};
const support::json::RecordSpec<Event>& json_record(const Event*);

struct Summary {
  std::string event;
  Event detail;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t first_at = 0;
  std::uint64_t last_at = 0;
  std::uint64_t duration_seconds = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
};
const support::json::RecordSpec<Summary>& json_record(const Summary*);

// A summary slot's pending streak.
struct Pending {
  Summary summary;
  std::uint64_t started_at = 0;
  std::uint64_t last_logged_at = 0;
};

class Scope {
 public:
  Scope(std::string task, bool background);
  const std::string& task() const { return task_; }
  bool background() const { return background_; }
  std::string operation_id() const;
  std::optional<Event> last_event() const;
  // Builds, logs (foreground) and keeps one event.
  void record(std::string_view stage, std::string_view method, std::string_view path, std::string_view request_id,
              std::optional<std::uint16_t> status, const std::optional<std::string>& failure,
              std::uint64_t elapsed_ms);

 private:
  mutable std::mutex mu_;
  std::string task_;
  std::string operation_id_;
  bool background_;
  std::optional<Event> last_;
};

// The calling thread's current scope (none outside an operation).
std::shared_ptr<Scope> current_scope();
// Makes `scope` current on this thread for the guard's lifetime (a task started by an operation
// is handed its caller's scope this way).
class ScopeBinding {
 public:
  explicit ScopeBinding(std::shared_ptr<Scope> scope);
  ~ScopeBinding();
  ScopeBinding(const ScopeBinding&) = delete;
  ScopeBinding& operator=(const ScopeBinding&) = delete;

 private:
  std::shared_ptr<Scope> previous_;
};

bool is_background_scope();
void record_operation_event(std::string_view stage, std::string_view method, std::string_view path,
                            std::string_view request_id, std::optional<std::uint16_t> status,
                            const std::optional<std::string>& failure, std::uint64_t elapsed_ms);

std::string known_error_code(std::string_view failure);
std::string error_type_label(std::string_view failure);

// One outcome folded into a slot's pending streak; the lines to log, in order.
std::vector<Summary> fold_background_outcome(std::optional<Pending>& slot, const Event& outcome, std::uint64_t now);
void log_summary_event(const Summary& s);
// Ends the pending streaks of the three background tasks.
void flush_background_summaries();

// Runs `op` inside a new scope and records its completion. The result is `op`'s, unchanged.
template <class T>
support::Result<T> run_in_task_scope(std::string task, bool background, const std::function<support::Result<T>()>& op);

// The completion step (used by run_in_task_scope).
void complete_scope(const std::shared_ptr<Scope>& scope, const std::optional<std::string>& failure,
                    std::uint64_t elapsed_ms);
std::uint64_t elapsed_ms_since(std::int64_t steady_start_ns);
std::int64_t steady_now_ns();

template <class T>
support::Result<T> run_in_task_scope(std::string task, bool background, const std::function<support::Result<T>()>& op) {
  auto scope = std::make_shared<Scope>(std::move(task), background);
  const auto start = steady_now_ns();
  ScopeBinding bind(scope);
  support::Result<T> r = op();
  complete_scope(scope, r.ok() ? std::nullopt : std::optional<std::string>(r.error()), elapsed_ms_since(start));
  return r;
}

}  // namespace tessaro_lib::auth_diagnostics
