/*
 * Packs unsigned integers into few bits and reads them back, in two separate layouts. The stream
 * reader turns an index into a byte and shift, loads eight bytes there and masks; its range scan
 * decodes rows up to 32 bits wide into the output vector, then overwrites them with the matching
 * row ids. The block coder first turns sorted input into gaps, packs them into four lanes, and on
 * reading unpacks the lanes before summing the gaps. A block does not record its width or
 * preceding value, so the reader must pass the ones used for writing.
 */
#include "lumbra/bitpack/bitpacker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lumbra/base/fault.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumbra::bitpack {

namespace {
[[noreturn]] void stop(const char* msg) { lumbra::internal_fault(msg); }
}  // namespace

PackedBitsReader::PackedBitsReader(uint8_t num_bits) : num_bits_(num_bits) {
  if (!is_valid_stream_width(num_bits)) stop("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  // Shifting a 64-bit value by 64 is undefined, so that width gets its mask directly. Width 7
  // gives 0x7F and width 0 gives 0.
  mask_ = num_bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << num_bits) - 1);
}

// Serves reads with fewer than eight bytes left: the tail is copied into a zeroed buffer, so bits
// past the end read as 0. With three 7-bit values in three bytes, value 2 starts at bit 14, that
// is byte 1 with shift 6.
uint64_t PackedBitsReader::get_slow(uint64_t byte, uint32_t shift, std::span<const uint8_t> data) const {
  uint8_t buf[8] = {0};
  if (byte < data.size()) std::memcpy(buf, data.data() + byte, data.size() - byte);
  uint64_t w;
  std::memcpy(&w, buf, 8);
  return (w >> shift) & mask_;
}

void PackedBitsReader::unpack_u32(uint32_t start, uint32_t count, std::span<const uint8_t> data, uint32_t* out) const {
  if (num_bits_ == 0) {
    std::memset(out, 0, sizeof(uint32_t) * count);
    return;
  }
  uint32_t i = 0;
  // Fast path while a full 8-byte load stays inside the data.
  const uint64_t w = num_bits_;
  // Byte offsets do not fall as i grows, so the first load that does not fit ends this loop for
  // good.
  for (; i < count; ++i) {
    const uint64_t bit = static_cast<uint64_t>(start + i) * w;
    const uint64_t byte = bit >> 3;
    if (byte + 8 > data.size()) break;
    uint64_t word;
    std::memcpy(&word, data.data() + byte, 8);
    out[i] = static_cast<uint32_t>((word >> (bit & 7)) & mask_);
  }
  // The last few values go through get, which pads the missing bytes instead of reading past the
  // data.
  for (; i < count; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
}

namespace {

// Keeps, in place, the row ids first + i of the values o[i] within [lo, hi]; returns their count.
size_t compact_scalar(uint32_t* o, uint32_t n, uint32_t first, uint32_t lo, uint32_t hi, uint32_t from, size_t p) {
  // The id is stored whether or not it matches, and p moves on only for a match, which avoids a
  // branch per value. v must be read first because p can equal i. Values {5, 9, 6} with first =
  // 100 and range [5, 6] store 100, then 101, then 102 over the 101, leaving {100, 102}.
  for (uint32_t i = from; i < n; ++i) {
    const uint32_t v = o[i];
    o[p] = first + i;
    p += static_cast<size_t>((v >= lo) & (v <= hi));
  }
  return p;
}

#if defined(__x86_64__)
// Row m lists the set bits of m in ascending order, padded with 0: m = 0b00100101 gives {0, 2, 5,
// 0, 0, 0, 0, 0}. Each row is 32 bytes, so the alignment of the array lets a row be read with an
// aligned load.
struct PermTable {
  alignas(32) uint32_t idx[256][8];
  PermTable() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint32_t k = 0;
      for (uint32_t b = 0; b < 8; ++b)
        if (m & (1u << b)) idx[m][k++] = b;
      for (; k < 8; ++k) idx[m][k] = 0;
    }
  }
};
// Built on the first call; the language makes that initialization happen once even with several
// threads.
const PermTable& perm_table() {
  static const PermTable t;
  return t;
}

