/*
 * Turns diagnostic events into redacted records, logs them, and builds a diagnostic bundle when
 * one subject keeps failing. An event is matched to a policy, counted, redacted, kept in memory
 * and appended to a daily JSONL file; at the threshold a detached thread builds the bundle,
 * subject to a cooldown. Counts, running builds and completion times share one mutex and last
 * until reset or process end. The second half trims old logs and reads finished bundles from disk,
 * which lets the cooldown outlive a restart. Callers end a run of failures by resetting the count
 * or forgetting the subject.
 */
#include "diagnostics/auto_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "config/runtime_paths.h"
#include "diagnostics/bundle.h"
#include "diagnostics/context.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/redaction.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"
#include "support/thread.h"

namespace tessaro_lib::diagnostics::auto_capture {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tessaro_lib::diagnostics::auto_capture";

// Writes JSON on one line and replaces invalid UTF-8 instead of throwing. Line breaks inside
// strings are escaped, so a record can't spill over its JSONL line.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Keeps the date at ten characters, since it becomes part of a file name: 86400 gives
// "1970-01-02", and a year past 9999 falls back to "1970-01-01".
std::string utc_date(std::uint64_t secs) {
  std::tm tm{};
  // Clamped before the cast, because a larger unsigned value would turn negative.
  const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::int64_t>::max()));
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A decimal number that fits 32 bits, one leading "+" allowed.
std::optional<std::uint32_t> sequence_number(std::string_view s) {
  // Only one sign is dropped, so "+0003" reads as 3 while "++3" fails the digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow here, so 4294967296 is refused and not wrapped to 0.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bundle threads still running, so quit can wait for them.
struct RunningJobs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
RunningJobs& running_jobs() {
  static RunningJobs r;
  return r;
}

}  // namespace

// has_valid_auto_trigger reads these names back from a bundle's manifest, so a key renamed here
// must be renamed there too, or finished bundles stop counting for the cooldown.
json trigger_json(const AutoCaptureTrigger& t) {
  return {{"code", t.code},
          {"domain", t.domain},
          {"fingerprint", t.fingerprint},
          {"operation", t.operation},
          {"policy_family", t.policy_family},
          {"threshold", t.threshold},
          {"triggered_at", t.triggered_at}};
}

// Builds the in-memory form kept in recent_errors. Its members and their order match
// serialize_incident_event, so a new field belongs in both.
ordered_json incident_event_json(const IncidentEvent& e) {
  ordered_json j;
  j["id"] = e.id;
  j["at_ms"] = e.at_ms;
  j["domain"] = e.domain;
  j["operation"] = e.operation;
  j["severity"] = e.severity;
  j["code"] = e.code;
  j["message_redacted"] = e.message_redacted;
  // Nested objects keep their sorted order.
  j["context_redacted"] = ordered_json::parse(compact(e.context_redacted));
  // The phase is written as null when absent, whereas the policy family and count are left out
  // altogether.
  j["phase"] = e.phase ? ordered_json(*e.phase) : ordered_json(nullptr);
  if (e.policy_family) j["policy_family"] = *e.policy_family;
  if (e.consecutive_count) j["consecutive_count"] = *e.consecutive_count;
  j["truncated"] = e.truncated;
  return j;
}

std::string serialize_incident_event(const IncidentEvent& e) {
  // Going through json gives each string its quotes and escapes, so values can be joined into the
  // line by hand.
  auto text = [](const std::string& s) { return compact(json(s)); };
  std::string out = "{\"id\":" + text(e.id) + ",\"at_ms\":" + std::to_string(e.at_ms) + ",\"domain\":" + text(e.domain) +
                    ",\"operation\":" + text(e.operation) + ",\"severity\":" + text(e.severity) +
                    ",\"code\":" + text(e.code) + ",\"message_redacted\":" + text(e.message_redacted) +
                    ",\"context_redacted\":" + compact(e.context_redacted) +
                    ",\"phase\":" + (e.phase ? text(*e.phase) : std::string("null"));
  if (e.policy_family) out += ",\"policy_family\":" + text(*e.policy_family);
  if (e.consecutive_count) out += ",\"consecutive_count\":" + std::to_string(*e.consecutive_count);
  out += std::string(",\"truncated\":") + (e.truncated ? "true" : "false") + "}";
  return out;
}

