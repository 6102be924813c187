// Column values: statistics, the u64 codecs (bitpacked, linear, blockwise linear), the read
// interface ColumnValues<T> with its order-preserving mappings, and VecColumn.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <typeinfo>
#include <vector>

#include "lumbra/base/datetime.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/write.h"
#include "lumbra/bitpack/bitpacker.h"

namespace lumbra::columns {

using u128 = unsigned __int128;

// An IPv6 address, most significant byte first.
struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};
  static Ipv6Addr from_u128(u128 v);
  u128 to_u128() const;
  friend bool operator==(const Ipv6Addr&, const Ipv6Addr&) = default;
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

// Significant bits of x; above 56 the width becomes 64.
inline uint8_t bit_width_for(uint64_t x) {
  // A value that needs 57 to 63 bits is stored at the full 64: 2^56 - 1 keeps width 56, while 2^56
  // needs 57 bits and gets 64.
  const uint8_t b = bitpack::num_bits_u64(x);
  return b > 56 ? 64 : b;
}

// ---- restartable value sources ----

// A sequence that can be walked from the start any number of times, each walk pushing the same
// values in batches.
template <class T>
class Source {
 public:
  virtual ~Source() = default;
  // The span handed to sink is good only during that call. BatchBuffer, for one, clears and
  // refills the same memory afterwards, so a sink must copy what it wants to keep.
  virtual void walk(const std::function<void(std::span<const T>)>& sink) const = 0;
};

template <class T>
class SpanSource final : public Source<T> {
 public:
  // Holds a view and no copy, so the array behind values must outlive this source and every walk
  // over it.
  explicit SpanSource(std::span<const T> values) : values_(values) {}
  void walk(const std::function<void(std::span<const T>)>& sink) const override {
    constexpr size_t kBatch = 4096;
    // 10000 values go out as batches of 4096, 4096 and 1808. An empty span never calls sink.
    for (size_t i = 0; i < values_.size(); i += kBatch)
      sink(values_.subspan(i, std::min(kBatch, values_.size() - i)));
  }

 private:
  std::span<const T> values_;
};

// Adapts a generator of single values into batches.
template <class T>
class BatchBuffer {
 public:
  // Keeps a reference to the std::function, so that object must outlive the buffer. A lambda
  // passed directly would become a temporary that is gone after this statement.
  explicit BatchBuffer(const std::function<void(std::span<const T>)>& sink) : sink_(sink) { buf_.reserve(1024); }
  void push(T v) {
    buf_.push_back(v);
    if (buf_.size() == 1024) flush();
  }
  void flush() {
    // The sink is never called with an empty batch, so calling flush again right after a full
    // batch is harmless.
    if (!buf_.empty()) sink_(std::span<const T>(buf_));
    buf_.clear();
  }
  // Sends the last partial batch at scope end, so a generator needs no final flush of its own.
  ~BatchBuffer() { flush(); }

 private:
  const std::function<void(std::span<const T>)>& sink_;
  std::vector<T> buf_;
};

// ---- statistics and the values header ----

struct ColumnStats {
  // Every value in the column is min_value plus a whole multiple of gcd. It must not be zero,
  // because amplitude divides by it.
  uint64_t gcd = 1;
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  // The number of gcd steps between the smallest and the largest value. With min 100, max 160 and
  // gcd 20 this is 3, so two bits are enough for a packed value.
  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  void serialize(std::vector<uint8_t>& out) const;
  // Reads min, gcd, amplitude and count from the front of cursor.
  static IoResult<ColumnStats> deserialize(std::span<const uint8_t>& cursor);
  size_t encoded_len() const;
  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Exact division and divisibility by a fixed divisor through a multiplicative inverse.
class ExactDivider {
 public:
  explicit ExactDivider(uint64_t d);
  // Splits the divisor into a power of two and an odd part. The mask tests the power of two;
  // multiplying by the odd part's inverse modulo 2^64 gives a small quotient only for true
  // multiples. For divisor 12 (4 * 3), n = 24 gives 6 * inv = 2, which is within the limit, while
  // n = 20 gives 5 * inv, which wraps to just above the limit and is rejected.
  bool divides(uint64_t n) const {
    if (n & low_mask_) return false;
    return (n >> shift_) * inv_ <= limit_;
  }
  // n must be a multiple of the divisor.
  uint64_t div_exact(uint64_t n) const { return (n >> shift_) * inv_; }

