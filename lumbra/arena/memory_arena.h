// Pages of 1 MiB handed out by bumping a fill mark, addressed by 32-bit addresses
// (page id << 20 | offset). Nothing is freed until the arena is dropped.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "lumbra/base/prefetch.h"

namespace lumbra::arena {

using Addr = uint32_t;
inline constexpr Addr NULL_ADDR = 0xFFFFFFFFu;
inline constexpr uint32_t PAGE_SIZE = 1u << 20;
inline constexpr uint32_t NUM_BITS_PAGE_ADDR = 20;
inline constexpr uint32_t MAX_PAGES = 4096;

inline uint32_t addr_page(Addr a) { return a >> NUM_BITS_PAGE_ADDR; }
inline uint32_t addr_offset(Addr a) { return a & (PAGE_SIZE - 1); }
// "Addr(1048581)"
std::string addr_debug(Addr a);

[[noreturn]] void arena_panic(const std::string& msg);

class MemoryArena {
 public:
  MemoryArena();
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // len fresh bytes within one page (len <= PAGE_SIZE).
  Addr allocate_space(uint32_t len) {
    Page& last = pages_.back();
    if (last.used + len <= PAGE_SIZE) {
      Addr a = (last.page_id << NUM_BITS_PAGE_ADDR) | last.used;
      last.used += len;
      return a;
    }
    return add_page(len);
  }
  // Appends a page whose first len bytes are taken at once; returns its offset 0.
  Addr add_page(uint32_t len);

  uint64_t mem_usage() const { return static_cast<uint64_t>(pages_.size()) * PAGE_SIZE; }
  size_t num_pages() const { return pages_.size(); }
  uint32_t last_page_used() const { return pages_.back().used; }
  // Bytes handed out from page p (allocations never cross pages, so a page ends at this mark).
  uint32_t page_used(size_t p) const { return pages_[p].used; }

  uint8_t* slice_mut(Addr a) { return pages_[addr_page(a)].data.get() + addr_offset(a); }
  const uint8_t* slice(Addr a) const { return pages_[addr_page(a)].data.get() + addr_offset(a); }

  // Cache hints for an access at a soon; addresses of pages the arena does not have are ignored.
  void prefetch_for_write(Addr a) const {
    if (addr_page(a) < pages_.size()) lumbra::prefetch(slice(a));
  }
  void prefetch(Addr a) const {
    if (addr_page(a) < pages_.size()) lumbra::prefetch(slice(a));
  }

  template <class T>
  T read(Addr a) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, slice(a), sizeof(T));
    return v;
  }
  template <class T>
  void write(Addr a, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(slice_mut(a), &v, sizeof(T));
  }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept;
  };
  struct Page {
    std::unique_ptr<uint8_t[], FreeDeleter> data;
    uint32_t page_id;
    uint32_t used;
  };
  std::vector<Page> pages_;
};

inline MemoryArena new_memory_arena() { return MemoryArena(); }
inline Addr memory_arena_add_page(MemoryArena& arena, uint32_t len) { return arena.add_page(len); }

}  // namespace lumbra::arena