// Depends on the family alone, so policies of one family share a cooldown and a single running
// build.
std::string family_fingerprint(const std::string& policy_family) {
  return "sha256:" + support::hash::sha256_hex(policy_family);
}

// All three fields must be equal. The pointer leads into `policies` and holds only while that
// vector is unchanged; null means the event is recorded but not counted.
const AutoCapturePolicy* AutoCaptureRegistry::match(const DiagnosticEvent& e) const {
  for (const auto& p : policies)
    if (p.domain == e.domain && p.operation == e.operation && p.code == e.code) return &p;
  return nullptr;
}

support::Result<AutoCapturePolicy> scanner_busy_policy(std::string operation, std::string policy_family) {
  AutoCapturePolicy p{"scanner", std::move(operation), "SQLITE_BUSY", std::move(policy_family), 600, 3};
  // A blank field would also fail has_valid_auto_trigger later, so the resulting bundles would be
  // ignored by the cooldown lookup.
  for (const auto* f : {&p.domain, &p.operation, &p.code, &p.policy_family})
    if (support::text::trim(*f).empty()) return support::err("diagnostic auto-capture policy fields must not be empty");
  return p;
}

// The two operations have separate match keys but one family. Failures of either on the same
// subject add to the same count, and a bundle for one holds back the other.
std::vector<AutoCapturePolicy> production_policies() {
  auto scoped = scanner_busy_policy("persisted_scoped_resync", kScannerBusyFamily);
  if (!scoped.ok()) throw std::logic_error("persisted scoped resync diagnostic policy is valid");
  auto directory = scanner_busy_policy("directory_resync", kScannerBusyFamily);
  if (!directory.ok()) throw std::logic_error("directory resync diagnostic policy is valid");
  return {*scoped, *directory};
}

support::Result<AutoCaptureRegistry> build_registry(fs::path root, std::shared_ptr<DiagnosticsState> diagnostics,
                                                    std::vector<AutoCapturePolicy> policies, SecondsClock cooldown_clock,
                                                    BundleBuilder bundle_builder, BundleSpawner bundle_spawner) {
  // match returns the first hit, so a second policy with the same key could never be reached; it
  // is refused here.
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& p : policies)
    if (!keys.insert({p.domain, p.operation, p.code}).second)
      return support::err("duplicate diagnostic auto-capture policy match key");
  AutoCaptureRegistry r;
  r.root = root;
  // Log dates and retention use wall time whatever cooldown clock is passed in.
  r.event_log_clock = [] { return unix_time_secs(); };
  r.policies = std::move(policies);
  r.diagnostics = std::move(diagnostics);
  // State, clock and builder are shared pointers because a BundleJob carries them to another
  // thread and keeps them alive there.
  r.state = std::make_shared<AutoCaptureState>();
  r.cooldown_clock = std::make_shared<const SecondsClock>(std::move(cooldown_clock));
  r.bundle_builder = std::make_shared<const BundleBuilder>(std::move(bundle_builder));
  r.bundle_spawner = std::move(bundle_spawner);
  r.newest_bundle_lookup = [root](const std::string& fp) { return newest_auto_bundle_created_at(root, fp); };
  return r;
}

