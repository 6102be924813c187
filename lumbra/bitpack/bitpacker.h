// Bit packing shared by the postings blocks and the column codecs.
//
// Two layouts:
//  - the packed bit stream: values of one width laid end to end, least significant bit first, in
//    little-endian 64-bit words cut to the bytes that hold bits (PackedBitsWriter/PackedBitsReader);
//  - the 128-value block in four interleaved 32-bit lanes (BitPacker4x).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace lumbra::bitpack {

// Number of significant bits of x (0 for 0).
inline uint8_t num_bits_u64(uint64_t x) { return x == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(x)); }
inline uint8_t num_bits_u32(uint32_t x) { return x == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(x)); }

// The widths a packed stream may use: 0..56 and 64, so that any value plus its shift fits one
// unaligned 8-byte load.
inline bool is_valid_stream_width(uint32_t w) { return w <= 56 || w == 64; }

class PackedBitsWriter {
 public:
  // Appends v (which must fit in num_bits) to the stream; whole words go to out.
  void write(uint64_t v, uint8_t num_bits, std::vector<uint8_t>& out) {
    if (num_bits == 0) return;
    const uint32_t total = bits_ + num_bits;
    acc_ |= v << bits_;
    if (total < 64) {
      bits_ = total;
      return;
    }
    put_word(acc_, out);
    if (total == 64) {
      acc_ = 0;
      bits_ = 0;
    } else {
      acc_ = v >> (64 - bits_);
      bits_ = total - 64;
    }
  }
  // Writes the partly filled word, cut to the bytes that hold bits.
  void flush(std::vector<uint8_t>& out) {
    if (bits_ != 0) {
      uint8_t b[8];
      std::memcpy(b, &acc_, 8);
      out.insert(out.end(), b, b + (bits_ + 7) / 8);
    }
    acc_ = 0;
    bits_ = 0;
  }

 private:
  static void put_word(uint64_t w, std::vector<uint8_t>& out) {
    uint8_t b[8];
    std::memcpy(b, &w, 8);
    out.insert(out.end(), b, b + 8);
  }
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
};

class PackedBitsReader {
 public:
  PackedBitsReader() = default;
  // Stops the process for a width outside 0..56 and 64; callers reading a file check
  // is_valid_stream_width first.
  explicit PackedBitsReader(uint8_t num_bits);

  uint8_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  uint64_t get(uint32_t index, std::span<const uint8_t> data) const {
    const uint64_t bit = static_cast<uint64_t>(index) * num_bits_;
    const uint64_t byte = bit >> 3;
    const uint32_t shift = static_cast<uint32_t>(bit & 7);
    if (byte + 8 <= data.size()) {
      uint64_t w;
      std::memcpy(&w, data.data() + byte, 8);
      return (w >> shift) & mask_;
    }
    if (num_bits_ == 0) return 0;
    return get_slow(byte, shift, data);
  }

  // Replaces out with the rows r in [first, end) whose packed value lies in [lo, hi]. The data
  // must hold the packed values of every row asked for.
  void scan_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end, std::span<const uint8_t> data,
                  std::vector<uint32_t>& out) const;

  // Decodes count consecutive values from start into out (as u32; widths up to 32 only).
  void unpack_u32(uint32_t start, uint32_t count, std::span<const uint8_t> data, uint32_t* out) const;

 private:
  [[gnu::noinline]] uint64_t get_slow(uint64_t byte, uint32_t shift, std::span<const uint8_t> data) const;
  uint8_t num_bits_ = 0;
  uint64_t mask_ = 0;
};

// Whether the processor has 256-bit integer vector instructions (asked once, then cached).
bool has_avx2();

// 128 u32 values in four interleaved lanes: value i is value i/4 of lane i%4; lane j's word m is
// stored little-endian at bytes [16m + 4j, 16m + 4j + 4). A block of width b takes 16·b bytes.
class BitPacker4x {
 public:
  static constexpr size_t BLOCK_LEN = 128;
  static constexpr size_t compressed_block_size(uint8_t num_bits) { return 16u * num_bits; }

  // Largest significant-bit count of the plain values.
  static uint8_t num_bits(const uint32_t* values);
  // Same for the strictly increasing coding with the preceding value `initial` (0 meaning none).
  static uint8_t num_bits_strictly_sorted(uint32_t initial, const uint32_t* values);
  // Same for the (read-only, older) increasing coding.
  static uint8_t num_bits_sorted(uint32_t initial, const uint32_t* values);

  // Each returns the number of bytes written (16·num_bits).
  static size_t compress(const uint32_t* values, uint8_t* out, uint8_t num_bits);
  static size_t compress_strictly_sorted(uint32_t initial, const uint32_t* values, uint8_t* out, uint8_t num_bits);
  static size_t compress_sorted(uint32_t initial, const uint32_t* values, uint8_t* out, uint8_t num_bits);

  // Each returns the number of bytes read (16·num_bits); `in` must hold that many bytes.
  static size_t decompress(const uint8_t* in, uint32_t* out, uint8_t num_bits);
  // decompress, each value plus one.
  static size_t decompress_plus_one(const uint8_t* in, uint32_t* out, uint8_t num_bits);
  static size_t decompress_strictly_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits);
  static size_t decompress_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits);
};

}  // namespace lumbra::bitpack
