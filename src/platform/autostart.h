// Start at log-in. On Linux: an XDG autostart entry ~/.config/autostart/<name-lower>.desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual support::Result<bool> is_enabled() = 0;
  virtual support::Status enable() = 0;
  virtual support::Status disable() = 0;
};

// `app_name` names the entry, `args` follow the executable on its command line.
std::unique_ptr<Autostart> make_autostart(std::string app_name, std::vector<std::string> args,
                                          std::filesystem::path executable);

// The text of the desktop entry (tests check quoting).
std::string autostart_entry_text(const std::string& app_name, const std::filesystem::path& executable,
                                 const std::vector<std::string>& args);

}  // namespace tessaro_lib::platform
