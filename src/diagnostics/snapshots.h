// Small diagnostic pieces: the full-text writer snapshot for crash reports (never waits) and the
// in-flight mark of an automatic diagnostic bundle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaro_lib::diagnostics {

// The full-text writer's debug status for crash reports. The program builds one and hands it to
// the panic hook and to the managed state; the full-text engine fills it once it runs.
class FtsWriterDebugSource {
 public:
  static constexpr const char* kManagedKind = "fts_writer_debug_source";
  // `try_snapshot` must not wait; it answers none when the writer's debug lock is busy or
  // poisoned, else the status record as JSON (or throws nlohmann::json::exception when it cannot
  // be turned into JSON). An empty function: the engine is not initialised.
  void set(std::function<std::optional<nlohmann::json>()> try_snapshot);
  // Never waits: a panic may come while the engine is setting the source.
  nlohmann::json snapshot() const;

 private:
  mutable std::mutex mu_;
  std::function<std::optional<nlohmann::json>()> try_snapshot_;
};

struct AutoCaptureState {
  std::mutex mu;
  std::set<std::string> in_flight;
};

// Holds one fingerprint in flight; dropping it releases the fingerprint.
class AutoCaptureInFlightGuard {
 public:
  // None when the fingerprint is already in flight.
  static std::optional<AutoCaptureInFlightGuard> try_acquire(std::shared_ptr<AutoCaptureState> state,
                                                             std::string fingerprint);
  AutoCaptureInFlightGuard(AutoCaptureInFlightGuard&& o) noexcept = default;
  AutoCaptureInFlightGuard& operator=(AutoCaptureInFlightGuard&&) = delete;
  ~AutoCaptureInFlightGuard();

 private:
  AutoCaptureInFlightGuard(std::shared_ptr<AutoCaptureState> s, std::string f) : state_(std::move(s)), fp_(std::move(f)) {}
  std::shared_ptr<AutoCaptureState> state_;
  std::string fp_;
};

}  // namespace tessaro_lib::diagnostics
