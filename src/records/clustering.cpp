/*
 * Describes the keyword clustering settings to the JSON layer and reads them from text. Each
 * json_record overload builds its spec on the first call and then hands out the same static
 * object; its pointer argument has no name and is never read, so its type alone picks the
 * overload. read_categories_config does the parsing, and load_builtin_categories_config feeds it
 * the built-in text, so both report failure through the same kind of Result.
 */
#include "records/clustering.h"

namespace tessaro_lib::records {

// name is the one required member; a category may leave out any of its three word lists.
const json::RecordSpec<CategoryDef>& json_record(const CategoryDef*) {
  using R = CategoryDef;
  static const auto spec = json::record<R>("CategoryDef")
                               .req("name", &R::name)
                               .opt("strong", &R::strong)
                               .opt("aux", &R::aux)
                               .opt("negative", &R::negative)
                               .build();
  return spec;
}

const json::RecordSpec<SourceWeights>& json_record(const SourceWeights*) {
  using R = SourceWeights;
  // A default-built object supplies the fallbacks, so the member initialisers in the header are
  // the one place to change a weight.
  static const R d{};
  static const auto spec = json::record<R>("SourceWeights")
                               .opt("filename", &R::filename, d.filename)
                               .opt("parent_dir", &R::parent_dir, d.parent_dir)
                               .opt("grandparent_dir", &R::grandparent_dir, d.grandparent_dir)
                               .build();
  return spec;
}

const json::RecordSpec<SubClusterConfig>& json_record(const SubClusterConfig*) {
  using R = SubClusterConfig;
  // The fallbacks come from the header here too: an empty object reads as min_files 2,
  // max_token_df_ratio 0.5 and max_top_tokens 3.
  static const R d{};
  static const auto spec = json::record<R>("SubClusterConfig")
                               .opt("min_files", &R::min_files, d.min_files)
                               .opt("max_token_df_ratio", &R::max_token_df_ratio, d.max_token_df_ratio)
                               .opt("max_top_tokens", &R::max_top_tokens, d.max_top_tokens)
                               .build();
  return spec;
}

const json::RecordSpec<CategoriesConfig>& json_record(const CategoriesConfig*) {
  using R = CategoriesConfig;
  // The 0.3f fallback for threshold repeats the header's initialiser by hand, so the two must be
  // changed together.
  static const auto spec = json::record<R>("CategoriesConfig")
                               .req("categories", &R::categories)
                               .opt("threshold", &R::threshold, 0.3f)
                               .opt("source_weights", &R::source_weights)
                               .opt("sub_cluster", &R::sub_cluster)
                               .build();
  return spec;
}

support::Result<CategoriesConfig> read_categories_config(std::string_view text) {
  return json::read<CategoriesConfig>(text);
}

support::Result<CategoriesConfig> load_builtin_categories_config() {
  return read_categories_config(builtin_cluster_categories_json());
}

}  // namespace tessaro_lib::records
