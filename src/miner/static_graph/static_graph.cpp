/*
 * Rebuilds two derived views of the file library: entity pairs that occur together in file names
 * or directories, and one package per directory with its document chains. build hashes the active
 * files and usable aliases and stops if the digest equals the saved one. Otherwise
 * extract_static_features matches file names against an alias index, groups the hits by directory
 * and replaces the pair table; generate_knowledge_packages then groups the files by directory
 * again and upserts packages. Each stage gathers its input first and writes in its own
 * transaction. The digest is saved after both succeed, so a failed run is tried again.
 */
#include "miner/static_graph/static_graph.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/knowledge.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::miner::static_graph {

namespace sql = support::sqlite;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::miner::static_graph";
// Caps on work that grows with the square of its input: 50 entities in a directory already make 50
// * 49 / 2 = 1225 pairs. Directories above a limit are skipped and not cut down, while the hits of
// a single file are cut to the longest 20.
constexpr std::size_t kMaxDirMatches = 500, kMaxDirEntities = 50, kMaxFileMatches = 20, kMaxPackageFiles = 500;

// Matched anywhere inside a term, so a longer term that contains one of these words is generic
// too.
constexpr std::array<std::string_view, 15> kGenericWords = {"文档", "资料", "项目", "系统", "平台", "方案", "报告", "数据",
                                                           "材料", "文件", "版本", "最终", "扫描", "附件", "备份"};
// Matched against the whole term: "test" is in the list, "testing" isn't. Entries must be lower
// case because the term is lowered before the comparison. The signature covers data and not these
// tables, so an edit here takes effect at the next build that finds changed files or aliases.
constexpr std::array<std::string_view, 38> kBoilerplate = {
    "old",    "temp",  "impl",  "dao",     "locale",   "gray",   "src",     "dist",      "build", "target",
    "node_modules", "vendor", "assets", "static", "public", "components", "utils", "helpers", "hooks", "services",
    "models", "types", "config", "configs", "test", "tests", "__tests__", "mock", "mocks", "debug",
    "release", "bin", "obj", "lib", "libs", "tmp", "cache", "logs"};
// The order carries meaning twice: role_of returns the first entry found in a file name, and
// workflow_stage uses the index as the sort position in a chain. Moving an entry can change both
// the role given to a file and its place.
constexpr std::array<std::string_view, 20> kRoles = {"需求", "规格", "方案", "投标", "响应", "招标", "报价",
                                                    "预算", "合同", "协议", "概要设计", "详细设计", "测试", "验收",
                                                    "运维", "部署", "操作手册", "终版", "盖章", "修订"};

std::string lower(std::string_view s) { return support::text::to_lower(s); }

// Splits into whole UTF-8 characters, so that the windows in match_file_entities never cut through
// a multi-byte character. next_char moves i past one character, and the loop relies on that to
// end.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    support::text::next_char(s, i);
    out.emplace_back(s.substr(at, i - at));
  }
  return out;
}

// This text is the grouping key of both stages. A bare file name has no parent and gives an empty
// string, which both stages leave out.
std::string parent_text(const std::string& path) {
  return support::text::utf8_lossy(fs::path(path).parent_path().string());
}
std::string last_component(const std::string& dir) {
  return support::text::utf8_lossy(fs::path(dir).filename().string());
}

// Writes eight bytes, lowest first, whatever the byte order of the machine, so the digest doesn't
// depend on the host. The cast to unsigned keeps the shifts well defined for negative values.
void put_u64(support::hash::Digest& d, std::int64_t v) {
  std::array<unsigned char, 8> b{};
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  d.update(b.data(), b.size());
}
void put_byte(support::hash::Digest& d, unsigned char c) { d.update(&c, 1); }

std::string format_duration(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s >= 1.0 ? fmt::format("{:.2f}s", s) : fmt::format("{:.2f}ms", s * 1000.0);
}

// Single-line JSON. Invalid UTF-8 in a file or folder name is replaced by U+FFFD; the library's
// default handler would throw instead.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Sums up what is known about one entity pair. The scores are maxima and the count is a total; the
// JSON is the first piece of evidence met and isn't replaced later.
struct PairFeature {
  double filename_score = 0, path_score = 0;
  std::int64_t evidence_count = 0;
  std::string evidence_json;
};

struct PackageFileRecord {
  std::string file_name, path, dir;
  std::vector<std::string> keywords;
  std::string role;
  std::int64_t file_id = 0, modified_at = 0;
};

