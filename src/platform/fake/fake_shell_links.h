// Shell links a test defines: link path -> target, any length.
#pragma once

#include <map>

#include "platform/shell_links.h"

namespace tessaro_lib::platform::fake {

class FakeShellLinks final : public ShellLinkResolver {
 public:
  std::optional<std::string> target_of(const std::filesystem::path& link) override {
    auto it = targets.find(link.string());
    if (it == targets.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> targets;
};

}  // namespace tessaro_lib::platform::fake