// Eight values per step: one signed comparison pair on sign-flipped lanes, then the row ids of
// the matching lanes are packed to the front with a permutation. The store at o + p never passes
// the values already loaded, since p <= i.
__attribute__((target("avx2"))) size_t compact_avx2(uint32_t* o, uint32_t n, uint32_t first, uint32_t lo,
                                                    uint32_t hi) {
  const PermTable& t = perm_table();
  // AVX2 compares 32-bit lanes only as signed. Flipping the top bit maps 0 to the smallest signed
  // value and 0xFFFFFFFF to the largest, so unsigned order is kept.
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_b = _mm256_set1_epi32(static_cast<int>(lo ^ 0x80000000u));
  const __m256i hi_b = _mm256_set1_epi32(static_cast<int>(hi ^ 0x80000000u));
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i step = _mm256_set1_epi32(8);
  size_t p = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + i)), bias);
    // Lanes below lo or above hi become all ones; the mask below inverts their sign bits, so a set
    // bit means a match.
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(lo_b, v), _mm256_cmpgt_epi32(v, hi_b));
    const uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & 0xFFu;
    const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.idx[mask]));
    // All eight lanes are written, but p <= i and i + 8 <= n keep the store inside the buffer.
    // Lanes past the match count are overwritten by later stores or lie beyond the returned count.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + p), _mm256_permutevar8x32_epi32(ids, perm));
    p += static_cast<size_t>(__builtin_popcount(mask));
    ids = _mm256_add_epi32(ids, step);
  }
  // The fewer than eight values left continue from the same i and p.
  return compact_scalar(o, n, first, lo, hi, i, p);
}
#endif

}  // namespace

// Widths up to 32 are decoded in one go into out and filtered in place; wider ones are compared
// one at a time as 64-bit numbers. Both give ascending row ids, and lo > hi gives none.
void PackedBitsReader::scan_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end,
                                  std::span<const uint8_t> data, std::vector<uint32_t>& out) const {
  if (num_bits_ <= 32) {
    // No value of 32 bits or fewer can reach such a bound, and cutting lo to 32 bits would turn
    // 2^32 into 0 and match wrongly.
    if (lo >= (uint64_t{1} << 32)) {
      out.clear();
      return;
    }
    // A higher bound than 32 bits excludes nothing here, so it is clamped rather than cut.
    const uint32_t hi32 = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(hi);
    const uint32_t lo32 = static_cast<uint32_t>(lo);
    const uint32_t n = end > first ? end - first : 0;
    // Bytes up to the end of the last row, rounded up: rows 0 to 3 at width 8 need 4. This has to
    // be checked before decoding, since unpack_u32 reads missing bytes as zeros and would not
    // notice.
    const uint64_t need = ((static_cast<uint64_t>(first) + n) * num_bits_ + 7) / 8;
    if (data.size() < need) stop("Requested index is out of bounds.");
    out.resize(n);
    unpack_u32(first, n, data, out.data());
    size_t p;
#if defined(__x86_64__)
    if (has_avx2()) p = compact_avx2(out.data(), n, first, lo32, hi32);
    else
#endif
      p = compact_scalar(out.data(), n, first, lo32, hi32, 0, 0);
    out.resize(p);
    return;
  }
  out.clear();
  for (uint32_t r = first; r < end; ++r) {
    const uint64_t v = get(r, data);
    if (lo <= v && v <= hi) out.push_back(r);
  }
}

bool has_avx2() {
  static const bool cached = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
  }();
  return cached;
}

// ---- 4-lane blocks ----

namespace {

// Gap less one, so consecutive ids code to 0 and 14 after 10 codes to 3. With prev = 0xFFFFFFFF
// the arithmetic wraps and v codes to itself.
inline uint32_t coded_strict(uint32_t prev, uint32_t v) { return v - prev - 1; }

// Value k of a lane starts at bit k * b of that lane. Values must fit in b bits: nothing masks
// them, and surplus bits would be ORed into their neighbours.
void pack_lanes(const uint32_t* coded, uint8_t* out, uint8_t b) {
  if (b == 0) return;
  // The words are built up by OR, so they must start at zero.
  std::memset(out, 0, 16u * b);
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t k = 0; k < 32; ++k) {
      const uint64_t v = coded[4 * k + j];
      const uint32_t t = k * b;
      const uint32_t m = t >> 5, s = t & 31;
      uint32_t word;
      std::memcpy(&word, out + 16 * m + 4 * j, 4);
      word |= static_cast<uint32_t>(v << s);
      std::memcpy(out + 16 * m + 4 * j, &word, 4);
      // A value can straddle two words. With b = 13 and k = 2 it starts at bit 26: six bits go to
      // word 0 and seven to word 1. The last value of a lane ends exactly at bit 32 * b, so it
      // does not spill past the block.
      if (s + b > 32) {
        uint32_t next;
        std::memcpy(&next, out + 16 * (m + 1) + 4 * j, 4);
        next |= static_cast<uint32_t>(v >> (32 - s));
        std::memcpy(out + 16 * (m + 1) + 4 * j, &next, 4);
      }
    }
  }
}

