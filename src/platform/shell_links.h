// Resolving a shell link (.lnk) to the path it points at. Linux keeps no shell links: its
// resolver resolves nothing; tests install a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaro_lib::platform {

class ShellLinkResolver {
 public:
  virtual ~ShellLinkResolver() = default;
  // The link's target; none when the link cannot be read or points nowhere.
  virtual std::optional<std::string> target_of(const std::filesystem::path& link) = 0;
};

std::shared_ptr<ShellLinkResolver> make_shell_link_resolver();

}  // namespace tessaro_lib::platform
