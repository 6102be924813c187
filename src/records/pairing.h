// Numeric pairing: the plugin's command set, the confirmation-window records, the commit row
// read, and two desktop status values (wake shortcut registration, start-at-log-in ownership).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/sqlite.h"

namespace tessaro_lib::records {

namespace json = support::json;

inline constexpr std::string_view kNumericPairingPlugin = "numeric-pairing";
enum class NumericPairingCommand { Status, Cancel, Approve, OpenWindow, CloseWindow };
// Exact, case-sensitive match of the five command names; anything else is declined.
std::optional<NumericPairingCommand> numeric_pairing_command(std::string_view name);

struct NumericWindowOperation {
  std::string id;
  std::optional<std::string> binding;
  std::optional<std::string> sas;
};
const json::RecordSpec<NumericWindowOperation>& json_record(const NumericWindowOperation*);

struct NumericWindowResult {
  std::string operation;
  std::string commit_id;
  bool member_current = false;
};
const json::RecordSpec<NumericWindowResult>& json_record(const NumericWindowResult*);

enum class ShortcutRegistrationStatus { Registered, Conflict, Unsupported, Invalid, Error };
const json::EnumSpec<ShortcutRegistrationStatus>& json_enum(const ShortcutRegistrationStatus*);

// The program's start-at-log-in entry as the autostart code reads it.
struct AutostartEntryOwnership {
  enum class Kind { None, OwnedByCurrent, OwnedByOther };
  Kind kind = Kind::None;
  bool enabled = false;
  std::string command;
  std::optional<std::string> restore_raw;
};
// `OwnedByCurrent { enabled: true, command: "\"v.exe\"", restore_raw: None }`
std::string diag_text(const AutostartEntryOwnership& o);

// --- commit row ------------------------------------------------------------------------------

inline constexpr std::string_view kNumericCommitRowSql =
    "SELECT c.commit_id, EXISTS(SELECT 1 FROM mobile_trusted_peers_v2 t WHERE t.owner=c.owner AND "
    "t.key_id=c.viewer_key_id AND t.identity_epoch=c.viewer_epoch), c.desktop_key_id, i.public_key FROM "
    "mobile_numeric_commits c JOIN mobile_identities_v2 i ON i.owner=c.owner AND i.identity_epoch=c.desktop_epoch "
    "WHERE c.owner=?1 AND c.operation=?2 AND c.binding=?3";

struct NumericCommitRow {
  std::string commit_id;
  bool viewer_trusted = false;
  std::string desktop_key_id;
  std::vector<std::uint8_t> public_key;
};

// Binds owner, operation and binding as text, steps once and reads the four columns strictly
// (TEXT, INTEGER, TEXT, BLOB). No row is the wrapper's NoRows error. The statement is reset on
// every path after the step.
support::sqlite::SqlResult<NumericCommitRow> read_commit_row(support::sqlite::Statement& st,
                                                              const std::vector<std::string>& values);

}  // namespace tessaro_lib::records
