/*
 * Checks which paths are excluded by loading rules and switches into the shared exclusion cache
 * and then asking for decisions. The fixture's load() wraps its arguments in reader callbacks and
 * hands them to refresh_exclusion_cache; file() and dir() then ask match_exclusion_rules about one
 * path as a file or a directory. The cache outlives each test, so SetUp replaces it with no rules
 * and all switches off before each one. Most decisions use probes that answer no, while the walk
 * test uses the standard ones and the incoming-folder test creates real folders and links.
 */
#include "exclusion/exclusion_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "database/exclusion_patterns.h"
#include "exclusion/gitignore.h"

namespace pu = tessaro_lib::utils::path_utils;
using tessaro_lib::db_ops::ScanExclusionRule;
using tessaro_lib::support::Result;

namespace {

// Builds a row from its legacy pattern and type alone: scope, match kind and match pattern are
// derived through the db_ops helpers. Tests that need another target overwrite those fields
// afterwards, and enabled keeps its default.
ScanExclusionRule rule(int64_t id, std::string pattern, std::string type, std::string source = "custom") {
  ScanExclusionRule r;
  r.id = id;
  r.pattern = pattern;
  r.exclusion_type = type;
  r.source = source;
  auto t = tessaro_lib::db_ops::legacy_exclusion_target(pattern, type);
  r.scope = t.scope;
  r.match_kind = t.match_kind;
  r.match_pattern = tessaro_lib::db_ops::normalize_exclusion_pattern(pattern, type);
  r.normalized_pattern = r.match_pattern;
  return r;
}

// Sets each switch explicitly so the tests do not lean on the struct's defaults; a test turns on
// just what it examines.
pu::FilterSwitches all_off() {
  pu::FilterSwitches s;
  s.respect_gitignore = false;
  s.ignore_hidden_dirs = false;
  s.ignore_removable_volumes = false;
  s.ignore_network_paths = false;
  s.ignore_hidden_files = false;
  s.ignore_system_files = false;
  return s;
}

// All four probes answer no, so neither the disk nor the machine's drives can affect a decision.
const pu::ExclusionProbes kNoProbes{[](std::string_view) { return false; }, [](std::string_view) { return false; },
                                    [](std::string_view) { return false; }, [](std::string_view) { return false; }};

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { load({}, all_off()); }
  // The callbacks capture rows and switches by value, so they own their data whenever the refresh
  // calls them. Each load replaces the earlier rules; it does not add to them.
  void load(std::vector<ScanExclusionRule> rows, pu::FilterSwitches sw) {
    pu::refresh_exclusion_cache({[rows] { return Result<std::vector<ScanExclusionRule>>(rows); },
                                 [sw] { return Result<pu::FilterSwitches>(sw); },
                                 [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); },
                                 kRuntimeDirs, std::string("/opt/vx")});
  }
  // Both folders lie inside the base folder /opt/vx, which lets a test tell the two protections
  // apart by reason code.
  const std::vector<std::string> kRuntimeDirs{"/opt/vx/data", "/opt/vx/logs"};
  static pu::ExclusionDecision file(std::string_view p, const pu::ExclusionProbes& probes = kNoProbes) {
    return pu::match_exclusion_rules(p, pu::PathKind::File, probes);
  }
  static pu::ExclusionDecision dir(std::string_view p, const pu::ExclusionProbes& probes = kNoProbes) {
    return pu::match_exclusion_rules(p, pu::PathKind::Directory, probes);
  }
};

}  // namespace

// The first path lies under both a runtime folder and the base folder, and the runtime folder
// wins. The path under the base alone gets "app_base_dir". "/opt/vx2/x" passes although its text
// begins with "/opt/vx", because a folder matches at whole path components. The JSON is compared
// as exact text, so key order and the explicit nulls are part of the expectation.
TEST_F(Cache, BuiltInProtectionsNeedNoRules) {
  auto d = file("/opt/vx/data/vornix.db");
  EXPECT_EQ(d.reason_code, "runtime_root");
  EXPECT_EQ(d.source, "protected");
  EXPECT_EQ(d.pattern, "/opt/vx/data");
  EXPECT_EQ(d.readonly, true);
  EXPECT_EQ(file("/opt/vx/vornix").reason_code, "app_base_dir");
  EXPECT_TRUE(file("/opt/vx2/x").allowed);
  EXPECT_TRUE(file("/home/u/doc.txt").allowed);
  EXPECT_EQ(pu::decision_to_json(file("/home/u/doc.txt")),
            R"({"allowed":true,"reasonCode":null,"reasonLabel":null,"source":null,"ruleId":null,"scope":null,)"
            R"("matchKind":null,"pattern":null,"readonly":null,"ruleFile":null,"ruleLine":null,"evaluationError":false})");
}

