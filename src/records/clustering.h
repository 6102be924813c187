// Keyword clustering configuration, read from the built-in "cluster_categories.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct CategoryDef {
  std::string name;
  std::vector<std::string> strong;
  std::vector<std::string> aux;
  std::vector<std::string> negative;
};
const json::RecordSpec<CategoryDef>& json_record(const CategoryDef*);

struct SourceWeights {
  float filename = 1.0f;
  float parent_dir = 1.5f;
  float grandparent_dir = 1.2f;
};
const json::RecordSpec<SourceWeights>& json_record(const SourceWeights*);

// These initialisers are also the values used for keys left out of the JSON.
struct SubClusterConfig {
  std::uint64_t min_files = 2;
  float max_token_df_ratio = 0.5f;
  std::uint64_t max_top_tokens = 3;
};
const json::RecordSpec<SubClusterConfig>& json_record(const SubClusterConfig*);

struct CategoriesConfig {
  std::vector<CategoryDef> categories;
  // Must equal the literal fallback in the CategoriesConfig spec, or a default-built object and
  // one read without the key would differ.
  float threshold = 0.3f;
  SourceWeights source_weights;
  SubClusterConfig sub_cluster;
};
const json::RecordSpec<CategoriesConfig>& json_record(const CategoriesConfig*);

// Returns a view, not an owned string, so the text behind it must outlive any use of the result.
std::string_view builtin_cluster_categories_json();
support::Result<CategoriesConfig> read_categories_config(std::string_view text);
// The built-in document, read anew (as the clustering does for each grouping).
support::Result<CategoriesConfig> load_builtin_categories_config();

}  // namespace tessaro_lib::records
