#include "scanner/indexer/snippets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/term_query.h"
#include "database/database.h"
#include "db_ops/sql_helpers.h"
#include "scanner/parsers/extract.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::scanner::indexer {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::indexer";
constexpr std::size_t kLeadIn = 15;
// CJK radicals onwards: kana, ideographs, Hangul and the forms after them.
constexpr char32_t kFirstUnspacedScript = 0x2E80;

const char* const kTextLikeExts[] = {"txt",  "text", "md",   "rst",  "adoc", "rtf",  "log",   "csv", "tsv", "json",
                                     "jsonl", "ndjson", "yaml", "yml", "toml", "ini",  "conf",  "xml", "js",  "ts",
                                     "jsx",  "tsx",  "vue",  "html", "htm",  "css",  "scss",  "sass", "less", "rs",
                                     "py",   "java", "c",    "cpp",  "h",    "hpp",  "go",    "php", "rb",  "swift",
                                     "kt",   "cs",   "sh",   "bash", "zsh",  "ps1",  "sql"};

bool is_text_like_ext(std::string_view ext) {
  const std::string e = support::text::ascii_lower(ext);
  return std::any_of(std::begin(kTextLikeExts), std::end(kTextLikeExts), [&](const char* x) { return e == x; });
}

// A blank term (the space between two words) would mark every space of the excerpt, and one of
// punctuation alone (the "." of a word "1,234.56" searched whole) every such mark.
std::vector<std::string> highlight_patterns(std::string_view term) {
  std::vector<std::string> out;
  // The search text is the query's terms joined by spaces: its n-grams across a join (" c", "7 ")
  // name none of the words searched.
  for (auto& t : tokenizer::tokenize_terms(term))
    if (!support::text::is_punctuation_only(support::text::trim(t.term)) && !tokenizer::is_mask_residue(t) &&
        !query::spans_a_gap(t))
      out.push_back(std::move(t.term));
  tokenizer::add_typed_forms(term, out);
  query::mark_mixed_words_whole(term, out);
  query::mark_apostrophe_words_whole(term, out);
  query::mark_joined_words_whole(term, out);
  if (std::find(out.begin(), out.end(), term) == out.end()) out.emplace_back(term);
  return out;
}

const lumbra::OwnedValue* first_value(const lumbra::StoredDoc& doc, lumbra::Field f) {
  for (const auto& [field, value] : doc)
    if (field == f) return &value;
  return nullptr;
}

// The text lower-cased a piece at a time into one buffer, which keeps the last `keep` bytes of
// the piece before (a match may cross into the next): the look for the query's first occurrence
// lowers only as far as it, and no lowered copy of a text of megabytes is made. A page of hits in
// large texts took 60-70 ms a hit when each was lowered whole.
class LoweredText {
  // A soft hyphen lowers to nothing: "para\u00ADgraph" holds "paragraph", as the analyzer cuts it.
  static void lower_char_at(std::string_view s, std::size_t& i, std::string& out) {
    if (support::text::soft_hyphen_at(s, i)) i += 2;
    else support::text::append_lower_at(s, i, out);
  }

