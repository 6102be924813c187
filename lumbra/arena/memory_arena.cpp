#include "lumbra/arena/memory_arena.h"

#include <sys/mman.h>

#include "lumbra/base/fault.h"

namespace lumbra::arena {

std::string addr_debug(Addr a) { return "Addr(" + std::to_string(a) + ")"; }

void arena_panic(const std::string& msg) { lumbra::internal_fault(msg); }

void MemoryArena::FreeDeleter::operator()(uint8_t* p) const noexcept { munmap(p, PAGE_SIZE); }

namespace {
// Pages are mapped apart from the heap: fresh ones are zero and cost nothing until touched, and a
// dropped arena goes back to the system at once. From the heap, freed pages stayed with the
// process (its mmap threshold rises past 1 MiB after the first free), and the writer's memory
// outgrew what it accounted.
uint8_t* zeroed_page() {
  void* p = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) arena_panic("memory allocation of 1048576 bytes failed");
  return static_cast<uint8_t*>(p);
}
}  // namespace

MemoryArena::MemoryArena() {
  pages_.reserve(1);
  pages_.push_back(Page{decltype(Page::data)(zeroed_page()), 0, 0});
}

Addr MemoryArena::add_page(uint32_t len) {
  const uint32_t page_id = static_cast<uint32_t>(pages_.size());
  if (page_id >= MAX_PAGES) arena_panic("assertion failed: page_id < 4096");
  pages_.push_back(Page{decltype(Page::data)(zeroed_page()), page_id, len});
  return page_id << NUM_BITS_PAGE_ADDR;
}

}  // namespace lumbra::arena
