#include "commands/code_cmds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "config/config.h"
#include "database/database.h"
#include "fts_engine/engine.h"
#include "fts_engine/related.h"
#include "fts_queue/fts_queue.h"
#include "scanner/indexer/daemon.h"
#include "scanner/indexer/documents.h"
#include "scanner/indexer/search.h"
#include "scanner/query/files.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::commands::code_cmds {

namespace {

namespace sql = support::sqlite;
namespace fs = std::filesystem;
using support::Result;
constexpr const char* kTarget = "tessaro_lib::commands::code_cmds";
constexpr const char* kSameDirReason = "同期修改 · 同目录";

std::string lower(std::string_view s) { return support::text::to_lower(s); }

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A piece worth searching for: two characters or more, not only digits, not a stop word.
std::optional<std::string> usable_word(std::string_view piece) {
  std::string w = lower(support::text::trim(piece));
  if (support::text::char_count(w) < 2 || all_ascii_digits(w) || scanner::tokenizer::is_stop_word(w)) return std::nullopt;
  return w;
}

std::size_t piece_count(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\\')) + 1; }

struct Pair {
  std::int64_t id = 0;
  std::string reason;
  float freshness = 1.0f;
};

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

}  // namespace

bool is_chat_junk_dir(std::string_view path) {
  // The rules read Windows separators; a Linux path is read the same way.
  std::string p = lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  if (has("wechat files") && has("filestorage")) return true;
  if (has("wxwork") && (has("\\cache") || has("\\temp") || has("\\file"))) return true;
  if (has("dingtalk") || has("dingding")) {
    const auto at = p.find("dingtalk");
    const std::size_t before = at == std::string::npos ? 0 : piece_count(std::string_view(p).substr(0, at));
    if (piece_count(p) > before + 2) return true;
  }
  if (const auto at = p.find("tencent files"); at != std::string::npos)
    if (piece_count(p) > piece_count(std::string_view(p).substr(0, at)) + 1) return true;
  return false;
}

std::vector<std::string> extract_content_keywords(const fts_engine::FtsEngineHandle* engine, std::uint32_t file_id) {
  if (!engine || !engine->ready()) return {};
  const auto text = scanner::indexer::read_stored_content(*engine, file_id);
  if (!text || text->empty()) return {};
  const auto pieces = scanner::tokenizer::cut_precise(*text);
  const auto cfg = config::current_config().content_related;
  const auto seg = scanner::tokenizer::current_segmenter();  // the extra words of this snapshot
  std::unordered_map<std::string, float> weights;
  // Each word once, in order of first appearance (for a stable listing): its text and its total,
  // in the map, whose entries stay where they are.
  std::vector<std::pair<const std::string*, const float*>> order;
  std::unordered_set<std::string> entity_hits;
  // A piece as cut, seen before: its word's entry and the weight each of its occurrences adds
  // (none when it is no word). A large text repeats its words: lowering and weighing each
  // occurrence again was most of the time for a text of megabytes.
  struct Seen {
    float* total = nullptr;
    float weight = 0.0f;
  };
  std::unordered_map<std::string_view, Seen> seen;
  for (auto piece : pieces) {
    auto [at, first] = seen.try_emplace(piece);
    if (first) {
      auto w = usable_word(piece);
      if (!w) continue;
      float weight = static_cast<float>(std::log(static_cast<double>(support::text::char_count(*w))) + 1.0);
      if (seg->custom_words.count(*w)) {
        weight += cfg.entity_bonus;
        entity_hits.insert(*w);
      }
      auto [it, fresh] = weights.try_emplace(*w, 0.0f);
      if (fresh) order.emplace_back(&it->first, &it->second);
      at->second = Seen{&it->second, weight};
    }
    if (at->second.total) *at->second.total += at->second.weight;
  }
  // The word list by weight, highest first, equal weights in order of first appearance: sorted as
  // places in `order`, so that the hundreds of thousands of words of a dictionary are not copied
  // and moved as strings.
  std::vector<std::uint32_t> by_weight(order.size());
  std::iota(by_weight.begin(), by_weight.end(), 0u);
  std::stable_sort(by_weight.begin(), by_weight.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return *order[a].second > *order[b].second; });
  std::vector<std::pair<std::string, float>> candidates;
  for (std::size_t i = 0; i < std::min<std::uint64_t>(cfg.idf_candidates, by_weight.size()); ++i)
    candidates.emplace_back(*order[by_weight[i]].first, *order[by_weight[i]].second);

