/*
 * Turns full-text task states and commit results into text, parses task statuses back, and
 * implements a nested pause for a watcher. The text functions keep no changing state, and those
 * for commits build on each other, from CommitTaskEnd through CommitOutcome to the call error.
 * WatcherPause counts open pauses under a mutex and runs its callbacks only when the count leaves
 * zero or returns to it.
 */
#include "records/fts_state.h"

namespace tessaro_lib::records {

namespace {
// Positions must match the enumerators' numeric values, since both directions convert by index; a
// status inserted in one place alone would shift the later ones.
constexpr std::string_view kStatusTexts[] = {"pending", "processing",     "committing",       "done",
                                             "failed",  "pending_delete", "processing_delete"};
}

std::string_view task_status_text(FtsTaskStatus s) { return kStatusTexts[static_cast<int>(s)]; }

std::optional<FtsTaskStatus> parse_task_status(std::string_view text) {
  // 7 is the table's length and must change with it. "done" matches at k = 3, while "Done" matches
  // nothing.
  for (int k = 0; k < 7; ++k)
    if (kStatusTexts[k] == text) return static_cast<FtsTaskStatus>(k);
  return std::nullopt;
}

std::string_view diag_text(ReclaimCause c) { return c == ReclaimCause::SpawnFailed ? "SpawnFailed" : "SessionDrain"; }

std::string_view diag_text(FtsActorCallError e) {
  switch (e) {
    case FtsActorCallError::SendFailed: return "SendFailed";
    case FtsActorCallError::EngineError: return "EngineError";
    case FtsActorCallError::RecvFailed: return "RecvFailed";
  }
  return "";
}

std::string_view diag_text(ExtractedTextKind k) {
  // The order must follow the enumerators of ExtractedTextKind, whose value is the index.
  static constexpr std::string_view names[] = {"RichDocument", "PlainText",  "Log",        "TableText",  "Html",
                                               "SourceCode",   "Config",     "BinaryLike", "Unsupported"};
  return names[static_cast<int>(k)];
}

std::string diag_text(const CommitSlotState& s) {
  static constexpr const char* names[] = {"Prepared", "Reclaimed", "Running", "Finalized"};
  std::string out = names[static_cast<int>(s.kind)];
  out += " { commit_id: " + std::to_string(s.commit_id);
  // Only a reclaimed slot shows a cause: commit 7 gives "Reclaimed { commit_id: 7, cause:
  // SpawnFailed }" but "Running { commit_id: 7 }".
  if (s.kind == CommitSlotState::Kind::Reclaimed) {
    out += ", cause: ";
    out += diag_text(s.cause);
  }
  out += " }";
  return out;
}

std::string diag_text(const CommitOutcome& o) {
  if (o.committed) return "Committed { docs: " + std::to_string(o.docs) + " }";
  return "Failed(" + std::string(diag_text(o.error)) + ")";
}

std::string diag_text(const CommitTaskEnd& e) {
  // A task cancelled this early is described without its outcome, so whatever that member holds is
  // ignored.
  if (e.cancelled_before_takeover) return "CancelledBeforeTakeover { commit_id: " + std::to_string(e.commit_id) + " }";
  return "Finalized { commit_id: " + std::to_string(e.commit_id) + ", outcome: " + diag_text(e.outcome) + " }";
}

WatcherPause::Guard WatcherPause::pause() {
  std::lock_guard<std::mutex> g(mu_);
  // fetch_add returns the earlier depth, so of several overlapping pauses only the first runs
  // pause_. The callback runs with mu_ held and must not call pause() or release() on this object.
  if (depth_.fetch_add(1) == 0 && pause_) pause_();
  return Guard(this);
}

void WatcherPause::release() {
  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t cur = depth_.load();
  // A failed exchange reloads cur and tries again, and the test against 0 keeps the unsigned depth
  // from wrapping.
  while (cur != 0 && !depth_.compare_exchange_weak(cur, cur - 1)) {
  }
  // cur is the depth before the decrement: 2 leaves the pause in force, 1 ends it, and 0 means
  // none was open, so resume_ is not called.
  if (cur == 1 && resume_) resume_();
}

}  // namespace tessaro_lib::records
