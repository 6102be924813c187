#include "commands/covered_dirs.h"

#include <filesystem>
#include <system_error>

#include "db_ops/directories.h"
#include "support/json.h"
#include "utils/path_utils.h"

namespace tessaro_lib::commands {

std::string strip_extended_prefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kLong = "\\\\?\\";
  if (path.substr(0, kUnc.size()) == kUnc) return "\\\\" + std::string(path.substr(kUnc.size()));
  if (path.substr(0, kLong.size()) == kLong) return std::string(path.substr(kLong.size()));
  return std::string(path);
}

std::vector<std::string> covered_among(std::string_view candidate, const std::vector<std::string>& stored) {
  const auto root_norm = utils::path_utils::normalize_root_prefix(candidate);
  std::vector<std::string> out;
  for (const auto& path : stored) {
    if (!utils::path_utils::is_same_or_under(path, candidate)) continue;
    const auto norm = utils::path_utils::normalize_root_prefix(path);
    if (!norm && !root_norm) continue;
    if (norm && root_norm && *norm == *root_norm) continue;  // the candidate itself
    out.push_back(path);
  }
  return out;
}

support::Result<std::vector<std::string>> covered_managed_directories(std::string_view candidate) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(candidate)), ec);
  const std::string resolved = strip_extended_prefix(ec ? std::string(candidate) : canonical.string());
  auto dirs = db_ops::list_scan_directories();
  if (!dirs.ok()) return support::err(dirs.error());
  std::vector<std::string> stored;
  for (const auto& d : dirs.value()) stored.push_back(d.path);
  return covered_among(resolved, stored);
}

void write_browser_binding(std::string& out, const MobileBrowserBinding& b) {
  out += "{\"key_id\":";
  support::json::write_string(out, b.key_id);
  out += ",\"identity_epoch\":" + std::to_string(b.identity_epoch);
  out += ",\"fingerprint_hash\":";
  support::json::write_string(out, b.fingerprint_hash);
  out += ",\"display_name\":";
  support::json::write_string(out, b.display_name);
  out += ",\"last_authenticated_at\":" + std::to_string(b.last_authenticated_at) + "}";
}

std::string browser_bindings_json(const std::vector<MobileBrowserBinding>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_browser_binding(out, list[i]);
  }
  return out + "]";
}

}  // namespace tessaro_lib::commands
