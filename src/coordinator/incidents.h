// Diagnostic incidents of retried scan jobs, kept in process for the automatic capture.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  void record_event(DiagnosticEvent e);
  void note_incident(const std::pair<std::string, std::string>& key, std::string signature);
  void clear_incident(const std::pair<std::string, std::string>& key);
  std::vector<DiagnosticEvent> events() const;
  std::map<std::pair<std::string, std::string>, std::string> open_incidents() const;

 private:
  mutable std::mutex mu_;
  std::vector<DiagnosticEvent> events_;  // the latest 256
  std::map<std::pair<std::string, std::string>, std::string> open_;
};

}  // namespace tessaro_lib::coordinator
