/*
 * Resolves a relationship target against the folder of the part that owns it, keeping the path as
 * a stack of segments so that ".." can never climb above the package root.
 */
#include "ocr/office/target.h"

#include <vector>

namespace tessaro_lib::ocr::office {

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

// For owner "xl/worksheets/sheet1.xml" and target "../drawings/drawing1.xml" the stack starts as
// xl, worksheets; ".." pops worksheets, and the result is "xl/drawings/drawing1.xml". A target
// with a leading "/" starts from an empty stack instead.
support::Result<std::string> resolve_package_target(std::string_view owner_part, std::string_view target) {
  std::vector<std::string_view> segments;
  if (target.empty() || target.front() != '/') {
    const std::size_t last = owner_part.rfind('/');
    if (last != std::string_view::npos) segments = split(owner_part.substr(0, last));
  }
  for (std::string_view seg : split(target)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segments.empty()) return support::err("relationship escapes package");
      segments.pop_back();
      continue;
    }
    if (seg.find(':') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return support::err("invalid package target");
    segments.push_back(seg);
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

}  // namespace tessaro_lib::ocr::office
