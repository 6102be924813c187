#include "platform/file_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/text.h"

namespace tessaro_lib::platform {
namespace fs = std::filesystem;

namespace {

support::Error invalid(const char* reason) { return support::err(std::string(kInvalidPath) + "|reason=" + reason); }

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Absolute, no "." or "..", no trailing separator ("/" stays).
std::string lexical_form(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Where a path that does not resolve would be: its longest leading part that does, resolved,
// and the rest as written. Nothing when the rest climbs ("..") or no part resolves.
std::optional<std::string> resolved_place(const std::string& path) {
  std::string head = path;
  std::vector<std::string> rest;
  for (;;) {
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    const std::size_t cut = head.rfind('/');
    if (cut == std::string::npos || head == "/") return std::nullopt;
    std::string name = head.substr(cut + 1);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") rest.push_back(std::move(name));
    head = cut == 0 ? std::string("/") : head.substr(0, cut);
    if (auto real = real_path(head)) {
      std::string out = *real == "/" ? std::string() : *real;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out += "/" + *it;
      return out.empty() ? std::string("/") : out;
    }
  }
}

}  // namespace

support::Status check_path_text(std::string_view path) {
  if (path.empty()) return invalid("empty");
  if (path.size() > kMaxPathText) return invalid("too_long");
  if (path.find('\0') != std::string_view::npos) return invalid("nul");
  if (!support::text::is_valid_utf8(path)) return invalid("utf8");
  if (path.front() == '~') return invalid("tilde");
  if (starts_with_ascii_ci(path, "file:")) return invalid("url");
  // An escaped separator means a second decoding somewhere would see another path.
  for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    std::string_view esc = path.substr(at + 1, 2);
    if (starts_with_ascii_ci(esc, "2f") || starts_with_ascii_ci(esc, "5c")) return invalid("encoded_separator");
  }
  if (path.front() != '/') return invalid("relative");
  return {};
}

bool is_same_or_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

namespace {

// This process's descriptor folder, opened once: each look-up below is then one name in it.
int proc_fd_dir() {
  static const int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

struct Resolved {
  std::string path;
  bool is_dir = false;
};

// One walk by the kernel and the name it found: a few calls whatever the depth, where
// realpath(3) looks at every component on its own.
std::optional<Resolved> resolve(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool have_stat = ::fstat(fd, &st) == 0;
  char buf[PATH_MAX + 1];
  const int dir = proc_fd_dir();
  const ssize_t n = dir >= 0 ? ::readlinkat(dir, std::to_string(fd).c_str(), buf, PATH_MAX) : -1;
  ::close(fd);
  if (!have_stat) return std::nullopt;
  Resolved out;
  out.is_dir = S_ISDIR(st.st_mode);
  if (n > 0 && buf[0] == '/') {
    out.path.assign(buf, static_cast<std::size_t>(n));
    return out;
  }
  char* real = ::realpath(path.c_str(), nullptr);  // no /proc
  if (!real) return std::nullopt;
  out.path = real;
  std::free(real);
  return out;
}

}  // namespace

std::optional<std::string> real_path(const std::string& path) {
  auto r = resolve(path);
  if (!r) return std::nullopt;
  return std::move(r->path);
}

FileScope::FileScope(FileScopeSources sources) : sources_(std::move(sources)) {
  const std::string root = sources_.runtime_root.string();
  runtime_root_ = root.empty() ? std::string() : real_path(root).value_or(lexical_form(root));
}

bool FileScope::managed(const std::string& resolved, bool is_dir) const {
  if (!sources_.managed_folders) return false;
  auto folders = sources_.managed_folders();
  if (!folders.ok()) return false;
  bool inside = false;
  // The folders are stored resolved: a folder that became a link later does not widen the scope.
  for (const auto& f : *folders) {
    if (f.empty() || f.front() != '/') continue;
    if (is_same_or_inside(resolved, lexical_form(f))) {
      inside = true;
      break;
    }
  }
  if (!inside) return false;
  return !(sources_.excluded && sources_.excluded(resolved, is_dir));
}

support::Result<std::string> FileScope::admit(std::string_view path) const {
  VX_TRY(check_path_text(path));
  const std::string text(path);
  auto resolved = resolve(text);
  if (!resolved) {
    // Missing or unreadable: the caller's own error, but only for a place it could serve.
    auto place = resolved_place(text);
    if (place && managed(*place, false)) return *place;
    return support::err(kPathOutsideManagedFolders);
  }
  if (managed(resolved->path, resolved->is_dir)) return std::move(resolved->path);
  if (!runtime_root_.empty() && is_same_or_inside(resolved->path, runtime_root_)) {
    std::lock_guard lk(mu_);
    if (handed_out_.count(resolved->path)) return std::move(resolved->path);
  }
  return support::err(kPathOutsideManagedFolders);
}

void FileScope::hand_out(const std::string& path) {
  auto resolved = real_path(path);
  if (!resolved || runtime_root_.empty() || !is_same_or_inside(*resolved, runtime_root_)) return;
  std::lock_guard lk(mu_);
  handed_out_.insert(*resolved);
}

}  // namespace tessaro_lib::platform
