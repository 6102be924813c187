// Putting the user-facing behaviour settings back (reset_config) and the one writer of a
// "config." settings row.
#pragma once

#include <memory>
#include <string_view>

#include "platform/autostart.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::coordinator {
class Coordinator;
}

namespace tessaro_lib::config_cmds {

// "INSERT OR REPLACE" of "config." + key; "CONFIG_PERSIST_FAILED" on any failure.
support::Status persist_config_value(support::sqlite::Connection& conn, std::string_view key, std::string_view value);

// The reset in one immediate transaction, then start at log-in on and the wake shortcut back
// to "Alt+C", the in-memory record reloaded (its start-at-log-in mirror kept), the exclusion
// cache refreshed and the coordinator woken. Answers the first error: the transaction's
// ("CONFIG_PERSIST_FAILED"), then start at log-in's, or the poisoned-lock text.
support::Status reset_config(support::sqlite::Connection& conn, platform::AutostartBackend* backend,
                             const std::shared_ptr<coordinator::Coordinator>& coord);

}  // namespace tessaro_lib::config_cmds
