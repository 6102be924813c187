// Error records of the directory interface, the footer's version record and the format
// incompatibility found when a file was written by a build that reads another index format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "lumbra/base/io_error.h"

namespace lumbra {

using SharedIoError = std::shared_ptr<const IoError>;
// Moves the error to the heap as const, so that copies of a record share one cause instead of
// duplicating it.
inline SharedIoError share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

std::string quoted_path(const std::filesystem::path& p);

// Equality compares all four numbers, so two builds with the same index format but different patch
// numbers are unequal.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// This build's version: 1.0.0, index format 7 (reads formats 4 to 7).
const Version& current_version();
inline constexpr uint32_t kOldestReadableIndexFormat = 4;
// current_version() takes its format from here, so raising this number also changes the version it
// reports.
inline constexpr uint32_t kCurrentIndexFormat = 7;

// Says why an index cannot be read: its format number or its compressor. In both records the
// library side comes first, and text() relies on the field names to tell the two apart.
struct FormatIncompatibility {
  struct VersionMismatch {
    Version library;
    Version index;
  };
  struct CompressorMismatch {
    std::string library_compressor;
    std::string index_compressor;
  };
  std::variant<VersionMismatch, CompressorMismatch> kind;
  std::string text() const;
};

struct OpenReadError {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  // Hides lumbra::IoError within this struct, which is why the factory below spells out the
  // namespace for its parameter.
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  struct IncompatibleIndex {
    FormatIncompatibility incompatibility;
  };
  // FileDoesNotExist must stay first: is_file_does_not_exist() tests for index 0. A
  // default-constructed error therefore reads as a missing file with an empty path.
  std::variant<FileDoesNotExist, IoError, IncompatibleIndex> v;
  static OpenReadError does_not_exist(std::filesystem::path p) { return {FileDoesNotExist{std::move(p)}}; }
  // Takes the plain error by value and wraps it with share(), so io_error is not null in records
  // made this way.
  static OpenReadError io(lumbra::IoError e, std::filesystem::path p) { return {IoError{share(std::move(e)), std::move(p)}}; }
  bool is_file_does_not_exist() const { return v.index() == 0; }
  std::string debug() const;
};

struct OpenWriteError {
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  // debug() tests for the first alternative and takes the second as given.
  std::variant<FileAlreadyExists, IoError> v;
  static OpenWriteError io(lumbra::IoError e, std::filesystem::path p) { return {IoError{share(std::move(e)), std::move(p)}}; }
  std::string debug() const;
};

struct OpenDirectoryError {
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  // Carries the cause alone; there is no directory path to report.
  struct FailedToCreateTempDir {
    SharedIoError io_error;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path directory_path;
  };
  // debug() and display() switch on the index, so this order is part of their logic: 0 missing, 1
  // not a directory, 2 temporary directory, and the I/O error as the default case.
  std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError> v;
  std::string debug() const;
  std::string display() const;
};

struct DeleteError {
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  // There are no factories here: callers fill the variant themselves and must give IoError a
  // non-null cause, since debug() dereferences it.
  std::variant<FileDoesNotExist, IoError> v;
  std::string debug() const;
};

struct LockError {
  struct LockBusy {};
  struct IoError {
    SharedIoError io_error;
  };
  // LockBusy must stay first, as is_busy() tests for index 0; a default-constructed LockError thus
  // counts as busy.
  std::variant<LockBusy, IoError> v;
  static LockError busy() { return {LockBusy{}}; }
  bool is_busy() const { return v.index() == 0; }
  std::string debug() const;
};

}  // namespace lumbra
