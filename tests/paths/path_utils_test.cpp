/*
 * Pins the path helpers to exact results, from pure text handling up to probes of real
 * directories. Text is split into components or put in slash form, and containment, keys and rule
 * records are checked on top of that. The tests share no state and can run in any order. Those
 * that touch the disk work in a temp directory whose name holds the process id, so parallel runs
 * stay apart, and remove it afterwards. Volume kinds and away drives are played by in-memory
 * fakes, so those results don't depend on the machine's mounts.
 */
#include "utils/path_utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_directory_enum.h"
#include "platform/fake/volumes.h"
#include "exclusion/exclusion_cache.h"
#include "utils/path_keys.h"

namespace pu = tessaro_lib::utils::path_utils;
using tessaro_lib::scanner::PathStyle;
namespace sc = tessaro_lib::scanner;

TEST(PathForms, ComponentsAndCanonicalPatterns) {
  // The drive letter is upper-cased and "." is dropped. Both spellings of a UNC path lead with
  // "unc", which lets them compare equal later.
  EXPECT_EQ(pu::strip_verbatim_prefix("c:/Users/./a"), (pu::Components{"C:", "Users", "a"}));
  EXPECT_EQ(pu::strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\x"), (pu::Components{"unc", "srv", "share", "x"}));
  EXPECT_EQ(pu::strip_verbatim_prefix("\\\\srv\\share\\x"), (pu::Components{"unc", "srv", "share", "x"}));
  // The leading slash is a component of its own, so "/var" and "var" stay different; doubled and
  // trailing slashes add none.
  EXPECT_EQ(pu::split_components("/var//log/./x/"), (pu::Components{"/", "var", "log", "x"}));
  EXPECT_FALSE(pu::pattern_components("   ").has_value());
  // A relative path with backslashes is one slash-form component.
  EXPECT_EQ(*pu::pattern_components("a\\b\\c"), (pu::Components{"a\\b\\c"}));
  // A UNC path written with forward slashes stays in slash form.
  EXPECT_EQ(*pu::pattern_components("//srv/share"), (pu::Components{"/", "srv", "share"}));

  // A bare "C:" gains its backslash and "/" keeps its slash, as both are roots. "\\srv" has no
  // share, so it comes out as its components joined by slashes, not as a UNC path.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"c:/Users/Me/", "C:\\Users\\Me"}, {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
               {"/var//log/", "/var/log"},        {"build/out", "build/out"},
               {"C:", "C:\\"},                    {"/", "/"},
               {"", ""},                          {"\\\\srv", "unc/srv"}};
  for (auto& c : cases) EXPECT_EQ(pu::normalize_path_pattern(c.in), c.out) << c.in;
  EXPECT_EQ(pu::display_path_text("\\\\?\\UNC\\srv\\s\\x"), "\\\\srv\\s\\x");
  EXPECT_EQ(pu::display_path_text("\\\\?\\D:\\x"), "D:\\x");
  // Only the ends are trimmed, the inner space stays; blank text falls back to the second
  // argument.
  EXPECT_EQ(pu::rule_display_text("  a b ", "m"), "a b");
  EXPECT_EQ(pu::rule_display_text("  ", "m"), "m");
}

TEST(PathForms, ContainmentByComponents) {
  // A blank root contains nothing, not even the empty path; otherwise an unset root would match
  // every file.
  EXPECT_FALSE(pu::is_within_root("", ""));
  EXPECT_FALSE(pu::is_within_root("/x", "   "));
  // Whole components are compared: "Archive" is a string prefix of "Archive2" but a different
  // name.
  EXPECT_FALSE(pu::is_within_root("D:\\Archive2\\x", "D:\\Archive"));
  // Case is ignored for drive paths and counts for paths that start with a slash.
  EXPECT_TRUE(pu::is_within_root("C:\\DATA\\x", "c:\\data"));
  EXPECT_FALSE(pu::is_within_root("/Data/x", "/data"));
  EXPECT_TRUE(pu::is_within_root("/data/x", "/data/"));
  // Equality needs the same number of components, while separator style, verbatim prefix and a
  // trailing separator make no difference.
  EXPECT_FALSE(pu::same_path_components("C:\\a\\b", "C:\\a"));
  EXPECT_TRUE(pu::same_path_components("C:/a/b", "\\\\?\\C:\\a\\b\\"));
  // At this level an empty prefix matches any list, so the blank root has to be turned away before
  // the components are compared.
  EXPECT_TRUE(pu::components_start_with({"a"}, {}, false));
}

