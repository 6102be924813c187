// Building blocks of the main search: terms of a text, the n-gram query of names and paths,
// term coverage, the name-match features of one result and the content probes over postings.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/query.h"

namespace tessaro_lib::scanner::indexer {

bool is_cjk_char(char32_t c);
bool has_cjk(std::string_view s);

// The field's analyzer over the text: trimmed, distinct tokens in order (empty, with a warning,
// when the analyzer cannot be loaded).
std::vector<std::string> analyze_terms_for_field(const lumbra::index::Index& index, lumbra::Field field,
                                                 std::string_view text);
// Lower-cased ASCII letter/digit runs and each CJK character on its own, in text order.
std::vector<std::string> split_match_terms(std::string_view text);
// One term query for up to four characters, else every distinct 4-character window as "must".
lumbra::query::QueryPtr build_ngram_query(lumbra::Field field, std::string_view text);
// The terms build_ngram_query matches `text` by: its 4-character windows, or the term itself when
// shorter.
std::vector<std::string> ngram_terms(std::string_view text);
float weighted_term_coverage(const std::vector<std::string>& terms, const std::unordered_set<std::string>& matched);
// The weights of weighted_term_coverage worked out once, for many matched sets of one search.
class TermCoverage {
 public:
  explicit TermCoverage(const std::vector<std::string>& terms);
  // `matched(term)` tells whether a term is matched.
  template <class Matched>
  float of(Matched&& matched) const {
    return of_at([&](const std::string& term, std::size_t) { return matched(term); });
  }
  // `matched(term, at)`, `at` the term's place in the terms given.
  template <class Matched>
  float of_at(Matched&& matched) const {
    float covered = 0;
    for (const auto& [term, w, at] : weights_)
      if (matched(term, at)) covered += w;
    if (!(total_ > 0)) return 0;
    return std::clamp(covered / total_, 0.0f, 1.0f);
  }

 private:
  struct Weight {
    std::string term;
    float w;
    std::size_t at;
  };
  std::vector<Weight> weights_;  // distinct non-empty terms in order
  float total_ = 0;
};

struct NameMatchFeatures {
  float term_coverage = 0;
  float longest_substring_ratio = 0;
  float term_span_density = 0;
  float first_term_position = 0;
  float path_segment_hits = 0;
  float match_bonus = 0;
};
NameMatchFeatures name_match_features(std::string_view name, std::string_view path, std::string_view query,
                                      const std::vector<std::string>& terms, bool skip_substring, bool name_only,
                                      const config::NameSearchConfig& cfg);
// What the features need of the match text, worked out once for every file of one search.
struct NameMatchQuery {
  // `terms`: the texts the features will weigh, so that each is looked up once a search.
  explicit NameMatchQuery(std::string_view query, const std::vector<std::string>& terms = {});
  // search::is_common_extension(term), from the terms given when known.
  bool common_extension(std::string_view term) const;
  std::string text;                 // the match text
  std::string compact;              // without white space
  std::string chars;                // its characters, re-encoded
  std::vector<std::size_t> starts;  // byte offset of each character in `chars`, then its size
  std::string ext;                  // after the last dot (the whole text without one)
  bool ext_is_common = false;       // search::is_common_extension(ext)
  std::vector<std::pair<std::string, bool>> term_ext;  // each given term, and whether it is one
};
// The bytes a name and its path hold, found in one pass over them.
class HeldBytes {
 public:
  HeldBytes(std::string_view name, std::string_view path);
  bool has(unsigned char u) const { return in_[u] != 0; }

 private:
  // A flag per byte value: each byte a store of its own, where setting bits of four words made
  // every byte wait for the last one's.
  std::array<std::uint8_t, 256> in_{};
};
// The distinct characters of a query, worked out once per search: how many of them a name or
// its path holds.
class QueryChars {
 public:
  explicit QueryChars(std::string_view query);
  std::size_t held(std::string_view name, std::string_view path) const;
  std::size_t held(const HeldBytes& bytes, std::string_view name, std::string_view path) const;

 private:
  std::vector<unsigned char> bytes_;  // characters of one byte: looked up in the set of bytes held
  std::vector<std::string> wide_;     // longer ones: searched for
};
// The most characters of the query, one run of them, that the name or the path holds.
std::size_t longest_held_run(const NameMatchQuery& query, std::string_view name, std::string_view path);
// That run against the query's length (0 past 32 characters): the features' substring ratio.
float longest_substring_ratio(const NameMatchQuery& query, std::string_view name, std::string_view path);
// No lower than that ratio for the texts that hold `bytes`, without searching them.
float longest_substring_ratio_bound(const NameMatchQuery& query, const HeldBytes& bytes);
NameMatchFeatures name_match_features(std::string_view name, std::string_view path, const NameMatchQuery& query,
                                      const std::vector<std::string>& terms, bool skip_substring, bool name_only,
                                      const config::NameSearchConfig& cfg);

enum class PlanTermClass { Strong = 0, Weak = 1, Dropped = 2 };
struct PlanTerm {
  std::string term;
  std::vector<std::string> forms;
  PlanTermClass cls = PlanTermClass::Strong;
};
struct ContentProbe {
  std::string term;
  lumbra::Field field = 0;
  std::string text;
  friend bool operator==(const ContentProbe&, const ContentProbe&) = default;
};
std::vector<ContentProbe> build_content_probes(const std::vector<PlanTerm>& terms, bool natural_english,
                                               lumbra::Field content, lumbra::Field content_en);

struct Candidate {
  std::uint32_t file_id = 0;
  std::uint32_t segment_ord = 0;
  std::uint32_t doc = 0;
};
// File id -> (term, probe text) for every candidate whose document holds a probe's text.
// What one walk over the postings did: the segments it looked in and the documents it sought.
struct ProbeWalk {
  std::size_t segments = 0;
  std::size_t seeks = 0;
};
std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> find_probe_hits(
    const lumbra::index::Searcher& searcher, const std::vector<Candidate>& candidates,
    const std::vector<ContentProbe>& probes, ProbeWalk* walk = nullptr);

}  // namespace tessaro_lib::scanner::indexer
