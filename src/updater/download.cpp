/*
 * Downloads an update package into a ".part" file, verifies it, and only then gives it its final
 * name. One DownloadPlan carries the addresses, hash, size and paths through every step.
 * prepare_download comes before download_installer: it ties any leftover partial file to the
 * accepted manifest and supplies the resume offset. download_installer then works through the
 * sources in order, and each attempt streams through download_from_source into finalize_download.
 * The part file is the state the attempts share, so bytes fetched from one source can be continued
 * from the next.
 */
#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/durable_file.h"
#include "support/hash.h"
#include "support/log.h"
#include "updater/manifest.h"

namespace tessaro_lib::updater {

namespace fs = std::filesystem;
using support::err;

namespace {


// A missing or unreadable file counts as length 0, which callers take as "start from the
// beginning".
std::uint64_t part_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// False as well when the plan has no candidate or nothing is stored, so true means the state on
// disk equals this plan's candidate in full.
bool stored_state_matches(const DownloadPlan& plan) {
  auto loaded = load_accepted_manifest_state(plan.temp_dir);
  return loaded.outcome == LoadedAcceptedState::Outcome::Stored && plan.candidate && loaded.state == *plan.candidate;
}

// The two failure kinds steer download_installer: a source failure moves on to the next address,
// while a local one ends the loop, since another server cannot cure a disk problem.
AttemptOutcome source_failure(std::string text) { return {AttemptOutcome::Kind::SourceFailure, std::move(text)}; }
AttemptOutcome local_failure(std::string text) { return {AttemptOutcome::Kind::LocalFailure, std::move(text)}; }

}  // namespace

// Hashes and counts in the same pass, so both results describe the same bytes. The 1 MiB buffer
// keeps memory use flat whatever the package size.
std::optional<std::pair<std::uint64_t, std::string>> file_size_and_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  support::hash::Digest digest(support::hash::Digest::Kind::Sha256);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated; other errors
    // give up the whole result, not a partial hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return std::make_pair(total, digest.finish_hex());
}

bool sha256_hex_matches(std::string_view actual_hex, std::string_view expected) { return actual_hex == expected; }

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto dash = rest.substr(0, slash).find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, dash);
  if (num.starts_with("+")) num.remove_prefix(1);
  return parse_decimal_u64(num);
}

// All or nothing: a missing hash, or an address refused by its source's policy, drops the plan.
// That includes a mirror address that is present but refused; an empty one just leaves the release
// host as sole source.
std::optional<DownloadPlan> plan_download(const ReleaseSettings& settings, const UpdateInfo& info,
                                          const fs::path& temp_dir) {
  DownloadPlan plan;
  auto primary = accept_download_url(settings, UpdateSource::ReleaseHost, info.url_win64);
  if (!primary || !info.hash_win64) return std::nullopt;
  plan.sources.emplace_back(UpdateSource::ReleaseHost, *primary);
  if (!info.mirror_url_win64.empty()) {
    auto mirror = accept_download_url(settings, UpdateSource::OfficialMirror, info.mirror_url_win64);
    if (!mirror) return std::nullopt;
    plan.sources.emplace_back(UpdateSource::OfficialMirror, *mirror);
  }
  plan.expected_sha256 = *info.hash_win64;
  plan.expected_size = info.size_win64;
  plan.temp_dir = temp_dir;
  plan.installer_path = temp_dir / kept_installer_name(settings.row, info.version);
  // The suffix is appended to the full path, so the part file sits beside the installer in the
  // same directory and finalizing is a replacement within it.
  plan.part_path = plan.installer_path;
  plan.part_path += ".part";
  plan.ready = {info.version, info.notes, plan.installer_path.string()};
  plan.candidate = accepted_state_from_update_info(info);
  return plan;
}

