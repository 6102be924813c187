#include "diagnostics/snapshots.h"

#include <atomic>

namespace tessaro_lib::diagnostics {
namespace {
std::mutex g_source_mu;
std::shared_ptr<FtsWriterDebugSource> g_source;

nlohmann::json status(bool initialized, const char* st, std::string reason) {
  return {{"initialized", initialized}, {"status", st}, {"reason", std::move(reason)}};
}
}  // namespace

void set_fts_writer_debug_source(std::shared_ptr<FtsWriterDebugSource> source) {
  std::lock_guard lk(g_source_mu);
  g_source = std::move(source);
}

nlohmann::json fts_writer_debug_snapshot() {
  std::shared_ptr<FtsWriterDebugSource> src;
  {
    // Never wait here: a panic may come while this lock is held.
    std::unique_lock lk(g_source_mu, std::try_to_lock);
    if (lk.owns_lock()) src = g_source;
    else return status(true, "snapshot_unavailable", "writer_debug_lock_unavailable");
  }
  if (!src || !src->try_snapshot) return status(false, "unavailable", "fts_engine_not_initialized");
  try {
    auto snap = src->try_snapshot();
    if (!snap) return status(true, "snapshot_unavailable", "writer_debug_lock_unavailable");
    return *snap;
  } catch (const nlohmann::json::exception& e) {
    return status(true, "unavailable", std::string("writer_debug_snapshot_serialize_failed: ") + e.what());
  }
}

std::optional<AutoCaptureInFlightGuard> AutoCaptureInFlightGuard::try_acquire(std::shared_ptr<AutoCaptureState> state,
                                                                              std::string fingerprint) {
  std::lock_guard lk(state->mu);
  if (!state->in_flight.insert(fingerprint).second) return std::nullopt;
  return AutoCaptureInFlightGuard(std::move(state), std::move(fingerprint));
}

AutoCaptureInFlightGuard::~AutoCaptureInFlightGuard() {
  if (!state_) return;  // moved from
  std::lock_guard lk(state_->mu);
  state_->in_flight.erase(fp_);
}

}  // namespace tessaro_lib::diagnostics
