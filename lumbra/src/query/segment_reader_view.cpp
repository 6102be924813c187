#include "lumbra/src/query/segment_reader_view.h"

#include <algorithm>
#include <cstring>

#include "lumbra/src/fastfield/readers.h"

namespace lumbra::query {

LResult<void> SegmentReaderView::term_entry(const Term& term, SegmentTerm& out) const {
  const auto bytes = term.serialized_value_bytes();
  const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto fill = [&](const postings::InvertedIndexReader* inv, const Recent& r) {
    out.view = id();
    out.doc_freq = r.info ? std::optional<uint32_t>(r.info->doc_freq) : std::nullopt;
    out.field = inv;
    out.info = r.info.value_or(TermInfo{});
    out.last_known = r.last_known;
    out.last = r.last;
    out.last_average = r.last_average;
    out.tail = r.tail;
    out.positions_tail = r.positions_tail;
    out.recent = r.seq;
    out.norms = nullptr;
    out.best.reset();
    out.again = false;
  };
  {
    std::lock_guard lock(recent_mu_);
    for (const auto& r : recent_)
      if (r.inv && r.field == term.field() && r.key == key) {
        fill(r.inv.get(), r);
        out.again = true;
        return {};
      }
  }
  LUMBRA_TRY_ASSIGN(auto inv, reader_->inverted_index(term.field()));
  auto info = inv->get_term_info(bytes);
  if (!info.ok()) return fail(LumbraError(std::move(info).error()));
  std::lock_guard lock(recent_mu_);
  Recent& slot = recent_[recent_next_];
  recent_next_ = (recent_next_ + 1) % kRecentTerms;
  slot.field = term.field();
  slot.key.assign(key);
  slot.inv = inv;
  slot.info = *info;
  slot.last_known = false;
  slot.last.reset();
  slot.last_average = 0.0f;
  slot.tail.reset();
  slot.positions_tail.reset();
  slot.seq = ++recent_seq_;
  // The reader keeps each field's reader it opened, so the entry's pointer outlives the slot (an
  // uncached empty reader's is never read: its entry has no terms).
  fill(inv.get(), slot);
  return {};
}

void SegmentReaderView::entry_lengths(Field field, SegmentTerm& out) const {
  out.norms = nullptr;
  out.best.reset();
  if (!out.doc_freq) return;
  // A failure here is left to the scorer's own look-up, which reports it.
  const auto* kept = norms_.find(field);
  if (!kept) {
    if (!fieldnorms(field).ok()) return;
    kept = norms_.find(field);
  }
  if (!kept || !*kept) return;
  auto tokens = total_num_tokens(field);
  if (!tokens.ok()) return;
  out.norms = &**kept;
  out.own_average = max_doc_ > 0 ? static_cast<float>(*tokens) / static_cast<float>(max_doc_) : 0.0f;
  // Only an order's hint: damaged skip data is the walk's to report.
  if (out.field && out.own_average > 0.0f) {
    auto best = out.field->best_stored_pair(out.info, out.own_average);
    if (best.ok() && *best) out.best = std::pair<uint8_t, uint32_t>((*best)->fieldnorm_id, (*best)->term_freq);
  }
}

namespace {
// A kept block is taken whole by later cursors, which trust it as a decoded one: documents rising
// and inside the segment, every place past them the end marker. Walks that met anything else there
// would answer documents that are not there or seek backwards for ever.
bool well_formed(const postings::DecodedTail& t, uint32_t max_doc) {
  static constexpr std::array<uint32_t, postings::BLOCK_LEN> ends = [] {
    std::array<uint32_t, postings::BLOCK_LEN> a{};
    a.fill(postings::DOC_END);
    return a;
  }();
  const size_t n = t.len;
  if (n == 0 || n > postings::BLOCK_LEN || t.values[n - 1] >= max_doc) return false;
  for (size_t i = 1; i < n; ++i)
    if (t.values[i - 1] >= t.values[i]) return false;
  const size_t rest = (postings::BLOCK_LEN - n) * sizeof(uint32_t);
  return std::memcmp(t.values.data() + n, ends.data(), rest) == 0 &&
         std::memcmp(t.values.data() + postings::BLOCK_LEN + n, ends.data(), rest) == 0;
}
}  // namespace

void SegmentReaderView::remember_last_pair(uint64_t recent, std::optional<postings::BlockPair> pair,
                                           std::shared_ptr<const postings::DecodedTail> tail) const {
  // Checked once, here, where a block enters: its cursors then copy it without a check of their own.
  if (tail && !well_formed(*tail, max_doc_)) tail.reset();
  std::lock_guard lock(recent_mu_);
  for (auto& slot : recent_)
    if (slot.inv && slot.seq == recent) {
      slot.last_known = true;
      if (pair) slot.last = std::pair<uint8_t, uint32_t>(pair->fieldnorm_id, pair->term_freq);
      else slot.last.reset();
      slot.last_average = pair ? pair->average : 0.0f;
      // Swapped out: the old one is freed once the lock is let go.
      std::swap(slot.tail, tail);
      return;
    }
}

void SegmentReaderView::remember_tail(uint64_t recent, std::shared_ptr<const postings::DecodedTail> tail,
                                      std::shared_ptr<const postings::DecodedPositions> positions) const {
  if (tail && !well_formed(*tail, max_doc_)) tail.reset();
  if (!tail && !positions) return;
  std::lock_guard lock(recent_mu_);
  for (auto& slot : recent_)
    if (slot.inv && slot.seq == recent) {
      if (!slot.tail) std::swap(slot.tail, tail);
      if (!slot.positions_tail) std::swap(slot.positions_tail, positions);
      return;
    }
}

LResult<std::optional<uint32_t>> SegmentReaderView::doc_freq(const Term& term) const {
  SegmentTerm t;
  LUMBRA_TRY(term_entry(term, t));
  return t.doc_freq;
}

LResult<uint64_t> SegmentReaderView::total_num_tokens(Field field) const {
  if (const uint64_t* kept = tokens_.find(field)) return *kept;
  LUMBRA_TRY_ASSIGN(auto inv, reader_->inverted_index(field));
  const uint64_t n = inv->total_num_tokens();
  std::lock_guard lock(recent_mu_);
  tokens_.publish(field, n);
  return n;
}

LResult<std::unique_ptr<TermPostings>> SegmentReaderView::postings(const Term& term, RecordOption option) const {
  std::unique_ptr<TermPostings> none;
  return postings_reusing(term, option, none);
}

LResult<std::unique_ptr<TermPostings>> SegmentReaderView::postings_reusing(const Term& term, RecordOption option,
                                                                           std::unique_ptr<TermPostings>& spare) const {
  SegmentTerm t;
  LUMBRA_TRY(term_entry(term, t));
  return open(term, t, option, spare, false);
}

LResult<std::unique_ptr<TermPostings>> SegmentReaderView::postings_of(const Term& term, const SegmentTerm& entry,
                                                                      RecordOption option,
                                                                      std::unique_ptr<TermPostings>& spare) const {
  if (entry.view == id() && (!entry.doc_freq || entry.field)) return open(term, entry, option, spare, true);
  SegmentTerm t;
  LUMBRA_TRY(term_entry(term, t));
  return open(term, t, option, spare, true);
}

LResult<std::unique_ptr<TermPostings>> SegmentReaderView::open(const Term& term, const SegmentTerm& t, RecordOption option,
                                                               std::unique_ptr<TermPostings>& spare, bool borrow) const {
  if (!t.doc_freq) return std::unique_ptr<TermPostings>();
  std::unique_ptr<StoredTermPostings> p;
  if (spare && is_stored(*spare)) p.reset(static_cast<StoredTermPostings*>(spare.release()));
  else p = std::make_unique<StoredTermPostings>();
  LUMBRA_TRY(open_in(t, option, *p, borrow));
  return std::unique_ptr<TermPostings>(std::move(p));
}

LResult<void> SegmentReaderView::reopen(const Term& term, const SegmentTerm& entry, RecordOption option,
                                        std::unique_ptr<TermPostings>& cursor) const {
  if (entry.view == id() && entry.doc_freq && entry.field && cursor && is_stored(*cursor))
    return open_in(entry, option, static_cast<StoredTermPostings&>(*cursor), true, true);
  return SegmentView::reopen(term, entry, option, cursor);
}

LResult<void> SegmentReaderView::open_in(const SegmentTerm& t, RecordOption option, StoredTermPostings& p,
                                         bool borrow, bool lend) const {
  auto r = t.field->open_postings(t.info, option, p.cursor(), true, borrow);
  if (!r.ok()) return fail(LumbraError(std::move(r).error()));
  p.opened(true);
  postings::PositionStreamReader* pos = p.cursor().position_reader();
  if (pos && t.positions_tail) pos->use_tail(t.positions_tail);
  if ((pos && !t.positions_tail) || !t.tail) p.keep_tails_with(this, t.recent);
  postings::BlockSegmentPostings& block = p.cursor().block_postings();
  if (block.freq_mode() == postings::FreqMode::ReadFreq && t.info.doc_freq % postings::BLOCK_LEN != 0) {
    // A block kept by a walk that asked for no bound comes without its pair.
    if (t.tail) {
      if (lend) block.lend_tail(t.tail);
      else block.use_tail(t.tail);
    }
    if (t.last_known) {
      if (t.last) block.set_last_pair(postings::BlockPair{t.last->first, t.last->second, t.last_average});
    } else {
      // The format keeps no pair for the last block, and without one a pruned search decodes and
      // scores every segment's last block. Its pair is the document whose length-and-frequency
      // part is largest under the search's average length (see settle_last_pair); nothing
      // without norms.
      p.defer_last_pair(this, t.recent);
    }
  }
  return {};
}

LResult<std::optional<fieldnorm::FieldNormReader>> SegmentReaderView::fieldnorms(Field field) const {
  auto lent = [](const std::optional<fieldnorm::FieldNormReader>& n) {
    return n ? std::optional<fieldnorm::FieldNormReader>(n->borrowed()) : std::nullopt;
  };
  if (const auto* kept = norms_.find(field)) return lent(*kept);
  std::optional<fieldnorm::FieldNormReader> norms;
  auto r = reader_->fieldnorms_reader(field);
  if (r.ok()) norms = std::move(r).value();
  // A field indexed without norms scores with a constant length.
  else if (r.error().kind() != LumbraError::Kind::SchemaError) return fail(std::move(r).error());
  std::lock_guard lock(recent_mu_);
  norms_.publish(field, norms);
  // Past the published slots the reader returned holds its bytes itself.
  if (const auto* kept = norms_.find(field)) return lent(*kept);
  return norms;
}

LResult<std::vector<std::unique_ptr<TermPostings>>> SegmentReaderView::postings_matching(Field field,
                                                                                         const LevenshteinDfa& dfa,
                                                                                         RecordOption option,
                                                                                         std::span<const uint8_t> key_prefix) const {
  LUMBRA_TRY_ASSIGN(auto inv, reader_->inverted_index(field));
  std::vector<std::unique_ptr<TermPostings>> out;
  auto lower = automata::KeyBound::unbounded();
  auto upper = automata::KeyBound::unbounded();
  std::vector<uint8_t> end;
  if (!key_prefix.empty()) {
    lower = automata::KeyBound::included(key_prefix);
    // The smallest key above every key that starts with the prefix, if there is one.
    end.assign(key_prefix.begin(), key_prefix.end());
    while (!end.empty() && end.back() == 0xFF) end.pop_back();
    if (!end.empty()) {
      ++end.back();
      upper = automata::KeyBound::excluded(end);
    }
  }
  auto stream = inv->terms().range(std::move(lower), std::move(upper), automata::LevenshteinAutomaton<LevenshteinDfa>{&dfa});
  while (auto kv = stream.next()) {
    auto info = inv->terms().term_info_from_ord(kv->second);
    if (!info.ok()) return fail(LumbraError(std::move(info).error()));
    auto p = std::make_unique<StoredTermPostings>();
    auto r = inv->open_postings(*info, option, p->cursor());
    if (!r.ok()) return fail(LumbraError(std::move(r).error()));
    p->opened(false);
    out.push_back(std::move(p));
  }
  if (stream.error()) return fail(LumbraError::data_corruption("term dictionary cannot be walked"));
  return out;
}

LResult<std::shared_ptr<const fastfield::FastFieldReaders>> SegmentReaderView::fast_fields() const {
  std::lock_guard lock(fast_mu_);
  if (!fast_) {
    LUMBRA_TRY_ASSIGN(auto readers, fastfield::FastFieldReaders::open(reader_->fast_fields_file(), reader_->schema()));
    fast_ = std::make_shared<const fastfield::FastFieldReaders>(std::move(readers));
  }
  return fast_;
}

LResult<std::shared_ptr<const columns::Column<uint64_t>>> SegmentReaderView::fast_u64_column(
    const std::string& column) const {
  {
    std::lock_guard lock(fast_mu_);
    for (const auto& [name, kept] : u64_columns_)
      if (name == column) return kept;
  }
  LUMBRA_TRY_ASSIGN(auto readers, fast_fields());
  LUMBRA_TRY_ASSIGN(auto col, readers->u64_lenient_for_type(std::vector<columns::ColumnType>{columns::ColumnType::U64}, column));
  std::shared_ptr<const columns::Column<uint64_t>> opened;
  if (col) opened = std::make_shared<const columns::Column<uint64_t>>(std::move(col->first));
  // Failures are not kept: a later search tries again.
  std::lock_guard lock(fast_mu_);
  for (const auto& [name, kept] : u64_columns_)
    if (name == column) return kept;  // another search opened it meanwhile
  u64_columns_.emplace_back(column, opened);
  return opened;
}

LResult<std::optional<SegmentView::U64Values>> SegmentReaderView::fast_u64_first_values(const std::string& column) const {
  LUMBRA_TRY_ASSIGN(auto col, fast_u64_column(column));
  if (!col) return std::optional<U64Values>();
  return std::optional<U64Values>([col](DocId d) { return col->first(d); });
}

void StoredTermPostings::shallow_seek(DocId target) {
  // Damaged skip data ends the cursor, so that pruning loops cannot stall on a block that never moves.
  if (state_ == State::Failed) return;
  auto r = p_.block_postings().shallow_seek(target);
  if (!r.ok()) {
    error_ = std::move(r).error();
    state_ = State::Failed;
  }
}

TermPostings::BlockRest StoredTermPostings::block_rest() const {
  if (state_ == State::Failed) return {};
  if (state_ == State::Unread) first_doc();
  const auto [docs, freqs] = p_.block_rest();
  return BlockRest{docs.data(), freqs.empty() ? nullptr : freqs.data(), docs.size(),
                   docs.data() == p_.block_postings().full_docs()};
}

void StoredTermPostings::settle_last_pair(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) {
  const SegmentReaderView* view = std::exchange(last_view_, nullptr);
  // A cursor that failed has no block to read a pair from (and reading one could set it going
  // again), and "no pair" kept for the next search would be a claim about a block nobody read.
  if (p_.error()) return;
  // Picked under the search's average, by the length parts its scores are made of: the pair's score
  // is then the block's best score itself, where one picked under the segment's own average only
  // bounded it, and each document costs a table look-up instead of a length part worked out.
  const float used = bounds.weight->average_fieldnorm();
  if (bounds.no_lengths || !(used > 0.0f)) {
    // Bounded as before: scored once decoded.
    view->remember_last_pair(last_recent_, std::nullopt);
    return;
  }
  postings::BlockSegmentPostings& block = p_.block_postings();
  const bool was_loaded = block.loaded();
  if (auto r = block.load_block(); !r.ok()) {
    error_ = std::move(r).error();
    state_ = State::Failed;
    return;
  }
  // Decoded here, the block stands in place of the one the cursor was on: the cursor reads as
  // being at the first document of its skip position, as a cursor whose first block was deferred
  // does (the walks only move on from there).
  if (!was_loaded && state_ == State::Ready) state_ = State::Unread;
  if (block.docs().empty()) return;
  // Not the writer's rule for a full block: that one caps the frequency at a byte, which this pair
  // need not fit; tied pairs score the same.
  const auto docs = block.docs();
  std::array<float, postings::BLOCK_LEN> parts;
  const size_t at = bounds.weight->tf_parts(norms, docs.data(), block.full_freqs(), docs.size(), parts.data());
  keep_last_pair(view, at < docs.size() && parts[at] >= 0.0f ? at : docs.size(), norms, used);
}

void StoredTermPostings::keep_last_pair(const SegmentReaderView* view, size_t index,
                                        const fieldnorm::FieldNormReader& norms, float average) {
  postings::BlockSegmentPostings& block = p_.block_postings();
  std::optional<postings::BlockPair> best;
  if (index < block.docs().size())
    best = postings::BlockPair{norms.fieldnorm_id(block.docs()[index]), block.full_freqs()[index], average};
  if (best) block.set_last_pair(*best);
  view->remember_last_pair(last_recent_, best, block.copy_tail());
}

void StoredTermPostings::keep_decoded_tail() {
  if (!tails_view_ || error_ || p_.error()) return;
  const postings::BlockSegmentPostings& block = p_.block_postings();
  auto tail = block.reads_kept_tail() ? nullptr : block.copy_tail();
  const postings::PositionStreamReader* pos = p_.position_reader();
  auto positions = pos ? pos->copy_tail() : nullptr;
  if (tail || positions) tails_view_->remember_tail(tails_recent_, std::move(tail), std::move(positions));
}

void StoredTermPostings::settle_last_pair_at(size_t index, const fieldnorm::FieldNormReader& norms,
                                             const BlockBounds& bounds) {
  const SegmentReaderView* view = std::exchange(last_view_, nullptr);
  // As settle_last_pair's: nothing kept from a cursor that failed, nor a pair without lengths.
  if (!view || p_.error()) return;
  const float used = bounds.weight->average_fieldnorm();
  if (bounds.no_lengths || !(used > 0.0f)) {
    view->remember_last_pair(last_recent_, std::nullopt);
    return;
  }
  keep_last_pair(view, index, norms, used);
}

namespace {
float stored_bound(postings::BlockSegmentPostings& block, const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) {
  return block.block_max_score(
      norms,
      [](const void* ctx, uint8_t id, float tf, float average) {
        return static_cast<const BlockBounds*>(ctx)->picked(id, tf, average);
      },
      [](const void* ctx, const fieldnorm::FieldNormReader& norms, const uint32_t* docs, const uint32_t* freqs, size_t n) {
        return static_cast<const BlockBounds*>(ctx)->best_exact(norms, docs, freqs, n);
      },
      &bounds);
}
}  // namespace

float StoredTermPostings::settled_block_max_score(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) {
  settle_last_pair(norms, bounds);
  if (state_ == State::Failed) return 0.0f;
  return stored_bound(p_.block_postings(), norms, bounds);
}

float StoredTermPostings::block_max_score(const fieldnorm::FieldNormReader& norms, const BlockBounds& bounds) {
  if (state_ == State::Failed) return 0.0f;
  if (last_view_ && p_.block_postings().skip_entry().is_tail) [[unlikely]]
    return settled_block_max_score(norms, bounds);
  return stored_bound(p_.block_postings(), norms, bounds);
}

}  // namespace lumbra::query
