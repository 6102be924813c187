/*
 * Turns names and text into weighted terms, dates and tag entries for suggestions. Training counts
 * how many documents hold a token and scoring reads those counts, so both go through the same
 * tokenizer and training has to come first; the shared keyword table does this once, on first use,
 * and is handed out as const. The date readers, the synonym lookup and the building of answer
 * entries don't depend on that training.
 */
#include "tag_generator/tag_generator.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "scanner/tokenizer/vocabulary.h"
#include "support/text.h"

namespace tessaro_lib::tag_generator {

namespace {

bool is_alphanumeric(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Gives nothing when the text does not start with a digit or the number needs more than 32 bits. v
// is at most 0xFFFFFFFF before each step, so v * 10 + 9 fits in 64 bits. "03-15" gives 3.
std::optional<std::uint32_t> leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

TagGenerator new_generator() {
  TagGenerator g;
  for (const char* w : {"的",   "了",   "在",   "是",   "我",   "有",   "和",   "就",   "不",   "人",   "都",   "一",
                        "一个", "上",   "也",   "很",   "到",   "说",   "要",   "去",   "你",   "会",   "着",   "没有",
                        "看",   "好",   "自己", "这",   "那",   "里",   "为",   "什么", "可以", "这个", "那个", "怎么",
                        "如果", "因为", "所以", "但是", "或者", "而且", "还是", "只是", "就是", "这样", "那样"})
    g.stop_words.insert(w);
  return g;
}

std::vector<std::string> tokenize(const TagGenerator& g, std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    // The size is in bytes: a lone ASCII letter is dropped, but a single Chinese character takes
    // three bytes in UTF-8 and stays unless it is a stop word. Stop words are compared with the
    // whole piece, not searched for inside it.
    if (piece.size() > 1 && !g.stop_words.count(piece)) out.push_back(piece);
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = support::text::next_char(text, i);
    // Characters that are neither white space nor alphanumeric vanish without ending the piece:
    // "foo-bar baz" gives "foobar" and "baz".
    if (support::text::is_white_space(c)) flush();
    else if (is_alphanumeric(c)) piece.append(text.substr(start, i - start));
  }
  // The last piece has no white space after it to flush it.
  flush();
  return out;
}

void train(TagGenerator& g, const std::vector<std::string>& documents) {
  for (const auto& doc : documents) {
    auto tokens = tokenize(g, doc);
    // A token repeated within one document must raise its document frequency by one only, hence
    // the set.
    std::unordered_set<std::string> distinct(tokens.begin(), tokens.end());
    for (const auto& t : distinct) ++g.doc_freq[t];
  }
  g.total_docs += documents.size();
}

records::TermWeights score_keywords(const TagGenerator& g, std::string_view text) {
  const auto tokens = tokenize(g, text);
  records::TermWeights out;
  if (tokens.empty()) return out;
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& t : tokens) ++counts[t];
  const float total = static_cast<float>(tokens.size());
  const float n = static_cast<float>(g.total_docs);
  for (const auto& [term, count] : counts) {
    auto it = g.doc_freq.find(term);
    if (it == g.doc_freq.end() || it->second == 0) continue;
    const float tf = static_cast<float>(count) / total;
    const float df = static_cast<float>(it->second);
    // With 9 documents, a term known from 1 of them that is one of two tokens scores 0.5 x (ln(10
    // / 2) + 1), about 1.30.
    const float score = tf * (std::log((n + 1.0f) / (df + 1.0f)) + 1.0f);
    if (score > 0) out.emplace(term, score);
  }
  return out;
}

std::optional<std::uint32_t> find_year(std::string_view text) {
  const std::size_t first = text.find_first_of("0123456789");
  // Only the first digit of the text is tried: "v2 2024" reads "2 20" and gives no year, while
  // "20240315" gives 2024.
  if (first == std::string_view::npos || text.size() - first < 4) return std::nullopt;
  const std::string_view four = text.substr(first, 4);
  if (!std::all_of(four.begin(), four.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto year = static_cast<std::uint32_t>(std::stoul(std::string(four)));
  if (year < 2000 || year > 2100) return std::nullopt;
  return year;
}

std::optional<std::uint32_t> find_month(std::string_view text) {
  if (auto year = find_year(text)) {
    const std::string digits = std::to_string(*year);
    const std::string_view rest = text.substr(text.find(digits) + digits.size());
    // Separators are tried in this order, not in the order they stand in the text, and a number
    // outside 1 to 12 moves on to the next one. "2024年3月" finds no "-", "/" or ".", then reads 3
    // after "年".
    for (std::string_view sep : {"-", "/", ".", "年", "月"}) {
      const std::size_t at = rest.find(sep);
      if (at == std::string_view::npos) continue;
      auto m = leading_digits(rest.substr(at + sep.size()));
      if (m && *m >= 1 && *m <= 12) return m;
    }
  }
  // From 12 down, so that "12月" is not read as "2月".
  for (std::uint32_t m = 12; m >= 1; --m)
    if (text.find(std::to_string(m) + "月") != std::string_view::npos) return m;
  return std::nullopt;
}

const KeywordTable& keyword_table() {
  static const KeywordTable table = [] {
    KeywordTable t;
    t.extractor = new_generator();
    const auto& vocab = scanner::tokenizer::document_keyword_vocabulary();
    std::vector<std::string> names(vocab.all_keywords.begin(), vocab.all_keywords.end());
    // Sorting gives the vectors a fixed order, whatever order the vocabulary is iterated in.
    std::sort(names.begin(), names.end());
    train(t.extractor, names);
    // Weights depend on the final document counts, so scoring starts only after training on all
    // the names.
    for (const auto& name : names) t.vectors.push_back(records::KnownTag{name, score_keywords(t.extractor, name)});
    return t;
  }();
  return table;
}

// One exact, case-sensitive lookup: "ppt" is listed, "Ppt" comes back unchanged. No canonical name
// is itself an alias here, so applying it twice changes nothing; keep that when adding entries.
std::string canonical_tag(std::string_view name) {
  static const std::unordered_map<std::string, std::string> synonyms = [] {
    std::unordered_map<std::string, std::string> m;
    auto add = [&](std::initializer_list<const char*> aliases, const char* canonical) {
      for (const char* a : aliases) m.emplace(a, canonical);
    };
    add({"标书", "投标文件", "投标书"}, "投标方案");
    add({"合同书", "合约"}, "合同");
    add({"协议书"}, "协议");
    add({"PPT", "ppt", "PowerPoint", "幻灯片", "方案PPT"}, "演示文稿");
    add({"汇报PPT", "汇报ppt"}, "汇报");
    add({"报告", "报告书", "研究报告", "调查报告"}, "分析报告");
    add({"审计报告", "财务报告", "财务报表"}, "报表");
    add({"小结", "总结报告", "工作总结", "个人总结"}, "总结");
    add({"项目计划书", "计划书", "进度计划"}, "项目计划");
    add({"需求文档", "需求说明书"}, "需求分析");
    add({"BRD", "MRD"}, "产品需求");
    add({"技术文档", "接口文档", "API文档", "设计文档"}, "开发文档");
    add({"会议记录", "纪要", "例会纪要"}, "会议纪要");
    add({"财务预算"}, "预算");
    add({"成本分析"}, "成本");
    add({"利润表"}, "利润");
    add({"项目方案", "技术设计", "实施方案"}, "技术方案");
    return m;
  }();
  auto it = synonyms.find(std::string(name));
  return it == synonyms.end() ? std::string(name) : it->second;
}

std::vector<records::GeneratedTag> suggestion_entries(const std::vector<ChosenTag>& chosen, std::size_t first_position) {
  std::vector<records::GeneratedTag> out;
  out.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const ChosenTag& c = chosen[i];
    const char* source = c.source == SuggestionSource::Rule ? "rule" : c.source == SuggestionSource::Ai ? "ai" : "user";
    // With first_position 2, the first entry is "core" (2 < 3) and the next is "extended" (3). A
    // missing type is answered as an empty string.
    out.push_back(records::GeneratedTag{c.tag, c.tag_type.value_or(""), source, c.confidence,
                                        first_position + i < 3 ? "core" : "extended"});
  }
  return out;
}

}  // namespace tessaro_lib::tag_generator
