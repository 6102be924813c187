/*
 * Stores the latest number and text under a mutex and, independently, hands payloads to the
 * caller's callback.
 */
#include "fts_queue/scan_progress.h"

namespace tessaro_lib::fts_queue {

void remember_scan_in_progress(ScanInProgress& handle, int64_t number, std::string_view text) {
  std::string copy(text);  // copied before the lock is taken
  std::lock_guard lk(handle.mu);
  handle.last = std::make_pair(number, std::move(copy));
}

support::Status emit_scan_progress(const ProgressEmit& emit, const std::string& payload) {
  // Calling an empty std::function would throw, so that case is answered as an error.
  if (!emit) return support::err("scan-progress: no event sink");
  auto st = emit("scan-progress", payload);
  if (!st.ok()) return support::err(st.error());
  return {};
}

}  // namespace tessaro_lib::fts_queue
