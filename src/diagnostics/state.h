// The process-wide diagnostics state: the redaction key and the lists of recent events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/redaction.h"

namespace tessaro_lib::diagnostics {

struct DiagnosticsState {
  RedactionKey redaction_key{};
  size_t recent_errors_limit = 1024;

  std::mutex mu;  // guards everything below
  std::deque<nlohmann::ordered_json> recent_errors;  // redacted incident events in record order, oldest first
  std::deque<nlohmann::json> recent_slow_spans;
  std::deque<nlohmann::json> recent_phase_events;
  std::optional<std::string> current_phase;
  std::uint64_t dropped_errors = 0;
  std::uint64_t dropped_slow_spans = 0;
  std::uint64_t dropped_phase_events = 0;
};

// Built on first use from the key file in the runtime root's `diagnostics`; shared afterwards.
std::shared_ptr<DiagnosticsState> diagnostics_state();

}  // namespace tessaro_lib::diagnostics
