#include "diagnostics/context.h"

#include <algorithm>

#include "diagnostics/crash_reports.h"

namespace tessaro_lib::diagnostics {

namespace fs = std::filesystem;

std::mutex& diagnostics_log_lock() {
  static std::mutex mu;
  return mu;
}

DiagnosticContext with_section(DiagnosticContext context, const std::string& name, nlohmann::json value) {
  context.summaries[name] = std::move(value);
  return context;
}

DiagnosticContext collect_context(const fs::path& root, std::shared_ptr<DiagnosticsState> state,
                                  const SummarySources& sources) {
  std::optional<std::string> tail;
  {
    std::lock_guard lk(diagnostics_log_lock());
    tail = read_log_tail(root);
  }
  DiagnosticContext context;
  context.root = root;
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
    if (!fs::is_regular_file(p, e2) || e2) continue;
    const fs::path canon = fs::canonical(p, e2);
    if (e2 || !under_root(canon, canonical_root)) continue;
    const auto size = fs::file_size(p, e2);
    if (e2) return support::err(e2.message());
    (void)fs::last_write_time(p, e2);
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
  const fs::path canon = fs::canonical(diagnostics, ec);
  if (ec) return std::nullopt;
  auto files = list_files_within_root(logs, canon);
  if (!files.ok()) return std::nullopt;
  std::sort(files->begin(), files->end(), [](const DiagnosticFileEntry& a, const DiagnosticFileEntry& b) {
    if (a.modified_secs != b.modified_secs) return a.modified_secs > b.modified_secs;
    return b.path < a.path;  // path comparison is component-wise
  });
  std::vector<std::string> kept;  // newest first
  size_t used = 0;
  bool stop = false;
  for (const auto& f : *files) {
    if (stop) break;
    auto bytes = read_file(f.path);
    if (!bytes) return std::nullopt;  // a tail with a hole in it is worse than none
    const std::string text = to_valid_utf8(*bytes);
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text.size();) {
      const size_t nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      const size_t cost = line->size() + 1;
      if (cost > kLogTailBytes) {
        if (kept.empty()) kept.emplace_back(kLogTailLineTooLarge);
        stop = true;
      } else if (used + cost > kLogTailBytes) {
        stop = true;
      } else {
        kept.emplace_back(*line);
        used += cost;
      }
      if (stop) break;
    }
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
