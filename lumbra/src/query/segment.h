// What scorers need of one segment. The engine's segment reader is adapted to this view, and tests
// can supply postings of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "lumbra/base/bitset.h"
#include "lumbra/base/unset_vector.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/fieldnorm/fieldnorm.h"
#include "lumbra/src/query/bm25.h"
#include "lumbra/src/query/docset.h"
#include "lumbra/src/query/levenshtein.h"
#include "lumbra/src/query/segment_term.h"
#include "lumbra/src/schema/options.h"
#include "lumbra/src/schema/term.h"

namespace lumbra::fastfield {
class FastFieldReaders;
}
namespace lumbra::columns {
template <class T>
struct Column;
}

namespace lumbra::query {

// One term's postings in one segment, read in blocks of 128 documents with per-block skip data.
class TermPostings {
 public:
  virtual ~TermPostings() = default;
  virtual DocId doc() const = 0;
  virtual DocId advance() = 0;
  // First document at or after the target (stays when already there).
  virtual DocId seek(DocId target) = 0;
  virtual uint32_t term_freq() const = 0;
  virtual uint32_t doc_freq() const = 0;
  virtual bool reads_freqs() const = 0;
  // Skip-data only: moves the skip position until its block's last document is >= target.
  virtual void shallow_seek(DocId target) = 0;
  // TERMINATED on the final, partial block.
  virtual DocId last_doc_in_block() const = 0;
  // Bound of any score in the block at the skip position, cached per block.
  virtual float block_max_score(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) = 0;
  // Whether block_max_score bounds the last, partial block without scoring it.
  virtual bool bounds_last_block() const { return false; }
  // Whether the last block's pair is still to be worked out from the block itself, on the first
  // bound that asks for it: a walk that scores that block whole may hand over its best document
  // instead (settle_last_pair_at), and no bound needs working out.
  virtual bool defers_last_pair() const { return false; }
  // The last block, decoded and at the cursor, is best at its document `index` by the parts the
  // bounds' weight scores with: that document's pair is the block's.
  virtual void settle_last_pair_at(size_t /*index*/, const fieldnorm::FieldNormReader& /*norms*/,
                                   const BlockBounds& /*bounds*/) {}
  // Appends the current document's positions plus offset; nothing without positions.
  virtual void positions_with_offset(uint32_t offset, std::vector<uint32_t>& out) = 0;
  // The same, into a buffer whose growth is left unset until written (the stored cursor's way).
  virtual void append_positions(uint32_t offset, UnsetVector<uint32_t>& out) {
    std::vector<uint32_t> v;
    positions_with_offset(offset, v);
    out.insert(out.end(), v.begin(), v.end());
  }
  // The decoded documents from the cursor to the end of its block, with their frequencies (null:
  // each 1), for a walk that reads them in place; empty when there are none to hand out. The cursor
  // does not move.
  struct BlockRest {
    const DocId* docs = nullptr;
    const uint32_t* freqs = nullptr;
    size_t len = 0;
    bool whole = false;  // the cursor stands at the block's first document
  };
  virtual BlockRest block_rest() const { return {}; }
  // The first failure to read the stored postings (the cursor then stands at the end), or null: a
  // walk that met one must not answer as if the term ended there.
  virtual const IoError* read_error() const { return nullptr; }
};

class SegmentView {
 public:
  SegmentView() : id_(next_id()) {}
  // A copy is another view: entries one looked up are not handed to the other.
  SegmentView(const SegmentView&) : id_(next_id()) {}
  SegmentView& operator=(const SegmentView&) { return *this; }
  virtual ~SegmentView() = default;
  // Unique among the views of this process, never reused.
  uint64_t id() const { return id_; }
  virtual uint32_t max_doc() const = 0;
  virtual uint32_t num_docs() const = 0;
  // Null when the segment has no deletions.
  virtual const AliveBitSet* alive_bitset() const = 0;
  // Term statistics of this segment, deleted documents included; nullopt when the term is absent.
  virtual LResult<std::optional<uint32_t>> doc_freq(const Term& term) const = 0;
  virtual LResult<uint64_t> total_num_tokens(Field field) const = 0;
  // Nothing when the term is absent.
  virtual LResult<std::unique_ptr<TermPostings>> postings(const Term& term, RecordOption option) const = 0;
  // As postings, opened in `spare` (taken from it) when it is a cursor of this kind of view: a search
  // opens one cursor per term and segment, and reopening one is cheaper than a new one. Left in
  // `spare` when unused.
  virtual LResult<std::unique_ptr<TermPostings>> postings_reusing(const Term& term, RecordOption option,
                                                                  std::unique_ptr<TermPostings>& /*spare*/) const {
    return postings(term, option);
  }
  // The term's entry into out, for postings_of: a search looks its terms up once per segment, for
  // its statistics, and opens their postings from what that look-up found. Filled in place: moved
  // through a result, the entry cost more than the look-up.
  virtual LResult<void> term_entry(const Term& term, SegmentTerm& out) const {
    LUMBRA_TRY_ASSIGN(std::optional<uint32_t> df, doc_freq(term));
    out = SegmentTerm{};
    out.view = id_;
    out.doc_freq = df;
    return {};
  }
  // For a scored search, the field's lengths on a found term's entry (SegmentTerm::norms and
  // own_average): its scorers then read them there. Left unset, each scorer asks the view.
  virtual void entry_lengths(Field /*field*/, SegmentTerm& /*entry*/) const {}
  // As postings_reusing, from an entry term_entry gave (another view's entry is looked up again).
  virtual LResult<std::unique_ptr<TermPostings>> postings_of(const Term& term, const SegmentTerm& entry, RecordOption option,
                                                             std::unique_ptr<TermPostings>& spare) const {
    if (entry.view == id_ && !entry.doc_freq) return std::unique_ptr<TermPostings>();
    return postings_reusing(term, option, spare);
  }
  // postings_of into `cursor` itself, where it is a cursor this kind of view opens: a search moves
  // each term's cursor from segment to segment, and reopened in place it goes through no result.
  // Otherwise cursor is left to postings_of as its spare and replaced by what that opens (null
  // when the term is absent).
  virtual LResult<void> reopen(const Term& term, const SegmentTerm& entry, RecordOption option,
                               std::unique_ptr<TermPostings>& cursor) const {
    LUMBRA_TRY_ASSIGN(std::unique_ptr<TermPostings> opened, postings_of(term, entry, option, cursor));
    cursor = std::move(opened);
    return {};
  }
  // Postings of every term of the field that the automaton accepts (keys: value bytes after the type code);
  // with a key prefix (a JSON path and its end byte), only keys starting with it are walked.
  virtual LResult<std::vector<std::unique_ptr<TermPostings>>> postings_matching(
      Field field, const LevenshteinDfa& dfa, RecordOption option, std::span<const uint8_t> key_prefix = {}) const = 0;
  // The segment's fast-field columns by field name; null when the segment keeps none.
  virtual LResult<std::shared_ptr<const fastfield::FastFieldReaders>> fast_fields() const {
    return std::shared_ptr<const fastfield::FastFieldReaders>();
  }
  // Reader of each document's first value in the u64 fast-field column of that name; nothing when the
  // segment has no such column.
  using U64Values = std::function<std::optional<uint64_t>(DocId)>;
  virtual LResult<std::optional<U64Values>> fast_u64_first_values(const std::string& /*column*/) const {
    return std::optional<U64Values>();
  }
  // The u64 column of that name itself, for a caller that reads it for many documents without a
  // call through U64Values each; null when the segment has no such column or does not say.
  virtual LResult<std::shared_ptr<const columns::Column<uint64_t>>> fast_u64_column(const std::string& /*column*/) const {
    return std::shared_ptr<const columns::Column<uint64_t>>();
  }
  // Nothing when the field keeps no norms. The norms may read the segment without holding it: read
  // them while the view lives.
  virtual LResult<std::optional<fieldnorm::FieldNormReader>> fieldnorms(Field field) const = 0;

 private:
  static uint64_t next_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  uint64_t id_;
};

}  // namespace lumbra::query
