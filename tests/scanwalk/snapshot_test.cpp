// The physical snapshot tells a file rewritten in place, or replaced by rename, from the one that
// was admitted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "scanner/physical_admission.h"

namespace scanwalk_test {
namespace {

namespace pa = physical_admission;

// Takes a snapshot of a file through an open descriptor, then asks verify_unchanged whether the
// path still leads to the same file in the same state. The fixture gives each test a fresh
// five-byte Report.TXT in a folder named by process id. Tests set the modification time after
// writing, since a write would move it. The two change tests keep their descriptor open
// throughout, so the inode number of a replaced file cannot be given to the new one.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vx-snap-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "Report.TXT").string();
    std::ofstream(path) << "hello";
  }
  void TearDown() override { fs::remove_all(dir); }
  void set_mtime(const std::string& p, time_t sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  pa::PhysicalSnapshot take(const std::string& p) {
    int fd = ::open(p.c_str(), O_PATH);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so fit
    // only void functions.
    EXPECT_GE(fd, 0);
    auto s = pa::snapshot_file(p, fd);
    ::close(fd);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : pa::PhysicalSnapshot{};
  }
  fs::path dir;
  std::string path;
};

TEST_F(Snapshot, FieldsComeFromTheHandle) {
  set_mtime(path, 1700000000, 500);
  auto s = take(path);
  EXPECT_EQ(s.extension, "txt");
  EXPECT_EQ(s.size, 5u);
  EXPECT_EQ(s.modified_at, 1700000000);
  // FILETIME counts units of 100 ns from 1601, so the 500 ns set above add 5 units to the shifted
  // seconds.
  EXPECT_EQ(s.modified_filetime, (1700000000ull + 11644473600ull) * 10000000ull + 5);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(s.file_index, st.st_ino);
  EXPECT_EQ(s.volume_serial_number, st.st_dev);
  EXPECT_EQ(pa::snapshot_extension("/x/report.txt"), s.extension);
  EXPECT_EQ(pa::snapshot_extension("/a/.bashrc"), "");
  EXPECT_EQ(pa::snapshot_extension("/a/b.tar.GZ"), "gz");
}

TEST_F(Snapshot, RewriteWithinTheSameSecondIsAChange) {
  set_mtime(path, 1700000000, 100);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto before = pa::snapshot_file(path, fd);
  ASSERT_TRUE(before.ok());
  auto same = pa::verify_unchanged(fd, path, *before);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(*same);
  std::ofstream(path) << "HELLO";
  // Inode, size and second are what they were; only the fraction moves, from 100 to 900 ns, which
  // is 1 against 9 FILETIME units.
  set_mtime(path, 1700000000, 900);
  auto after = pa::verify_unchanged(fd, path, *before);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
  ::close(fd);
}

TEST_F(Snapshot, ReplacementByRenameIsAChangeEvenWithCopiedTimes) {
  set_mtime(path, 1700000000, 0);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto before = pa::snapshot_file(path, fd);
  ASSERT_TRUE(before.ok());
  const std::string tmp = (dir / "new.tmp").string();
  std::ofstream(tmp) << "hello";
  set_mtime(tmp, 1700000000, 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  // The descriptor still shows the old file with its old size and time, so the change can be seen
  // only by looking the path up again.
  auto r = pa::verify_unchanged(fd, path, *before);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A path that no longer resolves is an error, not a plain false.
  auto gone = pa::verify_unchanged(fd, path, *before);
  EXPECT_FALSE(gone.ok());
  ::close(fd);
}

TEST_F(Snapshot, TimeBefore1970IsRefused) {
  set_mtime(path, -10, 0);
  int fd = ::open(path.c_str(), O_PATH);
  auto s = pa::snapshot_file(path, fd);
  ::close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "PHYSICAL_ADMISSION_MODIFIED_TIME_INVALID");
}

}  // namespace
}  // namespace scanwalk_test