  std::vector<std::string> cand_words;
  for (const auto& c : candidates) cand_words.push_back(c.first);
  const auto stats = fts_engine::content_term_stats(*engine, cand_words);
  const double equivalent = std::max(10.0, static_cast<double>(stats.total_tokens) / cfg.equivalent_doc_terms);
  const double product = static_cast<double>(cfg.max_doc_freq_ratio) * equivalent;
  std::uint64_t threshold = !(product > 0) ? 0
                            : product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(product);
  if (threshold < 6) threshold = 5;
  std::vector<std::string> killed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t df = stats.doc_freq[i];
    auto& weight = candidates[i].second;
    if (df == 0) {
      weight = 0;
    } else if (df > threshold) {
      killed.push_back(fmt::format("{}(df={})", candidates[i].first, df));
      weight = 0;
    } else {
      weight = static_cast<float>(weight * (std::log((static_cast<double>(stats.num_docs) + 1.0) /
                                                     (static_cast<double>(df) + 1.0)) + 1.0));
    }
  }
  VX_DEBUG(kTarget, "[RELATED] --- KILLED by max_doc_freq_ratio (> {} docs) --- {} words: {}", threshold, killed.size(),
           fmt::join(killed, ", "));
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  const std::size_t limit = cfg.top_keywords;
  const std::size_t k = static_cast<std::size_t>(static_cast<double>(cfg.top_keywords) * 0.8);
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto take = [&](const std::string& w) {
    if (out.size() < limit && taken.insert(w).second) out.push_back(w);
  };
  for (std::size_t i = 0; i < std::min(k, candidates.size()); ++i) take(candidates[i].first);
  if (!entity_hits.empty())
    for (const std::uint32_t i : by_weight)
      if (entity_hits.count(*order[i].first)) take(*order[i].first);
  for (std::size_t i = k; i < candidates.size(); ++i) take(candidates[i].first);
  return out;
}

std::vector<std::string> name_keywords(std::string_view path, std::string_view name,
                                       const std::vector<std::string>& content_words) {
  // The pieces point into the text: it has to outlive them.
  const std::string text = fmt::format("{} {}", path, name);
  std::vector<std::string> out;
  for (auto piece : scanner::tokenizer::cut_precise(text)) {
    auto w = usable_word(piece);
    if (w && std::find(out.begin(), out.end(), *w) == out.end()) out.push_back(*w);
  }
  for (const auto& k : content_words)
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  return out;
}

namespace {

Result<std::vector<Pair>> same_dir_pairs(sql::Connection& conn, std::int64_t file_id, const std::string& path) {
  std::vector<Pair> pairs;
  const std::string folder = parent_of(path);
  if (is_chat_junk_dir(folder)) {
    VX_DEBUG(kTarget, "[RELATED] Skipping same_dir for chat junk: {}", folder);
    return support::err("CHAT_JUNK_DIR");
  }
  if (folder.empty()) return pairs;
  // Every path whose parent is the folder (case kept) starts with "folder/": the rows between that
  // text and "folder0" ('/' + 1), read through the unique index on `path` rather than every row.
  // The folder is matched literally; the answer keeps the order of ids.
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, path FROM files WHERE status = 'active' AND path >= ?1 AND path < ?2 "
                                      "AND id != ?3 ORDER BY id"));
  VX_TRY(st.bind_all({folder + "/", folder + "0", file_id}));
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;
    auto r = sql::read_columns<std::int64_t, std::string>(st);
    if (!r.ok()) continue;
    // Only the folder itself: paths keep their case here.
    if (parent_of(std::get<1>(*r)) == folder) pairs.push_back(Pair{std::get<0>(*r), kSameDirReason, 1.0f});
  }
  return pairs;
}

Result<std::vector<Pair>> content_pairs(const fts_engine::FtsEngineHandle* engine, std::int64_t file_id,
                                        const std::string& path, const std::string& name) {
  static const std::set<std::string> kMedia = {"jpg", "png", "gif", "bmp", "mp4", "avi", "mkv", "mov", "wmv", "jpeg", "webp", "pdf_thumb"};
  const std::string fname = fs::path(path).filename().string();
  const auto dot = fname.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower(fname.substr(dot + 1));
  const bool media = kMedia.count(ext) > 0;
  std::vector<std::string> keywords;
  if (!media) keywords = extract_content_keywords(engine, static_cast<std::uint32_t>(file_id));
  if (keywords.size() <= 2) {
    VX_DEBUG(kTarget,
             "[RELATED] File {} is media ({}) or has very short content (extracted {} words). Falling back to "
             "filename/path extraction.",
             file_id, media, keywords.size());
    keywords = name_keywords(path, name, keywords);
  }
  std::vector<Pair> pairs;
  if (keywords.empty()) {
    VX_DEBUG(kTarget, "[RELATED] No keywords or content found for file_id={}", file_id);
    return pairs;
  }
  VX_DEBUG(kTarget, "[RELATED] Extracted Top {} Keywords for file_id {}: {}", keywords.size(), file_id,
           fmt::join(keywords, ", "));
  // The walk stops at ten pairs, mostly within the first hits: the search works out the matched
  // words of the first few only, and runs again for all of them when the walk gets past those.
  const std::string query = fmt::format("{}", fmt::join(keywords, " "));
  // The keywords often match most of the library: the collection is spread over the engine's
  // search threads like the main search's (the hits do not depend on the spread).
  auto search = [&](std::size_t probe_first) {
    return scanner::indexer::search_engine_index(
        engine, query, std::nullopt,
        scanner::indexer::SearchIntent::recommendation(scanner::indexer::QueryMode::Or, probe_first));
  };
  const auto cfg = config::current_config().content_related;
  auto walk = [&](const std::vector<scanner::indexer::SearchHit>& hits) -> std::optional<std::vector<Pair>> {
    // Paths are loaded a slice at a time as the walk reaches them (a slice that cannot be loaded
    // counts as no paths).
    constexpr std::size_t kPathSlice = 64;
    std::map<std::uint32_t, std::pair<std::string, std::string>> names;
    std::size_t loaded = 0;
    std::vector<Pair> out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& h = hits[i];
      if (i == loaded) {
        std::vector<std::uint32_t> ids;
        for (; loaded < hits.size() && ids.size() < kPathSlice; ++loaded) ids.push_back(hits[loaded].file_id);
        auto slice = database::get_active_files_by_ids(ids);
        if (slice.ok()) names.merge(*slice);
      }
      if (static_cast<std::int64_t>(h.file_id) == file_id) continue;
      if (auto it = names.find(h.file_id); it != names.end() && is_chat_junk_dir(it->second.second)) continue;
      if (!h.probed) return std::nullopt;
      std::set<std::string> matched;
      for (const auto& m : h.matched) matched.insert(m.first);
      if (matched.size() < cfg.min_matched_words && h.score < cfg.min_total_score) continue;
      std::vector<std::string> first(matched.begin(), matched.end());
      if (first.size() > 3) first.resize(3);
      out.push_back(Pair{h.file_id,
                         first.empty() ? "内容高度相关" : "共同关键词: " + fmt::format("{}", fmt::join(first, ", ")),
                         h.recency});
      if (out.size() == 10) break;
    }
    return out;
  };
  constexpr std::size_t kFirstProbed = 32;
  VX_TRY_ASSIGN(auto hits, search(kFirstProbed));
  auto walked = walk(hits);
  if (!walked) {
    VX_TRY_ASSIGN(hits, search(0));
    walked = walk(hits);
  }
  pairs = std::move(*walked);
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.freshness > b.freshness; });
  return pairs;
}

