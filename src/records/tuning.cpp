/*
 * Describes three configuration structs to the JSON layer, so that one table per struct ties key
 * names to members and default values. Each json_record overload builds its spec on the first call
 * and hands out the same object afterwards. The defaults are read from a value-initialized
 * instance of the struct, which leaves the member initializers in the header as their only source.
 */
#include "records/tuning.h"

namespace tessaro_lib::records {

// Overloads differ only in the pointer type, so the argument selects a spec and is never
// dereferenced.
const json::RecordSpec<NameSearchConfig>& json_record(const NameSearchConfig*) {
  using R = NameSearchConfig;
  // Must stand before the spec, whose builder reads its defaults from here.
  static const R d{};
  // A function-local static is built once, even when several threads make the first call together.
  // A new member needs its own opt line here, or the spec does not know it.
  static const auto spec = json::record<R>("NameSearchConfig")
                               .opt("common_ext_weight_decay", &R::common_ext_weight_decay, d.common_ext_weight_decay)
                               .opt("name_only_path_decay", &R::name_only_path_decay, d.name_only_path_decay)
                               .opt("name_only_path_bonus", &R::name_only_path_bonus, d.name_only_path_bonus)
                               .opt("name_only_path_overlapped_weight", &R::name_only_path_overlapped_weight,
                                    d.name_only_path_overlapped_weight)
                               .opt("name_only_path_score_multiplier", &R::name_only_path_score_multiplier,
                                    d.name_only_path_score_multiplier)
                               .build();
  return spec;
}

// The string is the key in the configuration and is not derived from the member, so renaming a
// member leaves stored configurations readable, while changing the string does not.
const json::RecordSpec<ContentRelatedConfig>& json_record(const ContentRelatedConfig*) {
  using R = ContentRelatedConfig;
  static const R d{};
  static const auto spec = json::record<R>("ContentRelatedConfig")
                               .opt("min_matched_words", &R::min_matched_words, d.min_matched_words)
                               .opt("min_total_score", &R::min_total_score, d.min_total_score)
                               .opt("top_keywords", &R::top_keywords, d.top_keywords)
                               .opt("idf_candidates", &R::idf_candidates, d.idf_candidates)
                               .opt("max_doc_freq_ratio", &R::max_doc_freq_ratio, d.max_doc_freq_ratio)
                               .opt("entity_bonus", &R::entity_bonus, d.entity_bonus)
                               .opt("equivalent_doc_terms", &R::equivalent_doc_terms, d.equivalent_doc_terms)
                               .build();
  return spec;
}

const json::RecordSpec<KnowledgeConfig>& json_record(const KnowledgeConfig*) {
  using R = KnowledgeConfig;
  static const R d{};
  static const auto spec =
      json::record<R>("KnowledgeConfig")
          .opt("time_cluster_threshold_days", &R::time_cluster_threshold_days, d.time_cluster_threshold_days)
          .opt("ui_enabled", &R::ui_enabled, d.ui_enabled)
          .opt("auto_mining_enabled", &R::auto_mining_enabled, d.auto_mining_enabled)
          .opt("auto_reindex_enabled", &R::auto_reindex_enabled, d.auto_reindex_enabled)
          .opt("search_dictionary_integration_enabled", &R::search_dictionary_integration_enabled,
               d.search_dictionary_integration_enabled)
          .build();
  return spec;
}

}  // namespace tessaro_lib::records
