// The subtree walk and the directory count over a fake tree with injected faults, and over a real
// tree with links, special files and an unreadable folder.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fixture.h"
#include "scanner/scan/walk.h"
#include "tests/fixtures/btrfs_volume.h"

namespace scanwalk_test {
namespace {

using platform::EntryKind;
using platform::FakeFileSystem;

// Checks the lazy subtree walk and the parallel directory count against each other on the same
// trees. walk_all pulls events from a SubtreeWalk until none is left and turns them into short
// texts; count_directories_parallel takes the same file system, filter and root and gives a total
// with a complete flag. FakeFileSystem supplies trees with chosen mounts and faults, while
// RealTree builds links, sockets and mounts on disk. This filter allows every path, so whatever is
// absent from the events under it was left out by the walk itself. The last test covers a separate
// table of file extensions.
scan::WalkFilter allow_all() {
  return [](std::string_view, scanner::gitignore::IsDir) { return utils::path_utils::allowed_decision(); };
}

// Events as short texts: "D" for a visited directory, "F:path", "I:stage:reason:path", "N:count".
std::vector<std::string> walk_all(std::shared_ptr<platform::FileSystem> fs, const std::string& root,
                                  scan::WalkFilter filter = allow_all()) {
  scan::SubtreeWalk walk(std::move(fs), std::move(filter), root);
  std::vector<std::string> out;
  while (auto e = scan::traverse_subtree(walk)) {
    if (std::holds_alternative<scan::DirectoryVisited>(*e)) out.push_back("D");
    if (auto* f = std::get_if<scan::FileFound>(&*e)) out.push_back("F:" + f->path);
    if (auto* i = std::get_if<scan::Incomplete>(&*e))
      out.push_back("I:" + i->range.failure_stage + ":" + i->range.reason_code + ":" + i->range.path +
                    (i->range.os_error_code ? ":" + std::to_string(*i->range.os_error_code) : ""));
    if (auto* n = std::get_if<scan::InvalidNames>(&*e)) out.push_back("N:" + std::to_string(n->count));
  }
  // A walk that has ended must go on answering with no event, not start over.
  EXPECT_FALSE(scan::traverse_subtree(walk).has_value());
  return out;
}

// A folder's files come out before its subfolders are entered, and of the waiting subfolders the
// one listed last goes first. Beta is listed before Gamma, so Gamma's D and g.txt precede Beta's.
// The four D events agree with the count of 4.
TEST(SubtreeWalk, DepthFirstOrderLastEnumeratedSubdirectoryFirst) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  fs->add_file("/r/a.txt");
  fs->add_dir("/r/Alpha");
  fs->add_file("/r/Alpha/x.txt");
  fs->add_dir("/r/Alpha/Beta");
  fs->add_file("/r/Alpha/Beta/b.txt");
  fs->add_dir("/r/Alpha/Gamma");
  fs->add_file("/r/Alpha/Gamma/g.txt");
  EXPECT_EQ(walk_all(fs, "/r"), (std::vector<std::string>{"D", "F:/r/a.txt", "D", "F:/r/Alpha/x.txt", "D",
                                                          "F:/r/Alpha/Gamma/g.txt", "D", "F:/r/Alpha/Beta/b.txt"}));
  auto plan = scan::count_directories_parallel(fs, allow_all(), "/r", 3);
  EXPECT_EQ(plan, (scan::DirectoryProgressPlan{4, true}));
}

// These entries give no event of any kind, not even an incomplete range, so the count stays
// complete. The bind mount keeps device 1, so a comparison of device numbers could not find it;
// its mount_root flag is what shuts it out.
TEST(SubtreeWalk, LinksSpecialFilesAndMountsAreNeitherAdmittedNorEntered) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  fs->add_file("/r/keep.txt");
  fs->add_special("/r/link", EntryKind::Symlink);
  fs->add_special("/r/fifo", EntryKind::Other);
  fs->add_dir("/r/other-mount", /*device=*/2);
  fs->add_file("/r/other-mount/hidden.txt");
  fs->add_dir("/r/bind-mount", /*device=*/1, /*mount_root=*/true);  // the same disk mounted again
  fs->add_file("/r/bind-mount/again.txt");
  fs->add_dir("/r/sub");
  EXPECT_EQ(walk_all(fs, "/r"), (std::vector<std::string>{"D", "F:/r/keep.txt", "D"}));
  // The count agrees: the root and "sub", not the mounts.
  EXPECT_EQ(scan::count_directories_parallel(fs, allow_all(), "/r", 2), (scan::DirectoryProgressPlan{2, true}));
}

