// Putting the user-facing behaviour settings back (reset_config) and the one writer of a
// "config." settings row.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::coordinator {
class Coordinator;
}

namespace tessaro_lib::global_shortcut {
struct ShortcutService;
}

namespace tessaro_lib::config_cmds {

// "INSERT OR REPLACE" of "config." + key; "CONFIG_PERSIST_FAILED" on any failure.
support::Status persist_config_value(support::sqlite::Connection& conn, std::string_view key, std::string_view value);

// What the reset brings in line besides the database; each may be absent (a headless run
// without a shortcut registration or a watcher).
struct ResetServices {
  std::shared_ptr<coordinator::Coordinator> coordinator;
  // The registration of the wake shortcut; absent, only its two settings rows are reset.
  std::shared_ptr<global_shortcut::ShortcutService> shortcut;
  // The watcher's ignore-file watches brought in line: the failure text, or none.
  std::function<std::optional<std::string>()> sync_ignore_watches;
};

// The reset in one immediate transaction, then start at log-in on and the wake shortcut back
// to "Alt+C", the in-memory record reloaded (its start-at-log-in mirror kept), the exclusion
// cache refreshed, the coordinator woken and the ignore-file watches synchronised. Answers the
// first error: the transaction's ("CONFIG_PERSIST_FAILED"), then start at log-in's or the
// shortcut's, then "GITIGNORE_WATCH_UNAVAILABLE".
support::Status reset_config(support::sqlite::Connection& conn, platform::AutostartBackend* backend,
                             const ResetServices& services);

}  // namespace tessaro_lib::config_cmds
