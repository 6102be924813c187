// Pruned union of term scorers: the clauses whose summed score bounds cannot beat the threshold
// only add to documents the others found.
#pragma once

#include <memory>
#include <vector>

#include "lumbra/src/query/term_query.h"

namespace lumbra::query {

// Scores must not be negative (bounds are summed as maxima).
void max_score_union(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold, const PruningCallback& cb);

}  // namespace lumbra::query
