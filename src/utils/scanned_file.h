// The record of one admitted file, as the files insert consumes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaro_lib::utils::path_utils {

struct ScannedFile {
  std::string path;
  std::string filename;
  std::string filename_pinyin;
  std::string path_pinyin;
  std::string extension;
  uint64_t size = 0;
  std::string file_hash;  // "path:size:modified_at", a change fingerprint, not a digest
  uint64_t modified_at = 0;
  std::vector<std::string> keywords;
  uint64_t created_at = 0;
  uint64_t accessed_at = 0;
  bool can_analyze = false;
  // (device, inode) as the walk read them; written with the row so a renamed file can keep it.
  std::optional<std::pair<uint64_t, uint64_t>> device_inode;
};


// One of the plain-text extensions, ASCII case ignored, nothing trimmed.
bool is_plain_text_extension(std::string_view ext);

}  // namespace tessaro_lib::utils::path_utils
