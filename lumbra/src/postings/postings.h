// Read side of the inverted index: block postings (128 docs at a time, with skip data),
// positions streams, document cursors, and the per-field reader that opens them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/base/io_error.h"
#include "lumbra/base/owned_bytes.h"
#include "lumbra/base/unset_vector.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/schema/options.h"
#include "lumbra/src/termdict/term_dictionary.h"
#include "lumbra/src/termdict/term_info.h"

namespace lumbra::postings {

using DocId = uint32_t;
inline constexpr DocId DOC_END = 0x7FFFFFFF;
inline constexpr size_t BLOCK_LEN = 128;

struct DecodedBlock {
  // Left unset only for a cursor that is filled before any read (BlockSegmentPostings::Unfilled).
  struct Unset {};
  DecodedBlock() : values{} {}
  explicit DecodedBlock(Unset) {}
  std::array<uint32_t, BLOCK_LEN> values;
  size_t len = 0;
  // Every place from here on holds DOC_END: a cursor reopened on another short list only rewrites
  // the places its last block left otherwise.
  size_t ends_from = BLOCK_LEN;
};

// A term's last, partial block as load_block decoded it with its frequencies: a block's places of
// documents, then a block's places of frequencies, each len read and the rest the end marker, as a
// decoded block holds them. A view keeps it for the term's later cursors, which read it in place:
// over many segments, copying a kilobyte per term and segment pushed the walks' data out of cache.
struct DecodedTail {
  uint32_t len = 0;
  std::array<uint32_t, 2 * BLOCK_LEN> values;
};

// A term's positions stream's last, partial block (stored as VInts, unlike the full ones), decoded:
// kept by a view for the term's later cursors, which copy its len values instead of decoding them.
struct DecodedPositions {
  uint32_t len = 0;
  std::array<uint32_t, BLOCK_LEN> values;
};

struct SkipEntry {
  bool is_tail = true;
  uint32_t tail_docs = 0;
  uint8_t doc_num_bits = 0;
  bool strict_delta = false;
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;
  uint8_t block_wand_fieldnorm_id = 0;
  uint32_t block_wand_term_freq = 0;
};

class SkipDataReader {
 public:
  SkipDataReader() = default;
  SkipDataReader(OwnedBytes data, uint32_t doc_freq, RecordOption layout);
  // As a new reader over bytes' [start, end), in place (see OwnedBytes::assign_slice).
  void reset(const OwnedBytes& bytes, size_t start, size_t end, bool borrow, uint32_t doc_freq, RecordOption layout) {
    data_.assign_slice(bytes, start, end, borrow);
    layout_ = layout;
    byte_offset_ = 0;
    position_offset_ = 0;
    last_doc_in_block_ = 0;
    last_doc_in_prev_ = 0;
    remaining_ = doc_freq;
    entry_ = SkipEntry{};
  }
  // Moves to the next block; errors on malformed skip data.
  IoResult<void> advance();
  // Moves to the first block whose last document is at least target (none when the current one
  // is); the same position as advance() called until then.
  IoResult<void> seek(uint32_t target);
  const SkipEntry& entry() const { return entry_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  uint32_t last_doc_in_previous_block() const { return last_doc_in_prev_; }
  // A list shorter than a block is all tail: in line, since a search opens many such cursors.
  IoResult<void> init() {
    if (remaining_ < BLOCK_LEN) {
      to_tail();
      return {};
    }
    return read_entry_or_tail();
  }

 private:
  IoResult<void> read_entry_or_tail();
  void step_past_entry();
  template <RecordOption L>
  IoResult<void> pass_entries_below(uint32_t target);
  void to_tail() {
    last_doc_in_block_ = DOC_END;
    entry_ = SkipEntry{};
    entry_.is_tail = true;
    entry_.tail_docs = remaining_;
  }
  OwnedBytes data_;
  RecordOption layout_ = RecordOption::Basic;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  uint32_t last_doc_in_block_ = 0;
  uint32_t last_doc_in_prev_ = 0;
  uint32_t remaining_ = 0;
  SkipEntry entry_;
};

enum class FreqMode { NoFreq, SkipFreq, ReadFreq };

// A document's length id and term frequency: the pair a block's score bound is worked out from.
struct BlockPair {
  uint8_t fieldnorm_id = 0;
  uint32_t term_freq = 0;
  // The average length the pair was picked under as the block's best; 0: the segment's own, as the
  // writer picks a full block's.
  float average = 0.0f;
};
// A stored pair's frequency of 255 stands for any frequency from 255 up.
inline constexpr uint32_t CAPPED_TERM_FREQ = 255;
// The pair that bounds any block: the longest length id covers every length from its own up to
// 2^32, and a term occurs at most as often as its field is long.
inline constexpr uint8_t MAX_PAIR_ID = 255;
inline constexpr float MAX_PAIR_TF = 4294967296.0f;

// Bound of a block from its best pair, picked under the average length `average` (0: the segment's own).
using BlockScoreFn = float (*)(const void* ctx, uint8_t fieldnorm_id, float tf, float average);
// Best score of n decoded documents and their frequencies, at least 0 (the same scores, one call per
// block instead of one per document).
using BlockBestFn = float (*)(const void* ctx, const fieldnorm::FieldNormReader& norms, const uint32_t* docs,
                              const uint32_t* freqs, size_t n);

class BlockSegmentPostings {
 public:
  BlockSegmentPostings() = default;
  // For reset or reset_empty to fill: its blocks are not cleared first.
  struct Unfilled {};
  explicit BlockSegmentPostings(Unfilled) : docs_(DecodedBlock::Unset{}), freqs_(DecodedBlock::Unset{}) {}
  // Copies and moves read the block from the new cursor's own places, or from the same kept last block.
  BlockSegmentPostings(const BlockSegmentPostings& o) : docs_(DecodedBlock::Unset{}), freqs_(DecodedBlock::Unset{}) {
    *this = o;
  }
  BlockSegmentPostings(BlockSegmentPostings&& o) noexcept : docs_(DecodedBlock::Unset{}), freqs_(DecodedBlock::Unset{}) {
    *this = std::move(o);
  }
  BlockSegmentPostings& operator=(const BlockSegmentPostings& o);
  BlockSegmentPostings& operator=(BlockSegmentPostings&& o) noexcept;
  static IoResult<BlockSegmentPostings> open(uint32_t doc_freq, const FileSlice& bytes, RecordOption field_option,
                                             RecordOption requested);
  // As open, into this cursor: a search opens one per term and segment, and the decoded blocks are
  // a kilobyte to copy through every result on the way out. With defer the first block is left
  // for load_block or seek: a pruned search skips most blocks of later segments, the first too.
  IoResult<void> reset(uint32_t doc_freq, const FileSlice& bytes, RecordOption field_option, RecordOption requested,
                       bool defer = false);
  // On bytes' [start, end), holding their owner unless borrow (see OwnedBytes::assign_slice). In
  // line where a field's reader opens a cursor, once per term and segment of a search.
  [[gnu::always_inline]] inline IoResult<void> reset(uint32_t doc_freq, const OwnedBytes& bytes, size_t start,
                                                     size_t end, bool borrow, RecordOption field_option,
                                                     RecordOption requested, bool defer = false);
  // A cursor with no documents.
  static BlockSegmentPostings empty();
  void reset_empty();