// A btrfs subvolume reports a device of its own without being a mount: it is walked.
TEST(SubtreeWalk, AFolderOnAnotherDeviceThatIsNoMountIsWalked) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  // The device changes from the root's to 3, but mount_root is false and that decides. Both
  // Projects and the nested "old" are entered, which makes three D events and a count of 3.
  fs->add_dir("/r/Projects", /*device=*/3, /*mount_root=*/false);
  fs->add_file("/r/Projects/plan.txt");
  fs->add_dir("/r/Projects/old", /*device=*/3, /*mount_root=*/false);
  EXPECT_EQ(walk_all(fs, "/r"), (std::vector<std::string>{"D", "D", "F:/r/Projects/plan.txt", "D"}));
  EXPECT_EQ(scan::count_directories_parallel(fs, allow_all(), "/r", 2), (scan::DirectoryProgressPlan{3, true}));
}

TEST(SubtreeWalk, UnreadablePlacesBecomeRangesAndTheWalkGoesOn) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  fs->add_dir("/r/locked");
  fs->add_file("/r/locked/secret.txt");
  fs->add_dir("/r/flaky");
  fs->add_file("/r/flaky/one.txt");
  fs->add_file("/r/flaky/two.txt");
  fs->add_dir("/r/gone");
  fs->add_file("/r/z.txt");
  fs->refuse_open("/r/locked", EACCES);
  // Fails at the second entry on every call: one range, then the folder ends.
  fs->fail_entry("/r/flaky", {1, EIO, true});
  fs->vanish("/r/gone");
  auto events = walk_all(fs, "/r");
  // A folder's D comes before it is opened, so /r/locked gives its D and then a read_dir range
  // with errno 13. /r/gone fails earlier, when its entry is examined during the listing of /r, so
  // it gets a range without an errno and no D. /r/flaky gives one.txt, then a single range with
  // errno 5, and two.txt is not reached.
  EXPECT_EQ(events, (std::vector<std::string>{"D", "I:reparse_probe:SCAN_IO_UNAVAILABLE:/r/gone", "F:/r/z.txt", "D",
                                              "F:/r/flaky/one.txt", "I:read_entry:SCAN_IO_UNAVAILABLE:/r/flaky:5",
                                              "D", "I:read_dir:SCAN_ACCESS_DENIED:/r/locked:13"}));
  auto plan = scan::count_directories_parallel(fs, allow_all(), "/r", 4);
  EXPECT_FALSE(plan.complete);
  // The root, locked and flaky are counted although the last two fail; gone is not, because its
  // entry could not be examined.
  EXPECT_EQ(plan.total_dirs, 3u);
}

TEST(SubtreeWalk, FilterDecidesAndUnavailableRulesAreRanges) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  fs->add_dir("/r/skip");
  fs->add_file("/r/skip/inside.txt");
  fs->add_dir("/r/broken");
  fs->add_file("/r/ignored.log");
  fs->add_file("/r/kept.txt");
  scan::WalkFilter f = [](std::string_view p, scanner::gitignore::IsDir) {
    utils::path_utils::ScanPathDecision d;
    if (p == "/r/skip" || p == "/r/ignored.log") d.allowed = false;
    if (p == "/r/broken") {
      d.allowed = false;
      d.evaluation_error = true;
    }
    return d;
  };
  // The second D is /r/skip: an excluded folder is reported as visited at once but not entered, so
  // inside.txt does not show. The excluded file leaves no trace, while a rule that could not be
  // evaluated becomes a range, so the gap stays known.
  EXPECT_EQ(walk_all(fs, "/r", f), (std::vector<std::string>{"D", "D", "I:filter:GITIGNORE_UNAVAILABLE:/r/broken",
                                                              "F:/r/kept.txt"}));
  auto plan = scan::count_directories_parallel(fs, f, "/r", 1);
  // Here /r/broken counts as a folder next to the root and skip, though the walk reports it as a
  // range and not with a D. The failed rule clears the complete flag.
  EXPECT_EQ(plan, (scan::DirectoryProgressPlan{3, false}));
}

