// The recent-files store: every observed use of a file, one decayed summary per file, and the
// ranked list. Works on the caller's connection.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/recent_sources.h"
#include "records/recent_file.h"
#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::recent::db {

using RecentEvent = platform::RecentUse;

inline constexpr double kDecayPerHour = 0.05;

// True when the event was new; an identical (source, path, time) event changes nothing.
support::Result<bool> record_event(support::sqlite::Connection& conn, const RecentEvent& event);
bool is_strong_event(const RecentEvent& event);
// max(1, round(0.2 x weight)).
std::int32_t damped_weight(std::int32_t weight);
// At most `limit` entries by the score decayed to now; files gone from a readable folder are
// dropped from both tables.
support::Result<std::vector<records::RecentFileItem>> list_recent_files(support::sqlite::Connection& conn,
                                                                        std::uint64_t limit);

}  // namespace tessaro_lib::recent::db
