/*
 * Ranks the documents matching a query by the first value of a u64 fast field. Each segment is
 * walked without scores into a bounded heap, which gives its best entries in no set order.
 * merge_fruits then pushes the segments' entries through a second heap of the same size, sorts
 * them and drops the offset. The comparator is a template argument, so the order is chosen once
 * per call and not at each push.
 */
#include "lumbra/src/collector/top_docs_by_field.h"

#include "lumbra/src/collector/top_n.h"

namespace lumbra::collector {
namespace {

// A document without a value ranks after every document with one.
struct DescValue {
  // With both values missing neither side is better, so the heap falls back to document order. 7
  // beats a missing value, and a missing value never beats 7.
  static bool better(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) { return a && (!b || *a > *b); }
};
struct AscValue {
  // This is not the mirror of DescValue: the plain < of std::optional would put missing values
  // first.
  static bool better(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) { return a && (!b || *a < *b); }
};

template <class O>
LResult<std::vector<ValuedAddress>> collect(size_t n, const query::Weight& weight, uint32_t ord,
                                            const query::SegmentView& reader, const query::SegmentView::U64Values& values) {
  // Ties within a segment go to the lower DocId.
  TopNComputer<std::optional<uint64_t>, DocId, O> top(n);
  const AliveBitSet* alive = reader.alive_bitset();
  LUMBRA_TRY(weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
    // A null alive set lets every document through.
    for (DocId d : docs)
      if (!alive || alive->is_alive(d)) top.push(values(d), d);
  }));
  std::vector<ValuedAddress> out;
  // into_vec hands over the heap's own layout, unsorted, which is enough because merge ranks
  // again. The segment ord is added here, as a bare DocId means nothing across segments.
  for (auto& e : std::move(top).into_vec()) out.emplace_back(e.feature, DocAddress{ord, e.doc});
  return out;
}

template <class O>
std::vector<ValuedAddress> merge(size_t n, size_t offset, std::vector<std::vector<ValuedAddress>>& fruits) {
  TopNComputer<std::optional<uint64_t>, DocAddress, O> top(n);
  for (auto& f : fruits)
    for (auto& [v, a] : f) top.push(v, a);
  std::vector<ValuedAddress> out;
  auto sorted = std::move(top).into_sorted_vec();
  // With limit 10 and offset 20 the heap holds up to 30 entries and indexes 20 to 29 are returned.
  // With 20 matches or fewer the loop never runs.
  for (size_t i = offset; i < sorted.size(); ++i) out.emplace_back(sorted[i].feature, sorted[i].doc);
  return out;
}

}  // namespace

LResult<TopDocsByField> TopDocsByField::make(std::string field, Order order, size_t limit, size_t offset) {
  if (limit < 1) return fail(LumbraError::invalid_argument("Limit must be strictly greater than 0."));
  return TopDocsByField(std::move(field), order, limit, offset);
}

LResult<void> TopDocsByField::check_schema(const Schema& schema) const {
  LUMBRA_TRY_ASSIGN(Field f, schema.get_field(field_));
  const FieldEntry& e = schema.get_field_entry(f);
  if (!e.is_fast()) return fail(LumbraError::schema_error("Field `" + field_ + "` is not a fast field."));
  Type t = e.field_type().value_type();
  if (t != Type::U64)
    return fail(LumbraError::schema_error("Field `" + field_ + "` is of type " + std::string(type_name(t)) +
                                          ", not of the type U64."));
  return {};
}

LResult<std::unique_ptr<SegmentCollector<std::vector<ValuedAddress>>>> TopDocsByField::for_segment(
    uint32_t, const query::SegmentView&) const {
  // The segment collector interface passes scores and no field values, so this route reports an
  // error and collect_segment does the work.
  return fail(LumbraError::internal("values are collected by collect_segment"));
}

LResult<std::vector<ValuedAddress>> TopDocsByField::collect_segment(const query::Weight& weight, uint32_t ord,
                                                                    const query::SegmentView& reader) const {
  LUMBRA_TRY_ASSIGN(auto values, reader.fast_u64_first_values(field_));
  if (!values)
    return fail(LumbraError::fast_field_not_available(field_));
  if (order_ == Order::Desc) return collect<DescValue>(heap_len_, weight, ord, reader, *values);
  return collect<AscValue>(heap_len_, weight, ord, reader, *values);
}

LResult<std::vector<ValuedAddress>> TopDocsByField::merge_fruits(std::vector<std::vector<ValuedAddress>> fruits) const {
  // As limit is at least 1, this holds only when limit + offset wrapped around. For limit 10 and
  // an offset 5 below 2^64, heap_len_ is 5 and the page is empty.
  if (offset_ >= heap_len_) return std::vector<ValuedAddress>();
  return order_ == Order::Desc ? merge<DescValue>(heap_len_, offset_, fruits) : merge<AscValue>(heap_len_, offset_, fruits);
}

}  // namespace lumbra::collector
