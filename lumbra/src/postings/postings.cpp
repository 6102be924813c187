/*
 * Decodes a term's posting list block by block and gives a cursor over its documents, frequencies
 * and positions. The field reader cuts a term's byte ranges out of the section; the skip reader
 * walks one entry per full block and keeps the byte and position offsets up to date, and the block
 * reader decodes the block the skip reader stands on. Moving and decoding are separate steps, so
 * blocks can be passed over, or their score bounded, without being unpacked. The document cursor
 * sits on top, turns a block failure into an early end plus a stored error, and uses summed
 * frequencies to find a document's place in the position stream. A list ends in a tail of fewer
 * documents than a block, stored as variable-length integers without a skip entry.
 */
#include "lumbra/src/postings/postings.h"

#include <algorithm>
#include <cstring>

#include "lumbra/base/vint.h"
#include "lumbra/bitpack/bitpacker.h"

namespace lumbra::postings {

using bitpack::BitPacker4x;

namespace {
IoError corrupt(const char* what) { return invalid_data(std::string("Corrupted postings: ") + what); }
// Entries start at arbitrary byte offsets, so the four bytes are copied out; reading through a
// cast pointer could be misaligned.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Copied over the places past a last, partial block: a copy of known bytes is faster than a fill.
constexpr std::array<uint32_t, BLOCK_LEN> kEnds = [] {
  std::array<uint32_t, BLOCK_LEN> a{};
  a.fill(DOC_END);
  return a;
}();
// Keeps the rule that places from ends_from on already hold the end marker, so only the gap is
// copied. After a full block of 128, a tail of 5 copies 123 markers; a following tail of 9 copies
// none. The places below from are the caller's to write, since they may hold old values or
// markers.
void clear_from(DecodedBlock& b, size_t from) {
  if (b.ends_from > from) std::memcpy(b.values.data() + from, kEnds.data(), (b.ends_from - from) * sizeof(uint32_t));
  b.ends_from = from;
}
// Four bytes of last document and one of document width make 5; a frequency width and the two-byte
// pair make 8; the four-byte frequency sum makes 12. The entry readers below rely on these same
// places, so a change here must be made there too.
constexpr size_t skip_entry_len(RecordOption o) {
  switch (o) {
    case RecordOption::Basic: return 5;
    case RecordOption::WithFreqs: return 8;
    case RecordOption::WithFreqsAndPositions: return 12;
  }
  return 5;
}
// A skip entry's fields, read in place where the full read and a far seek's pass both need them:
// the block's last document, its widths, and with positions the block's frequencies' sum.
uint32_t entry_last_doc(const uint8_t* p) { return le32(p); }
// The mask limits the width to 31, so it needs no range check, while the frequency width is a
// whole byte and is checked against 32. The strict flag, 0x40, sits in the same byte.
uint8_t entry_doc_bits(const uint8_t* p) { return p[4] & 0x1F; }
uint8_t entry_tf_bits(const uint8_t* p, bool freqs) { return freqs ? p[5] : 0; }
uint32_t entry_tf_sum(const uint8_t* p, bool positions) { return positions ? le32(p + 6) : 0; }
// With frequencies, the block's best pair: its length id, and its frequency (a byte, capped).
const uint8_t* entry_pair(const uint8_t* p, bool positions) { return p + (positions ? 10 : 6); }
// A byte at the cap no longer tells the frequency, so it is read as the largest possible one. As f
// / (f + norm) grows with f, a bound computed from it does not come out too low.
uint32_t pair_term_freq(const uint8_t* pair) { return pair[1] == CAPPED_TERM_FREQ ? 0xFFFFFFFFu : pair[1]; }
constexpr uint8_t kMostTfBits = 32;
constexpr const char* kSkipEndsEarly = "skip data ends early";
constexpr const char* kTfBitsTooWide = "frequency bit width above 32";
// A term's bytes from the start: with a full block, the skip data's length, the skip data (at
// [skip_at, blocks_at) of all) and the blocks (from blocks_at on). layout: the entries' layout,
// the field's own unless the skip data is too short for frequencies.
struct SkipSplit {
  // With less than one full block both stay 0: the skip data is then the empty range [0, 0) and
  // the tail starts at the term's first byte.
  size_t skip_at = 0;
  size_t blocks_at = 0;
};
// Finds the split and proves that the skip data holds an entry for each full block, which
// best_stored_pair relies on to read entries without further checks. For 300 documents and blocks
// of 128 there are 2 entries, so a layout with positions needs at least 24 bytes.
[[gnu::always_inline]] inline IoResult<void> split_skip(uint32_t doc_freq, std::span<const uint8_t> all, SkipSplit& out,
                                                        RecordOption& layout) {
  if (doc_freq < BLOCK_LEN) return {};
  std::span<const uint8_t> cur = all;
  LUMBRA_TRY_ASSIGN(uint64_t len, vint::read_u64(cur));
  // Checked before the length is narrowed and added, so blocks_at stays inside the term's bytes.
  if (len > cur.size()) return fail(corrupt("skip length beyond the term's bytes"));
  out.skip_at = all.size() - cur.size();
  out.blocks_at = out.skip_at + static_cast<size_t>(len);
  const uint64_t blocks = doc_freq / BLOCK_LEN;
  // Entries with frequencies take at least 8 bytes. With 2 blocks, 10 bytes of skip data cannot
  // hold them but do hold two Basic entries of 5, so the term is read as having no frequencies.
  if (len < 8 * blocks) layout = RecordOption::Basic;
  if (len < skip_entry_len(layout) * blocks) return fail(corrupt("skip data shorter than its blocks"));
  return {};
}
}  // namespace

// ---- skip data ----

SkipDataReader::SkipDataReader(OwnedBytes data, uint32_t doc_freq, RecordOption layout)
    : data_(std::move(data)), layout_(layout), remaining_(doc_freq) {}

// Reads the entry at the front of data_ without counting its documents off: remaining_ still
// includes this block until step_past_entry. data_ moves on only at the end, so a failed read
// leaves it at the entry that failed.
IoResult<void> SkipDataReader::read_entry_or_tail() {
  if (remaining_ < BLOCK_LEN) {
    to_tail();
    return {};
  }
  const size_t n = skip_entry_len(layout_);
  if (data_.len() < n) return fail(corrupt(kSkipEndsEarly));
  // Written in place: a pruned search reads thousands of entries while it moves on skip data.
  const uint8_t* p = data_.data();
  const bool freqs = layout_ != RecordOption::Basic;
  const bool positions = layout_ == RecordOption::WithFreqsAndPositions;
  last_doc_in_block_ = entry_last_doc(p);
  const uint8_t tf_bits = entry_tf_bits(p, freqs);
  if (tf_bits > kMostTfBits) return fail(corrupt(kTfBitsTooWide));
  entry_.is_tail = false;
  entry_.tail_docs = 0;
  entry_.doc_num_bits = entry_doc_bits(p);
  entry_.strict_delta = (p[4] & 0x40) != 0;
  entry_.tf_num_bits = tf_bits;
  entry_.tf_sum = entry_tf_sum(p, positions);
  // Cleared first because entry_ is reused: with a Basic layout the pair would otherwise remain
  // from whatever was read before.
  entry_.block_wand_fieldnorm_id = 0;
  entry_.block_wand_term_freq = 0;
  if (freqs) {
    const uint8_t* pair = entry_pair(p, positions);
    entry_.block_wand_fieldnorm_id = pair[0];
    entry_.block_wand_term_freq = pair_term_freq(pair);
  }
  data_.advance(n);
  return {};
}

// Must run while entry_ still describes the block being left, as the offsets move by that block's
// own sizes. 128 values of w bits fill 16 * w bytes, so widths 7 and 2 move the byte offset by
// 144.
void SkipDataReader::step_past_entry() {
  remaining_ -= BLOCK_LEN;
  byte_offset_ += 16u * (uint64_t{entry_.doc_num_bits} + entry_.tf_num_bits);
  position_offset_ += entry_.tf_sum;
}

IoResult<void> SkipDataReader::advance() {
  if (!entry_.is_tail) {
    step_past_entry();
  } else {
    // Moving on from the tail leaves no documents, so the read below takes the tail branch again.
    // The offset is put past any data, where a read of actual documents would fail the bounds test
    // in load_block.
    remaining_ = 0;
    byte_offset_ = ~uint64_t{0};
  }
  // The next block's documents are coded as gaps from this one, so it has to be saved before the
  // read below replaces it.
  last_doc_in_prev_ = last_doc_in_block_;
  return read_entry_or_tail();
}

// A far seek passes thousands of entries: of each only its last document and the widths (and with
// positions the frequencies' sum) that move the offsets are read; the entry it stops at is read whole.
template <RecordOption L>
IoResult<void> SkipDataReader::pass_entries_below(uint32_t target) {
  constexpr bool freqs = L != RecordOption::Basic;
  constexpr bool positions = L == RecordOption::WithFreqsAndPositions;
  constexpr size_t n = skip_entry_len(L);
  const uint8_t* const start = data_.data();
  const uint8_t* p = start;
  const uint8_t* const end = start + data_.len();
  // The loop works on local copies that are written back once. That happens on failure too, which
  // is why an error is only noted in bad: the reader is left consistent, at the entry that stopped
  // it.
  uint64_t bytes = byte_offset_;
  uint64_t pos = position_offset_;
  uint32_t remaining = remaining_;
  uint32_t prev = last_doc_in_prev_;
  const char* bad = nullptr;
  while (remaining >= BLOCK_LEN) {
    // The space left is compared, rather than p + n with end, so no pointer beyond the data is
    // formed.
    if (static_cast<size_t>(end - p) < n) {
      bad = kSkipEndsEarly;
      break;
    }
    const uint32_t last = entry_last_doc(p);
    // The first block whose last document reaches the target is the only one that can hold it or
    // its successor. With last documents 210 and 400 and target 250, the first is passed and the
    // second stops the loop, with prev at 210.
    if (last >= target) break;
    const uint32_t tf_bits = entry_tf_bits(p, freqs);
    if (tf_bits > kMostTfBits) {
      bad = kTfBitsTooWide;
      break;
    }
    bytes += 16u * (uint64_t{entry_doc_bits(p)} + tf_bits);
    pos += entry_tf_sum(p, positions);
    remaining -= BLOCK_LEN;
    prev = last;
    p += n;
  }
  byte_offset_ = bytes;
  position_offset_ = pos;
  remaining_ = remaining;
  last_doc_in_prev_ = prev;
  // Stands in until the entry is read; if that read fails early, the reader still names the last
  // block it passed.
  last_doc_in_block_ = prev;
  data_.advance(static_cast<size_t>(p - start));
  if (bad) return fail(corrupt(bad));
  return read_entry_or_tail();
}

// Moves forward only, to the first block whose last document is at or past the target; a target at
// or below the current block's last document changes nothing, even if it lies in an earlier block.
IoResult<void> SkipDataReader::seek(uint32_t target) {
  if (last_doc_in_block_ >= target) return {};
  // A tail's last document is the end marker: past it only advance() moves.
  if (entry_.is_tail) return advance();
  // The current entry has already been taken from data_, so it is counted off here; the pass then
  // begins with the entry after it.
  step_past_entry();
  last_doc_in_prev_ = last_doc_in_block_;
  // The layout is chosen once, outside the loop, so that each instance of the pass has a fixed
  // entry length and no layout tests per entry.
  switch (layout_) {
    case RecordOption::Basic: return pass_entries_below<RecordOption::Basic>(target);
    case RecordOption::WithFreqs: return pass_entries_below<RecordOption::WithFreqs>(target);
    case RecordOption::WithFreqsAndPositions: return pass_entries_below<RecordOption::WithFreqsAndPositions>(target);
  }
  return pass_entries_below<RecordOption::Basic>(target);
}

// ---- block postings ----

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings b{Unfilled{}};
  b.reset_empty();
  return b;
}

