// Which source of a gathered candidate entry is preferred when two name the same path.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessaro_lib::scanner::indexer {

// 0 "desktop", 1 "desktop_shortcut", 2 "recent_activity", 3 "content_scan", 4 anything else;
// lower is preferred. Exact comparison.
std::uint8_t candidate_source_rank(std::string_view source);

}  // namespace tessaro_lib::scanner::indexer
