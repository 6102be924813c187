// Open-addressing hash map from byte keys to small fixed-size values, whose entries
// (u16 key length, key, value) live in a MemoryArena. The slot keeps the entry address and the
// key's hash, so probing and resizing rarely touch the arena.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbra/arena/memory_arena.h"
#include "lumbra/base/prefetch.h"

namespace lumbra::arena {

inline constexpr uint32_t MAX_KEY_LEN = 65535;

// MurmurHash2 (32-bit) with the map's seed 0xC13F64AF. Inline: every token of a text field is
// hashed, and most are a few bytes.
inline uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t seed = 3242157231u;
  constexpr uint32_t m = 0x5BD1E995u;
  const uint32_t len = static_cast<uint32_t>(key.size());
  uint32_t h = seed ^ len;
  const uint8_t* p = key.data();
  size_t n = key.size();
  while (n >= 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    n -= 4;
  }
  switch (n) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

struct HashSlot {
  Addr key_value_addr = NULL_ADDR;
  uint32_t hash = 0;
  bool is_empty() const { return key_value_addr == NULL_ADDR; }
};

// Short keys (most terms) compared with a few word loads instead of a call.
inline bool keys_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  auto load8 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

class SharedArenaHashMap {
 public:
  // 4 empty slots.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // table_len must be a power of two.
  explicit SharedArenaHashMap(size_t table_len) : table_(table_len), mask_(table_len - 1) {}

  size_t len() const { return occupied_; }
  bool is_empty() const { return occupied_ == 0; }
  size_t table_len() const { return table_.size(); }
  uint64_t mem_usage() const { return static_cast<uint64_t>(table_.size()) * sizeof(HashSlot); }

