// What the desktop already records about recently used files. Linux: the freedesktop list
// `$XDG_DATA_HOME/recently-used.xbel` (each local `file://` bookmark is one use); its folder is
// watched and the list read again when it changes. A service in the managed state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

struct RecentUse {
  std::string file_path;
  std::string timestamp;  // RFC 3339, local time with its offset
  std::string source;
  std::string action_type;
  std::int32_t weight = 0;
};

class RecentSources {
 public:
  static constexpr const char* kManagedKind = "recent_sources";
  virtual ~RecentSources() = default;
  // Everything listed now; no list is no uses.
  virtual support::Result<std::vector<RecentUse>> cold_scan() = 0;
  // Blocks until stop(): every change of the list hands its uses to `changed`.
  virtual support::Status watch(const std::function<void(std::vector<RecentUse>)>& changed) = 0;
  virtual void stop() = 0;
};

std::shared_ptr<RecentSources> make_recent_sources();

// The bookmarks of an xbel document: "xdg_recent", "FILE_OPENED", 70, the time `modified`, else
// `added`. A document that is not well-formed, has a DOCTYPE or is larger than 16 MiB is an error;
// a bookmark whose href is not a local file URI, or decodes to a NUL, is skipped.
support::Result<std::vector<RecentUse>> parse_xbel(std::string_view bytes);
inline constexpr std::size_t kMaxXbelBytes = 16u << 20;

}  // namespace tessaro_lib::platform
