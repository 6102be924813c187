// The desktop's input facilities: a system-wide hotkey and the window under the pointer. On
// Linux both use the X display named by DISPLAY; without one they are unsupported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace tessaro_lib::platform {

// Registers shortcuts in canonical text ("Control+Shift+K"). A combination another program
// holds fails with a text containing "already registered"; a platform without the facility with
// one containing "unsupported".
class GlobalHotkeys {
 public:
  static constexpr const char* kManagedKind = "global_hotkeys";
  virtual ~GlobalHotkeys() = default;
  virtual support::Status register_shortcut(const std::string& shortcut) = 0;
  virtual support::Status unregister_shortcut(const std::string& shortcut) = 0;
  virtual bool is_registered(const std::string& shortcut) const = 0;
};

// `on_press` runs on the hotkeys' own thread for every press (releases are not reported). Fails
// with "global shortcuts are unsupported: ..." when there is no X display.
support::Result<std::shared_ptr<GlobalHotkeys>> make_global_hotkeys(std::function<void(const std::string&)> on_press);

struct ScreenPoint {
  std::int32_t x = 0, y = 0;
};

struct WindowAtPoint {
  std::string process_name;
  std::string image_path;
  std::string title;
  std::uint64_t window = 0;
  bool layered = false;
};

// The pointer and the window under it.
class CursorProvider {
 public:
  virtual ~CursorProvider() = default;
  // (0, 0) when it cannot be read.
  virtual ScreenPoint cursor_position() = 0;
  virtual std::optional<WindowAtPoint> window_at_point(ScreenPoint p) = 0;
  // Milliseconds since the last input; 0 when unknown.
  virtual std::uint32_t idle_milliseconds() = 0;
};

// X11 when DISPLAY names a reachable display; otherwise a provider that finds no window.
std::shared_ptr<CursorProvider> make_cursor_provider();

}  // namespace tessaro_lib::platform
