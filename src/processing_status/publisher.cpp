#include "processing_status/publisher.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <variant>

#include "support/log.h"

namespace tessaro_lib::processing_status {
namespace {

constexpr const char* kTarget = "tessaro_lib::processing_status";

std::mutex g_builder_mu;
ReportBuilder g_builder;
std::atomic<int> g_running{0};

support::Result<ProcessingStatusReport> build() {
  ReportBuilder b;
  {
    std::lock_guard lk(g_builder_mu);
    b = g_builder;
  }
  // A throwing build must not leave the gate scheduled forever.
  try {
    return b ? b() : processing_status_report();
  } catch (const std::exception& e) {
    return support::err(e.what());
  } catch (...) {
    return support::err("report build ended abnormally");
  }
}

}  // namespace

void set_report_builder(ReportBuilder builder) {
  std::lock_guard lk(g_builder_mu);
  g_builder = std::move(builder);
}

void publish_status(platform::Shell* app) {
  auto& slot = latest_report();
  record_report_result(slot, build());
  LatestReport held = slot.get();
  if (app && held && std::holds_alternative<ProcessingStatusReport>(*held)) {
    std::string payload = report_to_json(std::get<ProcessingStatusReport>(*held));
    auto st = app->emit_to(kMainWindow, kStatusEvent, payload);
    if (!st.ok()) VX_DEBUG(kTarget, "[PROCESSING] Could not publish status update: {}", st.error());
  }
}

void request_publish(platform::Shell* app) {
  request_refresh([app] {
    ++g_running;
    publish_status(app);
    publication_finished();
    --g_running;
  });
}

bool publisher_running() { return g_running.load() > 0; }

support::Result<std::string> current_status(platform::Shell* app) {
  auto& slot = latest_report();
  auto [value, version] = slot.get_versioned();
  request_publish(app);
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
