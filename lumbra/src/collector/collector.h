// Collectors turn each segment's matches into a segment result and merge those results.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "lumbra/src/query/query.h"

namespace lumbra::collector {

using query::DocId;
using query::Score;

struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

template <class SegmentFruit>
class SegmentCollector {
 public:
  virtual ~SegmentCollector() = default;
  virtual void collect(DocId doc, Score score) = 0;
  virtual void collect_block(std::span<const DocId> docs) {
    for (DocId d : docs) collect(d, 0.0f);
  }
  virtual SegmentFruit harvest() = 0;
};

template <class Fruit, class SegmentFruit>
class Collector {
 public:
  using fruit_type = Fruit;
  using segment_fruit_type = SegmentFruit;
  virtual ~Collector() = default;
  virtual bool requires_scoring() const = 0;
  virtual LResult<void> check_schema(const Schema&) const { return {}; }
  virtual LResult<std::unique_ptr<SegmentCollector<SegmentFruit>>> for_segment(uint32_t ord,
                                                                               const query::SegmentView& reader) const = 0;
  virtual LResult<SegmentFruit> collect_segment(const query::Weight& weight, uint32_t ord,
                                                const query::SegmentView& reader) const {
    LUMBRA_TRY_ASSIGN(auto sc, for_segment(ord, reader));
    const AliveBitSet* alive = reader.alive_bitset();
    if (requires_scoring()) {
      LUMBRA_TRY(weight.for_each(reader, [&](DocId d, Score s) {
        if (!alive || alive->is_alive(d)) sc->collect(d, s);
      }));
    } else {
      LUMBRA_TRY(weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
        if (!alive) {
          sc->collect_block(docs);
          return;
        }
        for (DocId d : docs)
          if (alive->is_alive(d)) sc->collect(d, 0.0f);
      }));
    }
    return sc->harvest();
  }
  // Whether collect_range takes part of a segment: the search may then split a large segment's
  // walk over its threads, the parts merged as segments are.
  virtual bool collects_ranges() const { return false; }
  // The documents of `range` in segment `ord`, as collect_segment keeps them from there; ranges of
  // one segment in one search never overlap.
  virtual LResult<SegmentFruit> collect_range(const query::Weight& weight, uint32_t ord, const query::SegmentView& reader,
                                              query::DocRange range) const {
    if (range.whole()) return collect_segment(weight, ord, reader);
    return fail(LumbraError::internal("this collector takes whole segments"));
  }
  // Every segment one after another in ord order, on one thread: a collector can carry what the
  // earlier segments found into the later ones.
  virtual LResult<Fruit> collect_in_order(const query::Weight& weight,
                                          std::span<const std::shared_ptr<const query::SegmentView>> segments) const {
    std::vector<SegmentFruit> fruits;
    fruits.reserve(segments.size());
    for (uint32_t ord = 0; ord < segments.size(); ++ord) {
      LUMBRA_TRY_ASSIGN(SegmentFruit f, collect_segment(weight, ord, *segments[ord]));
      fruits.push_back(std::move(f));
    }
    return merge_fruits(std::move(fruits));
  }
  virtual LResult<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const = 0;
};

}  // namespace lumbra::collector
