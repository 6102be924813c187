// What the front end may read: the one decision every file read and folder listing of a command
// or a bridge route asks for. A path is served only when, symbolic links resolved, it lies inside
// an enabled managed folder and no exclusion rule takes it, or when it is a file the program
// itself handed out inside the runtime root. A service in the application's managed state.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

inline constexpr const char* kPathOutsideManagedFolders = "PATH_OUTSIDE_MANAGED_FOLDERS";
// "INVALID_PATH|reason=<empty|nul|utf8|too_long|relative|tilde|url|encoded_separator>"
inline constexpr const char* kInvalidPath = "INVALID_PATH";
// Longer path texts are refused before any look-up (the system's own limit).
inline constexpr std::size_t kMaxPathText = 4096;

// The text checks alone, no file system: an absolute path of valid UTF-8 without NUL, at most
// kMaxPathText bytes, not "~…", not a "file:" address, no percent-encoded separator.
support::Status check_path_text(std::string_view path);

// True when `path` is `dir` or below it, compared byte for byte by whole components; both are
// absolute paths without "." or ".." components or trailing separators.
bool is_same_or_inside(std::string_view path, std::string_view dir);

// The path with every symbolic link, "." and ".." resolved; nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

struct FileScopeSources {
  // The enabled managed folders as stored.
  std::function<support::Result<std::vector<std::string>>()> managed_folders;
  // True when an exclusion rule takes the (resolved) path.
  std::function<bool(std::string_view path, bool is_dir)> excluded;
  // Where the files the program hands out live.
  std::filesystem::path runtime_root;
};

class FileScope {
 public:
  static constexpr const char* kManagedKind = "platform_file_scope";

  explicit FileScope(FileScopeSources sources);

  // The resolved path when `path` may be read or listed. A path that does not resolve (missing)
  // but lies inside a managed folder as written comes back normalised, so the caller answers its
  // own "not found". Errors: kInvalidPath with its reason, kPathOutsideManagedFolders.
  support::Result<std::string> admit(std::string_view path) const;

  // A file the program made inside the runtime root for the front end to read.
  void hand_out(const std::string& path);

 private:
  bool managed(const std::string& resolved, bool is_dir) const;

  FileScopeSources sources_;
  std::string runtime_root_;  // resolved
  mutable std::mutex mu_;
  std::set<std::string> handed_out_;
};

}  // namespace tessaro_lib::platform
