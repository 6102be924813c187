// The process-wide panic hook: crash report, one line in the day's log file, then either the
// panic unwinds (handled boundary, supervised thread) or the process ends.
#pragma once

#include <filesystem>
#include <memory>

#include "diagnostics/redaction.h"
#include "diagnostics/snapshots.h"
#include "panic/panic.h"

namespace tessaro_lib::panic {

struct HookState {
  std::filesystem::path diagnostics_dir;
  diagnostics::RedactionKey key{};
  std::filesystem::path logs_dir;
  Hook previous;
  // The full-text writer's status in the report; "not initialised" when null.
  std::shared_ptr<const diagnostics::FtsWriterDebugSource> fts_writer_debug;
};

void handle_extraction_panic(const HookState& state, const PanicInfo& info);

// Installs the hook (kept for the life of the process) and routes uncaught exceptions to it.
void install_process_hook(HookState state);

}  // namespace tessaro_lib::panic
