// The freedesktop Trash (under a test XDG_DATA_HOME) and the shortcut bytes, parsed back.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include "commands/duplicate_cmds.h"
#include "fixture.h"
#include "platform/trash.h"
#include "tests/fixtures/btrfs_volume.h"

namespace duptest {
namespace {

namespace platform = tessaro_lib::platform;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small tmpfs of its own at `dir`, a volume apart from the test's home; unmounted at the end.
struct TmpfsVolume {
  TmpfsVolume(fs::path at, const char* options) : dir(std::move(at)) {
    fs::create_directories(dir);
    mounted = ::mount("none", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~TmpfsVolume() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  fs::path dir;
  bool mounted = false;
};

TEST_F(DupTest, HomeTrashTakesFilesByRenameWithUniqueNames) {
  auto trash = platform::make_linux_trash();
  const fs::path home = dir / "xdg" / "Trash";
  for (int i = 0; i < 2; ++i) {
    std::ofstream(path_of("a b%.txt")) << "content " << i;
    auto r = trash->move_to_trash(path_of("a b%.txt"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(path_of("a b%.txt")));
    EXPECT_EQ(*r, (home / "files" / (i == 0 ? "a b%.txt" : "a b%.txt.2")).string());
    EXPECT_EQ(read_all(*r), "content " + std::to_string(i));
  }
  const std::string info = read_all(home / "info" / "a b%.txt.2.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + platform::trash_info_path_escape(path_of("a b%.txt")) + "\nDeletionDate=", 0), 0u)
      << info;
  EXPECT_NE(info.find("%20b%25.txt"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto missing = trash->move_to_trash(path_of("never-there"));
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(home / "info" / "never-there.trashinfo"));
  EXPECT_FALSE(trash->move_to_trash("relative/path").ok());
}

TEST_F(DupTest, TrashTakesALinkAsALink) {
  add_file("target.txt", "t");
  fs::create_symlink(path_of("target.txt"), path_of("link.txt"));
  auto r = platform::make_linux_trash()->move_to_trash(path_of("link.txt"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_symlink(*r));
  EXPECT_TRUE(fs::exists(path_of("target.txt")));
}

TEST_F(DupTest, AnotherVolumeUsesTheTrashAtItsTop) {
  const TmpfsVolume volume(dir / "vol", "size=1m");
  if (!volume.mounted) GTEST_SKIP() << "cannot mount a volume here";
  const fs::path& vol = volume.dir;
  const std::string uid = std::to_string(::getuid());
  auto trash = platform::make_linux_trash();
  fs::create_directories(vol / "sub");
  std::ofstream(vol / "sub" / "x.txt") << "x";
  auto r = trash->move_to_trash((vol / "sub" / "x.txt").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (vol / (".Trash-" + uid) / "files" / "x.txt").string());
  EXPECT_NE(read_all(vol / (".Trash-" + uid) / "info" / "x.txt.trashinfo").find("\nPath=sub/x.txt\n"), std::string::npos)
      << "relative to the volume's top";
  // A shared .Trash counts only when it is sticky.
  fs::create_directories(vol / ".Trash");
  std::ofstream(vol / "y.txt") << "y";
  ASSERT_TRUE(trash->move_to_trash((vol / "y.txt").string()).ok());
  EXPECT_TRUE(fs::exists(vol / (".Trash-" + uid) / "files" / "y.txt"));
  ::chmod((vol / ".Trash").c_str(), 01777);
  std::ofstream(vol / "z.txt") << "z";
  auto z = trash->move_to_trash((vol / "z.txt").string());
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(*z, (vol / ".Trash" / uid / "files" / "z.txt").string());
}

// A folder of the home's own file system shown elsewhere by a bind mount (a shared folder bound
// into the home, say): its device is the home trash's, yet a rename cannot leave the mount.
TEST_F(DupTest, ABindMountOfTheHomesFileSystemUsesTheTrashAtItsTop) {
  const fs::path src = dir / "shared-src", bound = dir / "Shared";
  fs::create_directories(src / "sub");
  fs::create_directories(bound);
  if (::mount(src.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind-mount here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  const std::string uid = std::to_string(::getuid());
  auto trash = platform::make_linux_trash();
  std::ofstream(bound / "sub" / "x.txt") << "x";
  auto r = trash->move_to_trash((bound / "sub" / "x.txt").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (bound / (".Trash-" + uid) / "files" / "x.txt").string());
  EXPECT_FALSE(fs::exists(bound / "sub" / "x.txt"));

  // Read-only, the delete fails and says why; the file stays.
  std::ofstream(bound / "y.txt") << "y";
  ASSERT_EQ(::mount(nullptr, bound.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto ro = trash->move_to_trash((bound / "y.txt").string());
  ASSERT_FALSE(ro.ok());
  EXPECT_NE(ro.error().find("Read-only file system"), std::string::npos) << ro.error();
  EXPECT_TRUE(fs::exists(bound / "y.txt"));
}

// A trash folder someone else made for us on a shared drive is not used: the shared .Trash's folder
// of ours gives way to .Trash-$uid, and a .Trash-$uid of another user fails the delete.
TEST_F(DupTest, ATrashFolderOfAnotherUserIsNotUsed) {
  const TmpfsVolume volume(dir / "vol", "size=1m,mode=1777");
  if (!volume.mounted) GTEST_SKIP() << "cannot mount a volume here";
  const fs::path& vol = volume.dir;
  const std::string uid = std::to_string(::geteuid());
  auto planted = [](const fs::path& p) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
  };
  fs::create_directories(vol / ".Trash");
  ::chmod((vol / ".Trash").c_str(), 01777);
  planted(vol / ".Trash" / uid);
  auto trash = platform::make_linux_trash();
  std::ofstream(vol / "a.txt") << "a";
  auto a = trash->move_to_trash((vol / "a.txt").string());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (vol / (".Trash-" + uid) / "files" / "a.txt").string());
  EXPECT_TRUE(fs::is_empty(vol / ".Trash" / uid));
  fs::remove_all(vol / (".Trash-" + uid));
  planted(vol / (".Trash-" + uid));
  std::ofstream(vol / "b.txt") << "b";
  auto b = trash->move_to_trash((vol / "b.txt").string());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "not our trash: " + (vol / (".Trash-" + uid)).string() + " belongs to uid 65534");
  EXPECT_TRUE(fs::exists(vol / "b.txt"));
  EXPECT_TRUE(fs::is_empty(vol / (".Trash-" + uid)));
}

// On btrfs: a file in a subvolume goes to the trash at the subvolume's top; a rename to the
// mount's top would cross into another subvolume, which the system refuses.
TEST_F(DupTest, AFileInABtrfsSubvolumeGoesToTheSubvolumesTrash) {
  vx_test::BtrfsVolume vol(dir);
  if (!vol.skip.empty()) GTEST_SKIP() << vol.skip;
  const fs::path sub = vol.mount() / "Projects";
  ASSERT_TRUE(vol.subvolume(sub));
  std::ofstream(sub / "plan.txt") << "p";
  std::ofstream(vol.mount() / "top.txt") << "t";
  const std::string uid = std::to_string(::getuid());
  auto trash = platform::make_linux_trash();
  auto r = trash->move_to_trash((sub / "plan.txt").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (sub / (".Trash-" + uid) / "files" / "plan.txt").string());
  EXPECT_NE(read_all(sub / (".Trash-" + uid) / "info" / "plan.txt.trashinfo").find("\nPath=plan.txt\n"),
            std::string::npos);
  auto t = trash->move_to_trash((vol.mount() / "top.txt").string());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, (vol.mount() / (".Trash-" + uid) / "files" / "top.txt").string());
}

// Inside a mount, a btrfs subvolume is a device of its own that no rename leaves: its top holds
// the trash of its files.
TEST(TrashTop, TheHighestFolderOnTheItemsDeviceUpToItsMount) {
  const std::map<std::string, uint64_t> devices = {
      {"/", 1}, {"/home", 2}, {"/home/u", 2}, {"/home/u/Projects", 3}, {"/home/u/Projects/app", 3}};
  auto device_of = [&](const std::string& p) -> std::optional<uint64_t> {
    auto it = devices.find(p);
    return it == devices.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  };
  struct Case {
    const char* item;
    uint64_t device;
    const char* mount;
    const char* top;
  } cases[] = {
      {"/home/u/notes.txt", 2, "/home", "/home"},
      {"/home/u/Projects/app/main.c", 3, "/home", "/home/u/Projects"},
      {"/home/u/Projects/plan.txt", 3, "/home", "/home/u/Projects"},
      {"/home/u/Projects/app/main.c", 3, "/home/u/Projects", "/home/u/Projects"},  // itself mounted there
      {"/home/u/locked/x/y.txt", 2, "/home", "/home"},  // a folder above that cannot be read: the mount's top
      {"/etc/x.conf", 1, "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::trash_top_dir(c.item, c.device, c.mount, device_of), c.top) << c.item;
}

TEST(TrashInfo, PathEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b.txt", "/a/b.txt"}, {"/a b", "/a%20b"}, {"/x%y", "/x%25y"}, {"/\xE6\x96\x87", "/%E6%96%87"},
               {"/a~_-.z", "/a~_-.z"}};
  for (const auto& c : cases) EXPECT_EQ(tessaro_lib::platform::trash_info_path_escape(c.in), c.out) << c.in;
}

TEST_F(DupTest, ReplacementShortcutIsALinkInTheDeletedFilesPlace) {
  add_file("kept.bin", "keep");
  namespace fc = tessaro_lib::commands::duplicate_cmds;
  ASSERT_TRUE(fc::create_shell_link(path_of("gone.bin"), path_of("kept.bin")).ok());
  EXPECT_EQ(fs::read_symlink(path_of("gone.bin")), path_of("kept.bin"));
  EXPECT_FALSE(fs::exists(path_of("gone.bin.lnk"))) << "no Windows shortcut file beside it";
  auto missing = fc::create_shell_link(path_of("x.bin"), path_of("nowhere.bin"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("prepare link from target", 0), 0u);
  EXPECT_FALSE(fs::is_symlink(path_of("x.bin")));
  // A file that came back to the path meanwhile is not replaced.
  add_file("back.bin", "back");
  auto taken = fc::create_shell_link(path_of("back.bin"), path_of("kept.bin"));
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(read_all(path_of("back.bin")), "back");
}

}  // namespace
}  // namespace duptest