 private:
  uint64_t inv_ = 1, limit_ = ~0ull, low_mask_ = 0;
  uint32_t shift_ = 0;
};

// Gathers stats in one pass. Distances to the first value are enough for the gcd, since the
// difference of any two values is a difference of two such distances. For 10, 40, 25 the distances
// are 30 and 15, so the gcd is 15, and with min 10 and max 40 the amplitude is 2.
class ColumnStatsBuilder {
 public:
  void collect(uint64_t v) {
    if (count_ == 0) {
      min_ = max_ = v;
    } else {
      if (v < min_) min_ = v;
      if (v > max_) max_ = v;
    }
    ++count_;
    if (!first_) {
      first_ = v;
      return;
    }
    // Subtracts the smaller from the larger, because an unsigned difference that wrapped past zero
    // would have other divisors than the real distance.
    const uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
    // A repeat of the first value says nothing about the step size, so the gcd stays as it was.
    if (d == 0) return;
    update_gcd(d);
  }
  ColumnStats stats() const {
    ColumnStats s;
    s.min_value = count_ ? min_ : 0;
    s.max_value = count_ ? max_ : 0;
    // gcd_ is still 0 when the column is empty or holds a single repeated value. Reporting 1 keeps
    // the division in amplitude defined.
    s.gcd = gcd_ ? gcd_ : 1;
    s.num_rows = count_;
    return s;
  }