TEST(SubtreeWalk, NamesThatAreNotUtf8AreSkippedAndCounted) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/r");
  fs->add_file(std::string("/r/bad\xff.txt"));
  fs->add_file(std::string("/r/bad\xfe.txt"));
  fs->add_file("/r/good.txt");
  // Both names fold into one count that comes after the folder's files, so the bad bytes reach no
  // event.
  EXPECT_EQ(walk_all(fs, "/r"), (std::vector<std::string>{"D", "F:/r/good.txt", "N:2"}));
}

TEST(SubtreeWalk, EmptyAndUnopenableRoots) {
  auto fs = std::make_shared<FakeFileSystem>();
  fs->add_dir("/empty");
  EXPECT_EQ(walk_all(fs, "/empty"), (std::vector<std::string>{"D"}));
  EXPECT_EQ(scan::count_directories_parallel(fs, allow_all(), "/empty", 8), (scan::DirectoryProgressPlan{1, true}));
  // The root is reported as visited before it is opened. A missing one therefore still gives a D,
  // then a range with errno 2, and the count says one folder but incomplete.
  EXPECT_EQ(walk_all(fs, "/missing"), (std::vector<std::string>{"D", "I:read_dir:SCAN_PATH_UNAVAILABLE:/missing:2"}));
  EXPECT_EQ(scan::count_directories_parallel(fs, allow_all(), "/missing", 2), (scan::DirectoryProgressPlan{1, false}));
}

// Zero falls back to 4 workers, small numbers are kept, and large ones are cut down: 16 gives 8.
TEST(SubtreeWalk, CountingWorkers) {
  EXPECT_EQ(scan::counting_workers(0), 4u);
  EXPECT_EQ(scan::counting_workers(1), 1u);
  EXPECT_EQ(scan::counting_workers(16), 8u);
}

class RealTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx-walk-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    // The temporary folder may itself be reached through a link. Resolving it here matters because
    // read_identity refuses links on the way, and its final_path is compared with paths built from
    // dir.
    dir = fs::canonical(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(RealTree, LinuxEnumerationSkipsLinksFifosAndSockets) {
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "sub" / "b.txt") << "b";
  fs::create_symlink(dir / "a.txt", dir / "file-link");
  fs::create_directory_symlink(dir / "sub", dir / "dir-link");
  // This link leads back to the root, so a walk that followed links would meet the same files
  // again below sub/loop.
  fs::create_directory_symlink(dir, dir / "sub" / "loop");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir / "sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto events = walk_all(platform::linux_file_system(), dir.string());
  ::close(s);
  // A real directory lists its entries in no fixed order, so the events are sorted and the test
  // leaves order out.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"D", "D", "F:" + (dir / "a.txt").string(),
                                              "F:" + (dir / "sub" / "b.txt").string()}));
  auto plan = scan::count_directories_parallel(platform::linux_file_system(), allow_all(), dir.string(), 2);
  EXPECT_EQ(plan, (scan::DirectoryProgressPlan{2, true}));
}

