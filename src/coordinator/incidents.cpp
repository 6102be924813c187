/*
 * Turns the coordinator's events and incident keys into calls on the automatic capture, holding no
 * state here; the incident key becomes the event's subject.
 */
#include "coordinator/incidents.h"

#include <nlohmann/json.hpp>

#include "diagnostics/auto_capture.h"

namespace tessaro_lib::coordinator {

namespace ac = diagnostics::auto_capture;

void IncidentTable::record_event(DiagnosticEvent e) {
  ac::DiagnosticEvent d;
  d.id = std::move(e.event_id);
  // The target is unsigned: without the clamp, -1 would become 18446744073709551615.
  d.at_ms = e.timestamp_ms < 0 ? 0 : static_cast<std::uint64_t>(e.timestamp_ms);
  d.domain = std::move(e.component);
  d.operation = std::move(e.event);
  d.severity = std::move(e.level);
  d.code = std::move(e.code);
  d.message = std::move(e.message);
  d.subject = std::move(e.incident_key);
  // With exceptions off, malformed or empty text parses to a discarded value; an empty object then
  // replaces it, so the event is still recorded.
  d.context = nlohmann::json::parse(e.details_json, nullptr, false);
  if (d.context.is_discarded()) d.context = nlohmann::json::object();
  ac::record_event(std::move(d));
}

void IncidentTable::note_incident(const std::pair<std::string, std::string>& key, std::string family) {
  ac::reset_consecutive_count(family, key);
}

void IncidentTable::clear_incident(const std::pair<std::string, std::string>& key) { ac::forget_subject(key); }

}  // namespace tessaro_lib::coordinator
