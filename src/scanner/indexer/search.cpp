#include "scanner/indexer/search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "database/database.h"
#include "database/name_table.h"
#include "database/seed.h"
#include "fts_engine/engine.h"
#include "lumbra/columns/columnar_reader.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/boolean_query/boolean_query.h"
#include "lumbra/src/query/fuzzy_query.h"
#include "lumbra/src/query/phrase_query/phrase_query.h"
#include "lumbra/src/query/scorers.h"
#include "lumbra/src/query/segment_reader_view.h"
#include "lumbra/src/query/term_query.h"
#include "platform/process_cpus.h"
#include "platform/process_memory.h"
#include "records/search_plan.h"
#include "scanner/indexer/query_class.h"
#include "scanner/indexer/recency_collector.h"
#include "scanner/indexer/search_terms.h"
#include "scanner/indexer/word_match.h"
#include "scanner/query/highlight.h"
#include "scanner/tokenizer/analyzer.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/atomic_max.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::indexer {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::indexer";
constexpr std::size_t kTopDocs = 1000;
constexpr std::uint64_t kResidentIndexBudget = 32ull << 20;
constexpr std::size_t kFuzzyThreshold = 50;
constexpr std::size_t kPhraseMin = 2, kPhraseMax = 32;
using Clock = std::chrono::steady_clock;
namespace lq = lumbra::query;
using lq::QueryPtr;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

enum class Shape { Empty, PathLike, CodeLike, IdentifierLike, NaturalLanguage, Keyword };
enum class Route { Cjk, English, Unknown, PathLike, CodeLike, IdentifierLike };
const char* shape_name(Shape s) {
  static const char* n[] = {"Empty", "PathLike", "CodeLike", "IdentifierLike", "NaturalLanguage", "Keyword"};
  return n[static_cast<int>(s)];
}
const char* route_name(Route r) {
  static const char* n[] = {"Cjk", "English", "Unknown", "PathLike", "CodeLike", "IdentifierLike"};
  return n[static_cast<int>(r)];
}
const char* mode_name(QueryMode m) {
  static const char* n[] = {"And", "Or", "Should", "NamePath", "NameOnly"};
  return n[static_cast<int>(m)];
}

bool ascii_letters_word(std::string_view t) { return records::is_english_word(t); }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (support::text::is_white_space(support::text::next_char(s, i))) return true;
  return false;
}

struct TermRecord {
  PlanTerm plan;
  TermReason reason = TermReason::Strong;
};

struct Plan {
  std::string query, query_lower;
  std::size_t query_chars = 0;
  std::vector<std::string> precise_terms;
  // Where the content analyzer puts each precise term (kUnplaced for a term it does not cut as the
  // precise cut does, such as "将" of "财务部门将", which it holds inside "门将"); empty when it places
  // none. A text's punctuation and single letters hold places of their own.
  std::vector<std::uint64_t> precise_places;
  Shape shape = Shape::Keyword;
  std::vector<Route> routes;
  std::vector<TermRecord> terms;
  std::vector<std::string> strong_terms;
  bool natural_english = false, name_path_enabled = true, content_only = false, content_allowed = true,
       name_only = false, fuzzy_enabled = true, recommendation = false;
  std::uint64_t gate_min = 0;  // 0: no gate
  std::vector<std::string> english_phrase_forms, phrase_tokens, scoring_terms, match_terms;
  std::vector<std::uint64_t> phrase_token_places;  // as precise_places
  config::NameSearchConfig cfg;
};

// A term no script route searches. Single characters stay out: the "2" of "ssh 2" and the "l" of
// "ls -l" would each match most texts.
bool is_leftover_term(const std::string& t) {
  return !has_cjk(t) && !ascii_letters_word(t) && support::text::char_count(t) >= 2;
}

std::vector<const TermRecord*> route_terms(const Plan& p, Route r) {
  std::vector<const TermRecord*> out;
  for (const auto& t : p.terms) {
    // Beside the script routes the generic one takes the rest: the numbers of "2024年" and "report 2024".
    const bool take = r == Route::Cjk       ? has_cjk(t.plan.term)
                      : r == Route::English ? ascii_letters_word(t.plan.term)
                      : r == Route::Unknown && p.routes.size() > 1 ? is_leftover_term(t.plan.term)
                                                                   : true;
    if (take) out.push_back(&t);
  }
  return out;
}

constexpr std::uint64_t kUnplaced = std::numeric_limits<std::uint64_t>::max();

// Phrase-safe: queries longer than the phrase bound are not phrased at all.
// The words one after another, or at `places` (one for each word) when given: a query's
// punctuation is no term, yet in a text it holds a place between the words (the "." of
// "core.abbrev", the "e", "." and "g" of "(e.g."), so the words of a passage are not consecutive.
// A word without a place is left out; the others still fix where it stands.
QueryPtr phrase_of(lumbra::Field f, const std::vector<std::string>& words, const std::vector<std::uint64_t>& places = {}) {
  if (words.size() < kPhraseMin || words.size() > kPhraseMax) return nullptr;
  std::vector<std::pair<std::uint64_t, lumbra::Term>> placed;
  if (places.size() == words.size())
    for (std::size_t i = 0; i < words.size(); ++i)
      if (places[i] != kUnplaced) placed.emplace_back(places[i], lumbra::Term::from_field_text(f, words[i]));
  if (placed.size() < kPhraseMin) {
    std::vector<lumbra::Term> terms;
    for (const auto& w : words) terms.push_back(lumbra::Term::from_field_text(f, w));
    return std::make_unique<lq::PhraseQuery>(lq::PhraseQuery::of_terms(std::move(terms)));
  }
  const std::uint64_t first = placed.front().first;
  for (auto& [at, term] : placed) at -= first;
  return std::make_unique<lq::PhraseQuery>(std::move(placed));
}

QueryPtr any_of(std::vector<QueryPtr> qs) {
  if (qs.empty()) return nullptr;
  if (qs.size() == 1) return std::move(qs.front());
  return std::make_unique<lq::BooleanQuery>(lq::BooleanQuery::union_of(std::move(qs)));
}

QueryPtr boosted(QueryPtr q, float b) { return std::make_unique<lq::BoostQuery>(std::move(q), b); }

QueryPtr term_query(lumbra::Field f, std::string_view t) {
  return std::make_unique<lq::TermQuery>(lumbra::Term::from_field_text(f, t), lumbra::RecordOption::WithFreqs);
}
QueryPtr fuzzy_query(lumbra::Field f, std::string_view t) {
  return std::make_unique<lq::FuzzyTermQuery>(lumbra::Term::from_field_text(f, t), 1, true);
}

bool is_noise_punct(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F && !std::isalnum(static_cast<int>(c));
  static const char32_t extra[] = {0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001, 0x3002, 0x300A, 0x300B,
                                   0x3010, 0x3011, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};
  return std::find(std::begin(extra), std::end(extra), c) != std::end(extra);
}
// The noise filter's own ideograph ranges (wider than the query's CJK test).
bool is_noise_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2EBEF) || (c >= 0x30000 && c <= 0x3134F);
}
bool is_weak_evidence(std::string_view t) {
  if (t.empty()) return false;
  std::size_t i = 0;
  const char32_t first = support::text::next_char(t, i);
  if (i >= t.size())
    return (first < 0x80 && std::isalnum(static_cast<int>(first))) || is_noise_ideograph(first) || is_noise_punct(first);
  if (!is_noise_punct(first)) return false;
  while (i < t.size())
    if (!is_noise_punct(support::text::next_char(t, i))) return false;
  return true;
}

std::optional<std::pair<std::string, std::string>> stored_name_path(const lumbra::StoredDoc& doc, lumbra::Field name,
                                                                    lumbra::Field path) {
  std::string n, p;
  bool hn = false, hp = false;
  for (const auto& [f, v] : doc) {
    if (f == name && !hn)
      if (auto* s = std::get_if<std::string>(&v.v)) n = *s, hn = true;
    if (f == path && !hp)
      if (auto* s = std::get_if<std::string>(&v.v)) p = *s, hp = true;
  }
  if (n.empty() && p.empty()) return std::nullopt;
  return std::make_pair(support::text::to_lower_composed(n), support::text::to_lower_composed(p));
}

