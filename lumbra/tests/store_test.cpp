/*
 * Writes document stores with StoreWriter and checks them through StoreReader or directly in the
 * file's bytes. A store is a run of blocks, then a skip index of checkpoints that maps document
 * ids to blocks, then a footer. All tests but the one on damaged input use a fixture that owns a
 * temporary directory and derives each document from its number, so what is read back can be
 * compared without keeping the input. A writer must be closed before its file is opened, because
 * closing writes the skip index and footer.
 */
#include <gtest/gtest.h>

#include "lumbra/base/binary.h"
#include "lumbra/src/directory/mmap_directory.h"
#include "lumbra/src/store/store.h"
#include "test_util.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
struct Fixture {
  // Declared before dir, which opens this path: members are initialized in declaration order and
  // destroyed in reverse.
  lumbra::testing::TempDir tmp;
  MmapDirectory dir = std::move(MmapDirectory::open(tmp.path())).value();
  // The fields get ids 0 and 1 in the order they are added, and doc() uses those numbers
  // literally.
  Schema schema = [] {
    SchemaBuilder b;
    TextOptions st;
    st.stored = true;
    b.add_text_field("body", st);
    b.add_u64_field("n", NumericOptions{false, false, false, true, false});
    return std::move(b).build();
  }();

  // With thread set, blocks are compressed on a separate thread, otherwise inline by the caller.
  StoreWriter writer(const char* name, Compressor c = Compressor::Lz4, size_t block = kDefaultDocStoreBlockSize,
                     bool thread = true) {
    return StoreWriter(std::move(dir.open_write(name)).value(), c, block, thread);
  }
  // The cache size counts blocks; with 0, each get reads its block again.
  StoreReader reader(const char* name, size_t cache = kDefaultDocStoreCacheBlocks) {
    auto r = StoreReader::open(*dir.open_read(name), cache);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return std::move(r).value();
  }
  // The number appears in both the text and the numeric field, so a document returned for the
  // wrong id cannot compare equal.
  StoredDoc doc(uint32_t i) const {
    return {{0, OwnedValue("document number " + std::to_string(i))}, {1, OwnedValue(uint64_t{i})}};
  }
  // Stores documents 0 to n-1 in order, so a document's id in the store equals the number it was
  // made from. A failed ASSERT leaves only this method, not the calling test.
  void write_docs(const char* name, uint32_t n, Compressor c = Compressor::Lz4, size_t block = kDefaultDocStoreBlockSize,
                  bool thread = true) {
    auto w = writer(name, c, block, thread);
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(w.store_document(schema, doc(i)).ok());
    ASSERT_TRUE(std::move(w).close().ok());
  }
};
}  // namespace

TEST(DocStore, HundredThousandDocumentsRoundTrip) {
  Fixture f;
  const uint32_t n = 100000;
  f.write_docs("big.store", n);
  StoreReader r = f.reader("big.store");
  auto cps = r.block_checkpoints();
  ASSERT_GT(cps.size(), 8u);
  EXPECT_EQ(cps.front().doc_start, 0u);
  EXPECT_EQ(cps.back().doc_end, n);
  // Together with the two ends checked above, this shows that the blocks cover 0 to n without a
  // gap or overlap.
  for (size_t i = 1; i < cps.size(); ++i) ASSERT_TRUE(cps[i].follows(cps[i - 1]));
  for (uint32_t i = 0; i < n; ++i) {
    auto d = r.get(i);
    ASSERT_TRUE(d.ok()) << i;
    ASSERT_EQ(*d, f.doc(i)) << i;
  }
  // Random order goes through the skip index and the cache as well.
  for (uint32_t i = 0; i < 2000; ++i) {
    // 7919 shares no factor with 100000, so the 2000 ids are distinct and far apart: 0, 7919,
    // 15838, and after wrapping at i = 13, 2947.
    uint32_t d = (i * 7919u) % n;
    ASSERT_EQ(*r.get(d), f.doc(d));
  }
  // Ids end at n - 1, so n is the first one that must fail.
  auto past = r.get(n);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #100000.'");
}

