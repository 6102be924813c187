/*
 * Decides whether a path is excluded and says which rule did it. A refresh turns rule rows into a
 * Cache built apart from the live one, which then replaces it under g_mu, while the matchers read
 * it under a shared lock. match_exclusion_rules first tries match_entry, which needs only an
 * entry's own name when its directory already passed on this thread, and otherwise tests the whole
 * path; the first rule that matches wins, so both routes must keep the same order. check_exclusion
 * adds the gitignore rules for paths still allowed, and the incoming-path functions build on it.
 */
#include "exclusion/exclusion_cache.h"

#include "database/exclusion_patterns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <shared_mutex>
#include <unordered_map>

#include "platform/file_scope.h"
#include "platform/long_path.h"
#include "exclusion/gitignore.h"
#include "support/log.h"
#include "utils/path_utils.h"
#include "support/text.h"

namespace tessaro_lib::utils::path_utils {
namespace {

constexpr const char* kTarget = "tessaro_lib::utils::path_utils";

struct KeyHash {
  size_t operator()(const std::tuple<std::string, std::string, std::string>& k) const {
    std::hash<std::string> h;
    return h(std::get<0>(k)) * 31 * 31 + h(std::get<1>(k)) * 31 + h(std::get<2>(k));
  }
};

// The path vectors run in parallel: index i in the texts, the displays and the components is the
// same rule. The matchers loop over the texts and index the components without a bounds check, so
// a new rule has to be pushed to all three.
struct Cache {
  std::vector<std::string> protected_paths, protected_path_displays;
  std::vector<std::optional<Components>> protected_path_components;
  std::vector<std::string> absolute_paths, absolute_path_displays;
  std::vector<std::optional<Components>> absolute_path_components;
  std::vector<std::string> drive_roots, drive_root_displays;
  std::vector<std::optional<Components>> drive_root_components;
  std::vector<std::string> extension_suffixes;
  std::vector<std::string> file_prefixes;
  std::unordered_set<std::string> directory_names;
  std::set<std::string> directory_display_names;
  std::unordered_set<std::string> file_names;
  std::unordered_set<std::string> extensions;
  std::unordered_map<std::tuple<std::string, std::string, std::string>, RuleMeta, KeyHash> rule_index;
  FilterSwitches switches{};
  bool loaded = false;
  uint64_t generation = 0;  // a new one at every refresh
  std::shared_ptr<const ExclusionCacheView> view;  // built with the cache, for per-event readers
};

std::shared_mutex g_mu;
Cache g_cache;

struct BuiltinRoots {
  std::vector<std::string> runtime_dirs;
  std::optional<std::string> app_base_dir;
  std::vector<std::optional<Components>> runtime_components;
  std::optional<Components> app_base_components;
  void split() {
    runtime_components.clear();
    // One entry for each directory, even if it has no component form, so that the indexes stay
    // equal to those of runtime_dirs.
    for (const auto& d : runtime_dirs) runtime_components.push_back(pattern_components(d));
    if (app_base_dir) app_base_components = pattern_components(*app_base_dir);
  }
};

// is_within_root on component lists split beforehand.
bool within(const std::optional<Components>& path, const std::optional<Components>& root) {
  // An empty root would count as a prefix of any path, so it contains nothing here. Folding needs
  // a Windows root on both sides; other paths are compared exactly.
  if (!path || !root || root->empty()) return false;
  bool fold = !path->empty() && is_windows_root(path->front()) && is_windows_root(root->front());
  return components_start_with(*path, *root, fold);
}
std::mutex g_roots_mu;
std::shared_ptr<const BuiltinRoots> g_roots;

// The roots of the last refresh; none before the first.
std::shared_ptr<const BuiltinRoots> builtin_roots() {
  std::lock_guard lk(g_roots_mu);
  // Stored as well as returned: match_entry compares this pointer, so repeated calls must give the
  // same object until a refresh.
  if (!g_roots) g_roots = std::make_shared<const BuiltinRoots>();
  return g_roots;
}

void store_builtin_roots(std::vector<std::string> runtime_dirs, std::optional<std::string> app_base_dir) {
  BuiltinRoots r{std::move(runtime_dirs), std::move(app_base_dir), {}, {}};
  r.split();
  std::lock_guard lk(g_roots_mu);
  g_roots = std::make_shared<const BuiltinRoots>(std::move(r));
}

support::Error missing_source() { return support::err(std::string("EXCLUSION_SOURCES_NOT_INSTALLED")); }

// The two groups are matched differently: protected paths go through within, which may fold case,
// and are tested first; the others are compared without folding.
void file_absolute(Cache& c, const std::string& text, const std::string& display, bool is_protected) {
  if (is_protected) {
    c.protected_paths.push_back(text);
    c.protected_path_displays.push_back(display);
    c.protected_path_components.push_back(pattern_components(text));
  } else {
    c.absolute_paths.push_back(text);
    c.absolute_path_displays.push_back(display);
    c.absolute_path_components.push_back(pattern_components(text));
  }
}

std::string strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return std::string(s);
}

ExclusionDecision builtin(const char* code, const char* source, const char* scope, const char* kind,
                          std::string pattern, bool readonly) {
  return new_path_rule(code, code, std::string(source), std::nullopt, scope, kind, std::move(pattern), readonly);
}

ExclusionDecision from_index(const Cache& c, const char* code, const std::string& scope, const std::string& kind,
                             const std::string& text, std::optional<std::string> pattern_override = std::nullopt) {
  // The key must be spelled as refresh_exclusion_cache_from stored it. When no entry is found the
  // path is still excluded, with the code as title and without source, id or read-only mark. `c`
  // is the live cache, so the caller holds g_mu.
  auto it = c.rule_index.find({scope, kind, text});
  if (it == c.rule_index.end())
    return new_path_rule(code, code, std::nullopt, std::nullopt, scope, kind, pattern_override.value_or(text),
                         std::nullopt);
  const RuleMeta& m = it->second;
  return new_path_rule(code, m.title.value_or(code), m.source, m.id, m.scope, m.match_kind, m.pattern, m.readonly);
}

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

bool path_is_dir(std::string_view path) {
  struct ::stat st;
  const platform::AtPath at{std::string(path)};
  // Flag 0 makes fstatat follow links, so a link to a directory counts as one. A path that cannot
  // be read answers false and is then judged by the file rules.
  return at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b/" loses its end slash and gives "/a", "/a" gives "/", and "/" gives an empty view, which
// ends the climb in match_exclusion_rules.
std::string_view parent_view(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return s.size() > 1 ? std::string_view("/") : std::string_view();
  return s.substr(0, slash);
}

std::string_view last_name_view(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  std::string_view n = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (n == "." || n == ".." || n == "/") return {};
  return n;
}


}  // namespace

const ExclusionProbes& standard_probes() {
  // A single object, because its address is the test for whether remembered directories may be
  // used: other probes could answer differently for the same directory.
  static const ExclusionProbes probes{
      [](std::string_view p) { return is_network_path(p); },
      [](std::string_view p) { return is_removable_volume(p); },
      [](std::string_view p) { return has_hidden_attribute(p); },
      [](std::string_view p) { return has_system_attribute(p); },
  };
  return probes;
}

namespace {
NameParts name_parts_of_name(const std::string& name) {
  NameParts out;
  out.file_name = name;
  size_t dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" has stem "a.tar" and extension "gz". A leading dot starts
  // no extension, so ".profile" is all stem.
  if (dot == std::string::npos || dot == 0) {
    out.stem = name;
  } else {
    out.extension = name.substr(dot + 1);
    out.stem = name.substr(0, dot);
  }
  return out;
}

NameParts name_parts_of(const Components& c) {
  // A path ending in "." or "/." names its parent: its final name is the last real one.
  if (c.empty() || c.back() == "/" || c.back() == "..") return {};
  return name_parts_of_name(c.back());
}

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// A plain absolute path without a blank at the end: its pattern form and its slash form are its
// pieces. A ':' second reads as a drive letter in the pattern form ("/:x"), so such a path is not.
bool plain_path(std::string_view p) {
  return is_plain_absolute(p) && !blank(p.back()) && (p.size() < 2 || p[1] != ':');
}

// Whether split components are exactly the pieces of a plain path.
bool components_are(const std::optional<Components>& rc, std::string_view plain) {
  if (!rc || rc->empty() || (*rc)[0] != "/") return false;
  // `at` is the offset reached in `plain`. For the pieces "/", "a", "b" against "/a/b" it goes 1,
  // 2, 3, 4 and ends at the length, so they are equal; against "/a/bc" it also ends at 4, short of
  // 5, and the answer is no.
  size_t at = 1;
  for (size_t k = 1; k < rc->size(); ++k) {
    const std::string& c = (*rc)[k];
    if (k > 1) {
      if (at >= plain.size() || plain[at] != '/') return false;
      ++at;
    }
    // The subtraction cannot wrap while `at` stays within `plain`, which needs a text of at least
    // one character; match_entry admits none shorter than two.
    if (plain.size() - at < c.size() || plain.compare(at, c.size(), c) != 0) return false;
    at += c.size();
  }
  return at == plain.size();
}

// Directories of this thread's last walk that passed every rule of their own path, under one
// refresh of the rules: an entry of one of them is decided by its own name, since every rule on
// the directories above gave the same answer for the directory. Two, because the walk asks for
// a directory's files between the checks of its subdirectories.
struct PassedDir {
  std::string dir;
  uint64_t generation = 0;
  // Holding the pointer, not just its address, keeps the old object alive, so a later refresh
  // cannot reuse that address and look unchanged.
  std::shared_ptr<const BuiltinRoots> roots;
};
// Slot 1 takes each new directory and a hit there swaps it into slot 0. After /a passes, asking
// for /a/b moves /a to slot 0 and records /a/b in slot 1, so a file /a/f still finds its parent.
// Being thread-local, the slots need no lock.
thread_local PassedDir t_passed[2];

std::optional<ExclusionDecision> fingerprint_rule(const NameParts& np, bool is_dir) {
  // A 32-hex-digit stem with no extension or dat/idx/pic.
  if (is_dir || np.stem.size() < 32) return std::nullopt;
  // The fingerprint extensions are ASCII, so ASCII folding decides equality.
  std::string ext = support::text::ascii_lower(np.extension);
  if (!(ext.empty() || ext == "dat" || ext == "idx" || ext == "pic")) return std::nullopt;
  // Only the first 32 characters of the stem are tested, so a longer stem that begins with 32 hex
  // digits matches as well.
  for (size_t i = 0; i < 32; ++i)
    if (!is_hex(np.stem[i])) return std::nullopt;
  return builtin("cache_fingerprint", "protected", "file", "exact", np.stem, true);
}

// The rules of a file's own name, once its directories passed.
ExclusionDecision file_name_rules(const Cache& c, const ExclusionProbes& probes, const std::string& path,
                                  const std::string& name, const NameParts& np) {
  const FilterSwitches& sw = c.switches;
  // A probe that is not set counts as no. The switch is tested first, so a probe runs only for a
  // filter that is turned on.
  if (sw.ignore_hidden_files && (is_dot_name(name) || (probes.has_hidden && probes.has_hidden(path))))
    return builtin("hidden_file", "setting", "file", "attribute", name, false);
  if (sw.ignore_system_files && probes.has_system && probes.has_system(path))
    return builtin("system_file", "setting", "file", "attribute", name, false);
  if (c.file_names.count(name)) return from_index(c, "file_name_rule", "file", "exact", name);
  if (!np.extension.empty() && c.extensions.count(np.extension))
    return from_index(c, "file_extension_rule", "file", "extension", np.extension);
  const std::string file_name = np.file_name.value_or("");
  // Suffixes catch what the set lookup cannot: for a rule "tar.gz", "a.tar.gz" has the extension
  // "gz" and misses the set, yet ends in ".tar.gz". With a rule "tmp" they also catch a file named
  // just ".tmp", whose extension is empty.
  for (const auto& suffix : c.extension_suffixes) {
    if (file_name.size() >= suffix.size() &&
        file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return from_index(c, "file_extension_rule", "file", "extension", strip_dots(suffix));
  }
  for (const auto& prefix : c.file_prefixes)
    if (file_name.compare(0, prefix.size(), prefix) == 0 && file_name.size() >= prefix.size())
      return from_index(c, "file_prefix_rule", "file", "prefix", prefix);
  return allowed_decision();
}

void remember_passed(const std::string& dir, const Cache& c, const std::shared_ptr<const BuiltinRoots>& roots) {
  // Called with g_mu held, so the generation is the one of the rules the directory just passed.
  t_passed[1] = PassedDir{dir, c.generation, roots};
}

// The decision of an entry of a directory that passed: the same checks in the same order, each
// on the entry's own name, or a rule that names exactly this path. None when the path is not
// such an entry.
std::optional<ExclusionDecision> match_entry(const std::string& path, PathKind kind, const ExclusionProbes& probes,
                                             const std::shared_ptr<const BuiltinRoots>& roots_ptr) {
  // The shortcut holds only for the standard probes and for paths whose text equals their pieces;
  // "/" has no parent. Anything else takes the full route.
  if (&probes != &standard_probes() || !plain_path(path) || path.size() < 2) return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
  std::shared_lock lk(g_mu);
  const Cache& c = g_cache;
  int hit = -1;
  // A remembered directory counts only under the same roots and the same generation; a refresh
  // that changes either one sends its entries back to the full route.
  for (int i = 0; i < 2 && hit < 0; ++i)
    if (t_passed[i].roots == roots_ptr && t_passed[i].generation == c.generation && t_passed[i].dir == parent) hit = i;
  if (hit < 0) return std::nullopt;
  const std::string name = path.substr(slash + 1);
  if (hit == 1) std::swap(t_passed[0], t_passed[1]);
  const BuiltinRoots& roots = *roots_ptr;
  // Equality is enough: if a runtime directory lay above the path, the parent would lie in it too
  // and would have been excluded, not remembered.
  for (size_t i = 0; i < roots.runtime_dirs.size(); ++i)
    if (components_are(roots.runtime_components[i], path))
      return builtin("runtime_root", "protected", "path", "absolute_path", roots.runtime_dirs[i], true);
  const NameParts np = name_parts_of_name(name);
  const bool is_dir = kind == PathKind::Directory || (kind == PathKind::Undetermined && path_is_dir(path));
  if (auto d = fingerprint_rule(np, is_dir)) return d;
  const FilterSwitches& sw = c.switches;
  if (sw.ignore_network_paths && probes.is_network && probes.is_network(path))
    return builtin("network_path", "setting", "path", "network", path, false);
  if (sw.ignore_removable_volumes && probes.is_removable && probes.is_removable(path))
    return builtin("removable_volume", "setting", "path", "drive_type", path, false);
  // Only the entry's own name is tested; hidden directories further up were ruled out when the
  // parent passed.
  if (sw.ignore_hidden_dirs && is_dir) {
    if (is_dot_name(name)) return builtin("hidden_directory", "setting", "directory", "attribute", name, false);
    if (probes.has_hidden && probes.has_hidden(path))
      return builtin("hidden_directory", "setting", "directory", "attribute", name, false);
  }
  for (size_t i = 0; i < c.drive_roots.size(); ++i)
    if (components_are(c.drive_root_components[i], path))
      return from_index(c, "system_drive_root", "path", "drive_root", c.drive_roots[i]);
  for (size_t i = 0; i < c.protected_paths.size(); ++i)
    if (components_are(c.protected_path_components[i], path))
      return from_index(c, "path_rule", "path", "absolute_path", c.protected_paths[i]);
  for (size_t i = 0; i < c.absolute_paths.size(); ++i)
    if (components_are(c.absolute_path_components[i], path))
      return from_index(c, "path_rule", "path", "absolute_path", c.absolute_paths[i]);
  if (roots.app_base_dir && components_are(roots.app_base_components, path))
    return builtin("app_base_dir", "protected", "path", "absolute_path", *roots.app_base_dir, true);
  if (is_dir) {
    if (c.directory_names.count(name)) return from_index(c, "directory_name_rule", "directory", "exact", name);
    remember_passed(path, c, roots_ptr);
    return allowed_decision();
  }
  return file_name_rules(c, probes, path, name, np);
}
}  // namespace

NameParts name_parts(std::string_view path) { return name_parts_of(split_components(path)); }

void refresh_exclusion_cache(const ExclusionSources& sources) {
  // The steps do not depend on each other's success: the roots are replaced and the gitignore
  // sources reloaded even if the rules cannot be read and the old cache stays.
  store_builtin_roots(sources.runtime_dirs, sources.app_base_dir);
  auto rules = sources.rules ? sources.rules() : support::Result<std::vector<db_ops::ScanExclusionRule>>(missing_source());
  auto switches = !rules.ok()          ? support::Result<FilterSwitches>(support::err(rules.error()))
                  : sources.switches ? sources.switches()
                                     : support::Result<FilterSwitches>(missing_source());
  refresh_exclusion_cache_from(rules, switches);
  scanner::gitignore::reload_rule_sources(sources.enabled_roots ? sources.enabled_roots()
                                                                : support::Result<std::vector<std::string>>(missing_source()));
}

void refresh_exclusion_cache_from(const support::Result<std::vector<db_ops::ScanExclusionRule>>& rules,
                                  const support::Result<FilterSwitches>& switches) {
  // Rules and switches are replaced together or not at all: if either failed, the previous cache
  // stays in force with its generation.
  if (!rules.ok() || !switches.ok()) {
    VX_WARN(kTarget, "[Scanner] Failed to refresh exclusion cache: {}", !rules.ok() ? rules.error() : switches.error());
    return;
  }
  Cache c;
  for (const auto& row : rules.value()) {
    if (!row.enabled) continue;
    auto target = db_ops::legacy_exclusion_target(row.pattern, row.exclusion_type);
    std::string scope = target.scope, kind = target.match_kind, text;
    // A row without match_pattern gets its text from normalising the raw pattern. The row's own
    // scope and kind replace the derived ones only when both are filled, so the pair never mixes
    // two sources.
    if (!row.match_pattern.empty()) {
      text = row.match_pattern;
      if (!row.scope.empty() && !row.match_kind.empty()) {
        scope = row.scope;
        kind = row.match_kind;
      }
    } else {
      text = db_ops::normalize_exclusion_pattern(row.pattern, row.exclusion_type);
    }
    // A later row with the same key replaces the details of an earlier one, so a match reports the
    // last such row, although the text may be filed twice below.
    c.rule_index[{scope, kind, text}] =
        RuleMeta{row.pattern, row.source, scope, kind, row.title, row.id, row.is_readonly || row.readonly};
    std::string display = rule_display_text(row.pattern, text);
    if (scope == "directory" && kind == "exact") {
      c.directory_names.insert(text);
      c.directory_display_names.insert(display);
    } else if (scope == "path" && (kind == "drive_root" || kind == "root_exact")) {
      c.drive_roots.push_back(text);
      c.drive_root_displays.push_back(normalize_path_pattern(display));
      c.drive_root_components.push_back(pattern_components(text));
    } else if (scope == "path" && kind == "absolute_path") {
      file_absolute(c, text, normalize_path_pattern(display), row.source == "protected");
    } else if (scope == "file" && kind == "exact") {
      c.file_names.insert(text);
    } else if (scope == "file" && kind == "prefix") {
      c.file_prefixes.push_back(text);
    } else if (scope == "file" && kind == "extension") {
      // Stored without leading dots for the lookup and with exactly one for the suffix test:
      // "..tmp" gives "tmp" and ".tmp".
      std::string ext = strip_dots(text);
      c.extensions.insert(ext);
      c.extension_suffixes.push_back("." + ext);
    } else if (row.exclusion_type == "ext") {
      // From here on rows are filed by exclusion_type, because their scope and kind fit none of
      // the pairs above. These branches start from the raw pattern, not from `text`.
      std::string ext = strip_dots(row.pattern);
      c.extensions.insert(ext);
      c.extension_suffixes.push_back("." + ext);
    } else if (row.exclusion_type == "name") {
      c.directory_names.insert(row.pattern);
      c.directory_display_names.insert(rule_display_text(row.pattern, row.match_pattern));
    } else if (row.exclusion_type == "path") {
      std::string norm = db_ops::normalize_exclusion_pattern(row.pattern, "path");
      file_absolute(c, norm, normalize_path_pattern(rule_display_text(row.pattern, norm)), row.source == "protected");
    } else if (row.exclusion_type == "prefix") {
      c.file_prefixes.push_back(row.pattern);
    }
  }
  c.switches = switches.value();
  c.loaded = true;
  static std::atomic<uint64_t> generations{0};
  // Starts at 1, so directories remembered under the unloaded cache, whose generation is 0, no
  // longer match after the first load.
  c.generation = ++generations;
  {
    ExclusionCacheView v{c.protected_paths, c.protected_path_displays, c.absolute_paths, c.absolute_path_displays,
                         c.drive_roots,     c.drive_root_displays,     {},              c.directory_display_names};
    v.directory_names.insert(c.directory_names.begin(), c.directory_names.end());
    c.view = std::make_shared<const ExclusionCacheView>(std::move(v));
  }
  // Counted before the move, which leaves `c` without dependable contents. Protected paths are not
  // part of the first number.
  size_t name_path = c.absolute_paths.size() + c.directory_names.size() + c.drive_roots.size();
  size_t exts = c.extensions.size(), prefixes = c.file_prefixes.size();
  {
    std::unique_lock lk(g_mu);
    g_cache = std::move(c);
  }
  VX_DEBUG(kTarget, "[Scanner] Refreshed {} name/path rules, {} ext rules, {} prefix rules", name_path, exts, prefixes);
}

bool exclusion_cache_loaded() {
  std::shared_lock lk(g_mu);
  return g_cache.loaded;
}

// True when gitignore files are to be consulted: the switch is on and a cache was loaded.
// check_exclusion asks this after the other rules.
bool exclusion_cache() {
  std::shared_lock lk(g_mu);
  return g_cache.switches.respect_gitignore && g_cache.loaded;
}

FilterSwitches cached_switches() {
  std::shared_lock lk(g_mu);
  return g_cache.switches;
}

// Copies the lists at each call; shared_exclusion_cache_view hands out one prebuilt object
// instead, which is null until the first successful refresh.
ExclusionCacheView exclusion_cache_view() {
  std::shared_lock lk(g_mu);
  ExclusionCacheView v;
  v.protected_paths = g_cache.protected_paths;
  v.protected_path_displays = g_cache.protected_path_displays;
  v.absolute_paths = g_cache.absolute_paths;
  v.absolute_path_displays = g_cache.absolute_path_displays;
  v.drive_roots = g_cache.drive_roots;
  v.drive_root_displays = g_cache.drive_root_displays;
  v.directory_names.insert(g_cache.directory_names.begin(), g_cache.directory_names.end());
  v.directory_display_names = g_cache.directory_display_names;
  return v;
}

std::shared_ptr<const ExclusionCacheView> shared_exclusion_cache_view() {
  std::shared_lock lk(g_mu);
  return g_cache.view;
}

ExclusionDecision match_exclusion_rules(std::string_view path_in, PathKind kind, const ExclusionProbes& probes) {
  const std::string path = support::text::utf8_lossy(path_in);
  const auto roots_ptr = builtin_roots();
  const BuiltinRoots& roots = *roots_ptr;
  if (auto entry = match_entry(path, kind, probes, roots_ptr)) return *entry;

  // The path is split once: its pattern form for the containment tests, its slash form for the
  // names (the same list for an ordinary slash path).
  const std::optional<Components> pc = pattern_components(path);
  Components slash_storage;
  const Components* slash = nullptr;
  // The pattern form stands in for the slash form only without blanks at the ends and without a
  // Windows root, where the two may differ; otherwise the path is split a second time.
  bool untrimmed = !path.empty() && !blank(path.front()) && !blank(path.back());
  if (pc && untrimmed && !(!pc->empty() && is_windows_root(pc->front()))) {
    slash = &*pc;
  } else {
    slash_storage = split_components(path);
    slash = &slash_storage;
  }

  // 1. runtime directories
  for (size_t i = 0; i < roots.runtime_dirs.size(); ++i)
    if (within(pc, roots.runtime_components[i]))
      return builtin("runtime_root", "protected", "path", "absolute_path", roots.runtime_dirs[i], true);

  // 2. prepare
  NameParts np = name_parts_of(*slash);
  bool is_dir = kind == PathKind::Directory || (kind == PathKind::Undetermined && path_is_dir(path));
  std::vector<const std::string*> names;
  names.reserve(slash->size());
  for (const auto& c : *slash)
    if (c != "/" && c != "..") names.push_back(&c);
  auto normal = [&names](size_t i) -> const std::string& { return *names[i]; };
  size_t dir_count = names.size();
  // For a file the last name is not a directory: "/a/b/c.txt" has three names and a dir_count of
  // 2, while the directory "/a/b" also has 2.
  if (!is_dir && dir_count > 0) --dir_count;
  std::string name = names.empty() ? std::string() : *names.back();

  // 3. cache fingerprint
  if (auto d = fingerprint_rule(np, is_dir)) return *d;

  // 4. cached rules
  std::shared_lock lk(g_mu);
  const Cache& c = g_cache;
  const FilterSwitches& sw = c.switches;

  if (sw.ignore_network_paths && probes.is_network && probes.is_network(path))
    return builtin("network_path", "setting", "path", "network", path, false);
  if (sw.ignore_removable_volumes && probes.is_removable && probes.is_removable(path))
    return builtin("removable_volume", "setting", "path", "drive_type", path, false);

  if (sw.ignore_hidden_dirs) {
    // Dot names can be read from the pieces, but the attribute needs a real path, so the second
    // pass climbs the text: for "/a/b/f.txt" it probes /a/b and then /a. The root is not probed,
    // having no name.
    for (size_t i = 0; i < dir_count; ++i)
      if (is_dot_name(normal(i))) return builtin("hidden_directory", "setting", "directory", "attribute", normal(i), false);
    if (probes.has_hidden) {
      // Views into the path: this runs for every walked file and each of its ancestors.
      for (std::string_view a = is_dir ? std::string_view(path) : parent_view(path); !a.empty(); a = parent_view(a)) {
        std::string_view n = last_name_view(a);
        if (!n.empty() && probes.has_hidden(a))
          return builtin("hidden_directory", "setting", "directory", "attribute", std::string(n), false);
        if (a == "/") break;
      }
    }
  }

  auto pcomps = [&]() -> const std::optional<Components>& { return pc; };

  for (size_t i = 0; i < c.drive_roots.size(); ++i) {
    const auto& pc = pcomps();
    const auto& rc = c.drive_root_components[i];
    // A drive root excludes just itself; paths below it go on to the next rules.
    if (pc && rc && !pc->empty() && !rc->empty() && *pc == *rc)
      return from_index(c, "system_drive_root", "path", "drive_root", c.drive_roots[i]);
  }
  for (size_t i = 0; i < c.protected_paths.size(); ++i)
    if (within(pc, c.protected_path_components[i]))
      return from_index(c, "path_rule", "path", "absolute_path", c.protected_paths[i]);
  for (size_t i = 0; i < c.absolute_paths.size(); ++i) {
    const auto& pc = pcomps();
    const auto& rc = c.absolute_path_components[i];
    // Unlike within, this compares without folding even under a Windows root.
    if (pc && rc && !rc->empty() && components_start_with(*pc, *rc, false))
      return from_index(c, "path_rule", "path", "absolute_path", c.absolute_paths[i]);
  }
  if (roots.app_base_dir && within(pc, roots.app_base_components))
    return builtin("app_base_dir", "protected", "path", "absolute_path", *roots.app_base_dir, true);

  // A rule name excludes at any depth: "build" catches /p/build/x/f.c. The last name of a file is
  // left out, so a file called "build" passes here.
  for (size_t i = 0; i < dir_count; ++i)
    if (c.directory_names.count(normal(i))) return from_index(c, "directory_name_rule", "directory", "exact", normal(i));

  if (is_dir) {
    // Its entries are decided by their own names from now on.
    if (&probes == &standard_probes() && plain_path(path)) remember_passed(path, c, roots_ptr);
    return allowed_decision();
  }
  return file_name_rules(c, probes, path, name, np);
}

ExclusionDecision check_exclusion(std::string_view path, PathKind kind) {
  ExclusionDecision d = match_exclusion_rules(path, kind, standard_probes());
  // Gitignore is asked only about paths the rules allow. g_mu is released by now, so it is not
  // held while waiting for the state's own lock.
  if (!d.allowed || !exclusion_cache()) return d;
  bool is_dir = kind == PathKind::Directory || (kind == PathKind::Undetermined && path_is_dir(path));
  auto state = scanner::gitignore::global_state();
  std::lock_guard lk(state->mu);
  return scanner::gitignore::decision_from_outcome(
      scanner::gitignore::evaluate_path(state->state, path, is_dir, std::nullopt));
}

namespace {

std::string_view trimmed_incoming_text(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

// Through a link the folder may be a system folder under another name.
bool names_a_forbidden_folder(std::string_view t) {
  // Only a path that resolves to another one is judged here; is_forbidden_incoming_path checks the
  // text as given. The resolved "/" is named on its own because the exclusion check need not
  // refuse it.
  const auto r = platform::real_path(std::string(t));
  return r && *r != t && (*r == "/" || !check_exclusion(*r, PathKind::Undetermined).allowed);
}

}  // namespace

bool incoming_path_escapes(std::string_view text) {
  const std::string_view t = trimmed_incoming_text(text);
  // A NUL ends the path the system reads, a relative one is read from the program's working folder,
  // and "." or ".." climb out of the folder it reads as: each names another folder than the check.
  if (t.empty() || t.front() != '/' || t.find('\0') != std::string_view::npos) return true;
  // Compares whole steps, so "/a/..b" gets past this loop while "/a/../b" is stopped at its "..".
  // The empty steps before the first slash and between doubled slashes are passed over.
  for (std::size_t at = 0; at < t.size();) {
    const std::size_t end = std::min(t.find('/', at), t.size());
    const std::string_view step = t.substr(at, end - at);
    if (step == "." || step == "..") return true;
    at = end + 1;
  }
  return names_a_forbidden_folder(t);
}

bool is_forbidden_incoming_path(std::string_view text) {
  const std::string_view t = trimmed_incoming_text(text);
  // The root is refused here because it would get through incoming_path_escapes: it has no dot
  // step and resolves to itself.
  if (t.empty() || t == "/") return true;
  // The system-drive comparison needs a Windows system directory, which this platform has not;
  // its own system roots are protected rules and are caught by the check below.
  return incoming_path_escapes(t) || !check_exclusion(t, PathKind::Undetermined).allowed;
}

ScanPathDecision new_path_rule_from_exclusion(std::string reason_code, std::string scope, std::string match_kind,
                                              std::string pattern, const records::ScanExclusionRule* rule) {
  if (!rule) {
    // The label is copied before reason_code is moved away. With a rule the scope, kind and
    // pattern come from the rule, and the arguments of those names are not used.
    std::string label = reason_code;
    return new_path_rule(std::move(reason_code), std::move(label), std::nullopt, std::nullopt, std::move(scope),
                         std::move(match_kind), std::move(pattern), std::nullopt);
  }
  std::string label = rule->title ? *rule->title : reason_code;
  return new_path_rule(std::move(reason_code), std::move(label), rule->source, rule->id, rule->scope,
                       rule->match_kind, rule->pattern, rule->is_readonly || rule->readonly);
}

}  // namespace tessaro_lib::utils::path_utils
