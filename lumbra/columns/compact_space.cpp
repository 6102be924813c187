/*
 * Encodes a column of 128-bit values as small integer codes and answers reads and range filters on
 * the encoded block. Writing walks the source twice: once to collect the distinct values and
 * choose which gaps to cut, once to turn each value into its code and bit-pack it. The footer
 * keeps the covered ranges, and opening a block rebuilds the same mapping from them. Two views
 * share one immutable reader: one turns codes back into IPv6 addresses, the other hands out the
 * codes themselves. The mapping keeps order, so a filter on values becomes a scan over one
 * interval of codes.
 */
#include "lumbra/columns/compact_space.h"

#include <algorithm>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/vint.h"

namespace lumbra::columns {

namespace {
constexpr u128 kU128Max = ~u128{0};
// Number of bits needed to hold v: 0 gives 0, 255 gives 8, 256 gives 9. Zero needs its own branch
// because __builtin_clzll is undefined for it.
uint32_t bits128(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
  if (hi) return 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  if (lo) return 64 - static_cast<uint32_t>(__builtin_clzll(lo));
  return 0;
}
}  // namespace

// Binary search over ranges that must be sorted and disjoint. With [5,7] at code 1 and [20,20] at
// code 4, the value 6 gives code 2, while 10 is not found and gives index 1, the range just above
// it.
CompactHit CompactSpace::value_to_compact(u128 value) const {
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const CompactRange& r = ranges[mid];
    if (value < r.first) {
      hi = mid;
    } else if (value > r.last) {
      lo = mid + 1;
    } else {
      return {true, r.compact_start + static_cast<uint32_t>(value - r.first)};
    }
  }
  return {false, static_cast<uint32_t>(lo)};
}

// Inverse of value_to_compact: finds the range that owns the code and adds the offset into it.
// With [5,7] at code 1, code 3 gives 5 + (3 - 1) = 7.
u128 CompactSpace::compact_to_value(uint32_t compact) const {
  // Last range whose compact start is at most `compact`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), compact,
                             [](uint32_t c, const CompactRange& r) { return c < r.compact_start; });
  // Only damaged data holds a code below the first range (or a space without ranges): answer
  // with the space's lowest value instead of failing a read.
  if (it == ranges.begin()) return ranges.empty() ? u128{0} : ranges.front().first;
  --it;
  return it->first + (compact - it->compact_start);
}

// Codes start at 1 and run on without holes, so the last code is also the count of covered values.
// It is 0 when there are no ranges.
uint32_t CompactSpace::amplitude() const {
  if (ranges.empty()) return 0;
  return compact_end(ranges.size() - 1);
}

// Ranges are stored as distances: first from the previous range's last, then last from first.
// [5,7] and [20,20] become 2, 5, 2, 13, 0. The start codes are left out because open() recomputes
// them in the same order.
void CompactSpace::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(out, ranges.size());
  u128 prev = 0;
  for (const CompactRange& r : ranges) {
    vint::append_u128(out, r.first - prev);
    vint::append_u128(out, r.last - r.first);
    prev = r.last;
  }
}

CompactSpace compact_space_from_gaps(std::vector<Gap> gaps) {
  // Gaps arrive in the order they were chosen, by size, and the complement below can only be built
  // in order of position.
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
  CompactSpace cs;
  auto add = [&](u128 first, u128 last) { cs.ranges.push_back(CompactRange{first, last, 0}); };
  if (!gaps.empty()) {
    // The test keeps start - 1 from wrapping below zero; the check on the last gap does the same
    // for end + 1 at the top.
    if (gaps.front().start != 0) add(0, gaps.front().start - 1);
    for (size_t i = 0; i + 1 < gaps.size(); ++i) {
      if (!(gaps[i].end < gaps[i + 1].start)) internal_fault("overlapping or adjacent ranges detected");
      add(gaps[i].end + 1, gaps[i + 1].start - 1);
    }
    if (gaps.back().end != kU128Max) add(gaps.back().end + 1, kU128Max);
  }
  // Without any range, cover just the value 0. An empty column then still has a minimum and
  // maximum of 0 that map to code 1.
  if (cs.ranges.empty()) add(0, 0);
  // Code 0 is never assigned. Each range starts where the one before it stopped, so codes rise
  // with the values.
  uint32_t start = 1;
  for (CompactRange& r : cs.ranges) {
    r.compact_start = start;
    start += static_cast<uint32_t>(r.last - r.first + 1);
  }
  return cs;
}

