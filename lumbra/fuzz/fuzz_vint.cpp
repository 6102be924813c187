// The batched vint readers against one read_u64 at a time (values, count, error, bytes left); a
// mismatch aborts. Input: n, flags, two 32-bit words for base and limit, then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lumbra/base/tests/vint_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const size_t n = data[0];
  const uint8_t flags = data[1];
  uint32_t w1, w2;
  std::memcpy(&w1, data + 2, 4);
  std::memcpy(&w2, data + 6, 4);
  // Limits at 2^32 and bases just below them are where the sums' checks matter.
  const uint64_t limit = flags & 1 ? (uint64_t{1} << 32) - (w1 & 0xFFFF) : w1;
  const uint64_t base = flags & 2 ? limit - std::min<uint64_t>(limit, w2 & 0xFFFF) : w2;
  // A copy of exactly the bytes, so that a read past them is reported.
  const std::vector<uint8_t> bytes(data + 10, data + size);
  const std::string d = lumbra::vint_oracle::mismatch(bytes, n, base, limit);
  if (!d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
