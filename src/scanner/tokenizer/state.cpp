// Process-wide tokenizer state: the resident trie and the current segmenter snapshot, each
// behind its own read-write lock. Readers copy what they need and let go at once.
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "config/config.h"
#include "database/database.h"
#include "config/runtime_paths.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::scanner::tokenizer {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::tokenizer";

// The resident trie and its root index change together under mu. The flag has a lock of its own,
// so is_trie_resident() does not queue behind a match that holds mu.
struct Resident {
  std::shared_mutex mu;
  std::optional<trie_cache::TrieBytes> bytes;
  std::optional<trie_cache::RootChildren> root;  // of bytes
  std::shared_mutex flag_mu;
  bool flag = false;
};
Resident& resident() {
  static Resident* r = new Resident();  // never destroyed: readers may outlive static teardown
  return *r;
}

// The snapshot is replaced whole and not edited in place. A reader that copied the pointer keeps
// the old state alive until it lets go.
struct Holder {
  std::shared_mutex mu;
  std::shared_ptr<const SegmenterState> state;
};
Holder& holder() {
  static Holder* h = new Holder();
  return *h;
}

std::shared_ptr<const SegmenterDict> load_segmenter_dict(const fs::path& path) {
  auto bytes = trie_cache::read_trie_file(path);
  if (!bytes) return nullptr;
  return SegmenterDict::from_bytes(std::move(*bytes));
}

// Frequency of a custom word from the entity's score: truncated, saturated, at least 3.
std::uint64_t alias_freq(const sql::Value& v) {
  // Integers and reals both pass through double, so 7.9 gives 7, while 0.8 and -2 give 0 and end
  // at the floor of 3. A score that is null, text or a blob gets 3 directly.
  double d = 0;
  if (auto* i = std::get_if<std::int64_t>(&v.storage())) d = double(*i);
  else if (auto* f = std::get_if<double>(&v.storage())) d = *f;
  else return 3;
  std::uint64_t f = 0;
  if (std::isnan(d) || d <= 0) f = 0;
  else if (d >= 18446744073709551616.0) f = std::numeric_limits<std::uint64_t>::max();
  else f = static_cast<std::uint64_t>(d);
  return f < 3 ? 3 : f;
}

// Strict decimal parse: an empty string, a lone sign or any other character, a space included,
// gives 0, the same value as a missing version.
std::int64_t parse_version(const std::string& s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive, so that "-9223372036854775808" still
  // parses.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + std::uint64_t(s[i] - '0');
    if (v > limit) return 0;
  }
  // The negation is done unsigned, because the magnitude of the smallest int64 has no positive
  // counterpart: for "-5", 0 - 5 wraps and converts back to -5.
  return neg ? std::int64_t(0 - v) : std::int64_t(v);
}

}  // namespace

// Takes ownership of the bytes. A buffer that fails validation is dropped, and whatever trie and
// flag were there before stay as they are.
void lock_resident_trie(trie_cache::TrieBytes bytes) {
  if (!trie_cache::validate_archived_root(bytes.span())) {
    VX_ERROR(kTarget, "[TOKENIZER] zero-copy buffer validation failed: {}", trie_cache::kValidationFailure);
    return;
  }
  // Read before the lock, so that readers wait for the swap alone.
  trie_cache::RootChildren root(trie_cache::TrieView(bytes.span()));
  auto& r = resident();
  std::unique_lock lk(r.mu);
  r.bytes = std::move(bytes);
  r.root = std::move(root);
  // Taken while mu is still held, so the flag turns true only once the bytes and root are in
  // place. Keep this order, mu before flag_mu, wherever both are needed.
  std::unique_lock flk(r.flag_mu);
  r.flag = true;
  VX_DEBUG(kTarget, "✅ Trie树0拷贝池已锁定，常驻分词器");
}

bool is_trie_resident() {
  auto& r = resident();
  std::shared_lock lk(r.flag_mu);
  return r.flag;
}

