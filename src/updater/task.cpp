/*
 * Decides whether a fetched update description may be acted on, and runs the check loop around
 * that decision. A cycle takes the description as JSON text, parses it and hands it to
 * decide_update; a Download decision goes on to prepare_download, which leads to the update_ready
 * event, a refusal or download_installer. Cycles are linked by the accepted manifest state found
 * through temp_update, which is read before versions are compared so that a replay is refused
 * first. A failed fetch or parse ends the cycle with a log line, and the loop tries again after
 * its period.
 */
#include "updater/task.h"

#include <cctype>
#include <thread>

#include "platform/http_client.h"
#include "support/log.h"
#include "support/thread.h"
#include "updater/manifest.h"
#include "version.h"

namespace tessaro_lib::updater {

namespace fs = std::filesystem;


UpdaterProfile shipped_updater_profile() {
  UpdaterProfile p;
  p.settings = built_in_release_settings();
  p.running_version = kAppVersion;
  return p;
}

// The first check that fails sets the kind, so the order counts: minimum version, stored state,
// running release, then addresses and hash. The plan is filled in for Download alone.
UpdateDecision decide_update(const ReleaseSettings& settings, const UpdateInfo& info, const std::string& running_version,
                             const fs::path& temp_update) {
  using K = UpdateDecisionKind;
  auto only = [](K kind) {
    UpdateDecision d;
    d.kind = kind;
    return d;
  };
  const auto running = parse_semver(running_version);
  if (info.minimum_supported_version) {
    const auto minimum = parse_semver(*info.minimum_supported_version);
    // Versions that cannot be parsed count as too old, so a malformed minimum stops the update.
    // With 1.4.0 running and a minimum of 1.5.0 the comparison is negative and gives BelowMinimum.
    if (!running || !minimum || compare_versions(*running, *minimum) < 0) return only(K::BelowMinimum);
  }
  const auto candidate = accepted_state_from_update_info(info);
  if (candidate) {
    const auto stored = load_accepted_manifest_state(temp_update);
    // Unreadable state is not taken as absent state, because that would skip the replay comparison
    // below.
    if (stored.outcome == LoadedAcceptedState::Outcome::Unreadable) return only(K::ReplayRefused);
    if (stored.outcome == LoadedAcceptedState::Outcome::Stored) {
      // One version must keep one manifest: the same version text with another hash is refused,
      // while the same hash passes on.
      if (stored.state.version == candidate->version && stored.state.manifest_sha256 != candidate->manifest_sha256)
        return only(K::ReplayRefused);
      const auto a = parse_semver(stored.state.version), b = parse_semver(candidate->version);
      // With 1.6.0 stored, an offer of 1.5.0 is refused even if 1.4.0 is running. An equal or
      // higher offer passes.
      if (!a || !b || compare_versions(*a, *b) > 0) return only(K::ReplayRefused);
    }
  }
  const auto offered = parse_semver(info.version);
  if (!running || !offered || compare_versions(*offered, *running) < 0) return only(K::UpToDate);
  if (compare_versions(*offered, *running) == 0) {
    if (candidate) {
      // An offer equal to the running release is recorded here, so that later cycles can refuse
      // anything older. UpToDate is returned once the write has succeeded; an offer older than the
      // running release has already returned without writing.
      if (auto r = persist_accepted_manifest_state(temp_update, *candidate); !r) {
        VX_WARN(kUpdaterLog, "[UPDATER] Failed to persist current manifest state: {}", r.error());
        return only(K::CurrentStateNotDurable);
      }
    }
    return only(K::UpToDate);
  }
  if (info.url_win64.empty()) return only(K::NoPlatformUrl);
  if (!accept_download_url(settings, UpdateSource::ReleaseHost, info.url_win64)) return only(K::InvalidPlatformUrl);
  // The mirror is optional, but a mirror address that is present and fails the policy rejects the
  // whole offer, even when the main address is good.
  if (!info.mirror_url_win64.empty() && !accept_download_url(settings, UpdateSource::OfficialMirror, info.mirror_url_win64))
    return only(K::InvalidPlatformUrl);
  // The hash must be present as 64 hex digits, which is 32 bytes; both letter cases pass.
  if (!info.hash_win64 || info.hash_win64->size() != 64) return only(K::InvalidPlatformUrl);
  for (char c : *info.hash_win64)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return only(K::InvalidPlatformUrl);
  auto plan = plan_download(settings, info, temp_update);
  if (!plan) return only(K::InvalidPlatformUrl);
  UpdateDecision d = only(K::Download);
  d.plan = std::move(plan);
  return d;
}

void run_update_cycle(const UpdateClients& clients, const EmitEvent& emit, const std::string& running_version,
                      const fs::path& temp_update) {
  using K = UpdateDecisionKind;
  auto text = fetch_update_info(clients);
  if (!text) {
    VX_WARN(kUpdaterLog, "[UPDATER] Failed to check for updates: {}", text.error());
    return;
  }
  auto info = read_update_info(*text);
  if (!info) {
    VX_WARN(kUpdaterLog, "[UPDATER] Failed to parse update info: {}", info.error());
    return;
  }
  const auto decision = decide_update(*clients.manifest.settings, *info, running_version, temp_update);
  switch (decision.kind) {
    case K::UpToDate:
      VX_INFO(kUpdaterLog, "[UPDATER] App is up to date.");
      return;
    case K::BelowMinimum:
      VX_WARN(kUpdaterLog, "[UPDATER] Current client is below the manifest minimum supported version.");
      return;
    case K::CurrentStateNotDurable:
      VX_ERROR(kUpdaterLog, "[UPDATER] Refusing to accept a current release without durable manifest state.");
      return;
    default:
      break;
  }
  VX_INFO(kUpdaterLog, "[UPDATER] Found new version {}, starting background download...", info->version);
  if (decision.kind == K::ReplayRefused) {
    VX_ERROR(kUpdaterLog, "[UPDATER] Refusing manifest replay or same-version mutation.");
    return;
  }
  if (decision.kind == K::NoPlatformUrl) {
    VX_WARN(kUpdaterLog, "[UPDATER] No download URL provided for this platform.");
    return;
  }
  if (decision.kind == K::InvalidPlatformUrl) {
    VX_WARN(kUpdaterLog, "[UPDATER] Invalid download URL for this platform.");
    return;
  }
  // Download is the one kind left at this point, and decide_update sets the plan for it, so the
  // optional holds a value.
  const DownloadPlan& plan = *decision.plan;
  const auto prep = prepare_download(plan);
  switch (prep.kind) {
    case PrepareOutcome::Kind::Ready:
      if (emit) emit("update_ready", write_update_ready_payload(plan.ready));
      return;
    case PrepareOutcome::Kind::Refused:
      VX_ERROR(kUpdaterLog, "[UPDATER] Refusing ready installer because accepted manifest state could not be persisted.");
      return;
    case PrepareOutcome::Kind::NeedsDownload:
      download_installer(clients, emit, plan, prep.resume_offset);
      return;
  }
}

void start_update_task(std::shared_ptr<platform::HttpClient> http, EmitEvent emit, fs::path temp_update,
                       std::shared_ptr<const UpdaterProfile> profile) {
  if (!http || !profile) {
    VX_ERROR(kUpdaterLog, "[UPDATER] Failed to initialize HTTP clients: {}", "no HTTPS client");
    return;
  }
  // The thread holds its own share of the profile because UpdateClient refers to the settings by
  // plain pointer.
  auto st = support::thread::spawn_detached("updater", [http, emit = std::move(emit), temp_update, profile] {
    std::this_thread::sleep_for(profile->first_delay);
    const UpdateClients clients = build_update_clients(http, profile->settings);
    for (;;) {
      run_update_cycle(clients, emit, profile->running_version, temp_update);
      std::this_thread::sleep_for(profile->period);
    }
  });
  if (!st) VX_ERROR(kUpdaterLog, "[UPDATER] Failed to start the update task: {}", st.error());
}

}  // namespace tessaro_lib::updater
