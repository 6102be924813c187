#include "commands/search_cmds.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "commands/main_input.h"
#include "database/database.h"
#include "database/name_table.h"
#include "fts_engine/engine.h"
#include "fts_engine/history.h"
#include "scanner/indexer/search.h"
#include "scanner/query/files.h"
#include "scanner/tokenizer/tokenizer.h"
#include "storage_maintenance/user_activity.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::commands::search_cmds {

namespace {

constexpr const char* kFileTarget = "tessaro_lib::commands::file_cmds";
constexpr const char* kHistoryTarget = "tessaro_lib::commands::history_cmds";
constexpr std::int32_t kMaxPageSize = 1000;
constexpr std::uint64_t kSuggestionPage = 20;

// Text that names nothing to search or mark: blank, or punctuation alone.
bool blank_text(std::string_view s) {
  const std::string_view v = support::text::trim(s);
  return v.empty() || support::text::is_punctuation_only(v);
}

// The words of a query whose terms are none but blanks and punctuation, its words being stop words
// ("the", "were", "没有", "the the"): lowered, each once. Names and texts hold such words as typed,
// so the query is searched and marked as typed; it answered nothing.
std::vector<scanner::tokenizer::ExtractedTerm> typed_words(std::string_view query) {
  std::vector<scanner::tokenizer::ExtractedTerm> out;
  for (auto w : scanner::tokenizer::cut_precise(query)) {
    if (blank_text(w)) continue;
    std::string lower = support::text::to_lower_composed(support::text::trim(w));
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.term == lower; }))
      out.push_back({std::move(lower), "typed"});
  }
  return out;
}

using Clock = std::chrono::steady_clock;
using support::Result;
namespace ix = scanner::indexer;
namespace q = scanner::query;
namespace mi = main_input;

long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::string debug_list(const std::optional<std::vector<std::int64_t>>& v) {
  return v ? fmt::format("Some([{}])", fmt::join(*v, ", ")) : "None";
}
std::string debug_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "None";
  std::vector<std::string> q;
  for (const auto& s : *v) q.push_back(support::text::debug_quote(s));
  return fmt::format("Some([{}])", fmt::join(q, ", "));
}

Answer list_answer(const std::vector<q::FileInfo>& files, std::int64_t total) {
  std::string body = "[[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) body += ",";
    body += q::file_info_json(files[i]);
  }
  body += "]," + std::to_string(total) + "]";
  return written_answer(body);
}

q::FileListRequest listing_request(const Call& c) {
  q::FileListRequest r;
  r.tag_ids = c.opt<std::vector<std::int64_t>>("tagIds");
  r.exclude_tag_ids = c.opt<std::vector<std::int64_t>>("excludeTagIds");
  r.dir_paths = c.opt<std::vector<std::string>>("dirPaths");
  r.exclude_dir_paths = c.opt<std::vector<std::string>>("excludeDirPaths");
  r.page = static_cast<std::int32_t>(c.get_int("page"));
  r.page_size = static_cast<std::int32_t>(c.get_int("pageSize"));
  r.sort_by = c.opt<std::string>("sortBy");
  r.sort_asc = c.opt<bool>("sortAsc");
  return r;
}

Result<Answer> get_files(Call& c) {
  q::FileListRequest req = listing_request(c);
  req.search_query = c.opt<std::string>("searchQuery");
  VX_TRY_ASSIGN(auto page, q::get_files_page(req));
  return list_answer(page.files, page.total);
}

std::shared_ptr<fts_engine::FtsEngineHandle> engine_of(const Call& c) {
  auto h = std::static_pointer_cast<fts_engine::FtsEngineHandle>(c.state(fts_engine::FtsEngineHandle::kManagedKind));
  return h && h->ready() ? h : nullptr;
}

// The text search_files searches (possibly empty), or the refusal.
Result<std::string> route_search_input(const std::optional<std::string>& query) {
  const auto cls = mi::classify(query.value_or(""));
  const auto d = mi::admit(cls, mi::Consumer::SearchFiles);
  if (d.action == mi::Action::RunSearch) return *cls.normalized;
  if (d.action == mi::Action::Reject) {
    VX_DEBUG(kFileTarget, "[SEARCH] Main input route rejected for search_files: intent={}, code={}",
             mi::intent_name(cls.intent), d.code);
    return support::err(mi::rejection_text(cls));
  }
  return std::string();
}