Plan make_plan(const lumbra::index::Index& index, lumbra::Field content_en, std::string_view trimmed,
               const SearchIntent& intent) {
  Plan p;
  p.query = std::string(trimmed);
  p.query_lower = support::text::to_lower_composed(trimmed);
  p.query_chars = support::text::char_count(trimmed);
  p.cfg = config::current_config().name_search;
  p.recommendation = intent.kind == SearchIntent::Kind::Recommendation;
  p.content_only = intent.kind == SearchIntent::Kind::ContentOnly;
  p.name_path_enabled = !p.content_only;
  const QueryMode mode = p.content_only ? QueryMode::And : intent.mode;
  p.content_allowed = p.content_only || (mode != QueryMode::NamePath && mode != QueryMode::NameOnly);
  p.name_only = !p.content_only && mode == QueryMode::NameOnly;
  p.fuzzy_enabled = !p.recommendation;

  // A token of punctuation alone ("." of "notes.txt", "’" of "l’été") would match every name that
  // holds it: it names nothing and is not a term.
  auto no_term = [](const std::string& t) { return support::text::is_punctuation_only(support::text::trim(t)); };
  std::vector<std::string> all_terms;
  {
    std::unordered_set<std::string> seen;
    for (auto tok : tokenizer::cut_all(trimmed)) {
      std::string t = support::text::to_lower_composed(tok);
      if (no_term(t) || !seen.insert(t).second) continue;
      all_terms.push_back(std::move(t));
    }
  }
  {
    // Only a search of the texts has phrases.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> place_of;
    if (p.content_allowed)
      for (const auto& s : tokenizer::application_spans(trimmed)) place_of.emplace(std::pair{s.from, s.to}, s.position);
    bool in_order = true, any = false;
    std::uint64_t last = 0;
    for (auto tok : tokenizer::cut_precise(trimmed)) {
      std::string t = support::text::to_lower_composed(tok);
      if (no_term(t)) continue;
      p.precise_terms.push_back(std::move(t));
      const auto from = static_cast<std::uint32_t>(tok.data() - trimmed.data());
      const auto at = place_of.find({from, from + static_cast<std::uint32_t>(tok.size())});
      if (at == place_of.end()) {
        p.precise_places.push_back(kUnplaced);
        continue;
      }
      in_order = in_order && (!any || at->second > last);
      any = true;
      last = at->second;
      p.precise_places.push_back(at->second);
    }
    if (!any || !in_order) p.precise_places.clear();
  }
  if (all_terms.empty()) return p;
  std::vector<std::string> sorted = all_terms;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  const bool identifier = p.query.find('_') != std::string::npos || [&] {
    std::size_t i = 0;
    while (i < p.query.size()) {
      while (i < p.query.size() && std::isspace(static_cast<unsigned char>(p.query[i]))) ++i;
      bool letter = false, digit = false;
      while (i < p.query.size() && !std::isspace(static_cast<unsigned char>(p.query[i]))) {
        unsigned char c = static_cast<unsigned char>(p.query[i++]);
        letter |= c < 0x80 && std::isalpha(c);
        digit |= c < 0x80 && std::isdigit(c);
      }
      if (letter && digit) return true;
    }
    return false;
  }();
  std::vector<std::string> english;
  for (const auto& t : sorted)
    if (ascii_letters_word(t)) english.push_back(t);
  if (is_path_like_query(p.query)) {
    p.shape = Shape::PathLike;
    p.routes = {Route::PathLike};
  } else if (is_code_like_query(p.query)) {
    p.shape = Shape::CodeLike;
    p.routes = {Route::CodeLike};
  } else if (identifier) {
    p.shape = Shape::IdentifierLike;
    p.routes = {Route::IdentifierLike};
  } else {
    p.shape = Shape::Keyword;
    if (english.size() >= 2 && has_white_space(p.query)) {
      std::size_t s = 0, w = 0;
      for (const auto& e : english) (classify_query_term(e).first == TermClass::Strong ? s : w)++;
      // Words that are all weak ("both should be used", "to be or not to be") are searched as
      // keywords: as natural English they leave no term to search, and nothing was found.
      if (s == 0) p.shape = Shape::Keyword;
      else p.shape = (english.size() <= 3 && (english.size() == 2 || w == 0)) ? Shape::Keyword : Shape::NaturalLanguage;
    }
    const bool cjk = has_cjk(p.query), en = !english.empty();
    if (cjk && en) p.routes = {Route::Cjk, Route::English};
    else if (cjk) p.routes = {Route::Cjk};
    else if (en) p.routes = {Route::English};
    else p.routes = {Route::Unknown};
    // A term that is neither CJK nor an English word (a number, a word of another script) was
    // searched by no route though it counts for the coverage, so "2024年" never found "2024年度".
    if ((cjk || en) && std::any_of(sorted.begin(), sorted.end(), is_leftover_term)) p.routes.push_back(Route::Unknown);
  }
  p.natural_english = p.shape == Shape::NaturalLanguage && !p.recommendation;

  for (const auto& t : sorted) {
    TermRecord r;
    r.plan.term = t;
    if (p.natural_english) {
      auto [cls, reason] = classify_query_term(t);
      r.plan.cls = static_cast<PlanTermClass>(cls);
      r.reason = reason;
    }
    if (r.plan.cls != PlanTermClass::Dropped && ascii_letters_word(t))
      r.plan.forms = analyze_terms_for_field(index, content_en, t);
    if (r.plan.cls == PlanTermClass::Strong) p.strong_terms.push_back(t);
    p.terms.push_back(std::move(r));
  }
  if (p.natural_english && !p.strong_terms.empty()) p.gate_min = search::word_match_minimum(p.strong_terms.size());
  if (p.natural_english) {
    for (const auto& tok : p.precise_terms)
      if (classify_query_term(tok).first == TermClass::Strong)
        for (auto& f : analyze_terms_for_field(index, content_en, tok)) p.english_phrase_forms.push_back(std::move(f));
    if (p.strong_terms.size() >= 2)
      for (std::size_t i = 0; i < p.precise_terms.size(); ++i) {
        const auto& tok = p.precise_terms[i];
        if (classify_query_term(tok).first == TermClass::Dropped) continue;
        p.phrase_tokens.push_back(tok);
        if (!p.precise_places.empty()) p.phrase_token_places.push_back(p.precise_places[i]);
      }
  }
  for (const auto& t : p.terms)
    if (p.natural_english ? t.plan.cls == PlanTermClass::Strong : t.plan.cls != PlanTermClass::Dropped)
      p.scoring_terms.push_back(t.plan.term);
  p.match_terms = p.natural_english ? p.strong_terms : p.scoring_terms;
  return p;
}

std::uint64_t fuzzy_candidate_count(const Plan& p) {
  if (p.recommendation || !p.content_allowed) return 0;
  std::uint64_t n = 0;
  if (std::find(p.routes.begin(), p.routes.end(), Route::English) == p.routes.end()) return 0;
  for (const auto* t : route_terms(p, Route::English))
    if (t->plan.cls == PlanTermClass::Strong && fuzzy_fallback_eligible(t->plan.term, p.query)) n += t->plan.forms.size();
  return n;
}

void log_plan(const Plan& p) {
  if (!support::log::enabled(support::log::Level::Debug, kTarget)) return;
  std::string routes;
  for (auto r : p.routes) {
    if (!routes.empty()) routes += ", ";
    routes += fmt::format("({}, terms={})", route_name(r), route_terms(p, r).size());
  }
  std::map<std::string, std::size_t> reasons;
  for (const auto& t : p.terms) reasons[std::string(term_reason_name(t.reason))]++;
  std::string rs;
  for (const auto& [k, v] : reasons) rs += (rs.empty() ? "" : ", ") + fmt::format("\"{}\": {}", k, v);
  VX_DEBUG(kTarget,
           "[SEARCH] query plan: query_len={}, shape={}, natural_english={}, routes=[{}], name_path_enabled={}, "
           "content_only={}, fuzzy_enabled={}, fuzzy_threshold={}, fuzzy_routes={}, fuzzy_terms={}, term_reasons={{{}}}",
           p.query_chars, shape_name(p.shape), p.natural_english, routes, p.name_path_enabled, p.content_only,
           p.fuzzy_enabled, kFuzzyThreshold, "[English]", "StrongTermsOnly", rs);
}

struct Fields {
  lumbra::Field file_id, name, path, content, content_en;
};

struct Entry {
  std::uint64_t size = 0;
  float score = 0;
  std::uint32_t file_id = 0, ord = 0, doc = 0;
};

// The columns themselves, read directly: a search reads them for its top thousand hits, and a
// call through a std::function a value cost more than the read.
using U64Column = std::shared_ptr<const lumbra::columns::Column<std::uint64_t>>;
struct Columns {
  std::vector<U64Column> file_id, modified, size;
};

// Through the searcher's own segment views, which keep the columns they opened for the next search.
support::Result<Columns> open_columns(const lumbra::index::Searcher& s) {
  Columns c;
  for (const auto& view : s.segment_searcher().segments()) {
    for (auto [name, out] : {std::pair{"file_id", &c.file_id}, {"modified_time", &c.modified}, {"size", &c.size}}) {
      auto col = view->fast_u64_column(name);
      if (!col.ok()) return support::err("SEARCH_QUERY_FAILED|" + col.error().display());
      if (!*col) return support::err(std::string("SEARCH_QUERY_FAILED|fast field ") + name + " is missing");
      out->push_back(std::move(*col));
    }
  }
  return c;
}

