// Duplicate-finder answers: summary, groups, files, pages, selection and deletion results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct DuplicateResultSummary {
  // Optional here but a plain integer in DuplicateSelectionState: a summary can exist without a
  // result id, a selection state cannot.
  std::optional<std::int64_t> result_id;
  std::optional<std::int64_t> completed_at;
  // A separate number from selection_revision, so the selection can change version without the
  // result doing so.
  std::int64_t revision = 0;
  std::int64_t selection_revision = 0;
  std::int64_t group_count = 0;
  std::int64_t file_count = 0;
  std::int64_t reclaimable_size = 0;
  std::int64_t selected_count = 0;
  std::int64_t fully_selected_group_count = 0;
};
const json::RecordSpec<DuplicateResultSummary>& json_record(const DuplicateResultSummary*);

// reclaimable_size is stored rather than derived from file_size and file_count, so whoever fills
// the record must keep the three consistent.
struct DuplicateGroupItem {
  std::string hash;
  std::int64_t file_size = 0;
  std::int64_t file_count = 0;
  std::int64_t reclaimable_size = 0;
  std::string icon_type;
  std::int64_t original_file_id = 0;
  std::string filename;  // the original file's name: a group is known by it
};
using DuplicateGroupView = DuplicateGroupItem;
const json::RecordSpec<DuplicateGroupItem>& json_record(const DuplicateGroupItem*);

struct DuplicateFileItem {
  std::int64_t id = 0;
  std::string path;
  std::string filename;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::string icon_type;
  bool selected = false;
};
using DuplicateFileView = DuplicateFileItem;
const json::RecordSpec<DuplicateFileItem>& json_record(const DuplicateFileItem*);

// The three totals are members in their own right and are not computed from items, so a page with
// few items can still report larger totals.
struct DuplicateGroupPage {
  std::vector<DuplicateGroupItem> items;
  // Empty when no page follows, otherwise the cursor to pass for the next page, in the form
  // next_cursor_for returns.
  std::optional<std::int64_t> next_cursor;
  std::int64_t group_count = 0;
  std::int64_t file_count = 0;
  std::int64_t reclaimable_size = 0;
};
const json::RecordSpec<DuplicateGroupPage>& json_record(const DuplicateGroupPage*);

struct DuplicateFilePage {
  std::vector<DuplicateFileItem> items;
  std::optional<std::int64_t> next_cursor;
};
using DuplicateGroupFilePage = DuplicateFilePage;
const json::RecordSpec<DuplicateFilePage>& json_record(const DuplicateFilePage*);

struct DuplicateSelectionState {
  std::int64_t result_id = 0;
  std::int64_t revision = 0;
  std::int64_t selection_revision = 0;
  std::int64_t selected_count = 0;
  std::int64_t fully_selected_group_count = 0;
};
const json::RecordSpec<DuplicateSelectionState>& json_record(const DuplicateSelectionState*);

// The counters are independent of each other, and failures are only counted: the record does not
// say which files failed.
struct DuplicateDeleteResult {
  std::uint32_t deleted = 0;
  std::uint32_t shortcut_created = 0;
  std::uint32_t failed = 0;
  // A full summary comes back with the counts, so the receiver can refresh its totals from this
  // one answer.
  DuplicateResultSummary summary;
};
const json::RecordSpec<DuplicateDeleteResult>& json_record(const DuplicateDeleteResult*);

// Cursor paging: one row more than the limit was fetched; next_cursor = cursor + limit when it
// came back, else null.
inline std::optional<std::int64_t> next_cursor_for(std::int64_t cursor, std::int64_t limit, bool more_rows) {
  // more_rows must come from the extra row, not from a full page: with limit 20 and exactly 20
  // rows left there is no 21st row, so the answer is null and no empty page is requested.
  if (!more_rows) return std::nullopt;
  // Cursor 40 with limit 20 gives 60, the position of the extra row, which then opens the next
  // page. limit must be above zero or the cursor would not advance, and the sum must fit a signed
  // 64-bit integer.
  return cursor + limit;
}

}  // namespace tessaro_lib::records
