// Start at log-in: reading the state, switching it with read-back and restore, and the start-up
// handling (legacy key, first-install registration, the configuration mirror). The system entry
// is the only truth; AppConfig::auto_start mirrors it.
#pragma once

#include "platform/autostart.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::config_cmds::autostart {

inline constexpr const char* kAutostartFailed = "CONFIG_AUTOSTART_FAILED";
inline constexpr const char* kPersistFailed = "CONFIG_PERSIST_FAILED";
inline constexpr const char* kPendingKey = "internal.autostart_initial_registration_pending";

support::Result<bool> read_status(platform::AutostartBackend& backend);
// Switches on for this executable; a failed write or read-back puts the previous entry back.
support::Status enable(platform::AutostartBackend& backend);
// On or off, clearing the first-install marker first and refreshing the mirror. Switching off
// removes only this program's entry; another program's entry of the same name stays.
support::Status set_enabled(support::sqlite::Connection& conn, bool enabled, platform::AutostartBackend& backend);
// Start-up: failures only reach the log.
void init_autostart(support::sqlite::Connection& conn, platform::AutostartBackend& backend);

support::Status cache_status(bool enabled);
support::Result<bool> is_registration_pending(support::sqlite::Connection& conn);
support::Status clear_registration_pending(support::sqlite::Connection& conn);
support::Status migrate_legacy_setting(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::config_cmds::autostart
