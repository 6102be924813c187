// A directory watcher for tests: they push events and errors to the handler, see the watch
// calls and make chosen adds fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dir_watcher.h"

namespace tessaro_lib::platform {

class FakeDirWatcherHub {
 public:
  struct Call {
    std::string op;  // "add" or "remove"
    std::string path;
    bool recursive = false;
  };
  // A factory whose instances report to this hub.
  DirWatcherFactory factory();
  void fail_add(const std::string& path, std::string error) {
    std::lock_guard lk(mu_);
    failing_[path] = std::move(error);
  }
  void clear_failure(const std::string& path) {
    std::lock_guard lk(mu_);
    failing_.erase(path);
  }
  void fail_create(std::string error) {
    std::lock_guard lk(mu_);
    create_error_ = std::move(error);
  }
  // Delivers to the handler of the newest instance (nothing when none was made).
  void push(WatchEvent e);
  void push_error(WatchError e);
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::set<std::string> watched() const {
    std::lock_guard lk(mu_);
    return watched_;
  }
  int instances() const {
    std::lock_guard lk(mu_);
    return instances_;
  }

 private:
  friend class FakeDirWatcher;
  mutable std::mutex mu_;
  std::map<std::string, std::string> failing_;
  std::string create_error_;
  std::vector<Call> calls_;
  std::set<std::string> watched_;
  DirWatchHandler handler_;
  int instances_ = 0;
};

}  // namespace tessaro_lib::platform
