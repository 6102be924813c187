// Automatic capture: subsystems report structured diagnostic events here; each is redacted, kept
// in memory and appended to diagnostics/logs, and a subject that keeps failing the same way gets
// one diagnostic bundle built in the background, at most one per policy family per cooldown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/state.h"
#include "support/result.h"

namespace tessaro_lib::diagnostics::auto_capture {

inline constexpr const char* kScannerBusyFamily = "scanner + scoped_resync + SQLITE_BUSY + v1";
inline constexpr size_t kMaxMessageChars = 16384;
inline constexpr size_t kMaxContextBytes = 196608;

struct AutoCapturePolicy {
  std::string domain, operation, code, policy_family;
  std::uint64_t cooldown_seconds = 600;
  std::uint32_t threshold = 3;
};

struct LogRetentionPolicy {
  std::uint64_t single_file_max_bytes = 10485760;
  std::uint64_t total_logs_max_bytes = 104857600;
  std::uint64_t retention_days = 14;
  std::uint64_t bundle_tail_max_bytes = 2097152;
};

struct AutoCaptureTrigger {
  std::string fingerprint, policy_family, domain, operation, code;
  std::uint32_t threshold = 0;
  std::uint64_t triggered_at = 0;
};
// The manifest's `auto_trigger`: the seven keys, sorted.
nlohmann::json trigger_json(const AutoCaptureTrigger& t);

using Subject = std::pair<std::string, std::string>;  // (kind, id)

struct DiagnosticEvent {
  std::string id, domain, operation, severity, code, message;
  std::optional<Subject> subject;
  nlohmann::json context = nlohmann::json::object();
  std::uint64_t at_ms = 0;
};

struct IncidentEvent {
  std::string id;
  std::uint64_t at_ms = 0;
  std::string domain, operation, severity, code, message_redacted;
  nlohmann::json context_redacted;
  std::optional<std::string> phase, policy_family;
  std::optional<std::uint32_t> consecutive_count;
  bool truncated = false;
};
// One compact object, members in record order; the optional two left out when absent.
std::string serialize_incident_event(const IncidentEvent& e);
nlohmann::ordered_json incident_event_json(const IncidentEvent& e);

struct AutoCaptureState {
  std::mutex mu;  // the auto-capture lock
  std::map<std::tuple<std::string, std::string, std::string>, std::uint32_t> consecutive_counts;
  std::set<std::string> in_flight;
  std::map<std::string, std::uint64_t> last_completed;
};

using SecondsClock = std::function<std::uint64_t()>;
using BundleBuilder = std::function<support::Status(const AutoCaptureTrigger&)>;
using NewestBundleLookup = std::function<support::Result<std::optional<std::uint64_t>>(const std::string&)>;

struct BundleJob {
  std::string fingerprint;
  AutoCaptureTrigger trigger;
  std::shared_ptr<AutoCaptureState> state;
  std::shared_ptr<const BundleBuilder> bundle_builder;
  std::shared_ptr<const SecondsClock> cooldown_clock;
};
using BundleSpawner = std::function<support::Status(BundleJob)>;

struct AutoCaptureRegistry {
  std::filesystem::path root;
  SecondsClock event_log_clock;
  LogRetentionPolicy retention;
  std::uint64_t max_event_bytes = 262144;
  std::vector<AutoCapturePolicy> policies;
  std::shared_ptr<DiagnosticsState> diagnostics;
  std::shared_ptr<AutoCaptureState> state;
  std::shared_ptr<const SecondsClock> cooldown_clock;
  std::shared_ptr<const BundleBuilder> bundle_builder;
  BundleSpawner bundle_spawner;
  NewestBundleLookup newest_bundle_lookup;

  const AutoCapturePolicy* match(const DiagnosticEvent& e) const;
};

// "sha256:" + the hex SHA-256 of the family text.
std::string family_fingerprint(const std::string& policy_family);

support::Result<AutoCapturePolicy> scanner_busy_policy(std::string operation, std::string policy_family);
std::vector<AutoCapturePolicy> production_policies();
support::Result<AutoCaptureRegistry> build_registry(std::filesystem::path root, std::shared_ptr<DiagnosticsState> diagnostics,
                                                    std::vector<AutoCapturePolicy> policies, SecondsClock cooldown_clock,
                                                    BundleBuilder bundle_builder, BundleSpawner bundle_spawner);

// The event log.
IncidentEvent to_incident_event(DiagnosticsState& diagnostics, DiagnosticEvent event, const AutoCapturePolicy* policy,
                                bool counted, std::uint32_t count);
support::Status append_incident_event(const AutoCaptureRegistry& registry, const IncidentEvent& incident);
std::filesystem::path event_log_path(const std::filesystem::path& logs_dir, const std::string& date, std::uint32_t n);

// The counting and the trigger, against a given registry (the process-wide one below in
// production; tests build their own).
void record_event_in(const AutoCaptureRegistry& registry, DiagnosticEvent event);
void reset_consecutive_count_in(const AutoCaptureRegistry& registry, const std::string& policy_family,
                                const Subject& subject);
void forget_subject_in(const AutoCaptureRegistry& registry, const Subject& subject);
void run_auto_bundle_job(const BundleJob& job);

// The process-wide registry, built on first use below config::app_root_dir().
const AutoCaptureRegistry& production_registry();
void record_event(DiagnosticEvent event);
void reset_consecutive_count(const std::string& policy_family, const Subject& subject);
void forget_subject(const Subject& subject);

// Quit waits for bundle threads still running, up to `limit`; answers whether none is left.
bool wait_for_auto_bundles(std::chrono::milliseconds limit);

}  // namespace tessaro_lib::diagnostics::auto_capture

namespace tessaro_lib::diagnostics {

// The newest completed automatic bundle of `fingerprint` below `runtime_root`, by its manifest's
// created_at; none when there is none.
support::Result<std::optional<std::uint64_t>> newest_auto_bundle_created_at(const std::filesystem::path& runtime_root,
                                                                           const std::string& fingerprint);
bool has_valid_auto_trigger(const nlohmann::json& manifest);
bool bundle_is_complete(const std::filesystem::path& dir, const nlohmann::json& manifest);

// Deletes `file` and records its path; the error text otherwise.
support::Status remove_file_recorded(const std::filesystem::path& file, std::vector<std::string>& removed);
// Trims <runtime_root>/diagnostics/logs to `policy`; answers the removed paths.
support::Result<std::vector<std::string>> enforce_log_retention(const std::filesystem::path& runtime_root,
                                                                std::uint64_t now,
                                                                const auto_capture::LogRetentionPolicy& policy,
                                                                const std::optional<std::filesystem::path>& protect);

}  // namespace tessaro_lib::diagnostics
