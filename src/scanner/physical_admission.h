// The physical state of a source file as seen through an open handle, so that extraction and
// OCR can tell whether the file they read is the one that was admitted.
#pragma once

#include <cstdint>
#include <string>

#include "support/result.h"

namespace tessaro_lib::physical_admission {

struct PhysicalSnapshot {
  std::string extension;
  uint64_t size = 0;
  int64_t modified_at = 0;          // whole Unix seconds
  uint64_t modified_filetime = 0;   // 100-ns units since 1601
  uint64_t volume_serial_number = 0;  // st_dev
  uint64_t file_index = 0;            // st_ino
  bool operator==(const PhysicalSnapshot&) const = default;
};

// Text after the last dot of the file name (a leading dot does not count), ASCII lower-cased;
// empty when there is none or it is not valid UTF-8.
std::string snapshot_extension(const std::string& path);
// Everything but the extension is read through the descriptor.
support::Result<PhysicalSnapshot> snapshot_file(const std::string& path, int fd);
// True only when the descriptor still shows `expected` and the path still leads to that file.
support::Result<bool> verify_unchanged(int fd, const std::string& path, const PhysicalSnapshot& expected);

}  // namespace tessaro_lib::physical_admission
