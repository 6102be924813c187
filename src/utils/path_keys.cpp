/*
 * Splits paths into components by style and builds keys, containment tests and equality on them,
 * along with the decision records of scope checks. The style picks the splitter in path_utils, and
 * the containment tests share one helper that differs in whether ASCII case is folded. Comparing
 * components instead of raw text keeps a sibling with a longer name from passing as a child. The
 * database key is made separately, straight from the text.
 */
#include "utils/path_keys.h"

#include <nlohmann/json.hpp>

#include "utils/path_utils.h"
#include "support/text.h"

namespace tessaro_lib::scanner {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters alone, so other UTF-8 bytes must match exactly. Folding keeps the length,
// which is why a size difference settles it.
bool eq_folded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool within(PathStyle style, std::string_view base, std::string_view path, bool fold) {
  auto b = path_components(style, base);
  // A base without components contains nothing; without this test the loop would have nothing to
  // compare and would accept every path.
  if (b.empty()) return false;
  auto p = path_components(style, path);
  if (p.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (fold ? !eq_folded(p[i], b[i]) : p[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> path_components(PathStyle style, std::string_view path) {
  if (style == PathStyle::Posix) return utils::path_utils::split_components(path);
  return utils::path_utils::strip_verbatim_prefix(path);
}

// The Posix root is a component of its own and gets a separator too, so "/a/b" gives the key
// "//a/b". Windows text "c:\x" gives "C:/x".
std::string path_key_from_components(PathStyle style, std::string_view path) {
  auto c = path_components(style, path);
  std::string key;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) key += '/';
    key += c[i];
  }
  return key;
}

bool path_is_within_components(PathStyle style, std::string_view base, std::string_view path) {
  return within(style, base, path, false);
}

bool path_is_within_components_folded(PathStyle style, std::string_view base, std::string_view path) {
  // Posix paths stay case-sensitive here as well, which makes this equal to the unfolded test for
  // them.
  return within(style, base, path, style == PathStyle::Windows);
}

bool path_components_equal(PathStyle style, std::string_view a, std::string_view b) {
  return path_components(style, a) == path_components(style, b);
}

}  // namespace tessaro_lib::scanner

namespace tessaro_lib::utils::path_utils {

std::string decision_to_json(const ScanPathDecision& d) {
  nlohmann::ordered_json j;
  // An absent value is written as an explicit null so that its key stays in the object.
  // ordered_json keeps insertion order, so the order of the calls below is the order of the
  // output.
  auto opt = [&](const char* k, const auto& v) {
    if (v)
      j[k] = *v;
    else
      j[k] = nullptr;
  };
  j["allowed"] = d.allowed;
  opt("reasonCode", d.reason_code);
  opt("reasonLabel", d.reason_label);
  opt("source", d.source);
  opt("ruleId", d.rule_id);
  opt("scope", d.scope);
  opt("matchKind", d.match_kind);
  opt("pattern", d.pattern);
  opt("readonly", d.readonly);
  opt("ruleFile", d.rule_file);
  opt("ruleLine", d.rule_line);
  j["evaluationError"] = d.evaluation_error;
  return j.dump();
}

ScanPathDecision new_path_rule(std::string reason_code, std::string reason_label, std::optional<std::string> source,
                               std::optional<int64_t> rule_id, std::string scope, std::string match_kind,
                               std::string pattern, std::optional<bool> readonly) {
  ScanPathDecision d;
  // A decision made from a rule is a denial. The rule file and line stay empty, and
  // evaluation_error keeps its default of false.
  d.allowed = false;
  d.reason_code = std::move(reason_code);
  d.reason_label = std::move(reason_label);
  d.source = std::move(source);
  d.rule_id = rule_id;
  d.scope = std::move(scope);
  d.match_kind = std::move(match_kind);
  d.pattern = std::move(pattern);
  d.readonly = readonly;
  return d;
}

}  // namespace tessaro_lib::utils::path_utils

namespace tessaro_lib::db_ops {

std::string normalize_path_key(std::string_view text, scanner::PathStyle style) {
  if (style != scanner::PathStyle::Windows) return utils::path_utils::slash_separators(text);
  std::string s = support::text::to_lower(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace tessaro_lib::db_ops
