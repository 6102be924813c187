/*
 * Turns the directory's error records into text. Each function finds which alternative its variant
 * holds and formats that one's fields; alternatives with both a cause and a path share io_fields,
 * so they print alike. The debug() texts name the alternative, while display() and text() are
 * sentences for a reader. The variants' order and number matter here: some functions switch on the
 * index, others take the last alternative without testing for it.
 */
#include "lumbra/src/directory/error.h"

namespace lumbra {

std::string quoted_path(const std::filesystem::path& p) { return quote_text(p.string()); }

const Version& current_version() {
  // The fourth value is the index format, which FormatIncompatibility::text() prints for both
  // sides.
  static const Version v{1, 0, 0, kCurrentIndexFormat};
  return v;
}

std::string FormatIncompatibility::text() const {
  // Both numbers after "version:" are index formats, not release numbers. For a library at format
  // 7 and an index at format 3 written by 0.9, the text names 7 and 3, then "its version 0.9.x".
  if (auto* m = std::get_if<VersionMismatch>(&kind)) {
    return "Library version: " + std::to_string(m->library.index_format_version) +
           ", index version: " + std::to_string(m->index.index_format_version) +
           ". Open it with a build that reads index format " + std::to_string(m->index.index_format_version) +
           " (its version " + std::to_string(m->index.major) + "." + std::to_string(m->index.minor) +
           ".x), or rebuild the index.";
  }
  // With two alternatives this must be the other one. A third would compile and make std::get
  // throw std::bad_variant_access here.
  const auto& c = std::get<CompressorMismatch>(kind);
  return "Library was compiled with " + quote_text(c.library_compressor) + " compression, index was compressed with " +
         quote_text(c.index_compressor) + ". Change the feature flag to " + quote_text(c.index_compressor) +
         " and rebuild the library";
}

namespace {
// Gives, for example, IoError { io_error: ..., filepath: "a" }, with the field names passed in
// because the records name their path differently. e is dereferenced unchecked and must not be
// null.
std::string io_fields(const char* io_name, const SharedIoError& e, const char* path_name,
                      const std::filesystem::path& p) {
  return std::string("IoError { ") + io_name + ": " + e->debug() + ", " + path_name + ": " + quoted_path(p) + " }";
}
}  // namespace

std::string OpenReadError::debug() const {
  if (auto* a = std::get_if<FileDoesNotExist>(&v)) return "FileDoesNotExist(" + quoted_path(a->path) + ")";
  // Inside these members IoError means the record nested in the error type, not lumbra::IoError,
  // which it holds through io_error.
  if (auto* b = std::get_if<IoError>(&v)) return io_fields("io_error", b->io_error, "filepath", b->filepath);
  return "IncompatibleIndex(" + std::get<IncompatibleIndex>(v).incompatibility.text() + ")";
}

std::string OpenWriteError::debug() const {
  if (auto* a = std::get_if<FileAlreadyExists>(&v)) return "FileAlreadyExists(" + quoted_path(a->path) + ")";
  const auto& b = std::get<IoError>(v);
  return io_fields("io_error", b.io_error, "filepath", b.filepath);
}

std::string OpenDirectoryError::debug() const {
  // The case numbers are positions in the variant declared in the header; reordering it there must
  // be matched here and in display().
  switch (v.index()) {
    case 0: return "DoesNotExist(" + quoted_path(std::get<0>(v).path) + ")";
    case 1: return "NotADirectory(" + quoted_path(std::get<1>(v).path) + ")";
    case 2: return "FailedToCreateTempDir(" + std::get<2>(v).io_error->debug() + ")";
    default: {
      const auto& e = std::get<3>(v);
      return io_fields("io_error", e.io_error, "directory_path", e.directory_path);
    }
  }
}

std::string OpenDirectoryError::display() const {
  switch (v.index()) {
    case 0: return "Directory does not exist: '" + std::get<0>(v).path.string() + "'.";
    case 1: return "Path exists but is not a directory: '" + std::get<1>(v).path.string() + "'.";
    // The cause appears through its display() here, but through its debug() in the last case and
    // throughout debug() above.
    case 2: return "Failed to create a temporary directory: '" + std::get<2>(v).io_error->display() + "'.";
    default: {
      const auto& e = std::get<3>(v);
      return "IoError '" + e.io_error->debug() + "' while create directory in: '" + quoted_path(e.directory_path) +
             "'.";
    }
  }
}

std::string DeleteError::debug() const {
  if (auto* a = std::get_if<FileDoesNotExist>(&v)) return "FileDoesNotExist(" + quoted_path(a->path) + ")";
  const auto& b = std::get<IoError>(v);
  return io_fields("io_error", b.io_error, "filepath", b.filepath);
}

std::string LockError::debug() const {
  // A busy lock has no cause to print; the other alternative has no path, so io_fields is not
  // used.
  if (is_busy()) return "LockBusy";
  return "IoError(" + std::get<IoError>(v).io_error->debug() + ")";
}

}  // namespace lumbra
