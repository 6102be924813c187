/*
 * Captures crashes as redacted JSON files, keeps their number and age bounded, and copies the
 * newest ones into a bundle. A capture builds the report, shrinks it in stages until it fits its
 * byte limit, writes it and then prunes the directory. Pruning and copying both start from the
 * same listing, which pairs each path with its canonical form and creation time. The canonical
 * form protects the new report from pruning, and the time decides the order. The path, file and
 * JSON helpers are free functions, some of which the log tail reader uses as well.
 */
#include "diagnostics/crash_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "support/clock.h"
#include "support/durable_file.h"
#include "support/regular_file.h"
#include "version.h"

namespace tessaro_lib::diagnostics {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kBacktraceBytes = 65536;
// Thirty days (30 * 86400). A report of exactly this age is still kept.
constexpr std::uint64_t kRetentionSecs = 2592000;
constexpr size_t kRetentionCount = 50;
constexpr size_t kBundleCount = 20;
// Limits each copied report twice: the bytes read from the source and the encoded text written to
// the bundle.
constexpr size_t kCopyBytes = 524288;

// The "crash-" prefix is what list_crash_reports looks for, so the two must change together. The
// number is not padded: 255 gives "crash-ff".
std::string crash_id() { return fmt::format("crash-{:x}", random_u64()); }

}  // namespace

// Compares whole components, so "/a/bc" is not under "/a/b" although the text begins the same. The
// root counts as under itself. Both paths should be canonical, since ".." is not resolved here.
bool under_root(const fs::path& p, const fs::path& root) {
  auto pi = p.begin(), ri = root.begin();
  for (; ri != root.end(); ++ri, ++pi)
    if (pi == p.end() || *pi != *ri) return false;
  return true;
}

// A failed stat and a time before 1970 both give 0, which sorts as the oldest.
std::uint64_t mtime_secs(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtime);
}

// A FIFO planted in a diagnostics directory must not hang the reader.
int open_regular_no_follow(const fs::path& p) { return support::open_regular_file(p, false); }

// Answers at most `max_bytes` from the start of the file, an empty string for an empty file, and
// nothing at all after a read error rather than a partial text. A caller that must know whether
// the file is longer asks for one byte more than its limit.
std::optional<std::string> read_file_prefix(const fs::path& p, size_t max_bytes) {
  const int fd = open_regular_no_follow(p);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A longer file comes back as its first kMaxWholeFileBytes bytes.
std::optional<std::string> read_file(const fs::path& p) { return read_file_prefix(p, kMaxWholeFileBytes); }

// Prefers the "created_at" recorded in the JSON, since a file's modification time changes when it
// is copied or touched. The fallback serves for a file that is unreadable, too large or not valid
// JSON, and for a time that is missing, negative or fractional.
std::uint64_t json_created_at_or_modified(const fs::path& p, std::uint64_t fallback) {
  // Manifests and reports are small; a larger file is not ours to parse whole.
  if (auto text = read_file_prefix(p, kMaxRecordFileBytes + 1); text && text->size() <= kMaxRecordFileBytes) {
    if (auto parsed = parse_json_bounded(*text)) {
      const json& j = *parsed;
      // A negative number would wrap to a huge unsigned one and sort as the newest. The unsigned
      // test comes first because a value above the signed range would look negative after the
      // signed conversion.
      if (j.is_object() && j.contains("created_at") && j["created_at"].is_number_integer() &&
          (j["created_at"].is_number_unsigned() || j["created_at"].get<std::int64_t>() >= 0))
        return j["created_at"].get<std::uint64_t>();
    }
  }
  return fallback;
}

namespace {

// A missing text becomes null, so the field is present in every report.
json opt_text(const std::optional<std::string>& s) { return s ? json(to_valid_utf8(*s)) : json(nullptr); }

// Must run after the new report is written: its canonical path can be resolved only once the file
// exists, and without that path nothing is protected.
support::Status prune(const fs::path& dir, const fs::path& new_report, std::uint64_t now) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::path root = fs::canonical(dir, ec);
  if (ec) return support::err(ec.message());
  std::optional<fs::path> new_canon;
  if (auto c = fs::canonical(new_report, ec); !ec) new_canon = c;
  VX_TRY_ASSIGN(auto entries, list_crash_reports(dir, root));
  std::vector<std::string> deleted;
  return prune_store_entries(std::move(entries), new_canon, now, kRetentionSecs, kRetentionCount,
                             [&](const fs::path& p) { return delete_crash_report(p, root, deleted); });
}

}  // namespace

bool write_all(int fd, std::string_view bytes, std::string& error) {
  const int code = support::durable::write_all(fd, bytes);
  if (code != 0) error = std::strerror(code);
  return code == 0;
}

