// The notification area that shows the shell's tray icon. The shell keeps the icon as state;
// a host puts it on the desktop and reports the user's clicks. On Linux the host speaks the
// StatusNotifierItem protocol (with a com.canonical.dbusmenu menu) on the session bus; tests
// use the fake. A service in the application's managed state: without one the icon is state only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/shell.h"
#include "support/result.h"

namespace tessaro_lib::platform {

class TrayHost {
 public:
  static constexpr const char* kManagedKind = "tray_host";
  virtual ~TrayHost() = default;
  // Puts the icon (tooltip, menu) on the desktop or updates it; an error text when the
  // notification area did not take it.
  virtual support::Status show(const TrayIcon& icon) = 0;
  // Whether the notification area shows the icon now (it may have gone with the watcher).
  virtual bool registered() const = 0;
  // Asks the notification area to show the icon again; an error text when it does not.
  virtual support::Status reregister() = 0;
  virtual void remove() = 0;
};

// A click on the icon (`item_id` "show": the primary click) or on one of its menu entries.
// Runs on the host's own thread.
using TrayClick = std::function<void(const std::string& tray_id, const std::string& item_id)>;

// The StatusNotifierItem host on the session bus. It connects in the background; without a bus
// or a watcher the icon is unavailable, and no call waits longer than its timeout.
std::shared_ptr<TrayHost> make_status_notifier_host(TrayClick on_click);

}  // namespace tessaro_lib::platform
