// Diagnostic incidents of retried scan jobs: the coordinator's words for the automatic capture,
// which counts them per job and builds a bundle when one keeps meeting a busy database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tessaro_lib::coordinator {

struct DiagnosticEvent {
  std::string event_id;
  int64_t timestamp_ms = 0;
  std::string component, event, level, code, message;
  std::pair<std::string, std::string> incident_key;
  std::string details_json;  // keys sorted
};

class IncidentTable {
 public:
  // A retry for a busy database: counted towards the job's automatic bundle.
  void record_event(DiagnosticEvent e);
  // A retry for another reason: the job's count of `family` starts again.
  void note_incident(const std::pair<std::string, std::string>& key, std::string family);
  // Any other outcome: the job's counts go.
  void clear_incident(const std::pair<std::string, std::string>& key);
};

}  // namespace tessaro_lib::coordinator
