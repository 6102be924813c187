// A notification area for tests: it takes the icon unless told it is gone, and counts calls.
#pragma once

#include <mutex>
#include <optional>

#include "platform/tray_host.h"

namespace tessaro_lib::platform::fake {

class FakeTrayHost final : public TrayHost {
 public:
  support::Status show(const TrayIcon& icon) override {
    std::lock_guard lk(mu);
    shown = icon;
    ++shows;
    if (!area_present) return support::err("no notification area");
    is_registered = true;
    return {};
  }
  bool registered() const override {
    std::lock_guard lk(mu);
    return is_registered;
  }
  support::Status reregister() override {
    std::lock_guard lk(mu);
    ++reregisters;
    if (!area_present) return support::err("no notification area");
    is_registered = true;
    return {};
  }
  void remove() override {
    std::lock_guard lk(mu);
    shown.reset();
    is_registered = false;
  }
  // The notification area goes away (or comes back without the icon).
  void area_gone() {
    std::lock_guard lk(mu);
    area_present = false;
    is_registered = false;
  }
  void area_back() {
    std::lock_guard lk(mu);
    area_present = true;
  }

  mutable std::mutex mu;
  std::optional<TrayIcon> shown;
  bool area_present = true;
  bool is_registered = false;
  int shows = 0, reregisters = 0;
};

}  // namespace tessaro_lib::platform::fake
