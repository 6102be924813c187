/*
 * Encodes columns of u64 values in one of three codecs and opens them again for reading. Writing
 * walks the source once to collect statistics and feed an estimator per candidate codec, then
 * walks it again so that the codec with the smallest estimate can write its body. A source must
 * therefore yield the same values in the same order on each walk. The stored form is a codec byte,
 * the column statistics and the codec's own data; opening reads them in that order and wraps the
 * matching reader in a typed view. Differences are taken modulo 2^64, so falling sequences and
 * negative slopes need no signed arithmetic.
 */
#include "lumbra/columns/column_values.h"

#include <cmath>
#include <limits>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra::columns {

using bitpack::PackedBitsReader;
using bitpack::PackedBitsWriter;

Ipv6Addr Ipv6Addr::from_u128(u128 v) {
  Ipv6Addr a;
  // Fills from the last octet backwards, so octets[0] holds the most significant byte and to_u128
  // can rebuild the number by reading forwards.
  for (int i = 15; i >= 0; --i) {
    a.octets[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return a;
}

u128 Ipv6Addr::to_u128() const {
  u128 v = 0;
  for (uint8_t b : octets) v = (v << 8) | b;
  return v;
}

void batch_length_mismatch() { internal_fault("assertion failed: indexes.len() == output.len()"); }

// ---- stats ----

void ColumnStats::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(out, min_value);
  vint::append_u64(out, gcd);
  // The maximum is stored as an amplitude in units of the gcd. With minimum 100, gcd 10 and
  // amplitude 3, deserialize gets back 100 + 10 * 3 = 130.
  vint::append_u64(out, amplitude());
  vint::append_u64(out, num_rows);
}

size_t ColumnStats::encoded_len() const {
  // Must cover the same four fields as serialize, because the codec size estimates start from this
  // length.
  return vint::encoded_len(min_value) + vint::encoded_len(gcd) + vint::encoded_len(amplitude()) +
         vint::encoded_len(num_rows);
}

// Advances the caller's cursor past the four numbers; the loaders find where their data begins
// from what remains.
IoResult<ColumnStats> ColumnStats::deserialize(std::span<const uint8_t>& cursor) {
  LUMBRA_TRY_ASSIGN(uint64_t min_value, vint::read_u64(cursor));
  LUMBRA_TRY_ASSIGN(uint64_t gcd, vint::read_u64(cursor));
  LUMBRA_TRY_ASSIGN(uint64_t amplitude, vint::read_u64(cursor));
  LUMBRA_TRY_ASSIGN(uint64_t count, vint::read_u64(cursor));
  // BitpackedReader::filter divides by the gcd, so zero has to be refused here.
  if (gcd == 0) return fail(invalid_data("GCD of 0 is forbidden"));
  ColumnStats s;
  s.min_value = min_value;
  s.gcd = gcd;
  s.max_value = min_value + gcd * amplitude;
  s.num_rows = static_cast<uint32_t>(count);
  return s;
}

ExactDivider::ExactDivider(uint64_t d) {
  // Zero has no lowest set bit for the count below, so it is treated as a divisor of 1.
  if (d == 0) d = 1;
  shift_ = static_cast<uint32_t>(__builtin_ctzll(d));
  // Splits d into a power of two and an odd part, because only odd numbers have an inverse modulo
  // 2^64. For 12 that is a shift of 2 and the odd part 3; dividing 36 then means 36 >> 2 = 9,
  // times the inverse of 3, giving 3.
  const uint64_t odd = d >> shift_;
  low_mask_ = shift_ == 0 ? 0 : ((uint64_t{1} << shift_) - 1);
  uint64_t x = odd;  // correct to 3 bits for an odd number; each step doubles that
  // Correct bits go 3, 6, 12, 24, 48, 96, so five steps are needed to cover all 64; four would
  // leave 16 wrong bits possible.
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  inv_ = x;
  // Equals (2^64 - 1) / d rounded down, the largest quotient a 64-bit multiple of d can have.
  limit_ = (~uint64_t{0} >> shift_) / odd;
}

void ColumnStatsBuilder::update_gcd(uint64_t d) {
  // Zero means no difference has been recorded yet, so the first one is taken whole.
  if (gcd_ == 0) {
    gcd_ = d;
    divider_ = ExactDivider(gcd_);
    return;
  }
  if (gcd_ == 1) return;
  // Skips Euclid's loop when the gcd would not change. Otherwise 12 with 18 goes through (18, 12),
  // (12, 6) and (6, 0) to 6, and the divider must be rebuilt to match.
  if (divider_.divides(d)) return;
  uint64_t a = gcd_, b = d;
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  gcd_ = a;
  divider_ = ExactDivider(gcd_);
}

// ---- line ----

Line Line::fit(std::span<const uint64_t> ys) {
  const size_t n = ys.size();
  // Also keeps n - 1 from being zero in the divisions below.
  if (n <= 1) return Line{};
  const uint64_t y0 = ys[0], yl = ys[n - 1];
  const uint64_t dy = yl - y0;
  Line line;
  // A wrapped difference of at most 2^63 counts as a rise, a larger one as a fall.
  if (dy <= (uint64_t{1} << 63)) {
    // The slope has 32 fractional bits: a rise of 300 over four rows gives 100 << 32. A rise of
    // 2^32 or more would lose its top bits in the shift, so a flat line is used instead.
    line.slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / (n - 1);
  } else {
    const uint64_t m = y0 - yl;
    // The complement of a quotient q is -q - 1 modulo 2^64, which gives a falling slope.
    line.slope = m >= (uint64_t{1} << 32) ? 0 : ~((m << 32) / (n - 1));
  }
  // The intercept is the lowest candidate in wrapped order, counted from 2^32 - 1 below the first
  // value. With a first value of 10, candidates 10 and 7 lie 4294967295 and 4294967292 above the
  // reference, so 7 wins and the residuals are 3 and 0. Measured from zero, a candidate just below
  // zero would look huge instead.
  const uint64_t ref = y0 - 0xFFFFFFFFull;
  uint64_t best = 0, best_dist = ~uint64_t{0};
  bool have = false;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = ys[i] - line.eval(static_cast<uint32_t>(i));
    const uint64_t dist = c - ref;
    if (!have || dist < best_dist) {
      best = c;
      best_dist = dist;
      have = true;
    }
  }
  line.intercept = best;
  return line;
}