// The read pointers may point into the object's own blocks or into a kept tail, so they are not
// copied but set again for this object, once its tail and blocks are in place. A tail lent to the
// source is held by this object as its own.
BlockSegmentPostings& BlockSegmentPostings::operator=(const BlockSegmentPostings& o) {
  if (this == &o) return *this;
  block_max_ = o.block_max_;
  last_pair_ = o.last_pair_;
  tail_ = o.owned_tail();
  lent_tail_ = nullptr;
  docs_ = o.docs_;
  freqs_ = o.freqs_;
  read_tail_if(o.reads_tail());
  skip_ = o.skip_;
  data_ = o.data_;
  doc_freq_ = o.doc_freq_;
  loaded_ = o.loaded_;
  mode_ = o.mode_;
  return *this;
}

BlockSegmentPostings& BlockSegmentPostings::operator=(BlockSegmentPostings&& o) noexcept {
  if (this == &o) return *this;
  block_max_ = o.block_max_;
  last_pair_ = o.last_pair_;
  // Asked before the source is changed: giving up its tail and going back to its own blocks would
  // lose the answer.
  const bool tail = o.reads_tail();
  // A lent tail belongs to someone else, so it is shared by copying the pointer; only the source's
  // own tail is moved out.
  tail_ = o.lent_tail_ ? *o.lent_tail_ : std::move(o.tail_);
  lent_tail_ = nullptr;
  o.tail_.reset();
  o.lent_tail_ = nullptr;
  // The source must stop pointing into the tail it has just given away, which this object may
  // later release.
  o.read_own();
  docs_ = o.docs_;
  freqs_ = o.freqs_;
  read_tail_if(tail);
  skip_ = std::move(o.skip_);
  data_ = std::move(o.data_);
  doc_freq_ = o.doc_freq_;
  loaded_ = o.loaded_;
  mode_ = o.mode_;
  return *this;
}

