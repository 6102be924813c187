// Top-k walks of term scorers that skip what the score bounds rule out: a union whose clauses of
// low bound only add to documents the others found, an intersection that skips whole blocks.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "lumbra/src/query/term_query.h"

namespace lumbra::query {

// Scores must not be negative (bounds are summed as maxima); at most kMaxUnionClauses clauses.
inline constexpr size_t kMaxUnionClauses = 64;
// Over scorers the caller keeps. A union whose clauses may be conjunctions: clause i is the next
// sizes[i] scorers, cheapest first (the order a conjunction sums its scores in); a clause of one
// scorer is that term. Both walks start where the scorers stand and end after document `last`.
void max_score_union(std::span<TermScorer* const> scorers, std::span<const uint32_t> sizes, DocId last, Score threshold,
                     const PruningCallback& cb);
// Two scorers or more; scores summed as the plain intersection sums them. Reorders the scorers
// (fewest documents first).
void max_score_intersection(std::span<TermScorer*> scorers, DocId last, Score threshold, const PruningCallback& cb);

}  // namespace lumbra::query
