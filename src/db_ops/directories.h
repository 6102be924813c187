// Managed directory rows: reading, adding with the nesting and cover rules, removing with the
// files moved to another owner or deleted, stamping the last scan, and the owner of a path.
// Also the scan-job rows a directory change writes in the same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "utils/path_keys.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::db_ops {

using support::Result;
using support::Status;
using Connection = support::sqlite::Connection;

struct ScanDirectory {
  int64_t id = 0;
  std::string path;  // display form
  bool enabled = true;
  std::optional<std::string> last_scan_at;
  std::optional<std::string> dir_key;
  bool operator==(const ScanDirectory&) const = default;
};
// {"id","path","enabled","last_scan_at","dir_key"}
std::string scan_directory_json(const ScanDirectory& d);

struct CoveredChild {
  std::string path;
  int64_t id = 0;
  std::optional<int64_t> active_scan_job_id;
};

std::string display_path_text(std::string_view text);
// The form a managed directory is kept in: links and dot segments resolved through the file
// system (the text itself when that fails), in display text.
std::string canonical_directory_path(std::string_view path);
// A LIKE pattern that matches the text literally, then anything; used with ESCAPE '!'.
std::string like_prefix_pattern(std::string_view text);

Result<ScanDirectory> read_scan_directory_row(support::sqlite::Statement& st);
Result<std::vector<ScanDirectory>> list_scan_directories(Connection& conn);
Result<std::optional<ScanDirectory>> get_scan_directory(Connection& conn, int64_t id);
Status touch_last_scan_at(Connection& conn, int64_t id);
// `membership_changed` runs after a commit that changed which directory owns files (the
// phone-access grants depend on it). `clock` stamps the rows these writers touch.
Result<int64_t> insert_scan_directory(Connection& conn, std::string_view path, bool cover_confirmed,
                                      const std::function<void()>& membership_changed = {},
                                      const support::Clock& clock = *support::Clock::real());
// The paths of the enabled managed directories strictly inside `path` (canonical when it
// resolves), by id: the directories a confirmed cover takes over.
Result<std::vector<std::string>> list_covered_directories(Connection& conn, std::string_view path);
Status move_child_directory_files(Connection& conn, int64_t new_dir_id, int64_t child_id, std::string_view child_path,
                                  const support::Clock& clock = *support::Clock::real());
Result<std::optional<std::string>> remove_scan_directory(Connection& conn, int64_t id,
                                                         const std::function<void()>& membership_changed = {},
                                                         const support::Clock& clock = *support::Clock::real());
Result<std::optional<std::pair<int64_t, std::string>>> find_owning_directory(Connection& conn, std::string_view path);
std::optional<std::pair<int64_t, std::string>> pick_owning_directory(
    std::string_view path, const std::vector<std::pair<int64_t, std::string>>& dirs);

// ---- scan jobs of directory changes ----
Result<std::vector<int64_t>> collect_covered_scan_jobs(Connection& conn, const std::vector<CoveredChild>& children);
Status cancel_covered_scan_jobs(Connection& conn, const std::vector<int64_t>& job_ids,
                                const support::Clock& clock = *support::Clock::real());
Result<int64_t> insert_initial_resync_job(Connection& conn, int64_t dir_id, std::string_view path,
                                          const support::Clock& clock = *support::Clock::real());
std::string build_initial_resync_payload(int64_t dir_id, std::string_view path, int64_t requested_at_ms);

}  // namespace tessaro_lib::db_ops

// ---- the same on a pooled connection (one attempt with the pool's time-out) ----
namespace tessaro_lib::db_ops {
Result<std::vector<ScanDirectory>> list_scan_directories();
Result<std::optional<ScanDirectory>> get_scan_directory(int64_t id);
Status touch_last_scan_at(int64_t id);
Result<int64_t> add_scan_directory(std::string_view path);
Result<int64_t> add_scan_directory_with_confirmed_cover(std::string_view path);
// Takes its connection through database::get_connection (one retry after 50 ms).
Result<std::optional<std::string>> remove_scan_directory(int64_t id);
}  // namespace tessaro_lib::db_ops