// Builds the state of an exhausted list: each document place is the end marker, so any index
// within the block reads as the end. SegmentPostings::stop depends on this to end a failed cursor.
void BlockSegmentPostings::reset_empty() {
  read_own();
  docs_.values.fill(DOC_END);
  docs_.len = 0;
  docs_.ends_from = 0;
  freqs_.values.fill(1);
  freqs_.len = 0;
  // Ones are not end markers, so the whole block counts as unmarked and a later tail will have its
  // places past the end rewritten.
  freqs_.ends_from = BLOCK_LEN;
  data_ = OwnedBytes();
  doc_freq_ = 0;
  mode_ = FreqMode::NoFreq;
  block_max_.reset();
  last_pair_.reset();
  tail_.reset();
  lent_tail_ = nullptr;
  skip_ = SkipDataReader(OwnedBytes(), 0, RecordOption::Basic);
  (void)skip_.init();
  loaded_ = true;
}

IoResult<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq, const FileSlice& bytes,
                                                          RecordOption field_option, RecordOption requested) {
  BlockSegmentPostings b{Unfilled{}};
  LUMBRA_TRY(b.reset(doc_freq, bytes, field_option, requested));
  return b;
}

IoResult<void> BlockSegmentPostings::reset(uint32_t doc_freq, const FileSlice& bytes, RecordOption field_option,
                                           RecordOption requested, bool defer) {
  LUMBRA_TRY_ASSIGN(OwnedBytes all, bytes.read_bytes());
  return reset(doc_freq, all, 0, all.len(), false, field_option, requested, defer);
}

// Opens the term in bytes [start, end) of a larger section, replacing whatever this object read
// before. With defer only the skip data is read: no documents are decoded until load_block, so a
// caller may seek first and avoid unpacking the first block.
IoResult<void> BlockSegmentPostings::reset(uint32_t doc_freq, const OwnedBytes& bytes, size_t start, size_t end,
                                           bool borrow, RecordOption field_option, RecordOption requested, bool defer) {
  if (start > end || end > bytes.len()) return fail(corrupt("term postings outside the field's section"));
  RecordOption layout = field_option;
  SkipSplit at;
  LUMBRA_TRY(split_skip(doc_freq, std::span<const uint8_t>(bytes.data() + start, end - start), at, layout));
  // Reading goes back to the object's own blocks before the kept tail is dropped further down; the
  // pointers would otherwise outlive it.
  read_own();
  data_.assign_slice(bytes, start + at.blocks_at, end, borrow);
  doc_freq_ = doc_freq;
  skip_.reset(bytes, start + at.skip_at, start + at.blocks_at, borrow, doc_freq, layout);
  LUMBRA_TRY(skip_.init());
  // Decided by the layout found in the bytes, not by the field's option, as short skip data turns
  // it into Basic. SkipFreq means that frequencies are stored but not wanted: they are left
  // packed, though their widths still count in the block offsets.
  if (layout == RecordOption::Basic) mode_ = FreqMode::NoFreq;
  else if (requested == RecordOption::Basic) mode_ = FreqMode::SkipFreq;
  else mode_ = FreqMode::ReadFreq;
  // load_block fills the documents; frequencies it does not read stay 1.
  docs_.len = 0;
  if (mode_ != FreqMode::ReadFreq) {
    freqs_.values.fill(1);
    freqs_.ends_from = BLOCK_LEN;
  }
  freqs_.len = 0;
  block_max_.reset();
  last_pair_.reset();
  tail_.reset();
  lent_tail_ = nullptr;
  loaded_ = false;
  if (defer) return {};
  return load_block();
}

