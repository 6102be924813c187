// The two small pieces the scan-progress publisher builds on: the remembered directory of the
// scan in progress (so that a finished record can name it) and the emission of one event.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace tessaro_lib::fts_queue {

// The publisher's handle: the (directory id, directory name) of the last "scanning" record.
struct ScanInProgress {
  std::mutex mu;
  std::optional<std::pair<int64_t, std::string>> last;
};

// Replaces the remembered pair under the handle's lock.
void remember_scan_in_progress(ScanInProgress& handle, int64_t number, std::string_view text);

using ProgressEmit = std::function<support::Status(const std::string& event, const std::string& payload)>;
// Emits "scan-progress" with the payload; a failed emission answers its text.
support::Status emit_scan_progress(const ProgressEmit& emit, const std::string& payload);

}  // namespace tessaro_lib::fts_queue
