/*
 * Reads the scan-filter switches from the settings table, one query per key, and writes the
 * default back where a row is missing, so loading can modify the database. The first failed read
 * or write ends the load with its error.
 */
#include "exclusion/scan_filter_switches.h"

#include <string>

namespace tessaro_lib::db_ops {

namespace sql = support::sqlite;

namespace {

struct Stored {
  bool present = false;
  std::string text;
};

support::Result<Stored> read_value(sql::Connection& conn, std::string_view key) {
  auto r = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?1", {std::string(key)});
  if (r.ok()) return Stored{true, std::move(r).value()};
  // No row is a normal result with present left false, which lets callers tell it from a stored
  // empty text and from a real database error.
  if (r.error_info().is_no_rows()) return Stored{};
  return std::move(r).take_error();
}

support::Status write_default(sql::Connection& conn, std::string_view key, const char* value) {
  VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {std::string(key), value}));
  return support::ok_status();
}

}  // namespace

support::Result<bool> load_switch_default_on(sql::Connection& conn, std::string_view key) {
  auto r = read_value(conn, key);
  if (!r.ok()) return support::err(r.error());
  const Stored& value = *r;
  // Only the exact text "false" turns the switch off; "0", "False" or an empty text leave it on.
  if (value.present) return value.text != "false";
  VX_TRY(write_default(conn, key, "true"));
  return true;
}

support::Result<ScanFilterSwitches> load_scan_filter_switches(sql::Connection& conn) {
  ScanFilterSwitches s;
  auto git_r = read_value(conn, "scan.filter.respect_gitignore");
  if (!git_r.ok()) return support::err(git_r.error());
  const Stored& git = *git_r;
  if (git.present) {
    // The opposite rule to the other switches: only the exact text "true" turns it on, so an
    // unexpected value such as "1" reads as off.
    s.respect_gitignore = git.text == "true";
  } else {
    VX_TRY(write_default(conn, "scan.filter.respect_gitignore", "false"));
    s.respect_gitignore = false;
  }
  VX_TRY_ASSIGN(s.ignore_hidden_dirs, load_switch_default_on(conn, "scan.filter.ignore_hidden_dirs"));
  VX_TRY_ASSIGN(s.ignore_hidden_files, load_switch_default_on(conn, "scan.filter.ignore_hidden_files"));
  VX_TRY_ASSIGN(s.ignore_system_files, load_switch_default_on(conn, "scan.filter.ignore_system_files"));
  VX_TRY_ASSIGN(s.ignore_removable_volumes, load_switch_default_on(conn, "scan.filter.ignore_removable_volumes"));
  VX_TRY_ASSIGN(s.ignore_network_paths, load_switch_default_on(conn, "scan.filter.ignore_network_paths"));
  return s;
}

}  // namespace tessaro_lib::db_ops
