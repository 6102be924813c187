/*
 * Sorts files into keyword categories, then splits each category into groups of files that share
 * words. cluster_files drives the run: it loads the category configuration, reads the files
 * through load_files, weighs the keywords in compile, scores each file in classify_file and hands
 * the results to build_clusters; clusters_json turns the outcome into text. A category is passed
 * between these steps as its index in config.categories, so all of them must be given the same
 * configuration in the same order. The compiled categories are only read after compile returns,
 * which lets the parallel workers share them.
 */
#include "clustering/pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "database/database.h"
#include "ext_registry.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::clustering::pipeline {

namespace sql = support::sqlite;
namespace text = support::text;

namespace {

constexpr const char* kTarget = "tessaro_lib::clustering::pipeline";

// The three members are filled from one lower-cased word list, so each word in set or long_list
// has an entry in weights. match relies on this, because at() throws for a missing key.
struct KeywordKind {
  std::unordered_set<std::string> set;
  std::vector<std::string> long_list;  // more than two characters, in list order
  std::unordered_map<std::string, float> weights;
};

// Negative words carry no weights: a single hit rules the category out, whatever its score would
// have been.
struct Compiled {
  std::string name;
  KeywordKind strong, aux;
  std::unordered_set<std::string> negative_set;
  std::vector<std::string> negative_long;
};

std::vector<std::string> lowered(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(ext_registry::unicode_lower(w));
  return out;
}

// Words of one or two characters are left to exact matching, as such short pieces would turn up
// inside many unrelated tokens.
std::vector<std::string> long_ones(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words)
    if (text::char_count(w) > 2) out.push_back(w);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A token against one keyword kind: exactly, else by containment in either direction.
std::optional<float> match(const KeywordKind& kind, const std::string& token, std::size_t token_chars) {
  // An exact hit comes first, so containment in some other keyword cannot decide the weight of a
  // token that is itself a keyword.
  if (kind.set.count(token)) return kind.weights.at(token);
  if (token_chars < 2) return std::nullopt;
  // The first keyword in list order wins, not the heaviest one. Keywords here have at least three
  // characters, so a two-character token can neither contain one nor pass the second test. With
  // the keyword "report", both "reports" and "port" match.
  for (const auto& k : kind.long_list)
    if (contains(token, k) || (token_chars >= 3 && contains(k, token))) return kind.weights.at(k);
  return std::nullopt;
}

// The text after the last dot of a file name; none for a name without one or a dot file.
std::string lower_extension(std::string_view name) {
  // Only the last dot counts: "a.tar.GZ" gives "gz". ".env" gives nothing because its dot comes
  // first, and "name." gives an empty text.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::to_lower(ext);
}

std::string last_component(const std::filesystem::path& p) {
  return text::utf8_lossy(p.filename().string());
}

// "2024" and single characters are dropped, "v2" stays. Only ASCII digits count as digits here.
bool keep_term(const std::string& t) {
  if (text::char_count(t) < 2) return false;
  return !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

float source_weight(const records::SourceWeights& w, const std::string& source) {
  if (source == "filename") return w.filename;
  if (source == "parent_dir") return w.parent_dir;
  if (source == "grandparent_dir") return w.grandparent_dir;
  return 1.0f;
}


}  // namespace

struct CompiledCategories {
  std::vector<Compiled> list;
};

// Works in two passes, because a weight depends on how many categories use the keyword and that is
// known only after all of them are counted. Strong and auxiliary uses are counted apart.
std::shared_ptr<const CompiledCategories> compile(const records::CategoriesConfig& config) {
  auto out = std::make_shared<CompiledCategories>();
  const float n = static_cast<float>(config.categories.size());
  std::unordered_map<std::string, std::uint32_t> strong_df, aux_df;
  for (const auto& c : config.categories) {
    auto s = lowered(c.strong), a = lowered(c.aux);
    // The set makes a keyword repeated within one category count once; otherwise the count could
    // exceed the number of categories and the logarithm turn negative.
    for (const auto& k : std::unordered_set<std::string>(s.begin(), s.end())) ++strong_df[k];
    for (const auto& k : std::unordered_set<std::string>(a.begin(), a.end())) ++aux_df[k];
  }
  auto weight = [&](const std::unordered_map<std::string, std::uint32_t>& df, const std::string& k) {
    // Rare keywords weigh more. Among 10 categories, a keyword used by one gets ln(10) = 2.30, by
    // five ln(2) = 0.69, and by all ten ln(1) = 0, which is raised to 0.3 so that it still counts.
    return std::max(std::log(n / static_cast<float>(df.at(k))), 0.3f);
  };
  for (const auto& c : config.categories) {
    Compiled cc;
    cc.name = c.name;
    auto fill = [&](KeywordKind& kind, const std::vector<std::string>& words,
                    const std::unordered_map<std::string, std::uint32_t>& df) {
      auto low = lowered(words);
      kind.set = std::unordered_set<std::string>(low.begin(), low.end());
      kind.long_list = long_ones(low);
      for (const auto& k : low) kind.weights[k] = weight(df, k);
    };
    fill(cc.strong, c.strong, strong_df);
    fill(cc.aux, c.aux, aux_df);
    auto neg = lowered(c.negative);
    cc.negative_set = std::unordered_set<std::string>(neg.begin(), neg.end());
    cc.negative_long = long_ones(neg);
    // Categories without keywords are added too, since the position in this list must equal the
    // position in the configuration.
    out->list.push_back(std::move(cc));
  }
  return out;
}

// Category names are compared as literal text, so a category renamed in the configuration gets 0
// until the name here follows. The extension is expected without its dot.
float extension_bonus(std::string_view category, std::string_view ext) {
  auto in = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  const bool word = in({"doc", "wps", "docx"}), slides = in({"ppt", "dps", "pptx"}), sheet = in({"et", "xls", "csv", "xlsx"});
  if (category == "财务" || category == "报价/预算") return sheet ? 0.4f : 0.0f;
  if (category == "设计/UI") {
    if (in({"ai", "xd", "psd", "fig", "sketch"})) return 0.5f;
    return in({"jpg", "png", "gif", "bmp", "svg", "ico", "jpeg", "webp"}) ? 0.3f : 0.0f;
  }
  if (category == "技术文档") return in({"md", "markdown"}) ? 0.25f : 0.0f;
  if (category == "合同/协议" || category == "投标/标书") return word ? 0.3f : 0.0f;
  if (category == "汇报/总结") return word ? 0.3f : slides ? 0.4f : 0.0f;
  if (category == "制度/规范") return word ? 0.25f : 0.0f;
  if (category == "宣传/营销") return slides ? 0.3f : 0.0f;
  if (category == "方案/技术方案") return word ? 0.3f : slides ? 0.25f : 0.0f;
  if (category == "代码/开发") {
    if (in({"c", "h", "r", "rs", "py", "js", "ts", "go", "cs", "rb", "kt", "sh", "jsx", "tsx", "cpp", "hpp", "php", "lua",
            "ps1", "bat", "cmd", "java", "bash", "swift", "scala"}))
      return 0.5f;
    return in({"db", "yml", "xml", "ini", "cfg", "env", "sql", "json", "yaml", "toml", "conf", "sqlite"}) ? 0.3f : 0.0f;
  }
  return 0.0f;
}

std::vector<Feature> features_of(const ClusterInputFile& file) {
  std::vector<Feature> out;
  auto add = [&](std::vector<scanner::tokenizer::ExtractedTerm> terms, const char* source) {
    for (auto& t : terms)
      if (keep_term(t.term)) out.push_back(Feature{std::move(t.term), source});
  };
  const std::filesystem::path p(file.path);
  const std::filesystem::path parent = p.parent_path();
  auto folder = [](const std::filesystem::path& dir) -> std::optional<std::string> {
    if (dir.empty() || !dir.has_filename()) return std::nullopt;
    std::string name = last_component(dir);
    if (name.empty() || name == "/" || name == "\\") return std::nullopt;
    return name;
  };
  // The comparisons with the parent stop at the root, which is its own parent. For "/a.txt" the
  // parent "/" has no name of its own, so no folder feature is added.
  if (p.has_parent_path() && parent != p) {
    if (auto name = folder(parent)) add(scanner::tokenizer::tokenize_terms(*name), "parent_dir");
    const std::filesystem::path grand = parent.parent_path();
    if (parent.has_parent_path() && grand != parent)
      if (auto name = folder(grand)) add(scanner::tokenizer::tokenize_terms(*name), "grandparent_dir");
  }
  std::string stem = file.filename;
  const std::size_t dot = file.filename.rfind('.');
  // "report.final.docx" becomes "report.final", while ".profile" keeps its whole name because the
  // dot comes first.
  if (dot != std::string::npos && dot != 0) stem = file.filename.substr(0, dot);
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = file.filename;
  add(scanner::tokenizer::file_name_terms(stem), "filename");
  return out;
}

ClassifiedFile classify_file(const CompiledCategories& cats, const records::CategoriesConfig& config,
                             const ClusterInputFile& file) {
  const auto features = features_of(file);
  std::vector<std::size_t> chars;
  chars.reserve(features.size());
  for (const auto& f : features) chars.push_back(text::char_count(f.token));
  const std::string ext = lower_extension(file.filename);
  // The score must exceed the threshold, and later the best score so far, so a tie stays with the
  // earlier category. If none gets above the threshold, the last category is kept and no token
  // counts as matched.
  float best = config.threshold;
  std::size_t chosen = cats.list.empty() ? 0 : cats.list.size() - 1;
  std::unordered_set<std::string> chosen_tokens;
  for (std::size_t ci = 0; ci < cats.list.size(); ++ci) {
    const Compiled& c = cats.list[ci];
    if (c.strong.set.empty() && c.aux.set.empty()) continue;
    bool vetoed = false;
    // Negative words are checked over all features before any scoring, with the same two-way
    // containment as in match.
    for (std::size_t i = 0; i < features.size() && !vetoed; ++i) {
      const std::string& t = features[i].token;
      if (c.negative_set.count(t)) vetoed = true;
      for (const auto& k : c.negative_long)
        if ((chars[i] >= 2 && contains(t, k)) || (chars[i] >= 3 && contains(k, t))) vetoed = true;
    }
    if (vetoed) continue;
    float s = 0;
    std::unordered_set<std::string> matched;
    for (std::size_t i = 0; i < features.size(); ++i) {
      const float w = source_weight(config.source_weights, features[i].source);
      // A token scores as strong or as auxiliary, not both. With a source weight of 1 and a
      // keyword weight of 2.3, a strong hit adds 2.3 and an auxiliary hit 2.3 * 0.6 = 1.38.
      if (auto m = match(c.strong, features[i].token, chars[i])) {
        s += w * *m;
        matched.insert(features[i].token);
      } else if (auto a = match(c.aux, features[i].token, chars[i])) {
        s += w * *a * 0.6f;
        matched.insert(features[i].token);
      }
    }
    const float b = extension_bonus(c.name, ext);
    // The bonus only strengthens a keyword match; an extension alone cannot put a file into a
    // category.
    if (b > 0 && s > 0) s += b;
    if (s > best) {
      best = s;
      chosen = ci;
      chosen_tokens = std::move(matched);
    }
  }
  // Words that led to the category are left out, as they say little about differences inside it.
  // The set makes the rest sorted and distinct, so build_clusters sees each file at most once per
  // word.
  std::set<std::string> residual;
  for (const auto& f : features)
    if (!chosen_tokens.count(f.token)) residual.insert(f.token);
  return ClassifiedFile{file, chosen, std::vector<std::string>(residual.begin(), residual.end())};
}

support::Result<std::vector<ClusterInputFile>> load_files(sql::Connection& conn,
                                                          const std::optional<std::vector<std::uint32_t>>& ids) {
  std::vector<ClusterInputFile> out;
  std::string query = "SELECT id, filename, path FROM files WHERE status = 'active'";
  sql::Params params;
  if (ids) {
    if (ids->empty()) return out;
    // Checked here: the SQLite of this platform may allow more parameters than the program's limit.
    if (ids->size() > kMaxIds) return support::err(fmt::format("too many SQL variables ({} ids)", ids->size()));
    std::string marks;
    // Three ids give "?,?,?", and the values are bound below in the same order.
    for (std::size_t i = 0; i < ids->size(); ++i) marks += i ? ",?" : "?";
    query = "SELECT id, filename, path FROM files WHERE id IN (" + marks + ") AND status = 'active'";
    for (auto id : *ids) params.emplace_back(static_cast<std::int64_t>(id));
  }
  VX_TRY_ASSIGN(auto st, conn.prepare(query));
  VX_TRY(st.bind_all(params));
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VX_TRY_ASSIGN(auto cols, (sql::read_columns<std::int64_t, std::string, std::string>(st)));
    auto& [id, filename, path] = cols;
    // SQLite ids have 64 bits and the records 32. A value above 4294967295 fails the whole load
    // instead of being cut down to another file's id.
    if (id < 0 || id > 0xFFFFFFFFll) return support::err(fmt::format("file id {} out of range for u32", id));
    out.push_back(ClusterInputFile{static_cast<std::uint32_t>(id), std::move(filename), std::move(path)});
  }
  return out;
}

