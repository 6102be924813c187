#include "global_shortcut/global_shortcut.h"

#include <algorithm>

#include "config/config.h"
#include "support/log.h"

namespace tessaro_lib::global_shortcut {
namespace {

constexpr const char* kTarget = "tessaro_lib::global_shortcut";
namespace sql = support::sqlite;

RegistrationState read_state(ShortcutService& s) {
  std::lock_guard lk(s.mu);
  return s.state;
}

void set_state(ShortcutService& s, RegistrationState v) {
  std::lock_guard lk(s.mu);
  s.state = v;
}

std::shared_ptr<platform::GlobalHotkeys> hotkeys_of(ShortcutService& s) {
  std::lock_guard lk(s.mu);
  return s.hotkeys;
}

support::Status persist(sql::Connection& conn, bool enabled, const std::string& shortcut) {
  auto tx = sql::Transaction::begin(conn, sql::TxBehavior::Immediate);
  if (!tx.ok()) return support::err(tx.error());
  constexpr const char* kUpsert = "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)";
  if (auto r = conn.execute(kUpsert, {std::string("config.global_wake_shortcut_enabled"),
                                      std::string(enabled ? "true" : "false")});
      !r.ok())
    return support::err(r.error());
  if (auto r = conn.execute(kUpsert, {std::string("config.global_wake_shortcut"), shortcut}); !r.ok())
    return support::err(r.error());
  if (auto r = tx->commit(); !r.ok()) return support::err(r.error());
  return {};
}

}  // namespace

std::optional<std::string> state_text(RegistrationState s) {
  switch (s) {
    case RegistrationState::Registered: return "registered";
    case RegistrationState::Conflict: return "conflict";
    case RegistrationState::Unsupported: return "unsupported";
    case RegistrationState::Invalid: return "invalid";
    case RegistrationState::Error: return "error";
    case RegistrationState::None: return std::nullopt;
  }
  return std::nullopt;
}

std::string error_code(RegistrationState s) {
  switch (s) {
    case RegistrationState::Conflict: return "GLOBAL_SHORTCUT_CONFLICT";
    case RegistrationState::Unsupported: return "GLOBAL_SHORTCUT_UNSUPPORTED";
    case RegistrationState::Invalid: return "GLOBAL_SHORTCUT_INVALID";
    default: return "GLOBAL_SHORTCUT_ERROR";
  }
}

RegistrationState classify_error(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (low.find("already registered") != std::string::npos) return RegistrationState::Conflict;
  if (low.find("not supported") != std::string::npos || low.find("unsupported") != std::string::npos ||
      low.find("wayland") != std::string::npos)
    return RegistrationState::Unsupported;
  return RegistrationState::Error;
}

void register_global_shortcut(ShortcutService& service,
                              support::Result<std::shared_ptr<platform::GlobalHotkeys>> hotkeys,
                              const config::AppConfig& cfg) {
  if (!hotkeys.ok()) {
    set_state(service, classify_error(hotkeys.error()));
    VX_WARN(kTarget, "[GLOBAL_SHORTCUT] Plugin unavailable: {}", hotkeys.error());
    return;
  }
  {
    std::lock_guard lk(service.mu);
    service.hotkeys = *hotkeys;
  }
  if (!cfg.global_wake_shortcut_enabled) return set_state(service, RegistrationState::None);
  auto canonical = config::normalize_shortcut(cfg.global_wake_shortcut);
  if (!canonical) return set_state(service, RegistrationState::Invalid);
  if (auto st = (*hotkeys)->register_shortcut(*canonical); st.ok()) {
    set_state(service, RegistrationState::Registered);
    VX_INFO(kTarget, "[GLOBAL_SHORTCUT] Registered {}", *canonical);
  } else {
    set_state(service, classify_error(st.error()));
    VX_WARN(kTarget, "[GLOBAL_SHORTCUT] Failed to register {}: {}", *canonical, st.error());
  }
}

Status current_status(ShortcutService& service) {
  const auto cfg = config::current_config();
  return {cfg.global_wake_shortcut_enabled, cfg.global_wake_shortcut, state_text(read_state(service))};
}

support::Result<Status> apply_shortcut_change(ShortcutService& service, sql::Connection& conn, bool enabled,
                                              const std::string& requested) {
  auto canonical = config::normalize_shortcut(requested);
  if (!canonical) return support::err("GLOBAL_SHORTCUT_INVALID");
  const auto cfg = config::current_config();
  const std::string old_shortcut = cfg.global_wake_shortcut;
  auto hk = hotkeys_of(service);
  if (!hk && enabled) return support::err("GLOBAL_SHORTCUT_UNSUPPORTED");
  const bool old_registered = hk && cfg.global_wake_shortcut_enabled && hk->is_registered(old_shortcut);
  const bool same = *canonical == old_shortcut;
  bool new_registered = false, old_unregistered = false;
  if (enabled && !(old_registered && same)) {
    if (auto st = hk->register_shortcut(*canonical); !st.ok()) return support::err(error_code(classify_error(st.error())));
    new_registered = true;
  }
  if (old_registered && (!enabled || !same)) {
    if (auto st = hk->unregister_shortcut(old_shortcut); !st.ok()) {
      if (new_registered) {
        if (auto again = hk->unregister_shortcut(*canonical); !again.ok()) {
          VX_ERROR(kTarget,
                   "[GLOBAL_SHORTCUT] Failed to unregister previous shortcut ({}); cleanup of newly registered "
                   "shortcut also failed ({})",
                   st.error(), again.error());
          set_state(service, RegistrationState::Error);
          return support::err("GLOBAL_SHORTCUT_ERROR");
        }
      }
      VX_ERROR(kTarget, "[GLOBAL_SHORTCUT] Failed to unregister previous shortcut: {}", st.error());
      return support::err("GLOBAL_SHORTCUT_ERROR");
    }
    old_unregistered = true;
  }
  if (auto st = persist(conn, enabled, *canonical); !st.ok()) {
    bool undone = true;
    if (new_registered)
      if (auto u = hk->unregister_shortcut(*canonical); !u.ok()) {
        VX_ERROR(kTarget, "[GLOBAL_SHORTCUT] Failed to remove new shortcut during compensation: {}", u.error());
        undone = false;
      }
    if (old_unregistered)
      if (auto r = hk->register_shortcut(old_shortcut); !r.ok()) {
        VX_ERROR(kTarget, "[GLOBAL_SHORTCUT] Failed to restore previous shortcut during compensation: {}", r.error());
        undone = false;
      }
    if (undone) return support::err("GLOBAL_SHORTCUT_PERSIST_FAILED");
    set_state(service, RegistrationState::Error);
    return support::err("GLOBAL_SHORTCUT_ERROR");
  }
  (void)config::modify_current_config([&](config::AppConfig& c) {
    c.global_wake_shortcut_enabled = enabled;
    c.global_wake_shortcut = *canonical;
  });
  set_state(service, enabled ? RegistrationState::Registered : RegistrationState::None);
  return current_status(service);
}

support::Status reset_to_default(ShortcutService& service, sql::Connection& conn) {
  auto changed = apply_shortcut_change(service, conn, true, kDefaultShortcut);
  if (changed.ok()) return {};
  if (changed.error() != error_code(RegistrationState::Unsupported)) return support::err(changed.error());
  // This desktop has no way to register it: the setting is reset all the same.
  VX_TRY(persist(conn, true, kDefaultShortcut));
  VX_TRY(config::modify_current_config([](config::AppConfig& c) {
    c.global_wake_shortcut_enabled = true;
    c.global_wake_shortcut = kDefaultShortcut;
  }));
  set_state(service, RegistrationState::Unsupported);
  VX_INFO(kTarget, "[GLOBAL_SHORTCUT] Reset to {}; global shortcuts are unsupported on this desktop", kDefaultShortcut);
  return {};
}

}  // namespace tessaro_lib::global_shortcut