TEST(DocStore, BothCompressorsAndThreadModesAgree) {
  Fixture f;
  f.write_docs("lz4-thread.store", 700, Compressor::Lz4, 1024, true);
  f.write_docs("lz4-inline.store", 700, Compressor::Lz4, 1024, false);
  f.write_docs("none.store", 700, Compressor::None, 1024, false);
  // The compressing thread may not change block boundaries or order, so the two files must match
  // byte for byte. The uncompressed store has different bytes and is compared by its documents
  // below.
  EXPECT_EQ(lumbra::testing::read_file(f.tmp.path() / "lz4-thread.store"),
            lumbra::testing::read_file(f.tmp.path() / "lz4-inline.store"));
  for (const char* name : {"lz4-inline.store", "none.store"}) {
    StoreReader r = f.reader(name);
    for (uint32_t i = 0; i < 700; i += 13) ASSERT_EQ(*r.get(i), f.doc(i)) << name;
  }
  // The reader is given only a name and a cache size, so it must learn the compressor from the
  // file.
  EXPECT_EQ(f.reader("none.store").compressor(), Compressor::None);
}

TEST(DocStore, LayoutOfSmallStores) {
  Fixture f;
  f.write_docs("five.store", 5);
  std::string raw = lumbra::testing::read_file(f.tmp.path() / "five.store");
  ASSERT_GE(raw.size(), 28u);
  // The 28-byte footer starts with a four-byte version, then the eight-byte offset of the skip
  // index at 4, then the compressor at byte 12.
  const uint8_t* footer = reinterpret_cast<const uint8_t*>(raw.data()) + raw.size() - 28;
  EXPECT_EQ(load_u32_le(footer), 2u);
  EXPECT_EQ(footer[12], 1);
  uint64_t o = load_u64_le(footer + 4);
  // Skip index: one layer holding one block with one checkpoint (documents 0..5).
  EXPECT_EQ(static_cast<uint8_t>(raw[o]), 0x81);
  StoreReader r = f.reader("five.store");
  auto cps = r.block_checkpoints();
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0].doc_end, 5u);
  // The block's offset table: first document at 0, last ends where the table begins.
  auto block = r.read_block(cps[0]);
  ASSERT_TRUE(block.ok());
  // A block ends with one four-byte offset per document and then a four-byte count. For five
  // documents that is 20 + 4 = 24 bytes, so the last document ends 24 bytes before the block does.
  uint32_t count = load_u32_le(block->data() + block->len() - 4);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(load_u32_le(block->data() + block->len() - 4 - 4 * count), 0u);
  // Comparing addresses works only if both calls return views of the same decompressed block, as
  // the reader's cache provides.
  EXPECT_EQ(r.get_document_bytes(4)->end(), block->data() + block->len() - 4 - 4 * count);

  // Empty store: no layers, every lookup fails cleanly.
  f.write_docs("none.store", 0);
  StoreReader e = f.reader("none.store");
  EXPECT_TRUE(e.block_checkpoints().empty());
  EXPECT_FALSE(e.get(0).ok());
}

TEST(DocStore, BlockFormingRule) {
  Fixture f;
  // 100-byte documents with the default 16384 limit close a block after the 152nd.
  auto w = f.writer("fixed.store", Compressor::None, kDefaultDocStoreBlockSize, false);
  Bytes doc(100, 0x80);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(w.store_bytes(doc).ok());
  ASSERT_TRUE(std::move(w).close().ok());
  auto cps = f.reader("fixed.store").block_checkpoints();
  // The limit covers more than the documents' own bytes: 152 of them hold only 15200, and counting
  // those alone would close the block at the 164th. The 400 documents split into 152, 152 and 96,
  // the last block being written by close.
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0].doc_end, 152u);
  EXPECT_EQ(cps[1].doc_end, 304u);
  // A document larger than the block closes its block right after itself.
  auto w2 = f.writer("large.store", Compressor::None, 1000, false);
  ASSERT_TRUE(w2.store_bytes(Bytes(10, 1)).ok());
  ASSERT_TRUE(w2.store_bytes(Bytes(5000, 2)).ok());
  ASSERT_TRUE(w2.store_bytes(Bytes(10, 3)).ok());
  ASSERT_TRUE(std::move(w2).close().ok());
  auto cps2 = f.reader("large.store").block_checkpoints();
  // The large document joins the 10-byte one already waiting, which makes a block of documents 0
  // and 1; the third document starts a new block.
  ASSERT_EQ(cps2.size(), 2u);
  EXPECT_EQ(cps2[0].doc_end, 2u);
}

