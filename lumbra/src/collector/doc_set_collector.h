// The set of addresses of every alive matching document; needs no scores.
#pragma once

#include <functional>
#include <unordered_set>
#include <utility>

#include "lumbra/src/collector/collector.h"

namespace lumbra::collector {

// Puts the segment in the high 32 bits and the document in the low ones: segment 1, document 5
// hashes 4294967301.
struct DocAddressHash {
  size_t operator()(const DocAddress& a) const noexcept {
    return std::hash<uint64_t>()((uint64_t{a.segment_ord} << 32) | a.doc_id);
  }
};

using DocAddressSet = std::unordered_set<DocAddress, DocAddressHash>;
// A segment's matches, tagged with its ordinal.
using SegmentDocSet = std::pair<uint32_t, std::unordered_set<DocId>>;

class DocSetSegmentCollector final : public SegmentCollector<SegmentDocSet> {
 public:
  explicit DocSetSegmentCollector(uint32_t ord) : fruit_{ord, {}} {}
  void collect(DocId doc, Score) override { fruit_.second.insert(doc); }
  void collect_block(std::span<const DocId> docs) override { fruit_.second.insert(docs.begin(), docs.end()); }
  // Moves the set out, so harvest is called once, after the last collect.
  SegmentDocSet harvest() override { return std::move(fruit_); }

 private:
  SegmentDocSet fruit_;
};

class DocSetCollector final : public Collector<DocAddressSet, SegmentDocSet> {
 public:
  // Sends collect_segment down its path without scores. Deleted documents are dropped there,
  // before collect; a segment without an alive set passes whole blocks to collect_block.
  bool requires_scoring() const override { return false; }
  LResult<std::unique_ptr<SegmentCollector<SegmentDocSet>>> for_segment(uint32_t ord,
                                                                       const query::SegmentView&) const override {
    return std::unique_ptr<SegmentCollector<SegmentDocSet>>(std::make_unique<DocSetSegmentCollector>(ord));
  }
  LResult<DocAddressSet> merge_fruits(std::vector<SegmentDocSet> fruits) const override {
    size_t n = 0;
    for (const auto& f : fruits) n += f.second.size();
    DocAddressSet all;
    // Documents are unique within a segment and addresses differ by ordinal across segments, so
    // with one fruit for each segment n is the final size and the set need not rehash while it
    // fills.
    all.reserve(n);
    for (const auto& [ord, docs] : fruits)
      for (DocId d : docs) all.insert(DocAddress{ord, d});
    return all;
  }
};

}  // namespace lumbra::collector