// Redacts the event, caps its size and files it in the recent list. Of the counting arguments,
// `count` is used only when `counted` is true.
IncidentEvent to_incident_event(DiagnosticsState& diagnostics, DiagnosticEvent event, const AutoCapturePolicy* policy,
                                bool counted, std::uint32_t count) {
  const RedactionKey& key = diagnostics.redaction_key;
  IncidentEvent inc;
  // Redaction comes before the cut, since a sensitive value sliced in half might no longer be
  // recognized.
  const std::string message = redact_text(key, event.message);
  inc.message_redacted = truncate_chars(message, kMaxMessageChars);
  const bool cut = inc.message_redacted.size() != message.size();
  inc.context_redacted = redact_json_value(key, event.context);
  bool replaced = false;
  // An oversized context is replaced as a whole by a marker giving its size after redaction;
  // cutting the text would leave broken JSON.
  if (const std::string text = compact(inc.context_redacted); text.size() > kMaxContextBytes) {
    ordered_json marker;  // members in this order, not sorted
    marker["max_bytes"] = kMaxContextBytes;
    marker["original_bytes"] = text.size();
    marker["status"] = "truncated";
    inc.context_redacted = json::parse(marker.dump());
    replaced = true;
  }
  inc.truncated = cut || replaced;
  inc.id = std::move(event.id);
  inc.at_ms = event.at_ms;
  inc.domain = std::move(event.domain);
  inc.operation = std::move(event.operation);
  inc.severity = std::move(event.severity);
  inc.code = std::move(event.code);
  if (policy) inc.policy_family = policy->policy_family;
  if (counted) inc.consecutive_count = count;
  // Taken only now so that redaction and measuring run outside the lock. The phase and the recent
  // list are then handled under one hold.
  std::lock_guard lk(diagnostics.mu);
  if (diagnostics.current_phase) inc.phase = *diagnostics.current_phase;
  // Needed as its own case: with a limit of 0 the branch below would pop from an empty list.
  if (diagnostics.recent_errors_limit == 0) {
    ++diagnostics.dropped_errors;
  } else {
    // The oldest entry makes room and counts as dropped. With a limit of 2 and two entries, a push
    // leaves two and adds one to dropped_errors.
    if (diagnostics.recent_errors.size() >= diagnostics.recent_errors_limit) {
      diagnostics.recent_errors.pop_front();
      ++diagnostics.dropped_errors;
    }
    diagnostics.recent_errors.push_back(incident_event_json(inc));
  }
  return inc;
}

// The number is padded to four digits but grows wider past 9999, so the newest file is found by
// parsing numbers and not by sorting names.
fs::path event_log_path(const fs::path& logs_dir, const std::string& date, std::uint32_t n) {
  return logs_dir / fmt::format("diagnostics-{}-{:04}.jsonl", date, n);
}

