// The one gate in front of the duplicate cache's multi-step writers: a rebuild, a cleanup of the
// selected files and the data resets enter it exclusively, selection edits as shared writers.
// Nobody waits at the gate: a refused entry answers its code at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "support/result.h"

namespace tessaro_lib::duplicate_gate {

enum class DuplicateWriteKind : std::uint8_t { results_update = 0, cleanup = 1, data_reset = 2 };

// The mode and the shared-writer count, guarded by `mu` and held only for the few comparisons
// of one call; use the functions below rather than the fields.
struct DuplicateWriteGate {
  // 0 idle, 1 results updating, 2 cleanup running, 3 data reset running.
  std::uint8_t mode() const;
  std::size_t shared_writers() const;

  mutable std::mutex mu;
  std::uint8_t mode_ = 0;
  std::size_t shared_writers_ = 0;
};

// The process's gate, created on first use.
DuplicateWriteGate& process_gate();

// Leaves the exclusive mode when dropped, on every path.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(DuplicateWriteGate& g) : g_(&g) {}
  ExclusiveGuard(ExclusiveGuard&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
  ExclusiveGuard& operator=(ExclusiveGuard&&) = delete;
  ~ExclusiveGuard();

 private:
  DuplicateWriteGate* g_;
};

// One shared writer inside the gate until dropped.
class SharedEntry {
 public:
  explicit SharedEntry(DuplicateWriteGate& g) : g_(&g) {}
  SharedEntry(SharedEntry&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
  SharedEntry& operator=(SharedEntry&&) = delete;
  ~SharedEntry();

 private:
  DuplicateWriteGate* g_;
};

// Refusals: "DUPLICATE_RESULTS_UPDATING", "DUPLICATE_CLEANUP_RUNNING", "DUPLICATE_WRITE_BUSY".
support::Result<ExclusiveGuard> begin_exclusive(DuplicateWriteGate& gate, DuplicateWriteKind kind);
// Sets the mode back to idle whatever it was; shared writers are not touched.
void end_exclusive(DuplicateWriteGate& gate);
// Refusals: "DUPLICATE_CLEANUP_RUNNING", "DUPLICATE_WRITE_BUSY".
support::Result<SharedEntry> begin_shared(DuplicateWriteGate& gate);
void end_shared(DuplicateWriteGate& gate);

}  // namespace tessaro_lib::duplicate_gate