// Accepts a JSON array of strings, or else a plain comma list. Text that doesn't parse, or an
// array with other element types, goes to the second form: "a, b,,c" gives a, b, c and "[1,2]"
// gives 1 and 2. Empty text gives no keywords. Duplicates are kept.
std::vector<std::string> parse_keywords(const std::string& text) {
  std::vector<std::string> out;
  // The last argument turns off exceptions, so bad input comes back as a discarded value that the
  // next test catches.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); })) {
    for (const auto& e : j)
      if (!e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    return out;
  }
  std::size_t start = 0;
  // start may equal the size after a trailing comma; the piece is then empty and is dropped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    piece = support::text::trim(piece);
    for (char c : {'"', '[', ']'}) {
      while (!piece.empty() && piece.front() == c) piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == c) piece.remove_suffix(1);
    }
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A name holding several role words gets the one that stands first in kRoles, not the one that
// comes first in the name.
std::string role_of(const std::string& file_name) {
  for (auto r : kRoles)
    if (file_name.find(r) != std::string::npos) return std::string(r);
  return "UNKNOWN";
}

// Writes up to two chains for a package: files with a role in stage order, and all files by
// modification time. The vectors are taken by value because each is sorted here. Must run inside
// the caller's transaction, after the old chains are deleted.
support::Status build_document_chains(sql::Connection& conn, std::int64_t package_id,
                                      std::vector<const PackageFileRecord*> workflow,
                                      std::vector<const PackageFileRecord*> timeline, std::int64_t now) {
  auto insert_chain = [&](const char* type) -> support::Result<std::int64_t> {
    VX_TRY(conn.execute("INSERT INTO knowledge_document_chains (package_id, chain_type, confidence, updated_at) "
                        "VALUES (?1, ?2, 0.8, ?3)",
                        {package_id, std::string(type), now}));
    // Has to be read before any item is inserted, since the next INSERT would change it.
    return conn.last_insert_rowid();
  };
  auto insert_item = [&](std::int64_t chain, std::int64_t file, const std::string& role, std::int64_t pos) {
    return conn.execute("INSERT INTO knowledge_document_chain_items (chain_id, file_id, role, position, confidence) "
                        "VALUES (?1, ?2, ?3, ?4, 0.8)",
                        {chain, file, role, pos});
  };
  if (workflow.size() >= 2) {
    // A stable sort keeps files of the same stage in the order in which they were read.
    std::stable_sort(workflow.begin(), workflow.end(),
                     [](auto* a, auto* b) { return workflow_stage(a->role) < workflow_stage(b->role); });
    VX_TRY_ASSIGN(auto chain, insert_chain("WORKFLOW"));
    for (std::size_t i = 0; i < workflow.size(); ++i)
      VX_TRY(insert_item(chain, workflow[i]->file_id, workflow[i]->role, static_cast<std::int64_t>(i)));
  }
  if (timeline.size() >= 2) {
    std::stable_sort(timeline.begin(), timeline.end(), [](auto* a, auto* b) { return a->modified_at < b->modified_at; });
    // After sorting, equal ends mean that all times are equal, so there is no sequence to show and
    // no TIMELINE chain is written.
    if (timeline.front()->modified_at != timeline.back()->modified_at) {
      VX_TRY_ASSIGN(auto chain, insert_chain("TIMELINE"));
      // In this chain the role column holds the formatted date and not a role word.
      for (std::size_t i = 0; i < timeline.size(); ++i)
        VX_TRY(insert_item(chain, timeline[i]->file_id, format_chain_date(timeline[i]->modified_at),
                           static_cast<std::int64_t>(i)));
    }
  }
  return {};
}

}  // namespace

bool is_boilerplate_folder_name(std::string_view text) {
  const std::string l = lower(text);
  return std::find(kBoilerplate.begin(), kBoilerplate.end(), l) != kBoilerplate.end();
}

// Boilerplate folder names count as generic as well, so a term can be both. The package confidence
// relies on this when it applies two deductions.
bool is_generic_term(std::string_view text) {
  const std::string l = lower(text);
  for (auto w : kGenericWords)
    if (l.find(w) != std::string::npos) return true;
  return is_boilerplate_folder_name(text);
}

