// VInt: 7 payload bits per byte, least significant group first; the high bit 0x80 marks the
// LAST byte (0 is 0x80, 128 is 0x00 0x81).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lumbra/base/io_error.h"

namespace lumbra::vint {

// Writes value at b, which has room for 10 bytes; returns the number of bytes (1..10). Inline for
// the indexing hot paths.
inline size_t put_u64(uint8_t* b, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    b[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  b[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}
// Writes value into buf, returns the number of bytes (1..10).
inline size_t serialize_u64(uint64_t value, uint8_t (&buf)[10]) { return put_u64(buf, value); }
void append_u64(std::vector<uint8_t>& out, uint64_t value);
void append_u128(std::vector<uint8_t>& out, unsigned __int128 value);
// Number of bytes append_u64 writes for value.
size_t encoded_len(uint64_t value);

// Stream decoding: the value and advances `bytes`; InvalidData "Reach end of buffer while reading
// VInt" when the input ends first. At most 10 bytes are taken; a longer run without a stop byte is
// InvalidData as well (our writer never makes one).
IoResult<uint64_t> read_u64(std::span<const uint8_t>& bytes);
IoResult<unsigned __int128> read_u128(std::span<const uint8_t>& bytes);
// n values of read_u64 into out, one after another: the same answers and errors, with one- and
// two-byte values (most of a postings list's deltas and frequencies) read in line. `count` is the
// number of values read, also when one fails.
IoResult<void> read_u64_n(std::span<const uint8_t>& bytes, uint64_t* out, size_t n, size_t& count);
// As read_u64_n, each value kept as its low 32 bits.
IoResult<void> read_u32_n(std::span<const uint8_t>& bytes, uint32_t* out, size_t n, size_t& count);
// As read_u32_n, where the bytes may end between two values before max are read: that is no
// error, and count tells how many were.
IoResult<void> read_u32_upto(std::span<const uint8_t>& bytes, uint32_t* out, size_t max, size_t& count);
// As read_u64_n, the values summed one after another onto base, each running sum written (deltas
// into the values they encode), while the sum stays below limit (at most 2^32): false, with count
// at the value that reached it, when one does.
IoResult<bool> read_sums_u32(std::span<const uint8_t>& bytes, uint32_t* out, size_t n, uint64_t base, uint64_t limit,
                             size_t& count);

// 32-bit decoding from a slice: the stop byte must be among the first min(len, 5) bytes, else
// InternalFault "Corrupted data. Invalid VInt 32". Use the checked forms on bytes from disk.
uint32_t read_u32(std::span<const uint8_t>& cursor);
struct Peeked {
  uint32_t value;
  size_t consumed;
};
Peeked peek_u32(std::span<const uint8_t> bytes);
// Same decoding, reporting a missing stop byte as InvalidData.
IoResult<Peeked> try_peek_u32(std::span<const uint8_t> bytes);

}  // namespace lumbra::vint
