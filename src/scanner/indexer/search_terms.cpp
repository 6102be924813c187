#include "scanner/indexer/search_terms.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_set>

#include "database/seed.h"
#include "records/search_plan.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "support/charset.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::indexer {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::indexer";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = support::text::next_char(s, i);
    if (!support::text::is_white_space(c)) out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_cjk_char(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF);
}

bool has_cjk(std::string_view s) { return records::contains_cjk(s); }

std::vector<std::string> analyze_terms_for_field(const lumbra::index::Index& index, lumbra::Field field,
                                                 std::string_view text) {
  auto analyzer = index.tokenizer_for_field(field);
  if (!analyzer.ok()) {
    VX_WARN(kTarget, "[SEARCH] Failed to load Lumbra analyzer for field {}: {}", field, analyzer.error().display());
    return {};
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto& stream = analyzer->token_stream(text);
  while (stream.advance()) {
    std::string t(support::text::trim(stream.token().text));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> split_match_terms(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = support::text::next_char(text, i);
    if (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (is_cjk_char(c)) {
      flush();
      out.emplace_back(text.substr(start, i - start));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<std::string> ngram_terms(std::string_view text) {
  if (support::text::char_count(text) <= 4) return {std::string(text)};
  return records::word_ngram_windows(text);
}

namespace {
lumbra::query::QueryPtr ngram_term(lumbra::Field field, std::string_view t) {
  return std::make_unique<lumbra::query::TermQuery>(lumbra::Term::from_field_text(field, t),
                                                    lumbra::RecordOption::WithFreqs);
}
}  // namespace

lumbra::query::QueryPtr build_ngram_query(lumbra::Field field, std::string_view text) {
  if (support::text::char_count(text) <= 4) return ngram_term(field, text);
  std::vector<lumbra::query::BooleanQuery::Clause> clauses;
  for (const auto& w : ngram_terms(text)) clauses.emplace_back(lumbra::query::Occur::Must, ngram_term(field, w));
  return std::make_unique<lumbra::query::BooleanQuery>(std::move(clauses));
}

TermCoverage::TermCoverage(const std::vector<std::string>& terms) {
  std::unordered_set<std::string> seen;
  for (std::size_t at = 0; at < terms.size(); ++at) {
    const std::string& t = terms[at];
    if (t.empty() || !seen.insert(t).second) continue;
    const std::size_t n = support::text::char_count(t);
    float w;
    if (has_cjk(t)) w = n == 1 ? 0.25f : n == 2 ? 1.4f : n == 3 ? 2.0f : 2.8f;
    else w = n == 1 ? 0.2f : n <= 4 ? 1.0f : n <= 7 ? 1.3f : 1.6f;
    total_ += w;
    weights_.push_back({t, w, at});
  }
}

float weighted_term_coverage(const std::vector<std::string>& terms, const std::unordered_set<std::string>& matched) {
  return TermCoverage(terms).of([&](const std::string& t) { return matched.count(t) > 0; });
}

QueryChars::QueryChars(std::string_view query) {
  std::unordered_set<char32_t> seen;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t b = i;
    if (!seen.insert(support::text::next_char(query, i)).second) continue;
    if (i - b == 1) bytes_.push_back(static_cast<unsigned char>(query[b]));
    else wide_.emplace_back(query.substr(b, i - b));
  }
}

HeldBytes::HeldBytes(std::string_view name, std::string_view path) {
  for (const std::string_view text : {name, path})
    for (const char c : text) in_[static_cast<unsigned char>(c)] = 1;
}

std::size_t QueryChars::held(std::string_view name, std::string_view path) const {
  return held(HeldBytes(name, path), name, path);
}

std::size_t QueryChars::held(const HeldBytes& bytes, std::string_view name, std::string_view path) const {
  // One pass over the texts instead of two searches per character.
  std::size_t n = 0;
  for (const unsigned char u : bytes_) n += bytes.has(u);
  for (const auto& w : wide_) n += contains(name, w) || contains(path, w);
  return n;
}

std::size_t longest_held_run(const NameMatchQuery& q, std::string_view name, std::string_view path) {
  // A run the texts hold holds every shorter run inside it, so from each start only one more
  // character than the best so far needs trying: at most two searches per query character,
  // where trying every run longest first cost tens per file, and every search scores up to 1000.
  const std::size_t count = q.starts.size() - 1;
  const std::string_view chars(q.chars);
  auto held = [&](std::size_t from, std::size_t len) {
    const std::string_view sub = chars.substr(q.starts[from], q.starts[from + len] - q.starts[from]);
    return contains(name, sub) || contains(path, sub);
  };
  std::size_t best = 0;
  for (std::size_t i = 0; i + best < count; ++i)
    while (i + best < count && held(i, best + 1)) ++best;
  return best;
}

float longest_substring_ratio(const NameMatchQuery& q, std::string_view name, std::string_view path) {
  const std::size_t count = q.starts.size() - 1;
  if (count == 0 || count > 32) return 0;
  return static_cast<float>(longest_held_run(q, name, path)) / static_cast<float>(count);
}

float longest_substring_ratio_bound(const NameMatchQuery& q, const HeldBytes& bytes) {
  const std::size_t count = q.starts.size() - 1;
  if (count == 0 || count > 32) return 0;
  // Every character of a held run is held on its own: the longest stretch of query characters
  // the texts hold bounds the run. A character of several bytes may be held only if they all are.
  std::size_t best = 0, run = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bool held = true;
    for (std::size_t b = q.starts[i]; held && b < q.starts[i + 1]; ++b)
      held = bytes.has(static_cast<unsigned char>(q.chars[b]));
    run = held ? run + 1 : 0;
    best = std::max(best, run);
  }
  return static_cast<float>(best) / static_cast<float>(count);
}

NameMatchQuery::NameMatchQuery(std::string_view query, const std::vector<std::string>& terms)
    : text(query), compact(without_white_space(query)) {
  for (std::size_t i = 0; i < query.size();) {
    starts.push_back(chars.size());
    support::charset::append_utf8(chars, support::text::next_char(query, i));
  }
  starts.push_back(chars.size());
  const std::string_view t(text);
  const auto dot = t.rfind('.');
  ext = std::string(dot == std::string_view::npos ? t : t.substr(dot + 1));
  ext_is_common = search::is_common_extension(ext);
  for (const auto& term : terms) term_ext.emplace_back(term, search::is_common_extension(term));
}

bool NameMatchQuery::common_extension(std::string_view term) const {
  for (const auto& [t, common] : term_ext)
    if (t == term) return common;
  return search::is_common_extension(term);
}

namespace {

std::size_t path_segments_holding_by_scan(std::string_view path, const std::vector<std::string>& terms) {
  // Each separator found by a search of its own rather than by a test of every byte
  // (find_first_of tests each byte against the set, several times slower).
  const auto next = [&](char sep, std::size_t from) { return std::min(path.find(sep, from), path.size()); };
  std::size_t hits = 0, start = 0, slash = next('/', 0), back = next('\\', 0);
  for (;;) {
    const std::size_t end = std::min(slash, back);
    const std::string_view seg = path.substr(start, end - start);
    if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains(seg, t); })) ++hits;
    if (end == path.size()) break;
    start = end + 1;
    if (slash == end) slash = next('/', start);
    if (back == end) back = next('\\', start);
  }
  return hits;
}

std::size_t path_segments_holding(std::string_view path, const std::vector<std::string>& terms) {
  // A term without a separator lies inside one segment wherever it occurs: the segments of its
  // occurrences are the ones that hold it, found with a search per occurrence instead of one per
  // segment and term (a search scores up to a thousand paths of about ten segments).
  constexpr std::size_t kMostSeparators = 63;
  std::array<std::size_t, kMostSeparators> seps;
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' || path[i] == '\\') {
      if (n == kMostSeparators) return path_segments_holding_by_scan(path, terms);
      seps[n++] = i;
    }
  for (const auto& t : terms)
    if (t.empty() || t.find_first_of("/\\") != std::string::npos) return path_segments_holding_by_scan(path, terms);
  std::uint64_t held = 0;
  for (const auto& t : terms)
    for (auto at = path.find(t); at != std::string_view::npos; at = path.find(t, at + 1))
      held |= std::uint64_t{1} << (std::upper_bound(seps.begin(), seps.begin() + n, at) - seps.begin());
  return static_cast<std::size_t>(std::popcount(held));
}

}  // namespace

