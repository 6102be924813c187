#include "config_cmds/autostart.h"

#include "config/config.h"
#include "support/log.h"

namespace tessaro_lib::config_cmds::autostart {

namespace sql = support::sqlite;
using platform::AutostartState;

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::config_cmds::autostart";

std::string describe(const support::Result<AutostartState>& r) {
  if (!r.ok()) return "error: " + r.error();
  switch (r->kind) {
    case AutostartState::Kind::Missing: return "missing";
    case AutostartState::Kind::Current: return r->approved ? "current" : "current (switched off)";
    case AutostartState::Kind::Other: return "other: " + r->command;
  }
  return "";
}

}  // namespace

support::Result<bool> read_status(platform::AutostartBackend& backend) {
  auto st = backend.read_state();
  if (!st.ok()) {
    VX_ERROR(kTarget, "[AUTOSTART] Failed to read system autostart status: {}", st.error());
    return support::err(kAutostartFailed);
  }
  return st->enabled();
}

support::Status enable(platform::AutostartBackend& backend) {
  auto previous = backend.read_state();
  if (!previous.ok()) {
    VX_ERROR(kTarget, "[AUTOSTART] Failed to read previous system state: {}", previous.error());
    return support::err(kAutostartFailed);
  }
  if (previous->enabled()) return {};
  auto wrote = backend.write_current();
  std::optional<support::Result<AutostartState>> readback;
  if (wrote.ok()) {
    readback = backend.read_state();
    if (readback->ok() && (*readback)->enabled()) return {};
  }
  VX_ERROR(kTarget, "[AUTOSTART] Failed to activate current executable: write={}, readback={}",
           wrote.ok() ? std::string("ok") : wrote.error(), readback ? describe(*readback) : std::string("none"));
  if (auto restored = backend.restore_previous(*previous); !restored.ok())
    VX_ERROR(kTarget, "[AUTOSTART] Failed to restore previous system state: {}", restored.error());
  return support::err(kAutostartFailed);
}

support::Status set_enabled(sql::Connection& conn, bool enabled, platform::AutostartBackend& backend) {
  if (!clear_registration_pending(conn).ok()) return support::err(kPersistFailed);
  if (enabled) {
    VX_TRY(enable(backend));
    return cache_status(true);
  }
  auto state = backend.read_state();
  if (!state.ok()) {
    VX_ERROR(kTarget, "[AUTOSTART] Failed to read system state before disable: {}", state.error());
    return support::err(kAutostartFailed);
  }
  if (state->kind == AutostartState::Kind::Current) {
    if (auto removed = backend.remove_current(); !removed.ok()) {
      VX_ERROR(kTarget, "[AUTOSTART] Failed to remove current entry: {}", removed.error());
      return support::err(kAutostartFailed);
    }
    auto after = backend.read_state();
    if (!after.ok() || after->kind != AutostartState::Kind::Missing) {
      VX_ERROR(kTarget, "[AUTOSTART] Failed to verify removal: {}", describe(after));
      return support::err(kAutostartFailed);
    }
  }
  return cache_status(false);
}

support::Status cache_status(bool enabled) {
  return config::modify_current_config([enabled](config::AppConfig& c) { c.auto_start = enabled; });
}

support::Result<bool> is_registration_pending(sql::Connection& conn) {
  auto r = sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?1 AND value = 'true')",
                           {kPendingKey});
  if (!r.ok()) return support::err(kPersistFailed);
  return *r;
}

support::Status clear_registration_pending(sql::Connection& conn) {
  VX_TRY_ASSIGN(bool pending, is_registration_pending(conn));
  if (!pending) return {};
  if (!conn.execute("DELETE FROM settings WHERE key = ?1", {kPendingKey}).ok()) return support::err(kPersistFailed);
  return {};
}

support::Status migrate_legacy_setting(sql::Connection& conn) {
  auto current = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {"config.auto_start"});
  if (!current.ok()) {
    auto legacy = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {"auto_start"});
    if (legacy.ok() && (*legacy == "true" || *legacy == "false")) {
      if (!conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {"config.auto_start", *legacy})
               .ok())
        return support::err(kPersistFailed);
    }
  }
  if (!conn.execute("DELETE FROM settings WHERE key = 'auto_start'").ok()) return support::err(kPersistFailed);
  return {};
}

void init_autostart(sql::Connection& conn, platform::AutostartBackend& backend) {
  auto cache = [](bool on) {
    if (auto st = cache_status(on); !st.ok()) VX_WARN(kTarget, "[INIT] Failed to cache autostart status: {}", st.error());
  };
  // After a failure of the marker steps only the mirror is refreshed.
  auto mirror_only = [&] {
    auto state = backend.read_state();
    if (!state.ok()) {
      VX_WARN(kTarget, "[INIT] Failed to read system autostart status: {}", state.error());
      return;
    }
    cache(state->enabled());
  };
  if (auto st = migrate_legacy_setting(conn); !st.ok()) {
    VX_WARN(kTarget, "[INIT] Failed to migrate legacy autostart setting: {}", st.error());
    return mirror_only();
  }
  auto pending = is_registration_pending(conn);
  if (!pending.ok()) {
    VX_WARN(kTarget, "[INIT] Failed to read initial autostart registration: {}", pending.error());
    return mirror_only();
  }
  auto state = backend.read_state();
  if (!state.ok()) {
    VX_WARN(kTarget, "[INIT] Failed to read system autostart status: {}", state.error());
    return;
  }
  bool status = state->enabled();
  if (*pending) {
    // Only when no entry of that name exists: never over another program's or a switched-off one.
    if (state->kind == AutostartState::Kind::Missing) {
      if (auto st = enable(backend); !st.ok()) {
        VX_WARN(kTarget, "[INIT] Failed to apply first-install autostart default: {}", st.error());
        cache(false);
        return;  // the marker stays: the next start tries again
      }
      status = true;
    }
    if (auto st = clear_registration_pending(conn); !st.ok())
      VX_WARN(kTarget, "[INIT] Failed to finish first-install autostart registration: {}", st.error());
  }
  cache(status);
}

}  // namespace tessaro_lib::config_cmds::autostart
