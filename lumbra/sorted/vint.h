// The sorted string table's own variable-length integers: 7-bit groups, least significant first,
// the high bit set on every byte but the last (127 is 0x7F, 128 is 0x80 0x01). Not the engine's VInt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumbra::sorted::vint {

inline constexpr size_t MAX_LEN = 10;

inline size_t serialize_into(uint64_t v, uint8_t (&buf)[MAX_LEN]) {
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[MAX_LEN];
  size_t n = serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

// Reads one integer at pos; at the end of the data it stops with the bits read so far.
inline uint64_t deserialize(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64 && pos < data.size(); shift += 7) {
    uint8_t b = data[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

}  // namespace lumbra::sorted::vint
