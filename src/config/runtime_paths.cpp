#include "config/runtime_paths.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "platform/executable.h"
#include "platform/known_folders.h"
#include "records/platform_reads.h"
#include "support/log.h"

namespace tessaro_lib::config {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tessaro_lib::config";

[[noreturn]] void exit_unresolved(const std::string& message) {
  VX_ERROR(kTarget, "{}", message);
  support::log::flush();
  std::exit(70);
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

bool is_unicode_space(UChar32 c) { return u_isUWhiteSpace(c); }

std::string trim_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  int32_t b = 0, e = u.length();
  while (b < e && is_unicode_space(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    int32_t p = u.moveIndex32(e, -1);
    if (!is_unicode_space(u.char32At(p))) break;
    e = p;
  }
  std::string out;
  u.tempSubStringBetween(b, e).toUTF8String(out);
  return out;
}

}  // namespace

support::Result<fs::path> try_runtime_root(const ExecutablePath& exe) {
  if (!exe) return support::err(exe.error());
  fs::path parent = exe->parent_path();
  if (parent.empty() || parent == *exe) return support::err("current executable has no parent directory");
  return parent;
}

fs::path runtime_root(const ExecutablePath& exe) {
  auto r = try_runtime_root(exe);
  if (!r)
    exit_unresolved(
        "[APP] Cannot resolve the release program root from current_exe; refusing to select a persistent runtime "
        "directory: " +
        r.error());
  return std::move(r).value();
}

fs::path app_root_dir(const ExecutablePath& exe) { return runtime_root(exe); }
fs::path data_dir(const ExecutablePath& exe) { return runtime_root(exe) / "data"; }
fs::path fts_index_dir(const ExecutablePath& exe) { return runtime_root(exe) / "data" / "fts"; }
fs::path dicts_dir(const ExecutablePath& exe) { return runtime_root(exe) / "data" / "dicts"; }
fs::path database_path(const ExecutablePath& exe) { return app_root_dir(exe) / "data" / "vornix.db"; }
fs::path logs_dir(const ExecutablePath& exe) { return runtime_root(exe) / "logs"; }
fs::path diagnostics_dir(const ExecutablePath& exe) { return runtime_root(exe) / "diagnostics"; }
fs::path temp_update_dir(const ExecutablePath& exe) { return runtime_root(exe) / "temp_update"; }

support::Result<fs::path> try_webview_profile_dir() {
  auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
  if (!local) return support::err("[WEBVIEW_PROFILE] Windows LOCALAPPDATA directory is unavailable");
  return *local / "com.vornix.desktop" / "webview";
}

fs::path webview_profile_dir() {
  auto r = try_webview_profile_dir();
  if (!r) exit_unresolved(r.error());
  return std::move(r).value();
}

support::Result<RuntimePaths> runtime_paths_for_root(const fs::path& root) {
  VX_TRY_ASSIGN(fs::path webview, try_webview_profile_dir());
  return RuntimePaths{root / "data", root / "logs", root / "diagnostics", root / "temp_update", std::move(webview)};
}

support::Result<RuntimePaths> try_runtime_paths(const ExecutablePath& exe) {
  VX_TRY_ASSIGN(fs::path root, try_runtime_root(exe));
  return runtime_paths_for_root(root);
}

RuntimePaths runtime_paths(const ExecutablePath& exe) {
  fs::path root = runtime_root(exe);
  return RuntimePaths{root / "data", root / "logs", root / "diagnostics", root / "temp_update", webview_profile_dir()};
}

fs::path app_base_dir(const ExecutablePath& exe) {
  if (exe && exe->has_parent_path()) return exe->parent_path();
  if (auto cwd = platform::current_dir()) return *cwd;
  return fs::path(".");
}

std::string normalize_install_location(std::string_view text) {
  std::string s(text);
  if (s.rfind("\\\\?\\UNC\\", 0) == 0) s = "\\\\" + s.substr(8);
  else if (s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
  for (char& c : s)
    if (c == '/') c = '\\';
  s = lower_unicode(s);
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

bool is_portable_copy_of(std::string_view base_dir, const std::vector<std::string>& install_locations) {
  const std::string base = normalize_install_location(base_dir);
  for (const auto& raw : install_locations) {
    std::string loc = trim_unicode(raw);
    if (loc.empty()) continue;
    if (loc.size() >= 2 && loc.front() == '"' && loc.back() == '"') {
      loc = loc.substr(1, loc.size() - 2);
      if (loc.empty()) continue;
    }
    if (normalize_install_location(loc) == base) return false;
  }
  return true;
}

bool is_portable_copy(platform::UserRegistry& registry) {
  return is_portable_copy_of(app_base_dir().string(), records::read_uninstall_entry(registry));
}
bool runs_from_install_location(platform::UserRegistry& registry, const ExecutablePath& exe) {
  return !is_portable_copy_of(app_base_dir(exe).string(), records::read_uninstall_entry(registry));
}

}  // namespace tessaro_lib::config
