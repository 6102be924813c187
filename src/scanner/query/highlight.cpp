#include "scanner/query/highlight.h"

#include <algorithm>
#include <chrono>

#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::query {

namespace text = support::text;

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::query";

bool is_ascii_punct(char c) { return text::is_ascii_punct(static_cast<unsigned char>(c)); }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (text::is_white_space(text::next_char(s, i))) return true;
  return false;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

bool is_ascii_word(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool is_meaningful_term(std::string_view s) {
  if (!is_ascii_word(s)) return true;
  if (s.size() < 3) return false;
  if (s == "due") return true;
  return !tokenizer::is_english_stop_word(s);
}

namespace {
// The typographic apostrophe, and the opening single quote often typed for one.
constexpr std::string_view kCurly = "\u2019", kOpening = "\u2018";
// A typographic quotation mark (U+201C-U+201F) at `at`.
bool double_quote_at(std::string_view s, std::size_t at) {
  return at + 3 <= s.size() && s[at] == '\xE2' && s[at + 1] == '\x80' && static_cast<unsigned char>(s[at + 2]) >= 0x9C &&
         static_cast<unsigned char>(s[at + 2]) <= 0x9F;
}
// Each word of the query (parted by spaces and tabs) without the punctuation and typographic
// quotes around it ("(1,234.56),", "“l’été”"); an apostrophe at its ends stays when `apostrophes`.
template <class F>
void for_each_query_word(std::string_view query, bool apostrophes, F&& f) {
  const auto trimmed = [&](char c) { return is_ascii_punct(c) && !(apostrophes && c == '\''); };
  for (std::size_t i = 0; i < query.size();) {
    while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < query.size() && query[j] != ' ' && query[j] != '\t') ++j;
    std::size_t a = i, b = j;
    for (;;) {
      if (a < b && trimmed(query[a])) ++a;
      else if (a + 3 <= b && double_quote_at(query, a)) a += 3;
      else break;
    }
    for (;;) {
      if (b > a && trimmed(query[b - 1])) --b;
      else if (b >= a + 3 && double_quote_at(query, b - 3)) b -= 3;
      else break;
    }
    if (b > a) f(query.substr(a, b - a));
    i = j;
  }
}
}  // namespace

bool spans_a_gap(const tokenizer::ExtractedTerm& t) {
  if (t.kind != "ngram" || t.term.empty()) return false;
  const std::string_view s = t.term;
  std::size_t first = 0, last = s.size();
  return has_white_space(s) || text::is_punctuation(text::next_char(s, first)) ||
         text::is_punctuation(text::prev_char(s, last));
}

void mark_mixed_words_whole(std::string_view text, std::vector<std::string>& terms) {
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::vector<std::string> words, plain;  // mixed words; the text's other runs of letters or digits
  for (std::size_t i = 0; i < text.size();) {
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool digit = false, letter = false;
    for (; j < text.size() && alnum(text[j]); ++j) (text[j] <= '9' ? digit : letter) = true;
    (digit && letter ? words : plain).push_back(text::to_lower(text.substr(i, j - i)));
    i = j;
  }
  if (words.empty()) return;
  // Its pieces would mark any "v" or "2" of the text besides it, unless the text has them as words too.
  std::erase_if(terms, [&](const std::string& t) {
    if (t.empty() || !std::all_of(t.begin(), t.end(), alnum)) return false;
    const std::string lower = text::to_lower(t);
    return std::find(plain.begin(), plain.end(), lower) == plain.end() &&
           std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.size() > lower.size() && w.find(lower) != std::string::npos; });
  });
  for (auto& w : words)
    if (std::find(terms.begin(), terms.end(), w) == terms.end()) terms.push_back(std::move(w));
}