 private:
  void update_gcd(uint64_t d);
  uint64_t min_ = 0, max_ = 0;
  uint32_t count_ = 0;
  std::optional<uint64_t> first_;
  uint64_t gcd_ = 0;
  ExactDivider divider_{1};
};

// The codec code is written at the head of each values block, so changing these numbers would make
// stored blocks open with the wrong codec.
enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// A line in 32-bit fixed point: value(x) = intercept + ((int64)(x * slope) >> 32).
struct Line {
  // Kept unsigned so that arithmetic wraps in a defined way. A falling line is held as the two's
  // complement of its negative slope.
  uint64_t slope = 0;
  uint64_t intercept = 0;
  // The product wraps modulo 2^64 and is then shifted as a signed number, so the fraction rounds
  // toward negative infinity. With slope 1.5 * 2^32 and intercept 10, x = 3 gives 10 + 4 = 14;
  // with slope -1 * 2^32, x = 2 gives 8. Packed corrections are added to this exact result, so any
  // change in the rounding would change every decoded value.
  uint64_t eval(uint32_t x) const {
    const uint64_t prod = static_cast<uint64_t>(x) * slope;
    return intercept + static_cast<uint64_t>(static_cast<int64_t>(prod) >> 32);
  }
  static Line fit(std::span<const uint64_t> ys);
  void serialize(std::vector<uint8_t>& out) const;
  static IoResult<Line> deserialize(std::span<const uint8_t>& cursor);
  friend bool operator==(const Line&, const Line&) = default;
};

// Writes one values block: codec code, stats, body. The codec is the smallest estimate among
// `codecs` (the earlier one on ties).
IoResult<void> serialize_u64_column_values(const Source<uint32_t>& values, std::span<const CodecType> codecs,
                                           Write& out);
IoResult<void> serialize_u64_column_values_b(const Source<uint64_t>& values, std::span<const CodecType> codecs,
                                             Write& out);
// In-memory variants used by callers that frame the block themselves.
IoResult<void> serialize_u64_column_values_vec(const Source<uint64_t>& values, std::span<const CodecType> codecs,
                                               std::vector<uint8_t>& out);

// Order matters here: Bitpacked stands first and therefore wins when the size estimates are equal.
inline constexpr CodecType COLUMN_VALUE_CODECS[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType START_OFFSET_CODECS[] = {CodecType::Bitpacked, CodecType::Linear};

// ---- the read interface ----

template <class T>
class ColumnValues;

// Borrows the column through a raw pointer, so the column must outlive the iterator. The end
// position is fixed when the iterator is made.
template <class T>
class ColumnValuesIter {
 public:
  ColumnValuesIter(const ColumnValues<T>* cv, uint32_t pos, uint32_t end) : cv_(cv), pos_(pos), end_(end) {}
  std::optional<T> next();
  size_t remaining() const { return end_ - pos_; }
  // Compares n with the rows left instead of adding first, since pos_ + n could wrap. At position
  // 5 of 10, a skip of 4294967295 lands on 10 and not on 4.
  void skip(uint32_t n) { pos_ = n >= end_ - pos_ ? end_ : pos_ + n; }

 private:
  const ColumnValues<T>* cv_;
  uint32_t pos_, end_;
};

// Implementations must supply get_val, the bounds and the count. The batch methods have defaults
// built on get_val, which cost a virtual call per value, so a class with a faster path overrides
// them.
template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;
  // Which implementation this is.
  const std::type_info& type_identity() const { return typeid(*this); }

  virtual T get_val(uint32_t row) const = 0;
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const;
  virtual void get_optional_vals(std::span<const uint32_t> indexes, std::span<std::optional<T>> output) const;
  // Fills output with rows start, start + 1 and so on. The length of output sets how many are
  // read, and the default does not compare them with num_vals().
  virtual void get_consecutive_vals(uint64_t start, std::span<T> output) const;
  // Rows r in [first, min(end, num_vals)) whose value lies in [lo, hi], ascending.
  virtual void row_ids_in_value_range(T lo, T hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const;
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;
  ColumnValuesIter<T> iter() const { return ColumnValuesIter<T>(this, 0, num_vals()); }
};

template <class T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// Does not return, so the batch loops after a call site may rely on both spans having the same
// length.
[[noreturn]] void batch_length_mismatch();

template <class T>
std::optional<T> ColumnValuesIter<T>::next() {
  if (pos_ >= end_) return std::nullopt;
  return cv_->get_val(pos_++);
}

template <class T>
void ColumnValues<T>::get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
  if (indexes.size() != output.size()) batch_length_mismatch();
  size_t i = 0;
  // Works in groups of four and leaves the rest to the loop below: ten indexes are read as 4, 4
  // and then 2 single ones.
  for (; i + 4 <= indexes.size(); i += 4) {
    output[i] = get_val(indexes[i]);
    output[i + 1] = get_val(indexes[i + 1]);
    output[i + 2] = get_val(indexes[i + 2]);
    output[i + 3] = get_val(indexes[i + 3]);
  }
  for (; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
}

template <class T>
void ColumnValues<T>::get_optional_vals(std::span<const uint32_t> indexes, std::span<std::optional<T>> output) const {
  if (indexes.size() != output.size()) batch_length_mismatch();
  for (size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
}

template <class T>
void ColumnValues<T>::get_consecutive_vals(uint64_t start, std::span<T> output) const {
  // The sum is narrowed to a 32-bit row, so start + k must stay below 2^32 or the read would wrap
  // to an early row.
  for (size_t k = 0; k < output.size(); ++k) output[k] = get_val(static_cast<uint32_t>(start + k));
}

template <class T>
void ColumnValues<T>::row_ids_in_value_range(T lo, T hi, uint32_t first, uint32_t end,
                                             std::vector<uint32_t>& out) const {
  // Clamping lets callers pass an end beyond the column. If first is at or after the clamped end,
  // nothing is appended.
  const uint32_t e = std::min(end, num_vals());
  for (uint32_t r = first; r < e; ++r) {
    const T v = get_val(r);
    // Both bounds are inclusive, and the test is phrased with < alone, so T needs no other
    // comparison.
    if (!(v < lo) && !(hi < v)) out.push_back(r);
  }
}

// ---- mappings (forward: stored S to presented T; inverse: T to S) ----

struct MapU64ToU64 {
  static uint64_t forward(uint64_t v) { return v; }
  static uint64_t inverse(uint64_t v) { return v; }
};
struct MapU64ToI64 {
  // Flipping the sign bit makes unsigned order agree with signed order: the smallest i64 is stored
  // as 0, -1 as 0x7FFFFFFFFFFFFFFF and 0 as 0x8000000000000000. Stored min, max and range filters
  // therefore stay meaningful for i64.
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v ^ 0x8000000000000000ull); }
  static uint64_t inverse(int64_t t) { return static_cast<uint64_t>(t) ^ 0x8000000000000000ull; }
};
struct MapU64ToDateTime {
  static DateTime forward(uint64_t v) { return DateTime::from_timestamp_nanos(MapU64ToI64::forward(v)); }
  static uint64_t inverse(DateTime t) { return MapU64ToI64::inverse(t.into_timestamp_nanos()); }
};
struct MapU64ToF64 {
  // Undoes inverse: a set top bit marks a number whose sign bit was clear, so only that bit is
  // flipped back; otherwise all the bits are.
  static double forward(uint64_t v) {
    const uint64_t bits = (v & 0x8000000000000000ull) ? v ^ 0x8000000000000000ull : ~v;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // Negative doubles have all bits inverted because a larger magnitude must sort lower; the others
  // only get the top bit set. So -2.0 becomes 0x3FFFFFFFFFFFFFFF, -1.0 becomes 0x400FFFFFFFFFFFFF
  // and 1.0 becomes 0xBFF0000000000000, in rising order.
  static uint64_t inverse(double t) {
    uint64_t b;
    std::memcpy(&b, &t, 8);
    return (b & 0x8000000000000000ull) == 0 ? b ^ 0x8000000000000000ull : ~b;
  }
};
struct MapU64ToBool {
  static bool forward(uint64_t v) { return v != 0; }
  static uint64_t inverse(bool t) { return t ? 1 : 0; }
};
struct MapU64ToRowId {
  // Keeps the low 32 bits, so stored values have to be below 2^32 to survive a round trip.
  static uint32_t forward(uint64_t v) { return static_cast<uint32_t>(v); }
  static uint64_t inverse(uint32_t t) { return t; }
};
// The reverse direction of a mapping (presented type to u64).
template <class M>
struct Inverted {
  template <class T>
  static uint64_t forward(T t) { return M::inverse(t); }
  static auto inverse(uint64_t v) { return M::forward(v); }
};
// Numerical coercions used by merges.
struct MapI64AsF64 {
  // A double holds integers exactly only up to 2^53, so neighbours beyond that can merge:
  // 9007199254740993 becomes 9007199254740992.
  static double forward(int64_t v) { return static_cast<double>(v); }
  static int64_t inverse(double t);
};
struct MapU64AsF64 {
  static double forward(uint64_t v) { return static_cast<double>(v); }
  static uint64_t inverse(double t);
};
struct MapU64AsI64 {
  // Keeps the bits as they are, unlike MapU64ToI64. Numbers below 2^63 keep their value and order;
  // larger ones turn negative.
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t inverse(int64_t t) { return static_cast<uint64_t>(t); }
};
struct MapI64AsU64 {
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t inverse(uint64_t t) { return static_cast<int64_t>(t); }
};

// A view of a shared ColumnValues<S> as ColumnValues<T>.
template <class T, class S, class M>
class MappedColumnValues final : public ColumnValues<T> {
 public:
  explicit MappedColumnValues(ColumnValuesPtr<S> inner) : inner_(std::move(inner)) {}
  T get_val(uint32_t row) const override { return M::forward(inner_->get_val(row)); }
  // Translates the bounds once and lets the inner column search in its own stored form. This gives
  // the right rows only when M preserves order.
  void row_ids_in_value_range(T lo, T hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const override {
    inner_->row_ids_in_value_range(M::inverse(lo), M::inverse(hi), first, end, out);
  }
  T min_value() const override { return M::forward(inner_->min_value()); }
  T max_value() const override { return M::forward(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }
  const ColumnValuesPtr<S>& inner() const { return inner_; }

 private:
  ColumnValuesPtr<S> inner_;
};

// ---- codec readers ----

struct BitpackedReader {
  OwnedBytes data;
  bitpack::PackedBitsReader bits;
  ColumnStats stats;
  // With min 100 and gcd 20, a packed 3 decodes to 160. The row is not checked against
  // stats.num_rows here.
  uint64_t get(uint32_t row) const { return stats.min_value + stats.gcd * bits.get(row, data.as_span()); }
  // The bounds are in stored u64 form and not in the presented type; callers convert them with the
  // mapping's inverse first.
  void filter(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const;
};

struct LinearReader {
  OwnedBytes data;
  Line line;
  bitpack::PackedBitsReader bits;
  ColumnStats stats;
  // The packed part is an unsigned correction on top of the line, with neither min_value nor gcd
  // involved: where the line gives 14 and the packed value is 3, the result is 17.
  uint64_t get(uint32_t row) const { return line.eval(row) + bits.get(row, data.as_span()); }
  void filter(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const;
};

struct LineBlock {
  Line line;
  bitpack::PackedBitsReader bits;
  uint64_t data_start = 0;
};

struct BlockwiseLinearReader {
  OwnedBytes data;
  // Shared, so copying the reader does not copy the block list.
  std::shared_ptr<const std::vector<LineBlock>> blocks;
  ColumnStats stats;
  uint64_t get(uint32_t row) const;
  void filter(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const;
};

// A codec reader presented through a mapping; batch reads decode inside the loop.
template <class T, class R, class M>
class CodecView final : public ColumnValues<T> {
 public:
  // R must offer get, filter and stats. It is held by value as a concrete type, so the loops below
  // call get without virtual dispatch.
  explicit CodecView(R reader) : r_(std::move(reader)) {}
  T get_val(uint32_t row) const override { return M::forward(r_.get(row)); }
  void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const override {
    if (indexes.size() != output.size()) batch_length_mismatch();
    size_t i = 0;
    for (; i + 4 <= indexes.size(); i += 4) {
      output[i] = M::forward(r_.get(indexes[i]));
      output[i + 1] = M::forward(r_.get(indexes[i + 1]));
      output[i + 2] = M::forward(r_.get(indexes[i + 2]));
      output[i + 3] = M::forward(r_.get(indexes[i + 3]));
    }
    for (; i < indexes.size(); ++i) output[i] = M::forward(r_.get(indexes[i]));
  }
  void get_optional_vals(std::span<const uint32_t> indexes, std::span<std::optional<T>> output) const override {
    if (indexes.size() != output.size()) batch_length_mismatch();
    for (size_t i = 0; i < indexes.size(); ++i) output[i] = M::forward(r_.get(indexes[i]));
  }
  void get_consecutive_vals(uint64_t start, std::span<T> output) const override {
    for (size_t k = 0; k < output.size(); ++k) output[k] = M::forward(r_.get(static_cast<uint32_t>(start + k)));
  }
  void row_ids_in_value_range(T lo, T hi, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const override {
    r_.filter(M::inverse(lo), M::inverse(hi), first, end, out);
  }
  // The stats hold stored u64 values, so they go through the mapping too. The mapped minimum is
  // the true minimum because M keeps order.
  T min_value() const override { return M::forward(r_.stats.min_value); }
  T max_value() const override { return M::forward(r_.stats.max_value); }
  uint32_t num_vals() const override { return r_.stats.num_rows; }
  const R& reader() const { return r_; }

 private:
  R r_;
};

// Maps a value type to its mapping from the stored u64 form.
template <class T>
struct StoredMapping;
// The primary template has no definition, so asking for a type that is not listed here, such as
// Ipv6Addr, fails to compile.
template <> struct StoredMapping<uint64_t> { using type = MapU64ToU64; };
template <> struct StoredMapping<int64_t> { using type = MapU64ToI64; };
template <> struct StoredMapping<double> { using type = MapU64ToF64; };
template <> struct StoredMapping<bool> { using type = MapU64ToBool; };
template <> struct StoredMapping<uint32_t> { using type = MapU64ToRowId; };
template <> struct StoredMapping<DateTime> { using type = MapU64ToDateTime; };

// Opens a values block holding exactly `bytes` as values of T (u64, i64, f64, bool, DateTime, row id).
template <class T>
IoResult<ColumnValuesPtr<T>> open_u64_column_values(OwnedBytes bytes);

// ---- VecColumn ----

class VecColumn final : public ColumnValues<uint64_t> {
 public:
  explicit VecColumn(std::vector<uint64_t> values);
  uint64_t get_val(uint32_t row) const override;
  void get_consecutive_vals(uint64_t start, std::span<uint64_t> output) const override;
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  // Row numbers are 32 bits wide, so the vector must hold fewer than 2^32 values for this count to
  // be right.
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<uint64_t> values_;
  uint64_t min_ = 0, max_ = 0;
};

}  // namespace lumbra::columns
