/*
 * Turns an exclusion rule's type and pattern into a target kind with a match mode, and into a
 * cleaned pattern. The type strings are compared exactly, and an unknown type gets a fallback
 * instead of an error.
 */
#include "exclusion/rule.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "utils/path_utils.h"

namespace tessaro_lib::db_ops {
namespace {

// Trims Unicode white space from both ends.
std::string_view unicode_trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A malformed UTF-8 sequence gives a negative c, so trimming stops there and keeps those
    // bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

ExclusionTarget legacy_exclusion_target(std::string_view pattern, std::string_view type) {
  if (type == "path") return {"path", "absolute_path"};
  if (type == "ext") return {"file", "extension"};
  if (type == "prefix") return {"file", "prefix"};
  if (type == "name") {
    for (const char* n : {".DS_Store", ".ds_store", "Thumbs.db", "thumbs.db", "Desktop.ini", "desktop.ini"})
      if (pattern == n) return {"file", "exact"};
  }
  // Names outside the case-sensitive list, such as "THUMBS.DB", and unknown types end up here.
  return {"directory", "exact"};
}

std::string normalize_exclusion_pattern(std::string_view pattern, std::string_view type) {
  if (type == "path") return utils::path_utils::normalize_path_pattern(pattern);
  std::string_view t = unicode_trim(pattern);
  // Blanks are trimmed first, since they would hide the leading dots: " ..log " becomes "log".
  if (type == "ext")
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return std::string(t);
}

}  // namespace tessaro_lib::db_ops
