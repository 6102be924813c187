/*
 * Checks which edits of a meta file change its checksum, and how long a directory's watcher thread
 * and callbacks live. The first test calls the checksum function directly. The second goes through
 * watch handles: it counts threads by name under /proc and waits on atomic counters raised by the
 * callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/tests/reader_test_util.h"
#include "lumbra/tests/test_util.h"

namespace lumbra {
namespace {

using lumbra::testing::eventually;
using lumbra::testing::TempDir;
using lumbra::testing::write_file;

// Linux keeps 15 bytes of a thread name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // The 15-byte cut turns the watcher's name into "thread-lumbra-m", so another thread with that
    // prefix counts too. If a thread ends before its file is read, comm stays empty and does not
    // match.
    n += comm == name.substr(0, 15);
  }
  return n;
}

TEST(MetaWatch, ChecksumIgnoresLineTerminatorsAndRefusesBadFiles) {
  TempDir dir;
  const auto p = dir.path() / "meta.json";
  auto sum = [&](const std::string& text) {
    write_file(p, text);
    return meta_file_checksum(p);
  };
  const uint32_t base = sum("{\n  \"a\": 1\n}\n").value();
  // The last variant joins three lines into one, so the checksum covers the text of the lines and
  // not where they break.
  for (const std::string same : {"{\r\n  \"a\": 1\r\n}\r\n", "{\n  \"a\": 1\n}", "{  \"a\": 1}\n"})
    EXPECT_EQ(sum(same).value(), base) << same;
  EXPECT_NE(sum("{\n  \"a\": 2\n}\n").value(), base);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, and such a file yields an error instead of
  // a checksum.
  EXPECT_FALSE(sum("{\n\xff\xfe\n}\n").ok());

  lumbra::testing::LogCapture logs("lumbra::directory::mmap_directory::file_watcher");
  std::filesystem::remove(p);
  EXPECT_FALSE(meta_file_checksum(p).ok());
  EXPECT_TRUE(logs.any_starting_with(log::Level::Warn, "Failed to open meta file \"" + p.string() + "\": "));
}

TEST(MetaWatch, OneWatcherThreadPerDirectoryAndCallbacksFollowTheirHandles) {
  TempDir dir;
  write_file(dir.path() / "meta.json", "{}\n");
  const std::string kWatcher = "thread-lumbra-meta-file-watcher";
  std::optional<MmapDirectory> d(MmapDirectory::open(dir.path()).value());
  const int before = threads_named(kWatcher);
  std::atomic<int> first{0}, second{0}, dropped{0};
  auto h1 = d->watch([&] { ++first; }).value();
  // The first poll reports the existing file.
  ASSERT_TRUE(eventually([&] { return first.load() == 1; }));
  const int with_one = threads_named(kWatcher);
  EXPECT_GE(with_one, 1);
  auto h2 = d->watch([&] { ++second; }).value();
  auto h3 = d->watch([&] { ++dropped; }).value();
  EXPECT_LE(threads_named(kWatcher), with_one);
  // Unchanged content, also rewritten with other line endings, reports nothing.
  write_file(dir.path() / "meta.json", "{}\r\n");
  // That nothing happens cannot be polled for, hence a fixed wait. It also shows that h2,
  // registered after the first report, gets none for the existing content.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);

  h3.reset();
  write_file(dir.path() / "meta.json", "{\"x\": 1}\n");
  // first reaches 2 with the initial report plus this change; second has seen only this change.
  EXPECT_TRUE(eventually([&] { return first.load() == 2 && second.load() == 1; }));
  EXPECT_EQ(dropped.load(), 0);

  // The watcher ends with its directory.
  h1.reset();
  h2.reset();
  d.reset();
  EXPECT_TRUE(eventually([&] { return threads_named(kWatcher) <= before; }));
}

}  // namespace
}  // namespace lumbra