void Line::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(out, slope);
  vint::append_u64(out, intercept);
}

IoResult<Line> Line::deserialize(std::span<const uint8_t>& cursor) {
  LUMBRA_TRY_ASSIGN(uint64_t slope, vint::read_u64(cursor));
  LUMBRA_TRY_ASSIGN(uint64_t intercept, vint::read_u64(cursor));
  return Line{slope, intercept};
}

// ---- estimators ----

namespace {

// Bits rounded up to whole bytes: 3 values of 5 bits take 15 bits, so 2 bytes.
uint64_t ceil_bytes(uint64_t n, uint32_t w) { return (n * w + 7) / 8; }

// One candidate codec. Call observe for all values in row order, then finish once, then
// estimated_size; write_body runs for the winner only and may rely on state gathered before. An
// estimate of nullopt means the codec cannot be used for this column.
class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual void observe(std::span<const uint64_t> vals) = 0;
  virtual void finish() {}
  virtual std::optional<uint64_t> estimated_size(const ColumnStats& stats) const = 0;
  virtual void write_body(const ColumnStats& stats, const Source<uint64_t>& values, std::vector<uint8_t>& out) = 0;
};

class BitpackedEstimator final : public Estimator {
 public:
  // The size follows from the statistics alone.
  void observe(std::span<const uint64_t>) override {}
  std::optional<uint64_t> estimated_size(const ColumnStats& s) const override {
    return s.encoded_len() + ceil_bytes(s.num_rows, bit_width_for(s.amplitude()));
  }
  void write_body(const ColumnStats& s, const Source<uint64_t>& values, std::vector<uint8_t>& out) override {
    s.serialize(out);
    const uint8_t w = bit_width_for(s.amplitude());
    // Width 0 means all values equal the minimum, so the statistics are enough to restore them.
    if (w == 0) return;
    out.reserve(out.size() + ceil_bytes(s.num_rows, w));
    const ExactDivider div(s.gcd);
    PackedBitsWriter bw;
    const uint64_t mn = s.min_value;
    values.walk([&](std::span<const uint64_t> vals) {
      // Stores each value as its number of gcd steps above the minimum: with minimum 100 and gcd
      // 10, 130 is stored as 3.
      for (uint64_t v : vals) bw.write(div.div_exact(v - mn), w, out);
    });
    bw.flush(out);
  }
};

