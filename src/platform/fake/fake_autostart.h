// In-memory start-at-log-in facility for tests.
#pragma once

#include "platform/autostart.h"

namespace tessaro_lib::platform::fake {

class FakeAutostart final : public Autostart {
 public:
  bool enabled = false;
  support::Result<bool> is_enabled() override { return enabled; }
  support::Status enable() override { enabled = true; return {}; }
  support::Status disable() override { enabled = false; return {}; }
};

}  // namespace tessaro_lib::platform::fake
