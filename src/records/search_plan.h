// Vocabulary of the search plan with its diagnostic texts, term admission, and the small
// selection steps of the search (token cleaning, n-gram windows, routes, fuzzy counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tessaro_lib::records {

enum class TermClass { Cjk, English, Unknown, PathLike, CodeLike, IdentifierLike };
enum class QueryShape { Empty, PathLike, CodeLike, IdentifierLike, NaturalLanguage, Keyword };
enum class RouteScope { NamePathAndContent, ContentOnly };
enum class AnalyzerProfile { CjkDefault, English, RawContent, UnknownGeneric };
enum class RouteMode { Ordinary, NaturalEnglish, ExactTokenFallback };
enum class StopwordPolicy { Disabled, StaticStopwordsOnly, NotApplicable };
enum class EnglishTermPolicy { Disabled, EnglishStrongOnly };

struct NaturalEnglishStrongGate {
  std::int64_t min_should_match = 1;
  bool operator==(const NaturalEnglishStrongGate&) const = default;
};

struct QueryKind {
  enum class Kind { And, Or, Should, NamePath, NameOnly };
  Kind kind = Kind::And;
  std::int64_t min_should_match = 0;  // Should only
};

struct SearchRequestMode {
  enum class Kind { Normal, ContentOnly, Recommendation };
  Kind kind = Kind::Normal;
  QueryKind mode;  // Normal and Recommendation
};

std::string_view diag_text(TermClass v);
std::string_view diag_text(QueryShape v);
std::string_view diag_text(RouteScope v);
std::string_view diag_text(AnalyzerProfile v);
std::string_view diag_text(RouteMode v);
std::string_view diag_text(StopwordPolicy v);
std::string_view diag_text(EnglishTermPolicy v);
std::string diag_text(const NaturalEnglishStrongGate& g);  // "NaturalEnglishStrongGate { min_should_match: 2 }"
std::string diag_text(const std::optional<NaturalEnglishStrongGate>& g);  // "None" / "Some(...)"
std::string diag_text(const QueryKind& k);                 // "And", "Should { min_should_match: 2 }"
std::string diag_text(const SearchRequestMode& m);         // "Normal { mode: And }", "ContentOnly"
inline constexpr std::string_view kStrongTermsOnly = "StrongTermsOnly";

// One route of the plan.
struct SearchRoute {
  std::optional<NaturalEnglishStrongGate> gate;
  std::vector<std::string> terms;
  RouteScope scope = RouteScope::NamePathAndContent;
  EnglishTermPolicy english_term_policy = EnglishTermPolicy::Disabled;
  RouteMode mode = RouteMode::Ordinary;
  StopwordPolicy stopword_policy = StopwordPolicy::NotApplicable;
  AnalyzerProfile analyzer = AnalyzerProfile::UnknownGeneric;
  TermClass term_class = TermClass::Unknown;
};
// The eight-element tuple of the plan log: class, scope, analyzer, mode, stopword policy,
// English term policy, gate, number of terms.
std::string diag_text(const SearchRoute& r);
std::string diag_text(const std::vector<SearchRoute>& routes);  // "[(...), (...)]"

// --- term tests ------------------------------------------------------------------------------

bool contains_cjk(std::string_view text);
// Only ASCII letters, at least two of them.
bool is_english_word(std::string_view text);
bool term_admitted(TermClass c, std::string_view term);
// The search's variant: an excluded term is never admitted.
bool term_admitted_for_search(TermClass c, std::string_view term, bool excluded);
// Characters that are not Unicode White_Space.
std::size_t non_blank_len(std::string_view text);

// --- selection steps of the search -----------------------------------------------------------

// True when the query contains neither "_" nor "-".
bool query_has_no_separator(std::string_view query);
// Sorted by bytes, adjacent duplicates removed, and texts that trim to nothing or to a single
// "-", "." or "_" dropped; kept texts stay untrimmed.
std::vector<std::string> clean_query_tokens(std::vector<std::string> terms);
// Pieces trimmed and lower-cased, empty ones dropped, order kept.
std::vector<std::string> related_search_terms(const std::vector<std::string>& pieces);
// Windows of four characters (first occurrence of each, in order); a word of at most four
// characters gives itself alone.
std::vector<std::string> word_ngram_windows(std::string_view word);

// The fields of the search's term record that these steps read.
struct SearchTerm {
  std::string text;
  std::vector<std::string> analyzed_tokens;
  bool excluded = false;
  std::string reason_code;
};

// The gate of a natural-English search with `strong_terms` distinct strong terms.
std::optional<NaturalEnglishStrongGate> strong_gate_for(bool natural_english, std::size_t strong_terms);

std::vector<SearchRoute> build_routes(const std::vector<TermClass>& classes, const std::vector<SearchTerm>& terms,
                                      bool content_only, bool natural_english,
                                      const std::optional<NaturalEnglishStrongGate>& gate);

// Each route paired with the term records it searches.
struct RouteTerms {
  const SearchRoute* route;
  std::vector<const SearchTerm*> terms;
};
// `eligible(term_text, query)` is the fuzzy-fallback eligibility of the search.
template <class Eligible>
std::size_t fuzzy_token_count(const std::vector<RouteTerms>& routes, const std::vector<TermClass>& fuzzy_classes,
                              std::string_view query, Eligible&& eligible) {
  std::size_t n = 0;
  for (const RouteTerms& rt : routes) {
    bool fuzzy_class = false;
    for (TermClass c : fuzzy_classes) fuzzy_class = fuzzy_class || c == rt.route->term_class;
    if (!fuzzy_class || rt.route->english_term_policy != EnglishTermPolicy::EnglishStrongOnly) continue;
    for (const SearchTerm* t : rt.terms)
      if (!t->excluded && eligible(t->text, query)) n += t->analyzed_tokens.size();
  }
  return n;
}

// Drops every hit whose file id (hit.first / id_of(hit)) is in `ids`; order kept.
template <class Hit, class IdOf>
void remove_hits_by_id(std::vector<Hit>& hits, const std::unordered_set<std::uint32_t>& ids, IdOf&& id_of) {
  if (ids.empty()) return;
  std::erase_if(hits, [&](const Hit& h) { return ids.count(id_of(h)) != 0; });
}

// --- edge punctuation of query tokens --------------------------------------------------------

bool is_code_token_edge_punct(char32_t c);
bool is_path_token_edge_punct(char32_t c);
std::string_view strip_code_token(std::string_view token);
std::string_view strip_path_token(std::string_view token);

// --- built-in stop words and segment filtering -----------------------------------------------

const std::vector<std::string>& builtin_stop_words();
bool is_stop_word(std::string_view text);
std::string canonical_term(std::string_view term);
// Kept terms in segment order; `side` receives the qualifying segments before canonicalisation.
std::vector<std::string> filter_segment_terms(const std::vector<std::string>& segments, std::vector<std::string>& side);

}  // namespace tessaro_lib::records
