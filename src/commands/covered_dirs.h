// Which managed directories a candidate root would cover: those stored strictly inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::commands {

// The extended-length prefix removed from a resolved path ("\\?\UNC\s\x" -> "\\s\x",
// "\\?\D:\x" -> "D:\x"); other text unchanged.
std::string strip_extended_prefix(std::string_view path);

// Stored paths of the managed directories at or below `candidate` but not equal to it, in id
// order; `stored` is (id, path) of every managed directory.
std::vector<std::string> covered_among(std::string_view candidate, const std::vector<std::string>& stored_in_id_order);

// The same against the database, the candidate resolved to its canonical form when it exists.
support::Result<std::vector<std::string>> covered_managed_directories(std::string_view candidate);

// One remembered phone browser, as answered by list_mobile_browser_bindings.
struct MobileBrowserBinding {
  std::string key_id;
  std::uint32_t identity_epoch = 0;
  std::string fingerprint_hash;
  std::string display_name;
  std::int64_t last_authenticated_at = 0;
};
void write_browser_binding(std::string& out, const MobileBrowserBinding& b);
std::string browser_bindings_json(const std::vector<MobileBrowserBinding>& list);

}  // namespace tessaro_lib::commands
