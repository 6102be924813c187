// The one full-text search of the program: a plan from the query text (shape, routes, terms),
// one weighted engine query over names, paths and content, ranking with match evidence, and an
// English fuzzy second pass when the first finds little.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "lumbra/src/core/executor.h"
#include "scanner/indexer/snippets.h"
#include "support/result.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}
namespace tessaro_lib::database {
class NameTable;
}

namespace tessaro_lib::scanner::indexer {

enum class QueryMode { And = 0, Or = 1, Should = 2, NamePath = 3, NameOnly = 4 };
struct SearchIntent {
  enum class Kind { Normal, ContentOnly, Recommendation };
  Kind kind = Kind::Normal;
  QueryMode mode = QueryMode::And;
  // Recommendation only: the matched terms of the best `probe_first` hits alone (0: of all); the
  // others come back with `probed` false. Their order does not depend on it.
  std::size_t probe_first = 0;
  // The caller shows only the first `ranked_files` distinct files (0: every hit matters): a hit
  // after them may keep its score without the run of the query (no higher than its own) and be
  // ranked by it.
  std::size_t ranked_files = 0;
  // False: the caller reads no hit's `matched`, which then stays empty (outside recommendations,
  // whose terms are what the caller asks for). Nothing else of a hit depends on it.
  bool matched_terms = true;
  // False: the walk starts from no floor it found first. The answer is the same either way; this
  // only lets that be checked.
  bool walk_floor = true;
  static SearchIntent normal(QueryMode m) { return {Kind::Normal, m}; }
  static SearchIntent content_only() { return {Kind::ContentOnly, QueryMode::And}; }
  static SearchIntent recommendation(QueryMode m, std::size_t probe_first = 0) {
    return {Kind::Recommendation, m, probe_first};
  }
};
std::string intent_debug(const SearchIntent& i);

struct SearchHit {
  std::uint32_t file_id = 0;
  std::vector<std::pair<std::string, std::string>> extra_terms;
  std::vector<std::pair<std::string, std::string>> matched;
  float score = 0;
  float engine_score = 0;
  float coverage = 0;
  float recency = 1;
  float bonus = 0;
  float unit_weight = 1;
  bool probed = true;  // false: `matched` was not worked out (see SearchIntent::probe_first)
  // Names were read and no active row has the file: the index still holds a file whose row went
  // (its deletion not yet committed there).
  bool gone = false;
};

struct SearchOutcome {
  std::vector<SearchHit> hits;
  std::uint64_t fuzzy_candidates = 0;
  // The floor the walk started from (0: none).
  float walk_floor = 0;
  // The highest floor the walk guessed (0: none), and whether the guess failed, so that the search
  // was walked again without one.
  float walk_guess = 0;
  bool walked_again = false;
};

// One pass over the searcher's snapshot (null: the engine is not running). `threads` may spread
// the per-segment collection and the reading of the hits' rows; the result does not depend on it.
// The hits' names come from `names` while it is fresh, otherwise from their rows: the same either way.
support::Result<SearchOutcome> search_index(const lumbra::index::Searcher* searcher, std::string_view query,
                                            const std::optional<Roaring>& allowed, const SearchIntent& intent,
                                            bool fuzzy,
                                            const lumbra::core::Executor& threads = lumbra::core::Executor::single_thread(),
                                            database::NameTable* names = nullptr);
// Runs work the caller need not wait for (the program's blocking pool); none: on the spot.
using LaterWork = std::function<void(std::function<void()>)>;

// When to give the index pages a search mapped back: once the process holds more than
// `allowance` bytes of resident shared pages over its level after the last time. A level it
// cannot read always counts as over.
class ResidentPagesBudget {
 public:
  // Reads the process's level of resident shared pages; none: the process's own reading. Every
  // page any thread maps moves that level, so a test of a small allowance hands in its own.
  using LevelReader = std::function<std::optional<std::uint64_t>()>;
  explicit ResidentPagesBudget(std::uint64_t allowance, LevelReader level = {})
      : allowance_(allowance), level_(std::move(level)) {}
  bool over(std::optional<std::uint64_t> now);
  // The level the last giving back left, less the `kept` pages it spared: they count inside the
  // allowance, so kept and newly read pages together reach it before the next giving back.
  void given_back(std::optional<std::uint64_t> now, std::uint64_t kept = 0);

 private:
  // One giving back at a time (it may run after the search): only the one that holds the claim
  // ends it.
  friend void give_back_pages(ResidentPagesBudget&, std::shared_ptr<const lumbra::index::Searcher>, const LaterWork&);
  bool claim() { return !giving_back_.exchange(true, std::memory_order_acq_rel); }
  void release() { giving_back_.store(false, std::memory_order_release); }
  std::optional<std::uint64_t> level() const;
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::uint64_t allowance_;
  LevelReader level_;
  std::atomic<std::uint64_t> base_{kUnknown};
  std::atomic<bool> giving_back_{false};
};

// Gives back the index pages the searches mapped when `budget` is over, on `later` or on the spot
// without it; while one giving back is under way, no second starts.
void give_back_pages(ResidentPagesBudget& budget, std::shared_ptr<const lumbra::index::Searcher> searcher,
                     const LaterWork& later);

// The entry of every search: a plain pass, then a fuzzy pass when it found fewer than 50 hits and
// the query has English words that may be misspelt. Each pass takes its own snapshot.
support::Result<std::vector<SearchHit>> search_with_fuzzy_fallback(
    const SearcherSource& source, std::string_view query, const std::optional<Roaring>& allowed,
    const SearchIntent& intent, const lumbra::core::Executor& threads = lumbra::core::Executor::single_thread(),
    database::NameTable* names = nullptr, const LaterWork& later = {});
// The same over the engine's own snapshots and search threads (null: unavailable). A search the
// engine failed brings the next check of the index files forward.
support::Result<std::vector<SearchHit>> search_engine_index(const fts_engine::FtsEngineHandle* engine,
                                                            std::string_view query,
                                                            const std::optional<Roaring>& allowed,
                                                            const SearchIntent& intent,
                                                            database::NameTable* names = nullptr,
                                                            const LaterWork& later = {});

}  // namespace tessaro_lib::scanner::indexer
