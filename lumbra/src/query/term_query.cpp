#include "lumbra/src/query/term_query.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "lumbra/src/postings/postings.h"
#include "lumbra/src/query/range_query/range_query.h"
#include "lumbra/src/query/scorers.h"

namespace lumbra::query {

std::pair<bool, DocId> TermScorer::seek_exact(DocId target) {
  if (target > TERMINATED - 1) return {false, target};
  DocId d = seek(target);
  return {d == target, d};
}

namespace {
// A block's documents from the cursor on, scored as score_of does (its part times the weight), each
// that beats the threshold handed on; the index of the first best part, as tf_parts gives it.
std::pair<Score, size_t> walk_parts_at(TermScorer& scorer, const TermPostings::BlockRest& rest, Score threshold,
                                       const PruningCallback& cb) {
  const float w = scorer.weight();
  std::array<float, postings::BLOCK_LEN> parts;
  const size_t at = scorer.tf_parts(rest, parts.data());
  // A positive weight keeps the parts' order: below the threshold at the best, no document beats it.
  if (!(w > 0.0f) || (at < rest.len && parts[at] * w > threshold))
    for (size_t i = 0; i < rest.len; ++i) {
      const Score s = parts[i] * w;
      if (s > threshold) threshold = cb(rest.docs[i], s);
    }
  return {threshold, at};
}

Score walk_parts(TermScorer& scorer, const TermPostings::BlockRest& rest, Score threshold, const PruningCallback& cb) {
  return walk_parts_at(scorer, rest, threshold, cb).first;
}

// The last block walked whole while its pair is still to be worked out: its best document by the
// parts the scores are made of is its pair, found in the walk instead of in a pass of its own.
Score walk_last_block_settling(TermScorer& scorer, const TermPostings::BlockRest& rest, Score threshold,
                               const PruningCallback& cb) {
  const auto [after, at] = walk_parts_at(scorer, rest, threshold, cb);
  scorer.settle_last_pair_at(at < rest.len ? at : 0);
  return after;
}
}  // namespace

void block_wand_single_scorer(TermScorer& scorer, Score threshold, const PruningCallback& cb) {
  // From the start, not the cursor's document: a cursor whose first block is skipped never decodes it.
  DocId doc = 0;
  const bool bounded_last = scorer.bounds_last_block();
  // A last block whose pair is still to be worked out is walked unless the term's own bound rules it
  // out: working out its pair costs as much as scoring it, and the walk finds the pair as it scores.
  const bool settle_by_walk = scorer.defers_last_pair() && scorer.reads_freqs() && scorer.weight() > 0.0f;
  for (;;) {
    // Where the last, partial block has no bound of its own, working one out scores all of it, as
    // walking it does, so it is walked unless the term's own bound rules it out.
    while (scorer.last_doc_in_block() == TERMINATED && (!bounded_last || settle_by_walk)
               ? scorer.max_score() < threshold && (!bounded_last || scorer.block_max_score() < threshold)
               : scorer.block_max_score() < threshold) {
      DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    // The block's decoded documents, read in place where the postings hand them out.
    if (const TermPostings::BlockRest rest = scorer.postings().block_rest(); rest.len > 0) {
      if (settle_by_walk && rest.whole && rest.freqs && scorer.last_doc_in_block() == TERMINATED &&
          scorer.defers_last_pair()) {
        walk_last_block_settling(scorer, rest, threshold, cb);
        return;
      }
      threshold = walk_parts(scorer, rest, threshold, cb);
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.shallow_seek(doc);
      continue;
    }
    for (;;) {
      Score s = scorer.score();
      if (s > threshold) threshold = cb(doc, s);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return;
    }
    doc += 1;
    scorer.shallow_seek(doc);
  }
}

LResult<WeightPtr> TermQuery::weight(const EnableScoring& mode) const {
  const FieldEntry& entry = mode.schema->get_field_entry(term_.field());
  // A field kept only as a fast field answers equality through its column.
  if (!entry.is_indexed() && entry.is_fast() && !mode.is_scoring_enabled() && term_.typ() != Type::Facet)
    return FastFieldRangeWeight::for_bounds(*mode.schema, term_, term_);
  if (!entry.is_indexed())
    return fail(LumbraError::schema_error("Field " + quote_text(entry.name()) + " is not indexed."));
  if (mode.is_scoring_enabled()) {
    SegmentTerms entries;
    LUMBRA_TRY_ASSIGN(Bm25Weight bm25, Bm25Weight::for_terms(*mode.statistics, {term_}, std::span<SegmentTerms>(&entries, 1)));
    const bool field_freqs = has_freqs(entry.index_record_option().value_or(RecordOption::Basic));
    return WeightPtr(std::make_unique<TermWeight>(term_, option_, std::move(bm25), true, std::move(entries), field_freqs));
  }
  // One placeholder shared by every unscored term weight: a delete of each added file queues one
  // such weight until the next commit, and a norm table each made them weigh a kilobyte apiece.
  static const Bm25Weight placeholder = Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  return WeightPtr(std::make_unique<TermWeight>(term_, RecordOption::Basic, placeholder, false));
}

LResult<void> TermWeight::scorer_parts(const SegmentView& reader, Parts& out) const {
  // The frequency only picks the unscored shortcut; a scored search looks the term up once, for
  // its postings, instead of once more in every segment.
  if (!scoring_) {
    LUMBRA_TRY_ASSIGN(std::optional<uint32_t> df, reader.doc_freq(term_));
    if (!df) return {};
    if (*df == reader.max_doc()) {
      out.all = std::make_unique<AllScorer>(0, reader.max_doc());
      return {};
    }
  }
  // The statistics pass's entry: the term is not looked up again, and a segment without it opens nothing.
  const SegmentTerm* entry = entries_.find(reader.id());
  if (entry && !entry->doc_freq) return {};
  LUMBRA_TRY_ASSIGN(out.postings, open_postings(reader, entry));
  if (!out.postings) return {};
  const uint32_t max_doc = reader.max_doc();
  float own = 0.0f;
  if (scoring_ && entry && entry->norms) {
    out.norms = entry->norms->borrowed();
    own = entry->own_average;
  } else if (scoring_) {
    LUMBRA_TRY_ASSIGN(out.norms, reader.fieldnorms(term_.field()));
    if (out.norms && max_doc > 0) {
      LUMBRA_TRY_ASSIGN(uint64_t tokens, reader.total_num_tokens(term_.field()));
      own = static_cast<float>(tokens) / static_cast<float>(max_doc);
    }
  }
  if (out.norms) std::tie(out.own_average, out.shorter) = bounds_average(max_doc, own);
  if (!out.norms) {
    out.no_lengths = true;
    out.norms = fieldnorm::FieldNormReader::constant(max_doc, 1);
  }
  return {};
}

std::pair<float, float> TermWeight::bounds_average(uint32_t max_doc, float own) const {
  // A full block's stored pair is the document that scored best under this segment's own average
  // length, so it bounds the block under that average; BlockBounds reads it under the search's.
  const float used = bm25_.average_fieldnorm();
  if (max_doc > 0 && own > 0.0f && used > 0.0f && own != used) return {own, own < used ? own / used : 1.0f};
  return {0.0f, 1.0f};
}

LResult<std::unique_ptr<TermPostings>> TermWeight::open_postings(const SegmentView& reader, const SegmentTerm* entry) const {
  std::unique_ptr<TermPostings> spare = spare_ ? spare_->take() : nullptr;
  auto opened = entry ? reader.postings_of(term_, *entry, option_, spare) : reader.postings_reusing(term_, option_, spare);
  if (spare) spare_->give(std::move(spare));
  return opened;
}

LResult<TermWeight::Specialized> TermWeight::specialized_scorer(const SegmentView& reader, float boost, bool lend) const {
  Parts p;
  LUMBRA_TRY(scorer_parts(reader, p));
  Specialized out;
  out.all = std::move(p.all);
  if (p.postings) {
    Bm25Weight w = lend ? bm25_.borrowed() : bm25_;
    if (boost != 1.0f) w = w.boost_by(boost);
    out.term = std::make_unique<TermScorer>(std::move(p.postings), std::move(*p.norms), std::move(w), p.own_average,
                                             p.shorter, lend ? lent_spare() : spare_, p.no_lengths);
  }
  return out;
}

LResult<ScorerPtr> TermWeight::scorer_lent(const SegmentView& reader, float boost, bool lend) const {
  LUMBRA_TRY_ASSIGN(Specialized s, specialized_scorer(reader, boost, lend));
  if (s.term) return ScorerPtr(std::move(s.term));
  if (s.all) return std::move(s.all);
  return ScorerPtr(std::make_unique<EmptyScorer>());
}

LResult<ScorerPtr> TermWeight::scorer(const SegmentView& reader, float boost) const {
  return scorer_lent(reader, boost, false);
}

// explain, count and the walks below end their scorer within the call: it borrows this weight's tables.
LResult<Explanation> TermWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(Specialized s, specialized_scorer(reader, 1.0f, true));
  if (s.all) {
    if (doc < reader.max_doc()) return Explanation("AllQuery", 1.0f);
    return fail(does_not_match(doc));
  }
  if (!s.term || s.term->doc() > doc) return fail(does_not_match(doc));
  const bool at = s.term->seek(doc) == doc;
  LUMBRA_TRY(walk_status(*s.term));
  if (!at) return fail(does_not_match(doc));
  Explanation e = s.term->explain();
  e.add_context("Term=" + term_.debug());
  return e;
}

LResult<uint32_t> TermWeight::count(const SegmentView& reader) const {
  if (const AliveBitSet* alive = reader.alive_bitset()) {
    LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer_lent(reader, 1.0f, true));
    const uint32_t n = s->count(*alive);
    LUMBRA_TRY(walk_status(*s));
    return n;
  }
  LUMBRA_TRY_ASSIGN(std::optional<uint32_t> df, reader.doc_freq(term_));
  return df.value_or(0);
}

