// The static relation graph: entities that share a file name or a directory, the directories
// that form knowledge packages, and the document chains of each package. Rebuilt only when a
// signature over the active files and aliases changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::miner::static_graph {

bool is_generic_term(std::string_view text);
bool is_boilerplate_folder_name(std::string_view text);
// 0 to 19 for the role keywords, 999 for any other text.
int workflow_stage(std::string_view role);
// The local date of `unix_secs`, "%y-%m-%d".
std::string format_chain_date(std::int64_t unix_secs);
// The evidence texts: {"source":"filename","file_name":…} and {"source":"path","dir_name":…}.
std::string filename_evidence(std::string_view file_name);
std::string path_evidence(std::string_view dir_name);

struct AliasIndex {
  std::unordered_map<std::string, std::vector<std::int64_t>> entities;  // lower-cased alias -> entity ids
  std::size_t max_alias_chars = 2;
};
struct StaticFileMatch {
  std::string file_name, dir;
  std::int64_t file_id = 0;
  std::vector<std::int64_t> entity_ids;  // 1 to 20, ascending, distinct
};
std::optional<StaticFileMatch> match_file_entities(std::int64_t file_id, const std::string& file_name,
                                                   const std::string& path, const AliasIndex& index);

support::Result<std::string> compute_signature(support::sqlite::Connection& conn);
support::Status extract_static_features(support::sqlite::Connection& conn);
support::Status generate_knowledge_packages(support::sqlite::Connection& conn);
// Errors: "compute static graph signature failed: …", "failed to extract static relation
// features: …", "failed to generate knowledge packages: …".
support::Status build(support::sqlite::Connection& conn);

}  // namespace tessaro_lib::miner::static_graph
