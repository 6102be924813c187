/*
 * Answers whether a path still holds a file and whether the folder above it can be trusted to say
 * so. Failures travel as "IO_" plus a kind name made from errno, so both checks report in the same
 * vocabulary. A missing file alone proves little when its volume is unmounted, which is why the
 * root check treats an empty directory with suspicion.
 */
#include "platform/path_probe.h"

#include "platform/directory_enum.h"
#include "platform/long_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tessaro_lib::platform {

const char* io_error_kind_name(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "QuotaExceeded";
    case EXDEV:
      return "CrossesDevices";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

namespace {

class LinuxPathProber final : public PathProber {
 public:
  PathProbe probe(const std::string& path) override {
    struct stat st;
    const AtPath at(path);
    // The last component is not followed, so a symbolic link, dangling or not, comes out as
    // NotAFile rather than Missing.
    if (at.ok() && ::fstatat(at.dirfd(), at.rest(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return {S_ISREG(st.st_mode) ? PathProbe::Kind::Present : PathProbe::Kind::NotAFile, {}};
    // errno belongs to fstatat only if that call ran; otherwise the error is the one AtPath kept.
    const int e = at.ok() ? errno : at.error();
    if (e == ENOENT || e == ENOTDIR) return {PathProbe::Kind::Missing, {}};
    return {PathProbe::Kind::Error, std::string("IO_") + io_error_kind_name(e)};
  }

  support::Status root_reachable(const std::string& root, uint64_t device) override {
    DIR* d = ::opendir(root.c_str());
    if (!d) return support::err(std::string("IO_") + io_error_kind_name(errno));
    bool any = false;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      any = true;
      break;
    }
    // Saved before closedir, which may overwrite errno.
    const int e = errno;
    ::closedir(d);
    if (!any && e != 0) return support::err(std::string("IO_") + io_error_kind_name(e));
    // An empty root is what an unmounted mount point looks like: nothing below it is proven gone,
    // unless it is on the volume the file was seen on.
    struct stat st;
    // With device 42, an empty root whose st_dev is 42 passes; with device 0 (not known) or
    // another st_dev it is reported as IO_NotFound.
    if (!any && !(device != 0 && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  static_cast<uint64_t>(st.st_dev) == device))
      return support::err("IO_NotFound");
    return {};
  }

  bool on_away_volume(const std::string& path, const std::string& root, uint64_t device) override {
    return platform::on_away_volume(*linux_file_system(), path, root, device);
  }
};

}  // namespace

std::shared_ptr<PathProber> linux_path_prober() { return std::make_shared<LinuxPathProber>(); }

}  // namespace tessaro_lib::platform