// Bias added to deviations so that unsigned comparison orders them correctly around zero: -3
// becomes 2^63 - 4 and 5 becomes 2^63 + 4.
constexpr uint64_t kMidPoint = 0x7FFFFFFFFFFFFFFFull;  // 2^63 - 1

// Fits one line to the first 512 values and measures every row against it. A column with fewer
// values never gets a line, so this codec drops out for it.
class LinearEstimator final : public Estimator {
 public:
  void observe(std::span<const uint64_t> vals) override {
    for (uint64_t v : vals) {
      if (!line_) {
        buffer_.push_back(v);
        if (buffer_.size() == 512) {
          line_ = Line::fit(buffer_);
          // The buffered rows must be measured too, so that row_ starts at 0 and the deviation
          // range covers the whole column.
          for (uint64_t b : buffer_) observe_with_line(b);
          buffer_.clear();
          buffer_.shrink_to_fit();
        }
      } else {
        observe_with_line(v);
      }
    }
  }
  void finish() override {
    // Moves the line down to the lowest deviation, so that no residual is negative. Deviations
    // from -3 to 5 lower the intercept by 3 and leave residuals 0 to 8, which fit in 4 bits. A
    // second call would shift the line again.
    if (line_) line_->intercept = line_->intercept + min_dev_ - kMidPoint;
  }
  std::optional<uint64_t> estimated_size(const ColumnStats& s) const override {
    if (!line_) return std::nullopt;
    // The single byte added is the residual width. The gcd brings no saving here, because
    // write_body packs residuals of the raw values.
    return s.encoded_len() + vint::encoded_len(line_->slope) + vint::encoded_len(line_->intercept) + 1 +
           ceil_bytes(s.num_rows, bit_width_for(max_dev_ - min_dev_));
  }
  void write_body(const ColumnStats& s, const Source<uint64_t>& values, std::vector<uint8_t>& out) override {
    s.serialize(out);
    // line_ is set whenever this runs, since a missing line gives no estimate and the codec is
    // then not chosen.
    line_->serialize(out);
    const uint8_t w = bit_width_for(max_dev_ - min_dev_);
    out.push_back(w);
    PackedBitsWriter bw;
    // Counts rows across all batches of the walk, because the line is evaluated at the absolute
    // row.
    uint32_t pos = 0;
    const Line line = *line_;
    values.walk([&](std::span<const uint64_t> vals) {
      for (uint64_t v : vals) bw.write(v - line.eval(pos++), w, out);
    });
    bw.flush(out);
  }

 private:
  void observe_with_line(uint64_t v) {
    const uint64_t dev = v - line_->eval(row_) + kMidPoint;
    if (dev < min_dev_) min_dev_ = dev;
    if (dev > max_dev_) max_dev_ = dev;
    ++row_;
  }
  std::vector<uint64_t> buffer_;
  std::optional<Line> line_;
  uint64_t min_dev_ = ~uint64_t{0}, max_dev_ = 0;
  uint32_t row_ = 0;
};

constexpr size_t kBlockLen = 512;

