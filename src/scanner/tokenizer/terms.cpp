// Term extraction: digit runs, dictionary matches, ASCII words, segmenter words and n-grams of
// what no word covered, in that order, each text once.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "scanner/tokenizer/tokenizer.h"
#include "support/text.h"

namespace tessaro_lib::scanner::tokenizer {

namespace {

namespace text = support::text;

constexpr std::string_view kMask = "\xE3\x80\xB6";  // U+3036, hides what earlier steps covered

constexpr std::array<std::string_view, 50> kStopWords = {
    "的", "了", "和", "是", "在", "我", "有", "个", "为", "与", "或", "着", "就", "都", "而", "及", "等",
    "这", "那", "以", "可", "也", "会", "但", "a", "an", "the", "is", "are", "was", "were", "什么", "可以",
    "这个", "那个", "怎么", "如果", "因为", "所以", "但是", "或者", "而且", "还是", "只是", "就是", "这样",
    "那样", "自己", "没有", "一个"};

struct Canon {
  std::string_view word, form;
};
constexpr std::array<Canon, 19> kCanonical = {{{"协议书", "协议"}, {"合同", "协议"}, {"合约", "协议"},
                                               {"报价单", "报价"}, {"报价表", "报价"}, {"报价", "报价"},
                                               {"报告", "报告"}, {"汇报", "报告"}, {"文档", "文档"},
                                               {"文件", "文档"}, {"图片", "图片"}, {"图像", "图片"},
                                               {"照片", "图片"}, {"视频", "视频"}, {"录像", "视频"},
                                               {"影片", "视频"}, {"音频", "音频"}, {"音乐", "音频"},
                                               {"声音", "音频"}}};

constexpr const char* kEnglish[] = {
#include "scanner/tokenizer/stopwords_en.inc"
};

const std::unordered_set<std::string_view>& english_set() {
  static const std::unordered_set<std::string_view> set(std::begin(kEnglish), std::end(kEnglish));
  return set;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_ascii_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Calls f with every maximal run of bytes that `in_run` accepts (ASCII classes only).
template <class Pred, class F>
void for_each_run(std::string_view s, Pred in_run, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    if (!in_run(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    f(s.substr(i, j - i));
    i = j;
  }
}

// Calls f with every maximal run of ASCII letters and digits that is a word of its own: a run that
// another letter of its word adjoins ("na" and "ve" of "naïve") is none.
template <class F>
void for_each_ascii_word(std::string_view s, F&& f) {
  std::size_t start = 0;
  bool joined = false;  // the character before the run belongs to its word
  for (std::size_t i = 0; i <= s.size();) {
    const bool end = i == s.size();
    const auto b = end ? 0 : static_cast<unsigned char>(s[i]);
    if (!end && b < 0x80 && is_ascii_alnum(static_cast<char>(b))) {
      ++i;
      continue;
    }
    std::size_t next = i;
    const bool word = !end && b >= 0x80 && in_spaced_word(text::next_char(s, next));
    if (i > start && !joined && !word) f(s.substr(start, i - start));
    if (end) break;
    if (b < 0x80) next = i + 1;
    joined = word;
    i = start = next;
  }
}

class Collector {
 public:
  void add(std::string term, std::string_view kind) {
    if (seen_.insert(term).second) out_.push_back({std::move(term), std::string(kind)});
  }
  std::vector<ExtractedTerm> take() { return std::move(out_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<ExtractedTerm> out_;
};

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  std::size_t i = 0;
  for (std::size_t p; (p = s.find(what, i)) != std::string::npos; i = p + what.size()) {
    out.append(s, i, p - i);
    out.append(with);
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

std::vector<ExtractedTerm> first_of_each(std::vector<ExtractedTerm> terms) {
  std::unordered_set<std::string> seen;
  std::vector<ExtractedTerm> out;
  for (auto& t : terms)
    if (seen.insert(t.term).second) out.push_back(std::move(t));
  return out;
}

// A path's named components: empty pieces (repeated or trailing separators) and "." are no
// components, so "a/b.txt/" and "a/./b.txt" name the same file as "a/b.txt". ".." stays, naming
// nothing itself.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const auto piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

// The final component of a path and its split at the last dot (a leading dot is no extension).
// Without a final component (empty, a root, ending in "..") the whole text is the stem.
std::pair<std::string, std::string> stem_and_ext(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return {std::string(path), ""};
  const std::string_view name = parts.back();
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), text::to_lower(name.substr(dot + 1))};
}

}  // namespace

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_english_stop_word(std::string_view word) { return english_set().count(word) > 0; }
std::size_t english_stop_word_count() { return english_set().size(); }

std::string canonical_term(std::string_view word) {
  for (const auto& c : kCanonical)
    if (c.word == word) return std::string(c.form);
  return text::to_lower(word);
}

void add_typed_forms(std::string_view text, std::vector<std::string>& terms) {
  auto holds = [&](std::string_view t) { return std::find(terms.begin(), terms.end(), t) != terms.end(); };
  for (const auto& c : kCanonical)
    if (c.word != c.form && text.find(c.word) != std::string_view::npos && holds(c.form) && !holds(c.word))
      terms.emplace_back(c.word);
}

std::vector<ExtractedTerm> tokenize_terms(std::string_view input) {
  Collector out;
  if (input.empty()) return out.take();
  // 1-2. Digit runs and their sub-strings.
  std::vector<std::string_view> runs;
  for_each_run(input, is_ascii_digit, [&](std::string_view r) { runs.push_back(r); });
  for (auto r : runs) {
    out.add(std::string(r), "number");
    for (std::size_t w = 2; w <= r.size(); ++w)
      for (std::size_t i = 0; i + w <= r.size(); ++i) out.add(std::string(r.substr(i, w)), "number_ngram");
  }
  // 3. Mask each run's first occurrence with its list number.
  std::string m(input);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const std::size_t p = m.find(runs[k]);
    if (p != std::string::npos) m.replace(p, runs[k].size(), std::string(kMask) + std::to_string(k));
  }
  std::vector<std::string> covered;
  // 4. Dictionary matches, most frequent first.
  {
    auto matches = resident_longest_matches(m);
    std::stable_sort(matches.begin(), matches.end(), [](auto& a, auto& b) { return a.freq > b.freq; });
    for (auto& mt : matches) {
      if (mt.end - mt.start > 1) covered.push_back(mt.word);
      std::string t = canonical_term(mt.word);
      if (t.empty() || is_stop_word(t)) continue;
      out.add(std::move(t), "trie");
    }
  }
  // 5. ASCII words, only in mostly-ASCII text.
  std::size_t ascii = 0;
  for (std::size_t i = 0; i < m.size();)
    if (text::next_char(m, i) < 0x80) ++ascii;
  if (ascii > m.size() / 2) {
    for_each_ascii_word(m, [&](std::string_view w) {
      if (w.size() > 1) covered.emplace_back(w);
      std::string lw = text::ascii_lower(w);
      if (!is_stop_word(lw)) out.add(std::move(lw), "english");
    });
  }
  // 6. Segmenter words.
  const auto seg = current_segmenter();
  for (auto w : seg->segmenter.cut(m)) {
    if (w.empty() || w.starts_with(kMask)) continue;
    if (text::char_count(w) > 1 && !all_ascii_digits(w) && !is_stop_word(w)) covered.emplace_back(w);
    std::string t = canonical_term(w);
    if (t.empty() || is_stop_word(t) || all_ascii_digits(t)) continue;
    out.add(std::move(t), kSegmenterKind);
  }
  // 7. Mask every covered word, longest first.
  std::stable_sort(covered.begin(), covered.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
  std::string r = m;
  for (const auto& w : covered) replace_all(r, w, kMask);
  // 8. Two- and three-character n-grams of the rest.
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < r.size();) {
    offs.push_back(i);
    text::next_char(r, i);
  }
  offs.push_back(r.size());
  const std::size_t n = offs.size() - 1;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t len : {2u, 3u}) {
      if (i + len > n) continue;
      std::string_view g(r.data() + offs[i], offs[i + len] - offs[i]);
      if (g.find(kMask) != std::string_view::npos) continue;
      out.add(std::string(g), "ngram");
    }
  return out.take();
}

bool is_mask_residue(const ExtractedTerm& t) {
  if (t.kind == "number" || t.kind == "number_ngram") return false;
  return std::any_of(t.term.begin(), t.term.end(), is_ascii_digit);
}

std::vector<ExtractedTerm> file_name_terms(std::string_view path) {
  auto [stem, ext] = stem_and_ext(path);
  auto terms = tokenize_terms(stem);
  if (ext.size() > 1 && !is_stop_word(ext)) terms.push_back({ext, "ext"});
  return first_of_each(std::move(terms));
}

std::vector<ExtractedTerm> directory_terms(std::string_view path) {
  // Every directory name above the final component, outermost first.
  auto parts = path_components(path);
  if (!parts.empty()) parts.pop_back();
  std::vector<ExtractedTerm> terms;
  for (auto name : parts) {
    if (name == ".." || name == "\\") continue;
    for (auto& t : tokenize_terms(name)) terms.push_back(std::move(t));
  }
  return first_of_each(std::move(terms));
}

}  // namespace tessaro_lib::scanner::tokenizer
