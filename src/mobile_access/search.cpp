#include "mobile_access/search.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "database/database.h"
#include "fts_engine/engine.h"
#include "mobile_access/scope.h"
#include "records/mobile_search.h"
#include "scanner/indexer/documents.h"
#include "scanner/indexer/snippets.h"
#include "scanner/query/files.h"
#include "support/json.h"
#include "support/text.h"

namespace tessaro_lib::mobile_search {

namespace ix = scanner::indexer;
namespace sql = support::sqlite;

SearchBackend engine_search_backend(std::shared_ptr<fts_engine::FtsEngineHandle> engine) {
  SearchBackend b;
  const ix::SearcherSource source = [engine] { return engine->searcher(); };
  b.hits = [engine, source](std::string_view query, const Roaring& allowed, const ix::SearchIntent& intent) {
    return ix::search_with_fuzzy_fallback(source, query, allowed, intent, engine->search_threads());
  };
  b.snippets = ix::snippet_generator(source);
  b.stored_text = [engine](std::uint32_t id) -> support::Result<std::optional<std::string>> {
    if (!engine->ready()) return support::err("FTS_INDEX_UNAVAILABLE");
    return ix::load_stored_document(*engine, id, false);
  };
  return b;
}

std::string write_search_response(const SearchResponse& r) {
  std::string out = "{\"request_id\":";
  support::json::write_string(out, r.request_id);
  out += ",\"items\":[";
  for (std::size_t k = 0; k < r.items.size(); ++k) {
    if (k) out += ',';
    out += support::json::write(r.items[k].item);
  }
  out += "],\"total\":" + std::to_string(r.total) + ",\"has_more\":" + (r.has_more ? "true" : "false") + "}";
  return out;
}

namespace {

bool valid(const mobile_runtime::Search& r) {
  if (support::text::trim(r.query).empty()) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < r.query.size();) {
    support::text::next_char(r.query, i);
    ++chars;
  }
  return chars <= 256 && !r.request_id.empty() && r.request_id.size() <= 64 && r.page >= 1 && r.page <= 50;
}

ix::SearchIntent intent_of(mobile_runtime::SearchMode mode) {
  switch (mode) {
    case mobile_runtime::SearchMode::NameOnly: return ix::SearchIntent::normal(ix::QueryMode::NameOnly);
    case mobile_runtime::SearchMode::ContentOnly: return ix::SearchIntent::content_only();
    case mobile_runtime::SearchMode::Mixed: break;
  }
  return ix::SearchIntent::normal(ix::QueryMode::Or);
}

// Floats as a total order (the bit pattern trick), so a NaN cannot break the sort.
std::int32_t total_order_key(float f) {
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

support::Result<SearchResponse> search(platform::FileIdentitySource& fs, const SearchBackend& backend,
                                       const records::Grant& grant, const mobile_runtime::Search& request) {
  if (!valid(request)) return support::err("MOBILE_QUERY_INVALID|invalid search request");
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto whole, load_scope(conn.get(), grant, std::nullopt));
  VX_TRY_ASSIGN(auto hits, backend.hits(request.query, whole.allowed, intent_of(request.mode)));
  std::stable_sort(hits.begin(), hits.end(), [](const ix::SearchHit& a, const ix::SearchHit& b) {
    const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
    return ka != kb ? ka > kb : a.file_id < b.file_id;
  });
  std::vector<std::uint32_t> ids;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& h : hits)
    if (seen.insert(h.file_id).second) ids.push_back(h.file_id);

  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn.get()));
  VX_TRY_ASSIGN(auto scope, load_scope(conn.get(), grant, ids));
  std::vector<std::uint32_t> kept;
  for (auto id : ids)
    if (scope.allowed.contains(id)) kept.push_back(id);
  SearchResponse out;
  out.request_id = request.request_id;
  out.total = kept.size();
  const std::size_t offset = static_cast<std::size_t>(request.page - 1) * records::kMobileSearchPageSize;
  out.has_more = offset + records::kMobileSearchPageSize < out.total;
  std::vector<std::int64_t> page_ids;
  for (std::size_t k = offset; k < kept.size() && page_ids.size() < records::kMobileSearchPageSize; ++k)
    page_ids.push_back(kept[k]);
  VX_TRY_ASSIGN(auto rows, scanner::query::get_files_by_ids(conn.get(), page_ids, request.query, false));

  std::unordered_map<std::uint32_t, std::string> snippets;
  if (request.mode != mobile_runtime::SearchMode::NameOnly && backend.snippets && !page_ids.empty())
    for (auto& [id, s] : backend.snippets(page_ids, request.query, true))
      snippets.emplace(static_cast<std::uint32_t>(id), std::move(s));

  records::MobileResultPage<mobile_download::DownloadSource> page;
  page.request_id = request.request_id;
  page.offset = static_cast<std::int64_t>(offset);
  page.scope = &scope.entries;
  page.full_paths = &scope.roots;
  page.snippets = &snippets;
  page.conn = &conn.get();
  page.prepare_file = [&fs](std::int64_t id, const std::string& path, const std::string& root) {
    return mobile_download::identify_file(fs, id, path, root);
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& row = rows[k];
    records::MobileSearchHit hit{static_cast<std::uint32_t>(row.id), row.path, row.filename, row.extension,
                                 row.size, row.modified_at};
    auto entry = records::build_result_item(std::move(hit), k, page);
    if (!entry) continue;  // left the scope since the lookup
    SearchResult r;
    r.item = std::move(entry->item);
    if (entry->download && entry->download->identity.size > mobile_download::kMaxDownloadBytes)
      r.item.download_error = "DOWNLOAD_TOO_LARGE";
    if (r.item.download_error) {
      r.download = support::err(*r.item.download_error);
      // What lies outside the grant or is no file shows nothing of its content.
      if (r.item.download_error == "DOWNLOAD_OUTSIDE_SCOPE" || r.item.download_error == "DOWNLOAD_NOT_FILE")
        r.item.snippet.reset();
    } else {
      r.download = std::move(*entry->download);
    }
    if (entry->text_read)
      r.text = mobile_text::TextSource{std::move(entry->text_read->file), entry->text_read->state_version};
    else if (entry->text_read.error_info().is_db())
      r.text = support::err(entry->text_read.error());
    else
      r.text = support::err(mobile_text::text_error_code(entry->text_read.error()));
    out.items.push_back(std::move(r));
  }
  VX_TRY(tx.commit());
  return out;
}

}  // namespace tessaro_lib::mobile_search
