#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/known_folders.h"

namespace tessaro_lib::platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// XDG variables must hold absolute paths; anything else is ignored.
std::optional<std::filesystem::path> xdg_or(const char* var, const char* below_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/Downloads" style values).
std::optional<std::filesystem::path> user_dir(const char* name, const char* fallback) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto config = xdg_or("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line, key = std::string("XDG_") + name + "_DIR=";
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) != 0) continue;
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.rfind("$HOME", 0) == 0) return std::filesystem::path(home->string() + v.substr(5));
      if (!v.empty() && v.front() == '/') return std::filesystem::path(v);
    }
  }
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::LocalAppData: return xdg_or("XDG_DATA_HOME", ".local/share");
    case KnownFolder::Downloads: return user_dir("DOWNLOAD", "Downloads");
    case KnownFolder::Desktop: return user_dir("DESKTOP", "Desktop");
    case KnownFolder::Documents: return user_dir("DOCUMENTS", "Documents");
  }
  return std::nullopt;
}

}  // namespace tessaro_lib::platform