  // Finds or creates the entry of key; updater(std::optional<V>) -> V gives the value to store.
  // Returns the stored value.
  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (occupied_ * 2 >= table_.size()) resize();
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    const uint32_t hash = murmurhash2(key);
    size_t p = static_cast<size_t>(hash) + 1;
    for (;; ++p) {
      HashSlot& slot = table_[p & mask_];
      if (slot.is_empty()) {
        V v = updater(std::optional<V>{});
        const uint32_t klen = static_cast<uint32_t>(key.size());
        Addr a = arena.allocate_space(2 + klen + static_cast<uint32_t>(sizeof(V)));
        uint8_t* dst = arena.slice_mut(a);
        const uint16_t l16 = static_cast<uint16_t>(klen);
        std::memcpy(dst, &l16, 2);
        if (klen) std::memcpy(dst + 2, key.data(), klen);
        std::memcpy(dst + 2 + klen, &v, sizeof(V));
        // The updater may have grown nothing here: the table is only resized above.
        table_[p & mask_] = HashSlot{a, hash};
        ++occupied_;
        return v;
      }
      if (slot.hash == hash) {
        const uint8_t* src = arena.slice(slot.key_value_addr);
        uint16_t l16;
        std::memcpy(&l16, src, 2);
        if (l16 == key.size() && (key.empty() || std::memcmp(src + 2, key.data(), key.size()) == 0)) {
          const Addr va = slot.key_value_addr + 2 + l16;
          V v = updater(std::optional<V>{arena.read<V>(va)});
          arena.write<V>(va, v);
          return v;
        }
      }
    }
  }
  // The address of key's value, inserting `init` first when the key is new (then `created` is set).
  // The value stays at that address for the life of the arena.
  template <class V>
  Addr find_or_insert(std::span<const uint8_t> key, MemoryArena& arena, const V& init, bool& created) {
    return find_or_insert_hashed<V>(key, hash_key(key), arena, init, created);
  }
  // The hash under which the map files key.
  static uint32_t hash_key(std::span<const uint8_t> key) {
    return murmurhash2(key.size() > MAX_KEY_LEN ? key.first(MAX_KEY_LEN) : key);
  }
  // Cache hints for a lookup that follows soon: the key's first slot, then the entry it holds.
  void prefetch_slot(uint32_t hash) const { lumbra::prefetch(&table_[(static_cast<size_t>(hash) + 1) & mask_]); }
  void prefetch_entry(uint32_t hash, const MemoryArena& arena, size_t entry_len) const {
    const HashSlot& slot = table_[(static_cast<size_t>(hash) + 1) & mask_];
    if (slot.is_empty()) return;
    const uint8_t* p = arena.slice(slot.key_value_addr);
    lumbra::prefetch(p);
    lumbra::prefetch(p + entry_len - 1);
  }
  // The value of the entry in the first slot for hash when that entry has the hash and a key of
  // klen bytes; the key bytes are not compared, so this is only a hint (for prefetching what the
  // value points at).
  const uint8_t* peek_value(uint32_t hash, size_t klen, const MemoryArena& arena) const {
    const HashSlot& slot = table_[(static_cast<size_t>(hash) + 1) & mask_];
    if (slot.is_empty() || slot.hash != hash) return nullptr;
    const uint8_t* p = arena.slice(slot.key_value_addr);
    uint16_t l16;
    std::memcpy(&l16, p, 2);
    return l16 == klen ? p + 2 + klen : nullptr;
  }
  // The address of key's value (the key cut to MAX_KEY_LEN, as stored); none when absent.
  std::optional<Addr> find(std::span<const uint8_t> key, const MemoryArena& arena) const {
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    const uint32_t hash = murmurhash2(key);
    // The table is never more than half full, so the probe meets an empty slot.
    for (size_t p = static_cast<size_t>(hash) + 1;; ++p) {
      const HashSlot& slot = table_[p & mask_];
      if (slot.is_empty()) return std::nullopt;
      if (slot.hash != hash) continue;
      const uint8_t* src = arena.slice(slot.key_value_addr);
      uint16_t l16;
      std::memcpy(&l16, src, 2);
      if (l16 == key.size() && keys_equal(src + 2, key.data(), key.size())) return slot.key_value_addr + 2 + l16;
    }
  }
  // find_or_insert with hash = hash_key(key).
  template <class V>
  [[gnu::always_inline]] Addr find_or_insert_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                                                    const V& init, bool& created) {
    return find_or_insert_at<V>(key, hash, arena, init, created).first;
  }
  // The same, with the value's bytes in the arena as well as its address: the caller that
  // updates the value in place spares a second look-up of the page.
  template <class V>
  [[gnu::always_inline]] std::pair<Addr, uint8_t*> find_or_insert_at(std::span<const uint8_t> key, uint32_t hash,
                                                                     MemoryArena& arena, const V& init, bool& created) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (occupied_ * 2 >= table_.size()) resize();
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    const uint32_t klen = static_cast<uint32_t>(key.size());
    HashSlot* const t = table_.data();
    for (size_t p = static_cast<size_t>(hash) + 1;; ++p) {
      HashSlot& slot = t[p & mask_];
      if (slot.is_empty()) {
        const Addr a = arena.allocate_space(2 + klen + static_cast<uint32_t>(sizeof(V)));
        uint8_t* dst = arena.slice_mut(a);
        const uint16_t l16 = static_cast<uint16_t>(klen);
        std::memcpy(dst, &l16, 2);
        if (klen) std::memcpy(dst + 2, key.data(), klen);
        std::memcpy(dst + 2 + klen, &init, sizeof(V));
        slot = HashSlot{a, hash};
        ++occupied_;
        created = true;
        return {a + 2 + klen, dst + 2 + klen};
      }
      if (slot.hash == hash) {
        uint8_t* src = arena.slice_mut(slot.key_value_addr);
        uint16_t l16;
        std::memcpy(&l16, src, 2);
        if (l16 == klen && keys_equal(src + 2, key.data(), klen)) {
          created = false;
          return {slot.key_value_addr + 2 + klen, src + 2 + klen};
        }
      }
    }
  }

  template <class V, class F>
  V mutate_or_create(std::string_view key, MemoryArena& arena, F&& updater) {
    return mutate_or_create<V>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), arena,
        std::forward<F>(updater));
  }

  // Doubles the table (at least 8 slots), re-placing entries by their stored hash.
  void resize();

  // Occupied slots in table order, as (key bytes, value address).
  class Iter {
   public:
    Iter(const SharedArenaHashMap& map, const MemoryArena& arena) : map_(map), arena_(arena) {}
    std::optional<std::pair<std::span<const uint8_t>, Addr>> next();

   private:
    const SharedArenaHashMap& map_;
    const MemoryArena& arena_;
    size_t pos_ = 0;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(*this, arena); }

  const std::vector<HashSlot>& table() const { return table_; }

 private:
  std::vector<HashSlot> table_;
  size_t mask_;
  size_t occupied_ = 0;
};

// A map together with its own arena.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  explicit ArenaHashMap(size_t table_len) : map_(table_len) {}

  template <class V, class F>
  V mutate_or_create(std::string_view key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  size_t len() const { return map_.len(); }
  uint64_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  SharedArenaHashMap::Iter iter() const { return map_.iter(arena_); }
  template <class V>
  V read_value(Addr a) const { return arena_.read<V>(a); }
  template <class V>
  void write_value(Addr a, const V& v) { arena_.write<V>(a, v); }

  SharedArenaHashMap& map() { return map_; }
  const SharedArenaHashMap& map() const { return map_; }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

inline SharedArenaHashMap shared_arena_hashmap_new() { return SharedArenaHashMap(); }
inline ArenaHashMap arena_hashmap_new() { return ArenaHashMap(); }
// Table of the largest power of two not above n slots; n must be > 0.
ArenaHashMap arena_hashmap_with_capacity(size_t n);
inline void arena_hashmap_resize(SharedArenaHashMap& map) { map.resize(); }

}  // namespace lumbra::arena