namespace {

// Both ends are inclusive, so [11,13] has size 3. The full 128-bit space would wrap to 0, but the
// gaps put in the heap lie strictly between two values.
u128 gap_size(const Gap& g) { return g.end - g.start + 1; }

// Binary max-heap of gaps by size with fixed rules for equal sizes.
class GapHeap {
 public:
  bool empty() const { return h_.empty(); }
  void push(Gap g) {
    h_.push_back(g);
    sift_up(h_.size() - 1);
  }
  // Needs a non-empty heap. When equal gaps compete, the order in which they come out can decide
  // which ones are cut, so changing the tie rules can change the bytes written.
  Gap pop() {
    Gap top = h_[0];
    Gap last = h_.back();
    h_.pop_back();
    if (!h_.empty()) {
      // Sink a hole to the bottom along the larger child (the right one on ties), then place the
      // former last element there and let it rise.
      size_t pos = 0;
      const size_t n = h_.size();
      for (;;) {
        const size_t l = 2 * pos + 1, r = l + 1;
        if (l >= n) break;
        size_t child = l;
        if (r < n && !(gap_size(h_[r]) < gap_size(h_[l]))) child = r;
        h_[pos] = h_[child];
        pos = child;
      }
      h_[pos] = last;
      // The hole ended at a leaf, where the former last element may be larger than its new parent.
      sift_up(pos);
    }
    return top;
  }

 private:
  void sift_up(size_t pos) {
    Gap g = h_[pos];
    while (pos > 0) {
      const size_t parent = (pos - 1) / 2;
      // The strict comparison leaves a gap below a parent of the same size.
      if (!(gap_size(g) > gap_size(h_[parent]))) break;
      h_[pos] = h_[parent];
      pos = parent;
    }
    h_[pos] = g;
  }
  std::vector<Gap> h_;
};

}  // namespace

// Greedy choice, largest gap first. A gap is worth cutting only when it lowers the bit width of
// every code, so gaps are collected until together they do, and are then cut as one batch.
CompactSpace compact_space_from_values(const std::set<u128>& values, uint32_t total_num_values, uint64_t cost_per_gap) {
  if (values.empty()) return compact_space_from_gaps({});
  GapHeap heap;
  {
    auto it = values.begin();
    u128 prev = *it;
    for (++it; it != values.end(); ++it) {
      const u128 b = *it;
      // [prev + 1, b - 1] holds at least 3 unused numbers.
      if (b - prev >= 4) heap.push(Gap{prev + 1, b - 1});
      prev = b;
    }
  }
  const u128 mn = *values.begin(), mx = *values.rbegin();
  // mx - mn + 1 would wrap to 0 when the values span the whole space; the maximum still counts as
  // 128 bits.
  u128 amplitude = (mn == 0 && mx == kU128Max) ? kU128Max : (mx - mn) + 1;
  std::vector<Gap> removed;
  // The space below the minimum and above the maximum is cut without a cost test. The amplitude
  // was measured from minimum to maximum, so it needs no change.
  if (mn != 0) removed.push_back(Gap{0, mn - 1});
  if (mx != kU128Max) removed.push_back(Gap{mx + 1, kU128Max});
  uint32_t amplitude_bits = bits128(amplitude);
  std::vector<Gap> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    const Gap g = heap.pop();
    staged.push_back(g);
    staged_sum += gap_size(g);
    const u128 new_amp = amplitude - staged_sum;
    const uint32_t new_bits = bits128(new_amp);
    // No bit is gained yet, but the gap stays staged and counts towards the next boundary.
    if (new_bits == amplitude_bits) continue;
    // Both sides are compared in bits. Going from amplitude 1000 (10 bits) to 100 (7 bits) over
    // 100 values saves 300, against a cost of 36 for one gap, so it is cut. Over 10 values it
    // saves only 30, so the gap waits in the staged batch.
    const uint64_t saved = static_cast<uint64_t>(amplitude_bits - new_bits) * total_num_values;
    const uint64_t cost = static_cast<uint64_t>(staged.size()) * cost_per_gap;
    // Above 32 bits the cost is ignored, since codes have to fit in a uint32_t.
    if (amplitude_bits <= 32 && cost >= saved) continue;
    removed.insert(removed.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = new_amp;
    amplitude_bits = new_bits;
  }
  if (amplitude_bits > 32) internal_fault("assertion failed: amplitude_bits <= 32");
  if (removed.empty()) removed = staged;
  return compact_space_from_gaps(std::move(removed));
}