std::vector<trie_cache::TrieMatch> resident_longest_matches(std::string_view text) {
  auto& r = resident();
  // Held for the whole match, since span points into the resident bytes and a swap would replace
  // them under the reader.
  std::shared_lock lk(r.mu);
  if (!r.bytes) return {};
  const auto span = r.bytes->span();
  return trie_cache::longest_matches(text, span, span.size() >= trie_cache::kRootSize ? span.size() - trie_cache::kRootSize : 0,
                                     r.root ? &*r.root : nullptr);
}

// Loaded once, on first use, and shared by every later snapshot. The outcome is kept for the life
// of the process, even the empty dictionary, so a file put in place afterwards is not picked up
// until a restart. The runtime directory wins over the project one.
std::shared_ptr<const SegmenterDict> builtin_segmenter_dict() {
  static const std::shared_ptr<const SegmenterDict> dict = [] {
    std::vector<fs::path> places;
    if (auto root = config::try_runtime_root(); root.ok()) {
      places.push_back(*root / "data" / "dicts" / kSegmenterDictFile);
      places.push_back(project_root(*root) / "data" / "dicts" / kSegmenterDictFile);
    }
    for (const auto& p : places)
      if (auto d = load_segmenter_dict(p)) {
        VX_DEBUG(kTarget, "[TOKENIZER] Segmenter dictionary {} ({} words)", p.string(), d->word_count());
        return d;
      }
    VX_WARN(kTarget, "[TOKENIZER] 分词词典 {} 缺失或损坏，分词只按单字切分", kSegmenterDictFile);
    return SegmenterDict::empty();
  }();
  return dict;
}

std::shared_ptr<const SegmenterState> current_segmenter() {
  auto& h = holder();
  {
    std::shared_lock lk(h.mu);
    if (h.state) return h.state;
  }
  // Built without the lock, as the first call may read the dictionary from disk. Two threads can
  // both get here; the first to store wins and the other returns that state, dropping its own.
  auto fresh = std::make_shared<const SegmenterState>(SegmenterState{Segmenter(builtin_segmenter_dict()), {}, 0});
  std::unique_lock lk(h.mu);
  if (!h.state) h.state = std::move(fresh);
  return h.state;
}

// Starts from the base dictionary each time, so aliases no longer selected disappear. With a null
// connection the new state has no custom words and version 0.
void rebuild_segmenter(bool integration_enabled, sql::Connection* conn) {
  SegmenterState next{Segmenter(builtin_segmenter_dict()), {}, 0};
  std::size_t added = 0;
  if (integration_enabled && conn) {
    auto st = conn->prepare(
        "SELECT a.alias, e.nlp_score FROM entity_aliases a JOIN knowledge_entities e ON a.entity_id = e.id "
        "WHERE a.status = 'ACTIVE' AND e.status IN ('TRUSTED', 'MERGED')");
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      auto alias = st->get_text(0);
      if (!alias || alias->empty()) continue;
      // When two rows carry the same alias, add_word keeps one entry with the frequency of the row
      // read last, while added counts both.
      next.segmenter.add_word(*alias, alias_freq(st->get_value(1)), "nz");
      next.custom_words.insert(*alias);
      ++added;
    }
  }
  VX_DEBUG(kTarget, "[TOKENIZER] Segmenter rebuilt: main dictionary + {} custom words", added);
  // The version is read even when integration is off.
  if (conn) {
    auto v = sql::query_text(*conn, "SELECT value FROM settings WHERE key = 'current_dict_version'");
    next.dict_version = v ? parse_version(*v) : 0;
  }
  auto ptr = std::make_shared<const SegmenterState>(std::move(next));
  auto& h = holder();
  // Everything slow is done by now; the lock covers just the pointer swap.
  std::unique_lock lk(h.mu);
  h.state = std::move(ptr);
}

