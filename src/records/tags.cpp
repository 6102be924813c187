#include "records/tags.h"

#include <cmath>

namespace tessaro_lib::records {

const json::RecordSpec<GeneratedTag>& json_record(const GeneratedTag*) {
  using R = GeneratedTag;
  static const auto spec = json::record<R>("GeneratedTag")
                               .req("tag", &R::tag)
                               .req("tag_type", &R::tag_type)
                               .req("source", &R::source)
                               .req("confidence", &R::confidence)
                               .req("level", &R::level)
                               .build();
  return spec;
}

const json::RecordSpec<SmartFolderSummary>& json_record(const SmartFolderSummary*) {
  using R = SmartFolderSummary;
  static const auto spec = json::record<R>("SmartFolderSummary")
                               .req("id", &R::id)
                               .req("name", &R::name)
                               .req("file_count", &R::file_count)
                               .req("last_used_at", &R::last_used_at)
                               .build();
  return spec;
}

const json::RecordSpec<SmartFolderFile>& json_record(const SmartFolderFile*) {
  using R = SmartFolderFile;
  static const auto spec = json::record<R>("SmartFolderFile")
                               .req("id", &R::id)
                               .req("path", &R::path)
                               .req("directory_path", &R::directory_path)
                               .req("filename", &R::filename)
                               .req("extension", &R::extension)
                               .req("size", &R::size)
                               .req("created_at", &R::created_at)
                               .req("modified_at", &R::modified_at)
                               .req("icon_type", &R::icon_type)
                               .req("is_managed", &R::is_managed)
                               .req("is_accessible", &R::is_accessible)
                               .req("added_at", &R::added_at)
                               .build();
  return spec;
}

const json::RecordSpec<DirectoryFileCount>& json_record(const DirectoryFileCount*) {
  using R = DirectoryFileCount;
  static const auto spec =
      json::record<R>("DirectoryFileCount").req("path", &R::path).req("count", &R::count).build();
  return spec;
}

std::string_view category_text(TagCategoryKind k) {
  switch (k) {
    case TagCategoryKind::Type: return "type";
    case TagCategoryKind::Time: return "time";
    case TagCategoryKind::Topic: return "topic";
  }
  return "topic";
}

float cosine_similarity(const TermWeights& a, const TermWeights& b) {
  if (a.empty() || b.empty()) return 0.0f;
  float dot = 0, na = 0, nb = 0;
  for (const auto& [term, w] : a) {
    na += w * w;
    auto it = b.find(term);
    if (it != b.end()) dot += w * it->second;
  }
  for (const auto& [term, w] : b) nb += w * w;
  if (na == 0 || nb == 0) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

void match_known_tags(std::vector<TagCandidate>& candidates, const TagMatchContext& ctx) {
  for (TagCandidate& c : candidates) {
    if (ctx.vocabulary && ctx.vocabulary->count(c.name)) {
      c.matched = true;
      c.similarity = 1.0f;
      continue;
    }
    if (!ctx.known_tags || ctx.known_tags->empty() || !ctx.score_keywords) continue;
    const TermWeights mine = ctx.score_keywords(c.name);
    const KnownTag* best = nullptr;
    float best_sim = 0;
    for (const KnownTag& k : *ctx.known_tags) {
      float s = cosine_similarity(mine, k.terms);
      if (s > best_sim) {
        best_sim = s;
        best = &k;
      }
    }
    if (!best) continue;
    c.similarity = best_sim;
    if (best_sim >= ctx.threshold) {
      c.name = best->name;
      c.matched = true;
    }
  }
}

void assign_categories(std::vector<TagCandidate>& candidates, const TagMatchContext& ctx) {
  for (TagCandidate& c : candidates) {
    if (c.category) continue;
    TagCategoryKind kind = TagCategoryKind::Topic;
    if (ctx.vocabulary_categories) {
      auto it = ctx.vocabulary_categories->find(c.name);
      if (it != ctx.vocabulary_categories->end()) kind = it->second;
    }
    c.category = std::string(category_text(kind));
  }
}

}  // namespace tessaro_lib::records