// The file ids met so far, in a flat table: a node set of the thousand hits' ids cost more to fill
// and free than the rest of the page's set-up.
class SeenIds {
 public:
  explicit SeenIds(std::size_t n) {
    std::size_t cap = 16;
    int bits = 4;
    while (cap < 2 * n) cap *= 2, ++bits;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - bits;
  }
  // True when `id` was not met before.
  bool insert(std::uint32_t id) {
    const std::uint64_t key = std::uint64_t{id} + 1;  // 0 marks a free slot
    for (std::size_t at = (key * 0x9E3779B97F4A7C15ull) >> shift_;; at = (at + 1) & mask_) {
      if (slots_[at] == key) return false;
      if (slots_[at] == 0) {
        slots_[at] = key;
        return true;
      }
    }
  }

 private:
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  int shift_ = 60;
};

Roaring to_bitmap(const std::set<std::uint32_t>& s) {
  Roaring r;
  for (auto id : s) r.add(id);
  return r;
}

Result<Answer> search_files(Call& c) {
  const auto start = Clock::now();
  // The idle maintenance gives way while the user searches.
  if (auto activity = c.service<storage_maintenance::UserActivity>(); activity.ok()) (*activity)->note_search();
  VX_TRY_ASSIGN(const std::string query, route_search_input(c.opt<std::string>("query")));
  const std::optional<std::string> mode_arg = c.opt<std::string>("searchMode");
  const std::string mode_text = mode_arg.value_or("mixed");
  ix::SearchIntent intent = ix::SearchIntent::normal(ix::QueryMode::And);
  if (mode_text == "content_only") intent = ix::SearchIntent::content_only();
  else if (mode_text == "name_only") intent = ix::SearchIntent::normal(ix::QueryMode::NameOnly);
  const bool include_snippet = c.opt<bool>("includeSnippet").value_or(mode_text != "name_only");
  q::FileListRequest filters = listing_request(c);
  auto count = [](const auto& v) { return v ? v->size() : 0; };
  VX_INFO(kFileTarget,
          "[SEARCH] Started: query_len={}, mode={}, page={}, page_size={}, include_snippet={}, tag_filters={}, "
          "exclude_tag_filters={}, dir_filters={}, exclude_dir_filters={}",
          support::text::char_count(query), mode_text, filters.page, filters.page_size, include_snippet,
          count(filters.tag_ids), count(filters.exclude_tag_ids), count(filters.dir_paths),
          count(filters.exclude_dir_paths));
  VX_DEBUG(kFileTarget, "[SEARCH] Request detail: query='{}', tag_ids={}, exclude_tag_ids={}, dir_paths={}, exclude_dir_paths={}",
           query, debug_list(filters.tag_ids), debug_list(filters.exclude_tag_ids), debug_list(filters.dir_paths),
           debug_list(filters.exclude_dir_paths));

  if (query.empty()) {
    auto listing = q::get_files_page(filters);
    VX_INFO(kFileTarget, "[SEARCH] Empty query fallback complete: files_returned={}, elapsed={}ms",
            listing.ok() ? listing->files.size() : 0, ms_between(start, Clock::now()));
    if (!listing.ok()) return support::err(listing.error());
    return list_answer(listing->files, listing->total);
  }

  auto engine = engine_of(c);
  auto searcher = engine ? engine->searcher() : nullptr;
  // A ready engine withholds its snapshot only when the index is damaged: no empty answer then.
  if (!searcher && engine && engine->ready())
    return support::err("FTS_INDEX_DAMAGED|" + engine->repair_state().damage);
  const std::uint64_t docs = searcher ? searcher->num_docs() : 0;
  VX_DEBUG(kFileTarget, "[SEARCH] Index status: doc_count={}, term_count={}", docs, 0);
  if (docs == 0) {
    VX_WARN(kFileTarget, "[SEARCH] Index is empty! Please rebuild index first.");
    return list_answer({}, 0);
  }
  const auto tok_start = Clock::now();
  // The marks' terms are cut as the search cuts the query: characters of another width folded.
  const std::string cut_query = support::text::width_variants_folded(query);
  auto terms = scanner::tokenizer::tokenize_terms(cut_query);
  if (std::all_of(terms.begin(), terms.end(), [](const auto& t) { return blank_text(t.term); }))
    terms = typed_words(cut_query);
  const auto tok_end = Clock::now();
  std::vector<std::string> term_texts;
  for (const auto& t : terms) term_texts.push_back(t.term);
  VX_DEBUG(kFileTarget, "[SEARCH] Tokenized: elapsed={}ms, token_count={}, tokens={}", ms_between(tok_start, tok_end),
           terms.size(), fmt::format("[{}]", fmt::join(term_texts, ", ")));
  if (terms.empty()) return list_answer({}, 0);

  // Allowed set: tag groups and directory scopes, both when both are given.
  std::optional<Roaring> allowed;
  const bool by_tags = filters.tag_ids && !filters.tag_ids->empty();
  const bool by_dirs = filters.dir_paths && !filters.dir_paths->empty();
  if (by_tags || by_dirs) {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    std::optional<std::set<std::uint32_t>> set;
    if (by_tags) {
      VX_TRY_ASSIGN(auto tagged, q::file_ids_with_all_tag_groups(*filters.tag_ids));
      set = std::move(tagged);
    }
    if (by_dirs) {
      VX_TRY_ASSIGN(auto in_dirs, q::file_ids_in_directories(*conn, *filters.dir_paths));
      if (set) {
        std::set<std::uint32_t> both;
        std::set_intersection(set->begin(), set->end(), in_dirs.begin(), in_dirs.end(), std::inserter(both, both.end()));
        set = std::move(both);
      } else {
        set = std::move(in_dirs);
      }
    }
    allowed = to_bitmap(*set);
  }
  const bool exclude_tags = filters.exclude_tag_ids && !filters.exclude_tag_ids->empty();
  const bool exclude_dirs = filters.exclude_dir_paths && !filters.exclude_dir_paths->empty();
  std::set<std::uint32_t> excluded;
  if (exclude_tags) {
    VX_TRY_ASSIGN(auto ex, q::file_ids_with_any_tag_group(*filters.exclude_tag_ids));
    excluded.insert(ex.begin(), ex.end());
  }
  if (exclude_dirs) {
    VX_TRY_ASSIGN(auto conn, database::get_connection());
    VX_TRY_ASSIGN(auto ex, q::file_ids_in_directories(*conn, *filters.exclude_dir_paths));
    excluded.insert(ex.begin(), ex.end());
  }
  // The excluded files are kept out of the search itself: taken from its best thousand afterwards,
  // they had taken the places of matches outside them, which were then never shown.
  if (!excluded.empty()) {
    if (!allowed) {
      // Every id up to the highest, as one range: the set of every active file's id would be read
      // row by row for each such search. Rows that are not active are no answer anyway.
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      VX_TRY_ASSIGN(const std::int64_t top, support::sqlite::query_i64(*conn, "SELECT COALESCE(MAX(id), 0) FROM files"));
      allowed.emplace();
      constexpr std::int64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
      allowed->addRange(0, static_cast<std::uint64_t>(std::clamp<std::int64_t>(top, 0, kMaxId)) + 1);
    }
    for (auto id : excluded) allowed->remove(id);
  }
  const std::int64_t size = std::min(filters.page_size, kMaxPageSize);
  const std::int64_t page = filters.page < 2 ? 1 : filters.page;
  // Only the files up to the page's end are shown in their order (the excluded are not among the hits).
  if (size > 0) intent.ranked_files = static_cast<std::size_t>(page * size);
  // The answer is built from the hits' ids and scores alone.
  intent.matched_terms = false;
  // Without the name table (not built in this process) every hit's row is read.
  auto names = c.service<database::NameTable>();
  // The index pages the search held are given back on the command pool, so that the answer does
  // not wait for it; that may run while the answer's rows are read.
  const ix::LaterWork later = [](std::function<void()> work) { command_runtime().spawn_blocking(std::move(work)); };
  VX_TRY_ASSIGN(auto hits,
                ix::search_engine_index(engine.get(), query, allowed, intent, names.ok() ? names->get() : nullptr, later));
  const ix::SearcherSource source = [engine] { return engine->searcher(); };
  // The search hands its hits back ranked: sorting them again moved every hit for nothing.
  const auto by_score = [](const ix::SearchHit& a, const ix::SearchHit& b) { return a.score > b.score; };
  if (!std::is_sorted(hits.begin(), hits.end(), by_score)) std::stable_sort(hits.begin(), hits.end(), by_score);

  std::vector<const ix::SearchHit*> kept;
  kept.reserve(hits.size());
  SeenIds seen(hits.size());
  // A file whose row went is no answer, nor counted: the index drops it at its next commit.
  for (const auto& h : hits)
    if (!h.gone && seen.insert(h.file_id)) kept.push_back(&h);
  const auto index_end = Clock::now();
  VX_DEBUG(kFileTarget, "[SEARCH] [Step2] 索引查询: {}ms, mode={}, 返回 {} 条结果", ms_between(tok_end, index_end), mode_text,
           kept.size());
  // Past the page's end a score may lack its run.
  const std::size_t logged = intent.ranked_files > 0 ? std::min<std::size_t>(3, intent.ranked_files) : 3;
  for (std::size_t i = 0; i < kept.size() && i < logged; ++i)
    VX_DEBUG(kFileTarget, "[SEARCH] result[{}]: file_id={}, score={}", i, kept[i]->file_id, kept[i]->score);
  if (kept.empty()) {
    VX_INFO(kFileTarget, "[SEARCH] === 搜索完成(无结果) === 总耗时: {}ms", ms_between(start, Clock::now()));
    return list_answer({}, 0);
  }
  const auto total = static_cast<std::int64_t>(kept.size());
  const long long tok_ms = ms_between(tok_start, tok_end), index_ms = ms_between(tok_end, index_end);
  VX_DEBUG(kFileTarget, "[SEARCH] [Step3] 分页处理: {}ms", ms_between(start, Clock::now()) - tok_ms - index_ms);
  if (size <= 0) return list_answer({}, total);
  const std::int64_t offset = (page - 1) * size;
  if (offset >= total) return list_answer({}, total);
  std::vector<std::int64_t> page_ids;
  for (std::int64_t i = offset; i < std::min(total, offset + size); ++i)
    page_ids.push_back(kept[static_cast<std::size_t>(i)]->file_id);
  const auto db_start = Clock::now();
  // The page's marks from the tokens above: the query is not cut into terms a second time.
  auto rows = q::get_files_by_ids_pooled(page_ids, query, q::query_terms(cut_query, terms), include_snippet,
                                         ix::snippet_generator(source));
  if (!rows.ok()) {
    VX_ERROR(kFileTarget, "[SEARCH] [Step4] get_files_by_ids 失败: {}", rows.error());
    return support::err(rows.error());
  }
  const auto db_end = Clock::now();
  VX_DEBUG(kFileTarget, "[SEARCH] [Step4] 数据库查询: {}ms, 返回 {} 条文件", ms_between(db_start, db_end), rows->size());
  Answer answer = list_answer(*rows, total);
  const auto done = Clock::now();
  VX_DEBUG(kFileTarget, "[SEARCH] [Step5] 组装结果: {}ms", ms_between(db_end, done));
  VX_INFO(kFileTarget,
          "[SEARCH] === 搜索完成 === 总结果: {} 条 (本页 {} 条), 总耗时: {}ms (分词:{}ms + 索引:{}ms + 分页:{}ms + DB:{}ms + "
          "组装:{}ms)",
          total, rows->size(), ms_between(start, done), tok_ms, index_ms,
          ms_between(index_end, db_start), ms_between(db_start, db_end), ms_between(db_end, done));
  return answer;
}