// Decodes the block the skip reader stands on, and does nothing if that is done already. loaded_
// is set only on success, so after a failure the next call tries again instead of trusting
// half-written places.
IoResult<void> BlockSegmentPostings::load_block() {
  if (loaded_) return {};
  const SkipEntry& e = skip_.entry();
  const uint64_t off = skip_.byte_offset();
  if (e.is_tail) {
    const uint32_t k = e.tail_docs;
    // A kept copy is read where it is, its places past the tail already the end marker; the
    // cursor's own places keep what they held.
    if (tail_ && mode_ == FreqMode::ReadFreq && k > 0 && tail_->len == k) {
      docs_at_ = tail_->values.data();
      freqs_at_ = docs_at_ + BLOCK_LEN;
      docs_.len = k;
      freqs_.len = k;
      loaded_ = true;
      return {};
    }
    read_own();
    // Places past the tail read as the end; the tail's own are written below.
    clear_from(docs_, k);
    docs_.len = 0;
    if (k > 0) {
      if (off > data_.len()) return fail(corrupt("tail offset beyond the term's bytes"));
      std::span<const uint8_t> cur = data_.as_span().subspan(static_cast<size_t>(off));
      size_t got = 0;
      // Gaps are summed from the last document of the block before: after 400, gaps 3 and 7 give
      // 403 and 410. got tells how many entries were good, so that the rest can be set to the end
      // marker.
      auto read = vint::read_sums_u32(cur, docs_.values.data(), k, skip_.last_doc_in_previous_block(), DOC_END, got);
      if (!read.ok() || !*read) {
        // A damaged tail reads as the end from the first bad entry on.
        std::fill(docs_.values.begin() + static_cast<std::ptrdiff_t>(got), docs_.values.begin() + k, DOC_END);
        if (read.ok()) return fail(corrupt("doc id out of range"));
        return fail(std::move(read).error());
      }
      docs_.len = k;
      // No bytes left after the documents means the tail stores no frequencies, and each then
      // counts as 1.
      if (mode_ == FreqMode::ReadFreq && cur.empty()) {
        freqs_.values.fill(1);
        freqs_.ends_from = BLOCK_LEN;
      } else if (mode_ == FreqMode::ReadFreq) {
        clear_from(freqs_, k);
        auto tfs = vint::read_u32_n(cur, freqs_.values.data(), k, got);
        if (!tfs.ok()) {
          std::fill(freqs_.values.begin(), freqs_.values.begin() + k, DOC_END);
          return fail(std::move(tfs).error());
        }
        freqs_.len = k;
      }
    }
  } else {
    read_own();
    const uint64_t doc_bytes = 16u * uint64_t{e.doc_num_bits};
    // The offset is tested first so that the subtraction cannot wrap, and the two are not added
    // because an offset near the 64-bit limit would overflow.
    if (off > data_.len() || data_.len() - off < doc_bytes) return fail(corrupt("doc block cut short"));
    const uint8_t* p = data_.data() + off;
    const uint32_t prev = skip_.last_doc_in_previous_block();
    if (e.strict_delta) BitPacker4x::decompress_strictly_sorted(prev, p, docs_.values.data(), e.doc_num_bits);
    else BitPacker4x::decompress_sorted(prev, p, docs_.values.data(), e.doc_num_bits);
    docs_.len = BLOCK_LEN;
    docs_.ends_from = BLOCK_LEN;
    // Documents are running sums of gaps, so the last one depends on all of them and on the
    // starting document; one comparison with the skip entry therefore tests the block. A last
    // document at or above DOC_END is refused, since it would be taken for the end of the list.
    if (docs_.values[BLOCK_LEN - 1] != skip_.last_doc_in_block() || skip_.last_doc_in_block() >= DOC_END)
      return fail(corrupt("doc block disagrees with its skip entry"));
    if (mode_ == FreqMode::ReadFreq) {
      const uint64_t tf_bytes = 16u * uint64_t{e.tf_num_bits};
      if (data_.len() - off - doc_bytes < tf_bytes) return fail(corrupt("frequency block cut short"));
      // The strict coding stores each frequency less one.
      if (e.strict_delta) BitPacker4x::decompress_plus_one(p + doc_bytes, freqs_.values.data(), e.tf_num_bits);
      else BitPacker4x::decompress(p + doc_bytes, freqs_.values.data(), e.tf_num_bits);
      freqs_.len = BLOCK_LEN;
      freqs_.ends_from = BLOCK_LEN;
    }
  }
  loaded_ = true;
  return {};
}

// Gives a tail that other readers of the same term can use instead of decoding it again: documents
// in the first half, frequencies from BLOCK_LEN on, as load_block expects. A reader already on a
// kept tail shares that one; any state that would not read back the same gives null.
std::shared_ptr<const DecodedTail> BlockSegmentPostings::copy_tail() const {
  const size_t k = docs_.len;
  if (reads_tail()) return loaded_ ? owned_tail() : nullptr;
  // Only a tail read whole with its frequencies reads back the same from a copy.
  if (!loaded_ || !skip_.entry().is_tail || mode_ != FreqMode::ReadFreq || k == 0 || k != skip_.entry().tail_docs ||
      freqs_.len != k || docs_.ends_from > k || freqs_.ends_from > k)
    return nullptr;
  // Both blocks whole: past k they hold the end marker already.
  auto t = std::make_shared_for_overwrite<DecodedTail>();
  t->len = static_cast<uint32_t>(k);
  std::memcpy(t->values.data(), docs_.values.data(), BLOCK_LEN * sizeof(uint32_t));
  std::memcpy(t->values.data() + BLOCK_LEN, freqs_.values.data(), BLOCK_LEN * sizeof(uint32_t));
  return t;
}

