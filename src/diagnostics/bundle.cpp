/*
 * Builds a diagnostic bundle, a directory under diagnostics/bundles holding redacted summaries,
 * recent events, a log tail, crash reports and a manifest. A build fills a hidden temporary
 * directory and renames it to its final name as the last step, so a directory named "diag-" is a
 * finished one. One process-wide lock covers the build together with the cleaning before it and
 * the pruning after it. Failures while filling the directory end the build and remove it, whereas
 * failures in cleaning or pruning are only logged. Listing, pruning and cleaning skip symbolic
 * links and anything that resolves outside the bundle root.
 */
#include "diagnostics/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "config/runtime_paths.h"
#include "support/log.h"
#include "version.h"

namespace tessaro_lib::diagnostics {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "tessaro_lib::diagnostics";

// Serialises whole builds, cleaning and pruning included.
std::mutex& build_lock() {
  // The mutex is not recursive, so nothing called during a build may start another build on the
  // same thread.
  static std::mutex mu;
  return mu;
}

// A string shorter than the prefix simply compares unequal, so no length check is needed first.
bool begins_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Fills `name` even when it answers false, so a caller can still put the converted name in an
// error message. A name counts as valid when the UTF-8 conversion leaves it unchanged.
bool valid_name(const fs::path& p, std::string& name) {
  name = p.filename().string();
  return to_valid_utf8(name) == name;
}

// A template so that ordered_json keeps its field order on disk while plain json is written with
// sorted keys. Invalid UTF-8 in a string is replaced during the dump, which would otherwise throw.
template <class J>
support::Status write_json(const fs::path& p, const J& v) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return support::err(ec.message());
  std::string error;
  if (!write_whole(p, v.dump(2, ' ', false, J::error_handler_t::replace), error)) return support::err(error);
  return {};
}

// Removes the temporary directory of a build that did not reach its rename.
class IncompleteBundleGuard {
 public:
  // Takes ownership of a directory that already exists. Copying is deleted because a second guard
  // would remove the same directory again, even after the first was disarmed.
  explicit IncompleteBundleGuard(fs::path dir) : dir_(std::move(dir)) {}
  IncompleteBundleGuard(const IncompleteBundleGuard&) = delete;
  IncompleteBundleGuard& operator=(const IncompleteBundleGuard&) = delete;
  ~IncompleteBundleGuard() {
    // An empty path means disarmed. Otherwise this runs on every early return of the build, where
    // a removal failure can only be logged.
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      VX_WARN(kTarget, "[DIAGNOSTICS] Failed to remove incomplete diagnostic bundle: {}", ec.message());
  }
  void disarm() { dir_.clear(); }

 private:
  fs::path dir_;
};

support::Result<std::vector<std::string>> list_bundle_file_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return support::err(ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    std::string name;
    if (!valid_name(it->path(), name)) return support::err("invalid bundle file name: " + to_valid_utf8(name));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the queue front to back, so the array keeps the order of the events.
template <class J>
J event_list(const std::deque<J>& events) {
  J out = J::array();
  for (const auto& e : events) out.push_back(e);
  return out;
}

}  // namespace

// A recorded failure wins over a summary stored under the same name. Both the failure text and the
// summary are redacted here, and a section with neither still yields an "unavailable" object, so
// every section gets a file.
json section_summary(const DiagnosticContext& context, const std::string& name) {
  if (auto f = context.summary_failures.find(name); f != context.summary_failures.end())
    return {{"reason", redact_text(context.redaction_key, f->second)}, {"status", "unavailable"}};
  if (auto s = context.summaries.find(name); s != context.summaries.end())
    return redact_json_value(context.redaction_key, s->second);
  return {{"reason", "summary not configured"}, {"status", "unavailable"}};
}

