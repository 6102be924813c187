#include "lumbra/base/vint.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lumbra/base/fault.h"

namespace lumbra::vint {

void append_u64(std::vector<uint8_t>& out, uint64_t value) {
  uint8_t buf[10];
  size_t n = serialize_u64(value, buf);
  out.insert(out.end(), buf, buf + n);
}

void append_u128(std::vector<uint8_t>& out, unsigned __int128 value) {
  uint8_t buf[19];
  size_t n = 0;
  while (true) {
    uint8_t low = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    if (value == 0) {
      buf[n++] = low | 0x80;
      break;
    }
    buf[n++] = low;
  }
  out.insert(out.end(), buf, buf + n);
}

size_t encoded_len(uint64_t value) {
  size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

namespace {
IoError eob() { return invalid_data("Reach end of buffer while reading VInt"); }
}  // namespace

IoResult<uint64_t> read_u64(std::span<const uint8_t>& bytes) {
  uint64_t result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    if (i >= 10) return fail(invalid_data("VInt longer than 10 bytes"));
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b >= 0x80) {
      bytes = bytes.subspan(i + 1);
      return result;
    }
    shift += 7;
  }
  return fail(eob());
}

IoResult<void> read_u64_n(std::span<const uint8_t>& bytes, uint64_t* out, size_t n, size_t& count) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  for (size_t i = 0; i < n; ++i) {
    // The run of one-byte values (most small deltas and frequencies) among the next eight bytes,
    // taken at once; eight places are written, and those past the run are written again later.
    if constexpr (std::endian::native == std::endian::little) {
      if (n - i >= 8 && end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t open = ~w & 0x8080808080808080ull;
        const size_t run = open ? static_cast<size_t>(std::countr_zero(open)) / 8 : 8;
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) out[i + j] = p[j] & 0x7Fu;
        p += run;
        i += run;
        if (run == 8) {
          --i;
          continue;
        }
      }
    }
    if (p < end && *p >= 0x80) {
      out[i] = *p++ & 0x7F;
    } else if (end - p >= 2 && p[1] >= 0x80) {
      out[i] = (p[0] & 0x7Fu) | (uint64_t{p[1] & 0x7Fu} << 7);
      p += 2;
    } else {
      std::span<const uint8_t> rest(p, static_cast<size_t>(end - p));
      auto v = read_u64(rest);
      if (!v.ok()) {
        bytes = rest;
        count = i;
        return fail(std::move(v).error());
      }
      out[i] = *v;
      p = rest.data();
    }
  }
  count = n;
  bytes = std::span<const uint8_t>(p, static_cast<size_t>(end - p));
  return {};
}

namespace {
#if defined(__SSE2__)
// The one-byte values that start the sixteen bytes at p, added to base (in order, as running sums
// when Sum), into out. Returns which of the sixteen bytes end a value (bit i for byte i): the run
// is its trailing ones. Where there is a run, all sixteen places are written; those past it hold
// nothing (the caller writes them again), and their bytes keep the lanes' sums within 16 * 127.
template <bool Sum>
uint32_t read_16_run(const uint8_t* p, uint32_t* out, uint32_t base) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto ends = static_cast<uint32_t>(_mm_movemask_epi8(raw));
  if ((ends & 1) == 0) return ends;
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_and_si128(raw, _mm_set1_epi8(0x7F));
  __m128i lo = _mm_unpacklo_epi8(bytes, zero);
  __m128i hi = _mm_unpackhi_epi8(bytes, zero);
  if constexpr (Sum) {
    // Running sums in 16-bit lanes (at most 16 * 127), the upper eight carrying the lower's total.
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
    const __m128i last = _mm_shufflehi_epi16(lo, 0xFF);  // lanes 4-7: the lower eight's total
    hi = _mm_add_epi16(hi, _mm_unpackhi_epi64(last, last));
  }
  const __m128i b = _mm_set1_epi32(static_cast<int>(base));
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_add_epi32(b, _mm_unpacklo_epi16(lo, zero)));
  _mm_storeu_si128(o + 1, _mm_add_epi32(b, _mm_unpackhi_epi16(lo, zero)));
  _mm_storeu_si128(o + 2, _mm_add_epi32(b, _mm_unpacklo_epi16(hi, zero)));
  _mm_storeu_si128(o + 3, _mm_add_epi32(b, _mm_unpackhi_epi16(hi, zero)));
  return ends;
}
#endif

