/*
 * Admits one exclusive writer at a time, beside a count of shared writers, and answers a conflict
 * with an error code. The begin functions test and change the state in one locked step, and the
 * object they return calls the matching end function when it is destroyed. The lock covers single
 * calls, not the work between begin and end.
 */
#include "duplicate_gate/duplicate_gate.h"

namespace tessaro_lib::duplicate_gate {

std::uint8_t DuplicateWriteGate::mode() const {
  std::lock_guard lk(mu);
  return mode_;
}

std::size_t DuplicateWriteGate::shared_writers() const {
  std::lock_guard lk(mu);
  return shared_writers_;
}

DuplicateWriteGate& process_gate() {
  static DuplicateWriteGate gate;
  return gate;
}

ExclusiveGuard::~ExclusiveGuard() {
  if (g_) end_exclusive(*g_);
}

SharedEntry::~SharedEntry() {
  if (g_) end_shared(*g_);
}

support::Result<ExclusiveGuard> begin_exclusive(DuplicateWriteGate& gate, DuplicateWriteKind kind) {
  std::lock_guard lk(gate.mu);
  if (gate.mode_ == 1 && kind == DuplicateWriteKind::cleanup) return support::err("DUPLICATE_RESULTS_UPDATING");
  if (gate.mode_ == 2 && kind == DuplicateWriteKind::results_update) return support::err("DUPLICATE_CLEANUP_RUNNING");
  if (gate.mode_ != 0) return support::err("DUPLICATE_WRITE_BUSY");
  // A rebuild may start beside selection edits; a cleanup or a reset may not.
  if (kind != DuplicateWriteKind::results_update && gate.shared_writers_ != 0)
    return support::err("DUPLICATE_WRITE_BUSY");
  // Stored one above the kind so that 0 stays free for idle: cleanup is 1 and becomes mode 2.
  gate.mode_ = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  // Moving clears the source guard's pointer; otherwise its destructor would run end_exclusive
  // here and lock `gate.mu` a second time.
  return ExclusiveGuard(gate);
}

void end_exclusive(DuplicateWriteGate& gate) {
  std::lock_guard lk(gate.mu);
  gate.mode_ = 0;
}

support::Result<SharedEntry> begin_shared(DuplicateWriteGate& gate) {
  std::lock_guard lk(gate.mu);
  if (gate.mode_ == 2) return support::err("DUPLICATE_CLEANUP_RUNNING");
  if (gate.mode_ > 2) return support::err("DUPLICATE_WRITE_BUSY");
  ++gate.shared_writers_;
  return SharedEntry(gate);
}

void end_shared(DuplicateWriteGate& gate) {
  std::lock_guard lk(gate.mu);
  if (gate.shared_writers_ > 0) --gate.shared_writers_;
}

}  // namespace tessaro_lib::duplicate_gate
