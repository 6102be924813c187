#include "platform/activity.h"

namespace tessaro_lib::platform {

namespace {
// No display server is watched here: the idle time is never known.
class HeadlessActivityProbe final : public SystemActivityProbe {
 public:
  std::uint64_t idle_ms() override { return 0; }
};
}  // namespace

std::shared_ptr<SystemActivityProbe> make_system_activity_probe() { return std::make_shared<HeadlessActivityProbe>(); }

}  // namespace tessaro_lib::platform
