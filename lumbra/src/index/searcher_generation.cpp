/*
 * Renders a generation as text, and keeps the registry as weak references behind one mutex,
 * pruning dead entries both when adding and when listing.
 */
#include "lumbra/src/index/searcher_generation.h"

namespace lumbra::index {

std::string SearcherGeneration::debug() const {
  std::string s = "SearcherGeneration { generation_id: " + std::to_string(id_) + ", segments: {";
  bool first = true;
  for (const auto& [id, del] : segments_) {
    s += first ? " " : ", ";
    first = false;
    s += id.debug() + ": " + (del ? "Some(" + std::to_string(*del) + ")" : std::string("None"));
  }
  // No segments gives "segments: {} }"; one without deletes gives "segments: { id: None } }".
  return s + (first ? "} }" : " } }");
}

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto g = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lk(mu_);
  // Dead entries are dropped now and then so that the list stays short between listings.
  if (entries_.size() >= 32 && entries_.size() % 32 == 0) std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  // If all 32 entries were live, the sweep removed none and the next runs at 64.
  entries_.push_back(g);
  return g;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  // Pruning and collecting share one pass: lock() tests and takes ownership in one step, so a
  // generation cannot die between the check and the copy.
  std::erase_if(entries_, [&](const auto& w) {
    auto g = w.lock();
    if (!g) return true;
    out.push_back(std::move(g));
    return false;
  });
  return out;
}

}  // namespace lumbra::index