// Gives each run of 512 rows its own line and residual width, which suits columns whose trend
// changes. Estimation fits the raw values, as the final gcd is not known yet, while write_body
// fits values already reduced by minimum and gcd.
class BlockwiseLinearEstimator final : public Estimator {
 public:
  void observe(std::span<const uint64_t> vals) override {
    for (uint64_t v : vals) {
      buffer_.push_back(v);
      if (buffer_.size() == kBlockLen) {
        estimate_block();
        buffer_.clear();
      }
    }
  }
  void finish() override {
    if (!buffer_.empty()) estimate_block();
    buffer_.clear();
  }
  std::optional<uint64_t> estimated_size(const ColumnStats& s) const override {
    // The 4 bytes are the footer length at the end of the body.
    uint64_t est = 4 + s.encoded_len() + record_bytes_ + residual_bytes_;
    if (s.gcd > 1) {
      // Approximates what dividing by the gcd saves per row. A gcd of 10 counts as 3 bits, so 1000
      // rows save 375 bytes. The result can decide which codec wins, so changing the precision or
      // rounding can change the bytes written.
      const float bits = std::floor(std::log2(static_cast<float>(s.gcd)));
      float gain = bits * static_cast<float>(s.num_rows);
      gain = gain * 0.125f;
      uint64_t g;
      // The negated test also catches NaN. The gain must be within range before the cast, as
      // converting an out-of-range float to an integer is undefined.
      if (!(gain > 0.0f)) g = 0;
      else if (gain >= 18446744073709551616.0f) g = ~uint64_t{0};
      else g = static_cast<uint64_t>(gain);
      // Stops at 0 instead of wrapping to a huge estimate.
      est = est > g ? est - g : 0;
    }
    return est;
  }
  void write_body(const ColumnStats& s, const Source<uint64_t>& values, std::vector<uint8_t>& out) override {
    s.serialize(out);
    const ExactDivider div(s.gcd);
    std::vector<uint64_t> block;
    block.reserve(kBlockLen);
    // Line records are held back while residuals go straight to the output, then follow them as a
    // footer. Its length comes last, so the loader can find the records from the end.
    std::vector<uint8_t> records;
    PackedBitsWriter bw;
    const uint32_t num_blocks = static_cast<uint32_t>((static_cast<uint64_t>(s.num_rows) + kBlockLen - 1) / kBlockLen);
    uint32_t blocks_written = 0;
    auto flush_block = [&] {
      const Line line = Line::fit(block);
      uint8_t w = 0;
      // The width must be known before packing, so residuals first replace the values in the block
      // and are written in a second pass.
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = block[i] - line.eval(static_cast<uint32_t>(i));
        const uint8_t bw_i = bit_width_for(block[i]);
        if (bw_i > w) w = bw_i;
      }
      // The writer is not flushed between blocks: 512 values of w bits fill exactly 64 * w bytes,
      // so each full block ends on a byte boundary.
      for (uint64_t r : block) bw.write(r, w, out);
      line.serialize(records);
      records.push_back(w);
      block.clear();
      ++blocks_written;
    };
    values.walk([&](std::span<const uint64_t> vals) {
      for (uint64_t v : vals) {
        block.push_back(div.div_exact(v - s.min_value));
        if (block.size() == kBlockLen) flush_block();
      }
    });
    // Only the last block can be short, and the loader relies on that when it computes block
    // positions.
    if (!block.empty()) flush_block();
    // The loader derives the number of blocks from num_rows, so a second walk with a different
    // block count must not pass.
    if (blocks_written != num_blocks) internal_fault("assertion failed: !block.is_empty()");
    bw.flush(out);
    out.insert(out.end(), records.begin(), records.end());
    put_u32_le(out, static_cast<uint32_t>(records.size()));
  }

 private:
  void estimate_block() {
    const Line line = Line::fit(buffer_);
    uint64_t max_res = 0;
    for (size_t i = 0; i < buffer_.size(); ++i) {
      const uint64_t r = buffer_[i] - line.eval(static_cast<uint32_t>(i));
      if (r > max_res) max_res = r;
    }
    // Each block is rounded up on its own; for full blocks this adds nothing.
    residual_bytes_ += ceil_bytes(buffer_.size(), bit_width_for(max_res));
    record_bytes_ += vint::encoded_len(line.slope) + vint::encoded_len(line.intercept) + 1;
  }
  std::vector<uint64_t> buffer_;
  uint64_t residual_bytes_ = 0, record_bytes_ = 0;
};

std::unique_ptr<Estimator> make_estimator(CodecType c) {
  switch (c) {
    case CodecType::Bitpacked: return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear: return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
  }
  return nullptr;
}

// Presents a u32 source as u64. It keeps a reference, so the inner source must outlive it, and the
// span handed on is valid only during the sink call because the buffer is reused.
class WidenSource final : public Source<uint64_t> {
 public:
  explicit WidenSource(const Source<uint32_t>& inner) : inner_(inner) {}
  void walk(const std::function<void(std::span<const uint64_t>)>& sink) const override {
    std::vector<uint64_t> buf;
    inner_.walk([&](std::span<const uint32_t> vals) {
      buf.assign(vals.begin(), vals.end());
      sink(buf);
    });
  }

