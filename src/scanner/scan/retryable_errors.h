// Which scan failures are worth another try: busy databases, pool time-outs and the scanner's
// transient codes.
#pragma once

#include <string_view>

namespace tessaro_lib::scanner::scan {
// Busy texts, pool time-outs and the scanner's transient codes.
bool is_retryable_scan_error(std::string_view error);
}  // namespace tessaro_lib::scanner::scan