// Takes ownership of the descriptor. It is closed when the last copy of the pointer goes, so
// callers must not close it themselves.
std::shared_ptr<int> shared_fd(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

// An existing file is emptied and rewritten. The mode given to open applies just to a newly
// created file, so fchmod sets it on an old one too. `error` is filled in only when the answer is
// false.
bool write_whole(const fs::path& p, const std::string& bytes, std::string& error) {
  // Owner-only whatever the umask, and never through a link planted in the way.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + to_valid_utf8(p.string()) + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  if (!write_all(fd, bytes, error)) {
    error = "cannot write " + to_valid_utf8(p.string()) + ": " + error;
    ::close(fd);
    return false;
  }
  // Some file systems report a delayed write error only at close, so its result decides success as
  // well.
  if (::close(fd) != 0) {
    error = "cannot write " + to_valid_utf8(p.string()) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::uint64_t unix_time_secs() { return static_cast<std::uint64_t>(support::Clock::real()->unix_time_secs()); }

// Invalid UTF-8 is replaced, because dump would otherwise throw on it.
std::string encode_pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }
// Measures the same encoding that is written to disk, so size limits compare against real file
// bytes, indentation included.
size_t json_encoded_len(const json& v) { return encode_pretty(v).size(); }

// Counts code points rather than bytes and cuts between them, so no character is split. The marker
// comes on top of the limit: "héllo" with a limit of 2 gives "hé[truncated]". Text of exactly the
// limit is returned unchanged.
std::string truncate_chars(const std::string& text, size_t max_chars) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  size_t count = 0;
  while (i < n && count < max_chars) {
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    ++count;
  }
  if (i >= n) return text;
  return text.substr(0, static_cast<size_t>(i)) + "[truncated]";
}

// A field that is missing or not a string is left alone, which keeps a null thread name null.
void truncate_json_string_field(json& obj, const std::string& key, size_t limit) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string())
    obj[key] = truncate_chars(obj[key].get<std::string>(), limit);
}

void truncate_nested_json_string_field(json& obj, const std::string& key, const std::string& subkey, size_t limit) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_object()) truncate_json_string_field(obj[key], subkey, limit);
}

// Replaces a value by its kind and size, so a reader still learns its shape: ["a","b","c"] becomes
// {"items":3,"kind":"array","status":"truncated"}. A missing key is added with the kind "null".
void summarize_json_field(json& obj, const std::string& key) {
  json v = obj.contains(key) ? obj[key] : json(nullptr);
  json s = {{"status", "truncated"}};
  if (v.is_null()) s["kind"] = "null";
  else if (v.is_boolean()) s["kind"] = "bool";
  else if (v.is_number()) s["kind"] = "number";
  else if (v.is_string()) {
    s["kind"] = "string";
    s["bytes"] = v.get_ref<const std::string&>().size();
  } else if (v.is_array()) {
    s["kind"] = "array";
    s["items"] = v.size();
  } else {
    s["kind"] = "object";
    s["keys"] = v.size();
  }
  obj[key] = s;
}

