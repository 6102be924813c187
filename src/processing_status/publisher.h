// The publisher of the processing status: one short task per accepted request that rebuilds the
// report, stores it (or marks the held one stale) and pushes it to the front end.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "processing_status/processing.h"
#include "platform/shell.h"
#include "support/result.h"

namespace tessaro_lib::processing_status {

inline constexpr const char* kStatusEvent = "processing-status-updated";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kStatusUnavailable = "PROCESSING_STATUS_UNAVAILABLE";

// Builds the report.
using ReportBuilder = std::function<support::Result<ProcessingStatusReport>()>;

// The processing-status service of the managed state. Reports go into the process's one status
// slot (latest_report()) behind its one-second gate.
class StatusPublisher : public std::enable_shared_from_this<StatusPublisher> {
 public:
  static constexpr const char* kManagedKind = "processing_status_publisher";
  // `build` defaults to processing_status_report() of the database.
  explicit StatusPublisher(ReportBuilder build = {});

  // One publisher run: build, store the result, emit the held report (if any) to the main window.
  void publish(platform::Shell* app);
  // Starts a publisher unless one is scheduled or the last accepted request is under 1 s old;
  // one held back by the second runs once it is up.
  // `urgent` (the end of a piece of work): past the gate, rebuilt from the database at once, or
  // right after the running publication.
  void request(platform::Shell* app, bool urgent = false);
  // Body of get_processing_status: asks for a publication, then answers the held report as JSON
  // text, waiting for the first one when there is none yet; an error text otherwise.
  support::Result<std::string> current_status(platform::Shell* app);

 private:
  support::Result<ProcessingStatusReport> build() const;
  ReportBuilder build_;
};

// True while a publisher task is running or waits to (tests wait on it before tearing down the shell).
bool publisher_running();

}  // namespace tessaro_lib::processing_status