// Folders the link count shows to hold no folder are counted without being listed: the count is
// that of every folder, whether it holds none, one or several, and an excluded one is not entered.
TEST_F(RealTree, TheCountFindsEveryFolderItDoesNotList) {
  for (const char* d : {"leaf", "one/only", "deep/x/y/z", "many/s0", "many/s1", "skip/in/more"}) {
    fs::create_directories(dir / d);
    std::ofstream(dir / d / "f.txt") << "x";
  }
  std::ofstream(dir / "one" / "beside.txt") << "x";
  auto linux_fs = platform::linux_file_system();
  auto listing = linux_fs->open_directory(dir.string());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::DirectoryListing>>(listing));
  // On many Unix file systems a folder's link count is two plus its subfolders; plain files add
  // nothing, so "one", with a folder and a file, gives 1. The value is optional, as some file
  // systems do not keep such a count, and it is compared only where it is present.
  for (auto [name, subdirs] : std::vector<std::pair<std::string, uint64_t>>{{"leaf", 0}, {"one", 1}, {"many", 2}}) {
    auto st = std::get<std::unique_ptr<platform::DirectoryListing>>(listing)->stat_entry(name);
    ASSERT_TRUE(std::holds_alternative<platform::EntryStat>(st));
    if (auto n = std::get<platform::EntryStat>(st).subdirectories) {
      EXPECT_EQ(*n, subdirs) << name;
    }
  }
  // The root, "sub", the 10 folders above and "skip", not what is under it.
  const std::string skip = (dir / "skip").string();
  scan::WalkFilter f = [skip](std::string_view p, scanner::gitignore::IsDir) {
    utils::path_utils::ScanPathDecision d;
    d.allowed = p != skip;
    return d;
  };
  // One worker and three must reach the same total, so the result cannot depend on how the folders
  // are shared out.
  for (unsigned workers : {1u, 3u})
    EXPECT_EQ(scan::count_directories_parallel(linux_fs, f, dir.string(), workers),
              (scan::DirectoryProgressPlan{13, true}))
        << workers;
}

// The system says which folder is a mount's root: a drive and the same disk mounted again are
// not entered, a plain folder is.
TEST_F(RealTree, MountsAreToldByTheSystemAndNotEntered) {
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "again");
  std::ofstream(dir / "sub" / "b.txt") << "x";
  // Mounting needs privileges that many environments lack, so the test is skipped there instead of
  // failing.
  if (::mount("vx-walk", (dir / "drive").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  std::ofstream(dir / "drive" / "on-drive.txt") << "x";
  // The bind mount can fail although the tmpfs worked. The result is kept because the expected
  // mount_root of "again" and the expected number of D events both depend on it.
  const bool bound = ::mount((dir / "sub").c_str(), (dir / "again").c_str(), nullptr, MS_BIND, nullptr) == 0;
  auto linux_fs = platform::linux_file_system();
  auto listing = linux_fs->open_directory(dir.string());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::DirectoryListing>>(listing));
  auto& l = *std::get<std::unique_ptr<platform::DirectoryListing>>(listing);
  const std::vector<std::pair<std::string, bool>> roots{{"sub", false}, {"drive", true}, {"again", bound}};
  for (const auto& [name, root] : roots) {
    auto st = l.stat_entry(name);
    ASSERT_TRUE(std::holds_alternative<platform::EntryStat>(st));
    EXPECT_EQ(std::get<platform::EntryStat>(st).mount_root, std::optional<bool>(root)) << name;
  }
  auto events = walk_all(linux_fs, dir.string());
  // Unmounted before the last comparison and before TearDown, since a folder in use as a mount
  // point cannot be removed.
  if (bound) ::umount((dir / "again").c_str());
  ::umount((dir / "drive").c_str());
  std::vector<std::string> want{"D", "D", "F:" + (dir / "sub" / "b.txt").string()};
  if (!bound) want.insert(want.begin(), "D");  // a plain empty folder then
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, want);
}

