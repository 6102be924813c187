// The ZIP package of an Office document as the picture walk reads it. The ZIP reader itself
// belongs to text extraction; it reaches this module through this interface so the OCR engine
// does not depend on the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::ocr::office {

inline constexpr std::string_view kEntryNotFound = "specified file not found in archive";

class PackageArchive {
 public:
  virtual ~PackageArchive() = default;
  virtual bool contains(std::string_view name) const = 0;
  // The entry inflated, at most max_bytes of it. Errors: kEntryNotFound for an absent name,
  // the reader's message for a read or inflate failure.
  virtual support::Result<std::string> read(std::string_view name, std::size_t max_bytes) const = 0;
  // True when the declared sizes add up to at most `limit` and inflating every entry yields no
  // more than `limit` in all.
  virtual support::Result<bool> within_expansion_limit(std::uint64_t limit) const = 0;
  // The slide entries in the order the presentation text extraction writes them.
  virtual std::vector<std::string> slide_entries() const = 0;
};

}  // namespace tessaro_lib::ocr::office