support::Status append_incident_event(const AutoCaptureRegistry& registry, const IncidentEvent& incident) {
  // Held from choosing the file through writing and trimming, so two appends in this process
  // cannot size up the same file at once.
  std::lock_guard lk(diagnostics_log_lock());
  const fs::path dir = registry.root / "diagnostics" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return support::err(ec.message());
  const std::uint64_t now = registry.event_log_clock();
  std::string line = serialize_incident_event(incident);
  // The limit counts the newline added later: with a limit of 100, a line of 99 bytes passes and
  // fills it exactly.
  if (line.size() >= registry.max_event_bytes) {
    // The fallback keeps the identifying fields and gives up the message and context, the parts
    // most likely to be large.
    json big = {{"at_ms", incident.at_ms},
                {"code", incident.code},
                {"consecutive_count", incident.consecutive_count ? json(*incident.consecutive_count) : json(nullptr)},
                {"domain", incident.domain},
                {"id", incident.id},
                {"message_redacted", "[diagnostic_event_truncated]"},
                {"operation", incident.operation},
                {"phase", incident.phase ? json(*incident.phase) : json(nullptr)},
                {"policy_family", incident.policy_family ? json(*incident.policy_family) : json(nullptr)},
                {"severity", incident.severity},
                {"truncated", true}};
    ordered_json marker;
    marker["max_bytes"] = registry.max_event_bytes;
    marker["original_bytes"] = line.size();
    marker["status"] = "truncated";
    // The marker keeps its own member order inside the sorted object.
    const std::string key = "\"context_redacted\":null";
    big["context_redacted"] = nullptr;
    std::string text = compact(big);
    text.replace(text.find(key), key.size(), "\"context_redacted\":" + marker.dump());
    line = std::move(text);
    // Other fields can still be too long; the event is then refused and nothing is written.
    if (line.size() >= registry.max_event_bytes) return support::err("diagnostic event exceeds configured JSONL limit");
  }
  line += '\n';

  const std::string date = utc_date(now);
  const std::string prefix = "diagnostics-" + date + "-";
  std::uint32_t n = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return support::err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const std::string name = it->path().filename().string();
    // The length test keeps the subtraction in the substr below from wrapping. A name with nothing
    // between prefix and suffix gets through and is refused by sequence_number.
    if (!support::text::is_valid_utf8(name) || name.size() < prefix.size() + 6 || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - 6, 6, ".jsonl") != 0)
      continue;
    if (auto v = sequence_number(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 6)))
      n = std::max(n, *v);
  }
  // With no file for the day, numbering starts at 1.
  if (n == 0) n = 1;
  fs::path path = event_log_path(dir, date, n);
  std::uint64_t size = 0;
  // A missing file leaves the size at 0. lstat measures a link itself and not its target, in line
  // with the open below, which refuses links.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  // With a limit of 1000 and 950 bytes present, a 50-byte line still fits and an 80-byte one
  // starts the next file. At the largest number the same file is kept, because adding one would
  // wrap to 0.
  if (size + line.size() > registry.retention.single_file_max_bytes && n != std::numeric_limits<std::uint32_t>::max())
    path = event_log_path(dir, date, n + 1);
  {
    // Appended in place, never through a link; owner-only like everything under diagnostics.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return support::err(std::string(std::strerror(errno)));
    if (std::string error; !write_all(fd, line, error)) {
      ::close(fd);
      return support::err(error);
    }
    // Some write errors surface only on close, so its result is checked too.
    if (::close(fd) != 0) return support::err(std::string(std::strerror(errno)));
  }
  // The file just written is passed as protected, so trimming can't delete the new line. An error
  // here is returned even though the line is already on disk.
  VX_TRY_ASSIGN(auto removed, enforce_log_retention(registry.root, now, registry.retention, path));
  (void)removed;
  return {};
}

namespace {

// Starts a bundle unless the family is cooling down or already has one running. The caller must
// not hold the state mutex, which is locked here.
void evaluate_trigger(const AutoCaptureRegistry& r, const AutoCapturePolicy& p, std::uint32_t count) {
  const std::string fp = family_fingerprint(p.policy_family);
  const std::uint64_t now = (*r.cooldown_clock)();
  std::optional<std::uint64_t> disk;
  // The lookup reads files, so it runs before the lock is taken. If it fails, the times held in
  // memory decide alone.
  if (auto found = r.newest_bundle_lookup(fp); found.ok()) disk = *found;
  else VX_WARN(kTarget, "[DIAGNOSTICS] Failed to inspect diagnostic bundle cooldown: {}", found.error());
  {
    std::lock_guard lk(r.state->mu);
    std::optional<std::uint64_t> last = disk;
    // The later of the two times counts: disk covers bundles from earlier runs, memory those
    // finished in this one.
    if (auto it = r.state->last_completed.find(fp); it != r.state->last_completed.end())
      last = last ? std::max(*last, it->second) : it->second;
    // With a cooldown of 60 and a last bundle at 100, time 159 is held back and 160 goes on. A
    // clock that moved backwards gives age 0, which is held back for any cooldown above 0.
    if (last && (now > *last ? now - *last : 0) < p.cooldown_seconds) return;
    if (r.state->in_flight.count(fp)) return;
    // Marked under the same lock as the test above, so two threads can't both start a build for
    // one family.
    r.state->in_flight.insert(fp);
  }
  AutoCaptureTrigger t{fp, p.policy_family, p.domain, p.operation, p.code, count, now};
  // Called without the lock, because a spawner that runs the job at once would lock the same mutex
  // again.
  if (auto spawned = r.bundle_spawner(BundleJob{fp, t, r.state, r.bundle_builder, r.cooldown_clock}); !spawned.ok()) {
    {
      std::lock_guard lk(r.state->mu);
      // No job will clear the mark after a failed spawn; left in place, it would block this family
      // for the rest of the process.
      r.state->in_flight.erase(fp);
    }
    VX_WARN(kTarget, "[DIAGNOSTICS] Failed to spawn automatic diagnostic bundle: {}", spawned.error());
  }
}

}  // namespace