TEST(PathForms, SlashContainmentAndRootForm) {
  EXPECT_TRUE(pu::is_same_or_under("/anything", "/"));
  EXPECT_TRUE(pu::is_same_or_under("/anything", "\\"));
  // Separators are unified for drive paths, but unlike is_within_root this check keeps case, so
  // "d:/data/x" is not under "D:/Data".
  EXPECT_TRUE(pu::is_same_or_under("D:\\Data\\x", "D:/Data"));
  EXPECT_FALSE(pu::is_same_or_under("D:/Database", "D:/Data"));
  EXPECT_FALSE(pu::is_same_or_under("d:/data/x", "D:/Data"));
  // The root is trimmed of blanks and then of trailing slashes: " /data// " becomes "/data".
  EXPECT_TRUE(pu::is_same_or_under("/data", " /data// "));
  EXPECT_FALSE(pu::is_same_or_under("/data2/x", "/data"));
  EXPECT_FALSE(pu::is_same_or_under("/x", "  "));
  EXPECT_EQ(*pu::normalize_root_prefix("  D:\\Data\\\\ "), "D:/Data");
  // Text made only of separators is not stripped down to nothing, which would make it look like a
  // blank root.
  EXPECT_EQ(*pu::normalize_root_prefix("\\\\"), "//");
  EXPECT_FALSE(pu::normalize_root_prefix("   ").has_value());
  // Native text keeps its backslashes: they belong to names.
  EXPECT_EQ(*pu::normalize_root_prefix("/d/a\\b/"), "/d/a\\b");
  // "a\b" is a single name here, so the root matches only that name: "/d/a/b/c" is elsewhere, and
  // "/d/a\b" is a sibling of "/d/a", not its child.
  EXPECT_TRUE(pu::is_same_or_under("/d/a\\b/c", "/d/a\\b"));
  EXPECT_FALSE(pu::is_same_or_under("/d/a/b/c", "/d/a\\b"));
  EXPECT_FALSE(pu::is_same_or_under("/d/a\\b", "/d/a"));
  // A letter with a colon, or a leading backslash after optional blanks, makes text
  // Windows-shaped. A backslash further in does not, nor does a digit before the colon.
  for (const char* w : {"C:\\x", "c:/x", " \\\\srv\\s", "\\\\?\\D:\\x", "\\tmp"}) EXPECT_TRUE(pu::is_windows_shaped(w)) << w;
  for (const char* n : {"/a\\b", "a\\b", "1:x", "", "/"}) EXPECT_FALSE(pu::is_windows_shaped(n)) << n;
}

TEST(PathForms, StableTextHashIsSipHash13OverTextAndFf) {
  // SipHash-1-3, zero key, over the bytes followed by 0xFF (the same rounds give the published
  // SipHash-2-4 vectors when run as 2-4).
  EXPECT_EQ(pu::stable_text_hash(""), "30406ea523c53def");
  // A literal digest catches a change of algorithm or suffix, which comparing two calls in the
  // same build would miss.
  EXPECT_EQ(pu::stable_text_hash("a"), "719b50b9a4f0e9f3");
  EXPECT_NE(pu::stable_text_hash("a"), pu::stable_text_hash("b"));
  // The text is hashed as given, so callers must normalize first if two spellings of a path are to
  // share a hash.
  EXPECT_NE(pu::stable_text_hash("/data"), pu::stable_text_hash("/data/"));
}

