// "fts-progress": the full-text queue's figures for the front end, recomputed at most once a
// second and published only when they change, and the one-shot notice of a long optimisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/progress.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class Shell;
}

namespace tessaro_lib::scanner::indexer {

inline constexpr const char* kFtsProgressEvent = "fts-progress";

using records::FtsProgressPayload;
// The eight keys in their order.
std::string progress_json(const FtsProgressPayload& p);

struct ProgressSnapshot {
  std::uint64_t pending = 0;
  std::uint64_t total = 0;
  bool optimization = false;
};
struct NoChange {};
// A new payload, no change (equal to the previous one), or the snapshot's error text.
std::variant<NoChange, FtsProgressPayload, std::string> merge_progress(const std::optional<FtsProgressPayload>& previous,
                                                                        const support::Result<ProgressSnapshot>& snapshot,
                                                                        std::string_view source, bool saving);

// The "system" notice of storage maintenance: active shows `text` as status, inactive ends it.
FtsProgressPayload system_notice(std::string_view text, bool active);
void emit_fts_progress(platform::Shell& app, std::string_view text, bool active);

}  // namespace tessaro_lib::scanner::indexer
