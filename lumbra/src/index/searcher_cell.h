// A cell holding a shared pointer that many threads load while one publisher at a time swaps it.
// Loads take no lock and never wait: a load announces itself in the counter of the current epoch,
// copies the pointer and leaves. A store swaps the pointer, opens a new epoch and waits until
// the loads announced in the old epoch are gone before it drops the old value, so a value is
// never freed under a load that borrowed it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace lumbra::index {

template <class T>
class SwapCell {
 public:
  explicit SwapCell(std::shared_ptr<T> value) : slot_(new std::shared_ptr<T>(std::move(value))) {}
  ~SwapCell() { delete slot_.load(); }
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  std::shared_ptr<T> load() const {
    for (;;) {
      const uint64_t e = epoch_.load();
      auto& active = active_[e & 1];
      active.fetch_add(1);
      // A store may have opened a new epoch between the two reads; its wait would miss us.
      if (epoch_.load() != e) {
        active.fetch_sub(1);
        continue;
      }
      std::shared_ptr<T> out = *slot_.load();
      active.fetch_sub(1);
      return out;
    }
  }

  // Returns the previous value (the cell no longer holds it).
  std::shared_ptr<T> store(std::shared_ptr<T> value) {
    auto* fresh = new std::shared_ptr<T>(std::move(value));
    std::lock_guard lk(store_mu_);
    std::shared_ptr<T>* old = slot_.exchange(fresh);
    const uint64_t e = epoch_.fetch_add(1);
    // Loads of the new epoch can only see the new slot; wait for those of the old one.
    while (active_[e & 1].load() != 0) std::this_thread::yield();
    std::shared_ptr<T> prev = std::move(*old);
    delete old;
    return prev;
  }

 private:
  // Read by every load; kept apart from the counters every load writes.
  alignas(64) std::atomic<std::shared_ptr<T>*> slot_;
  std::atomic<uint64_t> epoch_{0};
  alignas(64) mutable std::array<std::atomic<uint64_t>, 2> active_{};
  std::mutex store_mu_;
};

}  // namespace lumbra::index
