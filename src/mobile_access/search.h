// The phone search: the full-text search restricted to the granted scope, paged by 20, each item
// with its folder label, relative path, snippet and the download and text sources the session
// keeps for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "mobile_access/download.h"
#include "mobile_access/messages.h"
#include "mobile_access/text.h"
#include "records/phone.h"
#include "scanner/indexer/search.h"
#include "scanner/query/highlight.h"
#include "support/result.h"

namespace tessaro_lib::fts_engine {
class FtsEngineHandle;
}

namespace tessaro_lib::mobile_search {

// What the phone services take of the full-text index.
struct SearchBackend {
  std::function<support::Result<std::vector<scanner::indexer::SearchHit>>(
      std::string_view query, const Roaring& allowed, const scanner::indexer::SearchIntent& intent)>
      hits;
  scanner::query::SnippetGenerator snippets;
  mobile_text::StoredText stored_text;
};
SearchBackend engine_search_backend(std::shared_ptr<fts_engine::FtsEngineHandle> engine);

struct SearchResult {
  records::MobileSearchResultItem item;
  // What the session registers as the item's download and text references (never sent).
  support::Result<mobile_download::DownloadSource> download = support::err("");
  support::Result<mobile_text::TextSource> text = support::err("");
};

struct SearchResponse {
  std::string request_id;
  std::vector<SearchResult> items;
  std::uint64_t total = 0;
  bool has_more = false;
};
// {"request_id","items":[...],"total","has_more"}.
std::string write_search_response(const SearchResponse& response);

support::Result<SearchResponse> search(platform::FileIdentitySource& fs, const SearchBackend& backend,
                                       const records::Grant& grant, const mobile_runtime::Search& request);

}  // namespace tessaro_lib::mobile_search