// The cached score bound belongs to one block, so it is dropped together with the decoded state.
IoResult<void> BlockSegmentPostings::advance() {
  LUMBRA_TRY(skip_.advance());
  loaded_ = false;
  block_max_.reset();
  return load_block();
}

// Moves on skip data alone. Until load_block runs, the decoded places still belong to the block
// left behind, and loaded_ says so; block_max_score may be asked in between to decide whether the
// block is worth decoding.
IoResult<void> BlockSegmentPostings::shallow_seek(DocId target) {
  if (skip_.last_doc_in_block() >= target) return {};
  loaded_ = false;
  block_max_.reset();
  return skip_.seek(target);
}

IoResult<size_t> BlockSegmentPostings::seek(DocId target) {
  LUMBRA_TRY(shallow_seek(target));
  LUMBRA_TRY(load_block());
  return index_of(target);
}

// Bounds the score of the current block, at the lowest cost available: from the stored pair of a
// full block, from the known pair of a tail, or by scoring a decoded tail's documents. The first
// two work before the block is decoded.
float BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& norms, BlockScoreFn stored,
                                            BlockBestFn best_of, const void* ctx) {
  if (block_max_) return *block_max_;
  const SkipEntry& e = skip_.entry();
  if (!e.is_tail || last_pair_) {
    const float s = e.is_tail ? stored(ctx, last_pair_->fieldnorm_id, static_cast<float>(last_pair_->term_freq),
                                       last_pair_->average)
                              : stored(ctx, e.block_wand_fieldnorm_id, static_cast<float>(e.block_wand_term_freq), 0.0f);
    block_max_ = s;
    return s;
  }
  // A tail not yet decoded has no stored pair, so the largest pair stands in. This loose bound is
  // not cached, so that the exact one replaces it once the tail is loaded.
  if (!loaded_) return stored(ctx, MAX_PAIR_ID, MAX_PAIR_TF, 0.0f);
  const float best = best_of(ctx, norms, docs_at_, freqs_at_, std::min(docs_.len, freqs_.len));
  block_max_ = best;
  return best;
}

// ---- positions ----

IoResult<PositionStreamReader> PositionStreamReader::open(OwnedBytes bytes) {
  PositionStreamReader r;
  LUMBRA_TRY(r.reset(std::move(bytes)));
  return r;
}

// The stream is a count of full blocks, one width byte for each, the packed blocks, then a tail of
// variable-length integers. As each width takes a byte, a count above the bytes left is impossible
// and is refused before any slicing.
IoResult<void> PositionStreamReader::reset(OwnedBytes bytes) {
  std::span<const uint8_t> cur = bytes.as_span();
  LUMBRA_TRY_ASSIGN(uint64_t nblocks, vint::read_u64(cur));
  if (nblocks > cur.size()) return fail(corrupt("positions block count beyond the stream"));
  bytes.advance(bytes.len() - cur.size());
  full_widths_ = bytes.advance(static_cast<size_t>(nblocks));
  full_data_ = std::move(bytes);
  widths_pos_ = 0;
  data_pos_ = 0;
  anchor_ = 0;
  // Marks that no block is decoded: the start lies far above the offsets of a real stream, so the
  // first read_chunks finds its offset outside the block and decodes.
  block_start_ = (uint64_t{1} << 63) - 1;
  block_.len = 0;
  tail_.reset();
  holds_decoded_tail_ = false;
  return {};
}

// Only a tail decoded from the bytes is copied, not one that came from a kept copy. Places past
// len are left unset here, unlike in a postings tail, so readers must stop at len.
std::shared_ptr<const DecodedPositions> PositionStreamReader::copy_tail() const {
  if (!holds_decoded_tail_) return nullptr;
  auto t = std::make_shared_for_overwrite<DecodedPositions>();
  t->len = static_cast<uint32_t>(block_.len);
  std::memcpy(t->values.data(), block_.values.data(), block_.len * sizeof(uint32_t));
  return t;
}

// Moves the anchor forward n blocks, adding up widths because packed blocks differ in size: widths
// 3 and 5 move the data by 48 + 80 = 128 bytes and the anchor by 256 positions. n must not exceed
// the full blocks left, or the anchor would run ahead of the data; read_chunks checks this.
void PositionStreamReader::skip_blocks(size_t n) {
  for (size_t i = 0; i < n && widths_pos_ < full_widths_.len(); ++i) {
    data_pos_ += 16u * uint64_t{full_widths_[widths_pos_]};
    ++widths_pos_;
  }
  anchor_ += BLOCK_LEN * n;
}

// Decodes the i-th block counted from the anchor, without moving the anchor. With 2 full blocks
// left, i = 0 and 1 unpack those, i = 2 is the tail, and 3 is past the stream.
IoResult<void> PositionStreamReader::decode(size_t i) {
  const size_t remaining_widths = full_widths_.len() - widths_pos_;
  uint64_t start = data_pos_;
  for (size_t k = 0; k < std::min(i, remaining_widths); ++k) start += 16u * uint64_t{full_widths_[widths_pos_ + k]};
  if (start > full_data_.len()) return fail(corrupt("positions block beyond the stream"));
  // Cleared before block_ is overwritten, so a failure below cannot leave copy_tail taking a mixed
  // block for a tail.
  holds_decoded_tail_ = false;
  if (i < remaining_widths) {
    const uint8_t w = full_widths_[widths_pos_ + i];
    if (w > 32 || full_data_.len() - start < 16u * w) return fail(corrupt("positions block cut short"));
    BitPacker4x::decompress(full_data_.data() + start, block_.values.data(), w);
    block_.len = BLOCK_LEN;
  } else if (i == remaining_widths && tail_) {
    std::memcpy(block_.values.data(), tail_->values.data(), tail_->len * sizeof(uint32_t));
    block_.len = tail_->len;
  } else if (i == remaining_widths) {
    std::span<const uint8_t> cur = full_data_.as_span().subspan(static_cast<size_t>(start));
    size_t n = 0;
    LUMBRA_TRY(vint::read_u32_upto(cur, block_.values.data(), BLOCK_LEN, n));
    block_.len = n;
    holds_decoded_tail_ = true;
  } else {
    return fail(corrupt("positions read past the stream"));
  }
  block_start_ = anchor_ + BLOCK_LEN * i;
  return {};
}