NameMatchFeatures name_match_features(std::string_view name, std::string_view path, std::string_view query,
                                      const std::vector<std::string>& terms, bool skip_substring, bool name_only,
                                      const config::NameSearchConfig& cfg) {
  return name_match_features(name, path, NameMatchQuery(query, terms), terms, skip_substring, name_only, cfg);
}

NameMatchFeatures name_match_features(std::string_view name, std::string_view path, const NameMatchQuery& q,
                                      const std::vector<std::string>& terms, bool skip_substring, bool name_only,
                                      const config::NameSearchConfig& cfg) {
  NameMatchFeatures f;
  const std::string_view query = q.text;
  const std::string& q2 = q.compact;
  // The compact text is the query itself unless the query holds white space: no second search.
  const bool spaced = q2.size() != query.size();
  float bonus = 0;
  if (name == query || (spaced && name == q2)) bonus = 100;
  else if (name.substr(0, query.size()) == query) bonus = 40;
  else if (contains(name, query) || (spaced && contains(name, q2))) bonus = 15;
  if (contains(path, query) || (spaced && contains(path, q2))) bonus += name_only ? cfg.name_only_path_bonus : 15.0f;
  if (q.ext_is_common) {
    auto ndot = name.rfind('.');
    if (ndot != std::string_view::npos && name.substr(ndot + 1) == q.ext) bonus += 30;
  }
  // Where each term first lies in the name, searched once: the coverage, the span and the first
  // term's place all read it.
  constexpr std::size_t kInPlace = 16;
  std::array<std::size_t, kInPlace> own_at;
  std::vector<std::size_t> more_at;
  std::size_t* at = own_at.data();
  if (terms.size() > kInPlace) {
    more_at.resize(terms.size());
    at = more_at.data();
  }
  for (std::size_t i = 0; i < terms.size(); ++i) at[i] = name.find(terms[i]);
  if (!terms.empty()) {
    // A weighted share: a term that is a common extension weighs less in the sum and in the whole
    // alike, so that a name holding every term ("report pdf" in "report.pdf") has all of them. A
    // decay below 0 (a setting) makes no share: each term then counts once in the whole.
    float sum = 0, whole = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::string& t = terms[i];
      const float w = q.common_extension(t) ? cfg.common_ext_weight_decay : 1.0f;
      whole += w >= 0 ? w : 1.0f;
      if (at[i] != std::string_view::npos) sum += w;
      else if (contains(path, t)) sum += name_only ? w * cfg.name_only_path_overlapped_weight : w;
    }
    f.term_coverage = whole > 0 ? sum / whole : 0.0f;
  }
  if (!skip_substring) f.longest_substring_ratio = longest_substring_ratio(q, name, path);
  {
    // From the first start to the end of the term that starts last (of those that start last, the
    // last one given): no list of the starts to sort.
    std::size_t found = 0, first = 0, last_start = 0, last_end = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::size_t p = at[i];
      if (p == std::string_view::npos) continue;
      if (found++ == 0 || p < first) first = p;
      if (found == 1 || p >= last_start) last_start = p, last_end = p + terms[i].size();
    }
    if (found == 1) {
      f.term_span_density = 1;
    } else if (found > 1) {
      const std::size_t dist = last_end - first;
      f.term_span_density = dist == 0 ? 0.0f : 1.0f / static_cast<float>(dist);
    }
  }
  if (!terms.empty() && at[0] != std::string_view::npos) f.first_term_position = 1.0f / static_cast<float>(at[0] + 1);
  f.path_segment_hits =
      static_cast<float>(path_segments_holding(path, terms)) * (name_only ? cfg.name_only_path_score_multiplier : 1.0f);
  f.match_bonus = (bonus == 0 && f.term_coverage >= 0.99f) ? 10.0f : bonus;
  return f;
}