// Answers the path of the written report. An error from pruning is passed on too, so a failure
// does not mean that no report was written.
support::Result<fs::path> capture_crash_report(const CrashCaptureContext& ctx, const CrashReportInput& in,
                                               std::optional<std::uint64_t> now_opt) {
  const std::string id = crash_id();
  const fs::path dir = ctx.diagnostics_dir / "crash-reports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return support::err(ec.message());
  const std::uint64_t now = now_opt.value_or(unix_time_secs());

  // Redaction comes before the cut, because a cut through a sensitive value could leave a piece
  // that is no longer recognised.
  std::string bt = redact_text(ctx.key, in.backtrace);
  bool truncated = false;
  if (bt.size() > kBacktraceBytes) {
    bt = truncate_chars(bt, kBacktraceBytes);
    truncated = true;
  }
#ifdef NDEBUG
  const char* profile = "release";
#else
  const char* profile = "debug";
#endif
  json r;
  r["app"] = {{"profile", profile}, {"version", kAppVersion}};
  r["backtrace_redacted"] = bt;
  r["crash_id"] = id;
  r["created_at"] = now;
  r["current_phase"] = opt_text(in.current_phase);
  r["panic_message_redacted"] = redact_text(ctx.key, in.message);
  r["platform"] = {{"arch", "x86_64"}, {"os", "linux"}};
  r["process_summary"] = redact_json_value(ctx.key, in.process_summary);
  r["queue_snapshot"] = redact_json_value(ctx.key, in.queue_snapshot);
  r["recent_errors"] = json::array();
  r["recent_slow_spans"] = json::array();
  r["schema_version"] = 1;
  r["severity"] = "panic";
  r["source_location"] = {{"column", in.column},
                          {"file", redact_text(ctx.key, in.file)},
                          {"line", in.line},
                          {"module", to_valid_utf8(in.module)}};
  r["thread"] = {{"id", to_valid_utf8(in.thread_id)},
                 {"name", in.thread_name ? json(redact_text(ctx.key, *in.thread_name)) : json(nullptr)}};
  r["truncated"] = truncated;

  // A limit below 1024, including 0, is raised to 1024.
  const size_t cap = std::max<size_t>(in.max_bytes, 1024);
  if (json_encoded_len(r) > cap) {
    r["truncated"] = true;
    // Each stage cuts harder than the one before and works on what that one left, editing `r` in
    // place. The backtrace goes first, and the snapshots lose their contents from the third stage
    // on.
    auto stage = [&](int n) {
      switch (n) {
        case 1:
          truncate_json_string_field(r, "backtrace_redacted", 16384);
          break;
        case 2:
          truncate_json_string_field(r, "panic_message_redacted", 4096);
          truncate_nested_json_string_field(r, "source_location", "file", 512);
          truncate_nested_json_string_field(r, "thread", "name", 512);
          break;
        case 3:
          truncate_json_string_field(r, "backtrace_redacted", 2048);
          truncate_json_string_field(r, "panic_message_redacted", 1024);
          summarize_json_field(r, "queue_snapshot");
          summarize_json_field(r, "process_summary");
          break;
        case 4:
          truncate_json_string_field(r, "backtrace_redacted", 256);
          truncate_json_string_field(r, "panic_message_redacted", 256);
          truncate_nested_json_string_field(r, "source_location", "file", 128);
          truncate_nested_json_string_field(r, "thread", "name", 128);
          r["recent_errors"] = json::array();
          r["recent_slow_spans"] = json::array();
          break;
        default:
          // The last stage also replaces fields that earlier ones left at full length: the module,
          // the thread id and the current phase.
          r["backtrace_redacted"] = "[truncated]";
          r["panic_message_redacted"] = "[truncated]";
          r["source_location"]["file"] = "[truncated]";
          r["source_location"]["module"] = "[truncated]";
          r["thread"]["name"] = "[truncated]";
          r["thread"]["id"] = "[truncated]";
          r["current_phase"] = "[truncated]";
          r["queue_snapshot"] = {{"status", "truncated"}};
          r["process_summary"] = {{"status", "truncated"}};
      }
    };
    // The size is measured again before each stage, so a report loses no more than it must. With a
    // cap of 65536, a report of 70000 bytes that holds a 60000-byte ASCII backtrace drops to about
    // 26400 after the first stage, and the others do not run.
    for (int n = 1; n <= 5 && json_encoded_len(r) > cap; ++n) stage(n);
  }

  const fs::path file = dir / (id + ".json");
  std::string error;
  if (!write_whole(file, encode_pretty(r), error)) return support::err(error);
  // The new report is already in the directory here, so it counts towards the retention limit.
  VX_TRY(prune(dir, file, now));
  return file;
}

// `root` must be canonical. Entries with other names, links and files that resolve outside it are
// skipped silently, while a failing stat ends the listing with an error.
support::Result<std::vector<CrashReportEntry>> list_crash_reports(const fs::path& dir, const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return support::err(ec.message());
  std::vector<CrashReportEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.rfind("crash-", 0) != 0 || p.extension() != ".json") continue;
    std::error_code e2;
    if (!fs::is_regular_file(fs::symlink_status(p, e2))) continue;  // a link is never read
    fs::path canon = fs::canonical(p, e2);
    if (e2 || !under_root(canon, root)) continue;
    struct stat st {};
    // mtime_secs hides a failed stat behind 0, so this separate call is what turns a vanished file
    // into an error.
    if (::stat(p.c_str(), &st) != 0) return support::err(std::strerror(errno));
    // The listed path is used for reading and deleting, the canonical one for comparing with the
    // protected report.
    out.push_back({p, canon, json_created_at_or_modified(p, mtime_secs(p))});
  }
  return out;
}

// `root` must be canonical. The check is made on the resolved path, but the removal acts on the
// path as given, so a link would be removed and not its target. `deleted` grows only after a
// successful removal; a path that no longer exists is an error.
support::Status delete_crash_report(const fs::path& path, const fs::path& root, std::vector<std::string>& deleted) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return support::err(ec.message());
  if (!under_root(canon, root)) return support::err("refusing to delete crash report outside root: " + path.string());
  fs::remove(path, ec);
  if (ec) return support::err(ec.message());
  deleted.push_back(path.string());
  return {};
}