void record_event_in(const AutoCaptureRegistry& r, DiagnosticEvent event) {
  const AutoCapturePolicy* policy = r.match(event);
  bool counted = false;
  std::uint32_t count = 0;
  // An event without a subject is still logged, but it is not counted and cannot trigger a bundle.
  if (policy && event.subject) {
    std::lock_guard lk(r.state->mu);
    auto& stored = r.state->consecutive_counts[{policy->policy_family, event.subject->first, event.subject->second}];
    count = stored == std::numeric_limits<std::uint32_t>::max() ? stored : stored + 1;
    // The count stops at the threshold: for 3 it runs 1, 2, 3, 3. Later failures therefore keep
    // reaching evaluate_trigger, where the cooldown decides, until the count is reset.
    count = std::min(count, policy->threshold);
    stored = count;
    counted = true;
  }
  const IncidentEvent incident = to_incident_event(*r.diagnostics, std::move(event), policy, counted, count);
  // A failed append is only logged, so a full disk, for example, does not keep a bundle from being
  // tried.
  if (auto appended = append_incident_event(r, incident); !appended.ok())
    VX_WARN(kTarget, "[DIAGNOSTICS] Failed to append structured diagnostic event: {}", appended.error());
  // Comes last so that the event which reached the threshold has been recorded before the bundle
  // is built.
  if (counted && count == policy->threshold) evaluate_trigger(r, *policy, count);
}

// Removing the entry makes the subject's next failure in this family count as 1.
void reset_consecutive_count_in(const AutoCaptureRegistry& r, const std::string& policy_family, const Subject& subject) {
  std::lock_guard lk(r.state->mu);
  r.state->consecutive_counts.erase({policy_family, subject.first, subject.second});
}

void forget_subject_in(const AutoCaptureRegistry& r, const Subject& subject) {
  std::lock_guard lk(r.state->mu);
  // The key starts with the policy family, so a subject's entries are scattered through the map
  // and the whole of it is walked.
  for (auto it = r.state->consecutive_counts.begin(); it != r.state->consecutive_counts.end();)
    it = std::get<1>(it->first) == subject.first && std::get<2>(it->first) == subject.second
             ? r.state->consecutive_counts.erase(it)
             : std::next(it);
}

void run_auto_bundle_job(const BundleJob& job) {
  // Leaves the in-flight set however the build ends.
  struct InFlightGuard {
    const BundleJob& job;
    // Runs after the completion time below is stored. Clearing the mark first would leave a moment
    // in which another trigger passes both checks.
    ~InFlightGuard() {
      std::lock_guard lk(job.state->mu);
      job.state->in_flight.erase(job.fingerprint);
    }
  } guard{job};
  auto built = (*job.bundle_builder)(job.trigger);
  if (built.ok()) {
    // Read after the build, so the cooldown runs from its end. A failed build stores no time, and
    // the next failure at the threshold may try again.
    const std::uint64_t done = (*job.cooldown_clock)();
    std::lock_guard lk(job.state->mu);
    job.state->last_completed[job.fingerprint] = done;
  } else {
    VX_WARN(kTarget, "[DIAGNOSTICS] Automatic diagnostic bundle failed: {}", built.error());
  }
}

