// A path the kernel will not take in one call (PATH_MAX and longer, as a deep tree has) is
// reached from a directory handle, one piece shorter than PATH_MAX at a time; a shorter path
// goes straight through. Pass dirfd() and rest() to the *at() calls.
#pragma once

#include <fcntl.h>

#include <string>

namespace tessaro_lib::platform {

class AtPath {
 public:
  explicit AtPath(const std::string& path);
  ~AtPath();
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;
  // False when a piece on the way could not be opened; error() is its errno.
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  int dirfd() const { return fd_; }
  const char* rest() const { return rest_.c_str(); }

 private:
  int fd_ = AT_FDCWD;
  int error_ = 0;
  std::string rest_;
};

}  // namespace tessaro_lib::platform