 public:
  LoweredText(std::string_view text, std::size_t keep) : text_(text), keep_(keep) {}
  // The kept bytes, then the next piece lowered; false once the whole text is lowered.
  bool more() {
    if (at_ == text_.size()) return false;
    const std::size_t end = piece_end(at_);
    const std::size_t kept = std::min(keep_, lower_.size());
    lower_.erase(0, lower_.size() - kept);
    low_at_ = low_end_ - kept;
    anchors_.push_back({at_, chars_, low_end_});
    for (std::size_t i = at_; i < end;) {
      // A run of ASCII, most of nearly every text, lowered as one.
      std::size_t j = support::text::ascii_run_end(text_, i, end);
      if (j > i) {
        support::text::append_lower(lower_, text_.substr(i, j - i));
        chars_ += j - i;
        i = j;
        continue;
      }
      // A run of characters without case, most of a Chinese text, copied as one.
      while (j < end && support::text::uncased_three_bytes_at(text_, j)) j += 3;
      if (j > i) {
        lower_.append(text_.substr(i, j - i));
        chars_ += (j - i) / 3;
        i = j;
        continue;
      }
      lower_char_at(text_, i, lower_);
      ++chars_;
    }
    low_end_ = low_at_ + lower_.size();
    at_ = end;
    return true;
  }
  // The kept bytes and the piece; `at()` is the offset of its first byte in the lowered text.
  std::string_view lower() const { return lower_; }
  std::size_t at() const { return low_at_; }
  // The character indices of `text` whose lowered forms hold the lowered bytes at `offsets`
  // (ascending, each with a tag handed through), for offsets within what is lowered.
  std::vector<std::pair<std::size_t, std::size_t>> chars_at(
      const std::vector<std::pair<std::size_t, std::size_t>>& offsets) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(offsets.size());
    Place w{};
    std::size_t next_anchor = 0;
    for (const auto& offset : offsets) {
      const std::size_t pos = offset.first;
      if (pos >= low_end_) break;
      // A jump to the piece that holds pos, when it lies past the walk.
      if (next_anchor < anchors_.size() && anchors_[next_anchor].low <= pos) {
        const std::size_t k = last_anchor([&](const Place& a) { return a.low <= pos; });
        w = anchors_[k];
        next_anchor = k + 1;
      }
      // The walk's character holds pos once its lowered form reaches past it; the ASCII characters
      // before pos (one byte each, lowered too) are passed at once.
      const std::size_t ascii =
          support::text::ascii_run_end(text_, w.byte, std::min(text_.size(), w.byte + (pos - w.low))) - w.byte;
      w = Place{w.byte + ascii, w.chr + ascii, w.low + ascii};
      while (w.byte < text_.size()) {
        std::size_t b = w.byte;
        const std::size_t len = lowered_length(b);
        if (pos < w.low + len) break;
        w = Place{b, w.chr + 1, w.low + len};
      }
      out.emplace_back(w.chr, offset.second);
    }
    return out;
  }
  // The byte offset of character `chr`, which lies within what is lowered (or ends it).
  std::size_t byte_of_char(std::size_t chr) const {
    if (anchors_.empty()) return 0;
    const Place& a = anchors_[last_anchor([&](const Place& x) { return x.chr <= chr; })];
    std::size_t b = a.byte;
    for (std::size_t c = a.chr; c < chr && b < text_.size(); ++c) support::text::next_char(text_, b);
    return b;
  }

 private:
  // A place in the text, in bytes, in characters and in the lowered text.
  struct Place {
    std::size_t byte, chr, low;
  };
  static constexpr std::size_t kPiece = 64 * 1024;

  // The last anchor that `before` holds for (it holds for a prefix of them, the first always).
  template <class Pred>
  std::size_t last_anchor(Pred before) const {
    const auto it = std::partition_point(anchors_.begin(), anchors_.end(), before);
    return it == anchors_.begin() ? 0 : static_cast<std::size_t>(it - anchors_.begin()) - 1;
  }
  // A piece ends where a character starts: each character is lowered with the whole text at hand.
  std::size_t piece_end(std::size_t from) const {
    if (text_.size() - from <= kPiece) return text_.size();
    const std::size_t end = support::text::floor_char_boundary(text_, from + kPiece);
    return end > from ? end : from + kPiece;
  }
  // The length of the lowered form of the character at b, which moves past it.
  std::size_t lowered_length(std::size_t& b) const {
    // An ASCII character lower-cases to one byte, one without case stays as it is.
    if (static_cast<unsigned char>(text_[b]) < 0x80) {
      ++b;
      return 1;
    }
    if (support::text::uncased_three_bytes_at(text_, b)) {
      b += 3;
      return 3;
    }
    scratch_.clear();
    lower_char_at(text_, b, scratch_);
    return scratch_.size();
  }

  std::string_view text_;
  std::size_t keep_;
  std::string lower_;
  std::vector<Place> anchors_;  // where each piece starts
  std::size_t at_ = 0, chars_ = 0, low_at_ = 0, low_end_ = 0;
  mutable std::string scratch_;
};

