// CRC-32 of ISO 3309 / IEEE 802.3 (zlib, PNG): reflected polynomial 0xEDB88320, init and final
// complement all ones; incremental.
#pragma once

#include <cstdint>
#include <span>

namespace lumbra {

class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t finalize() const { return ~state_; }
  static uint32_t of(std::span<const uint8_t> bytes) {
    Crc32 c;
    c.update(bytes);
    return c.finalize();
  }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace lumbra
