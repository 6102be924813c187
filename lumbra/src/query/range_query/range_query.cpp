#include "lumbra/src/query/range_query/range_query.h"

#include "lumbra/src/query/scorers.h"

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
  if (t != Type::U64 && t != Type::I64 && t != Type::F64 && t != Type::Date && t != Type::Bool)
    return fail(LumbraError::invalid_argument("Range on a fast field of type other than u64, i64, f64 or date is not supported"));
  auto w = std::make_unique<FastFieldRangeWeight>(std::move(lower), std::move(upper));
  w->column_ = entry.name();
  return WeightPtr(std::move(w));
}

LResult<ScorerPtr> FastFieldRangeWeight::scorer(const SegmentView& reader, float boost) const {
  LUMBRA_TRY_ASSIGN(uint64_t lo, term_to_u64(lower_));
  LUMBRA_TRY_ASSIGN(uint64_t hi, term_to_u64(upper_));
  LUMBRA_TRY_ASSIGN(auto docs, reader.fast_u64_docs_in_range(column_, lo, hi));
  if (!docs) return ScorerPtr(std::make_unique<EmptyScorer>());
  return ScorerPtr(std::make_unique<ConstScorer>(std::make_unique<VecDocSet>(std::move(*docs)), boost));
}

LResult<Explanation> FastFieldRangeWeight::explain(const SegmentView& reader, DocId doc) const {
  LUMBRA_TRY_ASSIGN(ScorerPtr s, scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return fail(does_not_match(doc));
  return Explanation("Const", s->score());
}

}  // namespace lumbra::query
