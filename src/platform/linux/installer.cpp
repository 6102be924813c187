// The package reader (our own bounded tar reader over zlib) and the journaled swap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/installer.h"
#include "support/durable_file.h"
#include "support/json.h"

namespace tessaro_lib::platform {

namespace fs = std::filesystem;
using support::err;

namespace {

constexpr std::size_t kBlock = 512;

std::string sys_error(const std::string& what, const fs::path& p) { return what + " " + p.string() + ": " + std::strerror(errno); }

// Octal (NUL- or space-ended) or base-256 numbers of tar headers.
std::optional<std::uint64_t> tar_number(const char* f, std::size_t n) {
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative or too large
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool any = false;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

std::string field(const char* f, std::size_t n) { return std::string(f, strnlen(f, n)); }

// Program state a package may not carry.
bool is_state_name(const std::vector<std::string>& parts) {
  const std::string& top = parts[0];
  if (parts.size() == 1 && (top == "vornix.bridge" || top == "vornix.lock")) return true;
  if (top == "logs" || top == "diagnostics" || top == "temp_update" || top == "webview") return true;
  if (top == "data" && parts.size() > 1) {
    if (parts[1] == "fts") return true;  // the index folder
    for (const auto& p : parts)
      if (p.find(".db") != std::string::npos) return true;
  }
  return false;
}

support::Result<std::vector<std::string>> checked_name(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.starts_with("./")) name = name.substr(2);
  if (name.empty() || name == ".") return std::vector<std::string>{};
  if (name[0] == '/') return err("package names an absolute path: " + name);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    if (part == "..") return err("package names a path outside the program: " + name);
    if (part.empty() || part == "." || part.find('\0') != std::string::npos || part.find('\\') != std::string::npos)
      return err("package names an unusable path: " + name);
    parts.push_back(part);
    start = slash + 1;
  }
  if (is_state_name(parts)) return err("package names program state: " + name);
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

class GzReader {
 public:
  explicit GzReader(const fs::path& p) : gz_(gzopen(p.c_str(), "rb")) {
    if (gz_) gzbuffer(gz_, 1 << 17);
  }
  ~GzReader() {
    if (gz_) gzclose(gz_);
  }
  bool ok() const { return gz_ != nullptr; }
  // Exactly n bytes, or an error (a cut or damaged stream).
  support::Status read(char* out, std::size_t n) {
    while (n > 0) {
      const int got = gzread(gz_, out, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 20)));
      if (got <= 0) {
        int code = 0;
        const char* msg = gzerror(gz_, &code);
        return err(std::string("package is cut or damaged: ") + (code != Z_OK && msg ? msg : "unexpected end"));
      }
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return {};
  }
  // The rest of the stream must decompress cleanly (trailing zero blocks, the gzip trailer).
  support::Status drain() {
    char buf[4096];
    for (;;) {
      const int got = gzread(gz_, buf, sizeof buf);
      if (got < 0 || (got == 0 && !gzeof(gz_))) return err("package is cut or damaged at its end");
      if (got == 0) break;
    }
    int code = 0;
    gzerror(gz_, &code);
    if (code != Z_OK) return err("package is cut or damaged at its end");
    return {};
  }

 private:
  gzFile gz_;
};

// "len key=value\n" records of a pax header: the path, if any.
std::optional<std::string> pax_path(const std::string& text) {
  std::size_t i = 0;
  std::optional<std::string> path;
  while (i < text.size()) {
    const std::size_t sp = text.find(' ', i);
    if (sp == std::string::npos) return std::nullopt;
    std::size_t len = 0;
    for (std::size_t k = i; k < sp; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      len = len * 10 + static_cast<std::size_t>(text[k] - '0');
      if (len > text.size()) return std::nullopt;
    }
    if (len == 0 || i + len > text.size() || text[i + len - 1] != '\n') return std::nullopt;
    const std::string rec = text.substr(sp + 1, i + len - sp - 2);
    const auto eq = rec.find('=');
    if (eq != std::string::npos && rec.substr(0, eq) == "path") path = rec.substr(eq + 1);
    i += len;
  }
  return path ? path : std::optional<std::string>(std::string());
}

support::Status write_entry(GzReader& gz, const fs::path& to, std::uint64_t size, unsigned mode) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0755);
  if (fd < 0) return err(sys_error("cannot create", to));
  std::vector<char> buf(1 << 16);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (auto r = gz.read(buf.data(), n); !r) {
      ::close(fd);
      return r;
    }
    if (const int code = support::durable::write_all(fd, std::string_view(buf.data(), n)); code != 0) {
      errno = code;
      const auto e = sys_error("cannot write", to);
      ::close(fd);
      return err(e);
    }
    left -= n;
  }
  ::fchmod(fd, mode & 0755);
  if (::fsync(fd) != 0 || ::close(fd) != 0) return err(sys_error("cannot flush", to));
  const std::uint64_t pad = (kBlock - size % kBlock) % kBlock;
  if (pad) {
    char skip[kBlock];
    VX_TRY(gz.read(skip, static_cast<std::size_t>(pad)));
  }
  return {};
}

