// The granted scope: the active files of the granted folders that are still enabled managed
// folders, each with its folder's label and its path below the folder, and one file resolved
// inside it for a text read or a download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <roaring/roaring.hh>

#include "records/mobile_access.h"
#include "records/mobile_search.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::mobile_search {

struct GrantedScope {
  Roaring allowed;
  // Filled only when ids were asked for.
  std::unordered_map<std::uint32_t, records::MobileScopeEntry> entries;
  std::unordered_map<std::uint32_t, std::string> roots;
};

// `ids` none: the whole scope; an empty list: an empty scope without a query.
support::Result<GrantedScope> load_scope(support::sqlite::Connection& conn, const records::Grant& grant,
                                         const std::optional<std::vector<std::uint32_t>>& ids);
// The path below `root` with "/" separators ("\\" is a name character here): none when the path
// is not strictly below, or a component is empty, "." or "..".
std::optional<std::string> relative_path_under(std::string_view path, std::string_view root);

struct ResolvedText {
  std::string path;
  std::string root;
  std::int64_t state_version = 0;
};
support::Result<ResolvedText> resolve_text_file(support::sqlite::Connection& conn, const records::Grant& grant,
                                                std::int64_t file_id);

struct ResolvedFile {
  std::string path;
  std::string root;
  bool operator==(const ResolvedFile&) const = default;
};
// On its own pooled connection, in one deferred transaction.
support::Result<ResolvedFile> resolve_download_file(const records::Grant& grant, std::int64_t file_id);

}  // namespace tessaro_lib::mobile_search
