// Little-endian integers packed into the fewest whole bytes, as the transducer stores outputs and
// address deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumbra/base/binary.h"

namespace lumbra::automata {

// Smallest k in 1..8 with n < 256^k.
inline uint8_t pack_size(uint64_t n) {
  uint8_t k = 1;
  while (k < 8 && (n >> (8 * k)) != 0) ++k;
  return k;
}

// Appends n in k bytes (pack_size(n) <= k <= 8).
inline void pack_uint(std::vector<uint8_t>& out, uint64_t n, uint8_t k) {
  for (uint8_t i = 0; i < k; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Reads k bytes (0..8) little-endian; 0 bytes read as 0.
inline uint64_t unpack_uint(const uint8_t* p, uint8_t k) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// As unpack_uint for k in 1..8, in one load: eight bytes from p must be readable (a node's fields
// lie below its address, and the transducer's footer follows its nodes).
inline uint64_t unpack_loaded(const uint8_t* p, uint8_t k) { return load_u64_le(p) & (~uint64_t{0} >> (64 - 8 * k)); }

}  // namespace lumbra::automata
