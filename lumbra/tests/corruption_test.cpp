// Damaged files must come back as error values: no crash, no exception, no read out of bounds.
// Every single-byte change and every truncation of small valid files is tried.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/directory/footer.h"
#include "lumbra/src/directory/managed_directory.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/core/index_meta.h"
#include "lumbra/src/store/store.h"
#include "test_util.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
struct Files {
  lumbra::testing::TempDir tmp;
  MmapDirectory dir = std::move(MmapDirectory::open(tmp.path())).value();

  Bytes read(const char* name) {
    std::string s = lumbra::testing::read_file(tmp.path() / name);
    return {s.begin(), s.end()};
  }
  Bytes store(Compressor c) {
    SchemaBuilder b;
    TextOptions st;
    st.stored = true;
    b.add_text_field("t", st);
    Schema schema = std::move(b).build();
    const char* name = c == Compressor::Lz4 ? "s.lz4" : "s.none";
    StoreWriter w(std::move(dir.open_write(name)).value(), c, 64, false);
    for (int i = 0; i < 40; ++i) {
      StoredDoc d{{0, OwnedValue(ObjectEntries{{"k", OwnedValue(std::string(i % 7, 'x'))}})},
                  {0, OwnedValue(OwnedValue::Array{OwnedValue(uint64_t(i)), OwnedValue(true)})}};
      EXPECT_TRUE(w.store_document(schema, d).ok());
    }
    EXPECT_TRUE(std::move(w).close().ok());
    return read(name);
  }
  Bytes composite() {
    CompositeWrite w(std::move(dir.open_write("c")).value());
    EXPECT_TRUE(w.write_part(1, Bytes(10, 1)).ok());
    EXPECT_TRUE(w.write_part(300, Bytes(3, 2)).ok());
    EXPECT_TRUE(w.write_part(2, {}).ok());
    EXPECT_TRUE(std::move(w).close().ok());
    return read("c");
  }
};

void exercise_store(const Bytes& b) {
  auto r = StoreReader::open(FileSlice(OwnedBytes(b)), 2);
  if (!r.ok()) return;
  for (uint32_t d = 0; d < 45; ++d) (void)r->get(d);
  r->iter_raw(nullptr, [](uint32_t, LResult<OwnedBytes>) { return true; });
}
void exercise_composite(const Bytes& b) {
  auto c = CompositeFile::open(FileSlice(OwnedBytes(b)));
  if (!c.ok()) return;
  for (uint32_t f : {0u, 1u, 2u, 300u}) {
    if (auto s = c->open_read(f)) (void)s->read_bytes();
  }
}
void exercise_footer(const Bytes& b) {
  auto r = Footer::extract(FileSlice(OwnedBytes(b)));
  if (r.ok()) (void)r->first.is_compatible();
}

template <class F>
void mutate_all(const Bytes& valid, F&& exercise) {
  for (size_t len = 0; len <= valid.size(); ++len) {
    Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
    ASSERT_NO_THROW(exercise(cut)) << "truncated to " << len;
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80), uint8_t(valid[i] ^ 0x01), uint8_t(valid[i] + 1)}) {
      Bytes m = valid;
      m[i] = v;
      ASSERT_NO_THROW(exercise(m)) << "byte " << i << " set to " << int(v);
    }
  }
}
}  // namespace

TEST(Corruption, DocStoreNeverCrashes) {
  Files f;
  mutate_all(f.store(Compressor::Lz4), exercise_store);
  mutate_all(f.store(Compressor::None), exercise_store);
}

TEST(Corruption, CompositeAndFooterNeverCrash) {
  Files f;
  mutate_all(f.composite(), exercise_composite);
  auto managed = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(f.dir))).value();
  auto w = std::move(managed.open_write("with-footer")).value();
  ASSERT_TRUE(w->write_all("body bytes").ok());
  ASSERT_TRUE(w->terminate().ok());
  mutate_all(f.read("with-footer"), exercise_footer);
}

TEST(Corruption, MetaFileNeverCrashes) {
  IndexMeta meta = IndexMeta::with_schema(Schema());
  auto inv = SegmentMetaInventory::create();
  meta.segments.push_back(inv->new_segment_meta(SegmentId::generate_random(), 3).with_delete_meta(1, 2));
  std::string text = serialize_index_meta(meta);
  mutate_all(Bytes(text.begin(), text.end()), [&](const Bytes& b) {
    (void)deserialize_index_meta(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), *inv);
  });
}

// A file written through the managed directory opens only as written: every flipped byte and every
// truncation is refused at open, naming the file; the intact file opens to its body.
TEST(Corruption, AManagedFileWithAnyByteChangedIsRefusedWhenItOpens) {
  Files f;
  auto managed = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(f.dir))).value();
  {
    auto w = std::move(managed.open_write("seg.idx")).value();
    ASSERT_TRUE(w->write_all("posting lists and terms of one segment").ok());
    ASSERT_TRUE(w->terminate().ok());
  }
  const Bytes valid = f.read("seg.idx");
  {
    auto opened = managed.open_read("seg.idx");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::move(opened->read_bytes()).value().as_string_view(), "posting lists and terms of one segment");
  }
  // Each damaged copy under a name of its own: a mapped file is never rewritten under its reader.
  int n = 0;
  auto open_copy = [&](const Bytes& b) {
    const std::string name = "copy" + std::to_string(n++) + ".idx";
    std::ofstream(f.tmp.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return std::make_pair(name, managed.open_read(name));
  };
  for (size_t i = 0; i < valid.size(); ++i) {
    Bytes m = valid;
    m[i] ^= 0x10;
    auto [name, r] = open_copy(m);
    ASSERT_FALSE(r.ok()) << "byte " << i << " changed";
    EXPECT_NE(r.error().debug().find(name), std::string::npos) << r.error().debug();
  }
  for (size_t len = 0; len < valid.size(); ++len)
    EXPECT_FALSE(open_copy(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len))).second.ok())
        << "truncated to " << len;
  Bytes body_flip = valid;
  body_flip[3] ^= 0x01;
  EXPECT_NE(open_copy(body_flip).second.error().debug().find("Checksum mismatch"), std::string::npos);
}

