#include "platform/user_registry.h"

namespace tessaro_lib::platform {
namespace {

class LinuxUserRegistry : public UserRegistry {
 public:
  std::optional<RegistryValue> read_value(std::string_view, std::string_view) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<UserRegistry> make_linux_user_registry() { return std::make_shared<LinuxUserRegistry>(); }

}  // namespace tessaro_lib::platform
