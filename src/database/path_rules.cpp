#include "database/path_rules.h"

#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::database::path_rules {

namespace pu = utils::path_utils;

std::optional<std::string> strip_verbatim_and_trim(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string s(support::text::trim(pu::display_path_text(path)));
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> normalize_windows_path(std::string_view path) {
  auto root = pu::windows_volume_root(path);
  if (!root || root->size() != 3 || (*root)[1] != ':') return std::nullopt;  // UNC share roots are not drives
  return root;
}

}  // namespace tessaro_lib::database::path_rules