std::vector<ContentProbe> build_content_probes(const std::vector<PlanTerm>& terms, bool natural_english,
                                               lumbra::Field content, lumbra::Field content_en) {
  std::vector<ContentProbe> out;
  auto add = [&](ContentProbe p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& t : terms) {
    if (t.cls != PlanTermClass::Strong) continue;
    if (!(natural_english && records::is_english_word(t.term))) add({t.term, content, t.term});
    for (const auto& form : t.forms) add({t.term, content_en, form});
  }
  return out;
}

std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> find_probe_hits(
    const lumbra::index::Searcher& searcher, const std::vector<Candidate>& candidates,
    const std::vector<ContentProbe>& probes, ProbeWalk* walk) {
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> out;
  if (candidates.empty() || probes.empty()) return out;
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> groups;  // ord -> (doc, file)
  for (const auto& c : candidates) groups[c.segment_ord].emplace_back(c.doc, c.file_id);
  if (walk) walk->segments = groups.size();
  for (auto& [ord, docs] : groups)
    std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::tuple<std::string, std::uint32_t, std::string>> recorded;
  for (const auto& probe : probes) {
    const lumbra::Term term = lumbra::Term::from_field_text(probe.field, probe.text);
    for (const auto& [ord, docs] : groups) {
      if (ord >= searcher.segment_readers().size()) continue;
      lumbra::query::SegmentReaderView view(searcher.segment_readers()[ord]);
      auto postings = view.postings(term, lumbra::RecordOption::Basic);
      if (!postings.ok() || !*postings) continue;
      auto& p = **postings;
      if (walk) walk->seeks += docs.size();
      for (const auto& [doc, file] : docs) {
        if (p.seek(doc) != doc) continue;
        if (recorded.emplace(probe.term, file, probe.text).second) out[file].emplace_back(probe.term, probe.text);
      }
    }
  }
  return out;
}

}  // namespace tessaro_lib::scanner::indexer
