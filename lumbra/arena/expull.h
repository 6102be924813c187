// Append-only byte stream in the arena: a chain of blocks of 8, 16, ... 32,768 bytes, each
// followed by a 4-byte link to the next. The header is plain data kept by its owner.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "lumbra/arena/memory_arena.h"

namespace lumbra::arena {

struct ExpUnrolledLinkedList {
  uint32_t block_num = 2;
  Addr head = NULL_ADDR;
  Addr tail = NULL_ADDR;
  uint16_t remaining_cap = 0;
};
static_assert(std::is_trivially_copyable_v<ExpUnrolledLinkedList>);

inline uint32_t expull_block_capacity(uint32_t block_num) { return 1u << (block_num < 15 ? block_num : 15); }

void expull_extend_from_slice(ExpUnrolledLinkedList& list, MemoryArena& arena, std::span<const uint8_t> bytes);
// The common case inline: the bytes fit in the current block. When n <= 16, `bytes` must have
// 16 readable bytes.
inline void expull_write(ExpUnrolledLinkedList& list, MemoryArena& arena, const uint8_t* bytes, size_t n) {
  if (n <= list.remaining_cap && list.remaining_cap != 0) {
    if (list.remaining_cap >= 16 && n <= 16) {
      // One fixed-size copy: bytes past n stay inside the block and are overwritten by later
      // writes, never read. The source must hold 16 readable bytes.
      std::memcpy(arena.slice_mut(list.tail), bytes, 16);
      list.tail += static_cast<uint32_t>(n);
      list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
      return;
    }
    std::memcpy(arena.slice_mut(list.tail), bytes, n);
    list.tail += static_cast<uint32_t>(n);
    list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
    return;
  }
  expull_extend_from_slice(list, arena, std::span<const uint8_t>(bytes, n));
}
void expull_read_to_end(const ExpUnrolledLinkedList& list, const MemoryArena& arena, std::vector<uint8_t>& out);
// Copies the stream's first bytes, up to n and at most the 8 of its first block, into out;
// returns how many.
size_t expull_read_head(const ExpUnrolledLinkedList& list, const MemoryArena& arena, uint8_t* out, size_t n);

}  // namespace lumbra::arena
