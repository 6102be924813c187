// Seeded contents of the main database: tag trees, extension tables, default and protected
// exclusion rules and the scan-filter switch rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/locations.h"
#include "support/sqlite.h"

namespace tessaro_lib::database {

namespace sql = tessaro_lib::support::sqlite;

struct SystemProtection;

// ---- tags ----
// Exclusions (with these system directories and runtime locations), switch rows, then the
// default tag and registry tables while they are empty.
sql::SqlStatus seed_default_tables(sql::Connection& conn, const SystemProtection& system,
                                   const RuntimeLocations& runtime);
// The same with this platform's directories and the installed locations.
sql::SqlStatus seed_default_tables(sql::Connection& conn);
sql::SqlStatus rebuild_file_type_tags(sql::Connection& conn);
sql::SqlStatus bind_file_type_tags(sql::Connection& conn);
sql::SqlStatus rebuild_time_filter_tags(sql::Connection& conn);
sql::SqlResult<std::int64_t> insert_time_filter_tag(sql::Connection& conn, std::string_view name,
                                                    std::optional<std::int64_t> parent_id, std::int32_t priority);

// ---- extensions ----
struct DefaultRegistryRow {
  const char* ext;
  const char* icon_type;
  const char* semantic_tag;
};
const std::vector<DefaultRegistryRow>& default_extension_registry_rows();  // 111 rows
sql::SqlStatus rebuild_extension_registry(sql::Connection& conn);
sql::SqlStatus seed_common_extensions(sql::Connection& conn);
sql::SqlStatus load_common_extensions(sql::Connection& conn);
std::string common_extensions_script();

// ---- exclusions ----
struct ProtectedPathCandidate {
  std::string managed_key;
  std::string type = "path";
  std::string scope = "path";
  std::string match_kind;
  std::string title;
  std::string description;
  std::int64_t rank = 0;
  std::string path;
};

// The system directories to protect on this machine and every key such a directory may carry
// (keys without an accepted candidate lose their rows).
struct SystemProtection {
  std::vector<ProtectedPathCandidate> candidates;
  std::vector<std::string> keys;
};

// Windows form from the Windows directory and the three known folders (any may be absent):
// cleaned with strip_verbatim_and_trim; the drive root only when the Windows directory exists.
SystemProtection windows_system_protection(std::optional<std::string> windows_dir,
                                           std::optional<std::string> program_files,
                                           std::optional<std::string> program_files_x86,
                                           std::optional<std::string> program_data);
// This platform: the root directory and the system directories that exist here.
SystemProtection platform_system_protection();

using PatternPair = std::pair<std::string, std::string>;  // (pattern, type)
const std::vector<PatternPair>& mandatory_exclusions();        // 23
const std::vector<PatternPair>& default_directory_exclusions();  // 24
const std::vector<PatternPair>& default_extension_exclusions();  // 16

sql::SqlStatus seed_default_exclusions(sql::Connection& conn);
sql::SqlStatus seed_default_exclusions(sql::Connection& conn, const SystemProtection& system,
                                       const RuntimeLocations& runtime);
sql::SqlStatus upsert_managed_path_exclusion(sql::Connection& conn, std::string_view key, std::string_view path,
                                             std::string_view title, std::string_view description);

// ---- scan-filter switches ----
sql::SqlStatus seed_scan_filter_defaults(sql::Connection& conn);

}  // namespace tessaro_lib::database

namespace tessaro_lib::search {
// Whether a word is a well-known extension: the loaded set once database start-up filled it,
// else a short fallback list. Case-sensitive.
bool is_common_extension(std::string_view ext);
}  // namespace tessaro_lib::search

namespace tessaro_lib::database::testing {
// Forgets the loaded common-extension set (tests only).
void reset_common_extensions();
}  // namespace tessaro_lib::database::testing
