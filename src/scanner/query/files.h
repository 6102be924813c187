// File lists over `files`: the paged, filtered listing, the rows of search hits by id and the
// tag, time-window and directory filters both share. Statements only read; every value is a
// bound parameter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/file_info.h"
#include "scanner/query/highlight.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::scanner::query {

using FileInfo = records::FileInfo;
// The record as a JSON object, keys in the record's order, absent values as null.
std::string file_info_json(const FileInfo& f);

struct FileListRequest {
  std::optional<std::vector<std::int64_t>> tag_ids;
  std::optional<std::vector<std::int64_t>> exclude_tag_ids;
  std::optional<std::vector<std::string>> dir_paths;
  std::optional<std::vector<std::string>> exclude_dir_paths;
  std::optional<std::string> search_query;
  std::int32_t page = 1;
  std::int32_t page_size = 0;
  std::optional<std::string> sort_by;
  std::optional<bool> sort_asc;
};
struct FileList {
  std::vector<FileInfo> files;
  std::int32_t total = 0;
};

// Text before the last '/' or '\'; the separator alone when it is the first character; empty
// when there is none.
std::string directory_path(std::string_view path);
std::optional<std::string> sort_column(const std::optional<std::string>& sort_by);
// A `keywords` column: a JSON array of strings, else no keywords.
std::vector<std::string> parse_keywords(const std::optional<std::string>& text);

// ---- filter fragments ----
// (root tag id, category) -> the given ids under that root, in input order: the root is where
// the walk up the parent links stopped, the category its `tag_category` ("custom" when a lookup
// fails; time tags split into "time_filter_modified"/"_created").
using TagGroupKey = std::pair<std::int64_t, std::string>;
std::map<TagGroupKey, std::vector<std::int64_t>> resolve_tag_filters(support::sqlite::Connection& conn,
                                                                      const std::vector<std::int64_t>& tag_ids);
// The tags and every tag below them, once each, depth first; cycles end.
std::vector<std::int64_t> expand_tag_ids(support::sqlite::Connection& conn, const std::vector<std::int64_t>& ids);
// The ids of the tag's children; a row that cannot be read is skipped.
support::Result<std::vector<std::int64_t>> read_child_tag_ids(support::sqlite::Connection& conn, std::int64_t parent_id);
// The window condition a time tag stands for ("f.modified_at >= strftime(...)"), if any.
std::optional<std::string> time_filter_clause(support::sqlite::Connection& conn, std::int64_t tag_id);
struct ScopeClause {
  std::string sql;
  std::vector<std::string> params;  // three, in placeholder order
};
// A directory and everything below it, on `f.path` / `i.file_path`. The base is matched
// literally (LIKE patterns escaped with '!').
std::optional<ScopeClause> path_scope_clause(std::string_view path, bool exclude);
std::optional<ScopeClause> item_path_scope_clause(std::string_view path, bool exclude);
// One condition per tag group over the joined `files` row `f` (AND between groups, OR inside
// one); `params` receives the ids in placeholder order.
void add_tag_conditions(support::sqlite::Connection& conn, const std::vector<std::int64_t>& ids, bool exclude,
                        std::vector<std::string>& conditions, std::vector<std::string>& params);

// ---- listing ----
support::Result<FileList> query_files(support::sqlite::Connection& conn, const FileListRequest& req);
support::Result<FileList> get_files_page(const FileListRequest& req);

// ---- rows by id ----
// Active files in the order of `ids` (a repeated id at its last position), with the name and
// path marked for the query's terms and, on request, a snippet from `snippets`.
support::Result<std::vector<FileInfo>> get_files_by_ids(support::sqlite::Connection& conn,
                                                        const std::vector<std::int64_t>& ids,
                                                        std::optional<std::string_view> query, bool include_snippet,
                                                        const SnippetGenerator& snippets = {});
support::Result<std::vector<FileInfo>> get_files_by_ids_pooled(const std::vector<std::int64_t>& ids,
                                                               std::optional<std::string_view> query,
                                                               bool include_snippet,
                                                               const SnippetGenerator& snippets = {});
// The same with the query's terms to mark (query_terms) worked out by the caller.
support::Result<std::vector<FileInfo>> get_files_by_ids_pooled(const std::vector<std::int64_t>& ids,
                                                               std::optional<std::string_view> query,
                                                               const std::vector<std::string>& terms,
                                                               bool include_snippet,
                                                               const SnippetGenerator& snippets = {});

// ---- tag filter file sets (ids that do not fit 32 bits are left out, never aliased) ----
support::Result<std::set<std::uint32_t>> file_ids_with_all_tag_groups(const std::vector<std::int64_t>& tag_ids);
support::Result<std::set<std::uint32_t>> file_ids_with_any_tag_group(const std::vector<std::int64_t>& tag_ids);
std::set<std::uint32_t> file_ids_with_all_tag_groups(support::sqlite::Connection& conn,
                                                     const std::vector<std::int64_t>& tag_ids);
std::set<std::uint32_t> file_ids_with_any_tag_group(support::sqlite::Connection& conn,
                                                    const std::vector<std::int64_t>& tag_ids);

// Active files in or below any of the directories (the listing's scope rule).
support::Result<std::set<std::uint32_t>> file_ids_in_directories(support::sqlite::Connection& conn,
                                                                 const std::vector<std::string>& dirs);

// The terms of an active file's name, then of its directories' names, each text once
// ("Query returned no rows" for no active file of that id).
support::Result<std::vector<tokenizer::ExtractedTerm>> file_keywords(std::uint32_t file_id);

}  // namespace tessaro_lib::scanner::query