// Each thread has its own generator, seeded on first use, so no lock is needed.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// Removes by age first and then by count among what is left. `protect` must be canonical to match
// an entry. The first failing removal ends the work, and entries removed before it stay removed.
support::Status prune_store_entries(std::vector<CrashReportEntry> entries, const std::optional<fs::path>& protect,
                                    std::uint64_t now, std::uint64_t max_age_secs, size_t max_count,
                                    const std::function<support::Status(const fs::path&)>& remove) {
  std::vector<CrashReportEntry> kept;
  for (auto& e : entries) {
    // A creation time in the future counts as age 0; the plain subtraction would wrap and make the
    // entry look ancient.
    std::uint64_t age = now > e.created_at ? now - e.created_at : 0;
    if ((protect && e.canonical_path == *protect) || age <= max_age_secs) kept.push_back(e);
    else VX_TRY(remove(e.path));
  }
  sort_entries_newest_first(kept);
  std::vector<fs::path> keep;
  // The protected entry takes the first place whatever its time. With a limit of 50, it stays
  // together with the 49 newest others.
  if (protect) keep.push_back(*protect);
  for (auto& e : kept) {
    if (keep.size() >= max_count) break;
    // The protected entry is usually in `kept` as well and must not use up a second place.
    if (std::find(keep.begin(), keep.end(), e.canonical_path) == keep.end()) keep.push_back(e.canonical_path);
  }
  for (auto& e : kept)
    if (std::find(keep.begin(), keep.end(), e.canonical_path) == keep.end()) VX_TRY(remove(e.path));
  return {};
}

void sort_entries_newest_first(std::vector<CrashReportEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CrashReportEntry& a, const CrashReportEntry& b) {
    // Entries of the same second are ordered by descending path, so which of them survive a count
    // limit does not depend on directory order.
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return b.path < a.path;  // component-wise comparison
  });
}

// Answers the number of copies written. The target directory is created even when there are no
// reports, in which case the answer is 0. Each report is redacted again with the key passed in.
support::Result<size_t> copy_crash_reports_into_bundle(const fs::path& runtime_root, const RedactionKey& key,
                                                       const fs::path& bundle_dir) {
  const fs::path source = runtime_root / "diagnostics" / "crash-reports";
  const fs::path target = bundle_dir / "crash-reports";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return support::err(ec.message());
  if (!fs::exists(source, ec)) return size_t{0};
  fs::path root = fs::canonical(source, ec);
  if (ec) return support::err(ec.message());
  VX_TRY_ASSIGN(auto entries, list_crash_reports(source, root));
  sort_entries_newest_first(entries);
  size_t written = 0;
  for (size_t i = 0; i < entries.size() && i < kBundleCount; ++i) {
    const auto& e = entries[i];
    // The full size is needed for "original_bytes", because the read below stops early on a large
    // file.
    auto size = fs::file_size(e.path, ec);
    if (ec) return support::err(ec.message());
    // The one extra byte shows that the file is longer than the limit: 524289 bytes read mean a
    // cut, and the text is then shortened to 524288.
    auto read = read_file_prefix(e.path, kCopyBytes + 1);
    if (!read) return support::err("cannot open " + to_valid_utf8(e.path.string()) + ": " + std::strerror(errno));
    std::string bytes = std::move(*read);
    const bool cut = bytes.size() > kCopyBytes;
    if (cut) bytes.resize(kCopyBytes);
    std::string text = to_valid_utf8(bytes);
    // A cut text has lost its end, so it is not parsed. A whole file that fails to parse is still
    // copied, as redacted text inside a small wrapper.
    const auto parsed = cut ? std::nullopt : parse_json_bounded(text);
    json doc = parsed ? redact_json_value(key, *parsed)
                   : json{{"kind", "crash_report"},        {"original_bytes", size},
                          {"schema_version", 1},           {"status", "unparseable"},
                          {"text_redacted", redact_text(key, text)}, {"truncated", cut}};
    std::string enc = encode_pretty(doc);
    // Redaction, escaping and indentation can make the result longer than the source, so the limit
    // is checked again. Over it, only a description of the report is written, without any of its
    // text.
    if (cut || enc.size() > kCopyBytes)
      enc = encode_pretty(json{{"kind", "crash_report"},
                               {"max_report_bytes", kCopyBytes},
                               {"original_bytes", size},
                               {"schema_version", 1},
                               {"status", "truncated"}});
    std::string error;
    const fs::path copy = target / e.path.filename();
    if (!write_whole(copy, enc, error)) return support::err(error);
    // The copy keeps the report's time, so readers of the bundle can still tell newest from oldest.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.created_at), 0}};
    (void)::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW);
    // Failure to set the time is ignored, and the copy still counts.
    ++written;
  }
  return written;
}

}  // namespace tessaro_lib::diagnostics
