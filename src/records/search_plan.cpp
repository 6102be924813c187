/*
 * Cleans and classifies query terms, plans the search routes for them and renders the plan as
 * diagnostic text. build_routes makes one route per term class and fills it with the terms that
 * term_admitted accepts; the strong-term gate comes in as an argument, in the form strong_gate_for
 * returns. Segment filtering relies on the stop words and the synonym table. Those tables are
 * function-local statics, filled on first use and constant afterwards, and the other functions
 * work only on their arguments.
 */
#include "records/search_plan.h"

#include <algorithm>
#include <unordered_map>

#include "support/text.h"

namespace tessaro_lib::records {

namespace {

using support::text::next_char;

std::string trim_ws(std::string_view s) { return std::string(support::text::trim(s)); }

template <class Pred>
std::string_view strip_with(std::string_view t, Pred&& in_class) {
  // Edge punctuation is ASCII only, so byte tests are enough.
  std::size_t b = 0, e = t.size();
  while (b < e && in_class(static_cast<unsigned char>(t[b]))) ++b;
  while (e > b && in_class(static_cast<unsigned char>(t[e - 1]))) --e;
  // The result is a view into the caller's text and lives no longer than that text. A token made
  // up of edge punctuation alone leaves b equal to e and yields an empty view.
  return t.substr(b, e - b);
}

}  // namespace

// The enumerator's value is the array index, here and in the other table-based overloads. The
// names must stay in declaration order, and a new enumerator needs its name at the same position.
std::string_view diag_text(TermClass v) {
  static constexpr std::string_view n[] = {"Cjk", "English", "Unknown", "PathLike", "CodeLike", "IdentifierLike"};
  return n[static_cast<int>(v)];
}
std::string_view diag_text(QueryShape v) {
  static constexpr std::string_view n[] = {"Empty",          "PathLike",        "CodeLike",
                                           "IdentifierLike", "NaturalLanguage", "Keyword"};
  return n[static_cast<int>(v)];
}
std::string_view diag_text(RouteScope v) { return v == RouteScope::ContentOnly ? "ContentOnly" : "NamePathAndContent"; }
std::string_view diag_text(AnalyzerProfile v) {
  static constexpr std::string_view n[] = {"CjkDefault", "English", "RawContent", "UnknownGeneric"};
  return n[static_cast<int>(v)];
}
std::string_view diag_text(RouteMode v) {
  static constexpr std::string_view n[] = {"Ordinary", "NaturalEnglish", "ExactTokenFallback"};
  return n[static_cast<int>(v)];
}
std::string_view diag_text(StopwordPolicy v) {
  static constexpr std::string_view n[] = {"Disabled", "StaticStopwordsOnly", "NotApplicable"};
  return n[static_cast<int>(v)];
}
std::string_view diag_text(EnglishTermPolicy v) {
  return v == EnglishTermPolicy::EnglishStrongOnly ? "EnglishStrongOnly" : "Disabled";
}
std::string diag_text(const NaturalEnglishStrongGate& g) {
  return "NaturalEnglishStrongGate { min_should_match: " + std::to_string(g.min_should_match) + " }";
}
std::string diag_text(const std::optional<NaturalEnglishStrongGate>& g) {
  return g ? "Some(" + diag_text(*g) + ")" : "None";
}
std::string diag_text(const QueryKind& k) {
  switch (k.kind) {
    case QueryKind::Kind::And: return "And";
    case QueryKind::Kind::Or: return "Or";
    case QueryKind::Kind::Should: return "Should { min_should_match: " + std::to_string(k.min_should_match) + " }";
    case QueryKind::Kind::NamePath: return "NamePath";
    case QueryKind::Kind::NameOnly: return "NameOnly";
  }
  // Reached only when kind holds a value that no case names.
  return "";
}
std::string diag_text(const SearchRequestMode& m) {
  switch (m.kind) {
    case SearchRequestMode::Kind::Normal: return "Normal { mode: " + diag_text(m.mode) + " }";
    case SearchRequestMode::Kind::ContentOnly: return "ContentOnly";
    case SearchRequestMode::Kind::Recommendation: return "Recommendation { mode: " + diag_text(m.mode) + " }";
  }
  return "";
}

// Writes the fields in a fixed order and ends with the number of terms, not their text. An English
// route with two terms may read (English, NamePathAndContent, English, NaturalEnglish,
// StaticStopwordsOnly, EnglishStrongOnly, Some(NaturalEnglishStrongGate { min_should_match: 1 }),
// 2).
std::string diag_text(const SearchRoute& r) {
  std::string s = "(";
  s += diag_text(r.term_class);
  s += ", ";
  s += diag_text(r.scope);
  s += ", ";
  s += diag_text(r.analyzer);
  s += ", ";
  s += diag_text(r.mode);
  s += ", ";
  s += diag_text(r.stopword_policy);
  s += ", ";
  s += diag_text(r.english_term_policy);
  s += ", ";
  s += diag_text(r.gate);
  s += ", ";
  s += std::to_string(r.terms.size());
  s += ")";
  return s;
}

std::string diag_text(const std::vector<SearchRoute>& routes) {
  std::string s = "[";
  for (std::size_t k = 0; k < routes.size(); ++k) {
    if (k) s += ", ";
    s += diag_text(routes[k]);
  }
  return s + "]";
}

// One ideograph in the ranges below is enough, so mixed text counts too. Japanese kana and Hangul
// lie outside these ranges and do not count by themselves.
bool contains_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // next_char moves i past the character it decodes, which is why the loop header has no
    // increment.
    char32_t c = next_char(text, i);
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF))
      return true;
  }
  return false;
}