LResult<void> TermWeight::for_each(const SegmentView& reader, const DocCallback& cb) const {
  LUMBRA_TRY_ASSIGN(Specialized s, specialized_scorer(reader, 1.0f, true));
  if (s.all) for_each_scorer(*s.all, cb);
  if (!s.term) return {};
  for_each_scorer(*s.term, cb);
  return walk_status(*s.term);
}

LResult<void> TermWeight::for_each_no_score(const SegmentView& reader, const BatchCallback& cb) const {
  LUMBRA_TRY_ASSIGN(Specialized s, specialized_scorer(reader, 1.0f, true));
  if (s.all) for_each_no_score_scorer(*s.all, cb);
  if (!s.term) return {};
  for_each_no_score_scorer(*s.term, cb);
  return walk_status(*s.term);
}

// In the caller's slot, within this weight's call: no allocation, and the weight's tables and spare
// cursor are lent instead of counted.
LResult<bool> TermWeight::scorer_in(const SegmentView& reader, std::optional<TermScorer>& slot) const {
  slot.reset();
  return scorer_moved_in(reader, slot);
}

LResult<bool> TermWeight::scorer_moved_in(const SegmentView& reader, std::optional<TermScorer>& slot) const {
  if (slot) slot->settle_unasked_last_pair();
  const SegmentTerm* entry = scoring_ ? entries_.find(reader.id()) : nullptr;
  if (entry && !entry->doc_freq) return false;
  if (!entry || !entry->norms) {
    // Made from its parts, the old scorer's cursor given back first for the new one to take.
    slot.reset();
    Parts p;
    LUMBRA_TRY(scorer_parts(reader, p));
    if (p.all) return fail(LumbraError::invalid_argument("for each pruning should only be called if scoring is enabled"));
    if (!p.postings) return false;
    slot.emplace(std::move(p.postings), std::move(*p.norms), bm25_.borrowed(), p.own_average, p.shorter, lent_spare(),
                 p.no_lengths);
    return true;
  }
  // The statistics pass's entry with the field's lengths on it (a scored search's usual case): the
  // cursor goes straight into the slot, with no parts between; a scorer already there keeps its own,
  // reopened in place.
  if (slot) {
    auto r = reader.reopen(term_, *entry, option_, slot->cursor_slot());
    if (!r.ok() || !slot->has_postings()) {
      slot.reset();
      if (!r.ok()) return fail(std::move(r).error());
      return false;
    }
    const auto [own, shorter] = bounds_average(reader.max_doc(), entry->own_average);
    slot->moved_to(entry->norms->borrowed(), own, shorter);
  } else {
    auto opened = open_postings(reader, entry);
    if (!opened.ok()) return fail(std::move(opened).error());
    if (!*opened) return false;
    const auto [own, shorter] = bounds_average(reader.max_doc(), entry->own_average);
    slot.emplace(std::move(*opened), entry->norms->borrowed(), bm25_.borrowed(), own, shorter, lent_spare(), false);
  }
  if (entry->last_known) slot->pair_known();
  return true;
}

