#include "lumbra/src/core/search.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lumbra/src/postings/postings.h"

namespace lumbra::core {

std::vector<WalkPart> walk_parts(std::span<const uint32_t> max_docs, WalkSplit split) {
  uint64_t total = 0;
  for (uint32_t n : max_docs) total += n;
  const size_t most = std::max<size_t>(split.most_parts, 1);
  const uint64_t share = std::max<uint64_t>({split.from_docs, (total + most - 1) / most, 1});
  const uint64_t parts = std::max<uint64_t>(1, std::min<uint64_t>(most, (total + share - 1) / share));
  // Each range sets up its own cursors and top: none is made smaller than this.
  const uint64_t least = std::max<uint64_t>(split.from_docs / 2, 1);
  std::vector<WalkPart> out(1);
  uint64_t before = 0;  // documents of the earlier segments
  uint64_t next = 1;    // the next cut, as a share of the total
  for (uint32_t ord = 0; ord < max_docs.size(); ++ord) {
    const uint64_t n = max_docs[ord];
    uint64_t at = 0;  // the segment's first document not yet in a range
    bool ends_part = false;
    while (next < parts) {
      const uint64_t cut = total * next / parts;
      if (cut >= before + n) break;
      ++next;
      // A cut near a segment's edge moves to it, and one into a small segment to its nearer edge.
      uint64_t in = cut - before;
      if (n < split.from_docs) in = in * 2 < n ? 0 : n;
      if (in < at + least) in = at;
      if (n - in < least) in = n;
      if (in == n) {
        ends_part = true;
        continue;
      }
      if (in > at) {
        out.back().emplace_back(ord, query::DocRange{static_cast<query::DocId>(at), static_cast<query::DocId>(in)});
        at = in;
      }
      if (!out.back().empty()) out.emplace_back();
    }
    // A segment's last range runs to the walk's end, as a whole segment's walk does.
    out.back().emplace_back(ord, query::DocRange{static_cast<query::DocId>(at), query::TERMINATED});
    if (ends_part) out.emplace_back();
    before += n;
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

SegmentSearcher::SegmentSearcher(Schema schema, std::vector<std::shared_ptr<const query::SegmentView>> segments,
                                 Executor executor)
    : schema_(std::move(schema)), segments_(std::move(segments)), executor_(std::move(executor)) {
  for (const auto& s : segments_) total_docs_ += s->max_doc();
}

LResult<uint64_t> SegmentSearcher::total_num_tokens(Field field) const {
  if (const uint64_t* kept = tokens_->by_field.find(field)) return *kept;
  uint64_t n = 0;
  for (const auto& s : segments_) {
    LUMBRA_TRY_ASSIGN(uint64_t t, s->total_num_tokens(field));
    n += t;
  }
  // Failures are not kept: a later search asks the segments again.
  std::lock_guard lock(tokens_->mu);
  tokens_->by_field.publish(field, n);
  return n;
}

LResult<uint64_t> SegmentSearcher::total_num_docs() const { return total_docs_; }

std::shared_ptr<const query::NormTable> SegmentSearcher::norm_table(Field field, float average) const {
  const auto* kept = tokens_->tables.find(field);
  if (kept && kept->first == average) return kept->second;
  auto table = query::Bm25Weight::norm_table(average);
  // A field that holds another average keeps it (publish also skips a full set).
  if (!kept) {
    std::lock_guard lock(tokens_->mu);
    tokens_->tables.publish(field, {average, table});
  }
  return table;
}

LResult<uint64_t> SegmentSearcher::doc_freq(const Term& term) const {
  uint64_t n = 0;
  for (const auto& s : segments_) {
    LUMBRA_TRY_ASSIGN(std::optional<uint32_t> df, s->doc_freq(term));
    n += df.value_or(0);
  }
  return n;
}

LResult<uint64_t> SegmentSearcher::doc_freq_entries(const Term& term, query::SegmentTerms& entries, bool bounds) const {
  const auto bytes = term.serialized_value_bytes();
  const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  {
    std::lock_guard lock(terms_->mu);
    for (size_t i = 0; i < terms_->used; ++i) {
      KeptTerm& k = terms_->slots[i];
      // Entries kept without their pairs are looked up again for scorers that bound blocks: the
      // views learn the pairs, and the term is kept again with them.
      if (k.field == term.field() && k.key == key && (k.bounds || !bounds)) {
        entries.assign(k.entries);
        return k.doc_freq;
      }
    }
  }
  entries.clear();
  entries.reserve(segments_.size());
  uint64_t n = 0;
  for (const auto& s : segments_) {
    query::SegmentTerm& e = entries.add();
    if (auto r = s->term_entry(term, e); !r.ok()) {
      entries.pop();
      return fail(std::move(r).error());
    }
    s->entry_lengths(term.field(), e);
    n += e.doc_freq.value_or(0);
  }
  // Kept once a cursor has worked out every partial last block's pair: kept before, each later search
  // would work them out again. A phrase's walks work out no pairs: its terms are kept once every
  // segment looked them up before, with what the earlier walks left (the decoded last blocks).
  bool complete = true, again = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    const query::SegmentTerm& e = entries[i];
    if (e.doc_freq && *e.doc_freq % postings::BLOCK_LEN != 0 && !e.last_known) complete = false;
    if (e.doc_freq && !e.again) again = false;
  }
  if (!complete && (bounds || !again)) return n;
  // Built outside the lock and swapped in: nothing allocates under it, and a failed allocation leaves
  // no slot half written. The slot's old contents are freed once the lock is let go.
  KeptTerm kept;
  kept.field = term.field();
  kept.key.assign(key);
  kept.doc_freq = n;
  kept.entries.assign(entries);
  kept.bounds = complete;
  std::lock_guard lock(terms_->mu);
  for (size_t i = 0; i < terms_->used; ++i) {
    KeptTerm& k = terms_->slots[i];
    if (k.field != term.field() || k.key != key) continue;
    // Kept meanwhile; entries without the pairs give way to entries with them.
    if (!k.bounds && complete) std::swap(k, kept);
    return n;
  }
  std::swap(terms_->slots[terms_->next], kept);
  terms_->next = (terms_->next + 1) % terms_->slots.size();
  if (terms_->used < terms_->slots.size()) ++terms_->used;
  return n;
}

LResult<uint64_t> SegmentSearcher::count(const query::Query& q) const {
  LUMBRA_TRY_ASSIGN(query::WeightPtr w, q.weight(query::EnableScoring::disabled(schema_)));
  uint64_t n = 0;
  for (const auto& s : segments_) {
    LUMBRA_TRY_ASSIGN(uint32_t c, w->count(*s));
    n += c;
  }
  return n;
}

LResult<query::Explanation> SegmentSearcher::explain(const query::Query& q, collector::DocAddress addr) const {
  LUMBRA_TRY_ASSIGN(query::WeightPtr w, q.weight(query::EnableScoring::enabled(schema_, *this)));
  return w->explain(*segments_.at(addr.segment_ord), addr.doc_id);
}

}  // namespace lumbra::core