// Appends the value count, a format byte, the packed codes, the footer and the footer's length.
// The source must yield the same values on both walks, because the second looks each one up in a
// space built from the first.
IoResult<void> serialize_u128_column_values_vec(const Source<u128>& values, std::vector<uint8_t>& out) {
  uint32_t count = 0;
  std::set<u128> distinct;
  values.walk([&](std::span<const u128> vals) {
    for (u128 v : vals) {
      ++count;
      distinct.insert(v);
    }
  });
  const u128 mn = distinct.empty() ? 0 : *distinct.begin();
  const u128 mx = distinct.empty() ? 0 : *distinct.rbegin();
  CompactSpace space = compact_space_from_values(distinct, count, 36);
  // The set can be large and is not needed for the second walk.
  distinct.clear();
  const CompactHit maxc = space.value_to_compact(mx);
  if (!maxc.found) internal_fault("could not convert max value to compact space");
  // The top range ends at the maximum value, so its code must be the highest one. The bit width
  // below depends on that.
  if (maxc.value != space.amplitude()) internal_fault("assertion failed: amplitude == max compact value");
  const uint8_t num_bits = bitpack::num_bits_u32(space.amplitude());
  vint::append_u64(out, count);
  out.push_back(1);
  bitpack::PackedBitsWriter bw;
  bool bad = false;
  values.walk([&](std::span<const u128> vals) {
    for (u128 v : vals) {
      const CompactHit h = space.value_to_compact(v);
      if (!h.found) {
        bad = true;
        // This leaves only the current batch; the flag carries the failure out of the walk, whose
        // callback returns nothing.
        return;
      }
      bw.write(h.value, num_bits, out);
    }
  });
  if (bad) return fail(invalid_data("Could not convert value to compact_space. This is a bug."));
  // Flush the last partial byte before the footer's start is measured.
  bw.flush(out);
  const size_t footer_start = out.size();
  // These eight bytes count towards the footer length, and open() skips them unread. The fields
  // after them must keep the order in which open() reads them.
  put_u64_le(out, 0);
  vint::append_u128(out, mn);
  vint::append_u128(out, mx);
  vint::append_u128(out, count);
  out.push_back(num_bits);
  space.serialize(out);
  put_u32_le(out, static_cast<uint32_t>(out.size() - footer_start));
  return {};
}

IoResult<void> serialize_u128_column_values(const Source<u128>& values, Write& out) {
  // Encoding into a buffer first means a failed encoding leaves out untouched.
  std::vector<uint8_t> buf;
  LUMBRA_TRY(serialize_u128_column_values_vec(values, buf));
  return out.write_all(buf);
}

