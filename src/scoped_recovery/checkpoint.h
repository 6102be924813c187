// The progress a scan job keeps in its own payload: the checkpoint of a scoped job and the
// completed-walk marker of a directory job. Every write proves the writer still owns the job,
// inside the statement or the IMMEDIATE transaction that writes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "records/scan.h"
#include "scoped_recovery/types.h"
#include "support/result.h"
#include "support/sqlite.h"

namespace tessaro_lib::scoped_recovery {

using records::Checkpoint;
using records::ScanStats;
using support::Result;
using support::Status;
using Connection = support::sqlite::Connection;

// payload_json text as an object; anything else is "SCOPED_SCAN_JOB_PAYLOAD_INVALID".
Result<nlohmann::json> parse_scoped_job_payload(std::string_view text);
// None when absent or in phase "scan"; "SCAN_CHECKPOINT_PHASE_INVALID" for any other phase than
// "cleanup"/"finalize"; the reader's text for bad fields.
Result<std::optional<Checkpoint>> parse_scan_checkpoint(const nlohmann::json& payload);
nlohmann::json checkpoint_json(const Checkpoint& cp);
nlohmann::json stats_json(const ScanStats& s);

// The payload while the job is running under this lease (else the no-row error).
Result<nlohmann::json> load_leased_payload(Connection& c, const ScopedJobLease& lease);
Result<bool> lease_still_held(Connection& c, const ScopedJobLease& lease);
// A "cleanup" checkpoint for the job's generation, owned by this lease; nothing is written.
Result<Checkpoint> load_job_generation(Connection& c, const ScopedJobLease& lease, const ScanStats& stats,
                                       bool confirmed_missing);
// In the caller's transaction.
Status write_scan_checkpoint(Connection& c, const ScopedJobLease& lease, const Checkpoint& cp);
Status save_scan_checkpoint_tx(Connection& c, const ScopedJobLease& lease, const Checkpoint& cp);

// "SCAN_JOB_LEASE_LOST" when the directory no longer names the job at its generation.
Status check_directory_claim(Connection& c, const DirectoryScanClaim& claim);
// The marker's stats when it belongs to the job's current request.
Result<std::optional<ScanStats>> load_completed_walk(Connection& c, const DirectoryScanClaim& claim);
// The marker and phase "finalize", in its own IMMEDIATE transaction under the claim.
Status record_completed_walk(Connection& c, const DirectoryScanClaim& claim, const ScanStats& stats);

// Compact JSON text of a payload object.
std::string payload_text(const nlohmann::json& payload);
uint32_t processed_of(const ScanStats& s);

}  // namespace tessaro_lib::scoped_recovery