// Built on first use and kept for the life of the process. The policies are constants, so a
// refused registry is a programming error and throws.
const AutoCaptureRegistry& production_registry() {
  static const AutoCaptureRegistry registry = [] {
    fs::path root = config::app_root_dir();
    auto diagnostics = diagnostics_state();
    auto builder = [root, diagnostics](const AutoCaptureTrigger& t) -> support::Status {
      const std::string reason = "automatic diagnostic capture: " + t.domain + " " + t.operation + " " + t.code;
      // The trigger goes into the bundle, where newest_auto_bundle_created_at looks for its
      // fingerprint after a restart.
      VX_TRY_ASSIGN(auto path, build_diagnostic_bundle(collect_context(root, diagnostics, {}), reason, trigger_json(t)));
      (void)path;
      return {};
    };
    auto spawner = [](BundleJob job) -> support::Status {
      auto& running = running_jobs();
      {
        std::lock_guard lk(running.mu);
        // Counted before the thread starts; otherwise wait_for_auto_bundles could see 0 while a
        // job is about to begin.
        ++running.count;
      }
      auto started = support::thread::spawn_detached("diagnostic-auto-capture", [job = std::move(job)] {
        run_auto_bundle_job(job);
        auto& rj = running_jobs();
        std::lock_guard lk(rj.mu);
        --rj.count;
        rj.cv.notify_all();
      });
      if (!started.ok()) {
        std::lock_guard lk(running.mu);
        // The thread body never ran, so its count is taken back here.
        --running.count;
      }
      return started;
    };
    auto built = build_registry(root, diagnostics, production_policies(), [] { return unix_time_secs(); }, builder,
                                spawner);
    if (!built.ok()) throw std::logic_error("production diagnostic policy registry is valid");
    return std::move(*built);
  }();
  return registry;
}

void record_event(DiagnosticEvent event) { record_event_in(production_registry(), std::move(event)); }
void reset_consecutive_count(const std::string& policy_family, const Subject& subject) {
  reset_consecutive_count_in(production_registry(), policy_family, subject);
}
void forget_subject(const Subject& subject) { forget_subject_in(production_registry(), subject); }

// Returns at once when nothing is running, and false if bundles are still being built when the
// limit runs out. It does not stop them.
bool wait_for_auto_bundles(std::chrono::milliseconds limit) {
  auto& running = running_jobs();
  std::unique_lock lk(running.mu);
  return running.cv.wait_for(lk, limit, [&] { return running.count == 0; });
}

}  // namespace tessaro_lib::diagnostics::auto_capture

namespace tessaro_lib::diagnostics {
namespace fs = std::filesystem;
using nlohmann::json;

// A file that is already gone is not an error to fs::remove, and its path is still added to the
// list.
support::Status remove_file_recorded(const fs::path& file, std::vector<std::string>& removed) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return support::err(ec.message());
  removed.push_back(to_valid_utf8(file.string()));
  return {};
}