void mark_joined_words_whole(std::string_view query, std::vector<std::string>& terms) {
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  };
  for_each_query_word(query, false, [&](std::string_view w) {
    bool joined = false;
    for (std::size_t k = 1; k + 1 < w.size() && !joined; ++k)
      joined = w[k] != '\'' && is_ascii_punct(w[k]) && alnum(w[k - 1]) && alnum(w[k + 1]);
    if (!joined) return;
    std::string whole = text::to_lower(w);
    if (std::find(terms.begin(), terms.end(), whole) == terms.end()) terms.push_back(std::move(whole));
  });
}

ApostropheWords apostrophe_words(std::string_view query) {
  // Any byte of a character past ASCII counts: "l’été" has letters on both sides.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; };
  ApostropheWords out;
  for_each_query_word(query, true, [&](std::string_view w) { out.words.push_back(text::to_lower(w)); });
  for (const auto& w : out.words) {
    ApostropheWord word{{}, std::vector<std::string>(1)};
    bool inner = false;
    for (std::size_t i = 0; i < w.size();) {
      const bool curly = w.compare(i, 3, kCurly) == 0 || w.compare(i, 3, kOpening) == 0;
      if (w[i] == '\'' || curly) {
        inner = inner || (!word.straight.empty() && letter(word.straight.back()) && i + (curly ? 3 : 1) < w.size() &&
                          letter(w[i + (curly ? 3 : 1)]));
        word.straight.push_back('\'');
        word.pieces.emplace_back();
        i += curly ? 3 : 1;
      } else {
        word.straight.push_back(w[i]);
        word.pieces.back().push_back(w[i++]);
      }
    }
    if (inner) out.inner.push_back(std::move(word));
  }
  return out;
}

bool ApostropheWords::lone_letter_piece(std::string_view term) const {
  if (inner.empty()) return false;
  const std::string lower = text::to_lower(term);
  if (lower.size() != 1 || std::find(words.begin(), words.end(), lower) != words.end()) return false;
  return std::any_of(inner.begin(), inner.end(), [&](const ApostropheWord& w) {
    return std::find(w.pieces.begin(), w.pieces.end(), lower) != w.pieces.end();
  });
}

void mark_apostrophe_words_whole(std::string_view query, std::vector<std::string>& terms) {
  const ApostropheWords found = apostrophe_words(query);
  if (found.inner.empty()) return;
  // A letter of its own in the query stays a term; the apostrophe alone is none.
  std::erase_if(terms, [&](const std::string& t) {
    return t == "'" || t == kCurly || t == kOpening || found.lone_letter_piece(t);
  });
  for (const auto& w : found.inner) {
    std::string curly = w.straight;
    for (std::size_t at = curly.find('\''); at != std::string::npos; at = curly.find('\'', at + 3))
      curly.replace(at, 1, kCurly);
    for (const std::string* form : {&w.straight, static_cast<const std::string*>(&curly)})
      if (std::find(terms.begin(), terms.end(), *form) == terms.end()) terms.push_back(*form);
  }
}

std::vector<std::string> query_terms(std::optional<std::string_view> query) {
  if (!query) return {};
  return query_terms(*query, tokenizer::tokenize_terms(*query));
}

std::vector<std::string> query_terms(std::string_view query, std::vector<tokenizer::ExtractedTerm> tokens) {
  std::vector<std::string> terms;
  // A blank word between two others would mark every space of a name or an excerpt, and a word of
  // punctuation alone ("-" of "dup-gamma") every hyphen of a path: neither is a term to mark.
  for (auto& t : tokens) {
    if (tokenizer::is_mask_residue(t)) continue;
    const std::string_view v = text::trim(t.term);
    if (!v.empty() && !text::is_punctuation_only(v) && !spans_a_gap(t)) terms.push_back(std::move(t.term));
  }
  tokenizer::add_typed_forms(query, terms);
  mark_mixed_words_whole(query, terms);
  mark_apostrophe_words_whole(query, terms);
  mark_joined_words_whole(query, terms);
  if (terms.empty() || !has_white_space(query)) return terms;
  std::size_t n = 0, m = 0;
  for (const auto& t : terms)
    if (is_ascii_word(t)) {
      ++n;
      if (is_meaningful_term(t)) ++m;
    }
  const std::size_t r = n - m;
  const bool keep = (m > 0 && (n < 3 || (n == 3 && r == 0))) || (m == 0 && r <= 2);
  if (keep) return terms;
  // Weak words alone are the search's terms (it searches them as keywords), so they are marked,
  // but for single letters, which would mark the letter in every word.
  if (m == 0) {
    std::erase_if(terms, [](const std::string& t) { return is_ascii_word(t) && t.size() < 2; });
    return terms;
  }
  std::erase_if(terms, [](const std::string& t) { return is_ascii_word(t) && !is_meaningful_term(t); });
  return terms;
}