std::vector<CategoryCluster> build_clusters(const records::CategoriesConfig& config,
                                            const std::vector<ClassifiedFile>& classified) {
  std::map<std::size_t, std::vector<const ClassifiedFile*>> groups;
  for (const auto& f : classified) groups[f.category].push_back(&f);
  // One snapshot serves all workers, so each file in the answer is given its kind from the same
  // registry state.
  const auto registry = ext_registry::snapshot();
  auto as_file = [&](const ClassifiedFile& f) {
    const std::string ext = lower_extension(std::filesystem::path(f.file.path).filename().string());
    return ClusterFile{f.file.id, f.file.filename, f.file.path, ext_registry::kind_for(*registry, ext, false)};
  };
  const std::size_t m = static_cast<std::size_t>(config.sub_cluster.min_files);
  // Gives the groups a position for the parallel call. The pointers lead into the map, which must
  // not change until the workers are done.
  std::vector<std::pair<std::size_t, const std::vector<const ClassifiedFile*>*>> order;
  for (const auto& [cat, files] : groups) order.emplace_back(cat, &files);
  auto built = support::map_parallel<CategoryCluster>(order.size(), [&](std::size_t gi) {
    const auto& files = *order[gi].second;
    CategoryCluster cc;
    cc.category_name = order[gi].first < config.categories.size() ? config.categories[order[gi].first].name : "";
    cc.file_count = files.size();
    const std::size_t n = files.size();
    std::set<std::uint32_t> placed;
    if (n >= m) {
      std::map<std::string, std::vector<std::size_t>> postings;
      for (std::size_t pos = 0; pos < n; ++pos)
        for (const auto& t : files[pos]->residual_tokens)
          if (text::char_count(t) >= 2) postings[t].push_back(pos);
      // Keeps words that are neither too rare nor too common. With 10 files, a ratio of 0.5 and a
      // minimum of 3, words in 3 to 5 files stay. With 4 files the upper bound would be 2, so it
      // is raised to the minimum and words in exactly 3 files stay.
      const auto upper = static_cast<std::size_t>(std::ceil(static_cast<float>(n) * config.sub_cluster.max_token_df_ratio));
      std::set<std::string> kept;
      for (const auto& [t, list] : postings)
        if (list.size() >= m && list.size() <= std::max(upper, m)) kept.insert(t);
      if (!kept.empty()) {
        std::vector<std::size_t> parent(n);
        std::iota(parent.begin(), parent.end(), 0);
        // Finds the representative of a file's group, then points each entry on the way straight
        // at it, which keeps later lookups short.
        auto find = [&](std::size_t x) {
          std::size_t root = x;
          while (parent[root] != root) root = parent[root];
          while (parent[x] != root) x = std::exchange(parent[x], root);
          return root;
        };
        // Joins all files that share a kept word, by linking the first file with each other one.
        // Links chain: if A and B share one word and B and C another, all three end up in one
        // group although A and C share nothing.
        for (const auto& t : kept) {
          const auto& list = postings[t];
          for (std::size_t k = 1; k < list.size(); ++k) {
            const std::size_t a = find(list[0]), b = find(list[k]);
            if (a != b) parent[a] = b;
          }
        }
        std::map<std::size_t, std::vector<std::size_t>> components;
        for (std::size_t pos = 0; pos < n; ++pos) components[find(pos)].push_back(pos);
        std::vector<SubCluster> subs;
        for (const auto& [root, members] : components) {
          // A kept word links at least m files, so with m above 1 this drops just the single files
          // without a kept word; they go to the rest group.
          if (members.size() < m) continue;
          SubCluster sc;
          std::map<std::string, std::size_t> counts;
          for (std::size_t pos : members) {
            sc.files.push_back(as_file(*files[pos]));
            placed.insert(files[pos]->file.id);
            for (const auto& t : files[pos]->residual_tokens)
              if (kept.count(t)) ++counts[t];
          }
          std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
          // The words come out of a map in byte order and the stable sort keeps that order among
          // equal counts: plan 5, budget 4, alpha 4 gives "plan_alpha_budget".
          std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
          for (std::size_t k = 0; k < ranked.size() && k < config.sub_cluster.max_top_tokens; ++k)
            sc.shared_tokens.push_back(ranked[k].first);
          sc.sub_name = sc.shared_tokens.empty() ? "未命名" : fmt::format("{}", fmt::join(sc.shared_tokens, "_"));
          subs.push_back(std::move(sc));
        }
        std::stable_sort(subs.begin(), subs.end(),
                         [](const SubCluster& a, const SubCluster& b) { return a.files.size() > b.files.size(); });
        cc.sub_clusters = std::move(subs);
      }
    }
    // Takes the files no group has claimed, or the entire category when it has fewer than m files.
    // It is added after the sorting, so it stays last whatever its size.
    SubCluster rest;
    rest.sub_name = "其他";
    for (const auto* f : files)
      if (!placed.count(f->file.id)) rest.files.push_back(as_file(*f));
    if (!rest.files.empty()) cc.sub_clusters.push_back(std::move(rest));
    return cc;
  });
  const std::string catch_all = config.categories.empty() ? std::string() : config.categories.back().name;
  std::stable_sort(built.begin(), built.end(), [&](const CategoryCluster& a, const CategoryCluster& b) {
    const bool a_last = a.category_name == catch_all, b_last = b.category_name == catch_all;
    // With just one side being the catch-all, the other goes first: a catch-all of 50 files still
    // follows a category of 2.
    if (a_last != b_last) return b_last;
    return a.file_count > b.file_count;
  });
  return built;
}