// In line: out of line, the sink's running sum and place went through memory at every position.
template <class Sink>
[[gnu::always_inline]] inline IoResult<void> PositionStreamReader::read_chunks(uint64_t offset, size_t n, Sink&& sink) {
  if (n == 0) return {};
  // Widths can only be added up going forward, so an earlier offset starts again from the first
  // block. The kept tail stays, as it belongs to the stream and not to the place in it.
  if (offset < anchor_) {
    anchor_ = 0;
    widths_pos_ = 0;
    data_pos_ = 0;
    block_start_ = (uint64_t{1} << 63) - 1;
    block_.len = 0;
    holds_decoded_tail_ = false;
  }
  // If the block is not at hand, the anchor is moved to the one holding the offset. For offset 300
  // and anchor 0, k is 2, the block decoded starts at 256 and reading begins at index 44.
  if (!(offset >= block_start_ && offset - block_start_ < BLOCK_LEN)) {
    const uint64_t k = (offset - anchor_) / BLOCK_LEN;
    // k may equal the number of full blocks left: the offset then falls in the tail.
    if (k > full_widths_.len() - widths_pos_) return fail(corrupt("positions read past the stream"));
    skip_blocks(static_cast<size_t>(k));
    LUMBRA_TRY(decode(0));
  } else {
    // The anchor is brought up to the block already decoded, so that decode(1) below means the one
    // right after it.
    skip_blocks(static_cast<size_t>((block_start_ - anchor_) / BLOCK_LEN));
  }
  size_t idx = static_cast<size_t>(offset - block_start_);
  size_t written = 0;
  size_t next = 1;
  while (true) {
    // A short tail may end before the offset asked for; without this test the subtraction in the
    // next line would wrap.
    if (idx > block_.len) return fail(corrupt("positions read past the stream"));
    const size_t take = std::min(block_.len - idx, n - written);
    sink(block_.values.data() + idx, take);
    written += take;
    if (written == n) return {};
    // Only the tail can be shorter than a block, so nothing follows it and the positions still
    // wanted do not exist.
    if (block_.len < BLOCK_LEN) return fail(corrupt("positions read past the stream"));
    LUMBRA_TRY(decode(next++));
    idx = 0;
  }
}

IoResult<void> PositionStreamReader::read(uint64_t offset, std::span<uint32_t> out) {
  uint32_t* dst = out.data();
  return read_chunks(offset, out.size(), [&](const uint32_t* src, size_t k) {
    std::copy_n(src, k, dst);
    dst += k;
  });
}


// ---- document cursor ----

void SegmentPostings::stop(IoError e) {
  // The first error is kept, as later ones may only follow from it. The empty block then makes the
  // cursor read as ended, so loops over documents stop normally and the caller has to look at the
  // stored error to tell failure from the real end.
  if (!error_) error_ = std::move(e);
  block_ = BlockSegmentPostings::empty();
  cur_ = 0;
  positions_.reset();
}

// Shared end of each step that lands on a block's first document. A failure is not returned but
// stored, and the caller gets the end marker.
DocId SegmentPostings::at_block_start(IoResult<void> r) {
  cur_ = 0;
  if (!r.ok()) stop(std::move(r).error());
  return doc();
}

DocId SegmentPostings::advance_block() { return at_block_start(block_.advance()); }

DocId SegmentPostings::read_first() { return at_block_start(block_.load_block()); }

// Tries the cheapest move first: the next document, then the decoded block, then the skip data.
// The index is held at the block's last place, so at the end of a block the first test reads a
// document already passed, and the steps below go on from there.
DocId SegmentPostings::seek_ahead(DocId target) {
  cur_ = std::min(cur_ + 1, BLOCK_LEN - 1);
  if (doc() >= target) return doc();
  // Most seeks of an intersection or a pruned union land in the block already decoded.
  if (block_.holds(target)) {
    cur_ = block_.index_of(target);
    return doc();
  }
  return seek_first(target);
}

DocId SegmentPostings::seek_first(DocId target) {
  auto r = block_.seek(target);
  if (!r.ok()) {
    stop(std::move(r).error());
    return doc();
  }
  cur_ = *r;
  return doc();
}

// The views point into the decoded block, so they hold only until the cursor moves to another
// block or is reopened. At index 3 of a full block of 128 they cover 125 documents; the frequency
// view is empty if frequencies are not read.
std::pair<std::span<const DocId>, std::span<const uint32_t>> SegmentPostings::block_rest() const {
  const size_t n = block_.block_len();
  if (cur_ >= n || doc() == DOC_END) return {};
  std::span<const DocId> docs(block_.full_docs() + cur_, n - cur_);
  if (block_.freq_mode() != FreqMode::ReadFreq) return {docs, {}};
  return {docs, std::span<const uint32_t>(block_.full_freqs() + cur_, n - cur_)};
}

std::pair<bool, DocId> SegmentPostings::seek_exact(DocId target) {
  // An exhausted cursor stands on DOC_END, so seeking that value would look like a match.
  if (target >= DOC_END) return {false, target};
  DocId d = seek(target);
  return {d == target, d};
}