Result<Answer> get_related_files(Call& c) {
  const std::int64_t file_id = c.get_int("fileId");
  const std::string mode = c.get_string("mode");
  VX_DEBUG(kTarget, "[RELATED_START] get_related_files called: file_id={}, mode={}", file_id, mode);
  auto engine = c.service<fts_engine::FtsEngineHandle>();
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto st, conn->prepare("SELECT path, filename FROM files WHERE id = ?1 AND status = 'active'"));
  VX_TRY(st.bind_all({file_id}));
  auto row = st.step();
  if (!row.ok() || !*row) return support::err("File not found");
  const std::string path = st.get_text(0).ok() ? *st.get_text(0) : "";
  const std::string name = st.get_text(1).ok() ? *st.get_text(1) : "";
  st.reset();
  std::vector<Pair> pairs;
  if (mode == "same_dir") {
    VX_TRY_ASSIGN(pairs, same_dir_pairs(conn.get(), file_id, path));
  } else if (mode == "content_related") {
    VX_TRY_ASSIGN(pairs, content_pairs(engine.ok() ? engine->get() : nullptr, file_id, path, name));
  }
  Answer out = Answer::array();
  if (pairs.empty()) {
    VX_DEBUG(kTarget, "[RELATED] mode={} returned empty related_results for file_id={}", mode, file_id);
    return out;
  }
  std::vector<std::int64_t> ids;
  for (const auto& p : pairs) ids.push_back(p.id);
  VX_TRY_ASSIGN(auto files, scanner::query::get_files_by_ids(conn.get(), ids, std::nullopt, false));
  std::unordered_map<std::int64_t, const scanner::query::FileInfo*> by_id;
  for (const auto& f : files) by_id[f.id] = &f;
  for (const auto& p : pairs) {
    auto it = by_id.find(p.id);
    if (it == by_id.end()) continue;  // no longer active
    Answer r = Answer::object();
    r["file"] = Answer::parse(scanner::query::file_info_json(*it->second));
    r["reason"] = p.reason;
    r["reason_icon"] = mode == "same_dir" ? "\u23f1\ufe0f" : "\U0001f9e0";
    out.push_back(std::move(r));
  }
  return out;
}

Result<Answer> reanalyze_file(Call& c) {
  const std::int64_t file_id = c.get_int("fileId");
  VX_INFO("tessaro_lib::commands::file_cmds", "[ANALYZE] 重新分析文件: file_id={}", file_id);
  auto runtime = c.service<scanner::indexer::FtsRuntime>();
  VX_TRY(fts_queue::reanalyze_file(file_id, [runtime] {
    if (runtime.ok()) (*runtime)->notify_fts_work();
  }));
  VX_INFO("tessaro_lib::commands::file_cmds", "[ANALYZE] 文件重新分析已原子排入 FTS task: file_id={}", file_id);
  return Answer(nullptr);
}

}  // namespace

support::Status bind_related_commands() {
  VX_TRY(commands::bind_async("get_related_files", get_related_files));
  VX_TRY(commands::bind_async("reanalyze_file", reanalyze_file));
  return {};
}

}  // namespace tessaro_lib::commands::code_cmds
