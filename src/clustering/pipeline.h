// Keyword clustering of files into the built-in document categories by the words of their
// names and of their two nearest folders, each category split into groups sharing words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/clustering.h"
#include "support/result.h"

namespace tessaro_lib::support::sqlite {
class Connection;
}

namespace tessaro_lib::clustering::pipeline {

inline constexpr const char* kConfigFailed = "ERROR_CLUSTERING_CONFIG_FAILED";
inline constexpr const char* kDbFailed = "ERROR_CLUSTERING_DB_FAILED";
// The host-parameter limit of the SQLite builds the program is made for.
inline constexpr std::size_t kMaxIds = 32766;

struct ClusterInputFile {
  std::uint32_t id = 0;
  std::string filename;
  std::string path;
};

struct ClusterFile {
  std::uint32_t id = 0;
  std::string filename;
  std::string path;
  std::string icon_type;
};
struct SubCluster {
  std::string sub_name;
  std::vector<ClusterFile> files;
  std::vector<std::string> shared_tokens;
};
struct CategoryCluster {
  std::string category_name;
  std::uint64_t file_count = 0;
  std::vector<SubCluster> sub_clusters;
};

struct Feature {
  std::string token;
  std::string source;  // "filename", "parent_dir", "grandparent_dir"
};
struct ClassifiedFile {
  ClusterInputFile file;
  std::size_t category = 0;
  std::vector<std::string> residual_tokens;  // sorted, distinct
};

// Categories prepared once per run: lower-cased keywords, their sets and weights.
struct CompiledCategories;
std::shared_ptr<const CompiledCategories> compile(const records::CategoriesConfig& config);

// The features of one file: parent folder, grandparent folder, then the file name's stem.
std::vector<Feature> features_of(const ClusterInputFile& file);
ClassifiedFile classify_file(const CompiledCategories& cats, const records::CategoriesConfig& config,
                             const ClusterInputFile& file);
// The extension bonus of a category for a lower-cased extension (0 when none).
float extension_bonus(std::string_view category, std::string_view ext);

// Every active file (no ids), none (an empty list), or the active files among the ids.
support::Result<std::vector<ClusterInputFile>> load_files(support::sqlite::Connection& conn,
                                                          const std::optional<std::vector<std::uint32_t>>& ids);
// The whole run over a pooled connection; errors are kConfigFailed or kDbFailed.
support::Result<std::vector<CategoryCluster>> cluster_files(const std::optional<std::vector<std::uint32_t>>& ids);
// Grouping and sub-clusters of classified files (the run after loading and classifying).
std::vector<CategoryCluster> build_clusters(const records::CategoriesConfig& config,
                                            const std::vector<ClassifiedFile>& classified);

std::string clusters_json(const std::vector<CategoryCluster>& clusters);

}  // namespace tessaro_lib::clustering::pipeline
