// The record of one listed or found file, as the front end receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

// Every key is written, absent values as null.
struct FileInfo {
  std::int64_t id = 0;
  std::string path;
  std::string directory_path;
  std::string filename;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  std::string icon_type;
  bool is_dir = false;
  std::optional<std::string> summary;
  std::vector<std::string> keywords;
  std::optional<std::string> highlight;
  std::optional<std::string> filename_highlight;
  std::optional<std::string> path_highlight;
  std::optional<std::string> snippet;
  bool operator==(const FileInfo&) const = default;
};
const json::RecordSpec<FileInfo>& json_record(const FileInfo*);

}  // namespace tessaro_lib::records
