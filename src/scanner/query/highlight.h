// Search terms of a query, match marking and snippet batches. Names and contents are outside
// input shown as HTML, so every marked text comes back HTML-escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro_lib::scanner::tokenizer {
struct ExtractedTerm;
}

namespace tessaro_lib::scanner::query {

std::vector<std::string> query_terms(std::optional<std::string_view> query);
// The same from the query's tokens (tokenizer::tokenize_terms), for a caller that has them already.
std::vector<std::string> query_terms(std::string_view query, std::vector<tokenizer::ExtractedTerm> tokens);
// A character n-gram across two of the text's words (" v", ") v", "三 2"): it holds white space
// or ends in punctuation, and names none of the words searched. Dictionary words ("c++") are none.
bool spans_a_gap(const tokenizer::ExtractedTerm& term);
// Words of letters and digits ("c7beta", "utf8mb4") reach the terms in pieces, the letters after
// their first digits lost: each such word of the text takes the place of its pieces among the
// terms, whole and lower-cased.
void mark_mixed_words_whole(std::string_view text, std::vector<std::string>& terms);
// A word of the query joined by punctuation ("1,234.56", "2024-05-31", "v2.3.1",
// "john.smith@example.com") reaches the terms in pieces, and the excerpt would stand wherever
// the pieces crowd (a phone number's digits): the word is a term whole too, lower-cased. Its
// pieces stay, as a text may hold them apart.
void mark_joined_words_whole(std::string_view query, std::vector<std::string>& terms);
// The query's words, lower-cased, and those with an apostrophe between letters ("don't",
// "l’été"): each with its apostrophes straight and its pieces between them.
struct ApostropheWord {
  std::string straight;
  std::vector<std::string> pieces;
};
struct ApostropheWords {
  std::vector<std::string> words;
  std::vector<ApostropheWord> inner;
  // A term of one letter that is a piece of such a word and no word of the query of its own.
  bool lone_letter_piece(std::string_view term) const;
};
ApostropheWords apostrophe_words(std::string_view query);
// A word with an apostrophe inside ("don't", "O’Brien") reaches the terms in pieces, and a piece of
// one letter ("t", "o") would mark that letter all over an excerpt or a name: the pieces of one
// letter leave the terms (unless the query has the letter as a word of its own), as does the
// apostrophe alone, and the word is a term whole, lower-cased, with a straight and with a
// typographic apostrophe, as the search finds either.
void mark_apostrophe_words_whole(std::string_view query, std::vector<std::string>& terms);
bool is_ascii_word(std::string_view s);
bool is_meaningful_term(std::string_view s);
std::string snippet_search_text(std::optional<std::string_view> query);
std::string snippet_search_text(std::optional<std::string_view> query, const std::vector<std::string>& terms);
// Every case-insensitive match of the terms wrapped in <mark></mark> (overlapping and touching
// matches merged), characters of another width matching their folds (text::width_fold_at) as the search
// finds them; the text is matched raw and written escaped (& < > " ').
std::string highlight_terms(std::string_view text, const std::vector<std::string>& terms);
// The same, for terms already lower-cased with their characters of another width folded
// (text::to_lower_composed): a caller marking many texts lowers once.
std::string highlight_lowered(std::string_view text, const std::vector<std::string>& lowered_terms);
std::string escape_html(std::string_view s);

// (file ids, search text, with marks) -> snippet per file id; a file without one is absent.
using SnippetGenerator =
    std::function<std::map<std::int64_t, std::string>(const std::vector<std::int64_t>&, std::string_view, bool)>;

struct SnippetBatch {
  std::map<std::int64_t, std::string> snippets;
  std::size_t hit = 0;
};
SnippetBatch load_snippets_batch(const std::vector<std::int64_t>& file_ids, std::optional<std::string_view> query,
                                 std::size_t batch_size, const SnippetGenerator& generate);
std::map<std::int64_t, std::string> snippets_for_query(const std::vector<std::int64_t>& file_ids,
                                                       std::optional<std::string_view> query,
                                                       const SnippetGenerator& generate);

}  // namespace tessaro_lib::scanner::query
