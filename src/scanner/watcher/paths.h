// Path text helpers of the watcher: watched paths are absolute native paths in '/' form.
#pragma once

#include <string>

namespace tessaro_lib::scanner::watcher {

inline std::string parent_of(const std::string& path) {
  auto i = path.find_last_of('/');
  if (i == std::string::npos) return path;
  return i == 0 ? "/" : path.substr(0, i);
}

// The path is the base itself or lies below it, component by component.
inline bool within(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

}  // namespace tessaro_lib::scanner::watcher