// One decoding loop for both 32-bit forms: a run of sixteen one-byte values is taken at once, else
// the run of one-byte values among the next eight bytes, as in read_u64_n; summed in the same pass
// when Sum. UpTo: the bytes may end between two values, which ends the read as n values would (an
// error built for that end, its text allocated, cost more than the values read).
template <bool Sum, bool UpTo = false>
IoResult<bool> read_32(std::span<const uint8_t>& bytes, uint32_t* out, size_t n, uint64_t base, uint64_t limit,
                       size_t& count) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  uint64_t sum = base;
  auto done = [&](size_t i, bool ok) {
    count = i;
    bytes = std::span<const uint8_t>(p, static_cast<size_t>(end - p));
    return ok;
  };
  size_t i = 0;
  // One value into out[i]: false, with nothing written, when it takes the sum to the limit.
  auto put = [&](uint64_t v) {
    if constexpr (Sum) {
      // The value is compared first, so that the sum cannot wrap.
      if (v >= limit || sum + v >= limit) return false;
      sum += v;
      out[i] = static_cast<uint32_t>(sum);
    } else {
      out[i] = static_cast<uint32_t>(v);
    }
    ++i;
    return true;
  };
  while (i < n && (!UpTo || p < end)) {
    bool wide = false;  // sixteen bytes were looked at and the first is not a whole value
#if defined(__SSE2__)
    // The sum stays below the limit, itself within 32 bits where the sums are kept. A run cut short
    // by a longer value is taken too: the longer values are few among small deltas and frequencies.
    if (n - i >= 16 && end - p >= 16 && (!Sum || (sum + 16 * 0x7F < limit && limit <= (uint64_t{1} << 32)))) {
      const uint32_t ends = read_16_run<Sum>(p, out + i, Sum ? static_cast<uint32_t>(sum) : 0);
      const auto run = static_cast<size_t>(std::countr_one(ends));
      if (run > 0) {
        if constexpr (Sum) sum = out[i + run - 1];
        p += run;
        i += run;
      }
      // A two-byte value that cut the run short (a larger delta or frequency) is read from the same
      // window; i < n, as the run was shorter than the sixteen values left. The mask has sixteen
      // bits, so run < 15 changes nothing: it only says that both bytes are in the window.
      if (run < 15 && (ends >> (run + 1) & 1) != 0) {
        const uint64_t v = (p[0] & 0x7Fu) | (uint64_t{p[1] & 0x7Fu} << 7);
        p += 2;
        if (!put(v)) return done(i, false);
        continue;
      }
      if (run > 0) continue;
      wide = true;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      if (!wide && n - i >= 8 && end - p >= 8 && (!Sum || sum + 8 * 0x7F < limit)) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t open = ~w & 0x8080808080808080ull;
        const size_t run = open ? static_cast<size_t>(std::countr_zero(open)) / 8 : 8;
        if (run > 0) {
          // Eight places are written; those past the run are written again below.
          if constexpr (Sum) {
            uint64_t s = sum;
#pragma GCC unroll 8
            for (size_t j = 0; j < 8; ++j) {
              s += p[j] & 0x7Fu;
              out[i + j] = static_cast<uint32_t>(s);
            }
            sum = out[i + run - 1];
          } else {
#pragma GCC unroll 8
            for (size_t j = 0; j < 8; ++j) out[i + j] = p[j] & 0x7Fu;
          }
          p += run;
          i += run;
          continue;
        }
      }
    }
    uint64_t v;
    if (p < end && *p >= 0x80) {
      v = *p++ & 0x7F;
    } else if (end - p >= 2 && p[1] >= 0x80) {
      v = (p[0] & 0x7Fu) | (uint64_t{p[1] & 0x7Fu} << 7);
      p += 2;
    } else {
      std::span<const uint8_t> rest(p, static_cast<size_t>(end - p));
      auto r = read_u64(rest);
      if (!r.ok()) {
        p = rest.data();
        done(i, false);
        return fail(std::move(r).error());
      }
      v = *r;
      p = rest.data();
    }
    if (!put(v)) return done(i, false);
  }
  return done(i, true);
}
}  // namespace

IoResult<void> read_u32_n(std::span<const uint8_t>& bytes, uint32_t* out, size_t n, size_t& count) {
  LUMBRA_TRY(read_32<false>(bytes, out, n, 0, 0, count));
  return {};
}

IoResult<void> read_u32_upto(std::span<const uint8_t>& bytes, uint32_t* out, size_t max, size_t& count) {
  auto r = read_32<false, true>(bytes, out, max, 0, 0, count);
  if (!r.ok()) return fail(std::move(r).error());
  return {};
}

IoResult<bool> read_sums_u32(std::span<const uint8_t>& bytes, uint32_t* out, size_t n, uint64_t base, uint64_t limit,
                             size_t& count) {
  if (base >= limit) {
    count = 0;
    return false;
  }
  return read_32<true>(bytes, out, n, base, limit, count);
}

IoResult<unsigned __int128> read_u128(std::span<const uint8_t>& bytes) {
  unsigned __int128 result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    if (i >= 19) return fail(invalid_data("VInt longer than 19 bytes"));
    result |= static_cast<unsigned __int128>(b & 0x7F) << shift;
    if (b >= 0x80) {
      bytes = bytes.subspan(i + 1);
      return result;
    }
    shift += 7;
  }
  return fail(eob());
}

namespace {
bool decode32(std::span<const uint8_t> bytes, Peeked& out) {
  size_t lim = bytes.size() < 5 ? bytes.size() : 5;
  uint64_t v = 0;
  for (size_t i = 0; i < lim; ++i) {
    v |= static_cast<uint64_t>(bytes[i] & 0x7F) << (7 * i);
    if (bytes[i] & 0x80) {
      out = {static_cast<uint32_t>(v), i + 1};
      return true;
    }
  }
  return false;
}
}  // namespace

Peeked peek_u32(std::span<const uint8_t> bytes) {
  Peeked p{};
  if (!decode32(bytes, p)) internal_fault("Corrupted data. Invalid VInt 32");
  return p;
}

uint32_t read_u32(std::span<const uint8_t>& cursor) {
  Peeked p = peek_u32(cursor);
  cursor = cursor.subspan(p.consumed);
  return p.value;
}

IoResult<Peeked> try_peek_u32(std::span<const uint8_t> bytes) {
  Peeked p{};
  if (!decode32(bytes, p)) return fail(invalid_data("Corrupted data. Invalid VInt 32"));
  return p;
}

}  // namespace lumbra::vint
