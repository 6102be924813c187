// The two ways to a system-wide shortcut on Linux (internal to platform/linux): the desktop
// portal's GlobalShortcuts and X11 key grabs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop_input.h"

namespace tessaro_lib::platform {

// Key grabs on the X display named by DISPLAY.
support::Result<std::shared_ptr<GlobalHotkeys>> make_x11_hotkeys(std::function<void(const std::string&)> on_press);
// The portal's GlobalShortcuts session; fails when the session bus has no portal offering it.
support::Result<std::shared_ptr<GlobalHotkeys>> make_portal_hotkeys(std::function<void(const std::string&)> on_press);

}  // namespace tessaro_lib::platform
