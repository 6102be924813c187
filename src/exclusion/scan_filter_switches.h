// The six scan-filter switches kept as settings rows; reading re-creates missing rows.
#pragma once

#include <string_view>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

struct ScanFilterSwitches {
  bool respect_gitignore = false;
  bool ignore_hidden_dirs = true;
  bool ignore_removable_volumes = true;
  bool ignore_network_paths = true;
  bool ignore_hidden_files = true;
  bool ignore_system_files = true;
  bool operator==(const ScanFilterSwitches&) const = default;
};

// Errors are the SQLite message text; no partial record is returned.
support::Result<ScanFilterSwitches> load_scan_filter_switches(support::sqlite::Connection& conn);
// On unless the stored text is exactly "false"; a missing row is written as "true".
support::Result<bool> load_switch_default_on(support::sqlite::Connection& conn, std::string_view key);

}  // namespace tessaro_lib::db_ops