// A run of 32 hex digits in either case is refused bare or with .dat, .idx or .pic, and 34 digits
// with .dat are refused too. Dropping one digit leaves 31, which passes; so does a name of 32
// characters that starts with "g".
TEST_F(Cache, CacheFingerprintNames) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct {
    std::string name;
    bool refused;
  } cases[] = {{hex32, true},           {hex32 + ".dat", true},  {hex32 + ".DAT", true},
               {hex32 + ".idx", true},  {hex32 + ".pic", true},  {hex32 + "ff.dat", true},
               {hex32 + ".txt", false}, {hex32.substr(1), false}, {"g" + hex32.substr(1), false}};
  // Compares the reason code, not just allowed, so a refusal for some other reason would not count
  // as a fingerprint match.
  for (auto& c : cases) EXPECT_EQ(file("/d/" + c.name).reason_code == std::optional<std::string>("cache_fingerprint"), c.refused) << c.name;
  // The same name on a directory passes: the fingerprint check is for files.
  EXPECT_TRUE(dir("/d/" + hex32).allowed);
}

TEST_F(Cache, NameExtensionAndPrefixRules) {
  load({rule(1, "node_modules", "name"), rule(2, "tmp", "ext"), rule(3, "~$", "prefix"), rule(4, "Thumbs.db", "name")},
       all_off());
  // The rule names a directory, and the file is refused because one of its parent folders has that
  // name.
  auto d = file("/p/node_modules/a.js");
  EXPECT_EQ(d.reason_code, "directory_name_rule");
  EXPECT_EQ(d.rule_id, 1);
  EXPECT_EQ(d.scope, "directory");
  EXPECT_EQ(d.source, "custom");
  EXPECT_EQ(dir("/p/node_modules").reason_code, "directory_name_rule");
  EXPECT_TRUE(file("/p/node_modules").allowed);  // a file of that name
  EXPECT_EQ(file("/p/a.tmp").reason_code, "file_extension_rule");
  EXPECT_TRUE(file("/p/a.TMP").allowed);  // case-sensitive
  EXPECT_TRUE(dir("/p/cache.tmp").allowed);  // file rules never refuse directories
  EXPECT_EQ(file("/p/~$doc.docx").reason_code, "file_prefix_rule");
  // This row has the type "name", just like node_modules, yet it acts as a file rule: the legacy
  // target depends on the pattern as well as the type.
  auto thumbs = file("/p/Thumbs.db");
  EXPECT_EQ(thumbs.reason_code, "file_name_rule");
  EXPECT_EQ(thumbs.match_kind, "exact");
  EXPECT_TRUE(file("/p/thumbs.db").allowed);
}

TEST_F(Cache, PathAndDriveRootRules) {
  // Built as a path rule first, then given the drive_root target by hand, since that target is
  // what this case tests.
  auto root = rule(5, "C:\\", "path", "protected");
  root.scope = "path";
  root.match_kind = "drive_root";
  root.match_pattern = "C:\\";
  auto prot = rule(6, "C:\\Windows", "path", "protected");
  auto mine = rule(7, "/home/u/Archive", "path");
  load({root, prot, mine}, all_off());
  // Matches "C:\" despite the lower case letter and the forward slash.
  EXPECT_EQ(dir("c:/").reason_code, "system_drive_root");
  EXPECT_EQ(dir("C:\\").rule_id, 5);
  // A drive root rule covers the root alone; folders below it stay allowed.
  EXPECT_TRUE(dir("C:\\Users").allowed);
  EXPECT_EQ(file("c:\\WINDOWS\\system32\\x.dll").reason_code, "path_rule");  // folded between drive paths
  // A path rule covers the folder itself and all below it, but not a sibling whose name merely
  // starts the same, as Archive2 does. Unlike drive paths, these compare case-sensitively.
  EXPECT_EQ(file("/home/u/Archive/a").rule_id, 7);
  EXPECT_EQ(dir("/home/u/Archive").reason_code, "path_rule");
  EXPECT_TRUE(file("/home/u/Archive2/a").allowed);
  EXPECT_TRUE(file("/home/u/archive/a").allowed);
}