// A file changed under a reader that still maps it: a flip shows through the mapping and a cut
// makes the file mapped again, so the next open refuses either instead of reading past the end.
TEST(Corruption, AFileDamagedWhileMappedIsRefusedAtItsNextOpen) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "flipped");
    Files f;
    auto managed = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(f.dir))).value();
    {
      auto w = std::move(managed.open_write("seg.idx")).value();
      ASSERT_TRUE(w->write_all(std::string(20000, 'p')).ok());
      ASSERT_TRUE(w->terminate().ok());
    }
    auto held = managed.open_read("seg.idx");  // keeps the mapping alive
    ASSERT_TRUE(held.ok());
    const auto path = f.tmp.path() / "seg.idx";
    if (cut) {
      std::filesystem::resize_file(path, 5000);
    } else {
      std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(100);
      io.put('q');
    }
    auto again = managed.open_read("seg.idx");
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().debug().find("seg.idx"), std::string::npos) << again.error().debug();
  }
}

// A read of a mapped file past the end it was cut to gives zeros instead of ending the process.
TEST(Corruption, AReadPastTheEndOfAFileCutUnderItsMappingDoesNotFault) {
  Files f;
  auto managed = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(f.dir))).value();
  {
    auto w = std::move(managed.open_write("seg.term")).value();
    ASSERT_TRUE(w->write_all(std::string(64 * 1024, 't')).ok());
    ASSERT_TRUE(w->terminate().ok());
  }
  auto held = managed.open_read("seg.term");
  ASSERT_TRUE(held.ok());
  std::filesystem::resize_file(f.tmp.path() / "seg.term", 100);
  const auto faults = mapped_read_faults();
  auto bytes = held->read_bytes_slice(50000, 50010);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->as_string_view(), std::string(10, '\0'));
  EXPECT_EQ(held->read_bytes_slice(20, 22)->as_string_view(), "tt");  // the part still in the file
  EXPECT_GT(mapped_read_faults(), faults);
}

// A file written to while a reader maps it is named by the change watch and refused by the check
// of changed files before anything reads on; the refusal stays, and a rewrite of the same bytes
// is no damage.
TEST(Corruption, AFileWrittenToWhileMappedFailsTheChangedFilesCheckAtOnce) {
  enum class How { Flip, Cut, SameBytes };
  for (const How how : {How::Flip, How::Cut, How::SameBytes}) {
    SCOPED_TRACE(static_cast<int>(how));
    Files f;
    auto managed = std::move(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(f.dir))).value();
    for (const char* name : {"a.idx", "b.pos"}) {
      auto w = std::move(managed.open_write(name)).value();
      ASSERT_TRUE(w->write_all(std::string(20000, 'p')).ok());
      ASSERT_TRUE(w->terminate().ok());
    }
    auto a = managed.open_read("a.idx");
    auto b = managed.open_read("b.pos");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(managed.verify_changed_files().ok());  // written before it was mapped: no change
    const auto path = f.tmp.path() / "b.pos";
    if (how == How::Cut) {
      std::filesystem::resize_file(path, 5000);
    } else {
      std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(100);
      io.put(how == How::Flip ? 'q' : 'p');
    }
    if (how == How::Flip) {
      // The watch thread takes the write in on its own, with nobody asking it to.
      for (int i = 0; i < 10000 && managed.verify_changed_files().ok(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    MmapDirectory::read_change_events();
    auto checked = managed.verify_changed_files();
    if (how == How::SameBytes) {
      EXPECT_TRUE(checked.ok()) << checked.error().debug();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().debug().find("b.pos"), std::string::npos) << checked.error().debug();
    // Asked again, and through a copy of the directory: still refused, though no new write came.
    EXPECT_FALSE(managed.verify_changed_files().ok());
    EXPECT_FALSE(ManagedDirectory(managed).verify_changed_files().ok());
  }
}

// Every mapping is guarded, however many are alive at once (the registry grows in chunks), and a
// cut file read through the last of them gives zeros instead of ending the process.
TEST(Corruption, MoreMappingsThanOneChunkOfTheGuardAreAllGuarded) {
  Files f;
  {
    auto w = std::move(f.dir.open_write("one")).value();
    ASSERT_TRUE(w->write_all(std::string(4096, 'x')).ok());
    ASSERT_TRUE(w->terminate().ok());
  }
  const std::size_t before = guarded_mappings();
  std::vector<std::shared_ptr<const FileHandle>> held;
  constexpr int kFiles = 16500;  // above the fixed 16,384 slots the registry once had
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "m" + std::to_string(i);
    std::filesystem::copy_file(f.tmp.path() / "one", f.tmp.path() / name);
    auto h = f.dir.get_file_handle(name);
    ASSERT_TRUE(h.ok());
    held.push_back(std::move(h).value());
  }
  EXPECT_GE(guarded_mappings(), before + kFiles);
  std::filesystem::resize_file(f.tmp.path() / ("m" + std::to_string(kFiles - 1)), 0);
  const auto faults = mapped_read_faults();
  {
    auto bytes = held.back()->read_bytes(100, 104);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->as_string_view(), std::string(4, '\0'));
  }
  EXPECT_GT(mapped_read_faults(), faults);
  held.clear();
  EXPECT_EQ(guarded_mappings(), before);
}