  IoResult<void> load_block();
  IoResult<void> advance();
  IoResult<void> shallow_seek(DocId target);
  // Index in the loaded block of the first doc >= target.
  IoResult<size_t> seek(DocId target);
  // Whether target lies in the block that is decoded now (seek then only searches it).
  bool holds(DocId target) const { return loaded_ && target <= skip_.last_doc_in_block(); }
  // Whether the block at the skip position is decoded.
  bool loaded() const { return loaded_; }
  // Index in the decoded block of the first doc >= target (unfilled places read as the end).
  size_t index_of(DocId target) const {
    size_t start = 0;
    for (size_t half = 64; half >= 1; half /= 2) start += (docs_at_[start + half - 1] < target) ? half : 0;
    return start;
  }

  // Upper bound of the scores in the current block: stored(ctx, id, tf) bounds a full block from its
  // stored pair, and the last block from the pair set_last_pair gave; without one, best(...) scores a
  // decoded last block, and stored(ctx, MAX_PAIR) bounds one not yet decoded.
  float block_max_score(const fieldnorm::FieldNormReader& norms, BlockScoreFn stored, BlockBestFn best,
                        const void* ctx);
  // The last block's best pair, chosen as the writer chooses a full block's (the format keeps none
  // for it); kept until the next reset.
  void set_last_pair(BlockPair p) { last_pair_ = p; }
  bool has_last_pair() const { return last_pair_.has_value(); }
  // The last block taken from this copy, made of the same bytes by an earlier cursor, instead of
  // decoded again; until the next reset.
  void use_tail(std::shared_ptr<const DecodedTail> t) {
    read_own();
    tail_ = std::move(t);
    lent_tail_ = nullptr;
  }
  // As use_tail, read from t without a reference count of its own: t must outlive this use (until
  // the next reset). A search moves each term's cursor through every segment's kept block.
  void lend_tail(const std::shared_ptr<const DecodedTail>& t) {
    read_own();
    tail_ = unowned(t);
    lent_tail_ = &t;
  }
  // A copy of the decoded last block with its frequencies, for use_tail; null unless the cursor
  // has it decoded.
  std::shared_ptr<const DecodedTail> copy_tail() const;
  // Whether the block is read from the copy use_tail gave.
  bool reads_kept_tail() const { return reads_tail(); }