std::uint64_t column_value(const std::vector<U64Column>& col, std::uint32_t ord, std::uint32_t doc) {
  return ord < col.size() ? col[ord]->first(doc).value_or(0) : 0;
}

using NamePath = std::pair<std::string, std::string>;

// The lower-cased name and path of the files of one id range: the active rows in one buffer
// (up to 1000 rows per search, so no strings and tree nodes of their own), then the stored
// names of files without an active row. Text of the name table is not copied: it outlives the
// rows, and only a path it keeps as folder and name is put together here.
class ActiveRows {
 public:
  using Found = std::optional<std::pair<std::string_view, std::string_view>>;
  void add_row(std::uint32_t id, std::string_view name, std::string_view path) {
    Row r{id, {nullptr, text_.size(), 0}, {}};
    support::text::append_lower_composed(text_, name);
    r.name.len = text_.size() - r.name.at;
    r.path.at = text_.size();
    support::text::append_lower_composed(text_, path);
    r.path.len = text_.size() - r.path.at;
    rows_.push_back(r);
  }
  // A row already lower-cased, in text that outlives these rows: its path is `head`, then '/'
  // and the name when `joined`.
  void add_lowered(std::uint32_t id, std::string_view name, std::string_view head, bool joined) {
    Row r{id, Piece::of(name), Piece::of(head)};
    if (joined) {
      r.path = {nullptr, text_.size(), head.size() + 1 + name.size()};
      text_.append(head).append(1, '/').append(name);
    }
    rows_.push_back(r);
  }
  void reserve(std::size_t rows) { rows_.reserve(rows); }
  // After the last row: they are looked up by id (the name table hands them over in order).
  void seal() {
    const auto by_id = [](const Row& a, const Row& b) { return a.id < b.id; };
    if (!std::is_sorted(rows_.begin(), rows_.end(), by_id)) std::sort(rows_.begin(), rows_.end(), by_id);
  }
  void add_stored(std::uint32_t id, NamePath np) { stored_.emplace(id, std::move(np)); }
  bool has(std::uint32_t id) const { return row_of(id) || stored_.count(id); }
  bool active(std::uint32_t id) const { return row_of(id) != nullptr; }
  Found find(std::uint32_t id) const {
    if (const Row* r = row_of(id)) return std::make_pair(text(r->name), text(r->path));
    if (auto it = stored_.find(id); it != stored_.end())
      return std::make_pair(std::string_view(it->second.first), std::string_view(it->second.second));
    return std::nullopt;
  }

 private:
  // Text elsewhere (`own` set) or at `at` in text_, which may move while rows are added.
  struct Piece {
    const char* own = nullptr;
    std::size_t at = 0, len = 0;
    static Piece of(std::string_view t) { return {t.data(), 0, t.size()}; }
  };
  struct Row {
    std::uint32_t id;
    Piece name, path;
  };
  std::string_view text(const Piece& p) const {
    return p.own ? std::string_view(p.own, p.len) : std::string_view(text_).substr(p.at, p.len);
  }
  const Row* row_of(std::uint32_t id) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), id, [](const Row& r, std::uint32_t v) { return r.id < v; });
    return it != rows_.end() && it->id == id ? &*it : nullptr;
  }
  std::string text_;
  std::vector<Row> rows_;
  std::map<std::uint32_t, NamePath> stored_;
};

// What a hit's score is made of besides its name features, so that the same sum scores it with
// its features or with their bounds.
struct ScoreParts {
  bool plain = false;  // a single held character: the engine's score and recency alone
  float coverage_bonus = 1, content_bonus = 0, multiplier = 1, eng = 0, recency = 1;
  float score(const NameMatchFeatures& nf) const {
    float bonus_sum = 1, m = 1;
    if (!plain) {
      bonus_sum = coverage_bonus + nf.longest_substring_ratio + 0.5f * nf.term_span_density +
                  0.2f * nf.first_term_position + (nf.term_coverage >= 0.99f ? 2.0f : 0.0f) +
                  0.8f * nf.path_segment_hits + 2 * nf.match_bonus + content_bonus;
      m = multiplier;
    }
    const float s = m * bonus_sum * eng * recency;
    return s > 0 ? s : 0.001f;
  }
};

// One entry's hit; until `exact`, scored without the run of the query its name or path holds (no
// higher than with it), and `high` the most a run up to `run_bound` could make of it.
struct Scored {
  SearchHit hit;
  ScoreParts parts;
  NameMatchFeatures nf;
  bool exact = true;
  float run_bound = 1;
  float high = 0;
  void settle() {
    hit.score = parts.score(nf);
    hit.bonus = parts.content_bonus + nf.match_bonus;
    if (exact) {
      high = hit.score;
    } else {
      NameMatchFeatures highest = nf;
      highest.longest_substring_ratio = run_bound;
      // Never below the floor an exact score is raised to.
      high = std::max(parts.score(highest), 0.001f);
    }
  }
  void run_of(const NameMatchQuery& q, std::pair<std::string_view, std::string_view> name_path) {
    nf.longest_substring_ratio = longest_substring_ratio(q, name_path.first, name_path.second);
    exact = true;
    settle();
  }
};

// `shown` files score no lower than the `shown`-th best of their scores without the run, and a hit
// whose highest score is below that ranks below them all, whatever its run. The files of the
// ranges scored so far give such a floor (that of some files is no higher than that of all): a
// range does its runs as soon as it is scored, with no second fan-out to the threads, from what
// the others made known by then. The last range scored sees every file's.
class PageFloor {
 public:
  explicit PageFloor(std::size_t shown) : shown_(shown) {}
  // One range's best scores by file.
  void add(std::vector<float> scores) {
    keep_best(scores);
    std::lock_guard lock(mu_);
    best_.insert(best_.end(), scores.begin(), scores.end());
    keep_best(best_);
    if (best_.size() >= shown_) support::raise_to(floor_, *std::min_element(best_.begin(), best_.end()));
  }
  float floor() const { return floor_.load(std::memory_order_relaxed); }

 private:
  void keep_best(std::vector<float>& v) const {
    if (v.size() <= shown_) return;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(shown_ - 1), v.end(), std::greater<>());
    v.resize(shown_);
  }
  std::size_t shown_;
  std::mutex mu_;
  std::vector<float> best_;
  std::atomic<float> floor_{-std::numeric_limits<float>::infinity()};
};

// Below this many documents a segment's walk is not cut into parts: each part sets up its own
// cursors and top.
constexpr std::uint32_t kSplitWalkFromDocs = 65'536;

// Ascending, a byte at a time: a thousand ids took std::sort 30 us, on the path between the walk
// and the ranges' threads.
void sort_ids(std::vector<std::uint32_t>& ids) {
  std::vector<std::uint32_t> other(ids.size());
  for (int shift = 0; shift < 32; shift += 8) {
    std::array<std::size_t, 257> at{};
    for (const std::uint32_t id : ids) ++at[((id >> shift) & 0xFF) + 1];
    // A byte every id shares moves none of them.
    if (std::find(at.begin() + 1, at.end(), ids.size()) != at.end()) continue;
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const std::uint32_t id : ids) other[at[(id >> shift) & 0xFF]++] = id;
    ids.swap(other);
  }
}

// The entries split by file id into at most four ranges of ascending ids, so that every range's
// rows are read (up to 1000 at random) and its entries scored on a thread and pooled connection
// of its own. All entries of one file fall in one range and keep their order there. No more
// ranges than processors the search may run on: on two, four ranges of 250 rows took 4.7 ms and
// two of 500 took 3.1, since the extra ones only wait for a processor and cost statements.
struct IdRange {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> entries;  // indices into the entries, ascending
};
std::vector<IdRange> id_ranges(const std::vector<Entry>& entries, const lumbra::core::Executor& threads) {
  constexpr std::size_t kRowsPerRange = 250, kMostRanges = 4;
  std::vector<std::uint32_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.file_id);
  sort_ids(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::size_t count =
      threads.is_single_thread()
          ? 1
          : std::max<std::size_t>(
                1, std::min({kMostRanges, (ids.size() + kRowsPerRange - 1) / kRowsPerRange, platform::usable_cpus()}));
  std::vector<IdRange> out(count);
  for (std::size_t i = 0; i < ids.size(); ++i) out[i * count / ids.size()].ids.push_back(ids[i]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t k = 0;
    while (k + 1 < count && !out[k + 1].ids.empty() && entries[i].file_id >= out[k + 1].ids.front()) ++k;
    out[k].entries.push_back(i);
  }
  return out;
}

}  // namespace

std::string intent_debug(const SearchIntent& i) {
  switch (i.kind) {
    case SearchIntent::Kind::ContentOnly: return "ContentOnly";
    case SearchIntent::Kind::Recommendation: return fmt::format("Recommendation {{ mode: {} }}", mode_name(i.mode));
    default: return fmt::format("Normal {{ mode: {} }}", mode_name(i.mode));
  }
}