// Keeps the longest run of whole lines at the end of `text` that fits in `budget` bytes. With
// "aa\nbbb\ncc\n" and a budget of 7, the last line takes 3 bytes and the one before it 4, which
// makes 7; "aa\n" would make 10, so the result is "bbb\ncc\n".
std::string tail_whole_lines(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  std::vector<size_t> starts;  // where each line begins; a line keeps its "\n"
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const size_t nl = text.find('\n', i);
    // An unterminated last line ends the scan; npos + 1 would wrap to 0 and start over.
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  size_t end = text.size(), total = 0;
  for (size_t k = starts.size(); k-- > 0;) {
    const size_t len = end - starts[k];
    if (len > budget || total + len > budget) break;
    total += len;
    end = starts[k];
  }
  // Every line has at least one byte, so a total of 0 means the last line alone is over the
  // budget. The placeholder is then returned, even if earlier lines would have fitted.
  if (total == 0) return std::string(kLogTailLineTooLarge) + "\n";
  return std::string(text.substr(end));
}

// Redacts the log record by record and only then cuts it, because redaction can change a line's
// length and the budget applies to what is written. A line that does not parse is replaced by a
// fixed record, so its raw text never reaches the bundle. Compact dumps escape newlines inside
// strings, which keeps one record per line for the cut.
std::string redacted_log_tail(const RedactionKey& key, std::string_view log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Drops the carriage return of a CRLF ending so that it is not handed to the parser.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parsed = parse_json_bounded(line);
    const json v = parsed ? redact_json_value(key, *parsed)
                          : json{{"reason", "malformed_diagnostic_record"}, {"status", "unavailable"}};
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return tail_whole_lines(out, kBundleLogTailBytes);
}

support::Result<std::vector<BundleEntry>> list_bundles(const fs::path& root, const fs::path& canonical_root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return support::err(ec.message());
  std::vector<BundleEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const fs::path p = it->path();
    std::string name;
    // Temporary directories start with a dot, so they fail this prefix test and a build in
    // progress is never listed.
    if (!valid_name(p, name) || !begins_with(name, "diag-")) continue;
    std::error_code e2;
    if (!fs::is_directory(fs::symlink_status(p, e2))) continue;  // a link is never followed
    const fs::path canon = fs::canonical(p, e2);
    if (e2 || !under_root(canon, canonical_root)) continue;
    (void)fs::last_write_time(p, e2);
    // An entry whose modification time cannot be read fails the whole listing, unlike the entries
    // skipped above.
    if (e2) return support::err(e2.message());
    out.push_back({p, canon, json_created_at_or_modified(p / "manifest.json", mtime_secs(p))});
  }
  return out;
}

// Resolves the path again right before deleting, so the root check does not rest on an earlier
// listing. The path is added to `removed` only after the deletion succeeded.
support::Status delete_bundle_dir(const fs::path& dir, const fs::path& canonical_root, std::vector<std::string>& removed) {
  std::error_code ec;
  const fs::path canon = fs::canonical(dir, ec);
  if (ec) return support::err(ec.message());
  if (!under_root(canon, canonical_root))
    return support::err("refusing to delete diagnostic bundle outside root: " + to_valid_utf8(dir.string()));
  fs::remove_all(dir, ec);
  if (ec) return support::err(ec.message());
  removed.push_back(to_valid_utf8(dir.string()));
  return {};
}

support::Result<std::vector<std::string>> prune_bundles(const fs::path& root, std::uint64_t now,
                                                        const fs::path& new_bundle) {
  std::vector<std::string> removed;
  std::error_code ec;
  // A missing root means there is nothing to prune and is not an error.
  if (!fs::is_directory(root, ec)) return removed;
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) return support::err(ec.message());
  std::optional<fs::path> protect;
  // The new bundle is resolved to its canonical form, the form each listed entry also carries. If
  // it cannot be resolved, `protect` stays empty.
  if (auto c = fs::canonical(new_bundle, ec); !ec) protect = c;
  VX_TRY_ASSIGN(auto entries, list_bundles(root, canon_root));
  VX_TRY(prune_store_entries(std::move(entries), protect, now, kBundleRetentionSecs, kMaxBundles,
                             [&](const fs::path& p) { return delete_bundle_dir(p, canon_root, removed); }));
  return removed;
}

