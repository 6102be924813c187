// Counts of the pruned walks' work, in a build with LUMBRA_WALK_COUNTS (the VORNIX_WALK_COUNTS
// option) only: how many documents a top-k search scores, and which clause brought them, beside
// the k it keeps. Without it the counting compiles to nothing.
#pragma once

#ifdef LUMBRA_WALK_COUNTS
#include <atomic>
#include <cstdint>

namespace lumbra::query {

struct WalkCounts {
  // Union windows, and those passed over on their bounds alone.
  std::atomic<uint64_t> windows{0}, skipped{0};
  // Documents a walked clause brought, other clauses looked up for them, documents whose every
  // clause was scored, and those handed to the collector.
  std::atomic<uint64_t> candidates{0}, lookups{0}, completed{0}, handed{0};
  // Documents a conjunction's lead brought.
  std::atomic<uint64_t> intersection{0};
  // Candidates by each clause that brought them (its place in the query; the last counts the rest).
  std::atomic<uint64_t> by_clause[8]{};
};

inline WalkCounts& walk_counts() {
  static WalkCounts counts;
  return counts;
}

}  // namespace lumbra::query

#define LUMBRA_WALK_COUNT(field) ::lumbra::query::walk_counts().field.fetch_add(1, std::memory_order_relaxed)
#define LUMBRA_WALK_COUNT_CLAUSE(order) \
  ::lumbra::query::walk_counts().by_clause[(order) < 8 ? (order) : 7].fetch_add(1, std::memory_order_relaxed)
#else
#define LUMBRA_WALK_COUNT(field) ((void)0)
#define LUMBRA_WALK_COUNT_CLAUSE(order) ((void)0)
#endif