// The place of a document's first position is the block's offset plus the frequencies before it:
// with offset 1000, frequencies 2, 1, 4 and cur_ at 2, it is 1003. Moving on to the next document
// adds just the 4; a new block or a step back starts the sum again.
uint64_t SegmentPostings::position_start() {
  // Frequencies before the current entry are summed once per block, as the cursor moves on.
  const uint64_t block_offset = block_.position_offset();
  if (sum_block_ != block_offset || sum_idx_ > cur_) {
    sum_block_ = block_offset;
    sum_idx_ = 0;
    sum_ = 0;
  }
  for (; sum_idx_ < cur_; ++sum_idx_) sum_ += block_.freq(sum_idx_);
  return block_offset + sum_;
}

// Gives the raw gaps, not absolute positions. The buffer is reused and does not shrink, so only
// the first values, as many as the returned count, belong to this document.
IoResult<uint32_t> SegmentPostings::position_gaps_checked(std::vector<uint32_t>& buf) {
  if (!positions_ || doc() == DOC_END) return uint32_t{0};
  const uint32_t f = term_freq();
  const uint64_t start = position_start();
  // Growth at least doubles the buffer, so slowly rising frequencies do not resize it each time:
  // from 10, a need of 12 gives 20.
  if (buf.size() < f) buf.resize(std::max<size_t>(f, 2 * buf.size()));
  LUMBRA_TRY(positions_->read(start, std::span<uint32_t>(buf.data(), f)));
  return f;
}

// In line in both callers: a phrase calls it for every candidate's positions.
template <class Vec>
[[gnu::always_inline]] inline IoResult<void> SegmentPostings::checked_into(uint32_t offset, Vec& out) {
  // Positions are appended after what out already holds, which lets a caller gather several
  // documents or terms in one vector. Having no positions, or standing at the end, appends nothing
  // and is not an error.
  if (!positions_ || doc() == DOC_END) return {};
  const uint32_t f = term_freq();
  const uint64_t start = position_start();
  // A damaged frequency must fail here, not size the buffer.
  if (!positions_->may_hold(start, f)) return fail(corrupt("positions read past the stream"));
  const size_t base = out.size();
  out.resize(base + f);
  // Deltas become positions as they are copied out of the decoded blocks.
  uint32_t* dst = out.data() + base;
  // The sum starts at offset and runs on across chunks, since a document's positions may span
  // blocks: offset 5 with gaps 3 and 4 gives 8 and 12.
  uint32_t acc = offset;
  auto r = positions_->read_chunks(start, f, [&](const uint32_t* src, size_t k) {
    for (size_t i = 0; i < k; ++i) {
      acc += src[i];
      dst[i] = acc;
    }
    dst += k;
  });
  if (!r.ok()) {
    // Takes back the places added, so the caller does not see a partly filled document.
    out.resize(base);
    return r;
  }
  return {};
}

template <class Vec>
void SegmentPostings::into_or_stop(uint32_t offset, Vec& out) {
  // Unlike stop, a failure here ends only the positions: the cursor still walks its documents, and
  // later calls append nothing. The stored error is what tells this from a field without
  // positions.
  auto r = checked_into(offset, out);
  if (!r.ok()) {
    if (!error_) error_ = std::move(r).error();
    positions_.reset();
  }
}

IoResult<void> SegmentPostings::positions_checked(uint32_t offset, std::vector<uint32_t>& out) {
  return checked_into(offset, out);
}

void SegmentPostings::positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) { into_or_stop(offset, out); }

void SegmentPostings::append_positions(uint32_t offset, UnsetVector<uint32_t>& out) { into_or_stop(offset, out); }

// Each document is copied before the cursor moves, so on return the cursor stands on the first one
// not yet delivered. Fewer than 64 means that the list has ended.
size_t SegmentPostings::fill_buffer(std::span<DocId, 64> buffer) {
  size_t i = 0;
  while (doc() != DOC_END && i < 64) {
    buffer[i++] = doc();
    advance();
  }
  return i;
}

// Counts from the current document, not from the first, and leaves the cursor at the end.
uint32_t SegmentPostings::count(const AliveBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != DOC_END; d = advance()) n += alive.is_alive(d) ? 1 : 0;
  return n;
}

uint32_t SegmentPostings::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != DOC_END; d = advance()) ++n;
  return n;
}

uint32_t SegmentPostings::doc_freq_given_deletes(const AliveBitSet& alive) const {
  // Counting uses up a cursor, so a copy is walked and this one keeps its place.
  SegmentPostings copy = *this;
  return copy.count(alive);
}

// ---- field reader ----

IoResult<InvertedIndexReader> InvertedIndexReader::open(termdict::TermDictionary dict, const FileSlice& postings,
                                                        const FileSlice& positions, RecordOption option) {
  // The section begins with an 8-byte total. It is cut off here, so the terms' ranges count from
  // the byte after it.
  if (postings.len() < 8) return fail(unexpected_eof("failed to fill whole buffer"));
  LUMBRA_TRY_ASSIGN(OwnedBytes head, postings.read_bytes_slice(0, 8));
  uint64_t total;
  std::memcpy(&total, head.data(), 8);
  InvertedIndexReader r(std::move(dict), postings.slice_from(8), positions, option, total);
  // Views of the mapped file, not copies: cursors are cut from them.
  LUMBRA_TRY_ASSIGN(r.postings_bytes_, r.postings_.read_bytes());
  LUMBRA_TRY_ASSIGN(r.positions_bytes_, r.positions_.read_bytes());
  return r;
}

InvertedIndexReader InvertedIndexReader::empty(RecordOption option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice(), FileSlice(), option, 0);
}

