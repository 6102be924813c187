// A new file row as a scan first sees it: names, pinyin, hash and whether its text can be analysed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/scanned_file.h"

namespace tessaro_lib::scanner {

utils::path_utils::ScannedFile new_file_record(std::string path, std::string filename, std::string extension, uint64_t size,
                            uint64_t created_at, uint64_t modified_at, uint64_t accessed_at,
                            std::vector<std::string> keywords);

}  // namespace tessaro_lib::scanner
