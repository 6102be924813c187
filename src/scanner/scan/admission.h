// Writing a batch of scanned files: new rows, changed rows, rows only seen again, and renamed
// files that keep their rows, in one IMMEDIATE transaction per batch.
#pragma once

#include <cstdint>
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

// Inside the caller's transaction. Returns the number of rows marked.
support::Result<int64_t> mark_files_seen(support::sqlite::Connection& conn, const std::vector<int64_t>& ids,
                                         int64_t job_id, int64_t seen_at);
// Inside the caller's transaction. Returns the number of tasks queued as pending.
support::Result<int64_t> update_modified_files(support::sqlite::Connection& conn, int64_t dir_id,
                                               const std::vector<ModifiedFileRecord>& records, int64_t now,
                                               std::optional<int64_t> job_id, std::optional<int64_t> seen_at);

// 1 to 100 entries; never declines a batch it can write.
support::Result<BatchAdmission> admit_scan_batch(const ScanServices& services, int64_t dir_id,
                                                 const std::vector<ScanBatchEntry>& entries,
                                                 std::optional<int64_t> job_id, int64_t seen_at);

}  // namespace tessaro_lib::scanner::scan