// One width known at compile time: the shifts become constants and the four lanes one vector.
// PlusOne: each value read back one more (frequencies stored less one), in the same pass.
template <uint32_t B, bool PlusOne>
void unpack_lanes_fixed(const uint8_t* in, uint32_t* out) {
  constexpr uint32_t mask = B == 32 ? 0xFFFFFFFFu : ((uint32_t{1} << B) - 1);
#pragma GCC unroll 32
  for (uint32_t k = 0; k < 32; ++k) {
    const uint32_t t = k * B;
    const uint32_t m = t >> 5, s = t & 31;
    uint32_t lo[4], hi[4] = {0, 0, 0, 0};
    std::memcpy(lo, in + 16 * m, 16);
    // The next row is read only when a value straddles; for k = 31 it would lie past the block's
    // 16 * B bytes.
    if (s + B > 32) std::memcpy(hi, in + 16 * (m + 1), 16);
    for (uint32_t j = 0; j < 4; ++j) {
      uint32_t v = lo[j] >> s;
      if (s + B > 32) v |= hi[j] << (32 - s);
      out[4 * k + j] = (v & mask) + (PlusOne ? 1u : 0u);
    }
  }
}

template <bool PlusOne, uint32_t... Bs>
constexpr auto make_unpack_table(std::integer_sequence<uint32_t, Bs...>) {
  // Entry b - 1 handles width b, so the table covers 1 to 32.
  return std::array<void (*)(const uint8_t*, uint32_t*), sizeof...(Bs)>{&unpack_lanes_fixed<Bs + 1, PlusOne>...};
}
constexpr auto UNPACK_TABLE = make_unpack_table<false>(std::make_integer_sequence<uint32_t, 32>{});
constexpr auto UNPACK_PLUS_ONE_TABLE = make_unpack_table<true>(std::make_integer_sequence<uint32_t, 32>{});

void unpack_lanes(const uint8_t* in, uint32_t* out, uint8_t b) {
  if (b >= 1 && b <= 32) {
    UNPACK_TABLE[b - 1](in, out);
    return;
  }
  if (b == 0) {
    std::memset(out, 0, 128 * sizeof(uint32_t));
    return;
  }
  // Only the low 32 bits of a value are kept, whatever the width.
  const uint64_t mask = b >= 32 ? 0xFFFFFFFFull : ((uint64_t{1} << b) - 1);
  // Reached for b above 32 only. Two words are enough: the first gives 32 - s bits and the second
  // supplies the rest of the 32 that are kept.
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t k = 0; k < 32; ++k) {
      const uint32_t t = k * b;
      const uint32_t m = t >> 5, s = t & 31;
      uint32_t lo;
      std::memcpy(&lo, in + 16 * m + 4 * j, 4);
      uint64_t v = lo >> s;
      if (s + b > 32) {
        uint32_t hi;
        std::memcpy(&hi, in + 16 * (m + 1) + 4 * j, 4);
        v |= static_cast<uint64_t>(hi) << (32 - s);
      }
      out[4 * k + j] = static_cast<uint32_t>(v & mask);
    }
  }
}

// out[i] = prev + (out[0] + step) + ... + (out[i] + step): the running sums of a block's deltas.
// Four at a time where the processor has the vectors: each vector is scanned in its register and
// lifted by the last sum before it (a search decodes thousands of blocks; the plain loop waits on
// every sum before the next).
void running_sums(uint32_t* out, uint32_t prev, uint32_t step) {
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(prev));
  const __m128i plus = _mm_set1_epi32(static_cast<int>(step));
  for (size_t i = 0; i < BitPacker4x::BLOCK_LEN; i += 4) {
    __m128i x = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i)), plus);
    // Adding the vector shifted by one lane, then by two, makes prefix sums: {a, b, c, d} becomes
    // {a, a+b, b+c, c+d}, then {a, a+b, a+b+c, a+b+c+d}.
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
    // Copies the last sum into all four lanes as the base of the next four.
    carry = _mm_shuffle_epi32(x, 0xFF);
  }
