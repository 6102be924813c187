// The recycle bin: a file goes to the freedesktop.org Trash by rename only (never a copy and
// never a permanent delete). The home trash under $XDG_DATA_HOME serves files on its own device;
// a file elsewhere goes to $topdir/.Trash/$uid (when .Trash is a sticky, real directory) or to
// $topdir/.Trash-$uid, $topdir the top of its mount or of its btrfs subvolume. A service in the
// managed state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::platform {

class Trash {
 public:
  static constexpr const char* kManagedKind = "trash";
  virtual ~Trash() = default;
  // Moves the file or folder at an absolute path into the trash; the answer is where it now lies.
  virtual support::Result<std::string> move_to_trash(const std::string& path) = 0;
};

std::shared_ptr<Trash> make_linux_trash();

// The $topdir of an item on another device than the home trash: the highest folder above it, up
// to its mount point, that is on the item's device (a btrfs subvolume is a device of its own
// inside its mount, and no rename crosses into another); the mount point when that is every one.
std::string trash_top_dir(const std::string& item, uint64_t item_device, const std::string& mount_point,
                          const std::function<std::optional<uint64_t>(const std::string&)>& device_of);

// The Path= value of a .trashinfo: each byte outside the unreserved set and "/" as %XX.
std::string trash_info_path_escape(std::string_view path);

}  // namespace tessaro_lib::platform
