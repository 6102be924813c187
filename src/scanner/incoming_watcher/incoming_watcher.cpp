#include "scanner/incoming_watcher/incoming_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <unordered_set>

#include "database/database.h"
#include "database/pool.h"
#include "db_ops/directories.h"
#include "exclusion/exclusion_cache.h"
#include "exclusion/gitignore.h"
#include "ext_registry.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "support/log.h"
#include "support/text.h"
#include "utils/path_utils.h"

namespace tessaro_lib::scanner::incoming_watcher {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
constexpr const char* kTarget = "tessaro_lib::scanner::incoming_watcher";

// ---- source labels ---------------------------------------------------------------------------

namespace {
struct LabelRow {
  SourceApp::Kind kind;
  const char* label;
  const char* json;
};
constexpr LabelRow kLabels[] = {{SourceApp::Kind::WeChat, "WeChat", "WeChat"},
                                {SourceApp::Kind::WeCom, "WeCom", "WeCom"},
                                {SourceApp::Kind::Feishu, "Feishu", "Feishu"},
                                {SourceApp::Kind::DingTalk, "DingTalk", "DingTalk"},
                                {SourceApp::Kind::Chrome, "Chrome", "Chrome"},
                                {SourceApp::Kind::Edge, "Edge", "Edge"},
                                {SourceApp::Kind::Firefox, "Firefox", "Firefox"},
                                {SourceApp::Kind::DownloadsFolder, "Downloads", "DownloadsFolder"},
                                {SourceApp::Kind::DesktopFolder, "Desktop", "DesktopFolder"},
                                {SourceApp::Kind::Unknown, "Unknown", "Unknown"}};
}  // namespace

std::string SourceApp::label() const {
  if (kind == Kind::Custom) return custom;
  for (const auto& r : kLabels)
    if (r.kind == kind) return r.label;
  return "Unknown";
}

nlohmann::ordered_json SourceApp::to_json() const {
  if (kind == Kind::Custom) return nlohmann::ordered_json{{"Custom", custom}};
  for (const auto& r : kLabels)
    if (r.kind == kind) return r.json;
  return "Unknown";
}

SourceApp SourceApp::from_label(std::string_view label) {
  for (const auto& r : kLabels)
    if (label == r.label) return SourceApp{r.kind, ""};
  return SourceApp{Kind::Custom, std::string(label)};
}

// ---- settings --------------------------------------------------------------------------------

std::optional<std::string> read_setting(sql::Connection& conn, const std::string& key) {
  auto r = sql::query_text(conn, "SELECT value FROM settings WHERE key = ?", {key});
  if (!r) return std::nullopt;
  return *r;
}

support::Status write_setting(sql::Connection& conn, const std::string& key, const std::string& value) {
  auto r = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  if (!r) return support::err(r.error());
  return support::ok_status();
}

bool incoming_enabled(sql::Connection& conn) {
  auto v = read_setting(conn, "incoming.enabled");
  return !v || *v == "true";
}

std::string folder_key(std::string_view path) {
  return utils::path_utils::normalize_path_key_trimmed(support::text::trim(path));
}

namespace {

// A stored JSON array of strings, or nothing when the value is anything else.
std::optional<std::vector<std::string>> read_string_array(sql::Connection& conn, const std::string& key) {
  auto v = read_setting(conn, key);
  if (!v) return std::nullopt;
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> cleaned(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;
  for (const auto& p : in) {
    if (support::text::trim(p).empty()) continue;
    if (!keys.insert(folder_key(p)).second) continue;
    out.push_back(p);
  }
  return out;
}

std::string array_text(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

PresetFolders preset_folders() {
  PresetFolders out;
  if (auto d = platform::known_folder(platform::KnownFolder::Downloads); d && is_folder(*d)) {
    out.presets.push_back({*d, {SourceApp::Kind::DownloadsFolder, ""}});
    out.default_watched.push_back(out.presets.back());
  }
  if (auto d = platform::known_folder(platform::KnownFolder::Desktop); d && is_folder(*d)) {
    out.presets.push_back({*d, {SourceApp::Kind::DesktopFolder, ""}});
    bool managed = false;
    if (auto dirs = db_ops::list_scan_directories(); dirs.ok())
      for (const auto& m : *dirs) managed = managed || (m.enabled && folder_key(m.path) == folder_key(d->string()));
    if (!managed) out.default_watched.push_back(out.presets.back());
  }
  return out;
}

std::vector<std::string> load_watched_paths(sql::Connection& conn, const std::vector<IncomingFolder>& default_watched) {
  if (auto stored = read_string_array(conn, "incoming.watched_paths")) return cleaned(*stored);
  // Rebuilt from the older form: the defaults not disabled, then the custom folders.
  std::unordered_set<std::string> disabled;
  for (const auto& p : read_string_array(conn, "incoming.disabled_default_paths").value_or(std::vector<std::string>{}))
    disabled.insert(folder_key(p));
  std::vector<std::string> list;
  for (const auto& f : default_watched)
    if (!disabled.count(folder_key(f.path.string()))) list.push_back(f.path.string());
  for (const auto& p : read_string_array(conn, "incoming.custom_paths").value_or(std::vector<std::string>{}))
    list.push_back(p);
  list = cleaned(list);
  if (auto st = write_setting(conn, "incoming.watched_paths", array_text(list)); !st.ok())
    VX_WARN(kTarget, "[INCOMING] Failed to persist watched path migration: {}", st.error());
  return list;
}

support::Result<std::vector<std::string>> save_watched_paths(sql::Connection& conn, const std::vector<std::string>& paths,
                                                             const std::vector<IncomingFolder>& presets) {
  auto list = cleaned(paths);
  std::unordered_set<std::string> preset_keys, list_keys;
  for (const auto& p : presets) preset_keys.insert(folder_key(p.path.string()));
  for (const auto& p : list) list_keys.insert(folder_key(p));
  std::vector<std::string> custom, disabled;
  for (const auto& p : list)
    if (!preset_keys.count(folder_key(p))) custom.push_back(p);
  for (const auto& p : presets)
    if (!list_keys.count(folder_key(p.path.string()))) disabled.push_back(p.path.string());
  VX_TRY(write_setting(conn, "incoming.custom_paths", array_text(custom)));
  VX_TRY(write_setting(conn, "incoming.disabled_default_paths", array_text(disabled)));
  VX_TRY(write_setting(conn, "incoming.watched_paths", array_text(list)));
  return list;
}

std::vector<IncomingFolder> watched_folders(sql::Connection& conn) {
  auto presets = preset_folders();
  std::vector<IncomingFolder> out;
  for (const auto& p : load_watched_paths(conn, presets.default_watched)) {
    // A stored folder may have been saved before the check refused such a path, or a link in it may
    // lead elsewhere since: neither is scanned.
    if (!is_folder(p) || utils::path_utils::incoming_path_escapes(p)) continue;
    SourceApp src{SourceApp::Kind::Custom, p};
    for (const auto& pre : presets.presets)
      if (folder_key(pre.path.string()) == folder_key(p)) {
        src = pre.source_app;
        break;
      }
    out.push_back({fs::path(p), src});
  }
  return out;
}

// ---- detection scan --------------------------------------------------------------------------

int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

namespace {

int64_t ms_of(const statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
}

std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace

void scan_folder(sql::Connection& conn, const fs::path& folder, const SourceApp& source, int64_t since) {
  const int64_t now = unix_ms_now();
  std::unordered_set<std::string> known;
  if (auto rows = sql::query_all<std::string>(conn, "SELECT path FROM incoming_files", {},
                                              [](sql::Statement& s) { return s.get_text(0); });
      rows)
    known.insert(rows->begin(), rows->end());
  auto filter = filter::build_scan_filter(folder.string());
  const std::string label = source.label();
  auto upsert = [&](const std::string& path, int64_t discovered) {
    (void)conn.execute(
        "INSERT INTO incoming_files \n                        (path, source_app, intent, lifecycle_state, "
        "discovered_at, last_action_at, is_processed) \n                        VALUES (?1, ?2, 'PendingDecision', "
        "'Hot', ?3, ?4, 0)\n                        ON CONFLICT(path) DO UPDATE SET\n                            "
        "discovered_at = ?3",
        {path, label, discovered, now});
  };
  if (!gitignore::match_path(filter, folder.string(), gitignore::IsDir::Yes).allowed) return;
  struct Item {
    fs::path dir;
    int depth;
  };
  std::vector<Item> stack{{folder, 0}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator d(it.dir, ec), end;
    std::vector<Item> subdirs;
    for (; !ec && d != end; d.increment(ec)) {
      const fs::path p = d->path();
      const std::string text = p.string();
      if (!support::text::is_valid_utf8(text)) continue;
      std::error_code e2;
      const bool link = d->is_symlink(e2);
      const bool dir = !link && d->is_directory(e2);
      if (!gitignore::match_path(filter, text, dir ? gitignore::IsDir::Yes : gitignore::IsDir::No).allowed) continue;
      if (dir) {
        if (it.depth + 1 < 4) subdirs.push_back({p, it.depth + 1});
        continue;
      }
      // A link is no file that arrived: one unpacked from an archive may lead to any file of the
      // user's (a key, a password store), which archiving would copy into a project folder.
      if (link) continue;
      const std::string ext = extension_of(p.filename().string());
      if (ext.empty() || !ext_registry::contains_extension(ext)) continue;
      struct statx sx {};
      // Not through a link either, should the entry have become one since it was listed.
      if (::statx(AT_FDCWD, text.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
      if (!S_ISREG(sx.stx_mode)) continue;
      const int64_t modified = ms_of(sx.stx_mtime);
      const int64_t created = (sx.stx_mask & STATX_BTIME) ? ms_of(sx.stx_btime) : 0;
      if (known.count(text) && modified < since && created < since) continue;
      upsert(text, created > 0 ? created : modified > 0 ? modified : now);
    }
    // Depth first, in listing order.
    for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) stack.push_back(std::move(*r));
  }
}

int64_t parse_last_scan_at(std::string_view t) {
  // Sign and digits only; anything else, or a value out of range, reads 0.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return 0;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return 0;
  int64_t v = 0;
  auto r = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
  return r.ec == std::errc() ? v : 0;
}

void incoming_scan_pass(sql::Connection& conn, std::optional<int64_t> since) {
  auto folders = watched_folders(conn);
  int64_t from = 0;
  if (since) from = *since;
  else if (auto v = read_setting(conn, "incoming.last_scan_at")) from = parse_last_scan_at(*v);
  const int64_t start = unix_ms_now();
  for (const auto& f : folders) scan_folder(conn, f.path, f.source_app, from);
  (void)write_setting(conn, "incoming.last_scan_at", std::to_string(start));
}

// ---- the watcher task ------------------------------------------------------------------------

IncomingWatcher::IncomingWatcher(platform::DirWatcherFactory make_watcher, std::function<void()> emit_updated)
    : make_watcher_(std::move(make_watcher)), emit_updated_(std::move(emit_updated)) {
  platform::DirWatchHandler h;
  h.on_event = [this](platform::WatchEvent e) {
    using K = platform::WatchEventKind;
    if (e.kind == K::Access || e.kind == K::Other || e.kind == K::ModifyMetadataAccessTime) return;
    pending_ = true;
  };
  // A folder whose watch ended leaves the watched set, so that a new one is watched again.
  h.on_error = [this](platform::WatchError e) {
    if (e.kind != platform::WatchErrorKind::WatchEnded || e.paths.empty()) return;
    std::lock_guard lk(mu_);
    std::erase(watched_, e.paths[0]);
  };
  auto w = make_watcher_ ? make_watcher_(std::move(h)) : support::Result<std::unique_ptr<platform::DirWatcher>>(
                                                             support::err("no directory-watch facility"));
  if (w.ok()) watcher_ = std::move(w).value();
}

IncomingWatcher::~IncomingWatcher() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> IncomingWatcher::watched() const {
  std::lock_guard lk(mu_);
  return watched_;
}

void IncomingWatcher::reconcile(sql::Connection& conn) {
  if (!watcher_) return;
  std::vector<std::string> desired;
  if (incoming_enabled(conn))
    for (const auto& f : watched_folders(conn)) desired.push_back(f.path.string());
  std::vector<std::string> current = watched();
  for (const auto& p : current)
    if (std::find(desired.begin(), desired.end(), p) == desired.end()) {
      (void)watcher_->remove_watch(p);
      std::lock_guard lk(mu_);
      std::erase(watched_, p);
    }
  for (const auto& p : desired)
    if (std::find(current.begin(), current.end(), p) == current.end() && watcher_->add_watch(p, true).ok()) {
      std::lock_guard lk(mu_);
      watched_.push_back(p);
    }
}

bool IncomingWatcher::debounce_tick(sql::Connection& conn) {
  if (!pending_.exchange(false)) return false;
  incoming_scan_pass(conn, std::nullopt);
  if (emit_updated_) emit_updated_();
  return true;
}

void IncomingWatcher::start() {
  thread_ = std::thread([this] { run(); });
}

void IncomingWatcher::run() {
  using clock = std::chrono::steady_clock;
  auto next_reconcile = clock::now();
  auto next_debounce = clock::now();
  while (!stop_.is_cancelled()) {
    const auto now = clock::now();
    if (now >= next_reconcile) {
      next_reconcile = now + std::chrono::seconds(30);
      if (auto c = database::get_connection(); c.ok()) reconcile(c->get());
    }
    if (now >= next_debounce) {
      next_debounce = now + std::chrono::seconds(5);
      if (pending_)
        if (auto c = database::get_connection(); c.ok()) debounce_tick(c->get());
    }
    stop_.wait_for(std::chrono::ceil<std::chrono::milliseconds>(std::min(next_reconcile, next_debounce) - clock::now()));
  }
}

bool start_incoming_watcher(platform::Shell& app) {
  if (app.service<IncomingWatcher>()) return false;
  platform::Shell* shell = &app;
  auto w = std::make_shared<IncomingWatcher>(platform::create_linux_dir_watcher, [shell] {
    (void)shell->emit("incoming_files_updated", "null");
  });
  if (!app.manage_if_absent(IncomingWatcher::kManagedKind, w)) return false;
  w->start();
  return true;
}

}  // namespace tessaro_lib::scanner::incoming_watcher