LResult<void> TermWeight::for_each_pruning_segments(std::span<const std::shared_ptr<const SegmentView>> segments,
                                                    const SegmentStart& start, const PruningCallback& cb) const {
  std::optional<TermScorer> scorer;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Score threshold = start(k);
    LUMBRA_TRY_ASSIGN(bool found, scorer_moved_in(*segments[k], scorer));
    if (!found) continue;
    block_wand_single_scorer(*scorer, threshold, cb);
    LUMBRA_TRY(walk_status(*scorer));
  }
  if (scorer) scorer->settle_unasked_last_pair();
  return {};
}

bool TermWeight::segment_hints(std::span<const std::shared_ptr<const SegmentView>> segments,
                               std::span<Score> out) const {
  if (!scoring_) return false;
  for (size_t k = 0; k < segments.size(); ++k) {
    // The entries are in the searcher's order, which the segments' hints are asked in.
    const uint64_t id = segments[k]->id();
    const SegmentTerm* entry = k < entries_.size() && entries_[k].view == id ? &entries_[k] : entries_.find(id);
    if (!entry) return false;
    if (!entry->doc_freq) {
      out[k] = std::numeric_limits<Score>::lowest();
      continue;
    }
    // The best of the full blocks' pairs and the last block's, under this search's lengths; a
    // segment whose pairs are not known yet (a first search) keeps its place after the known.
    Score best = 0.0f;
    if (entry->best) best = bm25_.score_tf(entry->best->first, static_cast<float>(entry->best->second));
    if (entry->last_known && entry->last)
      best = std::max(best, bm25_.score_tf(entry->last->first, static_cast<float>(entry->last->second)));
    out[k] = best;
  }
  return true;
}

LResult<void> TermWeight::for_each_pruning(Score threshold, const SegmentView& reader, const PruningCallback& cb) const {
  std::optional<TermScorer> scorer;
  LUMBRA_TRY_ASSIGN(bool found, scorer_in(reader, scorer));
  if (!found) return {};
  block_wand_single_scorer(*scorer, threshold, cb);
  LUMBRA_TRY(walk_status(*scorer));
  scorer->settle_unasked_last_pair();
  return {};
}

}  // namespace lumbra::query