void refresh_custom_dictionary() {
  const bool enabled = config::current_config().knowledge.search_dictionary_integration_enabled;
  auto conn = database::get_connection();
  rebuild_segmenter(enabled, conn.ok() ? &conn->get() : nullptr);
}

// The returned views point into text, not into the snapshot, so the caller must keep text alive
// while using them.
std::vector<std::string_view> cut_precise(std::string_view text) { return current_segmenter()->segmenter.cut(text); }
std::vector<std::string_view> cut_all(std::string_view text) { return current_segmenter()->segmenter.cut_all(text); }
std::int64_t current_dict_version() { return current_segmenter()->dict_version; }

// Makes sure a segmenter exists; the result tells only whether the trie is resident, not how the
// segmenter fared.
bool init_shared_tokenizer() {
  (void)current_segmenter();
  return is_trie_resident();
}

// Climbs at most three levels, stopping at the top: "/a/b/c/d" gives "/a", "/a/b" gives "/", and
// an empty path stays ".".
fs::path project_root(const fs::path& exe_dir) {
  fs::path p = exe_dir.empty() ? fs::path(".") : exe_dir;
  for (int i = 0; i < 3; ++i) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  return p;
}

void bootstrap_dictionary(const fs::path& runtime_root) {
  const fs::path dicts = runtime_root / "data" / "dicts";
  std::error_code ec;
  fs::create_directories(dicts, ec);  // errors ignored: the fallback still runs
  const fs::path runtime_trie = dicts / kCoreDictFile;
  const fs::path root = project_root(runtime_root);
  const fs::path project_trie = root / "data" / "dicts" / kCoreDictFile;
  VX_DEBUG(kTarget, "[TOKENIZER] Project root: {}", support::text::debug_quote(root.string()));
  VX_DEBUG(kTarget, "[TOKENIZER] Project trie path: {}", support::text::debug_quote(project_trie.string()));

  auto try_load = [&](const char* done) {
    auto load = trie_cache::load_trie(runtime_trie);
    if (!load.valid || !load.bytes) return false;
    lock_resident_trie(std::move(*load.bytes));
    if (!is_trie_resident()) return false;
    VX_DEBUG(kTarget, "{}", done);
    VX_DEBUG(kTarget, "[TOKENIZER] Trie cache path: {}", load.path_display);
    return true;
  };
  bool loaded = fs::exists(runtime_trie, ec) && try_load("[TOKENIZER] Trie tree loaded from runtime cache");
  // Reached when the runtime copy is absent or did not load. The equivalent() test keeps a file
  // from being copied onto itself when both paths lead to it; if the runtime file does not exist
  // it yields false and the copy goes ahead.
  if (!loaded && fs::exists(project_trie, ec) && !fs::equivalent(project_trie, runtime_trie, ec)) {
    VX_DEBUG(kTarget, "[TOKENIZER] 从项目目录复制Trie树到运行时目录...");
    std::error_code cec;
    fs::copy_file(project_trie, runtime_trie, fs::copy_options::overwrite_existing, cec);
    if (cec) {
      VX_WARN(kTarget, "[TOKENIZER] 复制Trie树失败：{}", cec.message());
    } else {
      VX_DEBUG(kTarget, "[TOKENIZER] Trie树复制成功，从运行时目录加载...");
      loaded = try_load("[TOKENIZER] Trie tree loaded after copy");
    }
  }
  if (!init_shared_tokenizer()) {
    VX_WARN(kTarget, "[TOKENIZER] Trie树未加载，分词降级为词典分词器 + 字符N-gram");
    VX_WARN(kTarget, "[TOKENIZER] 提示：将 core_dict.trie.bin 放入 data/dicts/ 目录或 AppData/Local/{}/dicts/ 目录",
            "com.vornix.desktop");
  }
  // Runs whether or not the trie loaded, replacing the plain snapshot made just above with one
  // that has the custom words and the stored version.
  refresh_custom_dictionary();
}

}  // namespace tessaro_lib::scanner::tokenizer
