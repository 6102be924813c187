// What the term dictionary keeps per term: document frequency and where its postings and
// positions lie.
#pragma once

#include <cstdint>

namespace lumbra {

struct TermInfo {
  // Half-open range of byte offsets.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t len() const { return end > start ? end - start : 0; }
    bool operator==(const Range&) const = default;
  };
  uint32_t doc_freq = 0;
  Range postings_range;
  Range positions_range;
  bool operator==(const TermInfo&) const = default;
};

}  // namespace lumbra
