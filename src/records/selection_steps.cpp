#include "records/selection_steps.h"

#include <limits>

#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::records {

using utils::path_utils::normalize_path_key_trimmed;

std::int64_t normalize_run_at_ms(std::int64_t v) {
  if (v > 99'999'999'999) return v;
  std::int64_t out;
  if (__builtin_mul_overflow(v, std::int64_t{1000}, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

std::optional<std::size_t> select_next_due_job(const std::vector<DueJobCandidate>& rows) {
  if (rows.empty()) return std::nullopt;
  std::size_t best = 0;
  std::int64_t best_at = normalize_run_at_ms(rows[0].next_run_at);
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const std::int64_t at = normalize_run_at_ms(rows[k].next_run_at);
    const DueJobCandidate& b = rows[best];
    const bool better = at < best_at || (at == best_at && (rows[k].priority > b.priority ||
                                                           (rows[k].priority == b.priority && rows[k].id > b.id)));
    if (better) {
      best = k;
      best_at = at;
    }
  }
  return best;
}

namespace {
std::string trim_copy(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\f' ||
                   s[e - 1] == '\v'))
    --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

bool path_is_within(std::string_view path, std::string_view scope) {
  std::string p = utils::path_utils::slash_separators(path), s = utils::path_utils::slash_separators(scope);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (p == s) return true;
  if (s == "/") return !p.empty() && p[0] == '/';
  return p.size() > s.size() && p.compare(0, s.size(), s) == 0 && p[s.size()] == '/';
}

std::vector<std::int64_t> scope_directory_ids(const std::vector<ScanDirectory>& dirs, std::string_view scope_path) {
  std::vector<std::int64_t> ids;
  for (const ScanDirectory& d : dirs)
    if (path_is_within(d.path, scope_path)) ids.push_back(d.id);
  return ids;
}

std::vector<std::pair<std::string, bool>> rule_source_roots(const std::vector<ScanDirectory>& dirs) {
  std::vector<std::pair<std::string, bool>> out;
  for (const ScanDirectory& d : dirs)
    if (d.enabled) out.emplace_back(d.path, true);
  return out;
}

namespace {
void add_cleaned(const std::vector<std::string>& in, std::unordered_set<std::string>& keys, std::vector<std::string>& out,
                 const std::unordered_set<std::string>* skip_keys) {
  for (const std::string& p : in) {
    if (trim_copy(p).empty()) continue;
    std::string key = normalize_path_key_trimmed(p);
    if (skip_keys && skip_keys->count(key)) continue;
    if (!keys.insert(key).second) continue;
    out.push_back(p);
  }
}
}  // namespace

std::vector<std::string> clean_watched_paths(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> keys;
  std::vector<std::string> out;
  add_cleaned(paths, keys, out, nullptr);
  return out;
}

std::vector<std::string> migrate_watched_paths(const std::vector<std::string>& watched_by_default,
                                               const std::vector<std::string>& disabled_defaults,
                                               const std::vector<std::string>& custom_paths) {
  std::unordered_set<std::string> disabled;
  for (const std::string& d : disabled_defaults) disabled.insert(normalize_path_key_trimmed(d));
  std::unordered_set<std::string> keys;
  std::vector<std::string> out;
  add_cleaned(watched_by_default, keys, out, &disabled);
  add_cleaned(custom_paths, keys, out, nullptr);
  return out;
}

bool desktop_overlaps_managed(const std::vector<ScanDirectory>& dirs, std::string_view desktop_key) {
  for (const ScanDirectory& d : dirs)
    if (d.enabled && normalize_path_key_trimmed(d.path) == desktop_key) return true;
  return false;
}

std::vector<AuthorizedDirectory> select_granted_directories(const std::vector<ScanDirectory>& dirs,
                                                            const std::vector<std::int64_t>& requested_ids) {
  std::unordered_set<std::int64_t> wanted(requested_ids.begin(), requested_ids.end());
  std::vector<AuthorizedDirectory> out;
  for (const ScanDirectory& d : dirs)
    if (wanted.count(d.id)) out.push_back({d.id, d.path});
  return out;
}

std::vector<std::string> folder_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(support::text::utf8_lossy(p));
  return out;
}

std::optional<std::size_t> find_prefixed_id_attribute(const std::vector<std::string>& names) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& n = names[k];
    std::size_t colon = n.find(':');
    if (colon != std::string::npos && colon > 0 && n.compare(colon + 1, std::string::npos, "id") == 0) return k;
  }
  return std::nullopt;
}

std::optional<std::size_t> next_pairing_candidate(const std::vector<PairingCandidate>& candidates,
                                                  const PairingSelectionState& state,
                                                  const std::function<support::Status()>& check_pairing_current) {
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const PairingCandidate& c = candidates[k];
    if (state.recorded_keys.count(c.key)) continue;
    if (c.source == "recovery") {
      if (!state.holds_recovery) return k;
      continue;
    }
    if (state.holds_ordinary) continue;
    if (check_pairing_current && check_pairing_current().ok()) return k;
  }
  return std::nullopt;
}

}  // namespace tessaro_lib::records
