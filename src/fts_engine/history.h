// The search-history index: a small full-text index of its own in data/fts_history that mirrors
// the `search_history` table and answers query suggestions. The table is the durable copy; an
// index that cannot be opened with this schema is thrown away and refilled from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/result.h"

namespace lumbra::tokenizer {
class TokenizerManager;
}

namespace tessaro_lib::fts_engine::history {

class HistoryIndex {
 public:
  static constexpr const char* kManagedKind = "fts_engine::history::HistoryIndex";
  struct State;
  explicit HistoryIndex(std::unique_ptr<State> s);
  ~HistoryIndex();
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct HistoryEntry {
  std::string query;
  std::int64_t use_count = 0;
  std::int64_t last_searched_at = 0;
};

// Registers the index's own "ngram" analyzer (2 to 4 characters) on its registry.
using RegisterAnalyzers = std::function<void(lumbra::tokenizer::TokenizerManager&)>;

// Opens (or rebuilds) the index in `dir`. The caller starts the sync from the database.
support::Result<std::shared_ptr<HistoryIndex>> open_history_index(const std::filesystem::path& dir,
                                                                  const RegisterAnalyzers& register_analyzers);
// Open, then refill from `search_history` on a background thread.
support::Result<std::shared_ptr<HistoryIndex>> open_and_sync(const std::filesystem::path& dir,
                                                             const RegisterAnalyzers& register_analyzers);

support::Status record_and_commit(HistoryIndex& h, std::string_view query, std::int64_t use_count,
                                  std::int64_t last_searched_at);
support::Status record_batch_and_commit(HistoryIndex& h, const std::vector<HistoryEntry>& entries);
support::Status delete_and_commit(HistoryIndex& h, std::string_view query);
// Reads `search_history` and writes every row in one commit; logs the count on success.
void sync_from_database(HistoryIndex& h);

// Earlier queries for a typed text: the most recent ones for blank input, else n-gram matches
// ranked by relevance, use count and age. Never writes.
support::Result<std::vector<std::string>> suggestions(HistoryIndex& h, std::string_view input, std::uint64_t offset,
                                                      std::uint64_t limit);

}  // namespace tessaro_lib::fts_engine::history
