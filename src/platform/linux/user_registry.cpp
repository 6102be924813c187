#include <mutex>

#include "platform/user_registry.h"

namespace tessaro_lib::platform {
namespace {

class LinuxUserRegistry : public UserRegistry {
 public:
  std::optional<RegistryValue> read_value(std::string_view, std::string_view) override { return std::nullopt; }
};

std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<UserRegistry>& slot() {
  static std::shared_ptr<UserRegistry> r;
  return r;
}

}  // namespace

std::shared_ptr<UserRegistry> make_linux_user_registry() { return std::make_shared<LinuxUserRegistry>(); }

std::shared_ptr<UserRegistry> user_registry() {
  std::lock_guard lk(slot_mu());
  if (!slot()) slot() = make_linux_user_registry();
  return slot();
}

void set_user_registry(std::shared_ptr<UserRegistry> r) {
  std::lock_guard lk(slot_mu());
  slot() = std::move(r);
}

}  // namespace tessaro_lib::platform