support::Result<UnpackedPackage> unpack_into(const fs::path& package, const fs::path& stage, std::uint64_t max_bytes) {
  GzReader gz(package);
  if (!gz.ok()) return err(sys_error("cannot open", package));
  UnpackedPackage out;
  std::set<std::string> seen, dirs;
  std::optional<std::string> long_name;
  char h[kBlock];
  for (;;) {
    VX_TRY(gz.read(h, kBlock));
    if (std::all_of(h, h + kBlock, [](char c) { return c == 0; })) break;  // end of archive
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = tar_number(h + 148, 8);
    if (!stored || *stored != sum) return err("package has a damaged tar header");
    auto size = tar_number(h + 124, 12);
    auto mode = tar_number(h + 100, 8);
    if (!size || !mode) return err("package has a damaged tar header");
    const char type = h[156];
    if (type == 'L' || type == 'x' || type == 'g') {  // a long name or extended header for the next entry
      if (*size > 64 * 1024) return err("package has an oversized extended header");
      std::string text(static_cast<std::size_t>((*size + kBlock - 1) / kBlock * kBlock), '\0');
      VX_TRY(gz.read(text.data(), text.size()));
      text.resize(static_cast<std::size_t>(*size));
      if (type == 'L') long_name = field(text.data(), text.size());
      if (type == 'x') {
        auto p = pax_path(text);
        if (!p) return err("package has a damaged extended header");
        if (!p->empty()) long_name = *p;
      }
      continue;
    }
    std::string name = field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) name = field(h + 345, 155) + "/" + name;
    if (long_name) name = *long_name;
    long_name.reset();
    VX_TRY_ASSIGN(auto parts, checked_name(name));
    if (type != '0' && type != '\0' && type != '5' && type != '7')
      return err("package holds a link or special file: " + name);
    if (parts.empty()) {
      if (type == '5') continue;
      return err("package names an unusable path: " + name);
    }
    const std::string rel = joined(parts);
    if (!seen.insert(rel).second) return err("package names a file twice: " + rel);
    // Parents: directories, never files of the package.
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      parent += (parent.empty() ? "" : "/") + parts[i];
      if (seen.count(parent) && !dirs.count(parent)) return err("package puts a file below a file: " + rel);
      if (dirs.insert(parent).second) {
        seen.insert(parent);
        out.dirs.push_back(parent);
        if (::mkdir((stage / parent).c_str(), 0755) != 0 && errno != EEXIST) return err(sys_error("cannot create", stage / parent));
      }
    }
    if (type == '5') {
      if (dirs.insert(rel).second) out.dirs.push_back(rel);
      if (::mkdir((stage / rel).c_str(), 0755) != 0 && errno != EEXIST) return err(sys_error("cannot create", stage / rel));
      continue;
    }
    if (*size > max_bytes || out.bytes + *size > max_bytes)
      return err("package unpacks to more than " + std::to_string(max_bytes) + " bytes");
    out.bytes += *size;
    VX_TRY(write_entry(gz, stage / rel, *size, static_cast<unsigned>(*mode)));
    out.files.push_back(rel);
  }
  VX_TRY(gz.drain());
  if (!std::count(out.files.begin(), out.files.end(), "vornix")) return err("package holds no vornix program");
  return out;
}

}  // namespace

support::Result<UnpackedPackage> unpack_package(const fs::path& package, const fs::path& stage, std::uint64_t max_bytes) {
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::create_directories(stage, ec);
  if (ec) return err("cannot create " + stage.string() + ": " + ec.message());
  auto r = unpack_into(package, stage, max_bytes);
  if (!r) fs::remove_all(stage, ec);
  return r;
}

namespace {

struct Journal {
  std::string state;    // "swapping", "swapped", "started"
  std::string version;  // the release swapped in
  std::string previous; // directory name below temp_update
  std::string stage;    // directory name below temp_update
  std::vector<std::string> files;
  std::vector<std::string> added;       // files the program did not have
  std::vector<std::string> added_dirs;  // directories made for them
};

const support::json::RecordSpec<Journal>& json_record(const Journal*) {
  static const auto spec = support::json::record<Journal>("Journal")
                               .req("state", &Journal::state)
                               .req("version", &Journal::version)
                               .req("previous", &Journal::previous)
                               .req("stage", &Journal::stage)
                               .req("files", &Journal::files)
                               .req("added", &Journal::added)
                               .req("added_dirs", &Journal::added_dirs)
                               .build();
  return spec;
}

support::Status sync_dir(const fs::path& dir) { return support::durable::sync_directory(dir); }
support::Status write_durably(const fs::path& path, const std::string& text) { return support::durable::write_whole(path, text); }

// A hard link where the file system allows it, else a copy.
support::Status keep_old_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return err(sys_error("cannot keep", from));
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return err("cannot keep " + from.string() + ": " + ec.message());
  return {};
}