// Unlisted roles sort behind the listed ones, whose stages run from 0 to 19.
int workflow_stage(std::string_view role) {
  for (std::size_t i = 0; i < kRoles.size(); ++i)
    if (kRoles[i] == role) return static_cast<int>(i);
  return 999;
}

// Uses the machine's local time zone, so the same timestamp can show another day elsewhere. Chains
// are sorted by the number and not by this text. The buffer needs nine bytes for a value such as
// "24-03-05" and its terminator.
std::string format_chain_date(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "unknown-date";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%y-%m-%d", &tm) == 0) return "unknown-date";
  return buf;
}

std::string filename_evidence(std::string_view file_name) {
  nlohmann::ordered_json j;
  j["source"] = "filename";
  j["file_name"] = std::string(file_name);
  return compact(j);
}
std::string path_evidence(std::string_view dir_name) {
  nlohmann::ordered_json j;
  j["source"] = "path";
  j["dir_name"] = std::string(dir_name);
  return compact(j);
}

// Finds the entities whose alias occurs in the file name by looking up every run of characters
// from length 2 to the longest alias. With a maximum of 3, "abc" is tried as "ab", "abc" and "bc".
// The index keys must be lower case, as the name is lowered first. The result is empty for names
// under two characters, for names without a hit and for paths without a directory.
std::optional<StaticFileMatch> match_file_entities(std::int64_t file_id, const std::string& file_name,
                                                   const std::string& path, const AliasIndex& index) {
  const auto chars = chars_of(lower(file_name));
  const std::size_t n = chars.size();
  if (n < 2 || index.entities.empty()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::size_t>> found;  // entity, length
  for (std::size_t s = 0; s < n; ++s) {
    std::string window = chars[s];
    for (std::size_t len = 2; len <= std::min(index.max_alias_chars, n - s); ++len) {
      window += chars[s + len - 1];
      if (auto it = index.entities.find(window); it != index.entities.end())
        for (auto id : it->second) found.emplace_back(id, len);
    }
  }
  if (found.empty()) return std::nullopt;
  // Longest matches go first so that the cut below drops the shortest. The cut counts hits before
  // duplicates are removed, so an entity found several times takes several of the 20 places.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (found.size() > kMaxFileMatches) found.resize(kMaxFileMatches);
  StaticFileMatch m;
  for (const auto& f : found) m.entity_ids.push_back(f.first);
  // Ascending unique ids let the caller form pairs with i < j, so a pair has one key with the
  // smaller id first and no entity is paired with itself.
  std::sort(m.entity_ids.begin(), m.entity_ids.end());
  m.entity_ids.erase(std::unique(m.entity_ids.begin(), m.entity_ids.end()), m.entity_ids.end());
  m.dir = parent_text(path);
  if (m.dir.empty()) return std::nullopt;
  m.file_name = file_name;
  m.file_id = file_id;
  return m;
}

// Digests the columns that the build depends on, so an equal result means there is nothing to
// rebuild. The ORDER BY clauses are essential: the same rows in another order would give another
// digest. Unlike the alias and file scans in extract_static_features, a row that can't be read
// fails the call.
support::Result<std::string> compute_signature(sql::Connection& conn) {
  support::hash::Digest d(support::hash::Digest::Kind::Sha256);
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, path, filename, IFNULL(keywords, ''), size, modified_at FROM files "
                                        "WHERE status = 'active' AND extension NOT IN ('db', 'db-wal', 'db-shm', "
                                        "'sqlite', 'log', 'tmp', 'temp') ORDER BY id ASC"));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      VX_TRY_ASSIGN(auto r, (sql::read_columns<std::int64_t, std::string, std::string, std::string, std::int64_t,
                                               std::int64_t>(st)));
      auto& [id, path, name, keywords, size, modified] = r;
      put_u64(d, id);
      // Separators keep neighbouring fields apart; without them "ab" + "c" and "a" + "bc" would
      // feed the same bytes.
      put_byte(d, 0);
      d.update(path);
      put_byte(d, 0);
      d.update(name);
      put_byte(d, 0);
      d.update(keywords);
      put_byte(d, 0);
      put_u64(d, size);
      put_byte(d, 0);
      put_u64(d, modified);
      put_byte(d, '\n');
    }
  }
  // Both statuses are hashed, so an entity that moves from DISCOVERED to TRUSTED triggers a
  // rebuild even though it passes the filter before and after.
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT a.alias, a.entity_id, a.status, e.status FROM entity_aliases a "
                                      "JOIN knowledge_entities e ON e.id = a.entity_id WHERE a.status = 'ACTIVE' "
                                      "AND e.status IN ('TRUSTED', 'DISCOVERED') AND length(a.alias) >= 2 "
                                      "ORDER BY a.alias, a.entity_id"));
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VX_TRY_ASSIGN(auto r, (sql::read_columns<std::string, std::int64_t, std::string, std::string>(st)));
    auto& [alias, entity, alias_status, entity_status] = r;
    d.update(lower(alias));
    put_byte(d, 0);
    put_u64(d, entity);
    put_byte(d, 0);
    d.update(alias_status);
    put_byte(d, 0);
    d.update(entity_status);
    put_byte(d, '\n');
  }
  return d.finish_hex();
}