// ---- search history ----

std::shared_ptr<fts_engine::history::HistoryIndex> history_of(const Call& c) {
  return std::static_pointer_cast<fts_engine::history::HistoryIndex>(
      c.state(fts_engine::history::HistoryIndex::kManagedKind));
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

Result<Answer> record_search_history(Call& c) {
  const auto cls = mi::classify(c.get_string("query"));
  if (cls.intent == mi::Intent::UnsupportedOrInvalid) return support::err(mi::rejection_text(cls));
  if (cls.intent != mi::Intent::LiteralSearch) return Answer(nullptr);
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::string text(support::text::trim(*cls.normalized));
  if (text.empty()) return Answer(nullptr);
  auto row = support::sqlite::connection_query_row<std::tuple<std::int64_t, std::int64_t>>(
      conn.get(),
      "INSERT INTO search_history (query, use_count, last_searched_at)\n         VALUES (?1, 1, ?2)\n         "
      "ON CONFLICT(query)\n         DO UPDATE SET use_count = use_count + 1, last_searched_at = ?2\n         "
      "RETURNING use_count, last_searched_at",
      {text, now_secs()}, [](support::sqlite::Statement& s) { return support::sqlite::read_columns<std::int64_t, std::int64_t>(s); });
  if (!row.ok()) {
    VX_ERROR(kHistoryTarget, "[HISTORY_CMD] Failed to upsert and return SQLite search history: {}", row.error());
    return support::err("ERROR_DATABASE_UPSERT");
  }
  auto history = history_of(c);
  if (!history) return support::err("ERROR_HISTORY_ENGINE_NOT_READY");
  const auto [uses, last] = *row;
  if (auto r = fts_engine::history::record_and_commit(*history, text, uses, last); !r.ok()) {
    VX_ERROR(kHistoryTarget, "[HISTORY_CMD] Failed to sync to Lumbra: {}", r.error());
    return support::err("ERROR_HISTORY_INDEX_WRITE");
  }
  return Answer(nullptr);
}

Result<Answer> delete_search_history(Call& c) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  const std::string text(support::text::trim(c.get_string("query")));
  if (text.empty()) return Answer(nullptr);
  if (auto r = conn->execute("DELETE FROM search_history WHERE query = ?1", {text}); !r.ok()) {
    VX_ERROR(kHistoryTarget, "[HISTORY_CMD] Failed to delete from SQLite: {}", r.error());
    return support::err("ERROR_DATABASE_DELETE");
  }
  auto history = history_of(c);
  if (!history) return support::err("ERROR_HISTORY_ENGINE_NOT_READY");
  if (auto r = fts_engine::history::delete_and_commit(*history, text); !r.ok()) {
    VX_ERROR(kHistoryTarget, "[HISTORY_CMD] Failed to delete from Lumbra: {}", r.error());
    return support::err("ERROR_HISTORY_INDEX_DELETE");
  }
  return Answer(nullptr);
}

