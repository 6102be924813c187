// The Windows record of recently used files: the shortcuts of %APPDATA%\Microsoft\Windows\Recent
// and the Office recent-file lists under the current user's registry, read through the platform's
// link resolver and registry (fakes in tests; on Linux the desktop's own list is the source).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recent_sources.h"
#include "support/result.h"

namespace tessaro_lib::platform {
class ShellLinkResolver;
class UserRegistry;
}  // namespace tessaro_lib::platform

namespace tessaro_lib::recent::miner_win {

// "[T<16 hex digits>]...*<path>": the path after the one '*', none unless there are two parts.
std::optional<std::string> office_entry_path(std::string_view value);
// The Unix seconds of the entry's FILETIME; none without one or before 1970.
std::optional<std::int64_t> office_entry_time(std::string_view value);

struct WindowsSourcesDeps {
  std::optional<std::string> appdata;  // the APPDATA variable
  std::shared_ptr<platform::ShellLinkResolver> links;
  std::shared_ptr<platform::UserRegistry> registry;
};

// Shortcut events first (walk order), then the Office lists (Word, Excel, PowerPoint; 16.0, 15.0,
// 14.0). Errors: "APPDATA environment variable not found", "Recent directory not found: {path}".
support::Result<std::vector<platform::RecentUse>> cold_scan(const WindowsSourcesDeps& deps);

}  // namespace tessaro_lib::recent::miner_win
