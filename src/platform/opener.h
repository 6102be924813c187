// Handing paths and web addresses to the desktop: open with the default handler, or show an item
// in its folder window. A service in the application's managed state; tests use the fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/result.h"

namespace tessaro_lib::platform {

class Opener {
 public:
  static constexpr const char* kManagedKind = "platform_opener";
  virtual ~Opener() = default;
  // A path or an absolute URL, opened by the system's default handler (no program named).
  virtual support::Status open(const std::string& target) = 0;
  // The folder window of `path` with the item selected; fails when the path does not exist.
  virtual support::Status reveal(const std::string& path) = 0;
};

// xdg-open, started as an argument vector, and the file manager's ShowItems on the session bus
// (time-bounded), falling back to opening the containing folder.
std::shared_ptr<Opener> make_opener();

// "file://" and the path percent-encoded (every byte but unreserved ones, ':' and '/').
std::string file_url_from_path(const std::filesystem::path& path);

}  // namespace tessaro_lib::platform
