/*
 * Finds runs of tokens that recur in file and folder names and stores them as knowledge entities.
 * mine_new_words reads the active files, select_candidates does all the counting in memory, and
 * write_candidates then saves the result in one immediate transaction, so the write lock is not
 * held during the statistics. Runs of two to eight tokens are counted with weights and filtered by
 * frequency, cohesion and neighbour entropy; shorter runs explained by longer ones are dropped. A
 * change to the dictionary raises its version once per run, and the tokenizer is refreshed after
 * the commit.
 */
#include "miner/engine/mine.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "database/database.h"
#include "knowledge/knowledge.h"
#include "miner/engine/token_vocabulary.h"
#include "miner/miner.h"
#include "scanner/parsers/text_util.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::miner::engine {

namespace sql = support::sqlite;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::miner::engine";
constexpr std::int64_t kArchiveAfterMs = 2'592'000'000;  // 30 days

constexpr std::array<std::string_view, 23> kMinerStopWords = {
    "副本", "项目",   "合同",   "附件",   "文档",   "管理",       "平台",   "系统",
    "开发", "测试",   "实施",   "方案",   "最终版", "修订版",     "复印件", "扫描件",
    "下载", "备份",   "复件",   "数据",   "未命名", "新建文件夹", "微信文件"};

// Only a word equal to a list entry is stopped; a longer phrase that merely contains one passes.
bool is_stop_word(const std::string& w) {
  const std::string lower = support::text::to_lower(w);
  for (auto s : kMinerStopWords)
    if (s == w || s == lower) return true;
  return false;
}

// With the four marks counted in, a name such as "v1.2-final" stays in one chunk, while a space or
// a bracket ends it.
bool keeps_in_chunk(char32_t c) {
  return c == '_' || c == '-' || c == '.' || c == '#' || scanner::parsers::text::is_alphabetic(c) ||
         scanner::parsers::text::is_numeric(c);
}

