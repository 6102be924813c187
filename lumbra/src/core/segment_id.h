// Segment identity: a random version-4 UUID. File names use its 32 lowercase hex digits, the
// meta file its hyphenated form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumbra/base/result.h"

namespace lumbra {

using Opstamp = uint64_t;

class SegmentId {
 public:
  SegmentId() = default;
  explicit SegmentId(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}
  static SegmentId generate_random();
  // Simple (32 digits), hyphenated, braced or "urn:uuid:" forms, any case; the error text
  // describes the fault.
  static Result<SegmentId, std::string> parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::string uuid_string() const;   // 32 lowercase hex digits
  std::string short_string() const;  // the first 8 of them
  std::string meta_string() const;   // 8-4-4-4-12
  std::string debug() const;         // Seg("1f0c3a9e")

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
  friend bool operator==(const SegmentId&, const SegmentId&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace lumbra

template <>
struct std::hash<lumbra::SegmentId> {
  size_t operator()(const lumbra::SegmentId& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