// Trims in two passes: first files that are too large or too old by themselves, then the oldest
// ones until the total fits. The protected file survives both.
support::Result<std::vector<std::string>> enforce_log_retention(const fs::path& runtime_root, std::uint64_t now,
                                                                const auto_capture::LogRetentionPolicy& policy,
                                                                const std::optional<fs::path>& protect) {
  const fs::path dir = runtime_root / "diagnostics" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return support::err(ec.message());
  const fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return support::err(ec.message());
  std::optional<fs::path> kept;
  if (protect)
    if (auto c = fs::canonical(*protect, ec); !ec) kept = c;
  const std::uint64_t retention =
      policy.retention_days > std::numeric_limits<std::uint64_t>::max() / 86400 ? std::numeric_limits<std::uint64_t>::max()
                                                                                : policy.retention_days * 86400;
  std::vector<std::string> removed;
  // Compares resolved paths, so a different spelling of the same file is still recognized.
  auto is_protected = [&](const fs::path& p) {
    std::error_code e2;
    const fs::path canon = fs::canonical(p, e2);
    return kept && !e2 && canon == *kept;
  };
  // A time before 1970 reads as 0, so its age is `now`.
  VX_TRY_ASSIGN(auto first, list_files_within_root(dir, canon_dir));
  for (const auto& f : first) {
    const std::uint64_t age = now > f.modified_secs ? now - f.modified_secs : 0;
    // A file exactly at either limit stays, and one dated in the future has age 0.
    if (is_protected(f.path) || (f.size_bytes <= policy.single_file_max_bytes && age <= retention)) continue;
    VX_TRY(remove_file_recorded(f.path, removed));
  }
  // Listed again so that files removed above do not count toward the total.
  VX_TRY_ASSIGN(auto files, list_files_within_root(dir, canon_dir));
  std::stable_sort(files.begin(), files.end(), [](const DiagnosticFileEntry& a, const DiagnosticFileEntry& b) {
    return a.modified_secs > b.modified_secs;
  });
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size_bytes;
  // The list runs newest first, so walking it backwards removes the oldest. With a limit of 100
  // and sizes 40, 50 and 30 from oldest to newest, removing the 40 leaves 80 and stops.
  for (auto f = files.rbegin(); f != files.rend() && total > policy.total_logs_max_bytes; ++f) {
    // Its size stays in the total, so the sum can remain above the limit when nothing else is left
    // to remove.
    if (is_protected(f->path)) continue;
    VX_TRY(remove_file_recorded(f->path, removed));
    total = total > f->size_bytes ? total - f->size_bytes : 0;
  }
  return removed;
}

