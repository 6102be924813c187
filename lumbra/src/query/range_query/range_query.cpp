#include "lumbra/src/query/range_query/range_query.h"

#include "lumbra/src/fastfield/readers.h"
#include "lumbra/src/query/range_query/json_range.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"

namespace lumbra::query {
namespace {

class VecDocSet final : public DocSet {
 public:
  explicit VecDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId seek(DocId target) override {
    if (doc() >= target) return doc();
    i_ = static_cast<size_t>(std::lower_bound(docs_.begin() + static_cast<long>(i_), docs_.end(), target) - docs_.begin());
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  size_t i_ = 0;
};

}  // namespace

LResult<uint64_t> term_to_u64(const Term& term) {
  Type t = term.typ();
  auto bytes = term.serialized_value_bytes();
  if ((t == Type::U64 || t == Type::I64 || t == Type::F64 || t == Type::Date) && bytes.size() == 8) {
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
  return fail(LumbraError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term.debug()));
}

LResult<WeightPtr> FastFieldRangeWeight::for_bounds(const Schema& schema, Term lower, Term upper) {
  const FieldEntry& entry = schema.get_field_entry(lower.field());
  Type t = entry.field_type().value_type();
  if (t == Type::Facet)
    return fail(LumbraError::invalid_argument("Range on a fast field of type other than u64, i64, f64, date, str, bytes or ip address is not supported"));
  auto w = std::make_unique<FastFieldRangeWeight>(std::move(lower), std::move(upper));
  w->column_ = t == Type::Json ? json_term_column_name(schema, w->lower_) : entry.name();
  w->type_ = t;
  return WeightPtr(std::move(w));
}

namespace {

ScorerPtr const_scorer(std::vector<DocId> docs, float boost) {
  return ScorerPtr(std::make_unique<ConstScorer>(std::make_unique<VecDocSet>(std::move(docs)), boost));
}

LResult<columns::Ipv6Addr> term_to_ip(const Term& term) {
  auto bytes = term.serialized_value_bytes();
  if (term.typ() != Type::IpAddr || bytes.size() != 16) return fail(LumbraError::invalid_argument("Expected ip address"));
  columns::Ipv6Addr a;
  std::copy(bytes.begin(), bytes.end(), a.octets.begin());
  return a;
}

}  // namespace

LResult<ScorerPtr> FastFieldRangeWeight::dictionary_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc,
                                                           float boost) const {
  std::optional<columns::BytesColumn> col;
  if (type_ == Type::Str) {
    LUMBRA_TRY_ASSIGN(auto s, readers.str(column_));
    if (s) col = std::move(s->bytes);
  } else {
    LUMBRA_TRY_ASSIGN(auto b, readers.bytes(column_));
    col = std::move(b);
  }
  if (!col) return ScorerPtr(std::make_unique<EmptyScorer>());
  auto lo_key = lower_.serialized_value_bytes();
  auto hi_key = upper_.serialized_value_bytes();
  auto ords = col->dictionary->key_bounds_to_ordinal_bounds(automata::KeyBound::included(lo_key),
                                                            automata::KeyBound::included(hi_key));
  if (!ords.ok()) return fail(LumbraError(std::move(ords).error()));
  auto [lo, hi] = *ords;
  // Lower: included on the key's ordinal or on the next key's; the latter can be past the last key.
  if (lo.kind != sorted::OrdBound::Kind::Included) return ScorerPtr(std::make_unique<EmptyScorer>());
  uint64_t start = lo.value;
  uint64_t end = hi.value;
  if (hi.kind == sorted::OrdBound::Kind::Excluded) {
    if (end == 0) return ScorerPtr(std::make_unique<EmptyScorer>());
    --end;
  } else if (hi.kind == sorted::OrdBound::Kind::Unbounded) {
    return ScorerPtr(std::make_unique<EmptyScorer>());
  }
  if (end < start || start >= col->num_terms()) return ScorerPtr(std::make_unique<EmptyScorer>());
  std::vector<DocId> docs;
  col->term_ord_column.row_ids_for_value_range(start, end, 0, max_doc, docs);
  return const_scorer(std::move(docs), boost);
}

LResult<ScorerPtr> FastFieldRangeWeight::ip_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc,
                                                   float boost) const {
  LUMBRA_TRY_ASSIGN(auto lo, term_to_ip(lower_));
  LUMBRA_TRY_ASSIGN(auto hi, term_to_ip(upper_));
  LUMBRA_TRY_ASSIGN(auto col, readers.ip_addr(column_));
  if (!col) return ScorerPtr(std::make_unique<EmptyScorer>());
  std::vector<DocId> docs;
  if (lo <= hi) col->row_ids_for_value_range(lo, hi, 0, max_doc, docs);
  return const_scorer(std::move(docs), boost);
}

LResult<ScorerPtr> FastFieldRangeWeight::column_scorer(const fastfield::FastFieldReaders& readers, uint32_t max_doc,
                                                       float boost) const {
  if (type_ == Type::IpAddr) return ip_scorer(readers, max_doc, boost);
  if (type_ == Type::Json) {
    LUMBRA_TRY_ASSIGN(auto docs, json_range_docs(readers.columnar(), column_, lower_, upper_, max_doc));
    return const_scorer(std::move(docs), boost);
  }
  return dictionary_scorer(readers, max_doc, boost);
}

LResult<ScorerPtr> FastFieldRangeWeight::scorer(const SegmentView& reader, float boost) const {
  if (type_ == Type::Str || type_ == Type::Bytes || type_ == Type::IpAddr || type_ == Type::Json) {
    // These columns are read straight from the segment's fast-field file.
    auto* seg = dynamic_cast<const SegmentReaderView*>(&reader);
    if (!seg) return ScorerPtr(std::make_unique<EmptyScorer>());
    const auto& r = seg->reader();
    LUMBRA_TRY_ASSIGN(auto readers, fastfield::FastFieldReaders::open(r.fast_fields_file(), r.schema()));
    return column_scorer(readers, r.max_doc(), boost);
  }
  LUMBRA_TRY_ASSIGN(uint64_t lo, term_to_u64(lower_));
  LUMBRA_TRY_ASSIGN(uint64_t hi, term_to_u64(upper_));
  LUMBRA_TRY_ASSIGN(auto docs, reader.fast_u64_docs_in_range(column_, lo, hi));
  if (!docs) return ScorerPtr(std::make_unique<EmptyScorer>());
  return const_scorer(std::move(*docs), boost);
}

LResult<Explanation> FastFieldRangeWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return fail(does_not_match(doc));
  return Explanation("Const", s->score());
}

}  // namespace lumbra::query