support::Status clean_temporary_bundles(const fs::path& root, const fs::path& canonical_root, std::uint64_t now) {
  static std::mutex mu;
  static std::set<fs::path> cleaned;
  bool seen = false;
  {
    std::lock_guard lk(mu);
    // insert reports false when this root was already there, so `seen` is false only for the first
    // cleaning of a root in this process. That pass removes temporary directories of any age;
    // later ones spare those no older than kStaleTempBundleSecs.
    seen = !cleaned.insert(canonical_root).second;
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return support::err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const fs::path p = it->path();
    std::string name;
    if (!valid_name(p, name) || name.size() < 10 || !begins_with(name, ".diag-tmp-")) continue;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return support::err(ec.message());
    if (!fs::is_directory(st)) continue;  // a link is never followed
    std::error_code e2;
    const fs::path canon = fs::canonical(p, e2);
    if (e2 || !under_root(canon, canonical_root)) continue;
    const std::uint64_t mtime = mtime_secs(p);
    // A time of 0 counts as very old, and one in the future as age 0 instead of wrapping around:
    // with now 1000 and mtime 1200 the age is 0.
    const std::uint64_t age = mtime == 0 ? now : (now > mtime ? now - mtime : 0);
    if (seen && age <= kStaleTempBundleSecs) continue;
    fs::remove_all(p, ec);
    if (ec) return support::err(ec.message());
  }
  return {};
}