TEST(DocStore, SkipIndexLayers) {
  Fixture f;
  // One document per block: 8 blocks make two layers, 100 blocks three.
  for (uint32_t blocks : {8u, 9u, 64u, 100u}) {
    std::string name = "b" + std::to_string(blocks) + ".store";
    // The text of each document is longer than the 10-byte limit, so storing one closes its block.
    auto w = f.writer(name.c_str(), Compressor::Lz4, 10, false);
    for (uint32_t i = 0; i < blocks; ++i) ASSERT_TRUE(w.store_document(f.schema, f.doc(i)).ok());
    ASSERT_TRUE(std::move(w).close().ok());
    // Without a cache, each lookup has to find and read its block through the skip index.
    StoreReader r = f.reader(name.c_str(), 0);
    EXPECT_EQ(r.block_checkpoints().size(), blocks);
    for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(*r.get(i), f.doc(i)) << name << " " << i;
    EXPECT_FALSE(r.get(blocks).ok());
  }
  std::string raw = lumbra::testing::read_file(f.tmp.path() / "b8.store");
  // 24 bytes from the end is offset 4 in the 28-byte footer, where the skip index position is
  // kept. The first byte there holds the number of layers with the high bit set: 0x81 for one,
  // 0x82 for two.
  uint64_t o = load_u64_le(reinterpret_cast<const uint8_t*>(raw.data()) + raw.size() - 24);
  EXPECT_EQ(static_cast<uint8_t>(raw[o]), 0x82);  // m = 2
}

TEST(DocStore, BlockCache) {
  Fixture f;
  f.write_docs("c.store", 10);
  // Ten short documents share one block, so the second get needs the same block as the first.
  // Uncached that is two misses; with room for one block it is a miss and then a hit.
  StoreReader none = f.reader("c.store", 0);
  ASSERT_TRUE(none.get(0).ok());
  ASSERT_TRUE(none.get(1).ok());
  EXPECT_EQ(none.cache_stats().misses, 2u);
  StoreReader one = f.reader("c.store", 1);
  ASSERT_TRUE(one.get(0).ok());
  ASSERT_TRUE(one.get(1).ok());
  EXPECT_EQ(one.cache_stats().misses, 1u);
  EXPECT_EQ(one.cache_stats().hits, 1u);
}

TEST(DocStore, IterRawSkipsDeletedAndStackShifts) {
  Fixture f;
  f.write_docs("a.store", 3);
  StoreReader a = f.reader("a.store");
  // Marks document 1 of three as deleted.
  auto alive = AliveBitSet::for_test_from_deleted({1}, 3);
  std::vector<uint32_t> seen;
  a.iter_raw(&alive, [&](uint32_t d, LResult<OwnedBytes> bytes) {
    EXPECT_TRUE(bytes.ok());
    EXPECT_EQ(*decode_stored_doc(bytes->as_span(), 2), f.doc(d));
    seen.push_back(d);
    return true;
  });
  // The callback receives the original ids, not renumbered ones, and returning true carries the
  // iteration on.
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2}));

  f.write_docs("src.store", 1000, Compressor::Lz4, 512, false);
  StoreReader src = f.reader("src.store");
  auto w = f.writer("merged.store", Compressor::Lz4, 512, true);
  for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(w.store_document(f.schema, f.doc(i)).ok());
  // Appends the source's 1000 documents after the 500 already stored, so source document i becomes
  // 500 + i: 0 turns into 500 and 999 into 1499.
  ASSERT_TRUE(w.stack(src).ok());
  ASSERT_TRUE(w.store_document(f.schema, f.doc(7)).ok());
  ASSERT_TRUE(std::move(w).close().ok());
  StoreReader merged = f.reader("merged.store");
  auto cps = merged.block_checkpoints();
  for (size_t i = 1; i < cps.size(); ++i) ASSERT_TRUE(cps[i].follows(cps[i - 1]));
  // The document stored after stacking opens a block of its own and is not added to a stacked one.
  EXPECT_EQ(cps.back().doc_start, 1500u);
  EXPECT_EQ(*merged.get(499), f.doc(499));
  EXPECT_EQ(*merged.get(500), f.doc(0));
  EXPECT_EQ(*merged.get(1499), f.doc(999));
  EXPECT_EQ(*merged.get(1500), f.doc(7));
}

