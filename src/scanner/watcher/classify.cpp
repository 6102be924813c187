#include "exclusion/exclusion_cache.h"
#include "scanner/watcher/watcher.h"
#include "support/text.h"
#include "utils/path_keys.h"

namespace tessaro_lib::scanner::watcher {

namespace {

const std::vector<std::string>& first_or_second(const std::vector<std::string>& first,
                                                const std::vector<std::string>& second) {
  return first.empty() ? second : first;
}

// A directory-name rule as one component compares: split like a path and joined with "/".
std::string joined_rule(PathStyle style, const std::string& rule) {
  std::string out;
  for (const auto& c : path_components(style, rule)) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> classify_event_path(const std::string& path, const std::vector<std::string>& ignored_keys,
                                               PathStyle style, const utils::path_utils::ExclusionCacheView* rules) {
  const std::string text = support::text::utf8_lossy(path);
  std::string key = path_key_from_components(style, text);
  for (const auto& ignored : ignored_keys)
    if (path_is_within_components_folded(style, ignored, key)) return std::nullopt;
  if (!rules) return key;  // not loaded yet: everything passes here
  for (const auto& root : first_or_second(rules->drive_roots, rules->drive_root_displays))
    if (path_components_equal(style, root, text)) return std::nullopt;
  for (const auto& base : first_or_second(rules->protected_paths, rules->protected_path_displays))
    if (!base.empty() && path_is_within_components_folded(style, base, text)) return std::nullopt;
  for (const auto& base : first_or_second(rules->absolute_paths, rules->absolute_path_displays))
    if (!base.empty() && path_is_within_components(style, base, text)) return std::nullopt;

  const auto comps = path_components(style, text);
  size_t skip = 0;
  if (!comps.empty()) {
    if (comps[0] == "unc") skip = std::min<size_t>(3, comps.size());
    else if (comps[0] == "/" || comps[0].back() == ':') skip = 1;
  }
  const bool by_first = !rules->directory_names.empty();
  for (size_t i = skip; i < comps.size(); ++i) {
    if (by_first) {
      if (rules->directory_names.count(comps[i])) return std::nullopt;
      for (const auto& rule : rules->directory_names)
        if (rule.find_first_of("/\\") != std::string::npos && joined_rule(style, rule) == comps[i])
          return std::nullopt;
    } else if (rules->directory_display_names.count(comps[i])) {
      return std::nullopt;
    }
  }
  return key;
}

}  // namespace tessaro_lib::scanner::watcher
