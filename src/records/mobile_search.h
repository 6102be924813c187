// One result item of a phone search, built from one hit of the page. The phone download side
// (which opens and checks the file) is injected, so the builder owns only the item's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "records/phone.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::records {

// The fields of a search hit that the item takes.
struct MobileSearchHit {
  std::uint32_t file_id = 0;
  std::string path;
  std::string filename;
  std::string file_type;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
};

// Scope lookup entry of a file: its granted directory's label and its path relative to it.
struct MobileScopeEntry {
  std::string directory;
  std::string relative_path;
};

// The text-read preparation of a file: its current state_version and the prepared file.
template <class Prepared>
struct MobileTextRead {
  std::int64_t state_version = 0;
  Prepared file;
};

// The sent item and what it keeps for a later download or text read.
template <class Prepared>
struct MobileResultEntry {
  MobileSearchResultItem item;
  std::optional<Prepared> download;  // present when the download preparation succeeded
  support::Result<MobileTextRead<Prepared>> text_read = support::err("");
};

// The page the items are built for. The lookups are filled from the same hits as the page; the
// snippet table gives up each entry as it is used.
template <class Prepared>
struct MobileResultPage {
  std::string request_id;
  std::int64_t offset = 0;  // (page - 1) x 20
  const std::unordered_map<std::uint32_t, MobileScopeEntry>* scope = nullptr;
  const std::unordered_map<std::uint32_t, std::string>* full_paths = nullptr;
  std::unordered_map<std::uint32_t, std::string>* snippets = nullptr;
  support::sqlite::Connection* conn = nullptr;
  // The download side's check of a file (file id, hit path, full path): the prepared file, or an
  // error code such as "DOWNLOAD_TOO_LARGE" or "DOWNLOAD_FILE_MISSING".
  std::function<support::Result<Prepared>(std::int64_t, const std::string&, const std::string&)> prepare_file;
};

// "SELECT state_version FROM files WHERE id=?"; no row is the database layer's no-row error.
support::Result<std::int64_t> read_file_state_version(support::sqlite::Connection& conn, std::int64_t file_id);

// Builds the item of the hit at `position` (0-based) of the page. A failed download preparation
// only fills `download_error`. A hit whose file id is missing from the scope or full-path lookup
// (the file left the grant between the search and the lookup) fails with
// "MOBILE_SEARCH_SCOPE_MISSING|file_id={id}"; the caller leaves such a hit out.
template <class Prepared>
support::Result<MobileResultEntry<Prepared>> build_result_item(MobileSearchHit hit, std::size_t position,
                                                               MobileResultPage<Prepared>& page) {
  const MobileScopeEntry* scope = nullptr;
  const std::string* full_path = nullptr;
  if (page.scope)
    if (auto it = page.scope->find(hit.file_id); it != page.scope->end()) scope = &it->second;
  if (page.full_paths)
    if (auto it = page.full_paths->find(hit.file_id); it != page.full_paths->end()) full_path = &it->second;
  if (!scope || !full_path) return support::err("MOBILE_SEARCH_SCOPE_MISSING|file_id=" + std::to_string(hit.file_id));
  if (!page.prepare_file) return support::err("mobile search page has no file preparation");
  if (!page.conn) return support::err("mobile search page has no database connection");

  MobileResultEntry<Prepared> out;
  const std::int64_t id = hit.file_id;
  auto download = page.prepare_file(id, hit.path, *full_path);
  if (download.ok()) out.download = std::move(download).value();
  else out.item.download_error = download.error();

  if (auto version = read_file_state_version(*page.conn, id); !version.ok()) {
    out.text_read = support::err(version.error());
  } else if (auto file = page.prepare_file(id, hit.path, *full_path); !file.ok()) {
    out.text_read = support::err(file.error());
  } else {
    out.text_read = MobileTextRead<Prepared>{*version, std::move(file).value()};
  }

  out.item.result_id = page.request_id + ":" + std::to_string(page.offset + static_cast<std::int64_t>(position));
  out.item.directory = scope->directory;
  out.item.relative_path = scope->relative_path;
  if (page.snippets) {
    if (auto node = page.snippets->extract(hit.file_id)) out.item.snippet = std::move(node.mapped());
  }
  out.item.filename = std::move(hit.filename);
  out.item.file_type = std::move(hit.file_type);
  out.item.size = hit.size;
  out.item.modified_at = hit.modified_at;
  out.item.download_ref.reset();
  return out;
}

}  // namespace tessaro_lib::records

namespace tessaro_lib::mobile_search {

// The path form a paired phone is shown: every backslash becomes a slash, every other byte stays
// (a UTF-8 text stays valid: neither byte occurs inside a multi-byte sequence).
std::string forward_slash_path(std::string_view path);

}  // namespace tessaro_lib::mobile_search