IoResult<BlockSegmentPostings> InvertedIndexReader::read_block_postings(const TermInfo& info,
                                                                        RecordOption requested) const {
  const auto& r = info.postings_range;
  if (r.start > r.end || r.end > postings_.len()) return fail(corrupt("term postings outside the field's section"));
  return BlockSegmentPostings::open(info.doc_freq, postings_.slice(r.start, r.end), option_, requested);
}

IoResult<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(const TermInfo& info,
                                                                           RecordOption requested) const {
  // The cursor is built inside the result and opened there, which spares moving its decoded
  // blocks.
  IoResult<SegmentPostings> out{SegmentPostings()};
  LUMBRA_TRY(open_postings(info, requested, *out));
  return out;
}

IoResult<void> InvertedIndexReader::read_last_block(const TermInfo& info, BlockSegmentPostings& out) const {
  const auto& r = info.postings_range;
  if (r.start > r.end || r.end > postings_.len()) return fail(corrupt("term postings outside the field's section"));
  // The open is deferred so that the first block is not decoded for nothing. Seeking DOC_END then
  // passes each full block on skip data: of 300 documents, 256 are passed and only the last 44
  // decoded. For 256 documents the block reached is an empty tail.
  LUMBRA_TRY(out.reset(info.doc_freq, postings_.slice(r.start, r.end), option_, RecordOption::WithFreqs, true));
  LUMBRA_TRY(out.shallow_seek(DOC_END));
  return out.load_block();
}

IoResult<void> InvertedIndexReader::open_postings(const TermInfo& info, RecordOption requested, SegmentPostings& out,
                                                  bool defer, bool borrow) const {
  // A field cannot give more than it stores, so the lesser option applies; this relies on the
  // options being declared from least to most.
  const RecordOption eff = std::min(requested, option_);
  const auto& r = info.postings_range;
  if (r.start > r.end || r.end > postings_.len()) return fail(corrupt("term postings outside the field's section"));
  // The cursor may have been opened before on other postings: nothing of that stays.
  out.cur_ = 0;
  out.error_.reset();
  // No block has this offset, so the first position_start begins a new sum instead of going on
  // with one from the previous term.
  out.sum_block_ = ~uint64_t{0};
  out.sum_idx_ = 0;
  out.sum_ = 0;
  if (eff != RecordOption::WithFreqsAndPositions) out.positions_.reset();
  // Borrowed: the range without its owner, so that no reference count moves per cursor.
  auto cut = [borrow](const OwnedBytes& all, const TermInfo::Range& range) {
    return borrow ? OwnedBytes::borrowed(all.data() + range.start, range.end - range.start)
                  : all.slice(range.start, range.end);
  };
  LUMBRA_TRY(out.block_.reset(info.doc_freq, postings_bytes_, r.start, r.end, borrow, option_, eff, defer));
  if (eff == RecordOption::WithFreqsAndPositions) {
    const auto& pr = info.positions_range;
    if (pr.start > pr.end || pr.end > positions_.len()) return fail(corrupt("term positions outside the field's section"));
    // A position reader left from an earlier opening is reset in place; one is created only when
    // there is none.
    LUMBRA_TRY(out.positions_ ? out.positions_->reset(cut(positions_bytes_, pr))
                              : out.positions_.emplace().reset(cut(positions_bytes_, pr)));
  }
  return {};
}

// Finds the stored pair with the highest term-frequency part without decoding anything. Only full
// blocks have pairs, so the tail is not covered, and a term without a full block or without
// frequencies gives an empty result.
IoResult<std::optional<BlockPair>> InvertedIndexReader::best_stored_pair(const TermInfo& info, float average) const {
  const auto& r = info.postings_range;
  if (r.start > r.end || r.end > postings_.len()) return fail(corrupt("term postings outside the field's section"));
  const std::span<const uint8_t> all(postings_bytes_.data() + r.start, r.end - r.start);
  SkipSplit at;
  RecordOption layout = option_;
  LUMBRA_TRY(split_skip(info.doc_freq, all, at, layout));
  if (layout == RecordOption::Basic) return std::optional<BlockPair>();
  const uint8_t* const skip = all.data() + at.skip_at;
  // The entries' pairs read in place, the entries being of one length.
  const size_t n = skip_entry_len(layout);
  const bool positions = layout == RecordOption::WithFreqsAndPositions;
  std::optional<BlockPair> best;
  float best_part = -1.0f;
  for (uint32_t b = 0; b < info.doc_freq / BLOCK_LEN; ++b) {
    const uint8_t* pair = entry_pair(skip + size_t{b} * n, positions);
    const uint32_t tf = pair_term_freq(pair);
    const float f = static_cast<float>(tf);
    // Factors equal for all of a term's documents do not change which pair is best, so this part
    // alone is compared. Frequency 3 with norm 1.5 gives 0.67, while frequency 1 with norm 0.25
    // gives 0.8 and wins.
    const float part = f / (f + fieldnorm::bm25_norm_part(average, pair[0]));
    if (part > best_part) {
      best_part = part;
      best = BlockPair{pair[0], tf, 0.0f};
    }
  }
  return best;
}

IoResult<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(std::span<const uint8_t> key,
                                                                            RecordOption requested) const {
  LUMBRA_TRY_ASSIGN(auto info, get_term_info(key));
  // An unknown term is an empty result, not an error; errors mean that the dictionary or the
  // postings could not be read.
  if (!info) return std::optional<SegmentPostings>{};
  LUMBRA_TRY_ASSIGN(SegmentPostings p, read_postings_from_terminfo(*info, requested));
  return std::optional<SegmentPostings>(std::move(p));
}

IoResult<uint32_t> InvertedIndexReader::doc_freq(std::span<const uint8_t> key) const {
  LUMBRA_TRY_ASSIGN(auto info, get_term_info(key));
  return info ? info->doc_freq : 0u;
}

}  // namespace lumbra::postings