// Only the ends are stripped: "-v1.2_" becomes "v1.2". A text of marks alone becomes empty and
// later fails the length check.
std::string_view strip_marks(std::string_view s) {
  auto mark = [](char c) { return c == '_' || c == '-' || c == '.' || c == '#'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii(std::string_view s) {
  // Without the cast, a UTF-8 byte above 0x7F would be negative where char is signed, and would
  // pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A pure ASCII chunk becomes one token as it stands; a chunk with any other character goes to the
// segmenter whole, its ASCII parts included. "report v2.pdf" gives "report" and "v2.pdf".
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  auto flush = [&](std::string_view chunk) {
    if (chunk.empty()) return;
    if (is_ascii(chunk)) {
      out.emplace_back(chunk);
      return;
    }
    // One snapshot of the segmenter per text; the cut runs outside its lock.
    for (auto piece : scanner::tokenizer::cut_precise(chunk)) {
      auto t = support::text::trim(piece);
      if (!t.empty()) out.emplace_back(t);
    }
  };
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // next_char moves i past the character, so `at` keeps its first byte: the chunk ends at `at`,
    // the next starts at i, and the separator falls out.
    std::size_t at = i;
    char32_t c = support::text::next_char(text, i);
    if (!keeps_in_chunk(c)) {
      flush(text.substr(start, at - start));
      start = i;
    }
  }
  flush(text.substr(start));
  return out;
}

bool usable_name(const std::string& n) { return !n.empty() && n != "/" && n != "\\"; }

// The run's directory contexts by number: the counting merges numbers, and the texts of keys
// and labels are looked up only for the candidates.
using ContextIds = std::vector<std::uint32_t>;  // ascending, distinct
// The binary search keeps `into` ascending and free of duplicates, so its size is the number of
// distinct directories.
void merge_ids(ContextIds& into, const ContextIds& from) {
  for (auto id : from) {
    auto it = std::lower_bound(into.begin(), into.end(), id);
    if (it == into.end() || *it != id) into.insert(it, id);
  }
}

// Totals for one distinct name over all rows: a folder name shared by many files is tokenized once
// and carries their summed weight.
struct TextAcc {
  std::uint64_t weight = 0;
  std::uint64_t docs = 0;
  ContextIds contexts;
};

struct MinedText {
  std::vector<std::uint32_t> ids;
  std::uint64_t weight = 0;
  std::uint64_t docs = 0;
  // Points into the `texts` map of select_candidates, which must outlive the records and stay
  // unchanged while they are in use.
  const ContextIds* contexts = nullptr;
};

using Neighbours = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
void add_neighbour(Neighbours& n, std::uint32_t id, std::uint64_t w) {
  for (auto& p : n)
    if (p.first == id) {
      p.second += w;
      return;
    }
  n.emplace_back(id, w);
}
// Shannon entropy with the natural logarithm. No neighbour or a single one gives 0, two of equal
// weight give about 0.69; a higher value means the run appears in more varied surroundings.
double entropy(const Neighbours& n) {
  double sum = 0;
  for (auto& p : n) sum += static_cast<double>(p.second);
  if (sum <= 0) return 0;
  double h = 0;
  for (auto& p : n) {
    const double q = static_cast<double>(p.second) / sum;
    if (q > 0) h -= q * std::log(q);
  }
  return h;
}

// `freq` adds up text weights and `docs` the rows behind each text, so a run found in one file
// name alone has freq 3 and docs 1.
struct KeyStats {
  std::uint64_t freq = 0;
  std::uint64_t docs = 0;
  ContextIds contexts;
  Neighbours left, right;
};

// n must not exceed 8, the size of NgramKey::ids. Slots past n stay zero, which the defaulted
// equality relies on because it compares the whole array.
NgramKey key_of(const std::vector<std::uint32_t>& ids, std::size_t s, std::size_t n) {
  NgramKey k;
  k.n = static_cast<std::uint8_t>(n);
  for (std::size_t j = 0; j < n; ++j) k.ids[j] = ids[s + j];
  return k;
}

NgramKey sub_key(const NgramKey& k, std::size_t s, std::size_t n) {
  NgramKey out;
  out.n = static_cast<std::uint8_t>(n);
  for (std::size_t j = 0; j < n; ++j) out.ids[j] = k.ids[s + j];
  return out;
}

// The limits apply to weighted counts: one file name (weight 3) is enough for a run of three, but
// a pair needs 5, for example a file name plus a parent folder.
std::uint64_t min_frequency(int n) { return n == 2 ? 5 : n == 3 ? 3 : 2; }

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  if (s >= 1.0) return fmt::format("{:.2f}s", s);
  return fmt::format("{:.2f}ms", s * 1000.0);
}

}  // namespace

// Hashes n and the first n ids only. Equal keys agree in both, so they hash alike.
std::size_t NgramKeyHash::operator()(const NgramKey& k) const noexcept {
  std::uint64_t h = support::hash::kFnvOffset64;
  h = support::hash::fnv1a64_mix(h, k.n);
  for (std::size_t i = 0; i < k.n; ++i) h = support::hash::fnv1a64_mix(h, k.ids[i]);
  return static_cast<std::size_t>(h);
}

