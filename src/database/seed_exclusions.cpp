/*
 * Writes the built-in rules into scan_exclusions so that repeated runs settle on the same rows. A
 * rule is identified by scope, match kind and match pattern; a rule for a known directory also
 * carries a managed key, which lets its row follow the directory when the path changes.
 * seed_default_exclusions repairs legacy rows, then applies the mandatory rules, the system
 * directories and the runtime locations, and at the end the default groups. Protected rules are
 * reasserted on each run, whereas defaults are inserted only while their group is empty. The
 * unique indexes built by create_schema must already exist.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "database/path_rules.h"
#include "utils/path_utils.h"
#include "database/schema.h"
#include "database/seed.h"
#include "database/exclusion_patterns.h"
#include "support/log.h"

namespace tessaro_lib::database {

namespace {

constexpr const char* kTarget = "tessaro_lib::database";

// A piece of a SET list shared by the statements below. It holds no parameters and no outer
// commas, so each statement keeps its own numbering and adds the commas. It sets both pairs of
// flags, is_readonly with readonly and is_default with source, and enabled = 1 turns a protected
// rule that was switched off back on.
constexpr const char* kProtectedSet =
    "is_readonly = 1, is_default = 1, source = 'protected', enabled = 1, readonly = 1, updated_at = datetime('now')";

// A failed result counts as "no such row". The statement that the caller runs next reports a
// lasting database error by itself.
std::optional<std::int64_t> first_id(sql::Connection& conn, std::string_view q, const sql::Params& p) {
  auto r = sql::query_i64(conn, q, p);
  if (!r) return std::nullopt;
  return *r;
}

// First row (id order) of `q` whose match_pattern is the same path as `match`.
sql::SqlResult<std::optional<std::int64_t>> first_same_path(sql::Connection& conn, std::string_view q,
                                                            const sql::Params& p, std::string_view match,
                                                            int pattern_col) {
  // The comparison is done here because same_path_components cannot be expressed in the query; the
  // query only narrows the rows. It must return the id in column 0, while the place of
  // match_pattern differs between callers: 1 in seed_system_paths, 2 in
  // upsert_managed_path_exclusion.
  VX_TRY_ASSIGN(auto st, conn.prepare(q));
  VX_TRY(st.bind_all(p));
  for (;;) {
    VX_TRY_ASSIGN(auto r, st.step());
    if (!r) return std::optional<std::int64_t>{};
    VX_TRY_ASSIGN(auto id, st.get_i64(0));
    VX_TRY_ASSIGN(auto mp, st.get_text(pattern_col));
    if (utils::path_utils::same_path_components(mp, match)) return std::optional<std::int64_t>(id);
  }
}

// Tries up to three statements for each rule and stops at the first that changes a row: refresh
// the exact rule, convert a legacy row, insert a new one. Two entries that normalise to the same
// pattern and target share one row, since the second finds the first one's row with M1.
sql::SqlStatus seed_mandatory(sql::Connection& conn) {
  // Leaves the pattern column out, so an updated row keeps the spelling it was stored with. The
  // repeated ?5 gives match_pattern and normalized_pattern the same value from one binding.
  const std::string set_list = std::string("type = ?2, ") + kProtectedSet +
                               ", scope = ?3, match_kind = ?4, match_pattern = ?5, normalized_pattern = ?5";
  // M1: the exact rule; M2: a legacy row of the same pattern and kind (not a default rule).
  const std::string m1 = "UPDATE scan_exclusions SET " + set_list +
                         " WHERE scope = ?3 AND match_kind = ?4 AND match_pattern = ?5";
  // Rows with source 'default' are left out so that a default rule of the same spelling and type
  // is not turned into a protected one.
  const std::string m2 = "UPDATE scan_exclusions SET " + set_list +
                         " WHERE pattern = ?1 AND type = ?2 AND source != 'default'";
  const std::string m3 =
      "INSERT INTO scan_exclusions (pattern, type, is_default, is_readonly, source, scope, match_kind, match_pattern, "
      "normalized_pattern, enabled, readonly) VALUES (?1, ?2, 1, 1, 'protected', ?3, ?4, ?5, ?5, 1, 1) "
      "ON CONFLICT(scope, match_kind, match_pattern) DO UPDATE SET pattern = excluded.pattern, type = excluded.type, "
      "scope = excluded.scope, match_kind = excluded.match_kind, match_pattern = excluded.match_pattern, "
      "normalized_pattern = excluded.match_pattern, " +
      std::string(kProtectedSet);
  for (const auto& [pattern, type] : mandatory_exclusions()) {
    auto target = db_ops::legacy_exclusion_target(pattern, type);
    auto match = db_ops::normalize_exclusion_pattern(pattern, type);
    // The positions are the parameter numbers ?1 to ?5 of all three statements. M1 does not
    // mention ?1, but its numbering still reaches 5, so the same list can be bound to it.
    sql::Params p{pattern, type, target.scope, target.match_kind, match};
    // A failure of this first update is returned and ends the seeding, unlike those of the two
    // fallbacks.
    VX_TRY_ASSIGN(auto r1, conn.execute(m1, p));
    if (r1 > 0) continue;
    // A failing M2 (two rows would collide) is logged and skipped like M3: it must never make
    // start-up fail for good.
    auto r2 = conn.execute(m2, p);
    if (r2.ok() && *r2 > 0) continue;
    if (!r2.ok()) {
      VX_WARN(kTarget, "Failed to upsert mandatory exclusion {}: {}", pattern, r2.error());
      continue;
    }
    auto r3 = conn.execute(m3, p);
    if (!r3) VX_WARN(kTarget, "Failed to upsert mandatory exclusion {}: {}", pattern, r3.error());
  }
  return {};
}

// Works in three passes: reduce the candidates to distinct paths, delete the rows of keys that
// have no path left, then give each remaining key exactly one row. The deletion comes first so
// that a stale row cannot be matched in the last pass.
sql::SqlStatus seed_system_paths(sql::Connection& conn, const SystemProtection& system) {
  auto candidates = system.candidates;
  // The lower rank wins when two candidates name the same path, and the stable sort keeps the
  // given order for equal ranks.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.rank < b.rank; });
  struct Accepted {
    ProtectedPathCandidate c;
    std::string match;
  };
  std::vector<Accepted> accepted;
  for (auto& c : candidates) {
    std::string match = db_ops::normalize_exclusion_pattern(c.path, "path");
    // If Program Files and Program Files (x86) resolve to one directory, rank 1 is accepted and
    // rank 2 dropped. The key of the dropped one then has no candidate, and its stored row is
    // deleted in the next loop.
    bool dup = std::any_of(accepted.begin(), accepted.end(),
                           [&](const Accepted& a) { return utils::path_utils::same_path_components(match, a.match); });
    if (!dup) accepted.push_back({c, match});
  }
  // Covers directories that no longer exist as well as keys of another platform: on Linux the
  // Windows keys are listed without a candidate, so rows brought along from Windows disappear.
  // Rows that are not protected are left alone.
  for (const auto& key : system.keys) {
    bool has = std::any_of(accepted.begin(), accepted.end(), [&](const Accepted& a) { return a.c.managed_key == key; });
    if (has) continue;
    VX_TRY(conn.execute("DELETE FROM scan_exclusions\n                 WHERE source = 'protected' AND managed_key = ?1",
                        {key}));
  }
  // Shared by both update branches below, which differ only in the row id bound to ?8.
  const std::string p5 = std::string("UPDATE scan_exclusions SET managed_key = ?1, pattern = ?2, type = 'path', ") +
                         kProtectedSet +
                         ", scope = ?3, match_kind = ?4, match_pattern = ?5, normalized_pattern = ?5, title = ?6, "
                         "description = ?7 WHERE id = ?8";
  for (const auto& a : accepted) {
    const auto& c = a.c;
    const std::string& pattern = c.path;
    // Up to three rows matter for one key: the row that carries the key now, another row with
    // exactly this rule, and another protected row whose pattern is the same path in a different
    // spelling.
    auto existing = first_id(conn, "SELECT id FROM scan_exclusions WHERE source = 'protected' AND managed_key = ?1 LIMIT 1",
                             {c.managed_key});
    // The test on ?4 excludes the key's own row; when there is none, ?4 is NULL and no row is
    // excluded.
    auto exact = first_id(conn,
                          "SELECT id FROM scan_exclusions WHERE scope = ?1 AND match_kind = ?2 AND match_pattern = ?3 "
                          "AND (?4 IS NULL OR id != ?4) LIMIT 1",
                          {c.scope, c.match_kind, a.match, sql::Value(existing)});
    VX_TRY_ASSIGN(auto near, first_same_path(
                                 conn,
                                 "SELECT id, match_pattern FROM scan_exclusions WHERE source = 'protected' AND scope = "
                                 "?1 AND match_kind = ?2 AND (?3 IS NULL OR id != ?3) ORDER BY id",
                                 {c.scope, c.match_kind, sql::Value(existing)}, a.match, 1));
    // The exact row is preferred because it already occupies the unique combination of scope, kind
    // and pattern; giving that combination to any other row would violate the index. It may be a
    // user's own rule, which then becomes protected.
    std::optional<std::int64_t> target = exact ? exact : near;
    if (target) {
      // The delete has to precede the update, since two protected rows may not share a managed
      // key. With the key on row 5 and the exact rule in row 9, row 5 is deleted and row 9 then
      // takes over the key, path and texts.
      VX_TRY(conn.execute("DELETE FROM scan_exclusions WHERE source = 'protected' AND managed_key = ?1 AND id != ?2",
                          {c.managed_key, *target}));
      VX_TRY(
          conn.execute(p5, {c.managed_key, pattern, c.scope, c.match_kind, a.match, c.title, c.description, *target}));
    } else if (existing) {
      // No other row stands for this path, so the key's row is rewritten in place and keeps its
      // id. This is the usual case, including a directory that has moved.
      VX_TRY(conn.execute(p5,
                          {c.managed_key, pattern, c.scope, c.match_kind, a.match, c.title, c.description, *existing}));
    } else {
      // A plain insert is enough, because the look-ups above found neither the key nor the rule.
      VX_TRY(conn.execute(
          "INSERT INTO scan_exclusions (managed_key, pattern, type, is_default, is_readonly, source, scope, "
          "match_kind, match_pattern, normalized_pattern, enabled, readonly, title, description) VALUES (?1, ?2, "
          "'path', 1, 1, 'protected', ?3, ?4, ?5, ?5, 1, 1, ?6, ?7)",
          {c.managed_key, pattern, c.scope, c.match_kind, a.match, c.title, c.description}));
    }
  }
  return {};
}

// These rules get readonly 0, unlike the protected ones. OR IGNORE keeps a row that already has
// the same scope, kind and pattern, so a user's equal rule stays custom instead of becoming a
// default.
sql::SqlStatus seed_default_group(sql::Connection& conn, const std::vector<PatternPair>& rules) {
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO scan_exclusions (\n"
      "                    pattern, type, is_default, is_readonly,\n"
      "                    source, scope, match_kind, match_pattern, normalized_pattern, enabled, readonly\n"
      "                 )\n"
      "                 VALUES (?1, ?2, 1, 0, 'default', ?3, ?4, ?5, ?5, 1, 0)");
  if (!st) return {};  // insert failures are ignored row by row; a statement that cannot prepare inserts none
  for (const auto& [pattern, type] : rules) {
    auto target = db_ops::legacy_exclusion_target(pattern, type);
    auto match = db_ops::normalize_exclusion_pattern(pattern, type);
    (void)st->execute({pattern, type, target.scope, target.match_kind, match});
  }
  return {};
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

}  // namespace

// The type says how a pattern is meant: a whole name, the start of a name, or an extension written
// without its dot. The rules are reapplied on every run, but nothing deletes the row of an entry
// that is taken off this list, so existing databases would keep it as a protected rule.
const std::vector<PatternPair>& mandatory_exclusions() {
  static const std::vector<PatternPair> rules = {
      {".git", "name"},        {".svn", "name"},        {".DS_Store", "name"},
      {".ds_store", "name"},   {"Thumbs.db", "name"},   {"thumbs.db", "name"},
      {"Desktop.ini", "name"}, {"desktop.ini", "name"}, {"$RECYCLE.BIN", "name"},
      {"$recycle.bin", "name"}, {"System Volume Information", "name"}, {"system volume information", "name"},
      {"~$", "prefix"},        {".~", "prefix"},        {"swp", "ext"},
      {"tmp", "ext"},          {"temp", "ext"},         {"crdownload", "ext"},
      {"part", "ext"},         {"download", "ext"},     {"thumb", "ext"},
      {"thumbs", "ext"},
      // Linux's counterpart of System Volume Information: the folder fsck keeps at the top of
      // every ext2/3/4 file system, which only root may read. Walked, it stayed a scan retry that
      // never ended, so a drive added by a user showed its tasks waiting for good.
      {"lost+found", "name"},
  };
  return rules;
}

// Inserted only into a database that has no default rules of this group, so a name added here does
// not reach one that still has some.
const std::vector<PatternPair>& default_directory_exclusions() {
  static const std::vector<PatternPair> rules = [] {
    std::vector<PatternPair> v;
    for (const char* n : {"node_modules", "target", "__pycache__", ".idea", ".vscode", ".gradle", ".m2", ".cache",
                          ".next", ".turbo", ".nuxt", ".yarn", ".pnpm-store", "appdata", "venv", "db_storage", "temp",
                          "program files", "program files (x86)", "windows", "steamlibrary", "steam", "games",
                          "epic games"})
      v.emplace_back(n, "name");
    return v;
  }();
  return rules;
}

// Extensions are written without the dot. The entries db-wal and db-shm are the write-ahead log
// and shared-memory files that SQLite keeps beside a database.
const std::vector<PatternPair>& default_extension_exclusions() {
  static const std::vector<PatternPair> rules = [] {
    std::vector<PatternPair> v;
    for (const char* n : {"lock", "bak", "lnk", "pyc", "class", "log", "cache", "dll", "sys", "dat", "db", "db-wal",
                          "db-shm", "vmdk", "vdi", "iso"})
      v.emplace_back(n, "ext");
    return v;
  }();
  return rules;
}

SystemProtection windows_system_protection(std::optional<std::string> windows_dir,
                                           std::optional<std::string> program_files,
                                           std::optional<std::string> program_files_x86,
                                           std::optional<std::string> program_data) {
  SystemProtection sp;
  // All keys are listed whatever directories are given, because a key without a candidate is how
  // seed_system_paths learns to remove an outdated row.
  sp.keys = {"protected.windows_dir", "protected.program_files", "protected.program_files_x86",
             "protected.program_data", "protected.system_drive_root"};
  // Adds a candidate only when the path is present and survives cleaning; otherwise the key stays
  // listed without one. Type and scope keep their "path" defaults.
  auto add = [&](const char* key, std::int64_t rank, const char* kind, const char* title, const char* desc,
                 const std::optional<std::string>& raw) {
    if (!raw) return;
    auto cleaned = path_rules::strip_verbatim_and_trim(*raw);
    if (!cleaned) return;
    ProtectedPathCandidate c;
    c.managed_key = key;
    c.match_kind = kind;
    c.title = title;
    c.description = desc;
    c.rank = rank;
    c.path = *cleaned;
    sp.candidates.push_back(std::move(c));
  };
  // The directory is cleaned here as well as inside add, because the drive root is derived from
  // the cleaned form.
  if (windows_dir) {
    auto cleaned = path_rules::strip_verbatim_and_trim(*windows_dir);
    if (cleaned) {
      add("protected.windows_dir", 0, "absolute_path", "Windows directory", "Current Windows installation directory.",
          cleaned);
      auto root = path_rules::normalize_windows_path(*cleaned);
      add("protected.system_drive_root", 4, "drive_root", "System drive root",
          "Only the current Windows system drive root.", root);
    }
  }
  // The order of these calls does not decide precedence: the drive root was added second but has
  // rank 4, so it is considered after all the directories.
  add("protected.program_files", 1, "absolute_path", "Program Files", "Current Windows Program Files directory.",
      program_files);
  add("protected.program_files_x86", 2, "absolute_path", "Program Files (x86)",
      "Current Windows 32-bit Program Files directory.", program_files_x86);
  add("protected.program_data", 3, "absolute_path", "ProgramData", "Current Windows ProgramData directory.",
      program_data);
  return sp;
}

SystemProtection platform_system_protection() {
  // The Linux counterparts of the Windows system folders: the root itself (drive_root matches
  // only "/", not what lies below it) and the system trees that hold no user documents.
  struct Dir {
    const char* key;
    const char* path;
    const char* title;
    const char* desc;
  };
  static constexpr Dir kDirs[] = {
      {"protected.system_usr", "/usr", "System programs", "Installed programs and libraries."},
      {"protected.system_etc", "/etc", "System configuration", "System-wide configuration."},
      {"protected.system_boot", "/boot", "Boot files", "Kernel and boot loader files."},
      {"protected.system_proc", "/proc", "Process information", "Kernel process information."},
      {"protected.system_sys", "/sys", "Kernel objects", "Kernel devices and drivers."},
      {"protected.system_dev", "/dev", "Device files", "Device nodes."},
      {"protected.system_run", "/run", "Runtime state", "Runtime state of running services."},
      {"protected.system_var_lib", "/var/lib", "System state", "State of installed services and packages."},
  };
  SystemProtection sp;
  std::int64_t rank = 0;
  for (const auto& d : kDirs) {
    // The key is recorded before the directory is checked, so a directory missing on this machine
    // still gets its old row removed.
    sp.keys.emplace_back(d.key);
    // With an error code the check does not throw; a path that cannot be examined counts as absent
    // and is skipped.
    std::error_code ec;
    if (!std::filesystem::is_directory(d.path, ec)) continue;
    ProtectedPathCandidate c;
    c.managed_key = d.key;
    c.match_kind = "absolute_path";
    c.title = d.title;
    c.description = d.desc;
    // The rank grows only for directories that exist. Without /boot, /usr gets 0, /etc 1 and /proc
    // 2.
    c.rank = rank++;
    c.path = d.path;
    sp.candidates.push_back(std::move(c));
  }
  sp.keys.emplace_back("protected.system_drive_root");
  ProtectedPathCandidate root;
  root.managed_key = "protected.system_drive_root";
  root.match_kind = "drive_root";
  root.title = "System drive root";
  root.description = "Only the system root directory.";
  // The counter is now past every directory's rank, so the root comes last: with all eight
  // directories present it gets 8.
  root.rank = rank;
  root.path = "/";
  sp.candidates.push_back(std::move(root));
  // Keys a Windows build may have left behind.
  for (const char* k : {"protected.windows_dir", "protected.program_files", "protected.program_files_x86",
                        "protected.program_data"})
    sp.keys.emplace_back(k);
  return sp;
}

// Keeps one protected rule for a location that may move between runs. If another managed rule
// already covers the same directory, this key gives way and ends up with no row; otherwise its row
// is updated or created.
sql::SqlStatus upsert_managed_path_exclusion(sql::Connection& conn, std::string_view key, std::string_view path,
                                             std::string_view title, std::string_view description) {
  const std::string k(key), pattern(path);
  const std::string match = utils::path_utils::normalize_path_pattern(pattern);
  auto existing = first_id(conn, "SELECT id FROM scan_exclusions WHERE managed_key = ?1", {k});
  // Looks only at protected absolute-path rules under a different key. System directories carry
  // such keys too, so a runtime location equal to one of them does not get a second rule.
  VX_TRY_ASSIGN(auto other,
                first_same_path(conn,
                                "SELECT id, managed_key, match_pattern FROM scan_exclusions WHERE source = 'protected' "
                                "AND scope = 'path' AND match_kind = 'absolute_path' AND managed_key IS NOT NULL AND "
                                "managed_key != ?1 AND (?2 IS NULL OR id != ?2) ORDER BY id",
                                {k, sql::Value(existing)}, match, 2));
  // When the logs directory is the data directory, the data rule has been written first. The logs
  // key finds it here, drops any row it had from an earlier run and writes nothing.
  if (other) {
    VX_TRY(conn.execute("DELETE FROM scan_exclusions WHERE source = 'protected' AND managed_key = ?1", {k}));
    return {};
  }
  // Updating by id lets the rule follow a moved location without leaving one behind for the old
  // path.
  if (existing) {
    VX_TRY(conn.execute(std::string("UPDATE scan_exclusions SET pattern = ?1, type = 'path', ") + kProtectedSet +
                            ", scope = 'path', match_kind = 'absolute_path', match_pattern = ?2, normalized_pattern "
                            "= ?2, title = ?3, description = ?4 WHERE id = ?5",
                        {pattern, match, std::string(title), std::string(description), *existing}));
    return {};
  }
  // A conflict here means that a row without a managed key, or one that is not protected, already
  // has this exact rule. The row is taken over: it receives the key and texts and becomes
  // protected.
  VX_TRY(conn.execute(
      "INSERT INTO scan_exclusions (managed_key, pattern, type, is_default, is_readonly, source, scope, match_kind, "
      "match_pattern, normalized_pattern, enabled, readonly, title, description) VALUES (?1, ?2, 'path', 1, 1, "
      "'protected', 'path', 'absolute_path', ?3, ?3, 1, 1, ?4, ?5) ON CONFLICT(scope, match_kind, match_pattern) DO "
      "UPDATE SET managed_key = excluded.managed_key, pattern = excluded.pattern, match_pattern = "
      "excluded.match_pattern, normalized_pattern = excluded.match_pattern, type = 'path', scope = 'path', "
      "match_kind = 'absolute_path', " +
          std::string(kProtectedSet),
      {k, pattern, match, std::string(title), std::string(description)}));
  return {};
}

sql::SqlStatus seed_default_exclusions(sql::Connection& conn, const SystemProtection& system,
                                       const RuntimeLocations& runtime) {
  VX_DEBUG(kTarget, "[DB] Seeding Office-Optimized default exclusions");
  // Comes first because the steps below find rows by match_pattern, which a legacy row does not
  // have until it is filled in.
  VX_TRY(backfill_scan_exclusion_rules(conn));
  VX_TRY(seed_mandatory(conn));
  VX_TRY(seed_system_paths(conn, system));

  static constexpr const char* kRuntimeTitle = "Runtime data protection";
  static constexpr const char* kRuntimeDesc = "Automatically follows the current runtime storage location.";
  struct Managed {
    const char* key;
    std::filesystem::path path;
    const char* title;
    const char* desc;
  };
  // The order decides who keeps a shared location: the earlier entry holds the rule and the later
  // ones give way to it.
  const Managed managed[] = {
      {"protected.app_base_dir", runtime.app_base_dir, "Application data protection",
       "Automatically follows the current application location."},
      {"protected.runtime_data_dir", runtime.data_dir, kRuntimeTitle, kRuntimeDesc},
      {"protected.runtime_logs_dir", runtime.logs_dir, kRuntimeTitle, kRuntimeDesc},
      {"protected.runtime_diagnostics_dir", runtime.diagnostics_dir, kRuntimeTitle, kRuntimeDesc},
      {"protected.runtime_temp_update_dir", runtime.temp_update_dir, kRuntimeTitle, kRuntimeDesc},
      {"protected.runtime_webview_dir", runtime.webview_profile_dir, kRuntimeTitle, kRuntimeDesc},
  };
  for (const auto& m : managed) {
    // An unknown location would become a rule matching nothing useful; leave it out.
    if (m.path.empty()) continue;
    VX_TRY(upsert_managed_path_exclusion(conn, m.key, path_text(m.path), m.title, m.desc));
  }

  // The two groups are counted separately, so an empty one is refilled without touching the other.
  // If a user deletes one of the 24 directory rules, 23 remain, the count is not zero and the
  // deleted rule stays away.
  auto d1 = sql::query_i64(conn,
                           "SELECT COUNT(*) FROM scan_exclusions\n             WHERE source = 'default'\n"
                           "               AND scope IN ('directory', 'path')");
  auto d2 = sql::query_i64(conn,
                           "SELECT COUNT(*) FROM scan_exclusions\n             WHERE source = 'default'\n"
                           "               AND scope = 'file'\n               AND match_kind = 'extension'");
  // A failed count is treated as an empty group. Rules that are still there are not duplicated,
  // because the insert ignores conflicts.
  if (!d1 || *d1 == 0) VX_TRY(seed_default_group(conn, default_directory_exclusions()));
  if (!d2 || *d2 == 0) VX_TRY(seed_default_group(conn, default_extension_exclusions()));
  return {};
}

sql::SqlStatus seed_default_exclusions(sql::Connection& conn) {
  return seed_default_exclusions(conn, platform_system_protection(), current_locations());
}

}  // namespace tessaro_lib::database
