// Keeping the database and the full-text index in agreement: clearing the runtime index
// directory on a clean reset, and sampling index documents against the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::index_lifecycle {

struct FtsDirClearOutcome {
  enum class Kind { Absent, Removed, Quarantined };
  Kind kind = Kind::Absent;
  std::filesystem::path new_path;  // Quarantined only
  // "Absent", "Removed" or "Quarantined(\"<path>\")".
  std::string debug_text() const;
};

// Deletes `dir`; when that fails, renames it to "<name>.quarantine-<secs>-<pid>" beside itself.
// `remove` replaces the recursive delete (tests make it fail).
using RemoveFn = std::function<std::error_code(const std::filesystem::path&)>;
support::Result<FtsDirClearOutcome> clear_runtime_fts_dir(const std::filesystem::path& dir, const RemoveFn& remove = {});

// What the identity check needs of the full-text index.
struct StoredIdentity {
  std::string path;                      // first stored path text ("" when absent)
  std::optional<std::uint64_t> dir_id;   // first stored directory id when it is an unsigned integer
};
class IdentitySegment {
 public:
  virtual ~IdentitySegment() = default;
  virtual std::uint32_t doc_count() const = 0;
  virtual bool is_alive(std::uint32_t doc) const = 0;
  virtual std::optional<std::uint64_t> file_id(std::uint32_t doc) const = 0;
  virtual support::Result<StoredIdentity> load(std::uint32_t doc) = 0;
};
class IdentityIndex {
 public:
  virtual ~IdentityIndex() = default;
  virtual support::Result<std::vector<std::unique_ptr<IdentitySegment>>> open_segments() = 0;
};
// What the start-up check is handed: the engine's index (null while the engine is not
// initialised), a pooled connection for the body, and the locations its mismatch line names.
struct IdentityCheckContext {
  std::function<std::shared_ptr<IdentityIndex>()> index;
  std::function<support::Status(const std::function<support::Status(support::sqlite::Connection&)>&)> with_connection;
  std::filesystem::path runtime_root, database_path, fts_index_dir;
};

struct IndexIdentityReport {
  std::vector<std::string> examples;  // at most 8
  std::uint64_t sampled_docs = 0;
  std::uint64_t mismatched_path = 0;
  std::uint64_t missing_sqlite_id = 0;
  std::uint64_t stale_dir_id = 0;
  bool mismatch() const { return mismatched_path || missing_sqlite_id || stale_dir_id; }
};

// On a given index and connection.
support::Result<IndexIdentityReport> check_index_identity(IdentityIndex& index, support::sqlite::Connection& conn,
                                                          std::uint64_t sample_limit);
// With the context's index and connection; none when the engine is not initialised.
support::Result<std::optional<IndexIdentityReport>> check_index_identity(const IdentityCheckContext& ctx,
                                                                         std::uint64_t sample_limit);

// The once-per-start health check: runs the check with 5000 documents and logs its outcome.
void index_identity_health_check(const IdentityCheckContext& ctx);
// Spawns it on a detached thread.
void start_identity_health_check(IdentityCheckContext ctx);

}  // namespace tessaro_lib::index_lifecycle
