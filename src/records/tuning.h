// Tuning records of the configuration: name-search weights, related-content thresholds and the
// knowledge switches. Every field has a default; absent keys keep it.
#pragma once

#include <cstdint>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct NameSearchConfig {
  float common_ext_weight_decay = 0.15f;
  float name_only_path_decay = 0.6f;
  float name_only_path_bonus = 8.0f;
  float name_only_path_overlapped_weight = 0.6f;
  float name_only_path_score_multiplier = 0.6f;
  // Compares member by member with exact float equality: 0.6f equals 0.6f, but a value that went
  // through rounding may differ, and a NaN makes a record unequal even to itself.
  bool operator==(const NameSearchConfig&) const = default;
};
// Built from the initializers above, so changing a default there changes what an absent key
// yields.
const json::RecordSpec<NameSearchConfig>& json_record(const NameSearchConfig*);

struct ContentRelatedConfig {
  std::uint64_t min_matched_words = 2;
  float min_total_score = 3.0f;
  std::uint64_t top_keywords = 100;
  std::uint64_t idf_candidates = 500;
  float max_doc_freq_ratio = 0.02f;
  float entity_bonus = 3.0f;
  float equivalent_doc_terms = 1500.0f;
  bool operator==(const ContentRelatedConfig&) const = default;
};
const json::RecordSpec<ContentRelatedConfig>& json_record(const ContentRelatedConfig*);

// All four switches start as false, so a configuration without these keys leaves them off and uses
// a threshold of 7 days.
struct KnowledgeConfig {
  std::uint32_t time_cluster_threshold_days = 7;
  bool ui_enabled = false;
  bool auto_mining_enabled = false;
  bool auto_reindex_enabled = false;
  bool search_dictionary_integration_enabled = false;
  bool operator==(const KnowledgeConfig&) const = default;
};
const json::RecordSpec<KnowledgeConfig>& json_record(const KnowledgeConfig*);

}  // namespace tessaro_lib::records