  uint32_t doc_freq() const { return doc_freq_; }
  std::span<const uint32_t> docs() const { return {docs_at_, docs_.len}; }
  // All BLOCK_LEN places of the block, those past its documents the end marker.
  const uint32_t* full_docs() const { return docs_at_; }
  const uint32_t* full_freqs() const { return freqs_at_; }
  std::span<const uint32_t> freqs() const { return {freqs_at_, freqs_.len}; }
  size_t block_len() const { return docs_.len; }
  DocId doc(size_t idx) const { return docs_at_[idx]; }
  uint32_t freq(size_t idx) const { return freqs_at_[idx]; }
  DocId last_doc_in_block() const { return skip_.last_doc_in_block(); }
  uint64_t position_offset() const { return skip_.position_offset(); }
  FreqMode freq_mode() const { return mode_; }
  const SkipEntry& skip_entry() const { return skip_.entry(); }

 private:
  std::optional<float> block_max_;
  std::optional<BlockPair> last_pair_;
  std::shared_ptr<const DecodedTail> tail_;
  // Where a lent tail_ is owned (see lend_tail): copies and copy_tail hand that on instead.
  const std::shared_ptr<const DecodedTail>* lent_tail_ = nullptr;
  std::shared_ptr<const DecodedTail> owned_tail() const { return lent_tail_ ? *lent_tail_ : tail_; }
  DecodedBlock docs_;
  DecodedBlock freqs_;
  // Where the block is read: docs_ and freqs_, or the two halves of tail_.
  const uint32_t* docs_at_ = docs_.values.data();
  const uint32_t* freqs_at_ = freqs_.values.data();
  void read_own() {
    docs_at_ = docs_.values.data();
    freqs_at_ = freqs_.values.data();
  }
  bool reads_tail() const { return docs_at_ != docs_.values.data(); }
  void read_tail_if(bool tail) {
    if (tail) {
      docs_at_ = tail_->values.data();
      freqs_at_ = docs_at_ + BLOCK_LEN;
    } else {
      read_own();
    }
  }
  SkipDataReader skip_;
  OwnedBytes data_;
  uint32_t doc_freq_ = 0;
  bool loaded_ = false;
  FreqMode mode_ = FreqMode::NoFreq;
};

class PositionStreamReader {
 public:
  static IoResult<PositionStreamReader> open(OwnedBytes bytes);
  IoResult<void> reset(OwnedBytes bytes);
  // Fills out with the deltas at stream indexes offset, offset + 1, ...
  IoResult<void> read(uint64_t offset, std::span<uint32_t> out);
  // Hands n deltas from stream index offset on to sink(pointer, count), one decoded block at a time
  // (defined in postings.cpp, for the readers there).
  template <class Sink>
  IoResult<void> read_chunks(uint64_t offset, size_t n, Sink&& sink);
  // Whether n deltas from stream index offset on can be in the stream: its full blocks and at most
  // one short one.
  bool may_hold(uint64_t offset, uint64_t n) const {
    const uint64_t most = (uint64_t{full_widths_.len()} + 1) * BLOCK_LEN;
    return offset <= most && n <= most - offset;
  }
  // The stream's last block taken from this copy, made of the same bytes by an earlier reader,
  // instead of decoded again; until the next reset.
  void use_tail(std::shared_ptr<const DecodedPositions> t) { tail_ = std::move(t); }
  // A copy of the last block for use_tail where the block this reader holds is that one, decoded
  // from the bytes; else null.
  std::shared_ptr<const DecodedPositions> copy_tail() const;

