/*
 * Turns a text, a file name and a file time into a short ranked list of tag suggestions, and
 * answers three smaller commands on keywords, standard names and clusters. generate_tags collects
 * candidates from its sources, sends them together through the shared matching passes, then
 * scores, merges and picks. That order matters: names settle before duplicates are merged, and
 * confidence needs the matching result. The command bodies decode arguments and shape JSON around
 * this and the scanner and clustering modules, and bind_tag_commands ties them to their front-end
 * names.
 */
#include "commands/tag_cmds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "clustering/pipeline.h"
#include "commands/dispatch.h"
#include "scanner/query/files.h"
#include "scanner/tokenizer/vocabulary.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "tag_generator/tag_generator.h"

namespace tessaro_lib::commands::tag_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::tag_cmds";
using support::Result;
using json = nlohmann::ordered_json;
namespace tg = tag_generator;

// One suggestion while it is built; `tag` carries the name, category and similarity the
// shared matching passes read and write.
struct Candidate {
  records::TagCandidate tag;
  // Strength of the find itself: the word's weight, a flat 0.5 for a file name piece, 0 for a
  // calendar tag.
  float relevance = 0;
  float source_weight = 0;
  // Stays 0 until step 7. A file name piece with relevance 0.5, source weight 0.8 and similarity 0
  // gets 0.4 * 0.5 + 0.1 * 0.8 = 0.28, or 0.48 once it counts as matched.
  float confidence = 0;
  tg::SuggestionSource source = tg::SuggestionSource::Rule;
};

const std::unordered_map<std::string, records::TagCategoryKind>& vocabulary_kinds() {
  // Built on the first call and kept for the process, because generate_tags hands its address to
  // the matching context. Group 0 is a type, 1 a time, and other groups count as topics.
  static const auto kinds = [] {
    std::unordered_map<std::string, records::TagCategoryKind> m;
    for (const auto& [name, group] : scanner::tokenizer::document_keyword_vocabulary().keyword_group)
      m.emplace(name, group == 0   ? records::TagCategoryKind::Type
                      : group == 1 ? records::TagCategoryKind::Time
                                   : records::TagCategoryKind::Topic);
    return m;
  }();
  return kinds;
}

