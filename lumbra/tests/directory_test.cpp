/*
 * Tests the directory layer on real files in temporary directories: the footer put after each
 * managed body, the list in .managed.json that garbage collection works from, and the mapping
 * cache, locks, file syncs and change watch beneath. A managed write registers the name, writes
 * the body and adds the footer on terminate; a managed open gives back the body alone. Several
 * tests hold a lock, a save or a sync at a known point, so that what other threads may do
 * meanwhile can be checked. Others wrap the real directory in one that delays or refuses saves of
 * the list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "lumbra/base/binary.h"
#include "lumbra/base/crc32.h"
#include "lumbra/src/directory/file_syncs.h"
#include "lumbra/src/directory/footer.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "forwarding_directory.h"
#include "test_util.h"

using namespace lumbra;
using lumbra::testing::TempDir;
using lumbra::testing::read_file;
using lumbra::testing::write_file;

namespace {
MmapDirectory open_dir(const TempDir& t) { return std::move(MmapDirectory::open(t.path())).value(); }
// Each call wraps the directory anew and reads the list from disk, so a second call on the same
// TempDir acts as a reopen.
ManagedDirectory managed(const TempDir& t) {
  return std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(open_dir(t)))).value();
}
// An ASSERT here leaves only this helper: the calling test runs on, marked as failed.
void write_managed(const ManagedDirectory& d, const Path& name, const std::string& body) {
  auto w = d.open_write(name);
  ASSERT_TRUE(w.ok()) << w.error().debug();
  ASSERT_TRUE((*w)->write_all(body).ok());
  ASSERT_TRUE((*w)->terminate().ok());
}
// Builds the expected footer from the body alone, apart from the directory's own writing path. The
// checksum covers the body, not the footer.
std::string footer_of(const std::string& body) {
  Footer f{current_version(), Crc32::of({reinterpret_cast<const uint8_t*>(body.data()), body.size()})};
  return f.to_json_text();
}
// An ASSERT cannot be used in a function that returns a value, so an unexpected success is
// recorded and a stand-by error returned for the caller to compare.
IoError extract_error(const std::string& bytes) {
  auto r = Footer::extract(FileSlice(OwnedBytes::from_string(bytes)));
  EXPECT_FALSE(r.ok());
  return r.ok() ? IoError(IoErrorKind::Other, "") : r.error();
}
std::string le32(uint32_t v) {
  std::vector<uint8_t> b;
  put_u32_le(b, v);
  return {b.begin(), b.end()};
}
}  // namespace

// A managed file is the body, the JSON footer, the footer's length and the number 1337, the last
// two as four little-endian bytes each.
TEST(Footer, ManagedFileLayoutAndRoundTrip) {
  TempDir t;
  auto d = managed(t);
  write_managed(d, "empty.idx", "");
  std::string footer = footer_of("");
  // The literal text pins the key order and spacing as well as the values; the checksum of an
  // empty body is 0.
  EXPECT_EQ(footer, "{\"version\":{\"major\":1,\"minor\":0,\"patch\":0,\"index_format_version\":7},\"crc\":0}");
  EXPECT_EQ(read_file(t.path() / "empty.idx"), footer + le32(footer.size()) + le32(1337));

  write_managed(d, "body.idx", "hello world");
  std::string raw = read_file(t.path() / "body.idx");
  EXPECT_EQ(raw.substr(0, 11), "hello world");
  // 19 is the 11 bytes of body plus the 8 of the two trailing numbers, which leaves just the JSON.
  EXPECT_EQ(raw.substr(11, raw.size() - 19), footer_of("hello world"));
  auto back = d.open_read("body.idx");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->read_bytes()->as_string_view(), "hello world");
}

TEST(Footer, DamagedTrailersAreIoErrors) {
  // An empty `text` means only the error kind is compared. The cases also pin the order of the
  // checks: five bytes are too few before the magic number is judged, and a footer length of 50001
  // is refused for its size although the file has only 8 bytes. In the case of length 40, the 48
  // reported is 40 plus the 8 trailing bytes.
  struct Case {
    std::string bytes;
    IoErrorKind kind;
    std::string text;
  } cases[] = {
      {"abc", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"abcde", IoErrorKind::UnexpectedEof, ""},
      {"xxxxxxxx" + le32(5) + le32(1336), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or written in an index format this program no longer reads. "
       "Recreate the index."},
      {le32(50001) + le32(1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was written in an "
       "older index format."},
      {std::string(12, 'x') + le32(40) + le32(1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=48)."},
      {"{\"crc\":1,\"crc\":2}" + le32(17) + le32(1337), IoErrorKind::InvalidData, ""},
      {"{not json}" + le32(10) + le32(1337), IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    IoError e = extract_error(c.bytes);
    EXPECT_EQ(e.kind(), c.kind) << c.bytes;
    if (!c.text.empty()) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
  // Only the part of the message that names the repeated key is pinned, not the whole parser text.
  EXPECT_NE(extract_error("{\"crc\":1,\"crc\":2}" + le32(17) + le32(1337)).message().find("duplicate field `crc`"),
            std::string::npos);
}

TEST(Footer, LenientJsonAndVersionCheck) {
  // Puts any JSON behind a four-byte body with a correct length and magic number, so only the JSON
  // decides the outcome.
  auto with = [](const std::string& json) {
    return Footer::extract(FileSlice(OwnedBytes::from_string("body" + json + le32(json.size()) + le32(1337))));
  };
  // Unknown keys are skipped, and the version may be an array read by position, so its fourth
  // item, 5, is the index format. Neither the 9 here nor the 0 below is compared with the body,
  // though the body is the same: extracting a footer does not verify the checksum.
  auto extra = with("{\"crc\":9,\"extra\":[1,2],\"version\":[1,2,3,5]}");
  ASSERT_TRUE(extra.ok()) << extra.error().message();
  EXPECT_EQ(extra->first.crc, 9u);
  EXPECT_EQ(extra->first.version.index_format_version, 5u);
  EXPECT_EQ(extra->second.len(), 4u);
  EXPECT_FALSE(extra->first.is_compatible().has_value());

  // One format below and one above the accepted range. Both footers still parse; the refusal comes
  // only from is_compatible, while format 5 above passes.
  for (uint32_t v : {3u, 8u}) {
    auto r = with("{\"version\":{\"major\":0,\"minor\":9,\"patch\":0,\"index_format_version\":" + std::to_string(v) +
                  "},\"crc\":0}");
    ASSERT_TRUE(r.ok());
    auto inc = r->first.is_compatible();
    ASSERT_TRUE(inc.has_value());
    if (v == 3) {
      EXPECT_EQ(inc->text(),
                "Library version: 7, index version: 3. Open it with a build that reads index format 3 (its version "
                "0.9.x), or rebuild the index.");
    }
  }
}

TEST(ManagedDirectory, RegistrationAndManagedList) {
  TempDir t;
  auto d = managed(t);
  // Wrapping a directory writes nothing; the list first appears when a name is registered.
  EXPECT_FALSE(std::filesystem::exists(t.path() / ".managed.json"));
  write_managed(d, "a.idx", "1");
  EXPECT_EQ(read_file(t.path() / ".managed.json"), "[\"a.idx\"]\n");
  auto mtime = std::filesystem::last_write_time(t.path() / ".managed.json");
  // A second registration of the same name and any dot name leave the list alone.
  ASSERT_TRUE(d.atomic_write("a.idx", std::vector<uint8_t>{1}).ok());
  write_managed(d, ".lumbra-writer.lock2", "");
  EXPECT_EQ(std::filesystem::last_write_time(t.path() / ".managed.json"), mtime);
  EXPECT_EQ(d.managed_paths().size(), 1u);
  // Copies share one set; reopening reads it back.
  ManagedDirectory copy = d;
  write_managed(copy, "b.idx", "2");
  EXPECT_EQ(d.managed_paths().size(), 2u);
  // Wrapped anew, the directory knows both names only from the file, so the copy's registration
  // reached the disk too.
  EXPECT_EQ(managed(t).managed_paths().size(), 2u);
}

TEST(ManagedDirectory, CorruptManagedListRefused) {
  TempDir t;
  // An object instead of a list, a list item that is no string, a list cut short, and bytes that
  // are not UTF-8. A list that cannot be read stops the wrap rather than counting as empty.
  for (const char* bad : {"{\"a\":1}", "[1]", "[\"a\"", "\xff\xfe"}) {
    write_file(t.path() / ".managed.json", bad);
    auto r = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(open_dir(t)));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), LumbraError::Kind::DataCorruption);
    EXPECT_NE(r.error().display().find("Managed file cannot be deserialized: Error("), std::string::npos)
        << r.error().display();
    EXPECT_NE(r.error().display().find("\".managed.json\""), std::string::npos);
  }
}

// Files announced together go into the managed list with one save; writing them later saves no
// more, and a hidden name stays out of the list.
TEST(ManagedDirectory, AnnouncedFilesAreListedWithOneSave) {
  TempDir t;
  auto d = managed(t);
  const auto list = t.path() / ".managed.json";
  // The inode tells whether the list was replaced, even by a file with the same text. It is 0 when
  // the list does not exist.
  auto inode = [&] {
    struct stat st {};
    return ::stat(list.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_TRUE(d.register_files({"a.idx", "a.term", ".hidden"}).ok());
  const std::string text = read_file(list);
  EXPECT_NE(text.find("a.idx"), std::string::npos);
  EXPECT_NE(text.find("a.term"), std::string::npos);
  EXPECT_EQ(text.find(".hidden"), std::string::npos);
  const ino_t first = inode();
  write_managed(d, "a.idx", "x");
  write_managed(d, "a.term", "x");
  ASSERT_TRUE(d.register_files({"a.idx"}).ok());
  EXPECT_EQ(inode(), first);  // an atomic save would have replaced the file
  write_managed(d, "b.idx", "x");
  // The new file is made while the old one still exists, so the two cannot share an inode number.
  EXPECT_NE(inode(), first);
  EXPECT_NE(read_file(list).find("b.idx"), std::string::npos);
}

namespace {
// Holds the first save of the managed list until released, and counts the saves.
class HeldListSaves final : public lumbra::testing::ForwardingDirectory {
 public:
  HeldListSaves(const Directory& inner, std::shared_ptr<lumbra::testing::MergeHold> hold,
                std::shared_ptr<std::atomic<int>> saves)
      : ForwardingDirectory(inner), hold_(std::move(hold)), saves_(std::move(saves)) {}
  // A clone shares the hold and the counter, so saves made through either directory are counted
  // together and just one of them is held.
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<HeldListSaves>(inner(), hold_, saves_); }
  IoResult<void> atomic_write(const Path& p, std::span<const uint8_t> b) const override {
    // fetch_add gives the count before the addition, so only the first save sees 0 and waits. The
    // path is tested first, which keeps writes of other files out of the count.
    if (p == ".managed.json" && saves_->fetch_add(1) == 0) hold_->gate();
    return ForwardingDirectory::atomic_write(p, b);
  }

 private:
  std::shared_ptr<lumbra::testing::MergeHold> hold_;
  std::shared_ptr<std::atomic<int>> saves_;
};
}  // namespace

// Segments that start together: the names announced while a save is on its way are listed at once
// and go to disk with one more save, not one each; a name that the save in flight holds is not
// taken for saved before that save is done.
TEST(ManagedDirectory, RegistrationsDuringASaveShareOneSave) {
  TempDir t;
  auto hold = std::make_shared<lumbra::testing::MergeHold>();
  auto saves = std::make_shared<std::atomic<int>>(0);
  auto d = std::move(ManagedDirectory::wrap(std::make_unique<HeldListSaves>(open_dir(t), hold, saves))).value();
  // register_files blocks until its names are on disk, so each call needs a thread of its own. The
  // names are captured by value because the parameter is gone once announce returns.
  auto announce = [&d](std::vector<Path> names) {
    return std::async(std::launch::async, [&d, names] { return d.register_files(names).ok(); });
  };
  auto a = announce({"a.idx"});
  // The first save must be inside the gate before the next names are announced, or they could be
  // part of it.
  ASSERT_TRUE(hold->wait_entered());
  auto b = announce({"b.idx"});
  auto c = announce({"c.idx", "c.term"});
  auto listed = std::async(std::launch::async, [&d] {
    while (d.managed_paths().size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The wait has a limit, and its outcome is only noted here and checked after the release, so a
  // failure cannot leave the threads stuck behind the held save.
  const bool seen = listed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // a.idx is already in the set but its save is still held, so this call must not return yet.
  // Being unfinished after 50 ms is taken as waiting.
  auto again = announce({"a.idx"});
  const bool waited = again.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  hold->release();
  EXPECT_TRUE(seen) << "names announced during a save were not listed until it was done";
  EXPECT_TRUE(waited) << "a name of the save in flight was taken for saved";
  EXPECT_TRUE(a.get() && b.get() && c.get() && again.get());
  // One save carries a.idx, and the second carries b.idx, c.idx and c.term together. The repeated
  // a.idx adds none.
  EXPECT_EQ(saves->load(), 2);
  const std::string text = read_file(t.path() / ".managed.json");
  for (const char* n : {"a.idx", "b.idx", "c.idx", "c.term"}) EXPECT_NE(text.find(n), std::string::npos) << n;
}

namespace {
// Refuses the saves of the managed list while `refuse` is set.
class RefusedListSaves final : public lumbra::testing::ForwardingDirectory {
 public:
  RefusedListSaves(const Directory& inner, std::shared_ptr<std::atomic<bool>> refuse)
      : ForwardingDirectory(inner), refuse_(std::move(refuse)) {}
  // The flag is shared with clones, so the test can switch the refusal off after the directory has
  // been wrapped.
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<RefusedListSaves>(inner(), refuse_); }
  IoResult<void> atomic_write(const Path& p, std::span<const uint8_t> b) const override {
    if (p == ".managed.json" && refuse_->load()) return fail(IoError(IoErrorKind::Other, "refused"));
    return ForwardingDirectory::atomic_write(p, b);
  }

 private:
  std::shared_ptr<std::atomic<bool>> refuse_;
};
}  // namespace

// A name whose save failed is listed but not on disk: announcing it again saves it.
TEST(ManagedDirectory, ANameWhoseSaveFailedIsSavedWhenAnnouncedAgain) {
  TempDir t;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto d = std::move(ManagedDirectory::wrap(std::make_unique<RefusedListSaves>(open_dir(t), refuse))).value();
  // The failed call leaves the name in the set in memory. If being in the set were enough to count
  // as saved, the second call would return success without writing the list.
  EXPECT_FALSE(d.register_files({"a.idx"}).ok());
  refuse->store(false);
  ASSERT_TRUE(d.register_files({"a.idx"}).ok());
  EXPECT_NE(read_file(t.path() / ".managed.json").find("a.idx"), std::string::npos);
}

TEST(ManagedDirectory, GarbageCollection) {
  TempDir t;
  auto d = managed(t);
  for (const char* n : {"keep.idx", "drop.idx", "gone.idx", "meta.json"}) write_managed(d, n, "x");
  // A listed file that has already vanished counts as deleted, so its name leaves the list as
  // well.
  std::filesystem::remove(t.path() / "gone.idx");
  // A directory with something in it can neither be replaced by a rename nor be unlinked.
  std::filesystem::create_directory(t.path() / "stuck.idx");  // a file that cannot be removed
  write_file(t.path() / "stuck.idx" / "inner", "x");
  // Registered first, then the rename over the directory fails.
  EXPECT_FALSE(d.atomic_write("stuck.idx", std::vector<uint8_t>{}).ok());
  auto living = [] { return ManagedDirectory::LivingFiles{"keep.idx", "meta.json"}; };
  auto r = d.garbage_collect(living);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  std::set<Path> deleted(r->deleted_files.begin(), r->deleted_files.end());
  EXPECT_EQ(deleted, (std::set<Path>{"drop.idx", "gone.idx"}));
  EXPECT_EQ(r->failed_to_delete_files, std::vector<Path>{"stuck.idx"});
  EXPECT_TRUE(std::filesystem::exists(t.path() / "keep.idx"));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "drop.idx"));
  std::string list = read_file(t.path() / ".managed.json");
  EXPECT_EQ(list.find("drop.idx"), std::string::npos);
  // A name that could not be deleted stays listed, so a later collection can try it again.
  EXPECT_NE(list.find("stuck.idx"), std::string::npos);

  // Nothing to delete: the list is not rewritten.
  std::filesystem::remove_all(t.path() / "stuck.idx");
  // stuck.idx no longer exists on disk but is named as living, so the collection leaves its entry
  // alone.
  auto all = [] { return ManagedDirectory::LivingFiles{"keep.idx", "meta.json", "stuck.idx"}; };
  auto mtime = std::filesystem::last_write_time(t.path() / ".managed.json");
  auto r2 = d.garbage_collect(all);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->deleted_files.empty() && r2->failed_to_delete_files.empty());
  EXPECT_EQ(std::filesystem::last_write_time(t.path() / ".managed.json"), mtime);
}

TEST(ManagedDirectory, HostileManagedEntriesAreNeverDeleted) {
  TempDir outer;
  std::filesystem::create_directory(outer.path() / "index");
  write_file(outer.path() / "victim", "precious");
  std::string abs = (outer.path() / "victim").string();
  // A path to the parent, an absolute path, a path into a subdirectory and a plain name. No file
  // is named as living, so every entry is up for deletion, yet only the plain name may be acted
  // on.
  write_file(outer.path() / "index" / ".managed.json", "[\"../victim\",\"" + abs + "\",\"sub/x\",\"ok.idx\"]\n");
  write_file(outer.path() / "index" / "ok.idx", "x");
  auto d = std::move(ManagedDirectory::wrap(
                         std::make_unique<MmapDirectory>(std::move(MmapDirectory::open(outer.path() / "index")).value())))
               .value();
  auto r = d.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
  ASSERT_TRUE(r.ok());
  // sub/x does not exist, and a missing file with a plain name would be reported as deleted. Its
  // absence here shows that the entry was passed over.
  EXPECT_EQ(r->deleted_files, std::vector<Path>{"ok.idx"});
  EXPECT_EQ(read_file(outer.path() / "victim"), "precious");
}

// Collection takes the meta lock itself, so it cannot delete files while a reader holds that lock
// to open them.
TEST(ManagedDirectory, CollectionWaitsForMetaLock) {
  TempDir t;
  auto d = managed(t);
  auto reader_lock = d.acquire_lock(meta_lock());
  ASSERT_TRUE(reader_lock.ok());
  std::atomic<bool> done{false};
  std::thread gc([&] {
    (void)d.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    done = true;
  });
  // The sleep gives a collection that ignores the lock time to finish. A slow thread start can
  // hide such an error but cannot fail a correct run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // Resetting the handle releases the lock; without that the join below would never return.
  reader_lock->reset();
  gc.join();
  EXPECT_TRUE(done.load());
}

TEST(MmapDirectory, OpenErrors) {
  TempDir t;
  write_file(t.path() / "file", "x");
  auto missing = MmapDirectory::open(t.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Directory does not exist: '" + (t.path() / "nope").string() + "'.");
  auto notdir = MmapDirectory::open(t.path() / "file");
  ASSERT_FALSE(notdir.ok());
  EXPECT_TRUE(std::holds_alternative<OpenDirectoryError::NotADirectory>(notdir.error().v));
}

// Each segment has files of new names: the names of files no reader holds any more must not pile
// up in the map cache, and one a reader holds stays mapped through the sweeps.
TEST(MmapDirectory, MapCacheDropsTheNamesOfFilesNoReaderHolds) {
  TempDir t;
  auto d = open_dir(t);
  write_file(t.path() / "held.bin", "kept");
  auto held = d.open_read("held.bin");
  ASSERT_TRUE(held.ok());
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "seg" + std::to_string(i) + ".store";
    write_file(t.path() / name, "segment " + std::to_string(i));
    // The slice is gone at the end of the statement, so no reader holds the file when it is
    // removed.
    ASSERT_TRUE(d.open_read(name).ok());
    ASSERT_TRUE(d.remove(name).ok());
  }
  // 1001 names were opened but only one is still held. The bound leaves room for dead names that
  // wait for the next sweep.
  EXPECT_LE(d.cache_counters().entries, 128u);
  const auto misses = d.cache_counters().misses;
  auto again = d.open_read("held.bin");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(d.cache_counters().misses, misses);  // a hit: the held mapping was kept
  EXPECT_EQ(again->read_bytes()->as_string_view(), "kept");
}

TEST(MmapDirectory, MapCacheReadsWritesAndDeletes) {
  TempDir t;
  auto d = open_dir(t);
  {
    auto w = d.open_write("f.bin");
    ASSERT_TRUE((*w)->write_all("0123456789").ok());
    ASSERT_TRUE((*w)->terminate().ok());
  }
  auto again = d.open_write("f.bin");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().debug(), "FileAlreadyExists(\"f.bin\")");
  {
    // Both slices are alive together, so the second open reuses the first one's mapping: one miss,
    // then one hit. The block ends their lives before the next open.
    auto a = d.open_read("f.bin");
    auto b = d.open_read("f.bin");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b->read_bytes()->as_string_view(), "0123456789");
    EXPECT_EQ(d.cache_counters().misses, 1u);
    EXPECT_EQ(d.cache_counters().hits, 1u);
  }
  ASSERT_TRUE(d.open_read("f.bin").ok());
  EXPECT_EQ(d.cache_counters().misses, 2u);  // all views were gone: mapped anew

  // mmap refuses a length of zero, so an empty file needs handling of its own.
  write_file(t.path() / "empty", "");
  EXPECT_EQ(d.open_read("empty")->len(), 0u);

  auto gone = d.get_file_handle("nope");
  ASSERT_FALSE(gone.ok());
  // This error carries the full path, while atomic_read and remove report the name as it was
  // given.
  EXPECT_EQ(gone.error().debug(), "FileDoesNotExist(" + quote_text((t.path() / "nope").string()) + ")");
  EXPECT_EQ(d.atomic_read("nope").error().debug(), "FileDoesNotExist(\"nope\")");
  EXPECT_EQ(d.remove("nope").error().debug(), "FileDoesNotExist(\"nope\")");
  EXPECT_FALSE(*d.exists("nope"));
  EXPECT_TRUE(*d.exists("f.bin"));
  EXPECT_TRUE(d.remove("f.bin").ok());
  EXPECT_TRUE(d.sync_directory().ok());
}

// Resident kB of this process's mapping that starts at `addr` (0 when none is found).
long resident_kb(const void* addr) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool in = false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx-", reinterpret_cast<unsigned long>(addr));
  while (std::getline(maps, line)) {
    if (line.rfind(buf, 0) == 0) in = true;
    else if (in && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// Pages read through a map are given back and come again from the file when read next.
TEST(MmapDirectory, ResidentPagesGivenBackReadAgain) {
  TempDir t;
  std::string body(1 << 20, '\0');
  // The first byte of page p is p modulo 256, so each of the 256 pages has different content. A
  // page that came back as zeros or from the wrong place would show in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  auto d = managed(t);
  write_managed(d, "f.bin", body);
  auto f = d.open_read("f.bin");
  ASSERT_TRUE(f.ok());
  auto bytes = f->read_bytes();
  ASSERT_TRUE(bytes.ok());
  // The comparison reads every byte of the body and so brings its pages into memory: 1 MiB is 1024
  // kB, above the 1000 expected next.
  EXPECT_EQ(bytes->as_string_view(), body);
  const void* at = bytes->as_string_view().data();
  EXPECT_GE(resident_kb(at), 1000);
  d.drop_resident_pages();
  EXPECT_EQ(resident_kb(at), 0);
  // The same view is read again without a new open, so giving pages back must leave the mapping
  // itself in place.
  EXPECT_EQ(bytes->as_string_view(), body);
  EXPECT_GE(resident_kb(at), 1000);
}

// The files the caller keeps hold their pages; the others give theirs back.
TEST(MmapDirectory, KeptFilesHoldTheirResidentPages) {
  TempDir t;
  const std::string body(1 << 20, 'k');
  auto d = managed(t);
  std::vector<std::pair<std::string, const void*>> maps;
  // Holding the bytes keeps both mappings alive, so the addresses noted in `maps` stay valid.
  std::vector<lumbra::OwnedBytes> held;
  for (const char* name : {"kept.bin", "other.bin"}) {
    write_managed(d, name, body);
    auto f = d.open_read(name);
    ASSERT_TRUE(f.ok());
    auto bytes = f->read_bytes();
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->as_string_view(), body);
    maps.emplace_back(name, bytes->as_string_view().data());
    held.push_back(std::move(*bytes));
  }
  // Only the named files' resident pages count, as the process's own account of the maps has them.
  const auto kept = [](const lumbra::Path& p) { return p == "kept.bin"; };
  const auto all = [](const lumbra::Path&) { return true; };
  // The expected numbers come from smaps rather than from 1 MiB, because the footer's page may be
  // resident too.
  const uint64_t kept_kb = static_cast<uint64_t>(resident_kb(maps[0].second));
  const uint64_t other_kb = static_cast<uint64_t>(resident_kb(maps[1].second));
  EXPECT_EQ(d.resident_bytes(kept), std::optional<uint64_t>(kept_kb * 1024));
  EXPECT_EQ(d.resident_bytes(all), std::optional<uint64_t>((kept_kb + other_kb) * 1024));
  EXPECT_EQ(d.resident_bytes([](const lumbra::Path&) { return false; }), std::optional<uint64_t>(0));
  // Here the predicate names the files to spare, while in resident_bytes it names the files to
  // count.
  d.drop_resident_pages(kept);
  EXPECT_GE(resident_kb(maps[0].second), 1000) << maps[0].first;
  EXPECT_EQ(resident_kb(maps[1].second), 0) << maps[1].first;
  EXPECT_EQ(d.resident_bytes(all), std::optional<uint64_t>(kept_kb * 1024));
}

TEST(MmapDirectory, AtomicWriteReplacesWholeContent) {
  TempDir t;
  auto d = open_dir(t);
  // The longer text goes first, so a write over the old file in place would leave its tail behind
  // "short".
  ASSERT_TRUE(d.atomic_write("meta.json", lumbra::testing::bytes_of("a much longer first content")).ok());
  ASSERT_TRUE(d.atomic_write("meta.json", lumbra::testing::bytes_of("short")).ok());
  auto back = d.atomic_read("meta.json");
  EXPECT_EQ(std::string(back->begin(), back->end()), "short");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(MmapDirectory, WriterLockIsExclusiveInProcessAndAcrossProcesses) {
  TempDir t;
  auto d = open_dir(t);
  auto first = d.acquire_lock(index_writer_lock());
  ASSERT_TRUE(first.ok());
  auto second = d.acquire_lock(index_writer_lock());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_busy());

  // Another process is refused as well (exit code 7 means LockBusy).
  pid_t pid = fork();
  // The child opens the directory for itself and leaves through _exit, which runs no destructors.
  // A normal return would remove the parent's temporary directory and carry on with the tests in a
  // second process.
  if (pid == 0) {
    auto dd = MmapDirectory::open(t.path());
    auto l = dd->acquire_lock(index_writer_lock());
    _exit(l.ok() ? 0 : (l.error().is_busy() ? 7 : 1));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // Releasing the lock leaves its file on disk, so the existence of the file does not mean that
  // the lock is held.
  first->reset();
  EXPECT_TRUE(std::filesystem::exists(t.path() / ".lumbra-writer.lock"));
  EXPECT_TRUE(d.acquire_lock(index_writer_lock()).ok());
  auto err = LumbraError::lock_failure(second.error());
  EXPECT_EQ(err.display(), "Failed to acquire Lockfile: LockBusy. None");
}

// A wait covers every file handed in before it; a failed sync fails that wait and all later
// ones; every file is closed either way.
TEST(FileSyncs, WaitCoversEarlierFilesAndAFailureSticks) {
  // /dev/null gives real descriptors whose closing can be observed without any file on disk.
  auto open_null = [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); };
  auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1; };
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> synced{false};
  std::atomic<int> failing{-1};
  // The sync function is replaced by one that waits for the gate and returns an errno value, 0 for
  // success. `failing` starts at -1, which matches no descriptor.
  FileSyncs syncs(2, [&](int fd) {
    opened.wait();
    synced = true;
    return fd == failing.load() ? EIO : 0;
  });
  const int first = open_null();
  ASSERT_GE(first, 0);
  syncs.submit(first);
  // The result is true only if the sync had already run when wait returned, so a wait that came
  // back early would be seen.
  auto waiter = std::async(std::launch::async, [&] {
    auto r = syncs.wait();
    return r.ok() && synced.load();
  });
  gate.set_value();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(closed(first));

  // Both are opened before either is submitted. Otherwise `good` could get the number of the
  // already closed `bad`, and then fail as well and spoil the check for closed descriptors.
  // `failing` is likewise set before the first submit.
  const int bad = open_null(), good = open_null();
  failing = bad;
  syncs.submit(bad);
  syncs.submit(good);
  // The second wait has no new failure to find; it must report the earlier one again.
  for (int i = 0; i < 2; ++i) {
    auto r = syncs.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().raw_os_error(), EIO);
  }
  EXPECT_TRUE(closed(bad));
  EXPECT_TRUE(closed(good));
}

TEST(WatchRouter, DeadEntriesDropAndBroadcastRuns) {
  WatchEventRouter router;
  std::atomic<int> a{0}, b{0};
  auto ha = router.subscribe([&] { ++a; });
  auto hb = router.subscribe([&] { ++b; });
  // Dropping the handle ends the subscription, and the dead entry is cleared from the router by
  // the broadcast.
  ha.reset();
  // Waiting on the broadcast ensures that the callbacks have finished before the counters are
  // read.
  ASSERT_TRUE(router.broadcast().wait().ok());
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
  EXPECT_EQ(router.num_entries(), 1u);
  hb.reset();
  EXPECT_TRUE(router.broadcast().wait().ok());  // no live callback: completes at once
}

TEST(MmapDirectory, WatchFiresOnMetaChange) {
  TempDir t;
  auto d = open_dir(t);
  ASSERT_TRUE(d.atomic_write("meta.json", lumbra::testing::bytes_of("{}\n")).ok());
  std::atomic<int> calls{0};
  auto h = d.watch([&] { ++calls; });
  ASSERT_TRUE(h.ok());
  // Nothing has changed since the watch began, so this first call is for the content already
  // there. The loop polls for up to 100 times 20 ms, two seconds, and ends as soon as the call
  // arrives.
  for (int i = 0; i < 100 && calls.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(calls.load(), 1);
  ASSERT_TRUE(d.atomic_write("meta.json", lumbra::testing::bytes_of("{\"x\":1}\n")).ok());
  for (int i = 0; i < 100 && calls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The counts are lower bounds, as the watch may call more than once for a change.
  EXPECT_GE(calls.load(), 2);
}
