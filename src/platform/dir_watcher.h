// Change notification of directory trees. A handler receives events (a kind and ordered paths)
// or errors on the watcher's own thread (a failure found while adding comes from the adding call); watches are added recursively or for one directory
// and removed by path. Overflow and failed adds are errors naming the roots they concern, so
// the caller can resync what it could not follow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

enum class WatchEventKind : uint8_t {
  Any,
  Access,
  Create,
  ModifyAny,
  ModifyData,
  ModifyMetadataAny,
  ModifyMetadataWriteTime,
  ModifyMetadataAccessTime,
  ModifyMetadataPermissions,
  ModifyNameTo,
  ModifyNameFrom,
  ModifyNameBoth,  // paths: from, to
  ModifyNameAny,
  ModifyOther,
  Remove,
  Other,
};
const char* watch_event_kind_name(WatchEventKind k);

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::string> paths;
  bool is_directory = false;
};

enum class WatchErrorKind : uint8_t {
  Overflow,   // events were lost: every root named must be resynced
  AddFailed,  // some directories below a root could not be watched (paths: root, then the directories)
  AddsRecovered,  // every directory that had failed below the root (paths[0]) is watched again
  WatchEnded,     // the watched directory itself went away (paths[0]); its watch is gone
  // A drive unplugged from its mount point below a root (paths: root, then the mount point) is
  // mounted there again: it is watched again, and what changed on it meanwhile is not known.
  MountReturned,
};

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::Overflow;
  std::string message;
  std::vector<std::string> paths;
  int os_error = 0;
};

struct DirWatchHandler {
  std::function<void(WatchEvent)> on_event;
  std::function<void(WatchError)> on_error;
};

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Fails when the directory itself cannot be watched; directories below it that cannot be
  // watched are reported through the handler and tried again later.
  virtual support::Status add_watch(const std::string& path, bool recursive) = 0;
  virtual support::Status remove_watch(const std::string& path) = 0;
  // Directories currently watched (all roots together).
  virtual size_t watched_directory_count() const = 0;
};

using DirWatcherFactory = std::function<support::Result<std::unique_ptr<DirWatcher>>(DirWatchHandler)>;

// inotify: a watch per directory, new directories watched as they appear (their entries are
// reported as created), the path map rewritten when a directory moves, renames paired by cookie.
support::Result<std::unique_ptr<DirWatcher>> create_linux_dir_watcher(DirWatchHandler handler);
// The words for an errno of inotify_add_watch; ENOSPC names the watch limit and its value.
std::string inotify_watch_error_text(int err);

}  // namespace tessaro_lib::platform