TEST(PathKeys, WindowsAndPosixStyles) {
  // Only the drive letter changes case in a key; the names keep theirs.
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Windows, "c:\\Work\\Docs"), "C:/Work/Docs");
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Windows, "\\\\fs01\\share"), "unc/fs01/share");
  // The double slash is expected: the components "/", "srv" and "docs" are joined with "/".
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Posix, "/srv/docs/"), "//srv/docs");
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Windows, "C:\\a\\\\b\\"), "C:/a/b");
  // Without a drive, the lone leading backslash leaves no trace in the key.
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Windows, "\\tmp"), "tmp");
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Windows, "\\\\?\\UNC\\srv\\s\\x"),
            sc::path_key_from_components(PathStyle::Windows, "\\\\srv\\s\\x"));
  // Backslashes are ordinary characters in Posix style.
  EXPECT_EQ(sc::path_key_from_components(PathStyle::Posix, "a\\b"), "a\\b");

  // The folded variant ignores case in names, the plain one does not. The drive letter is
  // upper-cased in both, which is why "c:\Data" still matches below.
  EXPECT_TRUE(sc::path_is_within_components_folded(PathStyle::Windows, "c:/data", "C:\\Data"));
  EXPECT_FALSE(sc::path_is_within_components(PathStyle::Windows, "c:/data", "C:\\Data"));
  EXPECT_TRUE(sc::path_is_within_components(PathStyle::Windows, "c:\\Data", "C:\\Data"));
  EXPECT_FALSE(sc::path_is_within_components(PathStyle::Windows, "C:\\Data", "C:\\Data2"));
  EXPECT_FALSE(sc::path_is_within_components(PathStyle::Windows, "", ""));
  // ".." is kept as a component and never resolved, so "C:\a\..\b" does not count as "C:\b".
  EXPECT_FALSE(sc::path_is_within_components(PathStyle::Windows, "C:\\b", "C:\\a\\..\\b"));
  EXPECT_FALSE(sc::path_is_within_components_folded(PathStyle::Posix, "/data", "/Data/x"));
  EXPECT_TRUE(sc::path_components_equal(PathStyle::Windows, "\\\\?\\UNC\\srv\\s\\x", "\\\\srv\\s\\x"));
  EXPECT_FALSE(sc::path_components_equal(PathStyle::Windows, "C:\\a", "C:\\A"));
  // Two empty paths are equal, though the containment check above rejects the same pair.
  EXPECT_TRUE(sc::path_components_equal(PathStyle::Posix, "", ""));
}

TEST(PathKeys, DecisionJsonWritesEveryKeyInOrder) {
  auto d = pu::new_path_rule("path_rule", "Label", std::string("custom"), 7, "path", "absolute_path", "/x", false);
  // Comparing the whole string fixes the key order too. Unset optionals are written as null, not
  // left out, so readers can count on every key.
  EXPECT_EQ(pu::decision_to_json(d),
            R"({"allowed":false,"reasonCode":"path_rule","reasonLabel":"Label","source":"custom","ruleId":7,)"
            R"("scope":"path","matchKind":"absolute_path","pattern":"/x","readonly":false,"ruleFile":null,)"
            R"("ruleLine":null,"evaluationError":false})");
  tessaro_lib::db_ops::ScanExclusionRule rule;
  rule.id = 3;
  rule.source = "default";
  rule.scope = "directory";
  rule.match_kind = "exact";
  rule.pattern = "node_modules";
  rule.readonly = true;
  // With a rule given, its own fields win over the text arguments: scope is "directory", not "x".
  // The label repeats the reason code.
  auto from = pu::new_path_rule_from_exclusion("directory_name_rule", "x", "y", "z", &rule);
  EXPECT_EQ(from.reason_label, "directory_name_rule");
  EXPECT_EQ(from.scope, "directory");
  EXPECT_EQ(from.readonly, true);
  // Without a rule the text arguments are used, and id and readonly stay empty, which keeps "no
  // rule" apart from a rule with readonly false.
  auto bare = pu::new_path_rule_from_exclusion("file_name_rule", "file", "exact", "n", nullptr);
  EXPECT_FALSE(bare.rule_id.has_value());
  EXPECT_FALSE(bare.readonly.has_value());
  EXPECT_EQ(bare.pattern, "n");
}

