// The feedback diagnostics archive: a fresh bundle's files that may leave the computer, the
// environment document and a collection manifest, trimmed to the budget and staged as one ZIP.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/runtime_paths.h"
#include "diagnostics/bundle.h"
#include "diagnostics/context.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/feedback_export.h"
#include "diagnostics/redaction.h"
#include "diagnostics/state.h"
#include "diagnostics/zip_writer.h"
#include "platform/user_registry.h"
#include "support/charset.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::diagnostics::feedback_export {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kWebViewClient = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The source revision of this build; none is stamped into it yet.
constexpr const char* kBuildRevision = "";

// Selects which reader read_in calls: User goes to read_value, Machine to read_machine_value.
enum class Hive { User, Machine };

// Without a registry every lookup comes back empty, so the environment document is still built and
// the fields read from it say "unavailable".
std::optional<platform::RegistryValue> read_in(platform::UserRegistry* reg, Hive hive, const std::string& key,
                                               const char* name) {
  if (!reg) return std::nullopt;
  return hive == Hive::User ? reg->read_value(key, name) : reg->read_machine_value(key, name);
}

// Plain, expandable and multi-string values as text: trailing NULs gone, the parts of a
// multi-string joined by line feeds.
std::optional<std::string> registry_string(const std::optional<platform::RegistryValue>& v) {
  if (!v || (v->type != 1 && v->type != 2 && v->type != 7)) return std::nullopt;
  auto text = support::charset::utf16_to_utf8(v->data, true);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  // The trailing NULs are already gone here, so only the separators between parts are left to turn
  // into line feeds: "a\0b\0\0" becomes "a\nb". Doing this before the stripping would leave line
  // feeds at the end.
  if (v->type == 7) std::replace(text->begin(), text->end(), '\0', '\n');
  // Text of nothing but white space counts as missing, so a caller with several locations moves on
  // to the next one. The text that is returned keeps its own surrounding spaces.
  if (support::text::trim(*text).empty()) return std::nullopt;
  return text;
}

// Type 4 stores the lowest byte first and type 5 the highest: the bytes 01 00 00 00 give 1 for
// type 4 and 16777216 for type 5. The cast through unsigned char keeps bytes from 0x80 up from
// being sign-extended into the higher bits.
std::optional<std::uint32_t> registry_dword(const std::optional<platform::RegistryValue>& v) {
  if (!v || v->data.size() < 4 || (v->type != 4 && v->type != 5)) return std::nullopt;
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(v->data[i])); };
  return v->type == 4 ? b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24 : b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24;
}

// The order of `locations` is the order of preference: the first one with usable text wins.
// `reason` is reported only when none of them has any.
json read_registry_text(platform::UserRegistry* reg, const std::vector<std::pair<Hive, std::string>>& locations,
                        const char* name, const std::string& reason) {
  for (const auto& [hive, key] : locations)
    if (auto s = registry_string(read_in(reg, hive, key, name))) return *s;
  return unavailable_value(reason);
}

// A lookup that throws is treated like a missing member, but the pointer itself is parsed outside
// the try, so it must be a well-formed literal. A member that is present is returned as it is,
// even when it is null.
json pointer_or(const json& doc, const char* pointer, const std::string& reason) {
  const json::json_pointer p(pointer);
  try {
    if (doc.contains(p)) return doc.at(p);
  } catch (const json::exception&) {
  }
  return unavailable_value(reason);
}