// Reads from the back: the last four bytes give the footer length, which locates the footer and so
// the end of the packed codes. Each size check comes before the subtraction or slice that relies
// on it.
IoResult<std::shared_ptr<const CompactSpaceReader>> CompactSpaceReader::open(OwnedBytes bytes) {
  if (bytes.size() < 4) return fail(invalid_data("Compact space block is truncated"));
  const uint32_t footer_len = load_u32_le(bytes.data() + bytes.size() - 4);
  if (footer_len > bytes.size() - 4) return fail(invalid_data("Compact space footer length exceeds the block"));
  if (footer_len < 8) return fail(unexpected_eof("failed to fill whole buffer"));
  const size_t footer_start = bytes.size() - 4 - footer_len;
  std::span<const uint8_t> f = bytes.as_span().subspan(footer_start + 8, footer_len - 8);
  auto r = std::make_shared<CompactSpaceReader>();
  LUMBRA_TRY_ASSIGN(r->min_, vint::read_u128(f));
  LUMBRA_TRY_ASSIGN(r->max_, vint::read_u128(f));
  LUMBRA_TRY_ASSIGN(u128 n, vint::read_u128(f));
  r->num_vals_ = static_cast<uint32_t>(n);
  if (f.empty()) return fail(unexpected_eof("failed to fill whole buffer"));
  const uint8_t num_bits = f[0];
  f = f.subspan(1);
  LUMBRA_TRY_ASSIGN(uint64_t num_ranges, vint::read_u64(f));
  // Each range takes at least two bytes.
  if (num_ranges > f.size() / 2) return fail(invalid_data("Reach end of buffer while reading VInt"));
  u128 running = 0;
  // Must start at 1 and grow by range size, as in compact_space_from_gaps, or the stored codes
  // would decode to other values.
  uint32_t cstart = 1;
  for (uint64_t i = 0; i < num_ranges; ++i) {
    LUMBRA_TRY_ASSIGN(u128 gap, vint::read_u128(f));
    LUMBRA_TRY_ASSIGN(u128 span, vint::read_u128(f));
    CompactRange cr;
    cr.first = running + gap;
    cr.last = cr.first + span;
    cr.compact_start = cstart;
    running = cr.last;
    cstart += static_cast<uint32_t>(span + 1);
    r->space_.ranges.push_back(cr);
  }
  if (!bitpack::is_valid_stream_width(num_bits) || num_bits > 32)
    return fail(invalid_data("Invalid bit width " + std::to_string(num_bits)));
  r->bits_ = bitpack::PackedBitsReader(num_bits);
  // The codes must end before the footer. Ten values of 3 bits take 30 bits, rounded up to 4
  // bytes. The product is taken in 64 bits so that it cannot wrap.
  if ((static_cast<uint64_t>(r->num_vals_) * num_bits + 7) / 8 > footer_start)
    return fail(invalid_data("Compact space values are truncated"));
  r->data_ = std::move(bytes);
  return std::shared_ptr<const CompactSpaceReader>(std::move(r));
}

// Translates the value bounds into code bounds and scans the packed codes without decoding them. A
// bound that falls in a gap is moved inwards to the nearest covered value.
void CompactSpaceReader::filter_values(u128 from, u128 to, uint32_t first, uint32_t end,
                                       std::vector<uint32_t>& out) const {
  if (from > to) return;
  end = std::min(end, num_vals_);
  if (space_.ranges.empty()) return;
  CompactHit cf = space_.value_to_compact(from);
  CompactHit ct = space_.value_to_compact(to);
  // Both bounds lie in the same gap, so no covered value is between them.
  if (!cf.found && !ct.found && cf.value == ct.value) return;
  uint64_t lo, hi;
  if (cf.found) {
    lo = cf.value;
  } else {
    if (cf.value >= space_.ranges.size()) return;  // above every range
    // With [5,7] at code 1 and [20,20] at code 4, the query 10 to 30 moves its lower bound up to
    // 20, code 4, and its upper bound down to 20, also code 4.
    lo = space_.ranges[cf.value].compact_start;
  }
  if (ct.found) {
    hi = ct.value;
  } else {
    if (ct.value == 0) return;  // below every range
    hi = space_.compact_end(ct.value - 1);
  }
  bits_.scan_range(lo, hi, first, end, data_.as_span(), out);
}