TEST(Probes, VolumeKindsAndAttributes) {
  auto fake = std::make_shared<tessaro_lib::platform::fake::FakeVolumes>();
  fake->set("/", tessaro_lib::platform::VolumeKind::Fixed);
  fake->set("/media/usb", tessaro_lib::platform::VolumeKind::Removable);
  fake->set("/mnt/nfs", tessaro_lib::platform::VolumeKind::Network);
  EXPECT_TRUE(pu::is_removable_volume("/media/usb/a.txt", *fake));
  // "/media/usb2" only shares letters with the mount "/media/usb", so it falls to "/", which is
  // fixed.
  EXPECT_FALSE(pu::is_removable_volume("/media/usb2/a.txt", *fake));
  EXPECT_TRUE(pu::is_network_path("/mnt/nfs/x", *fake));
  // The fake holds no such share: the UNC form alone makes it a network path. The verbatim prefix
  // below also starts with two backslashes but must not be taken for a server.
  EXPECT_TRUE(pu::is_network_path("\\\\srv\\share\\x", *fake));
  EXPECT_FALSE(pu::is_network_path("\\\\?\\C:\\x", *fake));
  EXPECT_EQ(pu::volume_drive_type("/home", *fake), pu::kDriveFixed);
  // No volume root can be read from a relative path, a server without a share or a digit as drive
  // letter, so there is no type at all.
  EXPECT_FALSE(pu::volume_drive_type("relative/x", *fake).has_value());
  EXPECT_FALSE(pu::volume_drive_type("\\\\srv", *fake).has_value());
  EXPECT_FALSE(pu::volume_drive_type("1:\\x", *fake).has_value());
  EXPECT_EQ(*pu::windows_volume_root("c:/x"), "C:\\");
  EXPECT_EQ(*pu::windows_volume_root("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\");

  EXPECT_TRUE(pu::is_dot_name(".git"));
  EXPECT_FALSE(pu::is_dot_name("."));
  EXPECT_FALSE(pu::is_dot_name(".."));
  auto dir = std::filesystem::temp_directory_path() / ("vx_probe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".hidden");
  EXPECT_TRUE(pu::has_hidden_attribute((dir / ".hidden").string()));
  // The name starts with a dot as well, but a path that does not exist is not reported as hidden.
  EXPECT_FALSE(pu::has_hidden_attribute((dir / ".missing").string()));
  EXPECT_FALSE(pu::has_system_attribute(dir.string()));
  // The root still holds ".hidden", so it is plainly there and the absent child counts as Missing.
  // std::get throws if the probe returned an error instead.
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access((dir / "gone").string(), dir.string())),
            pu::DirectoryAccess::Missing);
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access((dir / ".hidden").string(), dir.string())),
            pu::DirectoryAccess::Present);
  // With the root itself gone the answer is an error, so an unreachable root is not mistaken for
  // deleted files.
  EXPECT_TRUE(std::holds_alternative<std::error_code>(
      pu::probe_directory_access((dir / "x").string(), (dir / "no-such-root").string())));
  // An emptied mount point cannot prove a path gone.
  std::filesystem::create_directories(dir / "mnt");
  auto unmounted = pu::probe_directory_access((dir / "mnt" / "vault").string(), (dir / "mnt").string());
  ASSERT_TRUE(std::holds_alternative<std::error_code>(unmounted));
  EXPECT_EQ(std::get<std::error_code>(unmounted).value(), ENOENT);
  // On the volume the file was seen on, or one the folder's files were, it is a folder emptied.
  struct ::stat mnt {};
  // The device number of the empty folder serves as "same volume", and that number plus one as a
  // different volume.
  ASSERT_EQ(::stat((dir / "mnt").c_str(), &mnt), 0);
  const std::string vault = (dir / "mnt" / "vault").string(), mnt_root = (dir / "mnt").string();
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access(vault, mnt_root, mnt.st_dev)),
            pu::DirectoryAccess::Missing);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(pu::probe_directory_access(vault, mnt_root, mnt.st_dev + 1)));
  auto& real = *tessaro_lib::platform::linux_file_system();
  // The predicate is the alternative to one known device: it tells whether a device is among those
  // the folder's files were seen on.
  const auto seen_on_mnt = [&](uint64_t d) { return d == mnt.st_dev; };
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access(real, vault, mnt_root, std::nullopt, seen_on_mnt)),
            pu::DirectoryAccess::Missing);
  // An empty root that is itself the path asked for is Present; the doubt concerns only what
  // should lie below it.
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access(real, mnt_root, mnt_root, std::nullopt, seen_on_mnt)),
            pu::DirectoryAccess::Present);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(
      pu::probe_directory_access(real, vault, mnt_root, std::nullopt, [](uint64_t) { return false; })));
  // So does a drive's mount point below the root, bare once the drive is unplugged: the file was
  // seen on another device than the empty folder now is. On the folder's own device it is gone.
  std::filesystem::create_directories(dir / "mnt" / "stick");
  // Neither "sub" nor the file exists, so the nearest existing folder is the empty "stick". The
  // root is not empty here, so its own rule does not apply.
  const std::string on_stick = (dir / "mnt" / "stick" / "sub" / "a.txt").string();
  struct ::stat st {};
  ASSERT_EQ(::stat((dir / "mnt").c_str(), &st), 0);
  auto away = pu::probe_directory_access(on_stick, dir.string(), st.st_dev + 1);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(away));
  EXPECT_EQ(std::get<std::error_code>(away).value(), ENOENT);
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access(on_stick, dir.string(), st.st_dev)),
            pu::DirectoryAccess::Missing);
  // With no device on record, the empty folder raises no doubt and the file counts as Missing.
  EXPECT_EQ(std::get<pu::DirectoryAccess>(pu::probe_directory_access(on_stick, dir.string())),
            pu::DirectoryAccess::Missing);
  std::filesystem::remove_all(dir);
}

