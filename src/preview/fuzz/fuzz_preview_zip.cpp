// libFuzzer entry: the ZIP pre-check and entry rules of previews over arbitrary bytes. Every
// input must end in an answer or one of the preview codes, never past the buffer.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "preview/preview.h"
#include "scanner/parsers/zip.h"

namespace pv = tessaro_lib::preview;
namespace zip = tessaro_lib::scanner::parsers::zip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto src = zip::memory_source(bytes);
  auto risky = pv::zip_directory_precheck(*src);
  if (!risky.ok()) {
    if (risky.error() != pv::kArchiveTruncated && risky.error() != pv::kReadFailed) std::abort();
    return 0;
  }
  std::size_t visited = 0;
  auto total = pv::inspect_zip_entries(src, [&](std::size_t, const zip::Entry& e, const std::string& name) {
    ++visited;
    // An admitted name is relative and clean.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos || e.name.find('\0') != std::string::npos)
      std::abort();
  });
  if (total.ok()) {
    if (visited != std::min(total.value(), pv::kMaxInspectedEntries)) std::abort();
  } else if (total.error() != pv::kArchiveTruncated && total.error() != pv::kBombRisk) {
    std::abort();
  }
  // The names alone, as the rules see them: no empty, "." or ".." component survives (a name such
  // as "..notes" is an ordinary one).
  if (auto n = pv::normalize_entry_name(bytes)) {
    if (n->empty()) std::abort();
    std::string_view rest = *n;
    while (true) {
      const auto cut = rest.find('/');
      const std::string_view part = rest.substr(0, cut);
      if (part.empty() || part == "." || part == "..") std::abort();
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return 0;
}