#else
  for (size_t i = 0; i < BitPacker4x::BLOCK_LEN; ++i) {
    out[i] = prev + out[i] + step;
    prev = out[i];
  }
#endif
}

}  // namespace

uint8_t BitPacker4x::num_bits(const uint32_t* values) {
  uint32_t acc = 0;
  // The OR has the same highest set bit as the largest value, so one bit count at the end is
  // enough: 1 and 4 give 5, three bits.
  for (size_t i = 0; i < BLOCK_LEN; ++i) acc |= values[i];
  return num_bits_u32(acc);
}

uint8_t BitPacker4x::num_bits_strictly_sorted(uint32_t initial, const uint32_t* values) {
  uint32_t acc = 0;
  // 0xFFFFFFFF stands for "none", so the first value codes to itself and ids 0, 1, 2 all code to
  // 0. The two strictly sorted functions below must make the same substitution.
  uint32_t prev = initial == 0 ? 0xFFFFFFFFu : initial;
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    acc |= coded_strict(prev, values[i]);
    prev = values[i];
  }
  return num_bits_u32(acc);
}

// Codes plain gaps, so repeated values are allowed and code to 0.
uint8_t BitPacker4x::num_bits_sorted(uint32_t initial, const uint32_t* values) {
  uint32_t acc = 0;
  uint32_t prev = initial;
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    acc |= values[i] - prev;
    prev = values[i];
  }
  return num_bits_u32(acc);
}

// num_bits must be at least what num_bits(values) returns, and out needs room for 16 * num_bits
// bytes.
size_t BitPacker4x::compress(const uint32_t* values, uint8_t* out, uint8_t num_bits) {
  pack_lanes(values, out, num_bits);
  return compressed_block_size(num_bits);
}

size_t BitPacker4x::compress_strictly_sorted(uint32_t initial, const uint32_t* values, uint8_t* out, uint8_t num_bits) {
  uint32_t coded[BLOCK_LEN];
  uint32_t prev = initial == 0 ? 0xFFFFFFFFu : initial;
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    coded[i] = coded_strict(prev, values[i]);
    prev = values[i];
  }
  pack_lanes(coded, out, num_bits);
  return compressed_block_size(num_bits);
}

size_t BitPacker4x::compress_sorted(uint32_t initial, const uint32_t* values, uint8_t* out, uint8_t num_bits) {
  uint32_t coded[BLOCK_LEN];
  uint32_t prev = initial;
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    coded[i] = values[i] - prev;
    prev = values[i];
  }
  pack_lanes(coded, out, num_bits);
  return compressed_block_size(num_bits);
}

size_t BitPacker4x::decompress(const uint8_t* in, uint32_t* out, uint8_t num_bits) {
  unpack_lanes(in, out, num_bits);
  return compressed_block_size(num_bits);
}

// The addition wraps, so a stored 0xFFFFFFFF reads back as 0. Width 0 reads no input and yields
// all ones.
size_t BitPacker4x::decompress_plus_one(const uint8_t* in, uint32_t* out, uint8_t num_bits) {
  if (num_bits >= 1 && num_bits <= 32) {
    UNPACK_PLUS_ONE_TABLE[num_bits - 1](in, out);
  } else if (num_bits == 0) {
    // Every frequency of a name's terms is one: most blocks of a name search read this way.
    std::fill_n(out, BLOCK_LEN, 1u);
  } else {
    unpack_lanes(in, out, num_bits);
    for (size_t i = 0; i < BLOCK_LEN; ++i) out[i] += 1;
  }
  return compressed_block_size(num_bits);
}

size_t BitPacker4x::decompress_strictly_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits) {
  unpack_lanes(in, out, num_bits);
  // Step 1 restores the one taken off each gap; with no preceding value, 0xFFFFFFFF + 0 + 1 wraps
  // to 0, the first id.
  running_sums(out, initial == 0 ? 0xFFFFFFFFu : initial, 1);
  return compressed_block_size(num_bits);
}

size_t BitPacker4x::decompress_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits) {
  unpack_lanes(in, out, num_bits);
  running_sums(out, initial, 0);
  return compressed_block_size(num_bits);
}

}  // namespace lumbra::bitpack