// Whether a file not found may only be on a drive that is away, over an in-memory tree: devices 1
// (the folder's disk) and 2 (a drive mounted in it).
TEST(Probes, AFileIsOnAnAwayVolumeOnlyBelowABareFolderOfAnotherDevice) {
  // The number given to add_dir is the device. For "stick/deep/er/a.txt" the nearest existing
  // folder is "stick", bare and on device 1; the file was seen on 2, so it is away. "disk/emptied"
  // is bare too, but on device 2 itself, so a file seen on 2 is gone.
  tessaro_lib::platform::FakeFileSystem fs;
  fs.add_dir("/home/u", 1);
  fs.add_file("/home/u/keep.txt");
  fs.add_dir("/home/u/stick", 1);           // the mount point, bare: the drive is unplugged
  fs.add_dir("/home/u/disk", 2);            // a drive that is there, one folder on it emptied
  fs.add_dir("/home/u/disk/emptied", 2);
  fs.add_dir("/home/u/full", 1);
  fs.add_file("/home/u/full/x.txt");
  struct Case {
    const char* path;
    uint64_t device;
    bool away;
  } cases[] = {
      {"/home/u/stick/a.txt", 2, true},
      {"/home/u/stick/deep/er/a.txt", 2, true},
      {"/home/u/stick/a.txt", 1, false},       // seen on the folder's own disk: gone
      {"/home/u/stick/a.txt", 0, false},       // device not known
      {"/home/u/disk/emptied/a.txt", 2, false},  // emptied on the drive itself
      {"/home/u/gone/a.txt", 2, false},        // the mount point itself removed: the root decides
      {"/home/u/full/a.txt", 2, false},        // a folder that is not bare
      {"/home/u/a.txt", 2, false},             // the root's own rule, not this one
  };
  for (const auto& c : cases)
    EXPECT_EQ(tessaro_lib::platform::on_away_volume(fs, c.path, "/home/u", c.device), c.away) << c.path << " " << c.device;
}

TEST(Probes, MountTableParsing) {
  // A space in a mount point is written as \040, since blanks separate the fields. The first line
  // has the optional "shared:1" and the others have none, so the type must be found from the " - "
  // separator, not by a fixed position.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /mnt/my\\040share rw - cifs //srv/share rw\n"
      "31 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "garbage line\n";
  auto m = tessaro_lib::platform::parse_mountinfo(text);
  // The garbage line is skipped without failing the rest. The ASSERT guards the indexing below.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].mount_point, "/mnt/my share");
  EXPECT_EQ(m[2].major, 8u);
  EXPECT_EQ(m[2].minor, 17u);
  // "/" contains this path as well; the deeper mount wins.
  EXPECT_EQ(tessaro_lib::platform::mount_for_path(m, "/mnt/my share/a")->fs_type, "cifs");
  EXPECT_EQ(tessaro_lib::platform::mount_for_path(m, "/media/usbx")->mount_point, "/");
  EXPECT_TRUE(tessaro_lib::platform::is_network_fs_type("cifs", "//srv/share"));
  EXPECT_FALSE(tessaro_lib::platform::is_network_fs_type("ext4", "/dev/sda1"));
}

