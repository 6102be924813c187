// The cursor over a segment's stored postings (its out-of-line members are in segment_reader_view.cpp).
#pragma once

#include <optional>
#include <typeinfo>
#include <utility>

#include "lumbra/src/postings/postings.h"
#include "lumbra/src/query/segment.h"

namespace lumbra::query {

class SegmentReaderView;

// Cursor over stored postings; a read failure ends it (the postings report the error). Opened
// with its first block deferred, it decodes that block on the first read, or seeks past it.
class StoredTermPostings final : public TermPostings {
 public:
  // A cursor for InvertedIndexReader::open_postings to open.
  StoredTermPostings() : p_(postings::SegmentPostings::Unopened{}) {}
  explicit StoredTermPostings(postings::SegmentPostings p) : p_(std::move(p)) {}
  // The cursor to open in place (see InvertedIndexReader::open_postings).
  postings::SegmentPostings& cursor() { return p_; }
  // After the cursor was opened (again), deferred or not.
  void opened(bool deferred) {
    error_.reset();
    state_ = deferred ? State::Unread : State::Ready;
    last_view_ = nullptr;
    tails_view_ = nullptr;
  }
  // Where keep_decoded_tail hands the blocks: the view lacks one of them for the look-up `recent`.
  void keep_tails_with(const SegmentReaderView* view, uint64_t recent) {
    tails_view_ = view;
    tails_recent_ = recent;
  }
  // The last block's best pair is left for the first bound that asks for it, worked out from the
  // block as this cursor decodes it (a walk that does not pass it over reads it anyway) under the
  // search's average length of the field, kept with that average, and handed to the view's look-up
  // `recent` for later searches. Only two stores here: a walk that asks for no bound (a phrase) pays nothing.
  void defer_last_pair(const SegmentReaderView* view, uint64_t recent) {
    last_view_ = view;
    last_recent_ = recent;
  }
  DocId doc() const override { return state_ == State::Ready ? p_.doc() : first_doc(); }
  DocId advance() override {
    if (state_ != State::Ready && first_doc() == TERMINATED) return TERMINATED;
    return p_.advance();
  }
  DocId seek(DocId target) override {
    if (state_ == State::Ready) return p_.seek(target);
    if (state_ == State::Failed) return TERMINATED;
    state_ = State::Ready;
    return p_.seek_first(target);
  }
  uint32_t term_freq() const override {
    if (state_ == State::Unread) first_doc();
    return p_.term_freq();
  }
  uint32_t doc_freq() const override { return p_.size_hint(); }
  bool reads_freqs() const override { return p_.block_postings().freq_mode() == postings::FreqMode::ReadFreq; }
  void shallow_seek(DocId target) override;
  DocId last_doc_in_block() const override {
    return state_ == State::Failed ? TERMINATED : p_.block_postings().last_doc_in_block();
  }
  float block_max_score(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) override;
  bool bounds_last_block() const override { return last_view_ || p_.block_postings().has_last_pair(); }
  bool defers_last_pair() const override { return last_view_ != nullptr; }
  void settle_last_pair_at(size_t index, const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) override;
  // A walk that asks for no bound (a phrase) hands the view the last block it decoded whole, and
  // that of the positions, so that the term's later cursors in the segment read them instead of
  // decoding them again.
  void keep_decoded_tail();
  void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) override {
    if (state_ == State::Unread) first_doc();
    p_.positions_with_offset(offset, out);
  }
  void append_positions(uint32_t offset, UnsetVector<uint32_t>& out) override {
    if (state_ == State::Unread) first_doc();
    p_.append_positions(offset, out);
  }
  BlockRest block_rest() const override;
  // The first read failure of the skip data or of a block; the cursor then stands at the end.
  const IoError* read_error() const override {
    if (error_) return &*error_;
    return p_.error() ? &*p_.error() : nullptr;
  }

 private:
  enum class State : uint8_t { Ready, Unread, Failed };
  // Off the hot path: reads a deferred first block, or reports the end after a failure.
  DocId first_doc() const {
    if (state_ == State::Failed) return TERMINATED;
    state_ = State::Ready;
    return p_.read_first();
  }
  // Decodes the last block (the skip position's) and sets its best pair; see defer_last_pair.
  void settle_last_pair(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds);
  // Sets the decoded last block's pair, that of its document `index` (none past its end), and hands
  // it with the block to the view.
  void keep_last_pair(const SegmentReaderView* view, size_t index, const fieldnorm::FieldNormReader& norms,
                      float average);
  // block_max_score once the last pair is settled: out of the common path's way.
  [[gnu::noinline]] float settled_block_max_score(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds);
  mutable postings::SegmentPostings p_;
  std::optional<IoError> error_;
  mutable State state_ = State::Ready;
  const SegmentReaderView* last_view_ = nullptr;
  uint64_t last_recent_ = 0;
  const SegmentReaderView* tails_view_ = nullptr;
  uint64_t tails_recent_ = 0;
};

// The cursor is this final class: the caller may then call it directly.
inline bool is_stored(const TermPostings& p) { return typeid(p) == typeid(StoredTermPostings); }

}  // namespace lumbra::query
