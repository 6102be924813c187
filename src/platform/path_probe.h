// Whether a file is at a path, without following a final symbolic link (a folder, a link, a pipe
// or a device there is no file), and whether a managed root can prove anything about its
// contents. A file reported missing below a root that is not reachable (unplugged volume,
// unmounted mount point: an empty directory) proves nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaro_lib::platform {

struct PathProbe {
  enum class Kind { Present, Missing, NotAFile, Error };
  Kind kind = Kind::Error;
  std::string error;  // "IO_<kind name>" when kind is Error
};

// The error kind names of the program ("PermissionDenied", "FilesystemLoop", ... "Uncategorized").
const char* io_error_kind_name(int errnum);

class PathProber {
 public:
  virtual ~PathProber() = default;
  virtual PathProbe probe(const std::string& path) = 0;
  // Success when the root opens, reads and holds at least one entry; else "IO_<kind>" (an empty
  // or unreadable root is "IO_NotFound"). An empty root on the volume of `device`, the one a file
  // below it was seen on, is reachable too: a folder emptied, not a drive away.
  virtual support::Status root_reachable(const std::string& root, uint64_t device = 0) = 0;
  // on_away_volume over the real file system.
  virtual bool on_away_volume(const std::string& path, const std::string& root, uint64_t device) = 0;
};

// `lstat` and `opendir`/`readdir`.
std::shared_ptr<PathProber> linux_path_prober();

// Scripted answers for tests; unscripted paths are Missing, unscripted roots reachable.
class FakePathProber final : public PathProber {
 public:
  void set(const std::string& path, PathProbe p) {
    std::lock_guard lk(mu_);
    paths_[path] = std::move(p);
  }
  void set_root(const std::string& root, std::string error) {
    std::lock_guard lk(mu_);
    roots_[root] = std::move(error);
  }
  PathProbe probe(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = paths_.find(path);
    return it == paths_.end() ? PathProbe{PathProbe::Kind::Missing, {}} : it->second;
  }
  support::Status root_reachable(const std::string& root, uint64_t = 0) override {
    std::lock_guard lk(mu_);
    auto it = roots_.find(root);
    if (it == roots_.end() || it->second.empty()) return {};
    return support::err(it->second);
  }
  // No volume is away in scripted answers: that rule is tested over a file system.
  bool on_away_volume(const std::string&, const std::string&, uint64_t) override { return false; }

 private:
  std::mutex mu_;
  std::map<std::string, PathProbe> paths_;
  std::map<std::string, std::string> roots_;
};

}  // namespace tessaro_lib::platform