namespace {

bool trimmed_text(const json& obj, const char* key) {
  // The key is tested first because operator[] on a const json requires it to exist.
  return obj.contains(key) && obj[key].is_string() && !support::text::trim(obj[key].get_ref<const std::string&>()).empty();
}
// Accepts both signed and unsigned storage, but a number such as 3.0 is refused as a float.
bool non_negative_integer(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_number_integer() &&
         (obj[key].is_number_unsigned() || obj[key].get<std::int64_t>() >= 0);
}

std::optional<json> read_json_file(const fs::path& p) {
  // Reading one byte past the limit tells a file that exactly fills it from a longer one.
  auto text = read_file_prefix(p, kMaxRecordFileBytes + 1);
  if (!text || text->size() > kMaxRecordFileBytes || !support::text::is_valid_utf8(*text)) return std::nullopt;
  return parse_json_bounded(*text);
}

bool log_lines_parse(const fs::path& p) {
  // The bundle's own tail is at most 2 MiB of whole lines.
  auto text = read_file_prefix(p, kMaxRecordFileBytes + 1);
  if (!text || text->size() > kMaxRecordFileBytes || !support::text::is_valid_utf8(*text)) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a newline, find gives npos and substr takes the rest, so an unfinished last line is
    // checked as well.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are accepted, and so is an empty file; any other line must be JSON by itself.
    if (!support::text::trim(line).empty() && !parse_json_bounded(line)) return false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

bool has_valid_auto_trigger(const json& manifest) {
  if (!manifest.is_object() || !manifest.contains("auto_trigger")) return false;
  const json& t = manifest["auto_trigger"];
  if (!t.is_object()) return false;
  for (const char* k : {"fingerprint", "policy_family", "domain", "operation", "code"})
    if (!trimmed_text(t, k)) return false;
  // The threshold must be at least 1, while triggered_at may be 0. The sign is checked before the
  // unsigned read.
  if (!non_negative_integer(t, "threshold") || t["threshold"].get<std::uint64_t>() == 0) return false;
  return non_negative_integer(t, "triggered_at");
}

// Checks the manifest against the files on disk: each required entry must be listed, exist and
// have the expected JSON shape, so a half-written bundle doesn't start a cooldown.
bool bundle_is_complete(const fs::path& dir, const json& manifest) {
  if (!manifest.contains("contents") || !manifest["contents"].is_object()) return false;
  const json& contents = manifest["contents"];
  static const char* kRequired[] = {"snapshot.json",       "recent-errors.json",       "recent-slow-spans.json",
                                    "diagnostics.log",     "db-summary.json",          "fts-summary.json",
                                    "watcher-summary.json", "scan-summary.json",       "behavior_log-summary.json",
                                    "system-summary.json"};
  for (const char* name : kRequired) {
    if (!contents.contains(name) || !contents[name].is_object() || !contents[name].contains("status") ||
        !contents[name]["status"].is_string())
      return false;
    const std::string status = contents[name]["status"];
    const fs::path p = dir / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const std::string n = name;
    // The suffix is 13 characters long, and a name must have something in front of it.
    const bool summary = n.size() > 13 && n.compare(n.size() - 13, 13, "-summary.json") == 0;
    if (status == "generated") {
      if (n == "diagnostics.log") {
        if (!log_lines_parse(p)) return false;
        continue;
      }
      auto v = read_json_file(p);
      if (!v) return false;
      const bool array = n == "recent-errors.json" || n == "recent-slow-spans.json";
      if (array ? !v->is_array() : !v->is_object()) return false;
    } else if (status == "unavailable") {
      // Only summaries may be unavailable, and the file has to say so too: "fts-summary.json" can
      // pass this way, "snapshot.json" cannot.
      if (!summary) return false;
      auto v = read_json_file(p);
      if (!v || !v->is_object() || !v->contains("status") || (*v)["status"] != "unavailable") return false;
    } else {
      return false;
    }
  }
  std::error_code ec;
  return contents.contains("crash-reports") && contents["crash-reports"].is_object() &&
         contents["crash-reports"].contains("status") && contents["crash-reports"]["status"] == "generated" &&
         fs::is_directory(dir / "crash-reports", ec);
}

// Finds the latest creation time among complete automatic bundles with this fingerprint. Bundles
// that fail a check are skipped, so a damaged one does not fail the lookup.
support::Result<std::optional<std::uint64_t>> newest_auto_bundle_created_at(const fs::path& runtime_root,
                                                                           const std::string& fingerprint) {
  const fs::path root = runtime_root / "diagnostics" / "bundles";
  std::error_code ec;
  // No bundle directory means no bundle yet: an empty result, not an error.
  if (!fs::is_directory(root, ec)) return std::optional<std::uint64_t>{};
  const fs::path canon = fs::canonical(root, ec);
  if (ec) return support::err(ec.message());
  VX_TRY_ASSIGN(auto entries, list_bundles(root, canon));
  std::optional<std::uint64_t> newest;
  for (const auto& e : entries) {
    auto m = read_json_file(e.path / "manifest.json");
    if (!m || !m->is_object()) continue;
    const json& manifest = *m;
    if (!manifest.contains("status") || manifest["status"] != "ok") continue;
    const auto trigger = manifest.find("auto_trigger");
    if (trigger == manifest.end() || !trigger->is_object()) continue;
    const auto fp = trigger->find("fingerprint");
    // Compared before the completeness check, which opens many files, so bundles of other families
    // are passed over cheaply.
    if (fp == trigger->end() || !fp->is_string() || fp->get_ref<const std::string&>() != fingerprint) continue;
    if (!has_valid_auto_trigger(manifest) || !bundle_is_complete(e.path, manifest)) continue;
    if (!non_negative_integer(manifest, "created_at")) continue;
    const auto at = manifest["created_at"].get<std::uint64_t>();
    // Takes the largest time seen, so the order of the listing does not matter.
    newest = newest ? std::max(*newest, at) : at;
  }
  return newest;
}

}  // namespace tessaro_lib::diagnostics
