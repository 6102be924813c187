/*
 * Formats a byte total with two decimals in the largest decimal unit that it reaches, or as a
 * plain count below 1000.
 */
#include "lumbra/base/byte_count.h"

#include <cstdio>

namespace lumbra {

std::string ByteCount::to_string() const {
  // Must stay in descending order, since the first threshold reached wins: 1500000 stops at MB and
  // gives 1.50 MB.
  static const struct {
    uint64_t threshold;
    const char* unit;
  } kUnits[] = {{1000000000000000ull, "PB"}, {1000000000000ull, "TB"}, {1000000000ull, "GB"},
                {1000000ull, "MB"},          {1000ull, "KB"}};
  for (const auto& u : kUnits) {
    if (bytes >= u.threshold) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(u.threshold), u.unit);
      return buf;
    }
  }
  return std::to_string(bytes) + " B";
}

}  // namespace lumbra