// On btrfs a subvolume has a device of its own inside one mount: it is walked and counted.
TEST_F(RealTree, ABtrfsSubvolumeIsWalked) {
  vx_test::BtrfsVolume vol(dir);
  if (!vol.skip.empty()) GTEST_SKIP() << vol.skip;
  const fs::path root = vol.mount() / "home";
  fs::create_directories(root);
  ASSERT_TRUE(vol.subvolume(root / "Projects"));
  std::ofstream(root / "Projects" / "plan.txt") << "x";
  std::ofstream(root / "notes.txt") << "x";
  struct stat a {}, b {};
  ASSERT_EQ(::stat(root.c_str(), &a), 0);
  ASSERT_EQ(::stat((root / "Projects").c_str(), &b), 0);
  // Asserted before the walk: with equal device numbers the rest would pass without having met the
  // case at all.
  ASSERT_NE(a.st_dev, b.st_dev) << "a subvolume is a device of its own";
  auto linux_fs = platform::linux_file_system();
  auto events = walk_all(linux_fs, root.string());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"D", "D", "F:" + (root / "Projects" / "plan.txt").string(),
                                              "F:" + (root / "notes.txt").string()}));
  EXPECT_EQ(scan::count_directories_parallel(linux_fs, allow_all(), root.string(), 2),
            (scan::DirectoryProgressPlan{2, true}));
}

TEST_F(RealTree, IdentityRefusesLinksOnTheWayAndWrongKinds) {
  std::ofstream(dir / "sub" / "f.txt") << "x";
  fs::create_directory_symlink(dir / "sub", dir / "via");
  auto linux_fs = platform::linux_file_system();
  auto ok = linux_fs->read_identity((dir / "sub" / "f.txt").string(), false);
  ASSERT_TRUE(std::holds_alternative<platform::FileIdentity>(ok));
  const auto& id = std::get<platform::FileIdentity>(ok);
  EXPECT_EQ(id.final_path, (dir / "sub" / "f.txt").string());
  struct stat st;
  ASSERT_EQ(::stat((dir / "sub" / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(id.inode, st.st_ino);
  EXPECT_EQ(id.device, st.st_dev);
  // The four refusals are a file reached through a linked folder, the link itself, a folder asked
  // for as a file, and a file asked for as a folder. They share one message, whereas a path that
  // does not exist keeps its ENOENT, so a caller can tell absence from the wrong kind of entry.
  for (auto [path, is_dir] : std::vector<std::pair<fs::path, bool>>{
           {dir / "via" / "f.txt", false}, {dir / "via", true}, {dir / "sub", false}, {dir / "sub" / "f.txt", true}}) {
    auto r = linux_fs->read_identity(path.string(), is_dir);
    ASSERT_TRUE(std::holds_alternative<platform::OsError>(r)) << path;
    EXPECT_EQ(std::get<platform::OsError>(r).message, "unsupported directory entry") << path;
  }
  auto missing = linux_fs->read_identity((dir / "nope").string(), false);
  ASSERT_TRUE(std::holds_alternative<platform::OsError>(missing));
  EXPECT_EQ(std::get<platform::OsError>(missing).code, ENOENT);
}

}  // namespace
}  // namespace scanwalk_test

#include "scanner/parsers/comment_extractor.h"

namespace scanwalk_test {
namespace {
// The lookup is case-sensitive: "js" gives CLike but "JS" gives None, so an extension has to be in
// lower case before it gets here. Extensions such as txt, md and toml give None as well.
TEST(CommentStyle, ExtensionTable) {
  using tessaro_lib::scanner::comment_extractor::CommentStyle;
  using tessaro_lib::scanner::comment_extractor::comment_style_for_extension;
  struct Case {
    const char* ext;
    CommentStyle style;
  } cases[] = {{"js", CommentStyle::CLike},  {"JS", CommentStyle::None},   {"swift", CommentStyle::CLike},
               {"yml", CommentStyle::Hash},  {"yaml", CommentStyle::Hash}, {"r", CommentStyle::Hash},
               {"rb", CommentStyle::Ruby},   {"htm", CommentStyle::Markup}, {"html", CommentStyle::Markup},
               {"sql", CommentStyle::Sql},   {"txt", CommentStyle::None},  {"md", CommentStyle::None},
               {"toml", CommentStyle::None}};
  for (const auto& c : cases) EXPECT_EQ(comment_style_for_extension(c.ext), c.style) << c.ext;
}
}  // namespace
}  // namespace scanwalk_test