 private:
  IoResult<void> decode(size_t i);
  void skip_blocks(size_t n);
  OwnedBytes full_widths_, full_data_;
  size_t widths_pos_ = 0;  // widths already skipped
  uint64_t data_pos_ = 0;  // packed bytes already skipped
  uint64_t anchor_ = 0;
  uint64_t block_start_ = (uint64_t{1} << 63) - 1;
  DecodedBlock block_;
  std::shared_ptr<const DecodedPositions> tail_;
  bool holds_decoded_tail_ = false;
};

class SegmentPostings {
 public:
  SegmentPostings() : block_(BlockSegmentPostings::Unfilled{}) { block_.reset_empty(); }
  // A cursor that InvertedIndexReader::open_postings is about to open: nothing to clear first.
  struct Unopened {};
  explicit SegmentPostings(Unopened) : block_(BlockSegmentPostings::Unfilled{}) {}
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionStreamReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  DocId doc() const { return block_.doc(cur_); }
  // In line within a block, the walk's most frequent step.
  DocId advance() {
    if (cur_ == BLOCK_LEN - 1) return advance_block();
    ++cur_;
    return doc();
  }
  // The cursor already at or past the target is the pruned loops' most frequent seek: in line.
  DocId seek(DocId target) { return doc() >= target ? doc() : seek_ahead(target); }
  // For a cursor opened with its first block deferred, before anything else reads it: the first
  // document at the skip position, or the first at or after target.
  DocId read_first();
  DocId seek_first(DocId target);
  std::pair<bool, DocId> seek_exact(DocId target);
  uint32_t term_freq() const { return block_.freq_mode() == FreqMode::ReadFreq ? block_.freq(cur_) : 1; }
  // The decoded documents from the current one to the end of the block, and their frequencies
  // (empty when every frequency reads as 1).
  std::pair<std::span<const DocId>, std::span<const uint32_t>> block_rest() const;
  // Appends the current document's positions, each plus offset. The first read error stops the cursor's
  // position stream; callers that care use positions_checked.
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  IoResult<void> positions_checked(uint32_t offset, std::vector<uint32_t>& out);
  // As positions_with_offset, into a buffer whose growth is not zeroed first: a phrase reads every
  // candidate's positions, and zeroing them before writing them took a tenth of its reads.
  void append_positions(uint32_t offset, UnsetVector<uint32_t>& out);
  // The current document's positions as stored: the gap before each, the first from 0 (what a
  // merge writes again), in buf's first entries; their count. buf only grows, so a merge that
  // reuses it does not clear and refill it for every document.
  IoResult<uint32_t> position_gaps_checked(std::vector<uint32_t>& buf);
  // Where the current document's positions start in the position stream (position_reader()'s
  // indexes); the next document's follow them.
  uint64_t position_start();
  size_t fill_buffer(std::span<DocId, 64> buffer);
  uint32_t count(const AliveBitSet& alive);
  uint32_t count_including_deleted();
  uint32_t size_hint() const { return block_.doc_freq(); }
  uint64_t cost() const { return block_.doc_freq(); }
  uint32_t doc_freq_given_deletes(const AliveBitSet& alive) const;
  bool has_positions() const { return positions_.has_value(); }
  PositionStreamReader* position_reader() { return positions_ ? &*positions_ : nullptr; }
  BlockSegmentPostings& block_postings() { return block_; }
  // The first error met while moving (malformed bytes); the cursor then reports DOC_END.
  const std::optional<IoError>& error() const { return error_; }