 private:
  const Source<uint32_t>& inner_;
};

}  // namespace

IoResult<void> serialize_u64_column_values_vec(const Source<uint64_t>& values, std::span<const CodecType> codecs,
                                               std::vector<uint8_t>& out) {
  std::vector<std::unique_ptr<Estimator>> ests;
  for (CodecType c : codecs) ests.push_back(make_estimator(c));
  ColumnStatsBuilder sb;
  // Statistics and estimators share one walk, so choosing a codec costs a single pass however many
  // candidates there are.
  values.walk([&](std::span<const uint64_t> vals) {
    for (uint64_t v : vals) sb.collect(v);
    for (auto& e : ests) e->observe(vals);
  });
  for (auto& e : ests) e->finish();
  const ColumnStats stats = sb.stats();
  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < ests.size(); ++i) {
    auto est = ests[i]->estimated_size(stats);
    if (!est) continue;
    // The strict comparison lets the codec listed first win a tie.
    if (!best || *est < best_size) {
      best = i;
      best_size = *est;
    }
  }
  // Happens with an empty codec list, or when Linear is the only candidate and there are fewer
  // than 512 values. Nothing has been added to the output by then.
  if (!best) return fail(invalid_data("No available applicable codec."));
  out.push_back(static_cast<uint8_t>(codecs[*best]));
  ests[*best]->write_body(stats, values, out);
  return {};
}

IoResult<void> serialize_u64_column_values_b(const Source<uint64_t>& values, std::span<const CodecType> codecs,
                                             Write& out) {
  // The column is built in memory first, so a failed encoding leaves the writer untouched.
  std::vector<uint8_t> buf;
  LUMBRA_TRY(serialize_u64_column_values_vec(values, codecs, buf));
  return out.write_all(buf);
}

IoResult<void> serialize_u64_column_values(const Source<uint32_t>& values, std::span<const CodecType> codecs,
                                           Write& out) {
  WidenSource wide(values);
  return serialize_u64_column_values_b(wide, codecs, out);
}

// ---- readers ----

