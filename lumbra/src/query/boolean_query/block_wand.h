// Pruned union of term scorers: skips documents and blocks whose summed score bounds cannot beat
// the threshold.
#pragma once

#include <memory>
#include <vector>

#include "lumbra/src/query/term_query.h"

namespace lumbra::query {

void block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& cb);

}  // namespace lumbra::query
