// The scorers' segment view over the engine's segment reader and its block postings.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumbra/src/query/per_field.h"
#include "lumbra/src/query/segment.h"
#include "lumbra/src/query/stored_term_postings.h"
#include "lumbra/src/reader/segment_reader.h"

namespace lumbra::query {

class SegmentReaderView final : public SegmentView {
 public:
  // A reader's counts and deletes never change: kept here, they cost a search no walk through the
  // reader and its meta in every segment.
  explicit SegmentReaderView(std::shared_ptr<const reader::SegmentReader> reader)
      : reader_(std::move(reader)), max_doc_(reader_->max_doc()), num_docs_(reader_->num_docs()),
        alive_(reader_->alive_bitset()) {}
  uint32_t max_doc() const override { return max_doc_; }
  uint32_t num_docs() const override { return num_docs_; }
  const AliveBitSet* alive_bitset() const override { return alive_; }
  LResult<std::optional<uint32_t>> doc_freq(const Term& term) const override;
  LResult<uint64_t> total_num_tokens(Field field) const override;
  LResult<std::unique_ptr<TermPostings>> postings(const Term& term, RecordOption option) const override;
  LResult<std::unique_ptr<TermPostings>> postings_reusing(const Term& term, RecordOption option,
                                                          std::unique_ptr<TermPostings>& spare) const override;
  // From the recent look-ups when there: a scored search reads each term's frequency for its
  // statistics and then its postings, and the dictionary walk is the larger part of a segment's set-up.
  LResult<void> term_entry(const Term& term, SegmentTerm& out) const override;
  // The field's kept norms and this segment's average length, opened here on first use.
  void entry_lengths(Field field, SegmentTerm& out) const override;
  // The cursor reads the segment's bytes without holding them (no reference counts per cursor): it
  // must not be read once this view is gone. A search's scorers live within its searcher's views.
  LResult<std::unique_ptr<TermPostings>> postings_of(const Term& term, const SegmentTerm& entry, RecordOption option,
                                                     std::unique_ptr<TermPostings>& spare) const override;
  // In place for a cursor of this view on this view's entry of a present term, borrowing as postings_of
  // does, and the entry's kept blocks too: the cursor must be reopened or reset before the entry goes.
  LResult<void> reopen(const Term& term, const SegmentTerm& entry, RecordOption option,
                       std::unique_ptr<TermPostings>& cursor) const override;
  // Read from the norms this view keeps, without holding them: read them while the view lives.
  LResult<std::optional<fieldnorm::FieldNormReader>> fieldnorms(Field field) const override;
  LResult<std::vector<std::unique_ptr<TermPostings>>> postings_matching(Field field, const LevenshteinDfa& dfa,
                                                                        RecordOption option,
                                                                        std::span<const uint8_t> key_prefix = {}) const override;
  LResult<std::shared_ptr<const fastfield::FastFieldReaders>> fast_fields() const override;
  LResult<std::optional<U64Values>> fast_u64_first_values(const std::string& column) const override;
  LResult<std::shared_ptr<const columns::Column<uint64_t>>> fast_u64_column(const std::string& column) const override;
  const reader::SegmentReader& reader() const { return *reader_; }
  // The best pair of a term's last block, worked out by a cursor this view opened (see
  // StoredTermPostings::defer_last_pair), kept with the look-up `recent` if that is still kept.
  // The block itself, decoded, is kept with it when given: a later search reads it instead of
  // decoding it in every segment.
  void remember_last_pair(uint64_t recent, std::optional<postings::BlockPair> pair,
                          std::shared_ptr<const postings::DecodedTail> tail = nullptr) const;
  // The decoded last block alone, its pair still unknown, and the decoded last block of the term's
  // positions, each kept with `recent` unless one is kept already (either may be null).
  void remember_tail(uint64_t recent, std::shared_ptr<const postings::DecodedTail> tail,
                     std::shared_ptr<const postings::DecodedPositions> positions) const;

 private:
  // Opens the entry's postings in place of spare's; the cursor borrows the segment's bytes when asked to.
  LResult<std::unique_ptr<TermPostings>> open(const Term& term, const SegmentTerm& entry, RecordOption option,
                                              std::unique_ptr<TermPostings>& spare, bool borrow) const;
  // open's work on the cursor p, for an entry of a present term. With lend, the cursor reads the
  // entry's kept block without counting a reference to it: the entry must outlive that use.
  // In line in both callers: a call more per term and segment shows in every search.
  [[gnu::always_inline]] inline LResult<void> open_in(const SegmentTerm& entry, RecordOption option,
                                                      StoredTermPostings& p, bool borrow, bool lend = false) const;

  std::shared_ptr<const reader::SegmentReader> reader_;
  uint32_t max_doc_;
  uint32_t num_docs_;
  const AliveBitSet* alive_;
  struct Recent {
    Field field = 0;
    std::string key;
    std::shared_ptr<const postings::InvertedIndexReader> inv;
    std::optional<TermInfo> info;
    // The best pair of the term's last block (see open), once worked out.
    bool last_known = false;
    std::optional<std::pair<uint8_t, uint32_t>> last;
    float last_average = 0.0f;  // what it was picked under (see postings::BlockPair)
    std::shared_ptr<const postings::DecodedTail> tail;
    std::shared_ptr<const postings::DecodedPositions> positions_tail;
    // Which look-up this is: a cursor's pair is kept only with the look-up it came from.
    uint64_t seq = 0;
  };
  static constexpr size_t kRecentTerms = 8;
  // Norm readers by field, opened once per segment (absent norms included).
  mutable PerField<std::optional<fieldnorm::FieldNormReader>> norms_;
  // Token totals by field: every search reads them twice per segment (statistics, block bounds).
  mutable PerField<uint64_t> tokens_;
  mutable std::mutex recent_mu_;
  mutable std::array<Recent, kRecentTerms> recent_;
  mutable size_t recent_next_ = 0;
  mutable uint64_t recent_seq_ = 0;
  // Opened on first use and shared by every scorer of the segment.
  mutable std::mutex fast_mu_;
  mutable std::shared_ptr<const fastfield::FastFieldReaders> fast_;
  // Columns opened by fast_u64_column, kept for the next search of the segment: opening one
  // decodes its header and block table every time. Absent columns are remembered too (null).
  mutable std::vector<std::pair<std::string, std::shared_ptr<const columns::Column<uint64_t>>>> u64_columns_;
};

}  // namespace lumbra::query