// Decides between an installer that is ready, a refusal, and a download from the returned offset.
// A plan without a candidate skips the state handling and relies on size and hash alone.
PrepareOutcome prepare_download(const DownloadPlan& plan) {
  std::error_code ec;
  fs::create_directories(plan.temp_dir, ec);
  // A partial file may be resumed only if the stored state names the same release. It is removed
  // before the new state is written; in the other order, an interruption between the two would
  // leave foreign bytes under a matching state.
  if (plan.candidate && !stored_state_matches(plan)) {
    if (fs::exists(plan.part_path, ec)) {
      VX_WARN(kUpdaterLog, "[UPDATER] Existing partial installer has no matching accepted manifest; removing it.");
      remove_quietly(plan.part_path);
    }
    // Written before the first byte arrives, so that a later run can recognise the partial file as
    // belonging to this release. Without that record nothing is downloaded.
    if (auto r = persist_accepted_manifest_state(plan.temp_dir, *plan.candidate); !r) {
      VX_WARN(kUpdaterLog, "[UPDATER] Accepted manifest state could not be persisted: {}", r.error());
      remove_quietly(plan.installer_path);
      return PrepareOutcome{PrepareOutcome::Kind::Refused, 0};
    }
  }
  // The file is hashed again even though it carries the final name, because it may have changed
  // since it was verified.
  if (fs::exists(plan.installer_path, ec)) {
    auto got = file_size_and_sha256(plan.installer_path);
    const bool valid = got && (plan.expected_size == 0 || got->first == plan.expected_size) &&
                       sha256_hex_matches(got->second, plan.expected_sha256);
    if (valid) {
      // Ready is reported only once the state is persisted; if that fails, the installer is
      // removed even though its hash matched.
      if (plan.candidate) {
        if (auto r = persist_accepted_manifest_state(plan.temp_dir, *plan.candidate); !r) {
          VX_WARN(kUpdaterLog, "[UPDATER] Ready installer has no durable accepted manifest state: {}", r.error());
          remove_quietly(plan.installer_path);
          return PrepareOutcome{PrepareOutcome::Kind::Refused, 0};
        }
      }
      VX_INFO(kUpdaterLog, "[UPDATER] Update already downloaded and verified.");
      return PrepareOutcome{PrepareOutcome::Kind::Ready, 0};
    }
    VX_WARN(kUpdaterLog, "[UPDATER] Existing ready installer no longer matches its manifest; removing it.");
    remove_quietly(plan.installer_path);
  }
  return {PrepareOutcome::Kind::NeedsDownload, part_length(plan.part_path)};
}

// Returns nothing: success is announced by finalize_download through emit, and failures are only
// logged.
void download_installer(const UpdateClients& clients, const EmitEvent& emit, const DownloadPlan& plan,
                        std::uint64_t resume_offset) {
  for (const auto& [source, url] : plan.sources) {
    if (resume_offset > 0)
      VX_INFO(kUpdaterLog, "[UPDATER] Resuming {} download from {} bytes", source_label(source), resume_offset);
    auto outcome = download_from_source(clients, emit, plan, source, url, resume_offset);
    if (outcome.kind == AttemptOutcome::Kind::Ready) return;
    if (outcome.kind == AttemptOutcome::Kind::LocalFailure) {
      VX_WARN(kUpdaterLog, "[UPDATER] Local update failure while using {}: {}", source_label(source), outcome.text);
      return;
    }
    VX_WARN(kUpdaterLog, "[UPDATER] {} download attempt failed: {}", source_label(source), outcome.text);
    // Measured again because the attempt may have added bytes or removed the file. If the first
    // source broke off at 3,000,000 bytes, the next is asked to continue from there; after a
    // failed hash check the file is gone and the offset is 0.
    resume_offset = part_length(plan.part_path);
  }
  VX_WARN(kUpdaterLog, "[UPDATER] All configured download sources failed.");
}

