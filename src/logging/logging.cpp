#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "lumbra/src/common/log.h"
#include "support/file_mask.h"
#include "support/text.h"

namespace tessaro_lib::logging {
namespace fs = std::filesystem;
using support::log::Level;

namespace {

std::atomic<bool> g_unavailable{false};
std::atomic<bool> g_installed{false};

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool write_all(int fd, std::string_view bytes, int& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// -1 when it cannot be opened.
int open_log_file(const fs::path& file) {
  if (!file.has_parent_path()) return -1;  // "log file path has no parent directory"
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || fd > 2) return fd;
  // Started with a standard stream closed: kept open, the file would take its number, and every
  // record would reach the file twice and every child's inherited output would land in it.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool append_file(const fs::path& file, std::string_view bytes) {
  const int fd = open_log_file(file);
  if (fd < 0) return false;
  int e = 0;
  bool ok = write_all(fd, bytes, e);
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// One record is one line: a file name or request path from outside can neither start a line that
// reads as a record of its own nor send a terminal its control sequences.
std::string_view one_line(std::string_view message, std::string& room) {
  auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  if (std::none_of(message.begin(), message.end(), control)) return message;
  room.reserve(message.size() + 8);
  for (unsigned char c : message) {
    if (!control(c)) room.push_back(static_cast<char>(c));
    else if (c == '\n') room += "\\n";
    else if (c == '\r') room += "\\r";
    else room += fmt::format("\\x{:02x}", c);
  }
  return room;
}

}  // namespace

std::string daily_log_file_name(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  return fmt::format("vornix_{:04d}-{:02d}-{:02d}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void append_to_daily_file(const fs::path& logs_dir, std::string_view text) {
  append_file(logs_dir / daily_log_file_name(std::chrono::system_clock::now()), text);
}

std::string format_record(const support::log::Record& r, std::chrono::system_clock::time_point when, bool colour) {
  std::tm tm = local_tm(when);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  char off[8] = {};
  std::strftime(off, sizeof off, "%z", &tm);
  const std::string_view reset = colour ? "\x1b[0m" : "";
  std::string room;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}{} {}{:>5}{} {}{}{}: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, off,
                     colour ? level_colour(r.level) : "", support::log::level_name(r.level), reset,
                     colour ? "\x1b[2m" : "", r.target, reset, one_line(r.message, room));
}

bool filter_is_valid(std::string_view filter) {
  return !support::text::trim(filter).empty() && support::log::filter_error(filter).empty();
}

std::string choose_filter(const char* env_value, bool ocr_timing) {
  std::string f = (env_value && filter_is_valid(env_value)) ? std::string(env_value) : std::string(kDefaultFilter);
  if (ocr_timing) f += ",ocr_timing=info";
  return f;
}

bool ocr_timing_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("VORNIX_OCR_TIMING");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

DailyLogFile::DailyLogFile(fs::path logs_dir, Clock clock, int stderr_fd, std::optional<bool> stderr_colour)
    : dir_(std::move(logs_dir)),
      clock_(std::move(clock)),
      stderr_fd_(stderr_fd),
      stderr_colour_(stderr_colour.value_or(stderr_fd >= 0 && ::isatty(stderr_fd) == 1)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

DailyLogFile::~DailyLogFile() { close_file(); }

void DailyLogFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DailyLogFile::write(const support::log::Record& record) {
  const auto when = clock_();
  const std::string plain = format_record(record, when, false);
  write_split(when, plain, stderr_colour_ ? format_record(record, when, true) : plain);
}

bool DailyLogFile::write_bytes(std::string_view bytes) { return write_split(clock_(), bytes, bytes); }

bool DailyLogFile::append_to_day_file(std::chrono::system_clock::time_point when, std::string_view bytes) {
  std::string name = daily_log_file_name(when);
  std::lock_guard lk(file_mu_);
  if (fd_ >= 0 && name != file_name_) close_file();
  if (fd_ >= 0) {
    // A removed file would swallow every later line: its link count shows it without a lookup.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) {
      close_file();
    } else if (when - path_checked_ >= std::chrono::seconds(1) || when < path_checked_) {
      // A file renamed away keeps its lines; the path's own file is looked up now and then.
      struct stat at {};
      if (::stat((dir_ / file_name_).c_str(), &at) != 0 || at.st_ino != st.st_ino || at.st_dev != st.st_dev)
        close_file();
      path_checked_ = when;
    }
  }
  if (fd_ < 0) {
    fd_ = open_log_file(dir_ / name);
    if (fd_ < 0) return false;
    file_name_ = std::move(name);
    path_checked_ = when;
  }
  int e = 0;
  if (write_all(fd_, bytes, e)) return true;
  close_file();  // the next line opens it again
  return false;
}

bool DailyLogFile::write_split(std::chrono::system_clock::time_point when, std::string_view file_bytes,
                               std::string_view stderr_bytes) {
  const bool file_ok = append_to_day_file(when, file_bytes);
  g_unavailable.store(!file_ok, std::memory_order_relaxed);
  int e = 0;
  if (write_all(stderr_fd_, stderr_bytes, e)) return true;
  // Standard error not connected or its pipe closed: not a failure of the log.
  return e == EBADF || e == EPIPE || e == ENOTCONN;
}

bool log_file_unavailable() { return g_unavailable.load(std::memory_order_relaxed); }

namespace {

// Drops the group and other bits of one path that is not a link; true when it had any.
bool narrow(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  return ::chmod(p.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace

std::size_t make_runtime_root_private(const fs::path& runtime_root) {
  support::narrow_file_mask();
  // The root itself is the program's install folder (perhaps a shared one): only what the
  // program writes there is narrowed.
  std::size_t narrowed = 0;
  for (const char* name : {"vornix.bridge", "vornix.lock"}) narrowed += narrow(runtime_root / name) ? 1 : 0;
  for (const char* name : {"data", "logs", "diagnostics", "temp_update"}) {
    const fs::path dir = runtime_root / name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    narrowed += narrow(dir) ? 1 : 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      narrowed += narrow(it->path()) ? 1 : 0;
  }
  return narrowed;
}

void route_engine_log() {
  lumbra::log::set_sink([](lumbra::log::Level level, std::string_view target, std::string_view message) {
    using L = lumbra::log::Level;
    const support::log::Level ours = level == L::Error  ? support::log::Level::Error
                                     : level == L::Warn ? support::log::Level::Warn
                                     : level == L::Info ? support::log::Level::Info
                                     : level == L::Debug ? support::log::Level::Debug
                                                         : support::log::Level::Trace;
    if (support::log::enabled(ours, target)) support::log::write(ours, target, message);
  });
}

void install_logging(const fs::path& runtime_root) {
  if (g_installed.exchange(true)) throw std::logic_error("logging is already installed");
  const fs::path logs = runtime_root / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  std::string filter = choose_filter(std::getenv(kFilterEnv), ocr_timing_enabled());
  support::log::install(filter, {std::make_shared<DailyLogFile>(logs)});
  route_engine_log();
}

}  // namespace tessaro_lib::logging
