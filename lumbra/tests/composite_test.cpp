/*
 * Pins the byte layout of composite files and the errors a damaged one gives. Parts go through a
 * CompositeWrite into a file in a temporary directory, and CompositeFile then opens that file, or
 * hand-made bytes, and looks parts up by field id. The writer must be closed before the file is
 * compared or opened, since the table comes after the parts.
 */
#include <gtest/gtest.h>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/src/directory/composite_file.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "test_util.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
// `dir` is initialised from `tmp`, so `tmp` must stay declared before it.
struct Fixture {
  lumbra::testing::TempDir tmp;
  MmapDirectory dir = std::move(MmapDirectory::open(tmp.path())).value();
  std::string body(const char* name) { return lumbra::testing::read_file(tmp.path() / name); }
  CompositeWrite writer(const char* name) { return CompositeWrite(std::move(dir.open_write(name)).value()); }
};
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
std::string s(const Bytes& v) { return {v.begin(), v.end()}; }
}  // namespace

TEST(Composite, GoldenLayouts) {
  Fixture f;
  ASSERT_TRUE(f.writer("empty").close().ok());
  EXPECT_EQ(f.body("empty"), s(b({0x80, 0x01, 0, 0, 0})));

  auto w = f.writer("two");
  ASSERT_TRUE(w.write_part(1, Bytes(10, 0xAA)).ok());
  w.for_field(2);
  ASSERT_TRUE(std::move(w).close().ok());
  // The table stores where each part starts, not its length: part 1 starts at 0 and part 2 at 10,
  // so part 1 is 10 bytes long. The table takes 1 + 6 + 6 = 13 bytes, the 0x0D at the end.
  EXPECT_EQ(f.body("two"), std::string(10, '\xAA') + s(b({0x82, 0x80, 1, 0, 0, 0, 0x80, 0x8A, 2, 0, 0, 0, 0x80,
                                                         0x0D, 0, 0, 0})));
  auto c = CompositeFile::open(*f.dir.open_read("two"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->open_read(1)->read_bytes()->to_vec(), Bytes(10, 0xAA));
  EXPECT_EQ(c->open_read(2)->len(), 0u);
  EXPECT_FALSE(c->open_read(3).has_value());
  EXPECT_FALSE(c->open_read_with_idx(1, 1).has_value());

  auto empty = CompositeFile::open(*f.dir.open_read("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_parts(), 0u);
  EXPECT_EQ(empty->data().len(), 0u);
}

TEST(Composite, ThreePartsAndRepeatedOpen) {
  Fixture f;
  auto w = f.writer("three");
  ASSERT_TRUE(w.write_part(2, Bytes(10, 1)).ok());
  ASSERT_TRUE(w.write_part(5, {}).ok());
  ASSERT_TRUE(w.write_part(7, Bytes(5, 7)).ok());
  // A field written once cannot be opened again, and the refused call leaves the writer able to
  // close.
  EXPECT_THROW(w.for_field(5), InternalFault);
  ASSERT_TRUE(std::move(w).close().ok());
  auto c = CompositeFile::open(*f.dir.open_read("three"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->open_read(5)->len(), 0u);
  auto p7 = *c->open_read(7);
  // Part 5 is empty, so part 7 starts right where the 10 bytes of part 2 end.
  EXPECT_EQ(p7.start(), 10u);
  EXPECT_EQ(p7.end(), 15u);
}

TEST(Composite, DamagedTablesAreErrors) {
  auto open = [](const Bytes& bytes) { return CompositeFile::open(FileSlice(OwnedBytes(bytes))); };
  // Two bytes cannot hold the four-byte table length.
  EXPECT_EQ(open(b({1, 0})).error().message(), "failed to fill whole buffer");
  EXPECT_EQ(open(b({0x80, 0xFF, 0, 0, 0})).error().kind(), IoErrorKind::InvalidData);  // table longer than file
  // Count says one entry but the delta VInt is cut off.
  EXPECT_EQ(open(b({0x81, 0x05, 2, 0, 0, 0})).error().message(), "Reach end of buffer while reading VInt");
  // Field id cut off.
  EXPECT_EQ(open(b({0x81, 0x80, 1, 0, 4, 0, 0, 0})).error().message(), "failed to fill whole buffer");
  // Offsets past the start of the table.
  EXPECT_EQ(open(b({0x81, 0x8A, 1, 0, 0, 0, 0x80, 7, 0, 0, 0})).error().kind(), IoErrorKind::InvalidData);
  // A huge count with few bytes must not allocate for it.
  EXPECT_FALSE(open(b({0x7F, 0x7F, 0x7F, 0x7F, 0x81, 5, 0, 0, 0})).ok());
}