MinedCandidates select_candidates(const std::vector<CorpusRow>& rows) {
  MinedCandidates out;
  out.rows = rows.size();
  std::unordered_map<std::string, TextAcc> texts;
  std::unordered_map<std::string, std::uint32_t> context_ids;
  std::vector<std::pair<std::string, std::string>> context_of;  // key and label by number
  for (const auto& row : rows) {
    // Weights are gathered per row first, so a name used for both folder and file counts as one
    // document with its weights added. "/work/alpha/plan.pdf" with file name "plan.pdf" gives
    // plan.pdf 3, alpha 2 and work 1.
    std::unordered_map<std::string, std::uint64_t> weights;
    ContextIds row_contexts;
    const fs::path parent = fs::path(row.path).parent_path();
    // parent_path of a root returns the root itself; the comparison keeps it from counting as its
    // own folder.
    if (!parent.empty() && parent != fs::path(row.path)) {
      const std::string name = support::text::utf8_lossy(parent.filename().string());
      const std::string parent_text = parent.string();
      if (usable_name(name)) {
        const std::string key = knowledge::context_key(parent_text);
        weights[name] += 2;
        // The next number is the size of context_of, so appending only for a fresh key keeps
        // number and index in step. The label is the first directory name seen for the key, while
        // the registry keeps the last path.
        auto [it, fresh] = context_ids.try_emplace(key, static_cast<std::uint32_t>(context_of.size()));
        if (fresh) context_of.emplace_back(key, name);
        row_contexts.push_back(it->second);
        out.registry[key] = parent_text;
      }
      const fs::path grand = parent.parent_path();
      if (!grand.empty() && grand != parent) {
        const std::string gname = support::text::utf8_lossy(grand.filename().string());
        if (usable_name(gname)) weights[gname] += 1;
      }
    }
    weights[row.filename] += 3;
    // The row's context is the parent directory, and it is attached to all texts of the row, the
    // grandparent name included.
    for (auto& [text, w] : weights) {
      auto& acc = texts[text];
      acc.weight += w;
      acc.docs += 1;
      merge_ids(acc.contexts, row_contexts);
    }
  }
  out.texts = texts.size();
  VX_DEBUG(kTarget, "[MINER] 从数据库收集了 {} 个文档实体，去重后处理 {} 个独立文本块", out.rows, out.texts);

  TokenVocabulary vocab;
  std::vector<MinedText> records;
  records.reserve(texts.size());
  for (auto& [text, acc] : texts) {
    auto tokens = tokenize(text);
    if (tokens.empty()) continue;
    records.push_back(MinedText{intern_tokens(tokens, vocab), acc.weight, acc.docs, &acc.contexts});
  }

  std::uint64_t total = 0;
  std::unordered_map<NgramKey, KeyStats, NgramKeyHash> stats;
  for (const auto& r : records) {
    // The weighted token count, used as T below: a file name of four tokens seen in one row adds 3
    // * 4 = 12.
    total += r.weight * r.ids.size();
    struct Local {
      std::unordered_set<std::uint32_t> left, right;
    };
    // Collected per text first, so a run repeated within one text adds its weight once, and so
    // does each distinct neighbour.
    std::unordered_map<NgramKey, Local, NgramKeyHash> local;
    const std::size_t len = r.ids.size();
    for (std::size_t n = 2; n <= 8; ++n)
      for (std::size_t s = 0; s + n <= len; ++s) {
        auto& l = local[key_of(r.ids, s, n)];
        // A text edge adds no neighbour. A run that is found only at the start of texts therefore
        // ends with left entropy 0 and is rejected.
        if (s > 0) l.left.insert(r.ids[s - 1]);
        if (s + n < len) l.right.insert(r.ids[s + n]);
      }
    for (auto& [k, l] : local) {
      auto& st = stats[k];
      st.freq += r.weight;
      st.docs += r.docs;
      merge_ids(st.contexts, *r.contexts);
      for (auto id : l.left) add_neighbour(st.left, id, r.weight);
      for (auto id : l.right) add_neighbour(st.right, id, r.weight);
    }
  }

  const double T = static_cast<double>(total);
  // Single tokens are not in `stats` and count as 1.
  auto freq_of = [&](const NgramKey& k) -> double {
    if (k.n < 2) return 1.0;
    auto it = stats.find(k);
    return it == stats.end() ? 1.0 : static_cast<double>(it->second.freq);
  };
  std::vector<std::pair<NgramKey, WordCandidate>> passed;
  for (const auto& [k, st] : stats) {
    if (st.freq < min_frequency(k.n)) continue;
    std::string joined;
    // Tokens are joined without the separators between them, so "Alpha Plan" becomes "AlphaPlan",
    // and different runs can yield the same word.
    for (std::size_t i = 0; i < k.n; ++i) joined += vocab.tokens[k.ids[i]];
    const std::string word(strip_marks(joined));
    if (support::text::char_count(word) < 2) continue;
    if (is_stop_word(word)) continue;
    if (is_ascii(word) && word.size() < 3) continue;
    double cohesion = INFINITY;
    const double f = static_cast<double>(st.freq);
    // The weakest split decides. The term equals log(f * T / (fl * fr)): with T = 1000, a run of
    // three with f = 3, split into a single token (1) and a pair of frequency 100, gives log(30),
    // about 3.4, and passes. A pair frequency of 500 gives log(6), about 1.8, and the run is
    // dropped.
    for (std::size_t i = 1; i < k.n; ++i) {
      const double fl = freq_of(sub_key(k, 0, i)), fr = freq_of(sub_key(k, i, k.n - i));
      cohesion = std::min(cohesion, std::log((f / T) / ((fl / T) * (fr / T))));
    }
    if (!(cohesion >= 2.0)) continue;
    // The less varied side decides: neighbour weights of 98 and 2 give about 0.098 and fail.
    const double le = entropy(st.left), re = entropy(st.right);
    if (std::min(le, re) < 0.1) continue;
    WordCandidate c;
    c.word = word;
    for (auto id : st.contexts) c.contexts.insert(context_of[id]);
    c.frequency = st.freq;
    c.docs = st.docs;
    c.n = k.n;
    c.left_entropy = le;
    c.right_entropy = re;
    passed.emplace_back(k, std::move(c));
  }

  // Longest first, because the absorbed count of a run is complete only after all longer runs have
  // been visited.
  std::stable_sort(passed.begin(), passed.end(), [](const auto& a, const auto& b) { return a.second.n > b.second.n; });
  std::unordered_map<NgramKey, std::uint64_t, NgramKeyHash> absorbed;
  std::unordered_map<NgramKey, std::vector<std::size_t>, NgramKeyHash> index;
  for (std::size_t i = 0; i < passed.size(); ++i) index[passed[i].first].push_back(i);
  // Each run hands its frequency, less what longer runs already handed to it, to the shorter runs
  // inside it. Say a run of four has frequency 10 and a run of three inside it 12: 10 is at least
  // 0.8 * 12 = 9.6, so the shorter one is dropped if its lower entropy is below 1.0. It passes on
  // only 2, so a pair inside both is not charged twice for the same 10.
  for (auto& [k, c] : passed) {
    const std::uint64_t got = absorbed[k];
    const bool redundant = std::min(c.left_entropy, c.right_entropy) < 1.0 &&
                           static_cast<double>(got) >= 0.8 * static_cast<double>(c.frequency);
    // The check also keeps the unsigned subtraction from wrapping when several longer runs
    // absorbed more than the frequency.
    if (got < c.frequency) {
      const std::uint64_t residual = c.frequency - got;
      for (std::size_t len = 2; len < k.n; ++len)
        for (std::size_t s = 0; s + len <= k.n; ++s) {
          const NgramKey inner = sub_key(k, s, len);
          if (index.count(inner)) absorbed[inner] += residual;
        }
    }
    if (!redundant) out.accepted.push_back(c);
  }
  return out;
}

