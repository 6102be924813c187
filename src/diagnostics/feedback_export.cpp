/*
 * Keeps prepared feedback archives on disk, each in a directory named by its id that holds
 * diagnostics.zip and metadata.json. The record in metadata.json ties the steps together: it is
 * written while the artifact is prepared, checked on opening and used by the sweep to decide what
 * has expired. Ids are validated before they become part of a path. The functions ending in `_in`
 * take the store directory, while their counterparts supply the one under the application root.
 */
#include "diagnostics/feedback_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/runtime_paths.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/redaction.h"
#include "support/log.h"

namespace tessaro_lib::diagnostics::feedback_export {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Compared with ">", so a temporary directory goes once it is 86400 seconds, one full day, old.
constexpr std::uint64_t kStaleTempSecs = 86399;
constexpr const char* kTarget = "tessaro_lib::diagnostics::feedback_export";
}  // namespace

// Since only hexadecimal digits pass, an accepted id has no separator or dot and stays a single
// component when appended to the store path. Both letter cases are accepted.
support::Status validate_artifact_id(std::string_view id) {
  if (id.size() != 32) return support::err(kUnavailable);
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return support::err(kUnavailable);
  return {};
}

support::Result<PreparedFeedbackDiagnostics> read_metadata_json(const fs::path& path) {
  // The record is a few hundred bytes: a larger file is not one.
  auto text = read_file_prefix(path, 65536);
  if (!text) return support::err(std::string(std::strerror(errno)));
  // The read stops at 65536 bytes, so a full buffer may be a cut-off file and is refused; 65535
  // bytes is the most that passes.
  if (text->size() >= 65536 || json_nesting_exceeds(*text, kMaxJsonDepth)) return support::err("invalid artifact record");
  json j;
  try {
    j = json::parse(*text);  // strict: nothing but white space after the value
  } catch (const json::exception& e) {
    return support::err(e.what());
  }
  PreparedFeedbackDiagnostics r;
  try {
    // at() throws on a missing member and get on a wrong type, so a partial record is an error;
    // extra members are ignored.
    r.artifact_id = j.at("artifactId").get<std::string>();
    r.zip_bytes = j.at("zipBytes").get<std::uint64_t>();
    r.zip_sha256 = j.at("zipSha256").get<std::string>();
    r.expires_at = j.at("expiresAt").get<std::uint64_t>();
  } catch (const json::exception& e) {
    return support::err(e.what());
  }
  return r;
}

support::Status write_artifact_record(const fs::path& path, const PreparedFeedbackDiagnostics& r) {
  // Members in record order, not sorted.
  nlohmann::ordered_json j;
  j["artifactId"] = r.artifact_id;
  j["zipBytes"] = r.zip_bytes;
  j["zipSha256"] = r.zip_sha256;
  j["expiresAt"] = r.expires_at;
  std::string error;
  if (!write_whole(path, j.dump(2), error)) return support::err(error);
  return {};
}

support::Status remove_expired_artifacts(const fs::path& root, std::uint64_t now) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return support::err("read feedback diagnostics root: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err(ec.message());
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || to_valid_utf8(name) != name) continue;
    bool remove = false;
    // Temporary directories are judged by age because their record may not be written yet. Names
    // that are neither temporary nor valid ids are left alone.
    if (name.rfind(".feedback-tmp-", 0) == 0) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) continue;
      const auto mtime = static_cast<std::uint64_t>(st.st_mtime);
      // A modification time in the future counts as age 0 instead of wrapping to a huge one.
      remove = (now > mtime ? now - mtime : 0) > kStaleTempSecs;
    } else if (validate_artifact_id(name).ok()) {
      auto rec = read_metadata_json(p / "metadata.json");
      // An artifact with an unreadable record could not be opened anyway, so it goes too. Expiry
      // is inclusive, as it is on opening.
      remove = !rec.ok() || now >= rec->expires_at;
    }
    if (!remove) continue;
    std::error_code rm;
    // A failed removal is logged and the sweep goes on, so one stuck directory does not block the
    // others.
    fs::remove_all(p, rm);
    if (rm) VX_WARN(kTarget, "[DIAGNOSTICS] Failed to remove expired feedback artifact: {}", rm.message());
  }
  return {};
}

support::Result<OpenedFeedbackDiagnostics> open_prepared_archive_in(const fs::path& store, std::string_view id,
                                                                    std::uint64_t now) {
  // All failures give the same answer, so a caller cannot tell an expired archive from a missing
  // or damaged one.
  const auto unavailable = [] { return support::err(kUnavailable); };
  if (!validate_artifact_id(id).ok()) return unavailable();
  const fs::path dir = store / std::string(id);
  auto rec = read_metadata_json(dir / "metadata.json");
  if (!rec.ok() || rec->artifact_id != id || now >= rec->expires_at) return unavailable();
  const int fd = open_regular_no_follow(dir / "diagnostics.zip");
  if (fd < 0) return unavailable();
  // Takes over the descriptor before the size check, so the early return below closes it.
  auto handle = shared_fd(fd);
  struct stat st {};
  // Measures the open descriptor, not the path, so the size belongs to the very file that is
  // handed out.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != rec->zip_bytes) return unavailable();
  return OpenedFeedbackDiagnostics{*rec, handle};
}

support::Result<OpenedFeedbackDiagnostics> open_prepared_archive(std::string_view id) {
  return open_prepared_archive_in(config::app_root_dir() / "diagnostics" / "feedback-prepared", id, unix_time_secs());
}

// The id is checked first because the removal is recursive. Releasing an artifact that is already
// gone succeeds.
support::Status release_artifact_in(const fs::path& store, std::string_view id) {
  VX_TRY(validate_artifact_id(id));
  std::error_code ec;
  fs::remove_all(store / std::string(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return support::err("release feedback diagnostics artifact: " + ec.message());
  return {};
}

support::Status release_artifact(std::string_view id) {
  return release_artifact_in(config::app_root_dir() / "diagnostics" / "feedback-prepared", id);
}

support::Status clean_expired_artifacts_at_startup(const fs::path& runtime_root) {
  const fs::path root = runtime_root / "diagnostics" / "feedback-prepared";
  std::error_code ec;
  (void)fs::status(root, ec);
  // No store yet means nothing to clean; the sweep itself would report the missing directory as an
  // error.
  if (ec || !fs::exists(root)) return {};
  return remove_expired_artifacts(root, unix_time_secs());
}

}  // namespace tessaro_lib::diagnostics::feedback_export
