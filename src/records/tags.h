// Tag suggestion, smart-folder and directory-count answers, and the two passes that map tag
// candidates onto known tags and give them categories.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct GeneratedTag {
  std::string tag;
  std::string tag_type;
  std::string source;
  float confidence = 0;  // non-finite is written as null
  std::string level;
};
// The pointer serves only to pick the overload by record type, and it has no name because nothing
// is read through it. The spec comes back by reference, so it has to outlive the call.
const json::RecordSpec<GeneratedTag>& json_record(const GeneratedTag*);

struct SmartFolderSummary {
  std::int64_t id = 0;
  std::string name;
  std::uint32_t file_count = 0;
  std::optional<std::string> last_used_at;
};
const json::RecordSpec<SmartFolderSummary>& json_record(const SmartFolderSummary*);

struct SmartFolderFile {
  std::int64_t id = 0;
  std::string path;
  std::string directory_path;
  std::string filename;
  std::string extension;
  std::int64_t size = 0;
  // Optional, so a time that is not known stays distinct from 0, which is itself a valid value.
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> modified_at;
  std::string icon_type;
  bool is_managed = false;
  bool is_accessible = false;
  std::string added_at;
};
const json::RecordSpec<SmartFolderFile>& json_record(const SmartFolderFile*);

struct DirectoryFileCount {
  std::string path;
  std::uint32_t count = 0;
};
const json::RecordSpec<DirectoryFileCount>& json_record(const DirectoryFileCount*);

// --- tag candidate passes --------------------------------------------------------------------

enum class TagCategoryKind { Type, Time, Topic };
std::string_view category_text(TagCategoryKind k);  // "type", "time", "topic"

// Starts with no category, similarity 0 and matched false. Both passes take a mutable vector and
// return nothing, so whatever they find has to show up in these fields.
struct TagCandidate {
  std::string name;
  std::optional<std::string> category;
  float similarity = 0;
  bool matched = false;
};

using TermWeights = std::unordered_map<std::string, float>;

struct KnownTag {
  std::string name;
  TermWeights terms;
};

// What the passes read of the tag generator's shared state.
struct TagMatchContext {
  // The three pointers are borrowed: the context neither copies nor frees what they point to, so
  // the owner must keep those containers alive and in place while a pass runs.
  const std::vector<KnownTag>* known_tags = nullptr;
  const std::unordered_set<std::string>* vocabulary = nullptr;
  const std::unordered_map<std::string, TagCategoryKind>* vocabulary_categories = nullptr;
  // Empty until it is set, and calling an empty std::function throws std::bad_function_call.
  std::function<TermWeights(std::string_view)> score_keywords;
  float threshold = 0.8f;
};

float cosine_similarity(const TermWeights& a, const TermWeights& b);
void match_known_tags(std::vector<TagCandidate>& candidates, const TagMatchContext& ctx);
void assign_categories(std::vector<TagCandidate>& candidates, const TagMatchContext& ctx);

}  // namespace tessaro_lib::records