class LinuxInstaller final : public Installer {
 public:
  LinuxInstaller(fs::path program_dir, fs::path temp_update)
      : program_(std::move(program_dir)), temp_(std::move(temp_update)) {}

  support::Status install(const fs::path& package, const std::string& version,
                          const std::string& running_version) override {
    std::lock_guard lk(mu_);
    Journal j;
    j.version = version;
    j.stage = "stage-" + version;
    j.previous = "previous-" + running_version;
    VX_TRY_ASSIGN(auto unpacked, unpack_package(package, temp_ / j.stage));
    std::error_code ec;
    fs::remove_all(temp_ / j.previous, ec);
    j.files = unpacked.files;
    for (const auto& d : unpacked.dirs)
      if (!fs::exists(program_ / d, ec)) j.added_dirs.push_back(d);
    for (const auto& f : unpacked.files)
      if (!fs::exists(fs::symlink_status(program_ / f, ec))) j.added.push_back(f);
    j.state = "swapping";
    VX_TRY(write_journal(j));
    std::set<fs::path> touched;
    for (const auto& d : j.added_dirs) {
      if (::mkdir((program_ / d).c_str(), 0755) != 0 && errno != EEXIST) return undo(err(sys_error("cannot create", program_ / d)));
      touched.insert((program_ / d).parent_path());
    }
    const std::set<std::string> added(j.added.begin(), j.added.end());
    for (const auto& f : j.files) {
      if (!added.count(f)) {
        if (auto r = keep_old_copy(program_ / f, temp_ / j.previous / f); !r) return undo(std::move(r));
      }
      if (::rename((temp_ / j.stage / f).c_str(), (program_ / f).c_str()) != 0)
        return undo(err(sys_error("cannot put in place", program_ / f)));
      touched.insert((program_ / f).parent_path());
    }
    for (const auto& d : touched) VX_TRY(sync_dir(d));
    j.state = "swapped";
    return write_journal(j);
  }

  support::Status mark_started() override {
    std::lock_guard lk(mu_);
    VX_TRY_ASSIGN(Journal j, read_journal());
    j.state = "started";
    return write_journal(j);
  }

  support::Status roll_back() override {
    std::lock_guard lk(mu_);
    return roll_back_locked();
  }

  support::Status finish() override {
    std::lock_guard lk(mu_);
    VX_TRY_ASSIGN(Journal j, read_journal());
    return clean(j);
  }

  support::Result<bool> recover() override {
    std::lock_guard lk(mu_);
    std::error_code ec;
    if (!fs::exists(journal_path(), ec)) return false;
    auto j = read_journal();
    if (j && j->state == "started") {
      VX_TRY(clean(*j));
      return true;
    }
    VX_TRY(roll_back_locked());
    return true;
  }

  std::string journal_state() override {
    std::lock_guard lk(mu_);
    auto j = read_journal();
    return j ? j->state : std::string();
  }

 private:
  fs::path journal_path() const { return temp_ / "install-journal.json"; }

  support::Status write_journal(const Journal& j) { return write_durably(journal_path(), support::json::write(j)); }

  support::Result<Journal> read_journal() {
    std::ifstream in(journal_path(), std::ios::binary);
    if (!in) return err("no install journal");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return support::json::read<Journal>(text);
  }

  // A failed swap puts back what it had moved, then reports the first failure.
  support::Status undo(support::Status failure) {
    (void)roll_back_locked();
    return failure;
  }

  support::Status roll_back_locked() {
    auto read = read_journal();
    if (!read) {
      // A journal cut before it was whole: nothing was moved yet (it is written first).
      std::error_code ec;
      fs::remove(journal_path(), ec);
      return {};
    }
    const Journal& j = *read;
    const std::set<std::string> added(j.added.begin(), j.added.end());
    std::error_code ec;
    for (const auto& f : j.files) {
      const fs::path kept = temp_ / j.previous / f;
      if (added.count(f)) {
        fs::remove(program_ / f, ec);
      } else if (fs::exists(fs::symlink_status(kept, ec))) {
        if (::rename(kept.c_str(), (program_ / f).c_str()) != 0) return err(sys_error("cannot restore", program_ / f));
      }
    }
    for (auto it = j.added_dirs.rbegin(); it != j.added_dirs.rend(); ++it) fs::remove(program_ / *it, ec);
    VX_TRY(sync_dir(program_));
    return clean(j);
  }

  support::Status clean(const Journal& j) {
    std::error_code ec;
    fs::remove_all(temp_ / j.previous, ec);
    fs::remove_all(temp_ / j.stage, ec);
    fs::remove(journal_path(), ec);
    return sync_dir(temp_);
  }

  std::mutex mu_;
  fs::path program_, temp_;
};

}  // namespace

std::shared_ptr<Installer> make_linux_installer(fs::path program_dir, fs::path temp_update) {
  return std::make_shared<LinuxInstaller>(std::move(program_dir), std::move(temp_update));
}

}  // namespace tessaro_lib::platform