support::Status write_candidates(sql::Connection& conn, const MinedCandidates& mined,
                                 std::chrono::steady_clock::time_point started) {
  const std::int64_t now = knowledge::now_ms();
  // The write lock is taken before the version is read, so no other writer can move the version
  // between this read and the update at the end.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  const std::int64_t cur = knowledge::read_dict_version_or_zero(conn);
  const std::int64_t v = cur + 1;
  std::size_t written = 0, failed = 0;
  bool dict_changed = false;
  const std::string today = knowledge::local_date(now);
  for (const auto& c : mined.accepted) {
    const double docs = static_cast<double>(c.docs);
    // A frequency of 12 with 4 documents gives nlp 12, search 8 and ui 20.
    const double nlp = static_cast<double>(c.frequency), search = 2.0 * docs, ui = 2.0 * docs + nlp;
    // A word stays GLOBAL and DISCOVERED with a single document or no context. From two documents
    // on it is TRUSTED, with scope PROJECT if all of them share one directory and GLOBAL if there
    // are several.
    std::string scope = "GLOBAL", status = "DISCOVERED";
    if (c.docs >= 2 && c.contexts.size() == 1) scope = "PROJECT", status = "TRUSTED";
    else if (c.docs >= 2 && c.contexts.size() >= 2) status = "TRUSTED";
    std::int64_t id = 0;
    std::string entity_status = status;
    // The lookup runs inside the transaction, so a second candidate with the same word finds the
    // row that the first one inserted.
    auto found = sql::query_all<std::pair<std::int64_t, std::string>>(
        conn, "SELECT id, status FROM knowledge_entities WHERE canonical_name = ?1 ORDER BY id ASC LIMIT 1", {c.word},
        [](sql::Statement& st) { return sql::read_row<std::pair<std::int64_t, std::string>, std::int64_t, std::string>(st); });
    if (found.ok() && !found->empty()) {
      id = (*found)[0].first;
      const std::string old = (*found)[0].second;
      // SUPPRESSED and MERGED survive mining, and a TRUSTED entity does not fall back to
      // DISCOVERED. Other states, ARCHIVED among them, take the newly computed status.
      auto upd = conn.execute(
          "UPDATE knowledge_entities SET entity_scope = ?2, nlp_score = ?3, search_score = ?4, "
          "ui_score = ?5 + 10.0 * engagement_score, last_seen = ?6, status = CASE "
          "WHEN status IN ('SUPPRESSED', 'MERGED') THEN status "
          "WHEN status = 'TRUSTED' AND ?7 = 'DISCOVERED' THEN status ELSE ?7 END WHERE id = ?1",
          {id, scope, nlp, search, ui, now, status});
      if (!upd.ok()) {
        VX_ERROR(kTarget, "[MINER] Failed to update entity '{}': {}", c.word, upd.error());
        ++failed;
        continue;
      }
      // The CASE above decides the final status, so it is read back; the alias below depends on
      // it.
      auto now_status = sql::query_text(conn, "SELECT status FROM knowledge_entities WHERE id = ?1", {id});
      entity_status = now_status.ok() ? *now_status : old;
      // Only the step into TRUSTED or MERGED changes the dictionary; an entity already there does
      // not.
      if (old != "TRUSTED" && old != "MERGED" && (entity_status == "TRUSTED" || entity_status == "MERGED"))
        dict_changed = true;
    } else {
      auto ins = conn.execute(
          "INSERT INTO knowledge_entities (canonical_name, entity_scope, status, nlp_score, search_score, ui_score, "
          "first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
          {c.word, scope, status, nlp, search, ui, now});
      if (!ins.ok()) {
        VX_ERROR(kTarget, "[MINER] Failed to insert entity '{}': {}", c.word, ins.error());
        ++failed;
        continue;
      }
      id = conn.last_insert_rowid();
      if (status == "TRUSTED") dict_changed = true;
    }
    // Failures in this loop are logged but do not count the entity as failed. An existing context
    // row only gets a new last_seen, which protects it from the cleanup below.
    for (const auto& [key, label] : c.contexts) {
      auto ctx = conn.execute(
          "INSERT INTO entity_contexts (entity_id, context_key, context_type, display_label, weight, last_seen) "
          "VALUES (?1, ?2, 'directory', ?3, 1.0, ?4) "
          "ON CONFLICT(entity_id, context_key) DO UPDATE SET last_seen = excluded.last_seen",
          {id, key, label, now});
      if (!ctx.ok()) VX_ERROR(kTarget, "[MINER] Failed to upsert context for entity '{}': {}", c.word, ctx.error());
      if (auto it = mined.registry.find(key); it != mined.registry.end())
        if (auto r = upsert_context_registry(conn, key, it->second); !r.ok())
          VX_WARN(kTarget, "[MINER] Failed to update context registry '{}': {}", key, r.error());
    }
    // The alias is the lower-cased word, so words that differ only in case share one alias row,
    // which points to the entity written last.
    const std::string alias = support::text::to_lower(support::text::trim(c.word));
    const std::string proposed = entity_status == "SUPPRESSED" ? "SUPPRESSED" : "ACTIVE";
    auto version = sql::query_i64(
        conn,
        "INSERT INTO entity_aliases (alias, display_alias, entity_id, status, dict_version) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(alias) DO UPDATE SET display_alias = excluded.display_alias, "
        "dict_version = CASE WHEN status <> excluded.status OR entity_id <> excluded.entity_id "
        "THEN excluded.dict_version ELSE dict_version END, "
        "entity_id = excluded.entity_id, "
        "status = CASE WHEN status = 'SUPPRESSED' THEN 'SUPPRESSED' ELSE excluded.status END "
        "RETURNING dict_version",
        {alias, c.word, id, proposed, v});
    if (!version.ok()) {
      VX_ERROR(kTarget, "[MINER] Failed to upsert alias '{}': {}", alias, version.error());
      ++failed;
      continue;
    }
    // A new alias, or one whose status or entity differs, comes back with version v; an untouched
    // one returns its older version. Only the former needs files indexed again, once for the alias
    // and once for each context.
    if (*version > cur) {
      if (auto r = knowledge::enqueue_reindex_task(conn, id, alias, std::nullopt, "alias_added"); !r.ok())
        VX_WARN(kTarget, "[MINER] Failed to enqueue alias reindex '{}': {}", alias, r.error());
      for (const auto& [key, label] : c.contexts)
        if (auto r = knowledge::enqueue_reindex_task(conn, id, alias, key, "context_dict_changed"); !r.ok())
          VX_WARN(kTarget, "[MINER] Failed to enqueue context reindex '{}'/{}: {}", alias, key, r.error());
      dict_changed = true;
    }
    (void)conn.execute(
        "INSERT INTO entity_daily_stats (entity_id, date, doc_freq, search_hits) VALUES (?1, ?2, ?3, 0) "
        "ON CONFLICT(entity_id, date) DO UPDATE SET doc_freq = excluded.doc_freq",
        {id, today, static_cast<std::int64_t>(c.docs)});
    ++written;
  }
  // Returns before the commit. A partly successful run goes on, and so does one without
  // candidates, which still cleans up and records its progress.
  if (failed >= 1 && written == 0) return support::err(fmt::format("Failed to insert all {} entities", failed));
  // Stale contexts are deleted first, because the archive step takes only entities that have no
  // context left.
  const std::int64_t cutoff = now - kArchiveAfterMs;
  (void)conn.execute("DELETE FROM entity_contexts WHERE last_seen < ?1", {cutoff});
  auto archived = conn.execute(
      "UPDATE knowledge_entities SET status = 'ARCHIVED' WHERE last_seen < ?1 AND status IN ('TRUSTED', 'DISCOVERED') "
      "AND NOT EXISTS (SELECT 1 FROM entity_contexts c WHERE c.entity_id = knowledge_entities.id)",
      {cutoff});
  const std::int64_t n_archived = archived.ok() ? *archived : 0;
  // run_incremental compares this id with the current maximum to decide when to mine again.
  auto max_id = sql::query_i64(conn, "SELECT IFNULL(MAX(id), 0) FROM files");
  VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_mined_max_id', ?1)",
                      {std::to_string(max_id.ok() ? *max_id : 0)}));
  // The version moves by one however many entries changed. Without a change it stays, so indexed
  // files do not become outdated.
  const bool bump = n_archived > 0 || dict_changed;
  if (bump)
    VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('current_dict_version', ?1)",
                        {std::to_string(v)}));
  VX_TRY(tx.commit());
  VX_INFO(kTarget, "[MINER] 挖掘完成，耗时 {}。共发现 {} 个私有领域实体，已入库，软降级 {} 个过期实体",
          format_elapsed(std::chrono::steady_clock::now() - started), written, n_archived);
  // Placed after the commit, when the new rows are visible to other connections.
  if (bump) scanner::tokenizer::refresh_custom_dictionary();
  return {};
}

// The clock starts before the rows are read, so the logged time covers reading, counting and
// writing.
support::Status mine_new_words() {
  VX_DEBUG(kTarget, "[MINER] 开始执行无监督新词挖掘任务...");
  const auto started = std::chrono::steady_clock::now();
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto rows, sql::query_all<CorpusRow>(
                               conn.get(), "SELECT filename, path FROM files WHERE status = 'active'", {},
                               [](sql::Statement& st) { return sql::read_row<CorpusRow, std::string, std::string>(st); }));
  const MinedCandidates mined = select_candidates(rows);
  return write_candidates(conn.get(), mined, started);
}

}  // namespace tessaro_lib::miner::engine
