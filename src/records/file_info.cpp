/*
 * Maps FileInfo to JSON through one static spec that is built on the first call and shared
 * afterwards.
 */
#include "records/file_info.h"

namespace tessaro_lib::records {

const json::RecordSpec<FileInfo>& json_record(const FileInfo*) {
  using R = FileInfo;
  // All sixteen keys use req, the five optional texts included, which keeps their keys in the
  // output when they are empty; skip_if_none would drop them. A new member must be added here as
  // well as in the struct: the defaulted equality picks it up by itself, the JSON does not.
  static const auto spec = json::record<R>("FileInfo")
                               .req("id", &R::id)
                               .req("path", &R::path)
                               .req("directory_path", &R::directory_path)
                               .req("filename", &R::filename)
                               .req("extension", &R::extension)
                               .req("size", &R::size)
                               .req("created_at", &R::created_at)
                               .req("modified_at", &R::modified_at)
                               .req("icon_type", &R::icon_type)
                               .req("is_dir", &R::is_dir)
                               .req("summary", &R::summary)
                               .req("keywords", &R::keywords)
                               .req("highlight", &R::highlight)
                               .req("filename_highlight", &R::filename_highlight)
                               .req("path_highlight", &R::path_highlight)
                               .req("snippet", &R::snippet)
                               .build();
  return spec;
}

}  // namespace tessaro_lib::records
