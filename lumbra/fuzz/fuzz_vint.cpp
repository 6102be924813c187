// The batched vint readers against one read_u64 at a time: values, count, error and bytes left.
// A mismatch aborts. Input: n, flags, two 32-bit words for base and limit, then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lumbra/base/vint.h"

namespace {
using namespace lumbra;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string() : r.error().message();
}
}  // namespace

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

  std::span<const uint8_t> one(bytes);
  std::vector<uint64_t> want;
  std::string want_error;
  for (size_t i = 0; i < n; ++i) {
    auto v = vint::read_u64(one);
    if (!v.ok()) {
      want_error = v.error().message();
      break;
    }
    want.push_back(*v);
  }
  size_t count = 0;

  std::span<const uint8_t> many(bytes);
  std::vector<uint64_t> got(n);
  auto r = vint::read_u64_n(many, got.data(), n, count);
  check(error_of(r) == want_error && count == want.size());
  check(std::equal(want.begin(), want.end(), got.begin()));
  if (want_error.empty()) check(many.size() == one.size());

  std::span<const uint8_t> low(bytes);
  std::vector<uint32_t> got32(n);
  r = vint::read_u32_n(low, got32.data(), n, count);
  check(error_of(r) == want_error && count == want.size());
  for (size_t i = 0; i < count; ++i) check(got32[i] == static_cast<uint32_t>(want[i]));
  if (want_error.empty()) check(low.size() == one.size());

  // Up to n: bytes that end between two values are no error.
  std::span<const uint8_t> upto(bytes);
  r = vint::read_u32_upto(upto, got32.data(), n, count);
  check(error_of(r) == (one.empty() ? std::string() : want_error) && count == want.size());
  for (size_t i = 0; i < count; ++i) check(got32[i] == static_cast<uint32_t>(want[i]));
  if (want_error.empty()) check(upto.size() == one.size());

  // Running sums below the limit: false at the value that reaches it, the bytes left past it.
  std::vector<uint32_t> sums;
  bool below = base < limit;
  uint64_t sum = base;
  std::span<const uint8_t> stop(bytes);
  for (size_t i = 0; below && i < want.size(); ++i) {
    (void)vint::read_u64(stop);
    sum += want[i];
    if (want[i] >= limit || sum >= limit) below = false;
    else sums.push_back(static_cast<uint32_t>(sum));
  }
  std::span<const uint8_t> in(bytes);
  auto rs = vint::read_sums_u32(in, got32.data(), n, base, limit, count);
  if (!below) check(rs.ok() && !*rs);
  else check(error_of(rs) == want_error && (!rs.ok() || *rs));
  check(count == sums.size() && std::equal(sums.begin(), sums.end(), got32.begin()));
  if (rs.ok()) check(in.size() == stop.size());
  return 0;
}
