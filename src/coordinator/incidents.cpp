#include "coordinator/incidents.h"

namespace tessaro_lib::coordinator {

void IncidentTable::record_event(DiagnosticEvent e) {
  std::lock_guard lk(mu_);
  events_.push_back(std::move(e));
  if (events_.size() > 256) events_.erase(events_.begin());
}
void IncidentTable::note_incident(const std::pair<std::string, std::string>& key, std::string signature) {
  std::lock_guard lk(mu_);
  open_[key] = std::move(signature);
}
void IncidentTable::clear_incident(const std::pair<std::string, std::string>& key) {
  std::lock_guard lk(mu_);
  open_.erase(key);
}
std::vector<DiagnosticEvent> IncidentTable::events() const {
  std::lock_guard lk(mu_);
  return events_;
}
std::map<std::pair<std::string, std::string>, std::string> IncidentTable::open_incidents() const {
  std::lock_guard lk(mu_);
  return open_;
}

}  // namespace tessaro_lib::coordinator
