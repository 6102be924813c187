// What the main input box holds (search text, a local path, a smart-folder reference, nothing,
// or refused input) and what each consumer of the box may do with it. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::commands::main_input {

enum class Intent { Empty, LocalPathBrowse, SmartFolderRef, LiteralSearch, UnsupportedOrInvalid };
enum class Reason { None, Empty, TooShort, TooLong, ControlChar, Unsupported };
enum class Consumer { PrimaryAction, Suggestions, HistoryRecorder, SearchFiles };
enum class Action { None, SuggestForEmpty, BrowsePath, SuggestForSmartFolder, OpenSmartFolder, SuggestForLiteral,
                    RecordHistory, RunSearch, Reject };

struct Classification {
  Intent intent = Intent::Empty;
  Reason reason = Reason::Empty;
  std::optional<std::string> normalized;
};
struct Decision {
  std::string code;
  std::optional<std::string> reason_text;
  Action action = Action::None;
  bool accepted = false;
};

std::string_view intent_name(Intent i);
std::string_view reason_code(Reason r);
bool has_drive_prefix(std::string_view text);
// Which texts are local paths. Windows: a drive (c:, C:\x, d:foo) or a UNC path (\\srv, //srv);
// POSIX: an absolute path (/x, //x), so that c:report or \\x is search text.
enum class PathRules { Posix, Windows };
#ifdef _WIN32
inline constexpr PathRules kHostPathRules = PathRules::Windows;
#else
inline constexpr PathRules kHostPathRules = PathRules::Posix;
#endif
Classification classify(std::string_view text, PathRules rules = kHostPathRules);
Decision admit(const Classification& c, Consumer consumer);
// "CODE|IntentName" for a refused input.
std::string rejection_text(const Classification& c);

}  // namespace tessaro_lib::commands::main_input
