// The freedesktop Trash (under a test XDG_DATA_HOME) and the shortcut bytes, parsed back.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "commands/duplicate_cmds.h"
#include "fixture.h"
#include "platform/shell_link.h"
#include "platform/trash.h"

namespace duptest {
namespace {

namespace platform = tessaro_lib::platform;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  const fs::path vol = dir / "vol";
  fs::create_directories(vol);
  if (::mount("none", vol.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a volume here";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{vol};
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

TEST(TrashInfo, PathEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b.txt", "/a/b.txt"}, {"/a b", "/a%20b"}, {"/x%y", "/x%25y"}, {"/\xE6\x96\x87", "/%E6%96%87"},
               {"/a~_-.z", "/a~_-.z"}};
  for (const auto& c : cases) EXPECT_EQ(tessaro_lib::platform::trash_info_path_escape(c.in), c.out) << c.in;
}

// ---- [MS-SHLLINK] read back ----

std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8));
}
std::u16string utf16_at(const std::string& b, std::size_t at, std::size_t n = std::string::npos) {
  std::u16string s;
  for (std::size_t i = 0; n == std::string::npos ? u16(b, at + 2 * i) != 0 : i < n; ++i) s += u16(b, at + 2 * i);
  return s;
}

struct ParsedLink {
  std::uint32_t flags = 0, attributes = 0, size = 0;
  std::uint64_t write_time = 0;
  std::string ansi_base;
  std::u16string base, relative, working;
};

ParsedLink parse(const std::string& b) {
  ParsedLink p;
  EXPECT_EQ(u32(b, 0), 0x4Cu);
  EXPECT_EQ(b.substr(4, 16), std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16));
  p.flags = u32(b, 20);
  p.attributes = u32(b, 24);
  p.write_time = u32(b, 44) | (std::uint64_t{u32(b, 48)} << 32);
  p.size = u32(b, 52);
  std::size_t at = 76;
  const std::size_t info = at, info_size = u32(b, info);
  EXPECT_GE(u32(b, info + 4), 0x24u);
  EXPECT_EQ(u32(b, info + 8) & 1u, 1u);
  const std::size_t vol = info + u32(b, info + 12);
  EXPECT_EQ(u32(b, vol + 4), 3u) << "a fixed drive";
  p.ansi_base = std::string(b.c_str() + info + u32(b, info + 16));
  p.base = utf16_at(b, info + u32(b, info + 28));
  at = info + info_size;
  const std::size_t rel_n = u16(b, at);
  p.relative = utf16_at(b, at + 2, rel_n);
  at += 2 + 2 * rel_n;
  const std::size_t wd_n = u16(b, at);
  p.working = utf16_at(b, at + 2, wd_n);
  at += 2 + 2 * wd_n;
  EXPECT_EQ(u32(b, at), 0u) << "terminal block";
  EXPECT_EQ(at + 4, b.size());
  return p;
}

TEST(ShellLink, BytesParseBackToTheTarget) {
  platform::ShellLinkTarget t;
  t.path = "/home/u/\xE6\x96\x87/report.pdf";  // 文
  t.size = 0x1'0000'0010ull;
  t.modified = 1'700'000'000;
  auto p = parse(platform::shell_link_bytes(t, "/home/u/other/report.pdf.lnk"));
  EXPECT_EQ(p.flags, platform::kLinkHasLinkInfo | platform::kLinkHasRelativePath | platform::kLinkHasWorkingDir |
                         platform::kLinkIsUnicode);
  EXPECT_EQ(p.attributes, 0x20u);
  EXPECT_EQ(p.size, 0x10u) << "the low 32 bits";
  EXPECT_EQ(p.write_time, (1'700'000'000ull + 11644473600ull) * 10000000ull);
  EXPECT_EQ(p.ansi_base, "/home/u/?/report.pdf");
  EXPECT_EQ(p.base, u"/home/u/\u6587/report.pdf");
  EXPECT_EQ(p.relative, u"../\u6587/report.pdf");
  EXPECT_EQ(p.working, u"/home/u/\u6587");
  EXPECT_EQ(parse(platform::shell_link_bytes(t, "/home/u/\xE6\x96\x87/copy.pdf.lnk")).relative, u"./report.pdf");
}

TEST_F(DupTest, ReplacementShortcutBesideTheDeletedPath) {
  add_file("kept.bin", "keep");
  std::ofstream(path_of("gone.bin.lnk")) << "an older shortcut";
  namespace fc = tessaro_lib::commands::duplicate_cmds;
  ASSERT_TRUE(fc::create_shell_link(path_of("gone.bin"), path_of("kept.bin")).ok());
  auto p = parse(read_all(path_of("gone.bin.lnk")));
  EXPECT_EQ(p.ansi_base, path_of("kept.bin"));
  EXPECT_EQ(p.size, 4u);
  EXPECT_EQ(fs::read_symlink(path_of("gone.bin")), path_of("kept.bin"));
  auto missing = fc::create_shell_link(path_of("x.bin"), path_of("nowhere.bin"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("prepare link from target", 0), 0u);
  EXPECT_FALSE(fs::exists(path_of("x.bin.lnk")));
}

}  // namespace
}  // namespace duptest