TEST(FileContent, TimesDigestAndDecoding) {
  auto dir = std::filesystem::temp_directory_path() / ("vx_fc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto f = (dir / "a.txt").string();
  { std::ofstream(f) << "abc"; }
  // The ofstream above is a temporary, so its bytes are flushed and the file closed before the
  // digest reads it.
  EXPECT_EQ(*pu::file_md5_hex(f), "900150983cd24fb0d6963f7d28e17f72");
  // rfind with position 0 tests only the start of the message.
  EXPECT_EQ(pu::file_md5_hex((dir / "none").string()).error().rfind("打开文件失败: ", 0), 0u);
  // A file dated before 1970 reports 0.
  struct timespec ts[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  auto t = pu::read_file_times(f);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size, 3u);
  EXPECT_EQ(t->modified_at, 0u);
  EXPECT_EQ(t->accessed_at, 0u);
  EXPECT_FALSE(pu::read_file_times((dir / "none").string()).ok());
  std::filesystem::remove_all(dir);

  // The literal is split because "abc" are hex digits and would be read as part of the \xBF
  // escape.
  EXPECT_EQ(pu::detect_text_bom("\xEF\xBB\xBF" "abc"), "abc");
  // The explicit lengths keep the NUL bytes, at which a plain C string would end: 6 bytes are the
  // mark and two UTF-16 units.
  EXPECT_EQ(pu::detect_text_bom(std::string("\xFF\xFE" "a\0b\0", 6)), "ab");
  EXPECT_EQ(pu::detect_text_bom(std::string("\xFE\xFF\0a", 4)), "a");
  EXPECT_EQ(pu::detect_text_bom("plain ü"), "plain ü");
  // Latin-1 bytes are not UTF-8: the detector's guess decodes them.
  std::string decoded = pu::detect_text_bom("caf\xE9 na\xEFve r\xE9sum\xE9 \xE0 la carte");
  // The guessed encoding is not pinned, only that ASCII survives and no raw E9 is left; "é" in
  // UTF-8 is C3 A9.
  EXPECT_NE(decoded.find("caf"), std::string::npos);
  EXPECT_EQ(decoded.find('\xE9'), std::string::npos);
}

TEST(PathKeysTrimmed, KnownDirectoriesAndKeySets) {
  // Lower-casing covers non-ASCII letters too. The native path below is also lower-cased but keeps
  // its backslash.
  EXPECT_EQ(pu::normalize_path_key_trimmed("D:\\Users\\ÄB\\"), "d:/users/äb");
  EXPECT_EQ(pu::normalize_path_key_trimmed("/home/A\\b/"), "/home/a\\b");
  // The set must already hold normalized keys; only the path is normalized before the lookup.
  EXPECT_FALSE(pu::not_in_key_set({"/home/a/downloads"}, "/home/a/Downloads/"));
  EXPECT_TRUE(pu::not_in_key_set({"/home/a/downloads"}, "/home/a/Desktop"));
  auto dir = std::filesystem::temp_directory_path() / ("vx_known_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The table entry ends in a slash and the path does not, so they match only once both are
  // normalized.
  auto known = pu::resolve_known_directory({{dir.string() + "/", "downloads"}}, dir.string());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->source_kind, "downloads");
  // An existing directory outside the table is accepted as custom with its path; a missing one
  // gives no value.
  auto custom = pu::resolve_known_directory({}, dir.string());
  EXPECT_EQ(custom->custom, dir.string());
  EXPECT_FALSE(pu::resolve_known_directory({}, (dir / "missing").string()).has_value());
  std::filesystem::remove_all(dir);
}