TEST_F(Cache, SwitchesAndProbes) {
  pu::FilterSwitches sw = all_off();
  sw.ignore_hidden_dirs = true;
  sw.ignore_hidden_files = true;
  sw.ignore_network_paths = true;
  sw.ignore_removable_volumes = true;
  sw.ignore_system_files = true;
  load({}, sw);
  // The file's own name is not hidden; its parent .git is, and the pattern reports that component.
  auto d = file("/p/.git/config");
  EXPECT_EQ(d.reason_code, "hidden_directory");
  EXPECT_EQ(d.pattern, ".git");
  EXPECT_EQ(d.source, "setting");
  EXPECT_TRUE(file("/p/./a/../b.txt").allowed);  // "." and ".." are not dot names
  EXPECT_EQ(file("/p/.env").reason_code, "hidden_file");
  pu::ExclusionProbes probes = kNoProbes;
  // These fakes answer yes for chosen paths, so the test needs no real network share, removable
  // drive or file attributes.
  probes.is_network = [](std::string_view p) { return p.rfind("/net/", 0) == 0; };
  probes.is_removable = [](std::string_view p) { return p.rfind("/usb/", 0) == 0; };
  probes.has_hidden = [](std::string_view p) { return p == "/p/secret"; };
  probes.has_system = [](std::string_view p) { return p == "/p/sys.bin"; };
  EXPECT_EQ(file("/net/a", probes).reason_code, "network_path");
  EXPECT_EQ(file("/usb/a", probes).match_kind, "drive_type");
  // The probe says yes to "/p/secret" alone, so this refusal shows that parent folders are probed
  // too. The pattern holds the folder's name, not its path.
  EXPECT_EQ(file("/p/secret/x", probes).pattern, "secret");
  EXPECT_EQ(file("/p/sys.bin", probes).reason_code, "system_file");
  // The same probes still say yes, but with the switches off their answers no longer exclude
  // anything.
  load({}, all_off());
  EXPECT_TRUE(file("/net/a", probes).allowed);
  EXPECT_TRUE(file("/p/.git/config").allowed);
}

TEST_F(Cache, DisabledRowsAndMissingIndexEntries) {
  auto off = rule(8, "log", "ext");
  off.enabled = false;
  // The same row is loaded twice, so the only difference between the two outcomes is its enabled
  // flag.
  load({off}, all_off());
  EXPECT_TRUE(file("/p/a.log").allowed);
  off.enabled = true;
  load({off}, all_off());
  EXPECT_EQ(file("/p/a.log").rule_id, 8);

  // A row of an unknown target is filed by its legacy kind; its index key then differs.
  auto odd = rule(9, "vendor", "name");
  odd.scope = "weird";
  odd.match_kind = "other";
  load({odd}, all_off());
  auto d = file("/p/vendor/x");
  EXPECT_EQ(d.reason_code, "directory_name_rule");
  // The path is still refused, but the lookup of the matching row misses: the decision carries no
  // rule id, and its label falls back to the reason code.
  EXPECT_FALSE(d.rule_id.has_value());
  EXPECT_EQ(d.reason_label, "directory_name_rule");
  EXPECT_EQ(d.scope, "directory");
}

TEST_F(Cache, FailedRefreshKeepsTheOldRules) {
  load({rule(10, "bak", "ext")}, all_off());
  // Only the rule reader fails; the others succeed. The refresh must then leave the previous set
  // whole, so the "bak" rule still applies.
  pu::refresh_exclusion_cache({[] { return Result<std::vector<ScanExclusionRule>>(tessaro_lib::support::err("db down")); },
                               [] { return Result<pu::FilterSwitches>(all_off()); },
                               [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); },
                               kRuntimeDirs, std::string("/opt/vx")});
  EXPECT_TRUE(pu::exclusion_cache_loaded());
  EXPECT_EQ(file("/p/a.bak").reason_code, "file_extension_rule");
  auto view = pu::exclusion_cache_view();
  // The one surviving rule is for an extension, so no directory names are expected.
  EXPECT_TRUE(view.directory_names.empty());
}

TEST_F(Cache, ForbiddenIncomingFolders) {
  EXPECT_TRUE(pu::is_forbidden_incoming_path("  "));
  EXPECT_TRUE(pu::is_forbidden_incoming_path(" / "));
  // A runtime folder is refused as a destination with no custom rule loaded.
  EXPECT_TRUE(pu::is_forbidden_incoming_path("/opt/vx/logs"));
  load({rule(11, "/srv/secret", "path")}, all_off());
  EXPECT_TRUE(pu::is_forbidden_incoming_path("/srv/secret/in"));
  EXPECT_FALSE(pu::is_forbidden_incoming_path("/srv/public/in"));
  // Texts that name another folder than the check would see.
  const std::pair<std::string, bool> texts[] = {
      {"/srv/public/in/", false},
      {"srv/public/in", true},
      {std::string("/srv/public\0/in", 15), true},
      {"/srv/public/../secret/in", true},
      {"/srv/public/./in", true},
      {"/srv/public/..in/x..", false},
  };
  // The explicit length 15 keeps the embedded zero byte: 11 characters of "/srv/public", the zero,
  // then 3 of "/in". Without it the string would stop at the zero. Dots matter only as a whole
  // component, so "..in" and "x.." are ordinary names.
  for (const auto& [text, forbidden] : texts) EXPECT_EQ(pu::is_forbidden_incoming_path(text), forbidden) << text;
  // Through a link: the folder it leads to is checked.
  const auto dir = std::filesystem::temp_directory_path() / ("vx-incoming-" + std::to_string(::getpid()));
  // The process id in the name keeps parallel runs apart; an earlier run with the same id may have
  // left a folder behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directories(dir / "secret");
  std::filesystem::create_directory_symlink(dir / "secret", dir / "to-secret");
  std::filesystem::create_directory_symlink(dir / "plain", dir / "to-plain");
  std::filesystem::create_directory_symlink("/", dir / "to-root");
  // Replaces the earlier rule with one on the real secret folder. The text of "to-secret" does not
  // lie under that folder, so a refusal can come only from following the link.
  load({rule(12, (dir / "secret").string(), "path")}, all_off());
  EXPECT_TRUE(pu::is_forbidden_incoming_path((dir / "to-secret").string()));
  EXPECT_TRUE(pu::is_forbidden_incoming_path((dir / "to-root").string()));
  EXPECT_FALSE(pu::is_forbidden_incoming_path((dir / "to-plain").string()));
  EXPECT_FALSE(pu::is_forbidden_incoming_path((dir / "plain").string()));
  // Here the link counts as an escape, while the plain folder does not.
  EXPECT_TRUE(pu::incoming_path_escapes((dir / "to-secret").string()));
  EXPECT_FALSE(pu::incoming_path_escapes((dir / "plain").string()));
  std::filesystem::remove_all(dir);
}