// Takes two or more ASCII letters and nothing else: "pdf" passes, while "a", "v2" and "don't" do
// not.
bool is_english_word(std::string_view text) {
  if (text.size() < 2) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Only Cjk and English test the text. The other classes admit every term, so one term can end up
// in several routes.
bool term_admitted(TermClass c, std::string_view term) {
  switch (c) {
    case TermClass::Cjk: return contains_cjk(term);
    case TermClass::English: return is_english_word(term);
    default: return true;
  }
}

bool term_admitted_for_search(TermClass c, std::string_view term, bool excluded) {
  return !excluded && term_admitted(c, term);
}

// Counts decoded characters, not bytes, so "a 中" gives 2.
std::size_t non_blank_len(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!support::text::is_white_space(next_char(text, i))) ++n;
  return n;
}

bool query_has_no_separator(std::string_view query) {
  return query.find('_') == std::string_view::npos && query.find('-') == std::string_view::npos;
}

// Returns the tokens in byte order, not query order. Sorting has to come first because std::unique
// removes only adjacent duplicates: b, -, a, b becomes a, b.
std::vector<std::string> clean_query_tokens(std::vector<std::string> terms) {
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  // Trimming serves the test alone. A kept token retains its surrounding white space, so "a" and "
  // a" remain two tokens.
  std::erase_if(terms, [](const std::string& t) {
    std::string tr = trim_ws(t);
    return tr.empty() || tr == "-" || tr == "." || tr == "_";
  });
  return terms;
}

