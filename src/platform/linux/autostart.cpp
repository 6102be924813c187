#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/autostart.h"
#include "platform/known_folders.h"

namespace tessaro_lib::platform {
namespace {

// Exec= quoting of the desktop entry specification: every argument double-quoted, with
// ", `, $ and \ escaped; % doubled so it is not read as a field code.
std::string quote_exec_arg(const std::string& a) {
  std::string out = "\"";
  for (char c : a) {
    if (c == '\\') { out += "\\\\\\\\"; continue; }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

std::filesystem::path autostart_dir() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return std::filesystem::path(v) / "autostart";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".config" / "autostart";
  return {};
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string name, std::vector<std::string> args, std::filesystem::path exe)
      : name_(std::move(name)), args_(std::move(args)), exe_(std::move(exe)) {}

  std::filesystem::path file() const {
    std::string lower = name_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto dir = autostart_dir();
    return dir.empty() ? dir : dir / (lower + ".desktop");
  }

  support::Result<bool> is_enabled() override {
    auto f = file();
    if (f.empty()) return support::err("autostart directory is unavailable");
    std::error_code ec;
    return std::filesystem::is_regular_file(f, ec);
  }

  support::Status enable() override {
    auto f = file();
    if (f.empty()) return support::err("autostart directory is unavailable");
    std::error_code ec;
    std::filesystem::create_directories(f.parent_path(), ec);
    if (ec) return support::err(ec.message());
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(name_, exe_, args_);
    out.close();
    if (!out) return support::err("cannot write " + f.string());
    return {};
  }

  support::Status disable() override {
    auto f = file();
    if (f.empty()) return support::err("autostart directory is unavailable");
    std::error_code ec;
    std::filesystem::remove(f, ec);
    if (ec) return support::err(ec.message());
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string> args_;
  std::filesystem::path exe_;
};

}  // namespace

std::string autostart_entry_text(const std::string& app_name, const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) {
  std::string exec = quote_exec_arg(executable.string());
  for (const auto& a : args) exec += " " + quote_exec_arg(a);
  return "[Desktop Entry]\nType=Application\nName=" + app_name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::unique_ptr<Autostart> make_autostart(std::string app_name, std::vector<std::string> args,
                                          std::filesystem::path executable) {
  return std::make_unique<XdgAutostart>(std::move(app_name), std::move(args), std::move(executable));
}

}  // namespace tessaro_lib::platform