// Asked in the walk's order on one thread (a directory, then its entries), every path gets the
// decision a thread of its own gives it, where only the full evaluation of the path runs.
TEST_F(Cache, WalkOrderAgreesWithFreshEvaluation) {
  pu::FilterSwitches sw = all_off();
  sw.ignore_hidden_dirs = true;
  sw.ignore_hidden_files = true;
  // The rules cover a name, an extension, a prefix, a folder path, a single file's path and a path
  // that resembles a drive, so that remembered results for a directory meet each kind.
  load({rule(1, "node_modules", "name"), rule(2, "tmp", "ext"), rule(3, "~$", "prefix"),
        rule(4, "/home/u/secret", "path"), rule(5, "/home/u/docs/plan.txt", "path"), rule(6, "/:x", "path")},
       sw);
  // The order matters: some entries follow their directory, others return to a parent after a
  // subfolder, and the same path is asked both as a directory and as a file.
  struct Ask {
    const char* path;
    bool is_dir;
  } walk[] = {
      {"/home/u", true},        {"/home/u/a.txt", false},          {"/home/u/secret", true},
      {"/home/u/secret", false}, {"/home/u/node_modules", true},   {"/home/u/node_modules", false},
      {"/home/u/x.tmp", false}, {"/home/u/.cache", true},          {"/home/u/.bashrc", false},
      {"/home/u/~$doc", false}, {"/home/u/docs", true},            {"/home/u/docs/plan.txt", false},
      {"/home/u/docs/b.txt", false}, {"/home/u/docs/0123456789abcdef0123456789abcdef", false},
      {"/home/u/docs/sub", true}, {"/home/u/docs/sub/c.txt", false}, {"/home/u/b.txt", false},
      {"/opt", true},           {"/opt/vx", true},                 {"/opt/other", true},
      {"/opt/other/f", false},  {"/home/u/docs/sub/ ", false},     {"/home/u/docs/./x", false},
      {"/", true},              {"/:x", false},  // a ':' second reads as a drive in a pattern
  };
  // The standard probes may answer differently from one machine to another, but both sides of each
  // comparison use them, so the test fixes no particular answer.
  const auto& standard = pu::standard_probes();
  auto kind = [](bool d) { return d ? pu::PathKind::Directory : pu::PathKind::File; };
  // The second round repeats the walk with whatever this thread remembers from the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : walk) {
      const std::string here = pu::decision_to_json(pu::match_exclusion_rules(a.path, kind(a.is_dir), standard));
      std::string fresh;
      // A new thread starts with nothing remembered. The join comes before fresh is read, so the
      // captured reference is neither raced nor left dangling.
      std::thread([&] { fresh = pu::decision_to_json(pu::match_exclusion_rules(a.path, kind(a.is_dir), standard)); })
          .join();
      EXPECT_EQ(here, fresh) << a.path << " round " << round;
    }
  }
  // A refresh of the rules is seen at once by a directory that passed before it.
  EXPECT_TRUE(pu::match_exclusion_rules("/home/u/docs/d.txt", pu::PathKind::File, standard).allowed);
  // The new rule refuses .txt files. The directory /home/u/docs has just passed under the old
  // rules, so a remembered pass that survived the reload would wrongly allow d.txt.
  load({rule(6, "txt", "ext")}, sw);
  EXPECT_FALSE(pu::match_exclusion_rules("/home/u/docs/d.txt", pu::PathKind::File, standard).allowed);
}