support::Result<fs::path> build_diagnostic_bundle(const DiagnosticContext& context, const std::string& reason,
                                                  const std::optional<json>& auto_trigger) {
  std::lock_guard lk(build_lock());
  // Read after the lock is taken, so time spent waiting for another build is not counted. The
  // manifest and the pruning use this value; the bundle id and the snapshot read the clock again
  // and can be slightly later.
  const std::uint64_t created_at = unix_time_secs();
  const fs::path root = context.root / "diagnostics" / "bundles";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return support::err(ec.message());
  fs::permissions(root, fs::perms::owner_all, ec);  // best effort: the bundles inside are 0700 anyway
  const fs::path canon_root = fs::canonical(root, ec);
  if (ec) return support::err(ec.message());
  if (auto cleaned = clean_temporary_bundles(root, canon_root, unix_time_secs()); !cleaned.ok())
    VX_WARN(kTarget, "[DIAGNOSTICS] Failed to clean temporary diagnostic bundles: {}", cleaned.error());

  const std::string bundle_id = fmt::format("diag-{}-{:x}", unix_time_secs(), random_u64());
  const fs::path final_path = canon_root / bundle_id;
  // Created beside the final path, so the rename at the end stays within one directory and needs
  // no copying.
  const fs::path tmp = canon_root / fmt::format(".diag-tmp-{}-{:x}", ::getpid(), random_u64());
  fs::create_directory(tmp, ec);
  if (ec) return support::err(ec.message());
  // Armed as soon as the directory exists, so each return below, up to the rename, removes it.
  IncompleteBundleGuard guard(tmp);
  fs::create_directories(tmp / "crash-reports", ec);
  if (ec) return support::err(ec.message());
  // A bundle is for its owner only.
  fs::permissions(tmp, fs::perms::owner_all, ec);
  // Unlike the root's permissions above, a failure on either of these two directories ends the
  // build.
  if (!ec) fs::permissions(tmp / "crash-reports", fs::perms::owner_all, ec);
  if (ec) return support::err(ec.message());

  nlohmann::ordered_json recent_errors = nlohmann::ordered_json::array();  // records keep their field order
  json slow_spans = json::array();
  json dropped = {{"recent_errors", 0}, {"recent_slow_spans", 0}, {"recent_phase_events", 0}};
  json current_phase = nullptr;
  // Lists, counters and phase are copied under one lock, so they describe the same moment, and the
  // lock is released before any file is written. Without a state the defaults above remain: empty
  // lists, zero counts and a null phase.
  if (context.state) {
    std::lock_guard state_lock(context.state->mu);
    recent_errors = event_list(context.state->recent_errors);
    slow_spans = event_list(context.state->recent_slow_spans);
    dropped = {{"recent_errors", context.state->dropped_errors},
               {"recent_slow_spans", context.state->dropped_slow_spans},
               {"recent_phase_events", context.state->dropped_phase_events}};
    if (context.state->current_phase) current_phase = to_valid_utf8(*context.state->current_phase);
  }

  json contents = json::object();
  json snapshot = {{"schema_version", 1},
                   {"diagnostics", {{"current_phase", current_phase}, {"dropped_counts", dropped}}}};
  for (const char* section : kBundleSections) {
    json summary = section_summary(context, section);
    const std::string file = std::string(section) + "-summary.json";
    VX_TRY(write_json(tmp / file, summary));
    // The manifest's status for a section is read back from the summary itself, so a source that
    // reports itself unavailable is marked the same way as a missing one.
    const bool unavailable = summary.is_object() && summary.contains("status") && summary["status"] == "unavailable";
    contents[file] = {{"status", unavailable ? "unavailable" : "generated"}};
    snapshot[section] = std::move(summary);
  }
  snapshot["created_at"] = unix_time_secs();
  VX_TRY(write_json(tmp / "snapshot.json", snapshot));
  contents["snapshot.json"] = {{"status", "generated"}};
  VX_TRY(write_json(tmp / "recent-errors.json", recent_errors));
  contents["recent-errors.json"] = {{"status", "generated"}};
  VX_TRY(write_json(tmp / "recent-slow-spans.json", slow_spans));
  contents["recent-slow-spans.json"] = {{"status", "generated"}};
  {
    // Without a log tail an empty file is still written, so diagnostics.log is present in each
    // finished bundle.
    const std::string tail = context.log_tail ? redacted_log_tail(context.redaction_key, *context.log_tail) : "";
    std::string error;
    if (!write_whole(tmp / "diagnostics.log", tail, error)) return support::err(error);
    contents["diagnostics.log"] = {{"status", "generated"}};
  }
  VX_TRY_ASSIGN(const size_t crash_copied, copy_crash_reports_into_bundle(context.root, context.redaction_key, tmp));
  contents["crash-reports"] = {{"status", "generated"}};
  // Has to follow the last content file, since the manifest lists what is on disk at this point.
  // manifest.json is written afterwards and so is not in its own list.
  VX_TRY_ASSIGN(auto files, list_bundle_file_names(tmp));

  json manifest = {
      {"app", {{"profile", build_profile()}, {"version", kAppVersion}}},
      {"bundle_id", bundle_id},
      {"bundle_retention_policy", {{"max_bundles", kMaxBundles}, {"retention_days", 30}}},
      {"contents", contents},
      {"crash_reports_copied", crash_copied},
      {"created_at", created_at},
      {"files", files},
      {"platform", {{"arch", "x86_64"}, {"os", "linux"}}},
      {"reason", truncate_chars(redact_text(context.redaction_key, reason), kBundleReasonChars)},
      {"redaction_policy_version", 1},
      {"retention_policy",
       {{"bundle_tail_max_bytes", kBundleLogTailBytes},
        {"retention_days", 14},
        {"single_file_max_bytes", 10485760},
        {"total_logs_max_bytes", 104857600}}},
      {"schema_version", 1},
      {"status", "ok"}};
  if (auto_trigger) manifest["auto_trigger"] = *auto_trigger;
  VX_TRY(write_json(tmp / "manifest.json", manifest));

  // This makes the bundle visible under its final name, with the manifest already inside.
  fs::rename(tmp, final_path, ec);
  if (ec) return support::err(ec.message());
  // Only after a successful rename; disarming earlier would leave the temporary directory behind
  // if the rename failed.
  guard.disarm();
  // The new bundle is already in place, so a pruning error is logged and the path is still
  // returned.
  if (auto pruned = prune_bundles(root, created_at, final_path); !pruned.ok())
    VX_WARN(kTarget, "[DIAGNOSTICS] Failed to prune completed diagnostic bundles: {}", pruned.error());
  return final_path;
}

support::Result<fs::path> create_bundle(std::string reason, const SummarySources& sources) {
  return build_diagnostic_bundle(collect_context(config::app_root_dir(), diagnostics_state(), sources), reason);
}

}  // namespace tessaro_lib::diagnostics