void BitpackedReader::filter(uint64_t s, uint64_t e, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const {
  // An end below the minimum matches nothing, and leaving here keeps e - min_value from wrapping.
  if (s > e || e < stats.min_value) {
    out.clear();
    return;
  }
  const uint64_t s1 = s > stats.min_value ? s - stats.min_value : 0;
  const uint64_t e1 = e - stats.min_value;
  // Turns the value range into a range of packed numbers, so rows are compared without decoding.
  // The start rounds up and the end rounds down: with minimum 100 and gcd 10, [105, 128] becomes
  // [1, 2], meaning 110 and 120.
  const uint64_t lo = s1 / stats.gcd + (s1 % stats.gcd != 0 ? 1 : 0);
  const uint64_t hi = e1 / stats.gcd;
  const uint32_t end1 = std::min(end, stats.num_rows);
  bits.scan_range(lo, hi, first, end1, data.as_span(), out);
}

namespace {
template <class R>
void default_filter(const R& r, uint64_t s, uint64_t e, uint32_t first, uint32_t end, std::vector<uint32_t>& out) {
  // Caps the end at the column's row count, then decodes each row and compares it with both bounds
  // inclusive.
  const uint32_t end1 = std::min(end, r.stats.num_rows);
  for (uint32_t row = first; row < end1; ++row) {
    const uint64_t v = r.get(row);
    if (s <= v && v <= e) out.push_back(row);
  }
}
}  // namespace

void LinearReader::filter(uint64_t s, uint64_t e, uint32_t first, uint32_t end, std::vector<uint32_t>& out) const {
  default_filter(*this, s, e, first, end, out);
}

uint64_t BlockwiseLinearReader::get(uint32_t row) const {
  const uint32_t b = row / kBlockLen;
  // Lines are fitted from position 0 of their block, so row 1300 is read as position 276 of block
  // 2.
  const uint32_t p = row % kBlockLen;
  if (b >= blocks->size()) internal_fault("index out of bounds: the len is " + std::to_string(blocks->size()) +
                                          " but the index is " + std::to_string(b));
  const LineBlock& blk = (*blocks)[b];
  if (blk.data_start > data.size()) internal_fault("range start index out of range for slice");
  const uint64_t res = blk.bits.get(p, data.as_span().subspan(blk.data_start));
  // Reverses write_body: line plus residual gives the number of gcd steps above the minimum.
  return (blk.line.eval(p) + res) * stats.gcd + stats.min_value;
}

void BlockwiseLinearReader::filter(uint64_t s, uint64_t e, uint32_t first, uint32_t end,
                                   std::vector<uint32_t>& out) const {
  default_filter(*this, s, e, first, end, out);
}

namespace {

IoResult<PackedBitsReader> checked_bits(uint8_t w) {
  // The width is read from the stored bytes, so it is checked before a reader is built from it.
  if (!bitpack::is_valid_stream_width(w)) return fail(invalid_data("Invalid bit width " + std::to_string(w)));
  return PackedBitsReader(w);
}

IoResult<BitpackedReader> load_bitpacked(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_span();
  LUMBRA_TRY_ASSIGN(ColumnStats stats, ColumnStats::deserialize(cur));
  BitpackedReader r;
  r.stats = stats;
  // No width is stored for this codec; it is computed from the amplitude exactly as the writer
  // does, and the two must stay in step.
  const uint8_t w = bit_width_for(stats.amplitude());
  r.bits = PackedBitsReader(w);
  // The cursor has moved past the header, so the size difference is the header's length.
  r.data = body.slice_from(body.size() - cur.size());
  if (r.data.size() < ceil_bytes(stats.num_rows, w)) return fail(invalid_data("Bitpacked values block is truncated"));
  return r;
}

IoResult<LinearReader> load_linear(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_span();
  LUMBRA_TRY_ASSIGN(ColumnStats stats, ColumnStats::deserialize(cur));
  LUMBRA_TRY_ASSIGN(Line line, Line::deserialize(cur));
  if (cur.empty()) return fail(unexpected_eof("failed to fill whole buffer"));
  const uint8_t w = cur[0];
  cur = cur.subspan(1);
  LinearReader r;
  LUMBRA_TRY_ASSIGN(r.bits, checked_bits(w));
  r.stats = stats;
  r.line = line;
  r.data = body.slice_from(body.size() - cur.size());
  if (r.data.size() < ceil_bytes(stats.num_rows, w)) return fail(invalid_data("Linear values block is truncated"));
  return r;
}

IoResult<BlockwiseLinearReader> load_blockwise(OwnedBytes body) {
  std::span<const uint8_t> cur = body.as_span();
  LUMBRA_TRY_ASSIGN(ColumnStats stats, ColumnStats::deserialize(cur));
  if (cur.size() < 4) return fail(invalid_data("Blockwise linear values block is truncated"));
  // The last 4 bytes give the length of the records, which sit between the packed data and this
  // number.
  const uint32_t footer_len = load_u32_le(cur.data() + cur.size() - 4);
  const size_t rest = cur.size() - 4;
  if (footer_len > rest) return fail(invalid_data("Blockwise linear footer length exceeds the block"));
  const size_t data_start = body.size() - cur.size();
  OwnedBytes data = body.slice(data_start, data_start + rest - footer_len);
  std::span<const uint8_t> rec = cur.subspan(rest - footer_len, footer_len);
  // Rounds up, so 1300 rows need 3 blocks and 0 rows need none.
  const uint64_t num_blocks = (static_cast<uint64_t>(stats.num_rows) + kBlockLen - 1) / kBlockLen;
  auto blocks = std::make_shared<std::vector<LineBlock>>();
  // Every record takes at least 3 bytes: refuse counts the footer cannot hold before allocating.
  if (num_blocks > rec.size() / 3 + 1) return fail(invalid_data("Blockwise linear footer is truncated"));
  blocks->reserve(num_blocks);
  uint64_t start = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    LineBlock blk;
    LUMBRA_TRY_ASSIGN(blk.line, Line::deserialize(rec));
    if (rec.empty()) return fail(unexpected_eof("failed to fill whole buffer"));
    LUMBRA_TRY_ASSIGN(blk.bits, checked_bits(rec[0]));
    rec = rec.subspan(1);
    blk.data_start = start;
    // Each block but the last is full; with 1300 rows the last one holds 1300 - 1024 = 276.
    const uint64_t rows_in_block = b + 1 < num_blocks ? kBlockLen : stats.num_rows - b * kBlockLen;
    if (start + ceil_bytes(rows_in_block, blk.bits.num_bits()) > data.size())
      return fail(invalid_data("Blockwise linear block lies beyond the packed data"));
    // 512 rows of w bits are 64 * w bytes, matching the unpadded layout of write_body.
    start += 64ull * blk.bits.num_bits();
    blocks->push_back(blk);
  }
  BlockwiseLinearReader r;
  r.data = std::move(data);
  r.blocks = std::move(blocks);
  r.stats = stats;
  return r;
}

}  // namespace

