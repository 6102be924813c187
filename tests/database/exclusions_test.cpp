/*
 * Checks the exclusion rules from text to decision. The first tests cover how path and pattern
 * texts are normalized and how old rule types map to a scope and match kind. The next ones seed
 * scan_exclusions repeatedly and look at which rows are kept, taken over, moved or dropped; a
 * managed key identifies a seeded rule across runs. The last test loads the stored rows into the
 * exclusion cache and asks it about real paths, so it joins the database side to the matching
 * side.
 */
#include "database/path_rules.h"
#include "database/seed.h"
#include "db_fixture.h"
#include "database/exclusion_patterns.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/exclusion_store.h"
#include "utils/path_utils.h"

using namespace dbtest;
namespace pr = tessaro_lib::database::path_rules;
namespace pu = tessaro_lib::utils::path_utils;

TEST(PathRules, PatternAndWindowsTextForms) {
  struct Case {
    const char* in;
    const char* pattern;
  };
  // Drive and share paths get backslashes and a capital drive letter, while other paths keep their
  // forward slashes and lose doubled ones. A relative pattern such as "build/out" is left alone.
  // Trailing separators are dropped, except that "/" must not shrink to an empty text.
  const Case cases[] = {
      {"c:/Users/Me/", "C:\\Users\\Me"}, {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"}, {"/var//log/", "/var/log"},
      {"build/out", "build/out"},        {"  /usr  ", "/usr"},                          {"/", "/"},
      {"D:/Temp", "D:\\Temp"},           {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(pu::normalize_path_pattern(k.in), k.pattern) << k.in;
  // Despite its name this returns just the drive root, so "\\?\d:\data" gives "D:\". Share paths
  // and relative paths have no drive and give no value.
  EXPECT_EQ(pr::normalize_windows_path("\\\\?\\d:\\data"), "D:\\");
  EXPECT_EQ(pr::normalize_windows_path("e:/Users/x"), "E:\\");
  EXPECT_FALSE(pr::normalize_windows_path("\\\\server\\share\\x"));
  EXPECT_FALSE(pr::normalize_windows_path("relative\\x"));
  // The verbatim form of a share needs its two leading backslashes put back, not just the prefix
  // cut off. Trimming comes along with it, and a blank text gives no value instead of an empty
  // one.
  EXPECT_EQ(pr::strip_verbatim_and_trim("\\\\?\\UNC\\srv\\s "), "\\\\srv\\s");
  EXPECT_EQ(pr::strip_verbatim_and_trim("\\\\?\\C:\\Windows"), "C:\\Windows");
  EXPECT_FALSE(pr::strip_verbatim_and_trim("   "));
  // Equality ignores the verbatim prefix, the kind of slash, a trailing separator and the case of
  // the drive letter. It is not a prefix test, so a parent and its child differ.
  EXPECT_TRUE(pu::same_path_components("C:\\Windows\\", "\\\\?\\c:/Windows"));
  EXPECT_FALSE(pu::same_path_components("/usr", "/usr/lib"));
}

TEST(ExclusionPatterns, LegacyKindsMapToScopedRules) {
  struct Case {
    const char* pattern;
    const char* type;
    const char* scope;
    const char* kind;
    const char* normalized;
  };
  // An extension loses outer spaces and leading dots but keeps its case: " ..TMP " becomes "TMP".
  // A rule of type "name" usually means a directory; "Thumbs.db" is a file rule, and that
  // exception depends on case, as "THUMBS.DB" shows. The unfamiliar type "Name" ends up as a
  // directory rule as well.
  const Case cases[] = {
      {"D:/Temp", "path", "path", "absolute_path", "D:\\Temp"},
      {" ..TMP ", "ext", "file", "extension", "TMP"},
      {"~$", "prefix", "file", "prefix", "~$"},
      {"Thumbs.db", "name", "file", "exact", "Thumbs.db"},
      {"THUMBS.DB", "name", "directory", "exact", "THUMBS.DB"},
      {"node_modules", "name", "directory", "exact", "node_modules"},
      {"x", "Name", "directory", "exact", "x"},
  };
  for (const auto& k : cases) {
    auto t = db_ops::legacy_exclusion_target(k.pattern, k.type);
    EXPECT_EQ(t.scope, k.scope) << k.pattern;
    EXPECT_EQ(t.match_kind, k.kind) << k.pattern;
    EXPECT_EQ(db_ops::normalize_exclusion_pattern(k.pattern, k.type), k.normalized) << k.pattern;
  }
}

namespace {

// Joins a managed rule into one text of id, kind, pattern and title so that a single comparison
// covers them. IFNULL is needed because joining a NULL title would make the whole result NULL. The
// key must exist, or the query has no row to read.
std::string rule(sql::Connection& c, const std::string& key) {
  return text(c,
              "SELECT id||'|'||match_kind||'|'||match_pattern||'|'||IFNULL(title,'') FROM scan_exclusions WHERE "
              "managed_key=?1",
              {key});
}

}  // namespace

TEST(DefaultExclusions, WindowsSystemFoldersFollowTheMachine) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = pool->get();
  auto& c = conn->get();
  // A stale x86 rule and a custom rule for the Windows directory before the seeding.
  ASSERT_TRUE(c.execute("INSERT INTO scan_exclusions (pattern, type, source, scope, match_kind, match_pattern, "
                        "normalized_pattern, managed_key, is_readonly, readonly, is_default) VALUES "
                        "('C:\\Old (x86)', 'path', 'protected', 'path', 'absolute_path', 'C:\\Old (x86)', "
                        "'C:\\Old (x86)', 'protected.program_files_x86', 1, 1, 1)")
                  .ok());
  ASSERT_TRUE(c.execute("INSERT INTO scan_exclusions (pattern, type, scope, match_kind, match_pattern, "
                        "normalized_pattern) VALUES ('C:\\Windows', 'path', 'path', 'absolute_path', 'C:\\Windows', "
                        "'C:\\Windows')")
                  .ok());
  // Must be read before the seeding, whose own inserts would change the last row id.
  const auto custom_id = c.last_insert_rowid();
  // 32-bit Windows: Program Files (x86) is Program Files.
  auto sp = database::windows_system_protection("\\\\?\\C:\\Windows", "C:\\Program Files", "C:\\Program Files\\",
                                                "C:\\ProgramData");
  ASSERT_TRUE(database::seed_default_exclusions(c, sp, opts.locations).ok());
  // The custom rule for the same directory is taken over in place: it keeps its id and gains the
  // managed key and title, so no second row with that pattern is needed.
  EXPECT_EQ(rule(c, "protected.windows_dir"), std::to_string(custom_id) + "|absolute_path|C:\\Windows|Windows directory");
  // The id is cut off up to the first bar, since this test does not know it. The fixture had
  // started this key with "/", so the text also shows that the new machine's root replaced it.
  EXPECT_EQ(rule(c, "protected.system_drive_root").substr(rule(c, "protected.system_drive_root").find('|')),
            "|drive_root|C:\\|System drive root");
  // The two program directories differ only by a trailing backslash, so they count as one and the
  // x86 key has no rule any more. Its stale row must be deleted, not left with the old path.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key='protected.program_files_x86'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key='protected.program_files'"), 1);
  EXPECT_EQ(count(c, "SELECT source='protected' AND readonly=1 FROM scan_exclusions WHERE id=?1", {custom_id}), 1);
  // The platform's own system rows were keyed differently and are left to their own keys.
  const auto total = count(c, "SELECT COUNT(*) FROM scan_exclusions");
  ASSERT_TRUE(database::seed_default_exclusions(c, sp, opts.locations).ok());
  // Seeding runs on every start, so repeating it with the same input must add nothing.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions"), total);

  // A Windows directory on a UNC share has no drive root.
  auto unc = database::windows_system_protection("\\\\srv\\share\\Windows", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(database::seed_default_exclusions(c, unc, opts.locations).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key='protected.system_drive_root'"), 0);
  // A directory that the machine does not report loses its row, even though the previous seeding
  // had been given one.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key='protected.program_data'"), 0);
}

TEST(DefaultExclusions, RuntimeRulesMoveWithTheProgram) {
  TempRoot root;
  auto opts = options_for(root.path());
  auto pool = start(opts);
  auto conn = pool->get();
  auto& c = conn->get();
  // The id is remembered to show that a move updates the existing row. Deleting and inserting
  // again would give the right path but could break the id check below.
  const auto old_id = count(c, "SELECT id FROM scan_exclusions WHERE managed_key='protected.runtime_data_dir'");
  auto moved = database::RuntimeLocations::under(root.path() / "moved", root.path() / "moved" / "webview");
  ASSERT_TRUE(database::seed_default_exclusions(c, *opts.system_protection, moved).ok());
  EXPECT_EQ(rule(c, "protected.runtime_data_dir"),
            std::to_string(old_id) + "|absolute_path|" + (root.path() / "moved" / "data").string() +
                "|Runtime data protection");
  // A runtime directory that another key already protects gets no row of its own.
  auto inside_usr = moved;
  inside_usr.logs_dir = "/usr";
  ASSERT_TRUE(database::seed_default_exclusions(c, *opts.system_protection, inside_usr).ok());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE managed_key='protected.runtime_logs_dir'"), 0);
}

TEST(DefaultExclusions, UserRulesSharingAMandatoryPatternStayTheirOwn) {
  TempRoot root;
  auto opts = options_for(root.path());
  {
    // The pool and connection live in this inner block so that both are released before the second
    // start opens the database again.
    auto pool = start(opts);
    auto conn = pool->get();
    auto& c = conn->get();
    // The seeded rule has to go first, so that the second start must create it next to the two
    // user rules.
    ASSERT_TRUE(c.execute("DELETE FROM scan_exclusions WHERE pattern='.git'").ok());
    // Two user rules with the text ".git" but other kinds: turning both into the protected
    // directory rule would collide on the unique index.
    ASSERT_TRUE(c.execute("INSERT INTO scan_exclusions (pattern, type, scope, match_kind, match_pattern, "
                          "normalized_pattern) VALUES ('.git', 'prefix', 'file', 'prefix', '.git', '.git'), "
                          "('.git', 'ext', 'file', 'extension', 'git', 'git')")
                    .ok());
  }
  auto pool = start(opts);  // must not fail
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  auto& c = conn->get();
  // Both user rows still count as custom, so sharing a text is not enough to be taken over; scope
  // and kind must fit as well. The extension row is found because its pattern column keeps the dot
  // that match_pattern lacks.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE pattern='.git' AND source='custom'"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE pattern='.git' AND source='protected' AND "
                     "scope='directory' AND match_kind='exact'"),
            1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE pattern='temp'"), 2);  // ext and directory rules
}

TEST(DefaultExclusions, PlatformProtectsLinuxSystemTrees) {
  auto sp = database::platform_system_protection();
  bool has_root = false, has_usr = false;
  for (const auto& c : sp.candidates) {
    if (c.path == "/" && c.match_kind == "drive_root") has_root = true;
    if (c.path == "/usr" && c.match_kind == "absolute_path") has_usr = true;
    // User files live below /home, so protecting it would leave them out of the scan.
    EXPECT_FALSE(c.path == "/home");
  }
  EXPECT_TRUE(has_root);
  EXPECT_TRUE(has_usr);
}

// The folder fsck keeps at the top of every ext2/3/4 file system only root may read: a drive added
// by a user met it as a scan retry that never ended.
TEST(DefaultExclusions, AFileSystemsLostAndFoundIsLeftOutLikeSystemVolumeInformation) {
  TempRoot root;
  auto pool = start(options_for(root.path()));
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  auto& c = conn->get();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM scan_exclusions WHERE pattern='lost+found' AND source='protected' AND "
                     "scope='directory' AND match_kind='exact' AND readonly=1"),
            1);
  // The switches are turned off and the probes below answer false to everything, so a refusal can
  // come only from the stored rules.
  pu::FilterSwitches off;
  off.respect_gitignore = off.ignore_hidden_dirs = off.ignore_removable_volumes = off.ignore_network_paths =
      off.ignore_hidden_files = off.ignore_system_files = false;
  // match_exclusion_rules takes no rule list and answers from the cache, so the cache must be
  // filled from this database before the first question.
  pu::refresh_exclusion_cache_from(db_ops::load_scan_exclusions(c), off);
  const pu::ExclusionProbes none{[](std::string_view) { return false; }, [](std::string_view) { return false; },
                                 [](std::string_view) { return false; }, [](std::string_view) { return false; }};
  const auto folder = pu::match_exclusion_rules("/mnt/data/lost+found", pu::PathKind::Directory, none);
  EXPECT_FALSE(folder.allowed);
  EXPECT_EQ(folder.source, "protected");
  // The file's own name matches nothing; it is refused because a directory above it is excluded.
  EXPECT_FALSE(pu::match_exclusion_rules("/mnt/data/lost+found/#1234", pu::PathKind::File, none).allowed);
  // An exact rule compares the whole name, so a longer name that starts the same is allowed. The
  // fixture's drive_root rule for "/" is loaded too, and this result shows that it does not block
  // what lies below the root.
  EXPECT_TRUE(pu::match_exclusion_rules("/mnt/data/lost+found.txt", pu::PathKind::File, none).allowed);
}