struct NameClauses {
  std::string term;
  float name_boost, path_boost;
};

// Until the walk's top holds its first thousand documents it keeps whatever comes, and in those
// first stretches it scores the documents of every clause, most of which cannot reach the top. A
// document's score is a sum of its clauses' scores, none of them negative, so a document that
// holds one term in both its name and its path scores at least those two clauses' sum: any
// thousand such documents give the whole search a floor early in its walk, and their conjunction
// finds them in a few blocks. The term is the one of highest name boost whose name windows each
// have a thousand documents; the margin (relative) covers the rounding of the same scores
// summed in another order, at most a few parts in ten million. 0 when no term gives one.
support::Result<float> first_floor(const lumbra::index::Searcher& searcher, const Fields& f,
                                   const std::vector<NameClauses>& clauses, const std::optional<Roaring>& allowed,
                                   bool no_recency, std::uint64_t now) {
  const NameClauses* pick = nullptr;
  for (const auto& c : clauses) {
    if (pick && c.name_boost <= pick->name_boost) continue;
    // Too rare a window leaves the conjunction short of a thousand documents.
    bool enough = true;
    for (const auto& w : ngram_terms(c.term)) {
      auto docs = searcher.doc_freq(lumbra::Term::from_field_text(f.name, w));
      if (!docs.ok()) return support::err("SEARCH_QUERY_FAILED|" + docs.error().display());
      enough &= *docs >= kTopDocs;
    }
    if (enough) pick = &c;
  }
  if (!pick) return 0.0f;
  std::vector<lq::BooleanQuery::Clause> both;
  for (auto [field, boost] : {std::pair{f.name, pick->name_boost}, {f.path, pick->path_boost}})
    for (const auto& w : ngram_terms(pick->term)) both.emplace_back(lq::Occur::Must, boosted(term_query(field, w), boost));
  const lq::BooleanQuery query(std::move(both));
  FirstScoresCollector first(kTopDocs, allowed, no_recency, now);
  const auto& segments = searcher.segment_searcher();
  // On the calling thread: the main walk has the others meanwhile.
  static const lumbra::core::Executor kOneThread = lumbra::core::Executor::single_thread();
  auto found = segments.search_with_executor(query, first, kOneThread,
                                             lq::EnableScoring::enabled(searcher.schema(), segments));
  if (!found.ok()) return support::err("SEARCH_QUERY_FAILED|" + found.error().display());
  const float floor = found->empty() ? 0.0f : found->front();
  return floor > 0 ? floor * (1.0f - 1e-4f) : 0.0f;
}

