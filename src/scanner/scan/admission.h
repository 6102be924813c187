// Writing a batch of scanned files: new rows, changed rows, rows only seen again, and renamed
// files that keep their rows, in one IMMEDIATE transaction per batch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scanner/scan/types.h"
#include "utils/scanned_file.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scanner::scan {

struct EntryMetadata {
  int64_t size = 0;
  int64_t created_at = 0;
  int64_t modified_at = 0;
  int64_t accessed_at = 0;
};
struct ExistingRow {
  int64_t id = 0;
  int64_t size = 0;
  int64_t modified_at = 0;
  int64_t created_at = 0;
  int32_t can_analyze = 0;
};
struct ModifiedFileRecord {
  std::string path;
  std::string file_hash;
  int64_t id = 0;
  int64_t size = 0;
  int64_t modified_at = 0;
  int64_t created_at = 0;
  int64_t accessed_at = 0;
  int32_t can_analyze = 0;
};
struct Unchanged {};
using ScannedEntryChange = std::variant<Unchanged, ModifiedFileRecord, utils::path_utils::ScannedFile>;

ModifiedFileRecord build_modified_record(const std::string& path, const EntryMetadata& m, const ExistingRow& row);
ScannedEntryChange classify_scanned_entry(const std::string& path, const EntryMetadata& m,
                                          const std::optional<ExistingRow>& row);
// The record of a file without a row (names, pinyin, extension, analysability).
utils::path_utils::ScannedFile build_new_file_record(const std::string& path, const EntryMetadata& m);

// Inside the caller's transaction. Returns the number of rows marked. `fenced`, when given, names
// the ids whose tasks the fence can change (read with a look-up that still stands); the fence
// takes only those, and runs not at all when there are none.
support::Result<int64_t> mark_files_seen(support::sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                         int64_t job_id, int64_t seen_at,
                                         const std::vector<int64_t>* fenced = nullptr);
// Inside the caller's transaction. Returns the number of tasks queued as pending.
support::Result<int64_t> update_modified_files(support::sqlite::Connection& conn, int64_t dir_id,
                                               const std::vector<ModifiedFileRecord>& records, int64_t now,
                                               std::optional<int64_t> job_id, std::optional<int64_t> seen_at);

// 1 to kScanBatchLimit entries; never declines a batch it can write.
support::Result<BatchAdmission> admit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                 const std::vector<ScanBatchEntry>& entries,
                                                 std::optional<int64_t> job_id, int64_t seen_at);

// The stored rows a batch's files are, read before its write transaction.
struct BatchLookup;
struct BatchLookupDeleter {
  void operator()(BatchLookup* l) const;
};
using BatchLookupPtr = std::unique_ptr<BatchLookup, BatchLookupDeleter>;
support::Result<BatchLookupPtr> look_up_scan_batch(support::sqlite::Connection& conn, platform::FileSystem& fs,
                                                   int64_t dir_id, const std::vector<ScanBatchEntry>& entries);

// A look-up read ahead on another connection, while the previous batch held the write lock on
// this one. It stands if this connection's data version is still `version` (the previous batch's
// locked_version: no other writer committed since) and the previous batch wrote none of its keys.
struct LookedUpAhead {
  BatchLookup* lookup = nullptr;
  std::optional<int64_t> version;
  const std::vector<std::string>* written_keys = nullptr;
  // Called once the write lock is held.
  std::function<void()> on_locked;
};
// admit_scan_batch on a given connection, set up by the caller (ScanConnectionSettings); without
// `ahead.lookup` the look-up is read here first.
support::Result<BatchAdmission> admit_scan_batch_on(support::sqlite::Connection& conn, platform::FileSystem& fs,
                                                    int64_t dir_id, const std::vector<ScanBatchEntry>& entries,
                                                    std::optional<int64_t> job_id, int64_t seen_at,
                                                    const LookedUpAhead& ahead);

}  // namespace tessaro_lib::scanner::scan
