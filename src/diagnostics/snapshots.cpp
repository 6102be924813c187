/*
 * Answers a crash report's question about the full-text writer without waiting for a lock, and
 * keeps a set of fingerprints in which a guard enters one and takes it out again on destruction.
 */
#include "diagnostics/snapshots.h"

#include <atomic>

namespace tessaro_lib::diagnostics {
namespace {
nlohmann::json status(bool initialized, const char* st, std::string reason) {
  return {{"initialized", initialized}, {"status", st}, {"reason", std::move(reason)}};
}
}  // namespace

void FtsWriterDebugSource::set(std::function<std::optional<nlohmann::json>()> try_snapshot) {
  std::lock_guard lk(mu_);
  try_snapshot_ = std::move(try_snapshot);
}

nlohmann::json FtsWriterDebugSource::snapshot() const {
  std::function<std::optional<nlohmann::json>()> try_snapshot;
  {
    // The function is copied under the lock and called after its release, so a slow callback does
    // not hold up `set`.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (lk.owns_lock()) try_snapshot = try_snapshot_;
    else return status(true, "snapshot_unavailable", "writer_debug_lock_unavailable");
  }
  if (!try_snapshot) return status(false, "unavailable", "fts_engine_not_initialized");
  try {
    auto snap = try_snapshot();
    if (!snap) return status(true, "snapshot_unavailable", "writer_debug_lock_unavailable");
    return *snap;
  } catch (const nlohmann::json::exception& e) {
    return status(true, "unavailable", std::string("writer_debug_snapshot_serialize_failed: ") + e.what());
  }
}

std::optional<AutoCaptureInFlightGuard> AutoCaptureInFlightGuard::try_acquire(std::shared_ptr<AutoCaptureState> state,
                                                                              std::string fingerprint) {
  std::lock_guard lk(state->mu);
  // insert copies the fingerprint, which leaves the original free to be moved into the guard.
  if (!state->in_flight.insert(fingerprint).second) return std::nullopt;
  // The moved-from temporary is destroyed while `lk` is held; its null state_ makes the destructor
  // return before locking again.
  return AutoCaptureInFlightGuard(std::move(state), std::move(fingerprint));
}

AutoCaptureInFlightGuard::~AutoCaptureInFlightGuard() {
  if (!state_) return;  // moved from
  std::lock_guard lk(state_->mu);
  state_->in_flight.erase(fp_);
}

}  // namespace tessaro_lib::diagnostics
