/*
 * Exercises a paged byte arena and two structures that keep their bytes in it: a hash map from
 * byte keys to values and byte lists that grow in doubling blocks. Tests with small inputs pin
 * exact addresses, entry bytes and counters, so a change of layout shows up at once. The larger
 * ones feed fixed-seed random input both to the tested code and to a reference, either a standard
 * container or a second way of doing the same work, then compare the results. The structures hold
 * 32-bit arena addresses, so the arena is passed to each list call and to the shared map's
 * inserting calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "lumbra/arena/expull.h"
#include "lumbra/arena/memory_arena.h"
#include "lumbra/arena/shared_arena_hashmap.h"

#include "lumbra/base/fault.h"

// Internal faults are thrown: check the message.
#define EXPECT_FAULT(stmt, msg)                                             \
  do {                                                                      \
    try {                                                                   \
      stmt;                                                                 \
      ADD_FAILURE() << "no fault";                                          \
    } catch (const lumbra::InternalFault& f) {                              \
      EXPECT_NE(std::string(f.what()).find(msg), std::string::npos) << f.what(); \
    }                                                                       \
  } while (0)

using namespace lumbra::arena;

TEST(MemoryArena, PageBoundaries) {
  {
    MemoryArena a;
    EXPECT_EQ(a.mem_usage(), 1048576u);
    EXPECT_EQ(a.allocate_space(1048576), 0u);
    // Page 0 is exactly full, so the byte opens page 1, whose first address is 1 << 20. The low 20
    // bits are the offset and the bits above them the page.
    EXPECT_EQ(a.allocate_space(1), 0x00100000u);
    EXPECT_EQ(a.mem_usage(), 2u * 1048576u);
  }
  {
    MemoryArena a;
    a.allocate_space(1048570);
    EXPECT_EQ(a.allocate_space(6), 1048570u);  // exactly fills page 0
    MemoryArena b;
    b.allocate_space(1048570);
    // An allocation does not straddle pages: 1048570 + 7 passes the page end by one byte, so all 7
    // bytes go to page 1 and the last 6 bytes of page 0 stay unused.
    EXPECT_EQ(b.allocate_space(7), 0x00100000u);
    EXPECT_EQ(b.allocate_space(5), 0x00100007u);
    // Offset 5 is unaligned and the four bytes run over the border between the two allocations
    // (0..6 and 7..11), so reads and writes must work at any offset within a page.
    b.write<uint32_t>(0x00100005u, 0xDEADBEEF);
    EXPECT_EQ(b.read<uint32_t>(0x00100005u), 0xDEADBEEFu);
    // The low byte comes first in memory.
    EXPECT_EQ(b.slice(0x00100005u)[0], 0xEF);
    EXPECT_EQ(addr_debug(1048581), "Addr(1048581)");
  }
}

// 4096 pages of 2^20 bytes use up all 2^32 addresses. The first round of the loop fills the page
// the arena starts with, so the single byte after the loop is what asks for page 4096. The test
// really claims about 4 GiB of pages.
TEST(MemoryArenaDeath, PageLimit) {
  EXPECT_FAULT(
      {
        MemoryArena a;
        for (int i = 0; i < 4096; ++i) a.allocate_space(PAGE_SIZE);  // pages 0..4095
        a.allocate_space(1);
      },
      "assertion failed: page_id < 4096");
}

TEST(ArenaHashMap, MurmurHashVectors) {
  // Vectors from an independent implementation of the published algorithm, one per tail length.
  auto h = [](std::string_view s) {
    return murmurhash2(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(h(""), 0xd883a4e0u);
  EXPECT_EQ(h("a"), 0x1b292f1du);
  EXPECT_EQ(h("ab"), 0x91eaec4au);
  EXPECT_EQ(h("abc"), 0x7b292b52u);
  EXPECT_EQ(h("abcd"), 0x9a4a761au);
  EXPECT_EQ(h("abcde"), 0xb223e56eu);
  EXPECT_EQ(h("hello world"), 0x6c171617u);
}

TEST(ArenaHashMap, EntryLayoutAndGrowth) {
  ArenaHashMap m;
  EXPECT_EQ(m.map().table_len(), 4u);
  uint32_t v = m.mutate_or_create<uint32_t>(std::string_view("abc"), [](std::optional<uint32_t> o) {
    EXPECT_FALSE(o.has_value());
    return 0x11223344u;
  });
  EXPECT_EQ(v, 0x11223344u);
  const uint8_t* e = m.arena().slice(0);
  // An entry is a two-byte key length, low byte first, then the key, then the value, with no
  // padding: 2 + 3 + 4 = 9 bytes.
  const uint8_t want[] = {3, 0, 'a', 'b', 'c', 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(e, want, sizeof want));
  const uint32_t hash = murmurhash2(std::span<const uint8_t>(want + 2, 3));
  // Probing starts one past the hash, masked by the table length. The table holds a single key
  // here, so it must sit in that first slot.
  EXPECT_EQ(m.map().table()[(hash + 1) & 3].key_value_addr, 0u);
  EXPECT_EQ(m.map().table()[(hash + 1) & 3].hash, hash);

  // An empty key is a valid key with an entry of its own. One key in 4 slots is below half, so
  // this call does not grow the table.
  m.mutate_or_create<uint32_t>(std::string_view(""), [](auto) { return 7u; });
  EXPECT_EQ(m.map().table_len(), 4u);
  // Two keys in 4 slots: the next call grows first, even for a present key.
  m.mutate_or_create<uint32_t>(std::string_view("abc"), [](std::optional<uint32_t> o) { return *o + 1; });
  EXPECT_EQ(m.map().table_len(), 8u);
  EXPECT_EQ(m.len(), 2u);
  std::map<std::string, uint32_t> seen;
  auto it = m.iter();
  while (auto kv = it.next()) seen[std::string(kv->first.begin(), kv->first.end())] = m.read_value<uint32_t>(kv->second);
  EXPECT_EQ(seen, (std::map<std::string, uint32_t>{{"", 7u}, {"abc", 0x11223345u}}));

  // A capacity is rounded down to a power of two, which masking needs: 1000 gives 512 and 5 gives
  // 4.
  EXPECT_EQ(arena_hashmap_with_capacity(1000).map().table_len(), 512u);
  EXPECT_EQ(arena_hashmap_with_capacity(1024).map().table_len(), 1024u);
  EXPECT_EQ(arena_hashmap_with_capacity(5).map().table_len(), 4u);
  // Starting from capacity 2, one resize ends at 8 slots, not at 4.
  SharedArenaHashMap two(2);
  two.resize();
  EXPECT_EQ(two.table_len(), 8u);
  // Zero has no power of two at or below it, so it is refused.
  EXPECT_FAULT(arena_hashmap_with_capacity(0), "assertion failed: n > 0");
}

// The stored length has 16 bits, so a key counts only up to 65535 bytes. The strings differ first
// at index 69000, past the cut, and so share one entry; the second callback may dereference its
// optional only because of that.
TEST(ArenaHashMap, LongKeysAreCut) {
  ArenaHashMap m;
  std::string a(70000, 'x'), b(70000, 'x');
  b[69000] = 'y';
  m.mutate_or_create<uint32_t>(std::string_view(a), [](auto) { return 1u; });
  uint32_t v = m.mutate_or_create<uint32_t>(std::string_view(b), [](std::optional<uint32_t> o) { return *o + 1; });
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(m.len(), 1u);
  auto it = m.iter();
  EXPECT_EQ(it.next()->first.size(), 65535u);
}

TEST(ArenaHashMap, MillionsOfKeysMatchStdMap) {
  ArenaHashMap m;
  std::unordered_map<uint64_t, uint64_t> ref;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2'000'000; ++i) {
    uint64_t k = rng() % 1'500'000;
    // Decimal text gives keys of varied length and can be turned back into the number when
    // iterating.
    std::string key = std::to_string(k);
    m.mutate_or_create<uint64_t>(std::string_view(key), [](std::optional<uint64_t> o) { return o ? *o + 1 : 1; });
    ref[k]++;
  }
  ASSERT_EQ(m.len(), ref.size());
  size_t n = 0;
  auto it = m.iter();
  while (auto kv = it.next()) {
    uint64_t k = std::stoull(std::string(kv->first.begin(), kv->first.end()));
    // Looking up with at() throws on a key that was not inserted; with the count below, this shows
    // that iteration yields each key once.
    ASSERT_EQ(m.read_value<uint64_t>(kv->second), ref.at(k));
    ++n;
  }
  EXPECT_EQ(n, ref.size());
  EXPECT_LE(m.len() * 2, m.map().table_len());
  // A slot takes 8 bytes, a 32-bit address and a 32-bit hash.
  EXPECT_EQ(m.mem_usage(), m.map().table_len() * 8 + m.arena().mem_usage());
}

TEST(ExpUnrolledLinkedList, BlockLayout) {
  MemoryArena a;
  ExpUnrolledLinkedList l;
  std::vector<uint8_t> out;
  // Appending nothing allocates nothing, so the list keeps its null head, and reading such a list
  // must yield no bytes.
  expull_extend_from_slice(l, a, {});
  EXPECT_EQ(l.head, NULL_ADDR);
  expull_read_to_end(l, a, out);
  EXPECT_TRUE(out.empty());

  uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  expull_extend_from_slice(l, a, ten);
  EXPECT_EQ(l.head, 0u);
  // Block n holds 2^n bytes and the first is block 3. Eight bytes fill addresses 0..7 and a 4-byte
  // link follows at 8. The 16-byte block 4 starts at 12 and takes the last two bytes, so the tail
  // is 14 with 14 bytes left, and the arena ends at 12 + 16 + 4 = 32.
  EXPECT_EQ(l.tail, 14u);
  EXPECT_EQ(l.block_num, 4u);
  EXPECT_EQ(l.remaining_cap, 14u);
  EXPECT_EQ(a.read<uint32_t>(8), 12u);
  EXPECT_EQ(a.last_page_used(), 32u);
  expull_read_to_end(l, a, out);
  EXPECT_EQ(out, std::vector<uint8_t>(ten, ten + 10));

  ExpUnrolledLinkedList e;
  uint8_t eight[8] = {};
  expull_extend_from_slice(e, a, eight);
  EXPECT_EQ(e.block_num, 3u);
  // A block that is exactly full gets no successor until another byte arrives.
  EXPECT_EQ(e.remaining_cap, 0u);
}

TEST(ExpUnrolledLinkedList, InterleavedListsRoundTrip) {
  MemoryArena a;
  std::vector<ExpUnrolledLinkedList> lists(50);
  std::vector<std::vector<uint8_t>> ref(50);
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; ++i) {
    size_t li = rng() % lists.size();
    std::vector<uint8_t> chunk(rng() % 40);
    for (auto& c : chunk) c = static_cast<uint8_t>(rng());
    expull_extend_from_slice(lists[li], a, chunk);
    ref[li].insert(ref[li].end(), chunk.begin(), chunk.end());
  }
  // One big list past 65,528 bytes: every later block is 32,768 bytes.
  std::vector<uint8_t> big(200000);
  for (auto& c : big) c = static_cast<uint8_t>(rng());
  expull_extend_from_slice(lists[0], a, big);
  ref[0].insert(ref[0].end(), big.begin(), big.end());
  for (size_t i = 0; i < lists.size(); ++i) {
    // The marker byte shows that reading appends to the vector and does not clear it.
    std::vector<uint8_t> out{0xAA};
    expull_read_to_end(lists[i], a, out);
    ASSERT_EQ(out.size(), ref[i].size() + 1);
    ASSERT_TRUE(std::equal(ref[i].begin(), ref[i].end(), out.begin() + 1)) << i;
  }
  ExpUnrolledLinkedList l;
  std::vector<uint8_t> exact(65528);
  expull_extend_from_slice(l, a, exact);
  // Blocks 3 to 15 hold 8 + 16 + ... + 32768 = 65528 bytes. Block 15 is the largest size, so the
  // extra byte below opens another block of 32768 and leaves 32767.
  EXPECT_EQ(l.block_num, 15u);
  EXPECT_EQ(l.remaining_cap, 0u);
  expull_extend_from_slice(l, a, std::span<const uint8_t>(exact.data(), 1));
  EXPECT_EQ(l.remaining_cap, 32767u);
}

TEST(ArenaHashMap, FindOrInsertBuildsWhatMutateOrCreateBuilds) {
  // Same keys in the same order: both maps must end with the same table and the same arena bytes.
  SharedArenaHashMap a(16), b(16);
  MemoryArena aa, ba;
  std::mt19937 rng(3);
  for (int i = 0; i < 30000; ++i) {
    std::string key(rng() % 41, 'x');
    // Three letters make short keys repeat often while long ones are mostly new, so both the found
    // and the created path run.
    for (auto& c : key) c = static_cast<char>('a' + rng() % 3);
    a.mutate_or_create<uint32_t>(std::string_view(key), aa, [](std::optional<uint32_t> o) { return o ? *o + 1 : 7u; });
    const std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    bool created = false;
    const uint32_t h = SharedArenaHashMap::hash_key(k);
    b.prefetch_slot(h);
    b.prefetch_entry(h, ba, 2 + key.size() + 4);
    const Addr at = b.find_or_insert_hashed<uint32_t>(k, h, ba, 7u, created);
    // A new entry already holds 7, so only a repeated key is incremented, as the callback does for
    // the other map.
    if (!created) ba.write<uint32_t>(at, ba.read<uint32_t>(at) + 1);
    if (const uint8_t* v = b.peek_value(h, key.size(), ba)) {
      uint32_t got;
      std::memcpy(&got, v, 4);
      EXPECT_EQ(got, ba.read<uint32_t>(at));  // a hint, but with no collision it is the entry itself
    }
  }
  ASSERT_EQ(a.len(), b.len());
  ASSERT_EQ(a.table_len(), b.table_len());
  for (size_t i = 0; i < a.table_len(); ++i) {
    ASSERT_EQ(a.table()[i].key_value_addr, b.table()[i].key_value_addr) << i;
    ASSERT_EQ(a.table()[i].hash, b.table()[i].hash) << i;
  }
  ASSERT_EQ(aa.num_pages(), ba.num_pages());
  ASSERT_EQ(aa.last_page_used(), ba.last_page_used());
  for (uint32_t p = 0; p < aa.num_pages(); ++p) {
    // Only the last page is partly filled; the bytes past its end are not compared.
    const size_t used = p + 1 == aa.num_pages() ? aa.last_page_used() : PAGE_SIZE;
    EXPECT_EQ(std::memcmp(aa.slice(p << NUM_BITS_PAGE_ADDR), ba.slice(p << NUM_BITS_PAGE_ADDR), used), 0) << p;
  }
}

TEST(ArenaHashMap, ShortKeyComparison) {
  // Every length up to past the word-load cases, with one differing byte at every position.
  for (size_t n = 0; n <= 24; ++n) {
    std::vector<uint8_t> x(n), y(n);
    for (size_t i = 0; i < n; ++i) x[i] = y[i] = static_cast<uint8_t>(i * 37 + 1);
    EXPECT_TRUE(keys_equal(x.data(), y.data(), n)) << n;
    for (size_t i = 0; i < n; ++i) {
      y[i] ^= 0x40;
      EXPECT_FALSE(keys_equal(x.data(), y.data(), n)) << n << " at " << i;
      // The second flip restores the byte, so just one position differs at a time.
      y[i] ^= 0x40;
    }
  }
}

TEST(ExpUnrolledLinkedList, InlineWritesMatchSliceWrites) {
  // Writes of 1..16 bytes through the inline path lay out exactly what the general path lays out.
  MemoryArena a, b;
  ExpUnrolledLinkedList la, lb;
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    uint8_t buf[16];
    for (auto& c : buf) c = static_cast<uint8_t>(rng());
    const size_t n = 1 + rng() % 16;
    expull_write(la, a, buf, n);
    expull_extend_from_slice(lb, b, std::span<const uint8_t>(buf, n));
    // Comparing after each write stops at the first write that diverges, including those split
    // over two blocks.
    ASSERT_EQ(la.tail, lb.tail);
    ASSERT_EQ(la.remaining_cap, lb.remaining_cap);
  }
  std::vector<uint8_t> oa, ob;
  expull_read_to_end(la, a, oa);
  expull_read_to_end(lb, b, ob);
  EXPECT_EQ(oa, ob);
  EXPECT_EQ(la.block_num, lb.block_num);
}
