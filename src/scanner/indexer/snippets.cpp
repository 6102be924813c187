#include "scanner/indexer/snippets.h"

#include <algorithm>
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

// Characters of the text from `start`, at most `n`.
std::string_view char_slice(std::string_view s, std::size_t start, std::size_t n, std::size_t& total_chars) {
  std::size_t i = 0, idx = 0, from = s.size(), to = s.size();
  while (i < s.size()) {
    if (idx == start) from = i;
    if (idx == start + n) to = i;
    support::text::next_char(s, i);
    ++idx;
  }
  if (idx == start) from = s.size();
  if (idx == start + n) to = s.size();
  total_chars = idx;
  if (from > s.size()) from = s.size();
  return s.substr(from, to >= from ? to - from : 0);
}

// A blank term (the space between two words) would mark every space of the excerpt.
std::vector<std::string> highlight_patterns(std::string_view term) {
  std::vector<std::string> out;
  // The search text is the query's terms joined by spaces: its n-grams across a join (" c", "7 ")
  // name none of the words searched.
  for (auto& t : tokenizer::tokenize_terms(term))
    if (!support::text::trim(t.term).empty() && !tokenizer::is_mask_residue(t) && !query::spans_a_gap(t))
      out.push_back(std::move(t.term));
  tokenizer::add_typed_forms(term, out);
  query::mark_mixed_words_whole(term, out);
  if (std::find(out.begin(), out.end(), term) == out.end()) out.emplace_back(term);
  return out;
}

const lumbra::OwnedValue* first_value(const lumbra::StoredDoc& doc, lumbra::Field f) {
  for (const auto& [field, value] : doc)
    if (field == f) return &value;
  return nullptr;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> map_lowercase_offsets_to_chars(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& offsets) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t next = 0, total = 0, index = 0;
  std::string lowered;
  for (std::size_t i = 0; i < text.size() && next < offsets.size(); ++index) {
    // An ASCII character lower-cases to one byte.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      ++total;
    } else {
      const char32_t c = support::text::next_char(text, i);
      lowered.clear();
      support::text::append_lower_char(c, lowered);
      total += lowered.size();
    }
    while (next < offsets.size() && offsets[next].first < total) out.emplace_back(index, offsets[next++].second);
  }
  return out;
}

std::string excerpt(std::string_view text, std::string_view search_term, const std::vector<std::string>& patterns,
                    bool with_markers) {
  const std::string lower = support::text::to_lower(text);
  const std::string lterm = support::text::to_lower(search_term);
  std::size_t start = 0;
  if (auto pos = lterm.empty() ? std::string::npos : lower.find(lterm); pos != std::string::npos) {
    auto mapped = map_lowercase_offsets_to_chars(text, {{pos, 0}});
    const std::size_t x = mapped.empty() ? 0 : mapped.front().first;
    start = x > kLeadIn ? x - kLeadIn : 0;
  } else {
    // The densest 150-character cluster of the term's words and characters.
    std::vector<std::string> set;
    // Each pattern's rank, by place in `set`: a word (no other pattern holds it), a part of
    // another (an n-gram of a number, a piece of a joined word), or one lone character.
    enum Rank : std::size_t { kWord, kPart, kLone };
    std::vector<Rank> rank;
    auto add = [&](std::string p, Rank r) {
      if (std::find(set.begin(), set.end(), p) != set.end()) return;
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
    std::vector<std::pair<std::size_t, std::size_t>> occ;  // (byte offset, pattern number)
    std::vector<std::size_t> lengths;                       // characters, by pattern number
    std::vector<Rank> rank_number;                          // `rank`, by pattern number
    for (std::size_t k = 0; k < set.size(); ++k) {
      const std::string& p = set[k];
      bool any = false;
      for (std::size_t at = lower.find(p); !p.empty() && at != std::string::npos; at = lower.find(p, at + p.size())) {
        occ.emplace_back(at, lengths.size());
        any = true;
      }
      if (any) {
        lengths.push_back(support::text::char_count(p));
        rank_number.push_back(rank[k]);
      }
    }
    const std::size_t number = lengths.size();
    if (!occ.empty()) {
      std::stable_sort(occ.begin(), occ.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      auto chars = map_lowercase_offsets_to_chars(text, occ);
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
  }
  std::size_t total = 0;
  const std::string_view piece = char_slice(text, start, kSnippetChars, total);
  std::string out;
  if (start > 0) out += "...";
  out += with_markers ? query::highlight_terms(piece, patterns) : std::string(piece);
  if (start + kSnippetChars < total) out += "...";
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
