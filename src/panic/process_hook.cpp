/*
 * Handles each panic on the thread that dispatched it, choosing by that thread's marks. A boundary
 * gives a redacted report and a log line, then returns. Otherwise the full report and log line are
 * written, the previous hook runs, and the process aborts unless a supervisor owns the thread.
 */
#include "panic/process_hook.h"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_reports.h"
#include "diagnostics/snapshots.h"
#include "logging/logging.h"
#include "support/thread.h"

namespace tessaro_lib::panic {
using nlohmann::json;

namespace {
std::string report_text(const support::Result<std::filesystem::path>& r) {
  // A failed capture becomes text, so the log line is still written and tells why there is no
  // report.
  return r ? r->string() : "unavailable: " + r.error();
}
}  // namespace

void handle_extraction_panic(const HookState& st, const PanicInfo& info) {
  diagnostics::CrashCaptureContext ctx{st.diagnostics_dir, st.key};
  diagnostics::CrashReportInput in;
  in.thread_id = support::thread::current_thread_id();
  in.thread_name = support::thread::current_thread_name();
  in.max_bytes = 524288;

  // The boundary is tested before the owner, so it wins when both marks are set. Nothing from info
  // is used in this branch, which keeps the panic's message, location and stack out of the report
  // and log.
  if (auto boundary = boundary_context()) {
    in.message = "handled extraction panic";
    in.file = "redacted";
    in.module = "scanner::extraction";
    in.backtrace = "redacted for expected handled panic";
    in.current_phase = boundary->phase;
    in.queue_snapshot = {{"status", "handled_panic_boundary"},
                         {"expected_handled", true},
                         {"incident_id", boundary->incident_id}};
    in.process_summary = {{"pid", static_cast<long>(::getpid())}, {"phase", boundary->phase}, {"expected_handled", true}};
    auto r = diagnostics::capture_crash_report(ctx, in);
    logging::append_to_daily_file(st.logs_dir, "[PANIC_HANDLED] phase=" + boundary->phase +
                                                   " incident_id=" + boundary->incident_id +
                                                   " expected_handled=true crash_report=" + report_text(r) + "\n");
    // Returning here skips both the previous hook and the abort, so the panic can become an
    // ordinary error.
    return;
  }

  const std::string message = info.message.value_or("Unknown panic");
  const std::string location =
      info.location.file + ":" + std::to_string(info.location.line) + ":" + std::to_string(info.location.column);
  const auto owner = supervisor_owner();
  in.message = message;
  in.file = info.location.file;
  in.module = "unknown";
  in.line = info.location.line;
  in.column = info.location.column;
  in.backtrace = info.backtrace.empty() ? capture_backtrace() : info.backtrace;
  in.current_phase = owner;
  in.queue_snapshot = {{"status", "panic_hook_lightweight_path"},
                       {"supervisor_owner", owner ? json(*owner) : json(nullptr)},
                       {"fts_writer_debug", st.fts_writer_debug ? st.fts_writer_debug->snapshot()
                                                                : diagnostics::FtsWriterDebugSource().snapshot()}};
  in.process_summary = {{"pid", static_cast<long>(::getpid())}};
  auto r = diagnostics::capture_crash_report(ctx, in);
  logging::append_to_daily_file(st.logs_dir, "[PANIC] " + diagnostics::redact_text(st.key, message) + " at " +
                                                 diagnostics::redact_text(st.key, location) +
                                                 "; crash_report=" + report_text(r) + "\n");
  // Runs after the report and log line are written, and before the abort that would prevent it.
  if (st.previous) st.previous(info);
  // With an owner the hook returns, and dispatch's caller passes the failure on.
  if (!owner) std::abort();
}

void install_process_hook(HookState state) {
  // take_hook copies the hook for each dispatch. Sharing the state makes such a copy cheap and
  // keeps the state alive as long as any copy exists.
  auto shared = std::make_shared<HookState>(std::move(state));
  set_hook([shared](const PanicInfo& info) { handle_extraction_panic(*shared, info); });
  install_terminate_handler();
}

}  // namespace tessaro_lib::panic
