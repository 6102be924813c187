// The per-user protection key: a file in the user's own data folder, outside the runtime root,
// made once and never rewritten. A key file that another user owns, that others may read, or
// that is not exactly 32 bytes is refused (and left as it is) rather than replaced: replacing it
// would silently lose every value sealed with it.
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/data_protection.h"
#include "platform/known_folders.h"

namespace tessaro_lib::platform {

namespace {

constexpr const char* kKeyFileName = "data-protection.key";
constexpr size_t kKeyLen = 32;

support::Status ensure_private_dir(const std::string& dir) {
  // Parents are made as needed; only the last folder is ours to make 0700 and to check.
  std::string partial;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      partial = dir.substr(0, i);
      const bool last = i == dir.size();
      if (::mkdir(partial.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
        return support::err(fmt::format("key folder cannot be made: {}", std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return support::err("key folder cannot be read");
  if (!S_ISDIR(st.st_mode)) return support::err("key folder is not a folder");
  if (st.st_uid != ::geteuid()) return support::err("key folder belongs to another user");
  // Our own folder made earlier by something else (the web view profile lives beside): tightened.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return support::err("key folder is open to other users");
  return {};
}

support::Result<std::string> read_key(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return support::err(errno == ENOENT ? "missing" : "key file cannot be opened");
  struct stat st {};
  std::string key(kKeyLen, '\0');
  std::optional<std::string> why;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "key file is not a file";
  else if (st.st_uid != ::geteuid()) why = "key file belongs to another user";
  else if ((st.st_mode & 077) != 0) why = "key file is open to other users";
  else if (st.st_size != static_cast<off_t>(kKeyLen)) why = "key file is damaged";
  else if (::read(fd, key.data(), kKeyLen) != static_cast<ssize_t>(kKeyLen)) why = "key file cannot be read";
  ::close(fd);
  if (why) return support::err(*why);
  return key;
}

support::Result<std::string> create_key(const std::string& dir, const std::string& path) {
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1)
    return support::err("no random bytes for a key");
  const std::string tmp = fmt::format("{}/.{}.{}.tmp", dir, kKeyFileName, ::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::err(fmt::format("key file cannot be made: {}", std::strerror(errno)));
  const bool written = ::write(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return support::err("key file cannot be written");
  }
  // Into place without replacing: a key another process made first wins, and is read back.
  const int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  const int saved = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (saved == EEXIST) return read_key(path);
    return support::err(fmt::format("key file cannot be placed: {}", std::strerror(saved)));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

class KeyFileProtector final : public DataProtector {
 public:
  explicit KeyFileProtector(std::string dir) : dir_(std::move(dir)) {}

  support::Result<std::string> protect(std::string_view secret, std::string_view context) override {
    auto key = key_for(true);
    if (!key) return std::move(key).take_error();
    return seal_with_key(*key, secret, context);
  }

  support::Result<std::string> unprotect(std::string_view stored, std::string_view context) override {
    auto key = key_for(false);
    if (!key) return std::move(key).take_error();
    return open_with_key(*key, stored, context);
  }

 private:
  // The key is read (or made, when sealing) on first use and kept for the process.
  support::Result<std::string> key_for(bool create) {
    std::lock_guard lk(mu_);
    if (key_) return *key_;
    if (dir_.empty()) return support::err("no folder for the protection key");
    if (auto st = ensure_private_dir(dir_); !st) return std::move(st).take_error();
    const std::string path = dir_ + "/" + kKeyFileName;
    auto key = read_key(path);
    if (!key && key.error() == "missing") {
      if (!create) return support::err("no protection key");
      key = create_key(dir_, path);
    }
    if (!key) return key;
    key_ = *key;
    return key;
  }

  std::mutex mu_;
  std::string dir_;
  std::optional<std::string> key_;
};

}  // namespace

std::string default_data_protection_dir() {
  auto local = known_folder(KnownFolder::LocalAppData);
  return local ? (*local / "com.vornix.desktop").string() : std::string();
}

std::shared_ptr<DataProtector> make_linux_data_protector(std::string key_dir) {
  if (key_dir.empty()) key_dir = default_data_protection_dir();
  while (key_dir.size() > 1 && key_dir.back() == '/') key_dir.pop_back();
  return std::make_shared<KeyFileProtector>(std::move(key_dir));
}

}  // namespace tessaro_lib::platform
