/*
 * Publishes the processing status on request: builds a report, stores the result in the shared
 * slot and pushes the report held there to the main window. request() hands the run to the refresh
 * gate, which decides when it starts. current_status() also asks for a run but answers from the
 * slot.
 */
#include "processing_status/publisher.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <variant>

#include "support/log.h"

namespace tessaro_lib::processing_status {
namespace {

constexpr const char* kTarget = "tessaro_lib::processing_status";

std::atomic<int> g_running{0};

}  // namespace

StatusPublisher::StatusPublisher(ReportBuilder build) : build_(std::move(build)) {}

support::Result<ProcessingStatusReport> StatusPublisher::build() const {
  // A throwing build must not leave the gate scheduled forever.
  try {
    return build_ ? build_() : processing_status_report();
  } catch (const std::exception& e) {
    return support::err(e.what());
  } catch (...) {
    return support::err("report build ended abnormally");
  }
}

void StatusPublisher::publish(platform::Shell* app) {
  auto& slot = latest_report();
  record_report_result(slot, build());
  LatestReport held = slot.get();
  // After a failed build the slot may still hold an earlier report, which is then sent again; an
  // error text is not emitted.
  if (app && held && std::holds_alternative<ProcessingStatusReport>(*held)) {
    std::string payload = report_to_json(std::get<ProcessingStatusReport>(*held));
    auto st = app->emit_to(kMainWindow, kStatusEvent, payload);
    if (!st.ok()) VX_DEBUG(kTarget, "[PROCESSING] Could not publish status update: {}", st.error());
  }
}

void StatusPublisher::request(platform::Shell* app, bool urgent) {
  // Held weakly: a publication kept for later must not outlive the shell that owns this service.
  request_refresh(
      [weak = weak_from_this(), app] {
        ++g_running;
        if (auto self = weak.lock()) self->publish(app);
        // Called even when the service is already gone, since otherwise the gate would take this
        // run as still in flight.
        publication_finished();
        --g_running;
      },
      urgent);
}

bool publisher_running() { return g_running.load() > 0 || refresh_pending(); }

support::Result<std::string> StatusPublisher::current_status(platform::Shell* app) {
  auto& slot = latest_report();
  // The version is read before the request, so a publication that ends before the wait begins
  // still counts as a change. A report already held is answered without waiting for the new one.
  auto [value, version] = slot.get_versioned();
  request(app);
  while (!value) {
    auto next = slot.wait_changed(version);
    if (!next) return support::err(kStatusUnavailable);  // the slot was closed
    value = std::move(next->first);
    version = next->second;
  }
  if (auto* text = std::get_if<std::string>(&*value)) return support::err(*text);
  return report_to_json(std::get<ProcessingStatusReport>(*value));
}

}  // namespace tessaro_lib::processing_status