Result<Answer> get_search_history_suggestions(Call& c) {
  const auto cls = mi::classify(c.get_string("input"));
  std::string key;
  if (cls.intent == mi::Intent::LiteralSearch) key = *cls.normalized;
  else if (cls.intent != mi::Intent::Empty) return Answer::array();
  auto history = history_of(c);
  if (!history) return support::err("ERROR_HISTORY_ENGINE_NOT_READY");
  const std::uint64_t offset = c.has("offset") ? c.get_uint("offset") : 0;
  auto found = fts_engine::history::suggestions(*history, key, offset, kSuggestionPage);
  if (!found.ok()) {
    VX_ERROR(kHistoryTarget, "[HISTORY_CMD] Failed to query suggestions from Lumbra: {}", found.error());
    return support::err("ERROR_HISTORY_INDEX_QUERY");
  }
  Answer out = Answer::array();
  for (auto& s : *found) out.push_back(std::move(s));
  return out;
}

}  // namespace

support::Status bind_search_commands() {
  VX_TRY(commands::bind_async("search_files", search_files));
  VX_TRY(commands::bind_async("get_files", get_files));
  VX_TRY(commands::bind_async("record_search_history", record_search_history));
  VX_TRY(commands::bind_async("delete_search_history", delete_search_history));
  VX_TRY(commands::bind_async("get_search_history_suggestions", get_search_history_suggestions));
  return {};
}

}  // namespace tessaro_lib::commands::search_cmds