std::string snippet_search_text(std::optional<std::string_view> query) {
  return snippet_search_text(query, query_terms(query));
}

std::string snippet_search_text(std::optional<std::string_view> query, const std::vector<std::string>& terms) {
  if (terms.empty()) return query ? std::string(*query) : std::string();
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

namespace {

// Runs of plain characters go in one append: a page's paths are mostly such runs.
void append_escaped(std::string& out, std::string_view s) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* with = nullptr;
    switch (s[i]) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '"': with = "&quot;"; break;
      case '\'': with = "&#39;"; break;
      default: continue;
    }
    out.append(s.substr(from, i - from));
    out += with;
    from = i + 1;
  }
  out.append(s.substr(from));
}

}  // namespace

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

bool is_plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain ASCII (most names and paths): each byte is a character and lowers to one, so the
// characters are the bytes and the terms are searched for in the lowered bytes.
Ranges ascii_term_ranges(std::string_view input, const std::vector<std::string>& lowered_terms) {
  std::string lowered;
  text::append_lower(lowered, input);
  Ranges ranges;
  for (const auto& lt : lowered_terms) {
    // A term of any other character is in no plain ASCII text.
    if (lt.empty() || lt.size() > lowered.size() || !is_plain_ascii(lt)) continue;
    for (std::size_t p = lowered.find(lt); p != std::string::npos; p = lowered.find(lt, p + 1))
      ranges.emplace_back(p, p + lt.size());
  }
  return ranges;
}

}  // namespace

std::string highlight_terms(std::string_view input, const std::vector<std::string>& terms) {
  std::vector<std::string> lowered;
  lowered.reserve(terms.size());
  for (const auto& term : terms) {
    const std::string folded = text::has_width_variants(term) ? text::width_variants_folded(term) : std::string();
    lowered.push_back(text::to_lower(folded.empty() ? std::string_view(term) : std::string_view(folded)));
  }
  return highlight_lowered(input, lowered);
}