// A needle that starts with an ASCII byte through glibc's memmem: over megabytes of English,
// whose letters recur every few bytes, several times faster than std::string_view::find, which
// stops at each byte equal to the first. One that starts with a lead byte, rare in most texts:
// find, which then passes whole stretches at memchr's pace.
std::size_t find_in(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty() || static_cast<unsigned char>(needle[0]) >= 0x80) return hay.find(needle, from);
  const void* m = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return m ? static_cast<std::size_t>(static_cast<const char*>(m) - hay.data()) : std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> map_lowercase_offsets_to_chars(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& offsets) {
  LoweredText lowered(text, 0);
  while (lowered.more()) {
  }
  return lowered.chars_at(offsets);
}

std::string excerpt(std::string_view text, std::string_view search_term, const std::vector<std::string>& patterns,
                    bool with_markers) {
  const std::string lterm = support::text::to_lower(search_term);
  // The words and characters whose densest 150-character cluster anchors the excerpt when the
  // term is absent whole.
  std::vector<std::string> set;
  // Each pattern's rank, by place in `set`: a word (no other pattern holds it), a part of
  // another (an n-gram of a number, a piece of a joined word), or one lone character.
  enum Rank : std::size_t { kWord, kPart, kLone };
  std::vector<Rank> rank;
  auto add = [&](std::string p, Rank r) {
    if (p.empty() || std::find(set.begin(), set.end(), p) != set.end()) return;
    rank.push_back(r);
    set.push_back(std::move(p));
  };
  for (const auto& p : patterns)
    if (p != lterm && !support::text::trim(p).empty()) add(support::text::to_lower(p), kWord);
  for (std::size_t k = 0; k < set.size(); ++k)
    for (const auto& other : set)
      if (other.size() > set[k].size() && other.find(set[k]) != std::string::npos) rank[k] = kPart;
  // One character stands for a word only in the scripts written without spaces; a letter or
  // digit of a spaced script would anchor the excerpt on any stretch dense in those letters,
  // away from the one word the text holds.
  for (std::size_t i = 0; i < lterm.size();) {
    std::size_t b = i;
    char32_t c = support::text::next_char(lterm, i);
    if (c < kFirstUnspacedScript || support::text::is_white_space(c)) continue;
    add(lterm.substr(b, i - b), kLone);
  }
  std::size_t longest = lterm.size();
  for (const auto& p : set) longest = std::max(longest, p.size());
  LoweredText lowered(text, longest > 0 ? longest - 1 : 0);

  // One pass: the term's first occurrence ends it; until then each pattern's occurrences (not
  // overlapping one another) are gathered for the cluster. A match found in the bytes kept from
  // the piece before was found there, so each search starts where the last match may begin.
  std::size_t pos = std::string::npos;
  std::size_t term_from = 0;                             // in the lowered text
  std::vector<std::size_t> pattern_from(set.size(), 0);  // likewise, past each pattern's last match
  std::vector<std::pair<std::size_t, std::size_t>> occ;  // (byte offset, place in `set`)
  while (pos == std::string::npos && lowered.more()) {
    const std::string_view low = lowered.lower();
    const std::size_t at = lowered.at();
    if (!lterm.empty()) {
      if (const auto p = find_in(low, lterm, term_from - std::min(term_from, at)); p != std::string_view::npos) {
        pos = at + p;
        break;
      }
      term_from = at + (low.size() >= lterm.size() ? low.size() - lterm.size() + 1 : 0);
    }
    for (std::size_t k = 0; k < set.size(); ++k) {
      const std::string& p = set[k];
      std::size_t from = pattern_from[k] - std::min(pattern_from[k], at);
      for (std::size_t m = find_in(low, p, from); m != std::string_view::npos; m = find_in(low, p, m + p.size())) {
        occ.emplace_back(at + m, k);
        from = m + p.size();
      }
      pattern_from[k] = std::max(pattern_from[k], at + from);
    }
  }

  std::size_t start = 0;
  if (pos != std::string::npos) {
    auto mapped = lowered.chars_at({{pos, 0}});
    const std::size_t x = mapped.empty() ? 0 : mapped.front().first;
    start = x > kLeadIn ? x - kLeadIn : 0;
  } else if (!occ.empty()) {
    // Patterns numbered in their order among those that occur; at one offset the lower number
    // comes first.
    std::vector<std::size_t> number_of(set.size(), 0);
    std::vector<bool> occurs(set.size(), false);
    for (const auto& o : occ) occurs[o.second] = true;
    std::vector<std::size_t> lengths;  // characters, by pattern number
    std::vector<Rank> rank_number;     // `rank`, by pattern number
    for (std::size_t k = 0; k < set.size(); ++k)
      if (occurs[k]) {
        number_of[k] = lengths.size();
        lengths.push_back(support::text::char_count(set[k]));
        rank_number.push_back(rank[k]);
      }
    for (auto& o : occ) o.second = number_of[o.second];
    std::sort(occ.begin(), occ.end());
    const std::size_t number = lengths.size();
    auto chars = lowered.chars_at(occ);
    std::vector<std::size_t> counts(number, 0);
    // Distinct patterns in the window count by rank: a window holding one word of the term beats
    // one that holds only several of its parts or characters (the digits of "1024" for "2024").
    std::size_t ranked[3] = {0, 0, 0}, hi = 0;  // window [j, hi)
    auto enter = [&](std::size_t n) {
      if (counts[n]++ == 0) ++ranked[rank_number[n]];
    };
    auto leave = [&](std::size_t n) {
      if (--counts[n] == 0) --ranked[rank_number[n]];
    };
    std::uint64_t best = 0;
    bool have = false;
    std::size_t first = 0, last = 0;  // last: the final character of the window's last occurrence
    for (std::size_t j = 0; j < chars.size(); ++j) {
      if (hi < j + 1) hi = j;
      while (hi < chars.size() && chars[hi].first <= chars[j].first + kSnippetChars) {
        enter(chars[hi].second);
        ++hi;
      }
      const std::size_t span = chars[hi - 1].first - chars[j].first;
      const std::uint64_t distinct = (std::uint64_t{ranked[kWord]} << 20) +
                                     (std::min<std::uint64_t>(ranked[kPart], 1'023) << 10) +
                                     std::min<std::uint64_t>(ranked[kLone], 1'023);
      const std::uint64_t score = distinct * 16'777'216 + (kSnippetChars - span) * 1'024 + (hi - j);
      if (!have || score > best) {
        have = true;
        best = score;
        first = chars[j].first;
        last = chars[hi - 1].first + lengths[chars[hi - 1].second] - 1;
      }
      leave(chars[j].second);
    }
    if (last - first + 30 <= kSnippetChars) start = first > kLeadIn ? first - kLeadIn : 0;
    else start = last >= kSnippetChars - 1 ? last - (kSnippetChars - 1) : 0;
  }
  // The excerpt's characters, and whether any follow them.
  const std::size_t from = lowered.byte_of_char(start);
  std::size_t to = from;
  for (std::size_t n = 0; n < kSnippetChars && to < text.size(); ++n) support::text::next_char(text, to);
  const std::string_view piece = text.substr(from, to - from);
  std::string out;
  if (start > 0) out += "...";
  out += with_markers ? query::highlight_terms(piece, patterns) : std::string(piece);
  if (to < text.size()) out += "...";
  return out;
}

std::map<std::uint32_t, std::string> generate_snippets(const lumbra::index::Searcher* searcher,
                                                       const std::vector<std::uint32_t>& file_ids,
                                                       std::string_view search_term, bool with_markers) {
  std::map<std::uint32_t, std::string> out;
  if (file_ids.empty() || support::text::trim(search_term).empty()) {
    VX_DEBUG(kTarget, "[FTS_DEBUG] generate_snippets early return: file_ids empty or search_term empty");
    return out;
  }
  if (!searcher) return out;
  VX_DEBUG(kTarget, "[FTS_DEBUG] fast snippet generation start: term='{}', files={}", search_term, file_ids.size());
  const auto& schema = searcher->schema();
  auto file_field = schema.get_field("file_id");
  auto content_field = schema.get_field("content");
  auto name_field = schema.get_field("name");
  const auto patterns = highlight_patterns(search_term);
  auto top = lumbra::collector::TopDocs::with_limit(1);
  for (std::uint32_t id : file_ids) {
    if (!file_field.ok() || !content_field.ok() || !top.ok()) {
      if (with_markers) out[id] = kIndexUnavailableMarker;
      continue;
    }
    lumbra::query::TermQuery q(lumbra::Term::from_field_u64(*file_field, id), lumbra::RecordOption::Basic);
    auto found = searcher->search(q, *top);
    if (!found.ok()) {
      if (with_markers) out[id] = kIndexUnavailableMarker;
      continue;
    }
    std::optional<lumbra::StoredDoc> doc;
    if (!found->empty())
      if (auto d = searcher->doc(found->front().second); d.ok()) doc = std::move(*d);
    if (!doc) {
      if (with_markers) out[id] = kWaitingQueueMarker;
      continue;
    }
    if (const auto* content = first_value(*doc, *content_field)) {
      const auto* text = std::get_if<std::string>(&content->v);
      if (!text) continue;
      if (support::text::trim(*text).empty()) {
        if (with_markers) out[id] = kEmptyContentMarker;
        continue;
      }
      out[id] = excerpt(*text, search_term, patterns, with_markers);
      continue;
    }
    if (!with_markers) continue;
    std::string ext;
    if (name_field.ok())
      if (const auto* name = first_value(*doc, *name_field))
        if (const auto* s = std::get_if<std::string>(&name->v))
          if (auto dot = s->rfind('.'); dot != std::string::npos && dot != 0) ext = support::text::to_lower(s->substr(dot + 1));
    out[id] = !ext.empty() && (is_text_like_ext(ext) || parsers::is_rich_document_ext(ext)) ? kWaitingQueueMarker
                                                                                              : kEmptyContentMarker;
  }
  VX_DEBUG(kTarget, "[FTS_DEBUG] Fast snippet generation Map size: {}", out.size());
  return out;
}

void mark_unreadable(support::sqlite::Connection& conn, std::map<std::int64_t, std::string>& snippets) {
  std::vector<std::int64_t> waiting;
  for (const auto& [id, text] : snippets)
    if (text == kWaitingQueueMarker) waiting.push_back(id);
  if (waiting.empty()) return;
  auto st = conn.prepare_cached("SELECT file_id FROM file_fts_tasks WHERE status = 'failed' AND file_id IN (" +
                                db_ops::sql_placeholders(waiting.size()) + ")");
  if (!st.ok() || !(*st)->bind_all(support::sqlite::Params(waiting.begin(), waiting.end())).ok()) return;
  for (;;) {
    auto more = (*st)->step();
    if (!more.ok() || !*more) return;
    if (auto id = (*st)->get_i64(0); id.ok()) snippets[*id] = kUnreadableContentMarker;
  }
}

query::SnippetGenerator snippet_generator(SearcherSource source) {
  return [source = std::move(source)](const std::vector<std::int64_t>& ids, std::string_view term, bool marks) {
    std::vector<std::uint32_t> narrow;
    for (auto id : ids)
      if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) narrow.push_back(static_cast<std::uint32_t>(id));
    auto searcher = source ? source() : nullptr;
    std::map<std::int64_t, std::string> out;
    for (auto& [id, text] : generate_snippets(searcher.get(), narrow, term, marks)) out.emplace(id, std::move(text));
    if (marks)
      if (auto conn = database::get_mapped_connection(); conn.ok()) mark_unreadable(conn->get(), out);
    return out;
  };
}

}  // namespace tessaro_lib::scanner::indexer
