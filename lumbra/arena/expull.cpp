/*
 * Appends bytes to a chain of arena blocks and reads them back, whole or just the start. Appending
 * fills the current block, then links a new one, doubling in size up to the limit; reading follows
 * the links and takes every block but the last as full. Only the list header records where writing
 * stopped.
 */
#include "lumbra/arena/expull.h"

#include <algorithm>
#include <cstring>

namespace lumbra::arena {

void expull_extend_from_slice(ExpUnrolledLinkedList& list, MemoryArena& arena, std::span<const uint8_t> bytes) {
  const uint8_t* src = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A block is added only when bytes are left to write, so the link of a block just filled stays
    // unset until the next append.
    if (list.remaining_cap == 0) {
      if (list.block_num == 0xFFFFFFFFu)
        arena_panic("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      ++list.block_num;
      const uint32_t cap = expull_block_capacity(list.block_num);
      const Addr a = arena.allocate_space(cap + 4);
      if (list.head == NULL_ADDR) {
        list.head = a;
      } else {
        // tail has moved past the full block's data, exactly onto its 4-byte link.
        arena.write<uint32_t>(list.tail, a);
      }
      list.tail = a;
      list.remaining_cap = static_cast<uint16_t>(cap == 32768 ? 32768 : cap);
    }
    // 20 bytes into an empty list: 8 fill block 3, 12 go into block 4, leaving 4 of its 16.
    const size_t n = left < list.remaining_cap ? left : list.remaining_cap;
    std::memcpy(arena.slice_mut(list.tail), src, n);
    src += n;
    left -= n;
    list.tail += static_cast<uint32_t>(n);
    list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
  }
}

void expull_read_to_end(const ExpUnrolledLinkedList& list, const MemoryArena& arena, std::vector<uint8_t>& out) {
  if (list.head == NULL_ADDR) return;
  const uint32_t block_size = expull_block_capacity(list.block_num);
  if (list.remaining_cap > block_size) {
    arena_panic("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" +
                std::to_string(list.remaining_cap) + ") > block_size (" + std::to_string(block_size) +
                "). This indicates a serious bug, please report! (block_num=" + std::to_string(list.block_num) +
                ", head=" + addr_debug(list.head) + ", tail=" + addr_debug(list.tail) + ")");
  }
  Addr addr = list.head;
  // Blocks are numbered from 3, whose capacity is 1 << 3 = 8. The last one is read apart, since it
  // may be partly filled and has no link to follow.
  for (uint32_t b = 3; b < list.block_num; ++b) {
    const uint32_t cap = expull_block_capacity(b);
    const uint8_t* p = arena.slice(addr);
    out.insert(out.end(), p, p + cap);
    addr = arena.read<uint32_t>(addr + cap);
  }
  const uint8_t* p = arena.slice(addr);
  out.insert(out.end(), p, p + (block_size - list.remaining_cap));
}

size_t expull_read_head(const ExpUnrolledLinkedList& list, const MemoryArena& arena, uint8_t* out, size_t n) {
  if (list.head == NULL_ADDR) return 0;
  const uint32_t first = expull_block_capacity(3);
  // The first block is full once a second one follows it.
  const uint32_t held = list.block_num > 3 ? first : first - std::min<uint32_t>(list.remaining_cap, first);
  const size_t k = std::min<size_t>(n, held);
  std::memcpy(out, arena.slice(list.head), k);
  return k;
}

}  // namespace lumbra::arena