namespace {

// Needs at least one range, which the caller checks; otherwise the amplitude would be 0.
u128 clamp_compact_bound(const CompactSpace& s, uint64_t bound) {
  // Bounds outside [1, amplitude] are clamped into the space.
  uint64_t b = bound;
  if (b < 1) b = 1;
  if (b > s.amplitude()) b = s.amplitude();
  return s.compact_to_value(static_cast<uint32_t>(b));
}

class IpView final : public ColumnValues<Ipv6Addr> {
 public:
  explicit IpView(std::shared_ptr<const CompactSpaceReader> r) : r_(std::move(r)) {}
  Ipv6Addr get_val(uint32_t row) const override {
    return Ipv6Addr::from_u128(r_->space().compact_to_value(r_->get_compact(row)));
  }
  void row_ids_in_value_range(Ipv6Addr lo, Ipv6Addr hi, uint32_t first, uint32_t end,
                              std::vector<uint32_t>& out) const override {
    r_->filter_values(lo.to_u128(), hi.to_u128(), first, end, out);
  }
  Ipv6Addr min_value() const override { return Ipv6Addr::from_u128(r_->min_value()); }
  Ipv6Addr max_value() const override { return Ipv6Addr::from_u128(r_->max_value()); }
  uint32_t num_vals() const override { return r_->num_vals(); }

 private:
  std::shared_ptr<const CompactSpaceReader> r_;
};

// Presents the compact codes as the column's values, so they compare in the same order as the
// 128-bit values they stand for.
class CompactU64View final : public ColumnValues<uint64_t> {
 public:
  explicit CompactU64View(std::shared_ptr<const CompactSpaceReader> r) : r_(std::move(r)) {}
  uint64_t get_val(uint32_t row) const override { return r_->get_compact(row); }
  void row_ids_in_value_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t end,
                              std::vector<uint32_t>& out) const override {
    if (r_->space().ranges.empty() || lo > hi) return;
    // The code bounds become values here and are turned back into codes by filter_values, so both
    // views share one filter path.
    r_->filter_values(clamp_compact_bound(r_->space(), lo), clamp_compact_bound(r_->space(), hi), first, end, out);
  }
  uint64_t min_value() const override {
    const CompactHit h = r_->space().value_to_compact(r_->min_value());
    return h.found ? h.value : 0;
  }
  uint64_t max_value() const override {
    const CompactHit h = r_->space().value_to_compact(r_->max_value());
    return h.found ? h.value : 0;
  }
  uint32_t num_vals() const override { return r_->num_vals(); }

 private:
  std::shared_ptr<const CompactSpaceReader> r_;
};

// Skips the leading count, a VInt whose last byte has the high bit set, then checks the format
// byte. The count is not decoded because the footer repeats it.
IoResult<std::shared_ptr<const CompactSpaceReader>> open_block(const OwnedBytes& bytes) {
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] & 0x80) == 0) ++i;
  if (i >= bytes.size()) return fail(invalid_data("Reach end of buffer while reading VInt"));
  ++i;
  if (i >= bytes.size()) return fail(unexpected_eof("failed to fill whole buffer"));
  const uint8_t code = bytes[i];
  if (code != 1) return fail(invalid_data("Unknown code `" + std::to_string(code) + ".`"));
  return CompactSpaceReader::open(bytes.slice_from(i + 1));
}

}  // namespace

IoResult<ColumnValuesPtr<Ipv6Addr>> open_u128_ip_column_values(OwnedBytes bytes) {
  LUMBRA_TRY_ASSIGN(auto r, open_block(bytes));
  return ColumnValuesPtr<Ipv6Addr>(std::make_shared<IpView>(std::move(r)));
}

IoResult<ColumnValuesPtr<uint64_t>> open_u128_compact_column_values(OwnedBytes bytes) {
  LUMBRA_TRY_ASSIGN(auto r, open_block(bytes));
  return ColumnValuesPtr<uint64_t>(std::make_shared<CompactU64View>(std::move(r)));
}

}  // namespace lumbra::columns