std::string highlight_lowered(std::string_view input, const std::vector<std::string>& lowered_terms) {
  // The terms' places in the text, in characters. In plain ASCII a character is a byte; otherwise
  // offs holds the character boundaries.
  std::vector<std::size_t> offs;
  Ranges ranges;
  const bool ascii = is_plain_ascii(input);
  if (ascii) {
    ranges = ascii_term_ranges(input, lowered_terms);
  } else {
    // Its lowered sequence with the source characters each lowered character stands for (a
    // character of another width folded first, as the terms are: "ﾃﾞ" is one "デ" of two).
    std::u32string lowered;
    std::vector<std::size_t> source, source_end;
    std::string one;
    for (std::size_t i = 0; i < input.size();) {
      // A line break inside Chinese or Japanese text parts no word, as the texts are cut: it and
      // the blanks around it are passed over, and a mark across it holds it.
      if (input[i] == '\n')
        if (const std::size_t j = text::unspaced_line_break_end(input.substr(0, i), input, i); j != std::string_view::npos) {
          while (!lowered.empty() && (lowered.back() == ' ' || lowered.back() == '\t' || lowered.back() == '\r')) {
            lowered.pop_back();
            source.pop_back();
            source_end.pop_back();
          }
          for (; i < j; ++i) offs.push_back(i);
          continue;
        }
      // A soft hyphen parts no word either: "paragraph" marks "para\u00ADgraph" whole.
      if (text::soft_hyphen_at(input, i)) {
        offs.push_back(i);
        i += 2;
        continue;
      }
      const std::size_t first = offs.size();
      char32_t c;
      if (auto f = text::width_fold_at(input, i)) {
        c = f->c;
        offs.push_back(i);
        if (f->end > i + 3) offs.push_back(i + 3);  // the mark composed with its kana
        i = f->end;
      } else {
        offs.push_back(i);
        c = text::next_char(input, i);
      }
      one.clear();
      text::append_lower_char(c, one);
      for (std::size_t k = 0; k < one.size();) {
        lowered.push_back(text::next_char(one, k));
        source.push_back(first);
        source_end.push_back(offs.size());
      }
    }
    offs.push_back(input.size());
    for (const auto& lt : lowered_terms) {
      std::u32string tc;
      for (std::size_t k = 0; k < lt.size();) tc.push_back(text::next_char(lt, k));
      if (tc.empty() || tc.size() > lowered.size()) continue;
      for (std::size_t p = lowered.find(tc); p != std::u32string::npos; p = lowered.find(tc, p + 1))
        ranges.emplace_back(source[p], source_end[p + tc.size() - 1]);
    }
  }
  const std::size_t nchars = ascii ? input.size() : offs.size() - 1;
  auto byte_of = [&](std::size_t c) { return ascii ? c : offs[c]; };
  std::stable_sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  std::string out;
  out.reserve(input.size() + 13 * merged.size());
  std::size_t at = 0;
  auto piece = [&](std::size_t a, std::size_t b) {
    a = std::min(a, nchars);
    b = std::min(b, nchars);
    if (b > a) append_escaped(out, input.substr(byte_of(a), byte_of(b) - byte_of(a)));
  };
  for (const auto& [s, e] : merged) {
    piece(at, s);
    out += "<mark>";
    piece(s, e);
    out += "</mark>";
    at = e;
  }
  piece(at, nchars);
  return out;
}

SnippetBatch load_snippets_batch(const std::vector<std::int64_t>& file_ids, std::optional<std::string_view> query,
                                 std::size_t batch_size, const SnippetGenerator& generate) {
  const auto started = std::chrono::steady_clock::now();
  SnippetBatch out;
  if (file_ids.empty()) return out;
  if (batch_size == 0) {
    VX_WARN(kTarget, "[SNIPPET] load_snippets_batch ignored zero batch_size");
    return out;
  }
  const std::string search = snippet_search_text(query);
  const std::size_t batches = (file_ids.size() + batch_size - 1) / batch_size;
  for (std::size_t b = 0; b < batches; ++b) {
    const auto t = std::chrono::steady_clock::now();
    const auto first = file_ids.begin() + std::ptrdiff_t(b * batch_size);
    const std::vector<std::int64_t> ids(first, first + std::ptrdiff_t(std::min(batch_size, file_ids.size() - b * batch_size)));
    auto got = generate(ids, search, true);
    VX_DEBUG(kTarget, "[SNIPPET] batch {}/{}: {} files in {}ms", b + 1, batches, got.size(), ms_since(t));
    for (auto& [id, s] : got) out.snippets[id] = std::move(s);
  }
  out.hit = out.snippets.size();
  VX_DEBUG(kTarget, "[SNIPPET] load_snippets_batch: {} files in {}ms (batch_size={}, hit={})", file_ids.size(),
           ms_since(started), batch_size, out.hit);
  return out;
}

std::map<std::int64_t, std::string> snippets_for_query(const std::vector<std::int64_t>& file_ids,
                                                       std::optional<std::string_view> query,
                                                       const SnippetGenerator& generate) {
  return generate(file_ids, snippet_search_text(query), false);
}

}  // namespace tessaro_lib::scanner::query
