// What per-file OCR work needs of the file system and of the document readers: the file opened
// under an identity check, its identity read again before each write, Office packages over the
// opened file, and the PDF listing and rendering.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ocr/office/archive.h"
#include "ocr/pdf/isolated.h"
#include "support/result.h"

namespace tessaro_lib::ocr {

// An open file descriptor that closes itself, with the identity it was checked against.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(int fd, std::string identity) : fd_(fd), identity_(std::move(identity)) {}
  SourceFile(SourceFile&& o) noexcept : fd_(o.fd_), identity_(std::move(o.identity_)) { o.fd_ = -1; }
  SourceFile& operator=(SourceFile&& o) noexcept;
  SourceFile(const SourceFile&) = delete;
  ~SourceFile();
  int fd() const { return fd_; }
  const std::string& identity() const { return identity_; }

 private:
  int fd_ = -1;
  std::string identity_;
};

struct SourceAccess {
  // The file opened for reading once its identity was read and found unchanged by the open;
  // none when it was replaced in between.
  std::function<support::Result<std::optional<SourceFile>>(const std::string& path)> open;
  // The identity of what the path names now.
  std::function<support::Result<std::string>(const std::string& path)> identity;
  // The Office package read through a duplicate of the opened file's descriptor.
  std::function<support::Result<std::shared_ptr<const office::PackageArchive>>(const SourceFile& file)> open_package;
  pdf::PdfAccess pdf;
};

// Reads the whole opened file, refusing one above `budget` bytes before reading and one that grew
// past it while being read.
support::Result<std::vector<std::uint8_t>> read_with_budget(const SourceFile& file, std::uint64_t budget);

}  // namespace tessaro_lib::ocr
