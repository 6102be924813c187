// Append-only byte stream in the arena: a chain of blocks of 8, 16, ... 32,768 bytes, each
// followed by a 4-byte link to the next. The header is plain data kept by its owner.
#pragma once

#include <cstdint>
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
void expull_read_to_end(const ExpUnrolledLinkedList& list, const MemoryArena& arena, std::vector<uint8_t>& out);

}  // namespace lumbra::arena
