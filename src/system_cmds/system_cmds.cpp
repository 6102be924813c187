#include "system_cmds/system_cmds.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/executable.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::system_cmds {
namespace fs = std::filesystem;

namespace {

constexpr unsigned char kDragIcon[] = {
#include "system_cmds/drag_icon.inc"
};

void write_marker(support::sqlite::Connection& conn, std::string_view value) {
  (void)settings::set_value(conn, kEngineSchemaKey, value);
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool engine_schema_is_current(support::sqlite::Connection& conn, const fs::path& meta_file, const fs::path& legacy_file) {
  auto marker = settings::get_value(conn, kEngineSchemaKey);
  if (marker && marker.value() && !marker.value()->empty()) return *marker.value() == kCurrentEngineSchema;
  std::error_code ec;
  if (fs::exists(legacy_file, ec)) {
    std::string text;
    if (std::ifstream in(legacy_file, std::ios::binary); in)
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(legacy_file, ec);
    text = trimmed(std::move(text));
    if (text == kCurrentEngineSchema) {
      write_marker(conn, kCurrentEngineSchema);
      return true;
    }
  }
  if (fs::exists(meta_file, ec)) return false;
  // No index yet: the one that will be built is current.
  write_marker(conn, kCurrentEngineSchema);
  return true;
}

void invalidate_engine_version(support::sqlite::Connection* conn, const fs::path& legacy_file) {
  if (conn) write_marker(*conn, "");
  std::error_code ec;
  fs::remove(legacy_file, ec);
}

support::Result<fs::path> drag_icon_path(const fs::path& data_dir) {
  const fs::path dir = data_dir / "temp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return support::err("Failed to create temp dir: " + ec.message());
  const fs::path file = dir / "drag_icon.png";
  auto size = fs::file_size(file, ec);
  if (!ec && size == sizeof kDragIcon) return file;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(kDragIcon), sizeof kDragIcon);
  if (out) out.close();
  if (!out) return support::err(std::string("Failed to write drag icon to disk: ") + std::strerror(errno));
  return file;
}

std::size_t drag_icon_size() { return sizeof kDragIcon; }

bool daemon_mode_requested(const platform::Shell& shell) {
  auto mode = shell.service<DaemonMode>();
  return mode && mode->requested.load();
}

void request_daemon_mode(platform::Shell& shell) {
  (void)shell.manage_if_absent(DaemonMode::kManagedKind, std::make_shared<DaemonMode>());
  shell.service<DaemonMode>()->requested.store(true);
}

bool is_tray_silent_flag(const std::string& a) { return a == "--autostart" || a == "--daemon" || a == "--hidden"; }

bool detect_tray_silent_start(const std::vector<std::string>& args) {
  constexpr const char* kTarget = "tessaro_lib";
  std::string joined = "[";
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? ", " : "") + support::text::debug_quote(args[i]);
  joined += "]";
  VX_INFO(kTarget, "[TRAY_SILENT_START] App launched with args: {}", joined);
  for (const auto& a : args)
    if (is_tray_silent_flag(a)) {
      VX_INFO(kTarget, "[TRAY_SILENT_START] Background launch detected: {}", a);
      return true;
    }
  return false;
}

std::pair<fs::path, bool> current_executable_path(bool flag, const support::Result<fs::path>& exe) {
  return {exe ? *exe : fs::path("vornix.exe"), flag};
}

}  // namespace tessaro_lib::system_cmds

namespace tessaro_lib::system_cmds {

namespace {

constexpr const char* kUpdateTarget = "tessaro_lib::commands::system_cmds";
constexpr const char* kAcceptedState = "accepted-release-manifest.json";

bool plain_version(const std::string& v) {
  if (v.empty() || v.size() > 64 || v.find("..") != std::string::npos) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '+') return false;
  return true;
}

support::Error not_verified(const std::string& why) {
  VX_WARN(kUpdateTarget, "[UPDATER] Installer refused: {}", why);
  return support::err(kInstallerNotVerified);
}

}  // namespace

std::string updater_script() {
  return "@echo off\r\n"
         "ping 127.0.0.1 -n 3 > nul\r\n"
         "start /wait \"\" /D \"%~2\" \"%~1\"\r\n"
         "del \"%~1\"\r\n"
         "del \"%~f0\"\r\n";
}

support::Result<VerifiedInstaller> verify_update_installer(const fs::path& temp_update, const std::string& requested,
                                                           const std::string& kept_suffix) {
  const fs::path asked_path(requested);
  if (!asked_path.is_absolute() || asked_path.lexically_normal() != asked_path)
    return not_verified("not the verified installer: " + requested);
  std::ifstream in(temp_update / kAcceptedState, std::ios::binary);
  if (!in) return not_verified("no accepted release manifest");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string version, digest;
  try {
    const auto state = nlohmann::json::parse(text);
    for (const char* key : {"version", "manifest_sha256", "package_sha256", "key_id"})
      if (!state.is_object() || !state.contains(key) || !state.at(key).is_string())
        return not_verified(std::string("accepted manifest state lacks ") + key);
    version = state.at("version").get<std::string>();
    digest = support::text::ascii_lower(state.at("package_sha256").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return not_verified("accepted manifest state is not JSON");
  }
  if (!plain_version(version) || digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    return not_verified("accepted manifest state holds no usable version or digest");
  const fs::path expected = temp_update / ("vornix_setup_" + version + kept_suffix);
  std::error_code ec;
  const fs::path asked = fs::weakly_canonical(fs::path(requested), ec);
  if (ec || asked != fs::weakly_canonical(expected, ec) || ec) return not_verified("not the verified installer: " + requested);
  const auto st = fs::symlink_status(expected, ec);
  if (ec || !fs::is_regular_file(st)) return not_verified("installer is not a regular file");
  std::ifstream file(expected, std::ios::binary);
  if (!file) return not_verified("installer cannot be read");
  support::hash::Digest sha(support::hash::Digest::Kind::Sha256);
  std::uintmax_t size = 0;
  std::vector<char> buf(1 << 16);
  while (file.read(buf.data(), static_cast<std::streamsize>(buf.size())) || file.gcount() > 0) {
    sha.update(buf.data(), static_cast<std::size_t>(file.gcount()));
    size += static_cast<std::uintmax_t>(file.gcount());
  }
  if (file.bad()) return not_verified("installer cannot be read");
  if (sha.finish_hex() != digest) return not_verified("installer digest differs from the accepted manifest");
  return VerifiedInstaller{expected, size, version};
}

support::Status recheck_installer(const VerifiedInstaller& v) {
  std::error_code ec;
  const auto st = fs::symlink_status(v.path, ec);
  if (ec || !fs::is_regular_file(st) || fs::file_size(v.path, ec) != v.size || ec)
    return not_verified("installer changed after its check");
  return {};
}

}  // namespace tessaro_lib::system_cmds