// Replaces all static pair features. File names give evidence of 0.8 and a shared directory 0.5.
// Rows that can't be decoded are skipped here and don't stop the run.
support::Status extract_static_features(sql::Connection& conn) {
  AliasIndex index;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT a.alias, a.entity_id FROM entity_aliases a JOIN knowledge_entities e "
                                        "ON e.id = a.entity_id WHERE e.status IN ('TRUSTED', 'DISCOVERED') "
                                        "AND a.status = 'ACTIVE' AND length(a.alias) >= 2"));
    for (;;) {
      auto row = st.step();
      if (!row.ok() || !*row) break;
      auto r = sql::read_columns<std::string, std::int64_t>(st);
      if (!r.ok()) continue;
      const std::string alias = lower(std::get<0>(*r));
      // Generic aliases would match a large share of file names and tie unrelated entities
      // together, so they stay out of the index.
      if (is_generic_term(alias)) continue;
      index.max_alias_chars = std::max(index.max_alias_chars, support::text::char_count(alias));
      // Several entities may share an alias; a hit then counts for each of them.
      index.entities[alias].push_back(std::get<1>(*r));
    }
  }
  std::map<std::string, std::vector<StaticFileMatch>> groups;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, filename, path FROM files WHERE status = 'active'"));
    for (;;) {
      auto row = st.step();
      if (!row.ok() || !*row) break;
      auto r = sql::read_columns<std::int64_t, std::string, std::string>(st);
      if (!r.ok()) continue;
      if (auto m = match_file_entities(std::get<0>(*r), std::get<1>(*r), std::get<2>(*r), index))
        groups[m->dir].push_back(std::move(*m));
    }
  }
  std::map<std::pair<std::int64_t, std::int64_t>, PairFeature> pairs;
  // Repeated evidence raises the count but not the score. If two files in a directory both name
  // entities 3 and 7, the pair ends with filename_score 0.8, path_score 0.5 and evidence_count 3:
  // two from the names and one from the directory.
  auto evidence = [&](std::int64_t a, std::int64_t b, bool by_name, const std::string& text) {
    auto& f = pairs[{a, b}];
    if (by_name) f.filename_score = std::max(f.filename_score, 0.8);
    else f.path_score = std::max(f.path_score, 0.5);
    ++f.evidence_count;
    if (f.evidence_json.empty()) f.evidence_json = text;
  };
  for (const auto& [dir, matches] : groups) {
    // An overfull directory gives no evidence at all, not even from its single file names.
    if (matches.size() > kMaxDirMatches) continue;
    std::set<std::int64_t> all;
    for (const auto& m : matches) {
      all.insert(m.entity_ids.begin(), m.entity_ids.end());
      if (m.entity_ids.size() < 2) continue;
      const std::string text = filename_evidence(m.file_name);
      for (std::size_t i = 0; i < m.entity_ids.size(); ++i)
        for (std::size_t j = i + 1; j < m.entity_ids.size(); ++j) evidence(m.entity_ids[i], m.entity_ids[j], true, text);
    }
    // This limit drops the directory evidence alone; pairs found within single file names were
    // already recorded above.
    if (all.size() < 2 || all.size() > kMaxDirEntities) continue;
    const std::string text = path_evidence(last_component(dir));
    const std::vector<std::int64_t> ids(all.begin(), all.end());
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t j = i + 1; j < ids.size(); ++j) evidence(ids[i], ids[j], false, text);
  }
  const std::int64_t now = knowledge::now_ms();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  // Delete and inserts share the transaction, so other connections see either the old set or the
  // new one, never an empty table.
  VX_TRY(conn.execute("DELETE FROM static_relation_features"));
  VX_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO static_relation_features (source_id, target_id, relation_kind, "
                                       "filename_score, path_score, evidence_count, evidence_json, updated_at) "
                                       "VALUES (?1, ?2, 'STATIC', ?3, ?4, ?5, ?6, ?7)"));
  for (const auto& [key, f] : pairs) {
    // The statement is prepared once and must be reset before it can be bound and run again.
    ins.reset();
    (void)ins.execute({key.first, key.second, f.filename_score, f.path_score, f.evidence_count, f.evidence_json, now});
  }
  VX_TRY(tx.commit());
  VX_DEBUG(kTarget, "[STATIC GRAPH] 提取静态特征完成...");
  return {};
}

