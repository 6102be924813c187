// What the batched vint readers must answer, from read_u64 one value at a time; shared by the
// tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lumbra/base/vint.h"

namespace lumbra::vint_oracle {

// Empty when read_u64_n, read_u32_n, read_u32_upto and read_sums_u32 (from base, below limit) read
// the first n values of bytes as read_u64 does one at a time: values, count, error, and the bytes
// left after a read that did not fail. Else the first form that differs and how.
inline std::string mismatch(std::span<const uint8_t> bytes, size_t n, uint64_t base, uint64_t limit) {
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
  auto error_of = [](const auto& r) { return r.ok() ? std::string() : r.error().message(); };
  // One form's answer against the one-by-one reading of n values.
  auto differs = [&](const char* form, const std::string& error, const std::string& expected_error, size_t count,
                     auto&& value_ok, bool left_ok) -> std::string {
    if (error != expected_error) return std::string(form) + ": error '" + error + "', want '" + expected_error + "'";
    if (count != want.size()) return std::string(form) + ": count " + std::to_string(count) + ", want " + std::to_string(want.size());
    for (size_t i = 0; i < count; ++i)
      if (!value_ok(i)) return std::string(form) + ": value " + std::to_string(i) + " differs";
    if (!left_ok) return std::string(form) + ": bytes left differ";
    return {};
  };
  size_t count = 99;
  std::string d;

  std::span<const uint8_t> many(bytes);
  std::vector<uint64_t> got(n, 0);
  auto r = vint::read_u64_n(many, got.data(), n, count);
  d = differs("read_u64_n", error_of(r), want_error, count, [&](size_t i) { return got[i] == want[i]; },
              !want_error.empty() || many.size() == one.size());
  if (!d.empty()) return d;

  std::span<const uint8_t> low(bytes);
  std::vector<uint32_t> got32(n, 0);
  r = vint::read_u32_n(low, got32.data(), n, count);
  auto low_bits = [&](size_t i) { return got32[i] == static_cast<uint32_t>(want[i]); };
  d = differs("read_u32_n", error_of(r), want_error, count, low_bits, !want_error.empty() || low.size() == one.size());
  if (!d.empty()) return d;

  // Up to n: the bytes ending between two values is no error.
  std::span<const uint8_t> upto(bytes);
  std::fill(got32.begin(), got32.end(), 0);
  r = vint::read_u32_upto(upto, got32.data(), n, count);
  d = differs("read_u32_upto", error_of(r), one.empty() ? std::string() : want_error, count, low_bits,
              !want_error.empty() || upto.size() == one.size());
  if (!d.empty()) return d;

  // Running sums below the limit: false, with count at the value that reaches it and the bytes past
  // it; a base at the limit reads nothing.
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
  std::fill(got32.begin(), got32.end(), 0);
  auto rs = vint::read_sums_u32(in, got32.data(), n, base, limit, count);
  if (rs.ok() && *rs != below) return std::string("read_sums_u32: ") + (below ? "false" : "true") + " with the sums " + (below ? "below" : "at") + " the limit";
  if (!below && !rs.ok()) return "read_sums_u32: error '" + rs.error().message() + "' where a sum reaches the limit";
  want.resize(sums.size());
  d = differs("read_sums_u32", error_of(rs), below ? want_error : std::string(), count,
              [&](size_t i) { return got32[i] == sums[i]; }, !rs.ok() || in.size() == stop.size());
  return d;
}

}  // namespace lumbra::vint_oracle
