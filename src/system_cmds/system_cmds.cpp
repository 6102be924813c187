#include "system_cmds/system_cmds.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/executable.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::system_cmds {
namespace fs = std::filesystem;

namespace {

constexpr unsigned char kDragIcon[] = {
#include "system_cmds/drag_icon.inc"
};

std::atomic<bool> g_daemon_mode{false};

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
    if (text == kCurrentEngineSchema || text == "v26.4.30") {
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

bool daemon_mode_requested() { return g_daemon_mode.load(); }
void request_daemon_mode() { g_daemon_mode.store(true); }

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

std::pair<fs::path, bool> current_executable_path(bool flag) {
  auto exe = platform::current_exe();
  return {exe ? *exe : fs::path("vornix.exe"), flag};
}

}  // namespace tessaro_lib::system_cmds