std::vector<std::string> related_search_terms(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string t = support::text::to_lower(trim_ws(p));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Splits a word into overlapping windows of four characters, in order and without repeats. "abcde"
// gives "abcd" and "bcde"; a word of four characters or fewer comes back whole, and an empty word
// gives one empty string.
std::vector<std::string> word_ngram_windows(std::string_view word) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < word.size();) {
    starts.push_back(i);
    next_char(word, i);
  }
  // The extra end offset lets the last window find its end: for "abcde" the window at k = 1 reads
  // starts[5], which is 5.
  starts.push_back(word.size());
  const std::size_t chars = starts.size() - 1;
  if (chars <= 4) return {std::string(word)};
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t k = 0; k + 4 <= chars; ++k) {
    std::string w(word.substr(starts[k], starts[k + 4] - starts[k]));
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// The required number of matches grows with the strong terms and stops at 4: 1 or 2 terms need 1,
// 3 or 4 need 2, 5 or 6 need 3, and 7 or more need 4. Without strong terms there is no gate.
std::optional<NaturalEnglishStrongGate> strong_gate_for(bool natural_english, std::size_t strong_terms) {
  if (!natural_english || strong_terms == 0) return std::nullopt;
  std::int64_t m;
  if (strong_terms <= 2) m = 1;
  else if (strong_terms <= 4) m = 2;
  else m = std::min<std::int64_t>(4, static_cast<std::int64_t>((strong_terms + 1) / 2));
  return NaturalEnglishStrongGate{m};
}

// Routes follow the order of classes, and a class gets its route even when no term is admitted, so
// a route's term list can be empty.
std::vector<SearchRoute> build_routes(const std::vector<TermClass>& classes, const std::vector<SearchTerm>& terms,
                                      bool content_only, bool natural_english,
                                      const std::optional<NaturalEnglishStrongGate>& gate) {
  std::vector<SearchRoute> routes;
  for (TermClass c : classes) {
    SearchRoute r;
    r.term_class = c;
    r.scope = content_only ? RouteScope::ContentOnly : RouteScope::NamePathAndContent;
    const bool rawish = c == TermClass::PathLike || c == TermClass::CodeLike || c == TermClass::IdentifierLike;
    switch (c) {
      case TermClass::Cjk: r.analyzer = AnalyzerProfile::CjkDefault; break;
      case TermClass::English: r.analyzer = AnalyzerProfile::English; break;
      case TermClass::Unknown: r.analyzer = AnalyzerProfile::UnknownGeneric; break;
      default: r.analyzer = AnalyzerProfile::RawContent; break;
    }
    if (c == TermClass::English) {
      r.mode = natural_english ? RouteMode::NaturalEnglish : RouteMode::Ordinary;
      r.stopword_policy = natural_english ? StopwordPolicy::StaticStopwordsOnly : StopwordPolicy::Disabled;
      r.english_term_policy = EnglishTermPolicy::EnglishStrongOnly;
      // Only English routes carry the gate; for other classes the argument is ignored.
      r.gate = gate;
    } else {
      // Path, code and identifier classes switch to exact tokens only in a content-only search.
      // With names and paths in scope they stay Ordinary.
      r.mode = rawish && content_only ? RouteMode::ExactTokenFallback : RouteMode::Ordinary;
      r.stopword_policy = StopwordPolicy::NotApplicable;
      r.english_term_policy = EnglishTermPolicy::Disabled;
    }
    for (const SearchTerm& t : terms)
      if (term_admitted(c, t.text)) r.terms.push_back(t.text);
    routes.push_back(std::move(r));
  }
  return routes;
}

bool is_code_token_edge_punct(char32_t c) {
  switch (c) {
    case '!': case '"': case '\'': case '(': case ')': case ',': case ':': case ';': case '<': case '>':
    case '?': case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The colon stays on path tokens so that a drive survives: "C:" in double quotes becomes C: here,
// but C under the code rule.
bool is_path_token_edge_punct(char32_t c) { return c != ':' && is_code_token_edge_punct(c); }

std::string_view strip_code_token(std::string_view token) {
  return strip_with(token, [](unsigned char c) { return is_code_token_edge_punct(c); });
}
std::string_view strip_path_token(std::string_view token) {
  return strip_with(token, [](unsigned char c) { return is_path_token_edge_punct(c); });
}

const std::vector<std::string>& builtin_stop_words() {
  static const std::vector<std::string> words = {
      "的", "了", "和", "是", "在", "我", "有", "个", "为", "与", "或", "着", "就", "都", "而", "及", "等",
      "这", "那", "以", "可", "也", "会", "但", "a", "an", "the", "is", "are", "was", "were", "什么", "可以",
      "这个", "那个", "怎么", "如果", "因为", "所以", "但是", "或者", "而且", "还是", "只是", "就是", "这样",
      "那样", "自己", "没有", "一个"};
  return words;
}

bool is_stop_word(std::string_view text) {
  // The views point into the static list of builtin_stop_words, which is never changed and is
  // destroyed after this set. Lookup is exact, so "the" matches and "The" does not.
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s;
    for (const std::string& w : builtin_stop_words()) s.insert(w);
    return s;
  }();
  return set.count(text) != 0;
}

// One exact lookup is enough, because no target maps on to a different word. 合同 becomes 协议, and a
// term without an entry is returned unchanged.
std::string canonical_term(std::string_view term) {
  static const std::unordered_map<std::string_view, std::string_view> map = {
      {"合同", "协议"}, {"合约", "协议"}, {"协议书", "协议"}, {"报价", "报价"}, {"报价单", "报价"},
      {"报价表", "报价"}, {"报告", "报告"}, {"汇报", "报告"}, {"文档", "文档"}, {"文件", "文档"},
      {"图片", "图片"}, {"图像", "图片"}, {"照片", "图片"}, {"视频", "视频"}, {"录像", "视频"},
      {"影片", "视频"}, {"音频", "音频"}, {"音乐", "音频"}, {"声音", "音频"}};
  auto it = map.find(term);
  return std::string(it == map.end() ? term : it->second);
}

// Fills two lists: the return value holds canonical terms, while side receives the original
// segments. side is appended to, not cleared. 报价单 goes into side as it is and into the result as
// 报价.
std::vector<std::string> filter_segment_terms(const std::vector<std::string>& segments, std::vector<std::string>& side) {
  std::vector<std::string> kept;
  for (const std::string& seg : segments) {
    if (seg.empty()) continue;
    // Segments that begin with these three bytes go into neither list.
    if (seg.size() >= 3 && seg.compare(0, 3, "\xE3\x80\xB6") == 0) continue;
    const bool digits_only = std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Single characters, plain numbers and stop words stay out of side, but "2024" still reaches
    // the result.
    if (support::text::char_count(seg) >= 2 && !digits_only && !is_stop_word(seg)) side.push_back(seg);
    std::string canon = canonical_term(seg);
    // The stop-word test runs on the canonical form, and duplicates are kept: 照片 and 图片 together
    // give 图片 twice.
    if (!is_stop_word(canon)) kept.push_back(std::move(canon));
  }
  return kept;
}

}  // namespace tessaro_lib::records
