/*
 * Gathers the raw material of a diagnostic bundle into one DiagnosticContext. The log tail is read
 * first, under the process-wide log mutex, and then the summaries are taken in sequence and stored
 * by section name. The tail is built backwards, from the newest file to older ones and from the
 * last line of each file to its first, until the byte budget is spent, and is then turned round.
 * The file listing supplies the candidates and drops links and paths that resolve outside the
 * given root.
 */
#include "diagnostics/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "diagnostics/crash_reports.h"

namespace tessaro_lib::diagnostics {

namespace fs = std::filesystem;

// The mutex is not recursive, so a thread that already holds it must not call collect_context,
// which takes it too.
std::mutex& diagnostics_log_lock() {
  static std::mutex mu;
  return mu;
}

// The context goes in and out by value so that a caller can move it through a chain of calls
// without copying the tail. A name used twice keeps the later value.
DiagnosticContext with_section(DiagnosticContext context, const std::string& name, nlohmann::json value) {
  context.summaries[name] = std::move(value);
  return context;
}

DiagnosticContext collect_context(const fs::path& root, std::shared_ptr<DiagnosticsState> state,
                                  const SummarySources& sources) {
  std::optional<std::string> tail;
  {
    // The lock covers the file read alone, so slow summaries do not hold up code that appends to
    // the log.
    std::lock_guard lk(diagnostics_log_lock());
    tail = read_log_tail(root);
  }
  DiagnosticContext context;
  context.root = root;
  // The key has to be copied before the next line moves `state` away.
  if (state) context.redaction_key = state->redaction_key;
  context.state = std::move(state);
  context.log_tail = std::move(tail);
  // One summary at a time: each holds at most one pooled connection for its own duration.
  context = with_section(std::move(context), "db", db_summary(sources));
  context = with_section(std::move(context), "fts", fts_summary(sources));
  context = with_section(std::move(context), "watcher", watcher_summary(sources));
  context = with_section(std::move(context), "scan", scan_summary(sources));
  context = with_section(std::move(context), "behavior_log", behavior_log_summary());
  context = with_section(std::move(context), "system", system_summary());
  return context;
}

support::Result<std::vector<DiagnosticFileEntry>> list_files_within_root(const fs::path& dir,
                                                                        const fs::path& canonical_root) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return support::err(ec.message());
  std::vector<DiagnosticFileEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const fs::path p = it->path();
    std::error_code e2;
    // Links are never followed, whatever they point at.
    if (!fs::is_regular_file(fs::symlink_status(p, e2)) || e2) continue;
    // Resolving the whole path also catches a linked parent directory: if `dir` itself leads
    // outside the root, its files are skipped.
    const fs::path canon = fs::canonical(p, e2);
    if (e2 || !under_root(canon, canonical_root)) continue;
    const auto size = fs::file_size(p, e2);
    if (e2) return support::err(e2.message());
    (void)fs::last_write_time(p, e2);
    // The time was read just for its error, because mtime_secs answers 0 on failure and the file
    // would then pass for the oldest.
    if (e2) return support::err(e2.message());
    out.push_back({p, size, mtime_secs(p)});
  }
  return out;
}

std::optional<std::string> read_log_tail(const fs::path& root) {
  const fs::path diagnostics = root / "diagnostics";
  const fs::path logs = diagnostics / "logs";
  std::error_code ec;
  if (!fs::is_directory(logs, ec)) return std::nullopt;
  // The boundary is the diagnostics directory, not logs, so files must resolve to somewhere below
  // diagnostics.
  const fs::path canon = fs::canonical(diagnostics, ec);
  if (ec) return std::nullopt;
  auto files = list_files_within_root(logs, canon);
  if (!files.ok()) return std::nullopt;
  // Files of the same second are ordered by descending path, which keeps the result independent of
  // directory order.
  std::sort(files->begin(), files->end(), [](const DiagnosticFileEntry& a, const DiagnosticFileEntry& b) {
    if (a.modified_secs != b.modified_secs) return a.modified_secs > b.modified_secs;
    return b.path < a.path;  // path comparison is component-wise
  });
  std::vector<std::string> kept;  // newest first
  size_t used = 0;
  for (const auto& f : *files) {
    // Only the end of a file can fill what is left of the budget: a line that is not whole within
    // the last `remaining + 2` bytes costs more than `remaining`.
    const size_t remaining = kLogTailBytes - used;
    const int fd = open_regular_no_follow(f.path);
    if (fd < 0) return std::nullopt;  // a tail with a hole in it is worse than none
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The two extra bytes are for the line end before the line and a possible "\r". With 100 bytes
    // remaining, a 99-byte line costs 100 and may take 102 bytes on disk: "\n", the 99 bytes,
    // "\r\n". A 1000-byte file is then read from offset 898.
    const std::uint64_t start = size > remaining + 2 ? size - (remaining + 2) : 0;
    std::string window(static_cast<size_t>(size - start), '\0');
    size_t got = 0;
    // pread may deliver less than asked. A file that has shrunk since fstat ends the loop, and the
    // window is cut to what arrived.
    while (got < window.size()) {
      const ssize_t n = ::pread(fd, window.data() + got, window.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    window.resize(got);
    if (window.empty()) continue;
    std::string_view rest(window);
    if (rest.back() == '\n') rest.remove_suffix(1);  // a final line end makes no empty last line
    bool stop = false;
    while (!stop) {
      const size_t nl = rest.rfind('\n');
      const bool whole = nl != std::string_view::npos || start == 0;
      std::string line;
      // The cost starts above the limit, so a line whose beginning lies before the window is
      // treated like one that is too large.
      size_t cost = kLogTailBytes + 1;
      if (whole) {
        std::string_view raw = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        line = to_valid_utf8(raw);
        // The cost is taken after the UTF-8 repair, so the budget counts the bytes that are kept.
        cost = line.size() + 1;
      }
      if (cost > kLogTailBytes) {
        // The marker is written just when the newest line itself does not fit. Once other lines
        // are kept, the tail simply ends there.
        if (kept.empty()) kept.emplace_back(kLogTailLineTooLarge);
        stop = true;
      } else if (used + cost > kLogTailBytes) {
        // Reading ends at the first line that does not fit, even if an older one is short enough,
        // so the tail stays contiguous.
        stop = true;
      } else {
        kept.push_back(std::move(line));
        used += cost;
      }
      if (stop || nl == std::string_view::npos) break;
      rest = rest.substr(0, nl);
    }
    if (stop) break;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) out += '\n';
    out += *it;
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace tessaro_lib::diagnostics
