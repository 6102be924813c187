// Feeding the recent-files store from the desktop's own record of used files: one cold scan at
// start-up and on request, and a live watcher for the life of the process.
#pragma once

#include <memory>

#include "support/result.h"

namespace tessaro_lib::platform {
class Shell;
class RecentSources;
}  // namespace tessaro_lib::platform

namespace tessaro_lib::recent {

inline constexpr const char* kRecentChangedEvent = "recent-activity-changed";

// Records everything the sources list; tells the front end once when anything was new.
support::Status cold_boot_scan(platform::Shell* app, platform::RecentSources& sources);
// Starts the watcher thread; true when it was started.
bool schedule_live_watcher(platform::Shell* app, std::shared_ptr<platform::RecentSources> sources);

}  // namespace tessaro_lib::recent
