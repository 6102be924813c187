/*
 * Doubles the hash table, walks its entries and sizes new maps. Growing moves only the slots:
 * entries stay where they are in the arena, so value addresses survive it.
 */
#include "lumbra/arena/shared_arena_hashmap.h"

namespace lumbra::arena {

void SharedArenaHashMap::resize() {
  size_t new_len = table_.size() * 2;
  if (new_len < 8) new_len = 8;
  const size_t new_mask = new_len - 1;
  std::vector<HashSlot> fresh(new_len);
  for (const HashSlot& s : table_) {
    if (s.is_empty()) continue;
    // Lookups start probing at hash + 1, so entries must be placed from there too.
    size_t p = static_cast<size_t>(s.hash) + 1;
    while (!fresh[p & new_mask].is_empty()) ++p;
    fresh[p & new_mask] = s;
  }
  table_ = std::move(fresh);
  mask_ = new_mask;
}

std::optional<std::pair<std::span<const uint8_t>, Addr>> SharedArenaHashMap::Iter::next() {
  const auto& t = map_.table_;
  while (pos_ < t.size()) {
    const HashSlot& s = t[pos_++];
    if (s.is_empty()) continue;
    const uint8_t* src = arena_.slice(s.key_value_addr);
    uint16_t l16;
    std::memcpy(&l16, src, 2);
    return std::make_pair(std::span<const uint8_t>(src + 2, l16), s.key_value_addr + 2 + l16);
  }
  return std::nullopt;
}

ArenaHashMap arena_hashmap_with_capacity(size_t n) {
  if (n == 0) arena_panic("assertion failed: n > 0");
  // 100 gives 64 slots; masking needs a power of two.
  size_t len = 1;
  while (len * 2 <= n) len *= 2;
  return ArenaHashMap(len);
}

}  // namespace lumbra::arena
