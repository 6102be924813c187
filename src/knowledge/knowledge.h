// The queue of dictionary re-index tasks and the small shared rules of the knowledge tables:
// context keys, local dates, the dictionary version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::knowledge {

// SHA-256 of a fixed salt and the directory path lower-cased with '\' as '/', in hex.
std::string context_key(std::string_view dir_path);
// The local calendar date of `unix_ms`, "%Y-%m-%d".
std::string local_date(std::int64_t unix_ms);
std::int64_t now_ms();
// "current_dict_version" as a signed decimal; missing, unreadable or not a number: 0.
std::int64_t read_dict_version_or_zero(support::sqlite::Connection& conn);

// Queues a change for the re-index pass; false when the same change is already queued.
support::Result<bool> enqueue_reindex_task(support::sqlite::Connection& conn, std::int64_t entity_id,
                                           const std::optional<std::string>& alias,
                                           const std::optional<std::string>& context_key, std::string_view reason);

}  // namespace tessaro_lib::knowledge