// Makes one package per directory of active files. The package row is updated in place, while its
// file list and chains are deleted and written anew. Any row that can't be read, apart from its
// keywords, ends the run before something is written.
support::Status generate_knowledge_packages(sql::Connection& conn) {
  VX_DEBUG(kTarget, "[STATIC GRAPH] 正在生成项目包...");
  std::map<std::string, std::vector<PackageFileRecord>> groups;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, filename, path, keywords, modified_at FROM files WHERE status = 'active'"));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      PackageFileRecord r;
      VX_TRY_ASSIGN(r.file_id, st.get_i64(0));
      VX_TRY_ASSIGN(r.file_name, st.get_text(1));
      VX_TRY_ASSIGN(r.path, st.get_text(2));
      VX_TRY_ASSIGN(r.modified_at, st.get_i64(4));
      auto kw = st.get_opt_text(3);
      r.keywords = parse_keywords(kw.ok() && *kw ? **kw : std::string());
      r.dir = parent_text(r.path);
      r.role = role_of(r.file_name);
      groups[r.dir].push_back(std::move(r));
    }
  }
  // Taken once and stamped on every package written in this run; the cleanup at the end tells old
  // rows from new by it.
  const std::int64_t now = knowledge::now_ms();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  // knowledge_packages isn't cleared here, because its ids link to the behaviour counters and must
  // survive a rebuild.
  VX_TRY(conn.execute_batch("DELETE FROM knowledge_package_files; DELETE FROM knowledge_document_chains; "
                            "DELETE FROM knowledge_document_chain_items;"));
  for (const auto& [dir, records] : groups) {
    if (dir.empty() || records.size() > kMaxPackageFiles) continue;
    std::string name = last_component(dir);
    if (name.empty()) name = "Unknown";
    // A single file in a folder with a generic name doesn't make a package.
    if (records.size() == 1 && is_generic_term(name)) continue;
    std::map<std::string, std::size_t> counts;
    for (const auto& r : records)
      for (const auto& k : r.keywords)
        if (!is_generic_term(k)) ++counts[k];
    std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
    // The map delivers the terms in byte order and the sort is stable, so equal counts always rank
    // the same way from run to run.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (ranked.size() > 5) ranked.resize(5);
    std::string anchors;
    for (const auto& [term, n] : ranked) anchors += (anchors.empty() ? "" : ",") + term;
    // A folder such as "src" says little, so the most frequent keyword becomes the title when
    // there is one.
    const std::string title = is_generic_term(name) && !ranked.empty() ? ranked.front().first : name;
    // Derived from the directory alone, so a rebuild finds the same row again even if its title or
    // files have changed. A renamed or moved directory becomes a new package.
    const std::string key = "pkg_" + support::hash::to_hex(support::hash::sha256(dir).substr(0, 8));
    // Size adds at most 0.10 (20 files) and keywords at most 0.15 (5 terms). Ten files with three
    // terms give 0.65 + 0.05 + 0.09 = 0.79; the highest possible value is 0.90.
    double confidence = 0.65 + 0.005 * static_cast<double>(std::min<std::size_t>(records.size(), 20)) +
                        0.03 * static_cast<double>(ranked.size());
    // A generic title remains just where no keyword could replace it. Two files in "src" without
    // keywords take both deductions: 0.66 - 0.15 - 0.10 = 0.41.
    if (is_generic_term(title)) confidence -= 0.15;
    if (ranked.empty() && is_boilerplate_folder_name(title)) confidence -= 0.1;
    confidence = std::clamp(confidence, 0.1, 0.95);
    // An existing row keeps its id, created_at and behavior_confidence. If there is behaviour, the
    // new final value blends it in: static 0.8 and behaviour 0.5 give 0.44 + 0.225 = 0.665.
    // RETURNING delivers the id for an insert and an update alike.
    VX_TRY_ASSIGN(auto package_id,
                  sql::query_i64(conn,
                                 "INSERT INTO knowledge_packages (package_key, package_type, title, anchor_terms, "
                                 "dominant_entities, file_count, static_confidence, final_confidence, created_at, "
                                 "updated_at) VALUES (?1, 'PROJECT', ?2, ?3, ?3, ?4, ?5, ?5, ?6, ?6) "
                                 "ON CONFLICT(package_key) DO UPDATE SET title = excluded.title, anchor_terms = "
                                 "excluded.anchor_terms, dominant_entities = excluded.dominant_entities, file_count = "
                                 "excluded.file_count, static_confidence = excluded.static_confidence, final_confidence "
                                 "= CASE WHEN behavior_confidence > 0 THEN excluded.static_confidence * 0.55 + "
                                 "behavior_confidence * 0.45 ELSE excluded.static_confidence END, updated_at = "
                                 "excluded.updated_at RETURNING id",
                                 {key, title, anchors, static_cast<std::int64_t>(records.size()), confidence, now}));
    // The pointers refer to elements of groups, which stays unchanged until the chains are
    // written.
    std::vector<const PackageFileRecord*> workflow, timeline;
    for (const auto& r : records) {
      VX_TRY(conn.execute("INSERT INTO knowledge_package_files (package_id, file_id, role, static_confidence, "
                          "final_confidence) VALUES (?1, ?2, ?3, ?4, ?4)",
                          {package_id, r.file_id, r.role, confidence}));
      if (r.role != "UNKNOWN") workflow.push_back(&r);
      timeline.push_back(&r);
    }
    VX_TRY(build_document_chains(conn, package_id, std::move(workflow), std::move(timeline), now));
  }
  // Removes packages whose directory vanished, was emptied or no longer qualifies. The counters
  // are cleaned afterwards, because their test looks for package ids that have just disappeared.
  VX_TRY(conn.execute("DELETE FROM knowledge_packages WHERE updated_at < ?1", {now}));
  VX_TRY(conn.execute("DELETE FROM behavior_package_features WHERE package_id NOT IN (SELECT id FROM knowledge_packages)"));
  VX_TRY(tx.commit());
  VX_DEBUG(kTarget, "[STATIC GRAPH] 知识包生成完成...");
  return {};
}

