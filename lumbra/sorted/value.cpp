/*
 * Turns the values of one table block into bytes and back. The writer gathers values in memory
 * until serialize_block appends them as a count followed by differences, then clears them for the
 * next block. The reader's load replaces the values of the block before and returns how many bytes
 * it used, so that the caller can go on from there. The kind is not stored in the bytes, so both
 * sides must be built with the same one.
 */
#include "lumbra/sorted/value.h"

#include <string>

#include "lumbra/base/fault.h"
#include "lumbra/sorted/vint.h"

namespace lumbra::sorted {

// Ranges are kept as shared boundaries: {0, 3} and {3, 10} become 0, 3, 10. A gap or overlap has
// no such form and is a fault; a block's first range may start anywhere.
void ValueWriter::write_range(ByteRange r) {
  if (boundaries_.empty()) {
    boundaries_.push_back(r.start);
  } else if (boundaries_.back() != r.start) {
    internal_fault("assertion `left == right` failed\n  left: " + std::to_string(boundaries_.back()) +
                   "\n right: " + std::to_string(r.start));
  }
  boundaries_.push_back(r.end);
}

// Blocks must be added in order and adjoin, since serialize_block stores only the first start and
// then lengths.
void ValueWriter::write_block_addr(const BlockAddr& a) { addrs_.push_back(a); }

void ValueWriter::serialize_block(std::vector<uint8_t>& out) {
  switch (kind_) {
    case ValueKind::None: return;
    case ValueKind::Range: {
      vint::serialize_into_vec(boundaries_.size(), out);
      uint64_t prev = 0;
      for (uint64_t b : boundaries_) {
        vint::serialize_into_vec(b - prev, out);
        prev = b;
      }
      boundaries_.clear();
      return;
    }
    case ValueKind::BlockAddr: {
      vint::serialize_into_vec(addrs_.size(), out);
      if (!addrs_.empty()) {
        vint::serialize_into_vec(addrs_[0].byte_range.start, out);
        uint64_t prev_ord = 0;
        for (const BlockAddr& a : addrs_) {
          vint::serialize_into_vec(a.byte_range.end - a.byte_range.start, out);
          vint::serialize_into_vec(a.first_ordinal - prev_ord, out);
          prev_ord = a.first_ordinal;
        }
      }
      addrs_.clear();
      return;
    }
  }
}

size_t ValueReader::len() const {
  switch (kind_) {
    case ValueKind::None: return SIZE_MAX;  // every key has the empty value
    case ValueKind::Range: return ranges_.size();
    case ValueKind::BlockAddr: return addrs_.size();
  }
  return 0;
}

IoResult<size_t> ValueReader::load(std::span<const uint8_t> data) {
  size_t pos = 0;
  switch (kind_) {
    case ValueKind::None: return size_t{0};
    case ValueKind::Range: {
      ranges_.clear();
      uint64_t n = vint::deserialize(data, pos);
      if (n == 0) return pos;
      // Every boundary takes at least one byte.
      if (n > data.size() - pos) return fail(invalid_data("sstable block announces more values than it holds"));
      uint64_t prev = vint::deserialize(data, pos);
      // n boundaries make n - 1 ranges; n is at least 1 here.
      ranges_.reserve(n - 1);
      for (uint64_t i = 1; i < n; ++i) {
        if (pos >= data.size()) return fail(invalid_data("sstable block values are truncated"));
        uint64_t next = prev + vint::deserialize(data, pos);
        ranges_.push_back({prev, next});
        prev = next;
      }
      return pos;
    }
    case ValueKind::BlockAddr: {
      addrs_.clear();
      uint64_t n = vint::deserialize(data, pos);
      if (n == 0) return pos;
      if (n > (data.size() - pos) / 2) return fail(invalid_data("sstable block announces more values than it holds"));
      uint64_t start = vint::deserialize(data, pos);
      uint64_t ord = 0;
      addrs_.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        // At the end of the data deserialize returns 0 and no error, so missing values must be
        // caught here.
        if (pos >= data.size()) return fail(invalid_data("sstable block values are truncated"));
        uint64_t len = vint::deserialize(data, pos);
        if (pos >= data.size()) return fail(invalid_data("sstable block values are truncated"));
        ord += vint::deserialize(data, pos);
        addrs_.push_back({{start, start + len}, ord});
        start += len;
      }
      return pos;
    }
  }
  return pos;
}

}  // namespace lumbra::sorted
