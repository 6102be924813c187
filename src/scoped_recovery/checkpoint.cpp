/*
 * Keeps the progress of scan jobs inside `scan_jobs.payload_json`, so that a later run can go on
 * from the last finished phase. Scoped jobs are guarded by a lease (owner and epoch) and store a
 * `scan_checkpoint`; directory jobs are guarded by a claim (job, directory, generation) and store
 * a `completed_directory_walk`. Each write reads the whole payload, changes its own key and writes
 * everything back, so it has to happen in one write transaction with the ownership check. The
 * phase and the counts are copied to columns of the job row in the same UPDATE.
 */
#include "scoped_recovery/checkpoint.h"

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace tessaro_lib::scoped_recovery {

namespace sql = support::sqlite;
using nlohmann::json;

namespace {
constexpr const char* kPayloadInvalid = "SCOPED_SCAN_JOB_PAYLOAD_INVALID";

// The order matches ?1, ?2 and ?3 of the lease queries. A lease without an epoch binds NULL, and
// the queries compare with IS, so it matches only a payload whose epoch is absent or null; with
// `=` such a lease would match no row.
sql::Params lease_params(const ScopedJobLease& l) {
  return {l.job_id, l.lease_owner, l.inflight_epoch ? sql::Value(*l.inflight_epoch) : sql::Value(nullptr)};
}
}  // namespace

namespace {
// Nesting deeper than the record reader allows is refused before the DOM parser recurses.
bool within_depth(std::string_view text, int limit) {
  // Brackets inside strings don't count, so `{"a":"[["}` has depth 1. Malformed text, such as a
  // closing bracket too many, is left for the parser to reject.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      // An escaped character can't end the string: in `"a\"["` the inner quote is skipped and the
      // bracket after it stays text.
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

// Parsing runs with exceptions off, so broken or empty text comes back as discarded and gets the
// same error as valid JSON that is not an object. A depth of 128 passes, 129 is refused.
Result<json> parse_scoped_job_payload(std::string_view text) {
  if (!within_depth(text, 128)) return support::err(kPayloadInvalid);
  json p = json::parse(text, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return support::err(kPayloadInvalid);
  return p;
}

// load_completed_walk reads this object back into ScanStats, so the key names have to stay ones
// that reader accepts.
nlohmann::json stats_json(const ScanStats& s) {
  return json{{"total_files", s.total_files},
              {"new_files", s.new_files},
              {"modified_files", s.modified_files},
              {"unchanged_files", s.unchanged_files},
              {"errors", s.errors}};
}

nlohmann::json checkpoint_json(const Checkpoint& cp) {
  return json::parse(support::json::write(cp));
}

// No checkpoint and phase "scan" both give an empty result, meaning there is no finished scan to
// resume from. Only "cleanup" and "finalize" are read in full; a missing, non-string or unknown
// phase is an error, so a damaged record is not taken for a fresh start.
Result<std::optional<Checkpoint>> parse_scan_checkpoint(const json& payload) {
  if (!payload.is_object()) return support::err(kPayloadInvalid);
  auto it = payload.find("scan_checkpoint");
  if (it == payload.end()) return std::optional<Checkpoint>();
  const json& cp = *it;
  const json* phase = cp.is_object() && cp.contains("phase") ? &cp["phase"] : nullptr;
  if (phase && phase->is_string()) {
    const auto& p = phase->get_ref<const std::string&>();
    if (p == "scan") return std::optional<Checkpoint>();
    if (p == "cleanup" || p == "finalize") {
      VX_TRY_ASSIGN(Checkpoint read, support::json::read<Checkpoint>(cp.dump()));
      return std::optional<Checkpoint>(std::move(read));
    }
  }
  return support::err("SCAN_CHECKPOINT_PHASE_INVALID");
}

std::string payload_text(const json& payload) { return payload.dump(); }

// Errors are left out: 2 new, 3 modified and 10 unchanged files with 4 errors give 15.
uint32_t processed_of(const ScanStats& s) { return s.new_files + s.modified_files + s.unchanged_files; }

// The lease is part of the WHERE clause, so the payload is read and ownership proven in a single
// statement, with no gap between the two.
Result<json> load_leased_payload(Connection& c, const ScopedJobLease& lease) {
  VX_TRY_ASSIGN(std::string text,
                sql::query_text(c,
                                "SELECT payload_json FROM scan_jobs WHERE id=?1 AND status='running'"
                                " AND kind='scoped_subtree_resync' AND lease_owner=?2"
                                " AND json_extract(payload_json,'$.physical_change_inflight.epoch') IS ?3",
                                lease_params(lease)));
  return parse_scoped_job_payload(text);
}

// Unlike load_leased_payload this does not test the job's kind. Outside a transaction the answer
// holds only for the moment of the query.
Result<bool> lease_still_held(Connection& c, const ScopedJobLease& lease) {
  return sql::query_bool(c,
                         "SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE id=?1 AND status='running'"
                         " AND lease_owner=?2 AND json_extract(payload_json,'$.physical_change_inflight.epoch') IS ?3)",
                         lease_params(lease));
}

// Only builds the checkpoint, starting at "cleanup"; nothing is stored until
// write_scan_checkpoint. The generation is looked up by job id alone, so this call does not prove
// that the lease is held.
Result<Checkpoint> load_job_generation(Connection& c, const ScopedJobLease& lease, const ScanStats& stats,
                                       bool confirmed_missing) {
  VX_TRY_ASSIGN(int64_t generation, sql::query_i64(c, "SELECT generation FROM scan_jobs WHERE id=?1", {lease.job_id}));
  Checkpoint cp;
  cp.phase = "cleanup";
  cp.stats = stats;
  cp.confirmed_missing = confirmed_missing;
  cp.scan_generation = generation;
  cp.proof_owner = lease.lease_owner;
  return cp;
}

// Opens no transaction itself. The caller must hold a write transaction, or a payload change made
// between the read and the UPDATE would be overwritten by the older copy.
Status write_scan_checkpoint(Connection& c, const ScopedJobLease& lease, const Checkpoint& cp) {
  VX_TRY_ASSIGN(json payload, load_leased_payload(c, lease));
  // Erasing a key that is absent does nothing. The other keys of the payload are written back as
  // they were read.
  payload.erase("missing_probe_confirmed");
  payload["scan_checkpoint"] = checkpoint_json(cp);
  VX_TRY(c.execute(
      "UPDATE scan_jobs SET payload_json=?1,phase=?2,total=?3,processed=?4,updated_at=?5"
      " WHERE id=?6 AND status='running' AND lease_owner=?7",
      {payload_text(payload), cp.phase, int64_t{cp.stats.total_files}, int64_t{processed_of(cp.stats)}, now_secs(),
       lease.job_id, lease.lease_owner}));
  return {};
}

Status save_scan_checkpoint_tx(Connection& c, const ScopedJobLease& lease, const Checkpoint& cp) {
  // Immediate takes the write lock before the payload is read, so no other connection can change
  // it before the UPDATE.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY(write_scan_checkpoint(c, lease, cp));
  return tx.commit();
}

// The job and the directory must point at each other and agree on the generation. A claim of
// generation 7 is lost once the directory stands at 8, even if the job row still says running.
Status check_directory_claim(Connection& c, const DirectoryScanClaim& claim) {
  VX_TRY_ASSIGN(bool held,
                sql::query_bool(c,
                                "SELECT EXISTS(SELECT 1 FROM scan_jobs j JOIN scan_directories d ON d.id=j.dir_id"
                                " WHERE j.id=?1 AND j.dir_id=?2 AND j.generation=?3 AND j.status='running'"
                                " AND j.kind IN ('directory_scan','directory_resync') AND d.active_scan_job_id=j.id"
                                " AND d.current_generation=j.generation)",
                                {claim.job_id, claim.dir_id, claim.generation}));
  if (!held) return support::err("SCAN_JOB_LEASE_LOST");
  return {};
}

namespace {
struct PayloadStamp {
  std::string payload;
  int64_t stamp = 0;
};
// Both values come from one row read, so the stamp belongs to the payload it is compared with.
Result<PayloadStamp> payload_and_stamp(Connection& c, int64_t job_id) {
  return sql::connection_query_row<PayloadStamp>(
      c, "SELECT payload_json,last_requested_at FROM scan_jobs WHERE id=?1", {job_id},
      [](sql::Statement& s) { return sql::read_row<PayloadStamp, std::string, int64_t>(s); });
}
}  // namespace

// A walk counts only for the request it was recorded under: a stored stamp of 100 against
// last_requested_at 140 gives an empty result, and the directory has to be walked again.
Result<std::optional<ScanStats>> load_completed_walk(Connection& c, const DirectoryScanClaim& claim) {
  VX_TRY(check_directory_claim(c, claim));
  VX_TRY_ASSIGN(PayloadStamp row, payload_and_stamp(c, claim.job_id));
  VX_TRY_ASSIGN(json payload, parse_scoped_job_payload(row.payload));
  auto it = payload.find("completed_directory_walk");
  if (it == payload.end() || !it->is_object()) return std::optional<ScanStats>();
  auto stamp = it->find("request_stamp");
  // A stamp with a fraction, or of another request, belongs to an older walk.
  if (stamp == it->end() || !stamp->is_number_integer() || stamp->get<int64_t>() != row.stamp)
    return std::optional<ScanStats>();
  auto stats = it->find("stats");
  // Here the stamp already matches, so missing stats mean a damaged record and not an old one;
  // that is an error rather than an empty result.
  if (stats == it->end()) return support::err("missing field `stats`");
  VX_TRY_ASSIGN(ScanStats s, support::json::read<ScanStats>(stats->dump()));
  return std::optional<ScanStats>(s);
}

// The claim check, the stamp and the UPDATE share one immediate transaction, which is why the
// UPDATE can go by job id alone. The stamp is taken from the row itself, so any later change to
// last_requested_at makes this record stale for load_completed_walk.
Status record_completed_walk(Connection& c, const DirectoryScanClaim& claim, const ScanStats& stats) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(c, sql::TxBehavior::Immediate));
  VX_TRY(check_directory_claim(c, claim));
  VX_TRY_ASSIGN(PayloadStamp row, payload_and_stamp(c, claim.job_id));
  VX_TRY_ASSIGN(json payload, parse_scoped_job_payload(row.payload));
  payload["completed_directory_walk"] = json{{"request_stamp", row.stamp}, {"stats", stats_json(stats)}, {"phase", "finalize"}};
  VX_TRY(c.execute("UPDATE scan_jobs SET phase='finalize',payload_json=?1,total=?2,processed=?3 WHERE id=?4",
                   {payload_text(payload), int64_t{stats.total_files}, int64_t{processed_of(stats)}, claim.job_id}));
  return tx.commit();
}

}  // namespace tessaro_lib::scoped_recovery
