#include "recent/miner_win.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/shell_links.h"
#include "platform/user_registry.h"
#include "support/charset.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace tessaro_lib::recent::miner_win {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaro_lib::recent::miner_win";
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ull;

std::optional<std::int64_t> mtime_secs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

std::string local_time(std::int64_t secs) { return support::rfc3339::format_local({secs, 0}); }

std::optional<std::string> registry_text(platform::UserRegistry& reg, const std::string& key, const std::string& name) {
  auto v = reg.read_value(key, name);
  if (!v || (v->type != 1 && v->type != 2)) return std::nullopt;
  auto text = support::charset::utf16_to_utf8(v->data, true);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  return text;
}

}  // namespace

std::optional<std::string> office_entry_path(std::string_view value) {
  const auto star = value.find('*');
  if (star == std::string_view::npos || value.find('*', star + 1) != std::string_view::npos) return std::nullopt;
  return std::string(value.substr(star + 1));
}

std::optional<std::int64_t> office_entry_time(std::string_view value) {
  const auto at = value.find("[T");
  if (at == std::string_view::npos || at + 18 > value.size()) return std::nullopt;
  std::string_view digits = value.substr(at + 2, 16);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  if (v < kUnixEpochFiletime) return std::nullopt;
  return static_cast<std::int64_t>((v - kUnixEpochFiletime) / 10000000ull);
}

support::Result<std::vector<platform::RecentUse>> cold_scan(const WindowsSourcesDeps& deps) {
  if (!deps.appdata) return support::err("APPDATA environment variable not found");
  const fs::path recent = fs::path(*deps.appdata) / "Microsoft" / "Windows" / "Recent";
  std::error_code ec;
  if (!fs::exists(recent, ec)) return support::err("Recent directory not found: " + recent.string());
  VX_DEBUG(kTarget, "[RECENT] Cold scanning Windows Recent directory: {}", recent.string());
  std::vector<platform::RecentUse> out;
  for (auto it = fs::recursive_directory_iterator(recent, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || support::text::to_lower(it->path().extension().string()) != ".lnk") continue;
    auto target = deps.links ? deps.links->target_of(it->path()) : std::nullopt;
    if (!target || target->empty()) continue;
    auto when = mtime_secs(it->path().string());  // the shortcut's own time
    if (!when) continue;
    out.push_back({*target, local_time(*when), "win_lnk", "FILE_OPENED", 70});
  }
  if (!deps.registry) return out;
  for (const char* app : {"Word", "Excel", "PowerPoint"})
    for (const char* version : {"16.0", "15.0", "14.0"}) {
      const std::string user_mru = fmt::format("Software\\Microsoft\\Office\\{}\\{}\\User MRU", version, app);
      for (const auto& sub : deps.registry->sub_key_names(user_mru)) {
        const std::string file_mru = fmt::format("{}\\{}\\File MRU", user_mru, sub);
        for (const auto& name : deps.registry->value_names(file_mru)) {
          if (name.rfind("Item ", 0) != 0) continue;
          auto value = registry_text(*deps.registry, file_mru, name);
          if (!value) continue;
          auto path = office_entry_path(*value);
          if (!path) continue;
          auto modified = mtime_secs(*path);
          if (!modified) continue;  // the file is gone
          const std::int64_t when = office_entry_time(*value).value_or(*modified);
          out.push_back({*path, local_time(when), "office_mru", "FILE_OPENED", 85});
        }
      }
    }
  return out;
}

}  // namespace tessaro_lib::recent::miner_win