 private:
  friend class InvertedIndexReader;
  DocId advance_block();
  DocId seek_ahead(DocId target);
  template <class Vec>
  IoResult<void> checked_into(uint32_t offset, Vec& out);
  template <class Vec>
  void into_or_stop(uint32_t offset, Vec& out);
  // After a block was loaded (or failed to): the cursor on its first document.
  DocId at_block_start(IoResult<void> r);
  void stop(IoError e);
  BlockSegmentPostings block_;
  size_t cur_ = 0;
  std::optional<PositionStreamReader> positions_;
  std::optional<IoError> error_;
  // Sum of the frequencies of the block's entries [0, sum_idx_), for the block at sum_block_.
  uint64_t sum_block_ = ~uint64_t{0};
  size_t sum_idx_ = 0;
  uint64_t sum_ = 0;
};

// One field of one segment.
class InvertedIndexReader {
 public:
  static IoResult<InvertedIndexReader> open(termdict::TermDictionary dict, const FileSlice& postings,
                                            const FileSlice& positions, RecordOption option);
  // A field with no postings at all.
  static InvertedIndexReader empty(RecordOption option);

  uint64_t total_num_tokens() const { return total_num_tokens_; }
  const termdict::TermDictionary& terms() const { return dict_; }
  RecordOption record_option() const { return option_; }
  // Term key: the term's value bytes (after the type code).
  IoResult<std::optional<TermInfo>> get_term_info(std::span<const uint8_t> key) const { return dict_.get(key); }
  IoResult<BlockSegmentPostings> read_block_postings(const TermInfo& info, RecordOption requested) const;
  IoResult<SegmentPostings> read_postings_from_terminfo(const TermInfo& info, RecordOption requested) const;
  // As read_postings_from_terminfo, into a cursor that is new or was opened before; with defer its
  // first block is not decoded (see SegmentPostings::read_first). With borrow the cursor does not
  // hold the bytes it reads: it must not be read once this reader is gone.
  IoResult<void> open_postings(const TermInfo& info, RecordOption requested, SegmentPostings& out,
                               bool defer = false, bool borrow = false) const;
  // The term's last block decoded into out, with its frequencies.
  IoResult<void> read_last_block(const TermInfo& info, BlockSegmentPostings& out) const;
  // The best of the pairs the term's full blocks store, each scored under `average` (the segment's
  // own, under which the writer picked them); nothing without a full block or without frequencies.
  IoResult<std::optional<BlockPair>> best_stored_pair(const TermInfo& info, float average) const;
  IoResult<std::optional<SegmentPostings>> read_postings(std::span<const uint8_t> key, RecordOption requested) const;
  // Document frequency of a key, 0 when absent.
  IoResult<uint32_t> doc_freq(std::span<const uint8_t> key) const;

 private:
  InvertedIndexReader(termdict::TermDictionary d, FileSlice post, FileSlice pos, RecordOption o, uint64_t n)
      : dict_(std::move(d)), postings_(std::move(post)), positions_(std::move(pos)), option_(o), total_num_tokens_(n) {}
  termdict::TermDictionary dict_;
  FileSlice postings_;
  FileSlice positions_;
  // The two sections' bytes, read once.
  OwnedBytes postings_bytes_;
  OwnedBytes positions_bytes_;
  RecordOption option_;
  uint64_t total_num_tokens_ = 0;
};

}  // namespace lumbra::postings