// The file name's stem cut at separators and brackets; pieces of 2 to 10 bytes.
std::vector<std::string> name_pieces(std::string_view filename) {
  // Only the last dot ends the stem, so "a.b.pdf" gives "a.b", and a name that starts with its
  // only dot has an empty stem and yields no pieces.
  const std::size_t dot = filename.rfind('.');
  std::vector<std::string> pieces{std::string(dot == std::string_view::npos ? filename : filename.substr(0, dot))};
  // Each separator cuts the pieces left by the one before: "report_2024-final" becomes "report"
  // and "2024-final", then "report", "2024" and "final".
  for (std::string_view sep : {"_", "-", " ", "\u3000", "\uFF08", ")", "(", "\uFF09", "\u3010", "\u3011"}) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      std::size_t start = 0;
      for (std::size_t at; (at = p.find(sep, start)) != std::string::npos; start = at + sep.size())
        next.push_back(p.substr(start, at - start));
      next.push_back(p.substr(start));
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::string t(support::text::trim(p));
    // The size is in bytes: a Chinese character takes three in UTF-8, so one to three of them fit.
    // The lower bound also drops the empty pieces between adjacent separators.
    if (t.size() >= 2 && t.size() <= 10) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<records::GeneratedTag> generate_tags(std::string_view text, std::string_view filename,
                                                 const std::optional<std::string>& file_time) {
  const tg::KeywordTable& table = tg::keyword_table();
  std::vector<Candidate> cands;
  std::unordered_set<std::string> seen;
  // The first source to offer a name wins, so a vocabulary word keeps its own weight when the file
  // name repeats it. The set takes a copy of the name before it is moved into the candidate.
  auto add = [&](std::string name, std::optional<std::string> category, float relevance, float similarity,
                 float source_weight, bool standard, tg::SuggestionSource source) {
    if (!seen.insert(name).second) return;
    Candidate c;
    c.tag = records::TagCandidate{std::move(name), std::move(category), similarity, standard};
    c.relevance = relevance;
    c.source_weight = source_weight;
    c.source = source;
    cands.push_back(std::move(c));
  };
  // 1. Vocabulary words of the text, strongest 20.
  const auto scores = tg::score_keywords(table.extractor, text);
  std::vector<std::pair<std::string, float>> ranked(scores.begin(), scores.end());
  std::sort(ranked.begin(), ranked.end());  // a fixed start for equal weights
  // Being stable, this keeps the name order among equal weights, so the same 20 words survive the
  // cut for the same text.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 20) ranked.resize(20);
  for (auto& [term, weight] : ranked) add(term, std::nullopt, weight, 0, 0.1f, false, tg::SuggestionSource::Ai);
  // 2. Pieces of the file name.
  for (auto& piece : name_pieces(filename)) add(piece, std::nullopt, 0.5f, 0, 0.8f, false, tg::SuggestionSource::Rule);
  // 3. Calendar tags of the file time.
  if (file_time) {
    const auto year = tg::find_year(*file_time);
    const auto month = tg::find_month(*file_time);
    std::vector<std::string> times;
    if (year) times.push_back(std::to_string(*year) + "年");
    if (month) times.push_back(std::to_string(*month) + "月");
    // Integer division gives the quarter: month 5 is (5 - 1) / 3 + 1 = 2, so 2024 and 5 add
    // "2024Q2".
    if (year && month) times.push_back(std::to_string(*year) + "Q" + std::to_string((*month - 1) / 3 + 1));
    for (auto& t : times) add(t, std::string("time"), 0, 1.0f, 0.5f, true, tg::SuggestionSource::Rule);
  }
  // 4-6. Canonical names, standard names and categories.
  for (auto& c : cands) c.tag.name = tg::canonical_tag(c.tag.name);
  // The matching passes work on plain tags, so the tags are copied out here and copied back by
  // index below. Both passes must therefore keep the number and order of the elements.
  std::vector<records::TagCandidate> tags;
  tags.reserve(cands.size());
  for (const auto& c : cands) tags.push_back(c.tag);
  records::TagMatchContext ctx;
  // The context holds plain pointers and a lambda that captures by reference; it must not outlive
  // this call.
  ctx.known_tags = &table.vectors;
  ctx.vocabulary = &scanner::tokenizer::document_keyword_vocabulary().all_keywords;
  ctx.vocabulary_categories = &vocabulary_kinds();
  ctx.score_keywords = [&](std::string_view name) { return tg::score_keywords(table.extractor, name); };
  records::match_known_tags(tags, ctx);
  records::assign_categories(tags, ctx);
  for (std::size_t i = 0; i < cands.size(); ++i) cands[i].tag = tags[i];
  // 7. Confidence.
  for (auto& c : cands)
    c.confidence = (0.3f * c.tag.similarity + 0.4f * c.relevance) + (c.tag.matched ? 0.2f : 0.0f) + 0.1f * c.source_weight;
  // 8. One candidate per name, the most confident.
  std::vector<Candidate> merged;
  // Needed although add() already refused duplicates: two different spellings can share one
  // canonical or matched name by now. Maps a name to its position in merged.
  std::unordered_map<std::string, std::size_t> at;
  for (auto& c : cands) {
    auto it = at.find(c.tag.name);
    if (it == at.end()) {
      // The name is stored before the candidate is moved from on the next line.
      at.emplace(c.tag.name, merged.size());
      merged.push_back(std::move(c));
    } else if (c.confidence > merged[it->second].confidence) {
      // Replacing in place keeps the stored position valid. On equal confidence the earlier
      // candidate stays.
      merged[it->second] = std::move(c);
    }
  }
  // 9-10. The best type, the best time and up to six others, most confident first.
  std::vector<const Candidate*> types, times, others;
  // The groups hold pointers into merged, which must not grow or be reordered from here on. A tag
  // without a category falls into others.
  for (const auto& c : merged) {
    const std::string cat = c.tag.category.value_or("");
    (cat == "type" ? types : cat == "time" ? times : others).push_back(&c);
  }
  auto by_confidence = [](const Candidate* a, const Candidate* b) { return a->confidence > b->confidence; };
  for (auto* group : {&types, &times, &others}) std::stable_sort(group->begin(), group->end(), by_confidence);
  std::vector<const Candidate*> chosen;
  if (!types.empty()) chosen.push_back(types.front());
  if (!times.empty()) chosen.push_back(times.front());
  // Six others is the limit even when no type or time was found, so eight tags need one of each.
  for (std::size_t i = 0; i < others.size() && i < 6 && chosen.size() < 8; ++i) chosen.push_back(others[i]);
  // The type and time picks were put in first only to secure their place; the result is ordered by
  // confidence alone.
  std::stable_sort(chosen.begin(), chosen.end(), by_confidence);
  std::vector<tg::ChosenTag> out;
  for (const auto* c : chosen) out.push_back(tg::ChosenTag{c->tag.name, c->tag.category, c->confidence, c->source});
  return tg::suggestion_entries(out, 0);
}

namespace {

Result<json> generate_tags_cmd(Call& c) {
  const std::string filename = c.get_string("filename");
  VX_INFO(kTarget, "[TAG] generate_tags called for: {}", filename);
  // Without a fileTime the optional stays empty and no calendar tags are made.
  std::optional<std::string> file_time = c.has("fileTime") ? std::optional(c.get_string("fileTime")) : std::nullopt;
  json out = json::array();
  // Each tag goes through its record writer and is parsed back, so the record's own spec decides
  // the JSON keys.
  for (const auto& t : generate_tags(c.get_string("text"), filename, file_time))
    out.push_back(json::parse(support::json::write(t)));
  return out;
}

Result<json> get_file_keywords(Call& c) {
  VX_TRY_ASSIGN(auto terms, scanner::query::file_keywords(static_cast<std::uint32_t>(c.get_uint("fileId"))));
  json out = json::array();
  // The term's kind goes out under the key "source".
  for (const auto& t : terms) out.push_back({{"token", t.term}, {"source", t.kind}});
  return out;
}

Result<json> get_standard_tags_info(Call&) {
  const auto& v = scanner::tokenizer::document_keyword_vocabulary();
  // The sets have no fixed order; sorting makes the answer the same on each call.
  auto names = [](const std::unordered_set<std::string>& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  return json{{"type", names(v.doc_types)}, {"time", names(v.periods)}, {"topic", names(v.topics)}};
}

Result<json> cluster_files(Call& c) {
  // No fileIds and an empty fileIds list stay distinct for the pipeline: the first leaves the
  // optional unset.
  std::optional<std::vector<std::uint32_t>> ids;
  if (c.has("fileIds")) ids = c.arg("fileIds").get<std::vector<std::uint32_t>>();
  VX_TRY_ASSIGN(auto clusters, clustering::pipeline::cluster_files(ids));
  return json::parse(clustering::pipeline::clusters_json(clusters));
}

}  // namespace

// Stops at the first name that fails to bind and returns that error; names bound before it are not
// undone here.
support::Status bind_tag_commands() {
  VX_TRY(commands::bind_async("generate_tags", generate_tags_cmd));
  VX_TRY(commands::bind_async("get_file_keywords", get_file_keywords));
  VX_TRY(commands::bind_sync("get_standard_tags_info", get_standard_tags_info));
  VX_TRY(commands::bind_async("cluster_files", cluster_files));
  return {};
}

}  // namespace tessaro_lib::commands::tag_cmds