support::Result<SearchOutcome> search_index(const lumbra::index::Searcher* searcher, std::string_view query,
                                            const std::optional<Roaring>& allowed, const SearchIntent& intent,
                                            bool fuzzy, const lumbra::core::Executor& threads,
                                            database::NameTable* name_table) {
  // Its characters of another width folded, as names and texts are cut, then composed as the
  // names are, so that a query pasted in decomposed form matches them too.
  const std::string composed_query =
      support::text::composed(support::text::width_variants_folded(support::text::trim(query)));
  const std::string_view trimmed = composed_query;
  if (trimmed.empty()) return SearchOutcome{};
  if (!searcher) return support::err("SEARCH_INDEX_UNAVAILABLE|index not initialized");
  const auto& schema = searcher->schema();
  Fields f{};
  for (auto [name, out] : {std::pair{"file_id", &f.file_id}, {"name", &f.name}, {"path", &f.path},
                           {"content", &f.content}, {"content_en", &f.content_en}}) {
    auto field = schema.get_field(name);
    if (!field.ok()) return support::err("SEARCH_QUERY_FAILED|" + field.error().display());
    *out = *field;
  }
  const Plan p = make_plan(searcher->index(), f.content_en, trimmed, intent);
  if (p.terms.empty()) return SearchOutcome{};
  log_plan(p);
  if (p.scoring_terms.empty()) return SearchOutcome{};
  SearchOutcome outcome;
  outcome.fuzzy_candidates = fuzzy_candidate_count(p);
  const bool fuzzy_on = fuzzy && p.fuzzy_enabled;

  // ---- the engine query ----
  bool any_long = false;
  for (const auto& t : p.terms)
    if (support::text::char_count(t.plan.term) >= 2) any_long = true;
  auto weights = [&](std::string_view term) {
    const float ln = 1.0f + std::log(static_cast<float>(support::text::char_count(term)));
    const bool one = support::text::char_count(term) == 1;
    struct W { float name, path, content; };
    W w = one ? (any_long ? W{0.1f, 0.05f, 0.05f} : W{1.0f, 0.5f, 0.8f}) : W{3.0f, 1.5f, 2.0f};
    return W{w.name * ln, w.path * ln, w.content * ln};
  };
  auto eligible = [&](const PlanTerm& t) {
    return fuzzy_on && t.cls == PlanTermClass::Strong && fuzzy_fallback_eligible(t.term, p.query);
  };
  std::vector<QueryPtr> main;
  // Each term's name and path clause boosts, for first_floor.
  std::vector<NameClauses> name_clauses;
  const bool names_off = p.content_only || p.recommendation;
  // The "l" of "l'été" and the "t" of "don't" would find every name and path that holds the letter;
  // the texts' words they are, as the analyzer cuts the word there, still count.
  const query::ApostropheWords apostrophes = query::apostrophe_words(p.query);
  for (Route r : p.routes) {
    bool names = false, content = p.content_allowed;
    if (names_off) {
      if (!content) continue;
    } else if (r == Route::English && p.natural_english) {
      // One word the query stands on is enough to name a file: "where is my passport" finds
      // passport.pdf, a scan with no text.
      names = !p.strong_terms.empty();
      if (!names && !content) continue;
    } else {
      names = true;
    }
    for (const auto* rec : route_terms(p, r)) {
      const PlanTerm& t = rec->plan;
      float weak = 1;
      if (p.natural_english) {
        if (t.cls == PlanTermClass::Dropped) continue;
        if (t.cls == PlanTermClass::Weak) weak = 0.03f;
      }
      const float ext = search::is_common_extension(t.term) ? p.cfg.common_ext_weight_decay : 1.0f;
      const auto w = weights(t.term);
      if (names && !apostrophes.lone_letter_piece(t.term)) {
        const float name_boost = w.name * ext * weak,
                    path_boost = w.path * ext * weak * (p.name_only ? p.cfg.name_only_path_decay : 1.0f);
        main.push_back(boosted(build_ngram_query(f.name, t.term), name_boost));
        main.push_back(boosted(build_ngram_query(f.path, t.term), path_boost));
        name_clauses.push_back({t.term, name_boost, path_boost});
      }
      if (content) {
        std::vector<QueryPtr> cq;
        if (r == Route::English && !t.forms.empty()) {
          for (const auto& form : t.forms) {
            cq.push_back(term_query(f.content_en, form));
            if (eligible(t)) cq.push_back(boosted(fuzzy_query(f.content_en, form), 0.12f));
          }
          // The word as typed, against the words as written: a swap the stemmer reads otherwise is
          // two edits or more from the stem ("memroy" keeps the "y" that "memory" turns into the
          // "i" of "memori"; "meetign" keeps the ending "meeting" loses).
          if (eligible(t)) cq.push_back(boosted(fuzzy_query(f.content, support::text::to_lower(t.term)), 0.12f));
        } else {
          cq.push_back(term_query(f.content, t.term));
        }
        main.push_back(boosted(any_of(std::move(cq)), w.content * weak));
      }
    }
  }
  std::vector<QueryPtr> gate;
  const bool gated = p.natural_english && p.strong_terms.size() >= 2;
  search::WordMatchPlan words;
  words.multi_word = p.natural_english;
  words.has_english_part = std::find(p.routes.begin(), p.routes.end(), Route::English) != p.routes.end();
  for (const auto& rec : p.terms) {
    const PlanTerm& t = rec.plan;
    const bool strong = t.cls == PlanTermClass::Strong;
    words.words.push_back({t.term, t.forms, !strong, strong && fuzzy_fallback_eligible(t.term, p.query)});
  }
  auto english_group = [&] { return search::build_word_match_query(words, true, fuzzy_on, f.content_en); };
  if (gated) {
    // The term in the name or the path: how a gate's group takes names.
    auto in_name_or_path = [&](std::string_view term) {
      std::vector<QueryPtr> np;
      np.push_back(build_ngram_query(f.name, term));
      np.push_back(build_ngram_query(f.path, term));
      return any_of(std::move(np));
    };
    if (p.content_allowed)
      if (auto g = english_group()) gate.push_back(std::move(g));
    // A name or path passes as a text does: a file named for the words ("the annual budget report"
    // of annual budget report.pdf) need not hold them, and a photo or a song holds no text. It adds
    // nothing to the score: the name clauses score the name. Without text there is no text to pass.
    if (!names_off && p.content_allowed) {
      std::vector<QueryPtr> subs;
      for (const auto& w : words.words) {
        if (search::counts_as_english_word(w)) subs.push_back(in_name_or_path(w.text));
      }
      if (!subs.empty()) {
        const auto least = search::word_match_minimum(subs.size());
        gate.push_back(boosted(std::make_unique<lq::BooleanQuery>(
                                   lq::BooleanQuery::with_minimum_number_should_match(std::move(subs), least)),
                               0.0f));
      }
    }
    if (std::find(p.routes.begin(), p.routes.end(), Route::Cjk) != p.routes.end()) {
      std::vector<QueryPtr> subs;
      std::size_t n = 0;
      for (const auto& rec : p.terms) {
        if (rec.plan.cls != PlanTermClass::Strong || !has_cjk(rec.plan.term)) continue;
        ++n;
        std::vector<QueryPtr> qs;
        if (p.content_allowed) qs.push_back(term_query(f.content, rec.plan.term));
        if (!names_off) qs.push_back(in_name_or_path(rec.plan.term));
        if (auto q = any_of(std::move(qs))) subs.push_back(std::move(q));
      }
      if (!subs.empty())
        gate.push_back(std::make_unique<lq::BooleanQuery>(
            lq::BooleanQuery::with_minimum_number_should_match(std::move(subs), search::word_match_minimum(n))));
    }
  }
  if (p.natural_english && p.content_allowed)
    if (auto g = english_group()) main.push_back(boosted(std::move(g), 5.0f));
  QueryPtr phrase1, phrase2;
  if (p.content_allowed) {
    if (p.natural_english) {
      phrase1 = phrase_of(f.content_en, p.english_phrase_forms);
      if (!phrase1) phrase1 = phrase_of(f.content, p.precise_terms, p.precise_places);
    } else if (!p.recommendation) {
      phrase1 = phrase_of(f.content, p.precise_terms, p.precise_places);
    }
    if (!p.recommendation) phrase2 = phrase_of(f.content, p.phrase_tokens, p.phrase_token_places);
  }
  for (auto [ph, boost] : {std::pair{&phrase1, 40.0f}, {&phrase2, 45.0f}}) {
    if (!*ph) continue;
    main.push_back(boosted((*ph)->clone(), boost));
    if (gated) gate.push_back((*ph)->clone());
  }
  std::vector<lq::BooleanQuery::Clause> main_clauses;
  for (auto& q : main) main_clauses.emplace_back(lq::Occur::Should, std::move(q));
  QueryPtr final_query = std::make_unique<lq::BooleanQuery>(std::move(main_clauses));
  if (!gate.empty()) {
    std::vector<lq::BooleanQuery::Clause> c;
    c.emplace_back(lq::Occur::Must, any_of(std::move(gate)));
    c.emplace_back(lq::Occur::Should, std::move(final_query));
    final_query = std::make_unique<lq::BooleanQuery>(std::move(c), 0);
  }

  // ---- collection ----
  auto t = Clock::now();
  // One clock for the whole search: a floor one walk finds holds for another's nudges.
  const std::uint64_t now = now_secs();
  RecencyBoostCollector collector(kTopDocs, allowed, p.recommendation, now);
  // The searcher's own statistics score it, so the spread changes no score.
  const auto& segments = searcher->segment_searcher();
  // A large segment's walk is cut into parts for the threads: after the idle compaction a name
  // search's index is one or two segments, and their walks would leave the other threads idle.
  // The calling thread walks parts too while it waits, so it counts as one more.
  const lumbra::core::WalkSplit split{kSplitWalkFromDocs, std::min(threads.num_threads() + 1, platform::usable_cpus())};
  const auto walk = [&](const RecencyBoostCollector& c) {
    return segments.search_with_executor(*final_query, c, threads,
                                         lq::EnableScoring::enabled(searcher->schema(), segments), split);
  };
  std::optional<decltype(walk(collector))> found;
  // The score of a document with a gate is not a plain sum of the clauses, nor is a sum with a
  // clause of negative weight (the decays are settings) at least each of its parts.
  // Fewer allowed files than the top holds give no floor: the conjunction would be walked whole.
  if (intent.walk_floor && gate.empty() && main.size() > 2 && p.cfg.common_ext_weight_decay >= 0 &&
      p.cfg.name_only_path_decay >= 0 && (!allowed || allowed->cardinality() >= kTopDocs)) {
    // The floor's conjunction is walked on one thread beside the main walk, whose bound rereads the
    // collector's floor: at a million names the two in turn (each over every thread) took 2.56 ms,
    // side by side 2.44, and the walk with no floor at all as long as both in turn.
    support::Result<float> floor = 0.0f;
    // The walk also guesses a floor on the way; the merge tells whether the guess held.
    if (auto docs = segments.total_num_docs(); docs.ok()) collector.guess_floor(*docs);
    const std::vector<int> both{0, 1};
    auto ran = threads.map<int>(
        [&](int which) -> lumbra::LResult<int> {
          if (which == 0) {
            floor = first_floor(*searcher, f, name_clauses, allowed, p.recommendation, now);
            if (floor.ok()) collector.know_floor(*floor);
          } else {
            found.emplace(walk(collector));
          }
          return 0;
        },
        both);
    if (!ran.ok()) return support::err("SEARCH_QUERY_FAILED|" + ran.error().display());
    if (!floor.ok()) return support::err(floor.error());
    outcome.walk_floor = *floor;
    outcome.walk_guess = std::max(collector.guessed(), 0.0f);
    if (found && found->ok() && !collector.guess_held(**found)) {
      // The guess left out documents that belong to the best: walked again without one, from what
      // the first walk proved.
      outcome.walked_again = true;
      const RecencyBoostCollector again(kTopDocs, allowed, p.recommendation, now);
      again.know_floor(collector.proven_floor(**found));
      found.emplace(walk(again));
    }
  } else {
    found.emplace(walk(collector));
  }
  if (!found) return support::err("SEARCH_QUERY_FAILED|the walk did not run");
  if (!found->ok()) return support::err("SEARCH_QUERY_FAILED|" + found->error().display());
  VX_DEBUG(kTarget, "[RELATED] searcher.search took {}ms", ms_since(t));
  VX_TRY_ASSIGN(Columns cols, open_columns(*searcher));
  t = Clock::now();
  std::vector<Entry> entries;
  for (const auto& [score, addr] : **found) {
    if (!(score > 0)) continue;
    Entry e;
    e.score = score;
    e.ord = addr.segment_ord;
    e.doc = addr.doc_id;
    // Only the natural-English text checks look at the size.
    if (p.natural_english) e.size = column_value(cols.size, e.ord, e.doc);
    // Ids are 32-bit in the search; a larger one would alias another file.
    const std::uint64_t id = column_value(cols.file_id, e.ord, e.doc);
    if (id > std::numeric_limits<std::uint32_t>::max()) continue;
    e.file_id = static_cast<std::uint32_t>(id);
    entries.push_back(e);
  }
  VX_DEBUG(kTarget, "[RELATED] top_doc_entries map took {}ms", ms_since(t));

  auto phrase_set = [&](const QueryPtr& q) -> support::Result<std::unordered_set<std::uint32_t>> {
    std::unordered_set<std::uint32_t> out;
    if (!q) return out;
    auto top = lumbra::collector::TopDocs::with_limit(kTopDocs);
    if (!top.ok()) return support::err("SEARCH_QUERY_FAILED|" + top.error().display());
    auto hits = searcher->search(*q, *top);
    if (!hits.ok()) return support::err("SEARCH_QUERY_FAILED|" + hits.error().display());
    for (const auto& [s, a] : *hits) out.insert(static_cast<std::uint32_t>(column_value(cols.file_id, a.segment_ord, a.doc_id)));
    return out;
  };
  VX_TRY_ASSIGN(auto phrase1_set, phrase_set(phrase1));
  VX_TRY_ASSIGN(auto phrase2_set, phrase_set(phrase2));

  // ---- natural-English phrase and proximity checks ----
  std::unordered_set<std::uint32_t> exact_set;
  std::unordered_map<std::uint32_t, float> proximity;
  if (p.natural_english) {
    const auto qwords = split_match_terms(p.query);
    std::vector<std::unordered_set<std::string>> term_sets;
    for (const auto& rec : p.terms)
      if (rec.plan.cls == PlanTermClass::Strong && ascii_letters_word(rec.plan.term)) {
        std::unordered_set<std::string> s{rec.plan.term};
        s.insert(rec.plan.forms.begin(), rec.plan.forms.end());
        term_sets.push_back(std::move(s));
      }
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
      const Entry& e = entries[i];
      if (e.size > 262'144) continue;
      auto doc = searcher->doc({e.ord, e.doc});
      if (!doc.ok()) return support::err("SEARCH_DOCUMENT_FAILED|" + doc.error().display());
      const std::string* text = nullptr;
      for (const auto& [fld, v] : *doc)
        if (fld == f.content) {
          text = std::get_if<std::string>(&v.v);
          break;
        }
      if (!text) continue;
      std::size_t total = 0, cut = 0;
      while (cut < text->size() && total < 65'536) support::text::next_char(*text, cut), ++total;
      const auto words = split_match_terms(std::string_view(*text).substr(0, cut));
      if (qwords.size() >= 2 && words.size() >= qwords.size())
        for (std::size_t k = 0; k + qwords.size() <= words.size(); ++k)
          if (std::equal(qwords.begin(), qwords.end(), words.begin() + static_cast<std::ptrdiff_t>(k))) {
            exact_set.insert(e.file_id);
            break;
          }
      if (term_sets.size() >= 2) {
        std::size_t best = std::numeric_limits<std::size_t>::max();
        for (std::size_t k = 0; k < words.size(); ++k) {
          std::vector<bool> seen(term_sets.size(), false);
          std::size_t left = term_sets.size();
          for (std::size_t m = k; m < words.size() && m <= k + 95; ++m) {
            for (std::size_t ti = 0; ti < term_sets.size(); ++ti)
              if (!seen[ti] && term_sets[ti].count(words[m])) seen[ti] = true, --left;
            if (left == 0) {
              best = std::min(best, m - k + 1);
              break;
            }
          }
        }
        if (best < 17) proximity[e.file_id] = 30.0f;
        else if (best < 33) proximity[e.file_id] = 16.0f;
        else if (best <= 64) proximity[e.file_id] = 8.0f;
      }
    }
  }

  // ---- content evidence ----
  std::vector<PlanTerm> plan_terms;
  for (const auto& rec : p.terms) plan_terms.push_back(rec.plan);
  // A recommendation may ask for the best hits' terms alone (every document of those files).
  std::unordered_set<std::uint32_t> probe_files;
  const bool probe_some = p.recommendation && intent.probe_first > 0 && intent.probe_first < entries.size();
  if (probe_some)
    for (std::size_t i = 0; i < intent.probe_first; ++i) probe_files.insert(entries[i].file_id);
  using ProbeHits = std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>>;
  // A recommendation's hits of all entries; any other search's are looked for by each id range
  // on its own thread, since every entry of a file falls in one range.
  ProbeHits probe_hits;
  std::vector<ContentProbe> content_probes;
  if (p.recommendation) {
    std::vector<Candidate> candidates;
    for (const auto& e : entries)
      if (!probe_some || probe_files.count(e.file_id)) candidates.push_back({e.file_id, e.ord, e.doc});
    // Related files: which scoring terms each hit's own text holds, every term's postings walked
    // forward once per segment.
    t = Clock::now();
    std::vector<ContentProbe> terms;
    for (const auto& term : p.scoring_terms) terms.push_back({term, f.content, term});
    ProbeWalk walk;
    probe_hits = find_probe_hits(*searcher, candidates, terms, &walk);
    VX_DEBUG(kTarget, "[RELATED] phase2 postings seek={}ms for {} terms across {} segments, {} seeks total",
             ms_since(t), terms.size(), walk.segments, walk.seeks);
  } else {
    content_probes = build_content_probes(plan_terms, p.natural_english, f.content, f.content_en);
  }

  // ---- scoring ----
  const std::size_t strong_n = p.strong_terms.size();
  std::string match_text = p.query_lower;
  if (p.natural_english && strong_n > 0) {
    match_text.clear();
    for (const auto& s : p.strong_terms) match_text += (match_text.empty() ? "" : " ") + s;
  }
  const std::size_t qchars = support::text::char_count(p.query_lower);
  const NameMatchQuery name_query(match_text, p.match_terms);
  const QueryChars query_chars(p.query_lower);
  const TermCoverage coverage_of(p.scoring_terms);
  const bool names_are_evidence = !p.content_only && !p.natural_english;
  // The noise filter's form of each plan term (every evidence text is one), worked out once
  // rather than for every hit; only the filter of a query of two characters or more reads them.
  std::vector<std::pair<std::string_view, std::string>> noise_forms;
  if (!p.recommendation && qchars >= 2)
    for (const auto& rec : p.terms)
      noise_forms.emplace_back(rec.plan.term, support::text::to_lower(support::text::trim(rec.plan.term)));
  // Past the page a caller shows, a hit needs no run of the query of its own when its score with
  // the longest run it may hold cannot reach the page: that run took nearly half of the
  // re-rank's time.
  // With no more files than that, none is past the page.
  std::vector<IdRange> ranges = names_off ? std::vector<IdRange>{} : id_ranges(entries, threads);
  std::size_t files = 0;
  for (const auto& r : ranges) files += r.ids.size();
  const bool past_page = !p.recommendation && !names_off && intent.ranked_files > 0 && files > intent.ranked_files;
  if (ranges.empty()) {
    ranges.emplace_back();
    for (std::size_t i = 0; i < entries.size(); ++i) ranges[0].entries.push_back(i);
  }
  // One entry's hit, or none when the noise filter drops it. `names` holds the lower-cased name
  // and path of the entry's file when names score; `prune` leaves its run for later. `name_terms`
  // is the range's own list, filled afresh for each entry, so that no entry allocates one.
  auto score_entry = [&](const Entry& e, const ActiveRows& names, ProbeHits& probed, bool prune,
                         std::vector<std::string>& name_terms) -> std::optional<Scored> {
    Scored out;
    SearchHit& hit = out.hit;
    hit.file_id = e.file_id;
    if (p.recommendation) {
      hit.score = hit.engine_score = e.score;
      hit.probed = !probe_some || probe_files.count(e.file_id) > 0;
      if (auto it = probe_hits.find(e.file_id); it != probe_hits.end())
        for (const auto& found : it->second) {
          const auto& term = found.first;
          if (std::none_of(hit.matched.begin(), hit.matched.end(), [&](const auto& m) { return m.first == term; }))
            hit.matched.emplace_back(term, term);
        }
      return out;
    }
    // Read here, on the entry's scoring thread, rather than for every entry up front.
    const float recency = recency_factor(column_value(cols.modified, e.ord, e.doc), now);
    float content_bonus = 0;
    if (phrase2_set.count(e.file_id)) content_bonus += 35;
    if (phrase1_set.count(e.file_id)) content_bonus += 25;
    if (exact_set.count(e.file_id)) content_bonus += 65;
    if (auto it = proximity.find(e.file_id); it != proximity.end()) content_bonus += it->second;
    std::vector<std::pair<std::string, std::string>> evidence;
    if (auto it = probed.find(e.file_id); it != probed.end()) evidence = std::move(it->second);
    name_terms.clear();
    std::uint64_t name_held = 0;  // the first 64 match terms the name or path holds, by place
    std::optional<std::pair<std::string_view, std::string_view>> found;
    std::optional<HeldBytes> held;
    std::size_t char_hits = 0;
    if (!names_off) {
      hit.gone = !names.active(e.file_id);
      if ((found = names.find(e.file_id))) {
        const auto [fname, fpath] = *found;
        name_terms.reserve(p.match_terms.size());
        for (std::size_t i = 0; i < p.match_terms.size(); ++i) {
          const std::string& mt = p.match_terms[i];
          if (fname.find(mt) == std::string::npos && fpath.find(mt) == std::string::npos) continue;
          name_terms.push_back(mt);
          if (i < 64) name_held |= std::uint64_t{1} << i;
        }
        if (!p.natural_english || prune) held.emplace(fname, fpath);
        if (!p.natural_english) char_hits = query_chars.held(*held, fname, fpath);
      }
    }
    const float knee = std::max(8.0f, 4.0f * static_cast<float>(p.scoring_terms.size()));
    float eng = e.score / recency;
    if (eng > knee) eng = knee + 1.5f * std::log2(eng - knee);
    std::unordered_set<std::string> content_terms;
    for (const auto& [term, text] : evidence) content_terms.insert(term);
    if (qchars >= 2) {
      // Only "none", "one" or "more" distinct evidence texts matter here.
      // The first text is seen, not copied, when it is a plan term's form.
      std::string own_first;
      std::string_view first;
      std::size_t distinct = 0;
      auto note = [&](const std::string& s) {
        if (distinct > 1) return;
        auto known = std::find_if(noise_forms.begin(), noise_forms.end(), [&](const auto& f) { return f.first == s; });
        std::string own;
        if (known == noise_forms.end()) own = support::text::to_lower(support::text::trim(s));
        const std::string_view tr = known != noise_forms.end() ? std::string_view(known->second) : std::string_view(own);
        if (tr.empty() || (distinct == 1 && tr == first)) return;
        if (distinct++ != 0) return;
        if (known != noise_forms.end()) {
          first = tr;
        } else {
          own_first = std::move(own);
          first = own_first;
        }
      };
      for (const auto& s : name_terms) note(s);
      for (const auto& s : content_terms) note(s);
      if (distinct == 0 && char_hits == 1) return std::nullopt;
      if (distinct == 1 && is_weak_evidence(first) && char_hits < 2) return std::nullopt;
    }
    float coverage;
    // In a natural-English search the text is the evidence; a file whose text holds none of the
    // words has its name's instead (the match terms are the strong terms there).
    const std::size_t english_evidence = content_terms.empty() ? name_terms.size() : content_terms.size();
    if (p.natural_english && strong_n > 0) {
      coverage = static_cast<float>(english_evidence) / static_cast<float>(strong_n);
    } else {
      // Here names are evidence beside the text, and the match terms are the scoring terms: a
      // term's place among them is its bit.
      coverage = coverage_of.of_at([&](const std::string& t, std::size_t at) {
        if (content_terms.count(t) > 0) return true;
        if (!names_are_evidence) return false;
        if (at < 64) return ((name_held >> at) & 1) != 0;
        return std::find(name_terms.begin(), name_terms.end(), t) != name_terms.end();
      });
    }
    coverage = std::clamp(coverage, 0.0f, 1.0f);
    ScoreParts& sp = out.parts;
    sp.plain = qchars >= 2 && !p.natural_english && char_hits == 1;
    sp.eng = eng;
    sp.recency = recency;
    sp.content_bonus = content_bonus;
    if (!sp.plain) {
      sp.coverage_bonus = coverage >= 0.99f ? 9.0f : coverage > 0.7f ? 5.0f : coverage >= 0.5f ? 3.5f : coverage > 0 ? 1.2f : 1.0f;
      if (p.natural_english)
        sp.multiplier = english_evidence == 0
                            ? 0.03f
                            : 2 * coverage * coverage + 0.5f + 0.25f * static_cast<float>(english_evidence);
    }
    // The score rises with every feature only while its factors are positive.
    const bool rises = sp.multiplier > 0 && eng > 0 && recency > 0;
    if (found) {
      const auto [fname, fpath] = *found;
      // A plain hit's score reads no name feature; a bound of 0 leaves the run nothing to add.
      out.exact = !(prune && rises && !sp.plain);
      out.nf = name_match_features(fname, fpath, name_query, name_terms, !out.exact, p.name_only, p.cfg);
      if (!out.exact) {
        out.run_bound = longest_substring_ratio_bound(name_query, *held);
        out.exact = out.run_bound == 0;
      }
    }
    if (intent.matched_terms) {
      hit.matched.reserve(name_terms.size() + evidence.size());
      for (const auto& nt : name_terms) hit.matched.emplace_back(nt, nt);
      for (auto& ev : evidence)
        if (std::none_of(hit.matched.begin(), hit.matched.end(), [&](const auto& m) { return m.first == ev.first; }))
          hit.matched.push_back(std::move(ev));
    }
    hit.engine_score = eng;
    hit.coverage = coverage;
    hit.recency = recency;
    out.settle();
    // Raised to the floor, the score without the run may exceed the one with it: no lower bound.
    if (!out.exact && out.hit.score == 0.001f) out.run_of(name_query, *found);
    return out;
  };

  // A hit past the page needs its run only when its highest score reaches the floor its range
  // learns once scored (see PageFloor). Every entry of a file falls in its range, so that the
  // range's files' best scores are its own to find.
  PageFloor page_floor(std::max<std::size_t>(intent.ranked_files, 1));
  auto range_runs = [&](const IdRange& range, std::vector<std::optional<Scored>>& hits, const ActiveRows& names) {
    std::vector<float> best(range.ids.size(), -std::numeric_limits<float>::infinity());
    // A file whose row went is not shown: the page is made of the others.
    for (const auto& sc : hits)
      if (sc && !sc->hit.gone) {
        const auto at = std::lower_bound(range.ids.begin(), range.ids.end(), sc->hit.file_id) - range.ids.begin();
        best[static_cast<std::size_t>(at)] = std::max(best[static_cast<std::size_t>(at)], sc->hit.score);
      }
    std::erase(best, -std::numeric_limits<float>::infinity());
    page_floor.add(std::move(best));
    // A range scored later may raise the floor meanwhile.
    for (auto& sc : hits)
      if (sc && !sc->exact && !(sc->high < page_floor.floor())) sc->run_of(name_query, *names.find(sc->hit.file_id));
  };

  // ---- names and paths, then the hits ----
  // Only name and path clauses score names: without them no row is read.
  // One table for all ranges, asked once: fresh, it holds what the rows hold. The rows see its text.
  const std::shared_ptr<const database::NameSnapshot> table =
      names_off || !name_table ? nullptr : name_table->fresh();
  std::vector<std::size_t> range_ids(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) range_ids[k] = k;
  auto range_hits = [&](std::size_t k) -> support::Result<std::vector<std::optional<Scored>>> {
    const IdRange& range = ranges[k];
    ActiveRows names;
    if (!names_off) {
      if (table) {
        names.reserve(range.ids.size());
        table->visit(range.ids, [&](std::uint32_t id, std::string_view name, std::string_view head, bool joined) {
          names.add_lowered(id, name, head, joined);
        });
      } else {
        auto active = database::for_each_active_file_by_ids(
            range.ids, [&](std::uint32_t id, std::string_view name, std::string_view path) { names.add_row(id, name, path); });
        if (!active.ok()) return support::err("SEARCH_METADATA_FAILED|" + active.error());
      }
      names.seal();
      for (std::size_t i : range.entries) {
        const Entry& e = entries[i];
        if (names.has(e.file_id)) continue;
        auto doc = searcher->doc({e.ord, e.doc});
        if (!doc.ok()) return support::err("SEARCH_DOCUMENT_FAILED|" + doc.error().display());
        if (auto np = stored_name_path(*doc, f.name, f.path)) names.add_stored(e.file_id, std::move(*np));
      }
    }
    ProbeHits own_probed;
    if (!p.recommendation) {
      std::vector<Candidate> candidates;
      candidates.reserve(range.entries.size());
      for (std::size_t i : range.entries) candidates.push_back({entries[i].file_id, entries[i].ord, entries[i].doc});
      own_probed = find_probe_hits(*searcher, candidates, content_probes);
    }
    ProbeHits& probed = p.recommendation ? probe_hits : own_probed;
    std::vector<std::optional<Scored>> out;
    out.reserve(range.entries.size());
    std::vector<std::string> name_terms;
    for (std::size_t i : range.entries) out.push_back(score_entry(entries[i], names, probed, past_page, name_terms));
    if (past_page) range_runs(range, out, names);
    return out;
  };
  std::vector<std::optional<Scored>> by_entry(entries.size());
  if (ranges.size() > 1) {
    // The database's own error travels inside the range's result.
    auto read = threads.map<support::Result<std::vector<std::optional<Scored>>>>(
        [&](std::size_t k) -> lumbra::LResult<support::Result<std::vector<std::optional<Scored>>>> {
          return range_hits(k);
        },
        range_ids);
    if (!read.ok()) return support::err("SEARCH_METADATA_FAILED|" + read.error().display());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      auto& range_hits_k = (*read)[k];
      if (!range_hits_k.ok()) return std::move(range_hits_k).take_error();
      for (std::size_t j = 0; j < ranges[k].entries.size(); ++j)
        by_entry[ranges[k].entries[j]] = std::move((*range_hits_k)[j]);
    }
  } else {
    VX_TRY_ASSIGN(auto hits, range_hits(0));
    for (std::size_t j = 0; j < ranges[0].entries.size(); ++j) by_entry[ranges[0].entries[j]] = std::move(hits[j]);
  }
  // Ranked by score, equal scores in entry order: the (score, entry) pairs are sorted, so each hit
  // with its term lists moves once rather than at every step of the sort.
  std::vector<std::pair<float, std::size_t>> order;
  order.reserve(by_entry.size());
  for (std::size_t i = 0; i < by_entry.size(); ++i)
    if (by_entry[i]) order.emplace_back(by_entry[i]->hit.score, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  outcome.hits.reserve(order.size());
  for (const auto& [score, i] : order) outcome.hits.push_back(std::move(by_entry[i]->hit));
  return outcome;
}

bool ResidentPagesBudget::over(std::optional<std::uint64_t> now) {
  if (!now) return true;
  std::uint64_t base = base_.load(std::memory_order_relaxed);
  if (base == kUnknown) return true;
  // A lower level (other mappings gone) is the new base, so the allowance never grows.
  if (*now < base) {
    base_.compare_exchange_strong(base, *now, std::memory_order_relaxed);
    return false;
  }
  return *now - base > allowance_;
}

void ResidentPagesBudget::given_back(std::optional<std::uint64_t> now, std::uint64_t kept) {
  base_.store(now ? *now - std::min(*now, kept) : kUnknown, std::memory_order_relaxed);
}

std::optional<std::uint64_t> ResidentPagesBudget::level() const {
  return level_ ? level_() : platform::resident_shared_bytes();
}

void give_back_pages(ResidentPagesBudget& budget, std::shared_ptr<const lumbra::index::Searcher> searcher,
                     const LaterWork& later) {
  // The claim comes before the level is read: a level read while another giving back was ending
  // would start a second one right after it.
  if (!searcher || !budget.claim()) return;
  if (!budget.over(budget.level())) {
    budget.release();
    return;
  }
  // Only the index's files are needed: the snapshot can go while the work waits for a thread.
  // The claim ends even when the work is dropped unrun (a pool that stopped).
  struct Giving {
    Giving(ResidentPagesBudget& b, lumbra::index::Index i) : budget(b), index(std::move(i)) {}
    Giving(const Giving&) = delete;
    Giving& operator=(const Giving&) = delete;
    ResidentPagesBudget& budget;
    lumbra::index::Index index;
    std::set<std::filesystem::path> kept;
    bool done = false;
    void run() {
      // Kept files that alone take more than half the allowance would leave too little for the
      // rest: then everything goes. Counted over the index's own mappings, which the directory
      // knows: the process's list of all its mappings took eight times as long to read.
      const auto keeps = [this](const std::filesystem::path& p) { return kept.count(p) > 0; };
      const auto kept_bytes = index.directory().resident_bytes(keeps);
      if (kept_bytes && *kept_bytes <= budget.allowance_ / 2) {
        index.directory().drop_resident_pages(keeps);
        budget.given_back(budget.level(), *kept_bytes);
      } else {
        index.directory().drop_resident_pages();
        budget.given_back(budget.level());
      }
      done = true;
    }
    ~Giving() {
      if (!done) budget.given_back(std::nullopt);
      budget.release();
    }
  };
  auto giving = std::make_shared<Giving>(budget, searcher->index());
  // Every search reads each segment's norms, columns and term dictionary, about a twentieth of
  // the index: given back, the next searches faulted them in again (a fifth of a name search's
  // page faults at 1,000,000 files). They stay while they take at most half the allowance; the
  // postings, most of the index, go.
  for (const auto& segment : searcher->segment_readers())
    for (auto part : {lumbra::SegmentComponent::FieldNorms, lumbra::SegmentComponent::FastFields,
                      lumbra::SegmentComponent::Terms})
      giving->kept.insert(segment->meta().relative_path(part));
  searcher.reset();
  if (later) later([giving] { giving->run(); });
  else giving->run();
}

support::Result<std::vector<SearchHit>> search_with_fuzzy_fallback(const SearcherSource& source, std::string_view query,
                                                                   const std::optional<Roaring>& allowed,
                                                                   const SearchIntent& intent,
                                                                   const lumbra::core::Executor& threads,
                                                                   database::NameTable* names, const LaterWork& later) {
  const std::string_view trimmed = support::text::trim(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  const std::size_t len = support::text::char_count(trimmed);
  auto t = Clock::now();
  auto first_searcher = source ? source() : nullptr;
  // The index pages a search reads through its maps stay counted in the process until given back:
  // a few hundred searches held most of the index files resident (+27 MB at 200,000 files). They
  // are given back once the process holds 32 MB more of them than after the last time, the pages
  // that time kept (at most 16 MB) counted in the 32 MB: giving them back after every search cost
  // about a millisecond at 200,000 files, and the next search faulted them in again. They stay in
  // the page cache; the next search maps what it reads.
  // Giving them back took about 2.5 ms at 1,000,000 files, every fifth or sixth search: with
  // `later` the answer does not wait for it.
  struct PagesBack {
    std::shared_ptr<const lumbra::index::Searcher> searcher;
    const LaterWork& later;
    ~PagesBack() {
      if (!searcher) return;
      static ResidentPagesBudget budget(kResidentIndexBudget);
      // Even the check reads the process's resident level, 45-70 us at 1,000,000 files: with
      // `later` the answer waits for none of it, and the snapshot stays until a thread takes it.
      if (later) later([s = std::move(searcher)]() mutable { give_back_pages(budget, std::move(s), {}); });
      else give_back_pages(budget, std::move(searcher), later);
    }
  } pages_back{first_searcher, later};
  VX_TRY_ASSIGN(auto first, search_index(first_searcher.get(), trimmed, allowed, intent, false, threads, names));
  const long long no_fuzzy_ms = ms_since(t);
  const QueryMode mode = intent.kind == SearchIntent::Kind::ContentOnly ? QueryMode::And : intent.mode;
  const bool try_fuzzy = intent.kind != SearchIntent::Kind::Recommendation &&
                         (intent.kind == SearchIntent::Kind::ContentOnly ||
                          (mode != QueryMode::NamePath && mode != QueryMode::NameOnly)) &&
                         first.fuzzy_candidates != 0 && first.hits.size() < kFuzzyThreshold;
  VX_DEBUG(kTarget,
           "[SEARCH] English fuzzy gate: query_len={}, intent={}, mode={}, no_fuzzy_hits={}, no_fuzzy_ms={}, "
           "fuzzy_candidates={}, threshold={}, try_fuzzy={}",
           len, intent_debug(intent), mode_name(mode), first.hits.size(), no_fuzzy_ms, first.fuzzy_candidates,
           kFuzzyThreshold, try_fuzzy);
  if (!try_fuzzy) return std::move(first.hits);
  t = Clock::now();
  auto second_searcher = source ? source() : nullptr;
  VX_TRY_ASSIGN(auto second, search_index(second_searcher.get(), trimmed, allowed, intent, true, threads, names));
  const long long fuzzy_ms = ms_since(t);
  VX_DEBUG(kTarget,
           "[SEARCH] English fuzzy fallback complete: query_len={}, hits_before={}, hits_after={}, fuzzy_ms={}, "
           "fuzzy_candidates={}",
           len, first.hits.size(), second.hits.size(), fuzzy_ms, first.fuzzy_candidates);
  if (fuzzy_ms >= 500)
    VX_INFO(kTarget,
            "[SEARCH] English fuzzy fallback slow: query_len={}, hits_before={}, hits_after={}, fuzzy_ms={}, "
            "fuzzy_candidate_count={}",
            len, first.hits.size(), second.hits.size(), fuzzy_ms, first.fuzzy_candidates);
  return std::move(second.hits);
}

support::Result<std::vector<SearchHit>> search_engine_index(const fts_engine::FtsEngineHandle* engine,
                                                            std::string_view query,
                                                            const std::optional<Roaring>& allowed,
                                                            const SearchIntent& intent,
                                                            database::NameTable* names, const LaterWork& later) {
  static const lumbra::core::Executor kCaller = lumbra::core::Executor::single_thread();
  const SearcherSource source = [engine] { return engine ? engine->searcher() : nullptr; };
  auto hits =
      search_with_fuzzy_fallback(source, query, allowed, intent, engine ? engine->search_threads() : kCaller, names, later);
  if (!hits.ok() && engine) engine->note_read_error();  // perhaps a damaged file: checked soon
  return hits;
}

}  // namespace tessaro_lib::scanner::indexer

namespace tessaro_lib::search {

bool counts_as_english_word(const WordMatchWord& w) { return !w.excluded && records::is_english_word(w.text); }

std::uint64_t word_match_minimum(std::size_t n) { return std::min<std::uint64_t>((n + 1) / 2, 4); }

std::unique_ptr<lumbra::query::Query> build_word_match_query(const WordMatchPlan& plan, bool enabled, bool fuzzy,
                                                             std::uint32_t field) {
  namespace si = scanner::indexer;
  if (!plan.multi_word || plan.words.size() <= 1 || !enabled || !plan.has_english_part) return nullptr;
  std::vector<si::QueryPtr> subs;
  std::size_t n = 0;
  for (const WordMatchWord& w : plan.words) {
    if (!counts_as_english_word(w)) continue;
    ++n;
    std::vector<si::QueryPtr> qs;
    for (const auto& v : w.variants) {
      qs.push_back(si::term_query(field, v));
      if (fuzzy && w.fuzzy_eligible) qs.push_back(si::fuzzy_query(field, v));
    }
    if (auto q = si::any_of(std::move(qs))) subs.push_back(std::move(q));
  }
  if (subs.empty()) return nullptr;
  return std::make_unique<lumbra::query::BooleanQuery>(
      lumbra::query::BooleanQuery::with_minimum_number_should_match(std::move(subs), word_match_minimum(n)));
}

}  // namespace tessaro_lib::search
