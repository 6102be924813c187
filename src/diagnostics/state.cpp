/*
 * Builds the shared state once, in a function-local static whose initialisation is thread-safe,
 * with the key loaded before a caller sees it.
 */
#include "diagnostics/state.h"

#include "config/runtime_paths.h"

namespace tessaro_lib::diagnostics {

std::shared_ptr<DiagnosticsState> diagnostics_state() {
  static const std::shared_ptr<DiagnosticsState> state = [] {
    auto s = std::make_shared<DiagnosticsState>();
    s->redaction_key = load_or_create_redaction_key(config::runtime_root() / "diagnostics");
    return s;
  }();
  return state;
}

}  // namespace tessaro_lib::diagnostics
