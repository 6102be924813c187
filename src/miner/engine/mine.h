// New-word mining: recurring words and phrases of file and folder names become knowledge
// entities, aliases and directory contexts, in one write transaction.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner::engine {

struct NgramKey {
  std::array<std::uint32_t, 8> ids{};
  std::uint8_t n = 0;
  bool operator==(const NgramKey&) const = default;
};
struct NgramKeyHash {
  std::size_t operator()(const NgramKey& k) const noexcept;
};

using Contexts = std::map<std::string, std::string>;  // context key -> directory label

struct CorpusRow {
  std::string filename;
  std::string path;
};

struct WordCandidate {
  std::string word;
  Contexts contexts;
  std::uint64_t frequency = 0;
  std::uint64_t docs = 1;  // document count of its key
  int n = 0;
  double left_entropy = 0;
  double right_entropy = 0;
};

struct MinedCandidates {
  std::vector<WordCandidate> accepted;                    // longest first
  std::unordered_map<std::string, std::string> registry;  // context key -> directory path as found
  std::size_t rows = 0;
  std::size_t texts = 0;
};

// The statistical phase over the given rows (no database).
MinedCandidates select_candidates(const std::vector<CorpusRow>& rows);

// Mines the active files and writes the result; blocks for the whole run.
support::Status mine_new_words();
// The write phase on `conn`.
support::Status write_candidates(support::sqlite::Connection& conn, const MinedCandidates& mined,
                                 std::chrono::steady_clock::time_point started);

}  // namespace tessaro_lib::miner::engine
