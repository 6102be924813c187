// How long the user has been away from keyboard and mouse. A service in the managed state under
// the application's shared-state kind; the headless shell sees no input and answers 0.
#pragma once

#include <cstdint>
#include <memory>

namespace tessaro_lib::platform {

class SystemActivityProbe {
 public:
  static constexpr const char* kManagedKind = "app_shared_state";
  virtual ~SystemActivityProbe() = default;
  // Milliseconds since the last keyboard or mouse input; 0 when that cannot be known.
  virtual std::uint64_t idle_ms() = 0;
};

std::shared_ptr<SystemActivityProbe> make_system_activity_probe();

}  // namespace tessaro_lib::platform