TEST(DocStore, DamagedStoresAreErrors) {
  // Opens a store from bytes in memory, so damaged files can be made by hand.
  auto open = [](const Bytes& b) { return StoreReader::open(FileSlice(OwnedBytes(b)), 1); };
  // One byte less than a footer.
  auto short_file = open(Bytes(27, 0));
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().message(), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).");
  Bytes footer;
  // A footer of the right size with version 3, where the writer produces 2.
  put_u32_le(footer, 3);
  put_u64_le(footer, 0);
  footer.resize(28, 0);
  EXPECT_EQ(open(footer).error().message(), "Invalid doc store version 3");

  // An lz4 block whose prefix promises more than it decodes to.
  Bytes block;
  put_u32_le(block, 2);
  std::vector<uint8_t> payload;
  compress_block(Compressor::Lz4, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, payload);
  // The uncompressed length leads the payload with its lowest byte first, so changing byte 0 turns
  // 12 into 20 and leaves the compressed data alone.
  payload[0] = 20;  // claims 20 bytes, holds 12
  auto r = decompress_block(Compressor::Lz4, payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  // Three bytes are too few for the four-byte length.
  EXPECT_FALSE(decompress_block(Compressor::Lz4, Bytes{1, 2, 3}).ok());
  // Claims 2147483647 bytes with a single byte of data behind it; this must come back as an error.
  Bytes huge{0xFF, 0xFF, 0xFF, 0x7F, 0};
  EXPECT_FALSE(decompress_block(Compressor::Lz4, huge).ok());
  // Without compression there is no length prefix, and the bytes come back as they are.
  EXPECT_EQ(*decompress_block(Compressor::None, Bytes{4, 5}), (Bytes{4, 5}));
}

TEST(DocStore, DroppedWriterFinishesNothing) {
  Fixture f;
  // Uses the same documents, compressor and block size as the dropped store, so the two file sizes
  // can be compared.
  f.write_docs("closed.store", 50, Compressor::None, 256, true);
  {
    // The inner scope destroys the writer without close, before the file is measured.
    auto w = f.writer("dropped.store", Compressor::None, 256, true);
    for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(w.store_document(f.schema, f.doc(i)).ok());
  }
  auto closed = std::filesystem::file_size(f.tmp.path() / "closed.store");
  auto dropped = std::filesystem::file_size(f.tmp.path() / "dropped.store");
  // Only whole blocks reach the file: no skip index, no footer.
  EXPECT_LT(dropped + kDocStoreFooterSize, closed);
}

TEST(DocStore, ALargeDocumentsBufferIsGivenBackOnceItsBlockIsWritten) {
  Fixture f;
  // 4 MiB, or 256 times the default block size of 16384.
  const std::string large(4u << 20, 'x');
  for (bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "compressing thread" : "inline");
    const char* name = thread ? "thread.store" : "inline.store";
    auto w = f.writer(name, Compressor::Lz4, kDefaultDocStoreBlockSize, thread);
    ASSERT_TRUE(w.store_document(f.schema, f.doc(0)).ok());
    // Joins document 0 in the open block and closes it, so the small documents that follow start a
    // new one.
    ASSERT_TRUE(w.store_document(f.schema, StoredDoc{{0, OwnedValue(large)}, {1, OwnedValue(uint64_t{1})}}).ok());
    for (uint32_t i = 2; i < 50; ++i) ASSERT_TRUE(w.store_document(f.schema, f.doc(i)).ok());
    // The writer's budget counts this: a buffer kept at the large document's size would count for
    // every small document after it.
    EXPECT_LT(w.mem_usage(), 4 * kDefaultDocStoreBlockSize);
    ASSERT_TRUE(std::move(w).close().ok());
    StoreReader r = f.reader(name);
    EXPECT_EQ(std::get<std::string>(r.get(1)->at(0).second.v), large);
    // Covers the document sharing the large one's block, the first one after it and the last.
    for (uint32_t i : {0u, 2u, 49u}) EXPECT_EQ(*r.get(i), f.doc(i));
  }
}
