// The fixed table of front-end command names: mode and arguments in decoding order. Bodies are
// bound to names separately (commands/dispatch.h).
#pragma once

#include <string_view>
#include <vector>

namespace tessaro_lib::commands {

enum class Mode { Sync, Async };

enum class ArgKind {
  String, Bool, Int64, Int32, UInt32, UInt64,
  Record,         // a JSON object read by the record's own reader (the body's)
  ResultStage,    // "text" | "ocr" | "search"
  ResultOutcome,  // "partial" | "failed"
  Channel,        // "__CHANNEL__:<number>"
  InjectApp, InjectWindow, InjectAppState, InjectCoordinator,
  RawRequest,     // the body bytes and headers; no key
};

struct Param {
  const char* key;
  ArgKind kind;
  bool optional;
  bool array;
  const char* record;  // record name for ArgKind::Record; managed-state kind for injected state
};

struct CommandSpec {
  const char* name;
  Mode mode;
  std::vector<Param> params;
  // An async body that answers within milliseconds: it may run on a caller's thread that waits
  // for its answer (Invocation::caller_waits). A longer one would hold that thread, and a bridge
  // that stops, until it ended.
  bool quick = false;
};

// Sorted by name.
const std::vector<CommandSpec>& command_table();
// The "numeric-pairing" plugin's own table.
const std::vector<CommandSpec>& numeric_pairing_table();

// Exact, case-sensitive lookup; null when absent.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

}  // namespace tessaro_lib::commands