// Invalid UTF-8 inside a string is written as the replacement character; the default handler would
// throw out of the export instead.
std::string pretty(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

// Accepts only a single path component of 1 to 128 bytes. The test for ".." is on the whole text,
// so "a..b" is refused as well, and a colon in second place refuses drive forms such as "C:x".
bool valid_entry_name(const std::string& n) {
  return !n.empty() && n.size() <= 128 && n.find('/') == std::string::npos && n.find('\\') == std::string::npos &&
         n.find("..") == std::string::npos && !(n.size() > 1 && n[1] == ':');
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each half is padded to 16 digits, so the result always has the 32 hexadecimal characters
// validate_artifact_id demands. Without the padding a small random number would make the id too
// short to be opened or released.
std::string random_hex128() { return fmt::format("{:016x}{:016x}", random_u64(), random_u64()); }

}  // namespace

// Stands in for a value that could not be found, so the field stays present. Because it is an
// object, callers can tell it from a real value by type, as the webView2RuntimeType step does.
json unavailable_value(const std::string& reason_code) { return {{"reasonCode", reason_code}, {"status", "unavailable"}}; }

// Combines three sources: the bundle's system-summary.json, uname and the registry. Only an
// unreadable or unparsable summary fails the call; a single missing value becomes an unavailable
// object carrying its own reason code.
support::Result<json> build_environment_document(const fs::path& bundle_dir, platform::UserRegistry* reg) {
  auto text = read_file_prefix(bundle_dir / "system-summary.json", kMaxRecordFileBytes);
  if (!text) return support::err(std::string(std::strerror(errno)));
  auto summary = parse_json_bounded(*text);
  if (!summary) return support::err("system summary is not valid JSON");

  json os;
  struct utsname u {};
  const bool have_uname = ::uname(&u) == 0;
  const std::string machine = have_uname ? u.machine : "";
  // The exact names come before the "arm" prefix test because "arm64" also begins with "arm" and
  // would otherwise be reported as 32-bit. A name such as "armv7l" reaches the prefix test and
  // gives "arm"; an unknown or empty name ends as unavailable.
  if (machine == "x86_64") os["architecture"] = "x86_64";
  else if (machine == "aarch64" || machine == "arm64") os["architecture"] = "aarch64";
  else if (machine == "i386" || machine == "i686") os["architecture"] = "x86";
  else if (machine.rfind("arm", 0) == 0) os["architecture"] = "arm";
  else if (machine == "ia64") os["architecture"] = "ia64";
  else os["architecture"] = unavailable_value("system_architecture");

  const auto build_number = registry_string(read_in(reg, Hive::Machine, kCurrentVersionKey, "CurrentBuildNumber"));
  const auto ubr = registry_dword(read_in(reg, Hive::Machine, kCurrentVersionKey, "UBR"));
  // Both parts are needed: "100" and 7 give "100.7", while either one alone gives the unavailable
  // value.
  os["build"] = build_number && ubr ? json(std::string(support::text::trim(*build_number)) + "." + std::to_string(*ubr))
                                    : unavailable_value("os_build");
  os["displayVersion"] = read_registry_text(reg, {{Hive::Machine, kCurrentVersionKey}}, "DisplayVersion",
                                            "os_display_version");
  os["edition"] = read_registry_text(reg, {{Hive::Machine, kCurrentVersionKey}}, "EditionID", "os_edition");
  os["name"] = pointer_or(*summary, "/platform/os", "os_name");
  os["processArchitecture"] = "x86_64";
  // The kernel's major version and its release, as "6 (6.1.0-18-amd64)".
  std::string release = have_uname ? u.release : "";
  // Takes the leading digits: in "6.1.0-18-amd64" the first non-digit is at index 1, which leaves
  // "6". A release that is empty or starts with a non-digit leaves an empty major, and the version
  // is then unavailable.
  std::string major = release.substr(0, release.find_first_not_of("0123456789"));
  os["version"] = !major.empty() ? json(major + " (" + release + ")") : unavailable_value("os_version");

  json doc;
  doc["applicationVersion"] = pointer_or(*summary, "/app/version", "app_version");
  doc["buildProfile"] = build_profile();
  const std::string revision(support::text::trim(kBuildRevision));
  doc["buildVersion"] = revision.empty() ? unavailable_value("build_version") : json(revision);
  doc["locale"] = read_registry_text(reg, {{Hive::User, "Control Panel\\International"}}, "LocaleName", "locale");
  doc["operatingSystem"] = std::move(os);
  doc["schemaVersion"] = 2;
  doc["timeZone"] = read_registry_text(reg, {{Hive::Machine, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation"}},
                                       "TimeZoneKeyName", "time_zone");
  // The user's own registration is preferred over the machine-wide ones.
  doc["webView2RuntimeVersion"] = read_registry_text(reg,
                                                     {{Hive::User, std::string("Software\\") + kWebViewClient},
                                                      {Hive::Machine, std::string("Software\\") + kWebViewClient},
                                                      {Hive::Machine, std::string("Software\\WOW6432Node\\") + kWebViewClient}},
                                                     "pv", "webview2_runtime_version");
  // Derived only from whether a version was found above: a string means a registered runtime, an
  // object means the lookup failed.
  doc["webView2RuntimeType"] =
      doc["webView2RuntimeVersion"].is_string() ? json("evergreen") : unavailable_value("webview2_runtime_type");
  return doc;
}

// These rows state what is left out on purpose; no entry is read for them, hence the size of 0.
// Their status is not "included", so the trimming loop in prepare_archive_in cannot pick one of
// them.
std::vector<CollectionManifestItem> excluded_privacy_items() {
  static const std::pair<const char*, const char*> kExcluded[] = {
      {"redaction_key", "redaction.key"},       {"raw_database", "database"},
      {"search_index", "index"},                {"tokens", "tokens"},
      {"environment_variables", "environment_variables"}, {"user_name", "user_name"},
      {"host_name", "host_name"},               {"absolute_paths", "absolute_paths"},
      {"hardware_identifiers", "hardware_identifiers"},   {"network_identifiers", "network_identifiers"}};
  std::vector<CollectionManifestItem> out;
  for (const auto& [category, name] : kExcluded)
    out.push_back({category, name, 0, "excluded_policy", "permanent_privacy_exclusion"});
  return out;
}

// Members keep the order they are assigned in. The trimming loop measures this same encoding that
// write_archive later stores, so both must be given the same `created_at` and items for the budget
// to count the real bytes.
std::string encode_collection_manifest(std::uint64_t created_at, const std::vector<CollectionManifestItem>& items) {
  ordered_json m;
  m["schema_version"] = 1;
  m["created_at"] = created_at;
  m["items"] = ordered_json::array();
  for (const auto& i : items) {
    ordered_json j;
    j["category"] = i.category;
    j["name"] = i.name;
    j["original_bytes"] = i.original_bytes;
    j["status"] = i.status;
    j["reason_code"] = i.reason_code;
    m["items"].push_back(std::move(j));
  }
  return m.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

support::Result<FeedbackArchiveEntry> read_export_entry(const fs::path& path, const std::string& category,
                                                        const std::string& name, bool trimmable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return support::err(std::string(std::strerror(errno)));
  // lstat describes the path itself, so a link is refused here even when it points at a regular
  // file.
  if (!S_ISREG(st.st_mode)) return support::err("diagnostic export entry is not a regular file: " + name);
  // No bundle file comes near the archive's cap; a larger one is not read whole.
  auto bytes = read_file_prefix(path, kArchiveSizeCap + 1);
  if (!bytes) return support::err("read diagnostic export entry " + name + ": " + std::strerror(errno));
  // The read asked for one byte more than the cap, so a file of exactly the cap passes and a
  // larger one is recognised by the extra byte.
  if (bytes->size() > kArchiveSizeCap) return support::err("read diagnostic export entry " + name + ": too large");
  return FeedbackArchiveEntry{category, name, std::move(*bytes), trimmable};
}

// `canonical_bundle` must already be canonical, because the resolved entry is compared with it
// component by component. A missing file is an error, so each name passed in is a required part of
// the archive.
support::Result<FeedbackArchiveEntry> read_bundle_entry(const fs::path& canonical_bundle, const std::string& category,
                                                        const std::string& name, bool trimmable) {
  std::error_code ec;
  const fs::path canon = fs::canonical(canonical_bundle / name, ec);
  if (ec) return support::err("read required generated diagnostic entry " + name + ": " + ec.message());
  if (!under_root(canon, canonical_bundle)) return support::err("generated diagnostic entry escaped bundle root: " + name);
  return read_export_entry(canon, category, name, trimmable);
}

support::Result<std::string> sha256_file_hex(const fs::path& path) {
  const int fd = open_regular_no_follow(path);
  if (fd < 0) return support::err(std::string("open archive for hashing: ") + std::strerror(errno));
  support::hash::Digest d(support::hash::Digest::Kind::Sha256);
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      return support::err("hash archive: " + e);
    }
    if (n == 0) break;
    d.update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return d.finish_hex();
}

// Builds the complete artifact inside `tmp` and publishes it by renaming the directory, so the
// final name appears only once both the ZIP and its record exist. On failure `tmp` is left behind
// for the caller to remove.
support::Result<PreparedFeedbackDiagnostics> write_archive(const fs::path& tmp, const fs::path& artifact_dir,
                                                           const std::string& artifact_id, std::uint64_t created_at,
                                                           const std::vector<FeedbackArchiveEntry>& entries,
                                                           const std::vector<CollectionManifestItem>& items) {
  const std::string manifest = encode_collection_manifest(created_at, items);
  ZipWriter zip(0100600, unix_time_secs());
  for (const auto& e : entries)
    if (auto added = zip.add(e.name, e.bytes); !added.ok())
      return support::err("start feedback diagnostics entry " + e.name + ": " + added.error());
  // The manifest goes in after the entries and has no row about itself.
  if (auto added = zip.add("collection-manifest.json", manifest); !added.ok())
    return support::err("start feedback diagnostics manifest: " + added.error());
  auto bytes = zip.finish();
  if (!bytes.ok()) return support::err("finish feedback diagnostics archive: " + bytes.error());
  const fs::path file = tmp / "diagnostics.zip";
  std::string error;
  if (!write_whole(file, *bytes, error)) return support::err("create feedback diagnostics archive: " + error);
  struct stat st {};
  // Size and hash are both taken from the file on disk, not from the buffer, so the record
  // describes what a later open will find.
  if (::lstat(file.c_str(), &st) != 0)
    return support::err(std::string("inspect feedback diagnostics archive: ") + std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The raw budget was applied to the uncompressed contents; this check is on the finished ZIP,
  // including its own headers.
  if (size > kArchiveSizeCap) return support::err(fmt::format("feedback diagnostics archive exceeds {} bytes", kArchiveSizeCap));
  VX_TRY_ASSIGN(std::string sha, sha256_file_hex(file));
  // Expiry saturates instead of wrapping. With a lifetime of 10, a `created_at` of the maximum
  // minus 5 gives the maximum; a plain sum would wrap to 4 and the artifact would already be
  // expired.
  PreparedFeedbackDiagnostics r{artifact_id, size, sha,
                                created_at > std::numeric_limits<std::uint64_t>::max() - kArtifactLifetimeSecs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : created_at + kArtifactLifetimeSecs};
  // The record has to be in place before the rename, since the expiry sweep removes an artifact
  // directory whose record cannot be read.
  VX_TRY(write_artifact_record(tmp / "metadata.json", r));
  std::error_code ec;
  fs::rename(tmp, artifact_dir, ec);
  if (ec) return support::err("publish feedback diagnostics artifact: " + ec.message());
  return r;
}

// Runs in a fixed order: sweep old artifacts, build a bundle, gather the entries, describe them in
// the manifest, trim to the budget, then write. `created_at` serves as the sweep's clock, the
// manifest's time and the base of the expiry.
support::Result<PreparedFeedbackDiagnostics> prepare_archive_in(const fs::path& root, std::shared_ptr<DiagnosticsState> state,
                                                                const ArchiveSources& sources, std::uint64_t created_at) {
  DiagnosticContext context = collect_context(root, state, sources.summaries);
  const fs::path store = root / "diagnostics" / "feedback-prepared";
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return support::err("create feedback diagnostics root: " + ec.message());
  // Applied on every run, since create_directories leaves the mode of an existing directory as it
  // was.
  fs::permissions(store, fs::perms::owner_all, ec);
  VX_TRY(remove_expired_artifacts(store, created_at));
  VX_TRY_ASSIGN(const fs::path bundle, build_diagnostic_bundle(context, "user_feedback"));
  VX_TRY_ASSIGN(const json environment, build_environment_document(bundle, sources.registry.get()));
  // Needed in this form by the containment check in read_bundle_entry.
  const fs::path canon = fs::canonical(bundle, ec);
  if (ec) return support::err("canonicalize generated diagnostic bundle: " + ec.message());

  std::vector<FeedbackArchiveEntry> entries;
  entries.push_back({"environment", "environment.json", pretty(environment), false});
  static const std::pair<const char*, const char*> kBundleFiles[] = {
      {"snapshot", "snapshot.json"},
      {"recent_errors", "recent-errors.json"},
      {"recent_slow_spans", "recent-slow-spans.json"},
      {"db_summary", "db-summary.json"},
      {"fts_summary", "fts-summary.json"},
      {"watcher_summary", "watcher-summary.json"},
      {"scan_summary", "scan-summary.json"},
      {"behavior_log_summary", "behavior_log-summary.json"},
      {"system_summary", "system-summary.json"},
      {"diagnostics_log_tail", "diagnostics.log"}};
  for (const auto& [category, name] : kBundleFiles) {
    // Only the log tail may be dropped for size; the other bundle files and the environment
    // document are core material that must fit.
    VX_TRY_ASSIGN(auto e, read_bundle_entry(canon, category, name, std::string_view(name) == "diagnostics.log"));
    entries.push_back(std::move(e));
  }

  const fs::path crash_dir = canon / "crash-reports";
  // symlink_status does not follow a link, so a link in this place is not entered. A missing
  // directory just means that no crash reports are added.
  if (fs::is_directory(fs::symlink_status(crash_dir, ec))) {
    const fs::path canon_crash = fs::canonical(crash_dir, ec);
    if (ec) return support::err("canonicalize generated crash report directory: " + ec.message());
    fs::directory_iterator it(canon_crash, ec);
    if (ec) return support::err("read generated crash report directory: " + ec.message());
    struct Found {
      fs::path path;
      std::uint64_t mtime;
    };
    std::vector<Found> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return support::err(ec.message());
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) return support::err(std::string(std::strerror(errno)));
      // Subdirectories and links are passed over silently. Another kind of non-regular file gets
      // through to read_export_entry, which refuses it and so ends the whole export.
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
      const fs::path c = fs::canonical(it->path(), ec);
      if (ec) return support::err(ec.message());
      if (!under_root(c, canon_crash)) return support::err("generated crash report escaped its bundle root");
      // A time before 1970 is clamped to 0; cast directly it would become a huge number and sort
      // as the newest.
      found.push_back({c, st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime)});
    }
    // Newest first, with equal times ordered by descending path so that the numbering does not
    // depend on directory order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      if (a.mtime != b.mtime) return a.mtime > b.mtime;
      return b.path < a.path;
    });
    for (size_t k = 0; k < found.size(); ++k) {
      // Reports are renamed by rank, so their file names on disk do not reach the archive: the
      // newest is crash-report-001.json. Three digits is a minimum width, not a limit.
      VX_TRY_ASSIGN(auto e, read_export_entry(found[k].path, "crash_report", fmt::format("crash-report-{:03}.json", k + 1),
                                              true));
      entries.push_back(std::move(e));
    }
  }

  std::vector<CollectionManifestItem> items = excluded_privacy_items();
  for (const auto& e : entries) {
    if (!valid_entry_name(e.name)) return support::err("invalid feedback diagnostic entry name: " + e.name);
    bool unavailable = false;
    // A summary whose source was unavailable is still archived as a file; only its manifest status
    // differs. The trimmable entries do not end in this suffix, so they all start as "included",
    // which the trimming loop relies on.
    if (ends_with(e.name, "-summary.json"))
      if (auto v = parse_json_bounded(e.bytes); v && v->is_object() && v->contains("status") && (*v)["status"] == "unavailable")
        unavailable = true;
    items.push_back({e.category, e.name, e.bytes.size(), unavailable ? "unavailable" : "included",
                     unavailable ? "source_unavailable" : "selected"});
  }

  // Each pass either ends the loop or drops the last trimmable entry, so it must finish. With
  // three crash reports the order of loss is 003, 002, 001 and then diagnostics.log, because the
  // log was added before them. The manifest is encoded again every time, since a changed status
  // changes its length. It counts towards the bytes but not towards the number of entries.
  for (;;) {
    if (entries.size() <= kMaxArchiveEntries) {
      std::uint64_t sum = encode_collection_manifest(created_at, items).size();
      for (const auto& e : entries) sum += e.bytes.size();
      if (sum <= kRawContentBudget) break;
    }
    auto last = std::find_if(entries.rbegin(), entries.rend(), [](const FeedbackArchiveEntry& e) { return e.trimmable; });
    if (last == entries.rend()) return support::err("feedback diagnostics core material exceeds raw content budget");
    // Copied because the erase below destroys the entry that holds it.
    const std::string name = last->name;
    // base() of a reverse iterator points one past its element: for an entry at index 12 it gives
    // 13, so stepping on by one first gives the 12 to erase.
    entries.erase(std::next(last).base());
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const CollectionManifestItem& i) { return i.name == name && i.status == "included"; });
    if (item == items.end()) return support::err("feedback diagnostics manifest selection is inconsistent");
    // The row stays, with its original size, so the reader of the archive can see what was dropped
    // and why.
    item->status = "omitted_size_limit";
    item->reason_code = "raw_content_budget";
  }

  const std::string id = random_hex128();
  // The prefix must match the one remove_expired_artifacts looks for, so that a directory left by
  // an interrupted run is swept later. Being inside `store` keeps the final rename within one
  // directory.
  const fs::path tmp = store / fmt::format(".feedback-tmp-{}-{:x}", ::getpid(), random_u64());
  // create_directory returns false without an error when the directory exists, so both results are
  // tested and an existing directory is never reused.
  if (!fs::create_directory(tmp, ec) || ec)
    return support::err("create feedback diagnostics temporary directory: " +
                        (ec ? ec.message() : std::string("already exists")));
  fs::permissions(tmp, fs::perms::owner_all, ec);
  // The id is both the directory name and a field of the record; open_prepared_archive_in requires
  // the two to agree.
  auto written = write_archive(tmp, store / id, id, created_at, entries, items);
  if (!written.ok()) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  }
  return written;
}

support::Result<PreparedFeedbackDiagnostics> prepare_archive(const ArchiveSources& sources) {
  return prepare_archive_in(config::app_root_dir(), diagnostics_state(), sources, unix_time_secs());
}

}  // namespace tessaro_lib::diagnostics::feedback_export
