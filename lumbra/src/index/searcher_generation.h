// The identity of the segment states one searcher was built from, and the registry of the
// generations that some searcher still uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/src/core/segment_id.h"

namespace lumbra::index {

using SegmentDeleteOpstamps = std::map<SegmentId, std::optional<Opstamp>>;

class SearcherGeneration {
 public:
  SearcherGeneration(uint64_t generation_id, SegmentDeleteOpstamps segments)
      : id_(generation_id), segments_(std::move(segments)) {}
  uint64_t generation_id() const { return id_; }
  // Segment id to the opstamp of the delete file its reader applied (none without deletes).
  const SegmentDeleteOpstamps& segments() const { return segments_; }
  std::string debug() const;

 private:
  uint64_t id_;
  SegmentDeleteOpstamps segments_;
};

// Generations stay listed while a handle returned by track() exists.
class GenerationInventory {
 public:
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> entries_;
};

}  // namespace lumbra::index