template <class T>
IoResult<ColumnValuesPtr<T>> open_u64_column_values(OwnedBytes bytes) {
  using M = typename StoredMapping<T>::type;
  // Codes above 2 are refused here, so the default case below can only be code 2.
  if (bytes.is_empty() || bytes[0] > 2) return fail(invalid_data("Failed to read codec type"));
  const uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice_from(1);
  switch (code) {
    case 0: {
      LUMBRA_TRY_ASSIGN(auto r, load_bitpacked(std::move(body)));
      return ColumnValuesPtr<T>(std::make_shared<CodecView<T, BitpackedReader, M>>(std::move(r)));
    }
    case 1: {
      LUMBRA_TRY_ASSIGN(auto r, load_linear(std::move(body)));
      return ColumnValuesPtr<T>(std::make_shared<CodecView<T, LinearReader, M>>(std::move(r)));
    }
    default: {
      LUMBRA_TRY_ASSIGN(auto r, load_blockwise(std::move(body)));
      return ColumnValuesPtr<T>(std::make_shared<CodecView<T, BlockwiseLinearReader, M>>(std::move(r)));
    }
  }
}

// The template body lives in this source file, so each value type used elsewhere needs its own
// instantiation here.
template IoResult<ColumnValuesPtr<uint64_t>> open_u64_column_values<uint64_t>(OwnedBytes);
template IoResult<ColumnValuesPtr<int64_t>> open_u64_column_values<int64_t>(OwnedBytes);
template IoResult<ColumnValuesPtr<double>> open_u64_column_values<double>(OwnedBytes);
template IoResult<ColumnValuesPtr<bool>> open_u64_column_values<bool>(OwnedBytes);
template IoResult<ColumnValuesPtr<uint32_t>> open_u64_column_values<uint32_t>(OwnedBytes);
template IoResult<ColumnValuesPtr<DateTime>> open_u64_column_values<DateTime>(OwnedBytes);

// ---- coercion inverses ----

int64_t MapI64AsF64::inverse(double t) {
  if (std::isnan(t)) return 0;
  // 2^63 is exact as a double while the largest int64 is not, so the bound is tested with >=.
  // Saturating matters because casting an out-of-range double is undefined.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // Truncates toward zero: -2.7 gives -2. The exact value -2^63 also arrives here and fits.
  return static_cast<int64_t>(t);
}

uint64_t MapU64AsF64::inverse(double t) {
  // NaN and negative values map to 0, the lowest value the type can hold.
  if (std::isnan(t) || t <= 0.0) return 0;
  if (t >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

// ---- VecColumn ----

VecColumn::VecColumn(std::vector<uint64_t> values) : values_(std::move(values)) {
  // An empty column leaves min_ and max_ at their initial values, as there is no first element to
  // start from.
  if (!values_.empty()) {
    min_ = max_ = values_[0];
    for (uint64_t v : values_) {
      if (v < min_) min_ = v;
      if (v > max_) max_ = v;
    }
  }
}

uint64_t VecColumn::get_val(uint32_t row) const {
  if (row >= values_.size())
    internal_fault("index out of bounds: the len is " + std::to_string(values_.size()) + " but the index is " +
                   std::to_string(row));
  return values_[row];
}

void VecColumn::get_consecutive_vals(uint64_t start, std::span<uint64_t> output) const {
  // Compares by subtraction, because start plus the output length could wrap around and pass. An
  // empty output at the very end is allowed.
  if (start > values_.size() || values_.size() - start < output.size())
    internal_fault("range end index " + std::to_string(start + output.size()) + " out of range for slice of length " +
                   std::to_string(values_.size()));
  std::memcpy(output.data(), values_.data() + start, output.size() * sizeof(uint64_t));
}

}  // namespace lumbra::columns