// Entry point of the static graph. The stages commit separately, so if package generation fails
// the new pair features stay, but no signature is saved and the next call runs both again.
support::Status build(sql::Connection& conn) {
  auto signature = compute_signature(conn);
  if (!signature.ok()) return support::err("compute static graph signature failed: " + signature.error());
  auto stored = sql::query_text(conn, "SELECT value FROM settings WHERE key = 'last_static_graph_signature'");
  // A missing or unreadable stored signature counts as a change and leads to a full build.
  if (stored.ok() && *stored == *signature) {
    VX_DEBUG(kTarget, "[STATIC GRAPH] 库中文件与实体均未变更，跳过本次构建...");
    return {};
  }
  VX_INFO(kTarget, "[STATIC GRAPH] 发现新文件或实体，开始构建静态知识考古引擎...");
  const auto started = std::chrono::steady_clock::now();
  if (auto st = extract_static_features(conn); !st.ok())
    return support::err("failed to extract static relation features: " + st.error());
  const auto features_done = std::chrono::steady_clock::now();
  if (auto st = generate_knowledge_packages(conn); !st.ok())
    return support::err("failed to generate knowledge packages: " + st.error());
  const auto done = std::chrono::steady_clock::now();
  VX_INFO(kTarget, "[STATIC GRAPH] 静态图构建完成，总耗时 {} (特征提取: {}, 知识包生成: {})", format_duration(done - started),
          format_duration(features_done - started), format_duration(done - features_done));
  // The run time is saved in seconds. The signature saved with it was computed before the work
  // began, so a file changed during the build still differs from it and is picked up by the next
  // call.
  const std::string run = std::to_string(knowledge::now_ms() / 1000);
  (void)conn.execute("INSERT INTO settings (key, value) VALUES ('last_static_graph_run', ?1) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     {run});
  (void)conn.execute("INSERT INTO settings (key, value) VALUES ('last_static_graph_signature', ?1) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     {*signature});
  return {};
}

}  // namespace tessaro_lib::miner::static_graph
