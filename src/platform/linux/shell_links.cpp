/*
 * Supplies a shell link resolver that finds no target for any path, so callers need no special
 * case on Linux.
 */
#include "platform/shell_links.h"

namespace tessaro_lib::platform {

namespace {
class NoShellLinks final : public ShellLinkResolver {
 public:
  std::optional<std::string> target_of(const std::filesystem::path&) override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<ShellLinkResolver> make_shell_link_resolver() { return std::make_shared<NoShellLinks>(); }

}  // namespace tessaro_lib::platform
