/*
 * Maps the duplicate finder's answers to JSON, with one static spec per record, built on first use
 * and shared by later calls. The page records hold lists of group or file items and the deletion
 * result holds a whole summary, so their specs depend on the item and summary overloads, which the
 * header declares ahead of them. Nothing is counted or checked here: totals, revisions and cursors
 * go out as the caller filled them in.
 */
#include "records/duplicates.h"

namespace tessaro_lib::records {

const json::RecordSpec<DuplicateResultSummary>& json_record(const DuplicateResultSummary*) {
  using R = DuplicateResultSummary;
  // result_id and completed_at are optional in the struct but registered with req, so their keys
  // stay in the output even when there is no value to give.
  static const auto spec = json::record<R>("DuplicateResultSummary")
                               .req("result_id", &R::result_id)
                               .req("completed_at", &R::completed_at)
                               .req("revision", &R::revision)
                               .req("selection_revision", &R::selection_revision)
                               .req("group_count", &R::group_count)
                               .req("file_count", &R::file_count)
                               .req("reclaimable_size", &R::reclaimable_size)
                               .req("selected_count", &R::selected_count)
                               .req("fully_selected_group_count", &R::fully_selected_group_count)
                               .build();
  return spec;
}

const json::RecordSpec<DuplicateGroupItem>& json_record(const DuplicateGroupItem*) {
  using R = DuplicateGroupItem;
  // filename is the one key that may be missing when a group is read; the other six are required.
  static const auto spec = json::record<R>("DuplicateGroupItem")
                               .req("hash", &R::hash)
                               .req("file_size", &R::file_size)
                               .req("file_count", &R::file_count)
                               .req("reclaimable_size", &R::reclaimable_size)
                               .req("icon_type", &R::icon_type)
                               .req("original_file_id", &R::original_file_id)
                               .opt("filename", &R::filename)
                               .build();
  return spec;
}

const json::RecordSpec<DuplicateFileItem>& json_record(const DuplicateFileItem*) {
  using R = DuplicateFileItem;
  // All nine keys are required. Sizes and times are plain integers, so this record cannot tell an
  // unknown time from 0.
  static const auto spec = json::record<R>("DuplicateFileItem")
                               .req("id", &R::id)
                               .req("path", &R::path)
                               .req("filename", &R::filename)
                               .req("extension", &R::extension)
                               .req("size", &R::size)
                               .req("created_at", &R::created_at)
                               .req("modified_at", &R::modified_at)
                               .req("icon_type", &R::icon_type)
                               .req("selected", &R::selected)
                               .build();
  return spec;
}

const json::RecordSpec<DuplicateGroupPage>& json_record(const DuplicateGroupPage*) {
  using R = DuplicateGroupPage;
  // next_cursor keeps its key on the last page as well, so a reader finds the end of the list by
  // its null value, not by a missing key.
  static const auto spec = json::record<R>("DuplicateGroupPage")
                               .req("items", &R::items)
                               .req("next_cursor", &R::next_cursor)
                               .req("group_count", &R::group_count)
                               .req("file_count", &R::file_count)
                               .req("reclaimable_size", &R::reclaimable_size)
                               .build();
  return spec;
}

const json::RecordSpec<DuplicateFilePage>& json_record(const DuplicateFilePage*) {
  using R = DuplicateFilePage;
  // next_cursor follows the same rule as in the group page, and here it is the only sign that more
  // files follow, as there are no totals.
  static const auto spec =
      json::record<R>("DuplicateFilePage").req("items", &R::items).req("next_cursor", &R::next_cursor).build();
  return spec;
}

const json::RecordSpec<DuplicateSelectionState>& json_record(const DuplicateSelectionState*) {
  using R = DuplicateSelectionState;
  // Carries five of the summary's nine members. completed_at, the group and file counts and the
  // reclaimable size are not repeated, so a receiver has to keep those from the summary.
  static const auto spec = json::record<R>("DuplicateSelectionState")
                               .req("result_id", &R::result_id)
                               .req("revision", &R::revision)
                               .req("selection_revision", &R::selection_revision)
                               .req("selected_count", &R::selected_count)
                               .req("fully_selected_group_count", &R::fully_selected_group_count)
                               .build();
  return spec;
}

const json::RecordSpec<DuplicateDeleteResult>& json_record(const DuplicateDeleteResult*) {
  using R = DuplicateDeleteResult;
  // summary is nested as an object of its own, so JSON that is read must hold the summary's nine
  // keys inside it besides the three counters.
  static const auto spec = json::record<R>("DuplicateDeleteResult")
                               .req("deleted", &R::deleted)
                               .req("shortcut_created", &R::shortcut_created)
                               .req("failed", &R::failed)
                               .req("summary", &R::summary)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