// The caller sees just one of two error codes; the underlying message goes to the log.
support::Result<std::vector<CategoryCluster>> cluster_files(const std::optional<std::vector<std::uint32_t>>& ids) {
  auto config = records::load_builtin_categories_config();
  if (!config.ok()) {
    VX_ERROR(kTarget, "Failed to parse cluster_categories.json: {}", config.error());
    return support::err(kConfigFailed);
  }
  std::vector<ClusterInputFile> files;
  {
    // The lambda brings a failed connection and a failed query to one error path, and releases the
    // connection before the long classification starts.
    auto loaded = [&]() -> support::Result<std::vector<ClusterInputFile>> {
      if (ids && ids->empty()) return std::vector<ClusterInputFile>{};
      VX_TRY_ASSIGN(auto conn, database::get_connection());
      return load_files(conn.get(), ids);
    }();
    if (!loaded.ok()) {
      VX_ERROR(kTarget, "Database error in clustering: {}", loaded.error());
      return support::err(kDbFailed);
    }
    files = std::move(loaded).value();
  }
  if (files.empty()) return std::vector<CategoryCluster>{};
  // hardware_concurrency may return 0 when the number is unknown, which the outer max turns into
  // 1.
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  VX_DEBUG(kTarget, "[CLUSTER] Starting clustering: {} files, {} categories, worker threads: {}", files.size(),
           config->categories.size(), threads);
  const auto cats = compile(*config);
  auto classified = support::map_parallel<ClassifiedFile>(files.size(), [&](std::size_t i) {
    return classify_file(*cats, *config, files[i]);
  });
  auto clusters = build_clusters(*config, classified);
  std::uint64_t total = 0;
  for (const auto& c : clusters) total += c.file_count;
  VX_DEBUG(kTarget, "[CLUSTER] Done: {} categories, {} files classified", clusters.size(), total);
  return clusters;
}

std::string clusters_json(const std::vector<CategoryCluster>& clusters) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : clusters) {
    nlohmann::ordered_json subs = nlohmann::ordered_json::array();
    for (const auto& s : c.sub_clusters) {
      nlohmann::ordered_json files = nlohmann::ordered_json::array();
      for (const auto& f : s.files)
        files.push_back({{"id", f.id}, {"filename", f.filename}, {"path", f.path}, {"icon_type", f.icon_type}});
      subs.push_back({{"sub_name", s.sub_name}, {"files", std::move(files)}, {"shared_tokens", s.shared_tokens}});
    }
    out.push_back({{"category_name", c.category_name}, {"file_count", c.file_count}, {"sub_clusters", std::move(subs)}});
  }
  // dump() throws on text that is not valid UTF-8, so names and paths must be valid by this point.
  return out.dump();
}

}  // namespace tessaro_lib::clustering::pipeline