// Control runs through two callbacks: decide judges the response head and opens the file,
// write_chunk appends the body. They report through failed, next and fd, which are read after the
// request returns.
AttemptOutcome download_from_source(const UpdateClients& clients, const EmitEvent& emit, const DownloadPlan& plan,
                                    UpdateSource source, const std::string& url, std::uint64_t resume_offset) {
  const ReleaseSettings& settings = *clients.manifest.settings;
  enum class Next { Body, Finalize, Fail };
  Next next = Next::Fail;
  std::optional<AttemptOutcome> failed;
  int fd = -1;
  auto decide = [&](const DownloadResponse& head) -> support::Status {
    // Tested against the final URL, before any branch below can delete or extend the part file.
    if (!is_service_host_url(settings, source, head.final_url, true)) {
      failed = source_failure("final response URL violated its source policy");
    } else if (resume_offset == 0) {
      if (head.status != 200) failed = source_failure("unexpected HTTP status " + status_text(head.status));
    } else if (head.status == 200) {
      // The server ignored the range and is sending the whole file, so the old bytes must go or
      // the new body would be appended behind them.
      remove_quietly(plan.part_path);
    } else if (head.status == 206) {
      // The body is appended blindly, so it must begin exactly at the local length. A missing or
      // unreadable header is refused too, since an overlap or gap would corrupt the file.
      auto start = head.content_range ? content_range_start(*head.content_range) : std::nullopt;
      if (!start || *start != resume_offset)
        failed = source_failure("partial response Content-Range did not match the local file");
    } else if (head.status == 416) {
      // With an expected size of 5,000,000 and 5,000,000 bytes on disk, nothing is left to
      // request. The transfer is stopped and the existing file goes straight to verification.
      if (plan.expected_size != 0 && plan.expected_size == resume_offset) {
        next = Next::Finalize;
        return err("stop");
      }
      std::error_code ec;
      // With the file removed, the next source starts from zero. If it cannot be removed, every
      // further attempt would meet the same bad range, hence a local failure.
      fs::remove(plan.part_path, ec);
      failed = ec ? local_failure("invalid partial installer could not be removed: " + ec.message())
                  : source_failure("server rejected the partial installer range; restarting from zero");
    } else {
      failed = source_failure("unexpected HTTP status " + status_text(head.status));
    }
    if (failed) return err("stop");
    const bool from_zero = resume_offset == 0 || head.status == 200;
    // Applies only to whole bodies: the rest of a resumed download may rightly be short, such as
    // the last 100,000 bytes. A length of 0 or below is let through here.
    if (from_zero && head.content_length >= 1 && head.content_length < 1048576) {
      failed = source_failure("response body is suspiciously small: " + std::to_string(head.content_length) + " bytes");
      return err("stop");
    }
    // Append mode serves both cases: a 206 continues the existing bytes, and after a 200 the file
    // was removed and is created anew.
    fd = ::open(plan.part_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      failed = local_failure(std::strerror(errno));
      return err("stop");
    }
    next = Next::Body;
    return {};
  };
  auto write_chunk = [&](std::string_view chunk) -> support::Status {
    if (const int code = support::durable::write_all(fd, chunk); code != 0) {
      failed = local_failure(std::strerror(code));
      return err("stop");
    }
    return {};
  };
  auto r = run_download_request(clients.download(source), url, resume_offset, decide, write_chunk);
  if (fd >= 0) ::close(fd);
  // The order of these tests matters. Callbacks stop the request with a bare "stop" error, so the
  // real reason in failed, and then the Finalize decision, must be looked at before r. A plain
  // transport error keeps the part file for resuming.
  if (failed) return *failed;
  if (next == Next::Finalize) return finalize_download(emit, plan);
  if (!r) return source_failure(r.error());
  return finalize_download(emit, plan);
}

// The gate between untrusted bytes and the final name. A size or hash mismatch deletes the part
// file, because resuming from wrong bytes could never produce the right hash.
AttemptOutcome finalize_download(const EmitEvent& emit, const DownloadPlan& plan) {
  VX_INFO(kUpdaterLog, "[UPDATER] Verifying file hash...");
  auto got = file_size_and_sha256(plan.part_path);
  if (!got) {
    VX_WARN(kUpdaterLog, "[UPDATER] Failed to read part file for hash verification.");
    return local_failure("part file could not be read");
  }
  if (plan.expected_size != 0 && got->first != plan.expected_size) {
    VX_WARN(kUpdaterLog, "[UPDATER] Download size mismatch. Aborting update.");
    remove_quietly(plan.part_path);
    return source_failure("downloaded installer failed size or SHA-256 verification");
  }
  if (!sha256_hex_matches(got->second, plan.expected_sha256)) {
    VX_WARN(kUpdaterLog, "[UPDATER] Hash mismatch! Expected {}, got {}. Aborting update.", plan.expected_sha256, got->second);
    remove_quietly(plan.part_path);
    return source_failure("downloaded installer failed size or SHA-256 verification");
  }
  VX_INFO(kUpdaterLog, "[UPDATER] Hash verification passed.");
  // Runs after verification, so an interrupted download does not appear under the installer's
  // name.
  if (auto r = replace_file_durably(plan.part_path, plan.installer_path); !r) {
    VX_WARN(kUpdaterLog, "[UPDATER] Failed to rename file: {}", r.error());
    return local_failure("part file could not be finalized");
  }
  // If the state cannot be saved, the installer is withdrawn again and no event is sent.
  if (plan.candidate) {
    if (auto r = persist_accepted_manifest_state(plan.temp_dir, *plan.candidate); !r) {
      VX_WARN(kUpdaterLog, "[UPDATER] Failed to persist accepted manifest state: {}", r.error());
      remove_quietly(plan.installer_path);
      return local_failure("accepted manifest state could not be persisted");
    }
  }
  VX_INFO(kUpdaterLog, "[UPDATER] Download completed: {}", plan.installer_path.string());
  // Sent last, when both the file and its state are in place; an empty emit is allowed.
  if (emit) emit("update_ready", write_update_ready_payload(plan.ready));
  return {AttemptOutcome::Kind::Ready, {}};
}

}  // namespace tessaro_lib::updater
