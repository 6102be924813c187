/*
 * Keeps the database leases of claimed tasks alive while they are being worked on. The registry is
 * the shared state: callers add and remove claims under its mutex, and the heartbeat thread copies
 * it at each tick and extends the matching rows. The thread holds the registry by reference, so
 * the registry must outlive it until stop() has joined. A failed tick is logged and the next one
 * tries again.
 */
#include "scanner/indexer/leases.h"

#include <set>
#include <utility>

#include "database/database.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::indexer {

namespace {
constexpr const char* kTarget = "tessaro_lib::scanner::fts_runtime::worker_results";
namespace sql = support::sqlite;
using records::FtsTaskStatus;

// The UPDATE in renew_held_leases names the same three statuses as text, so the two lists have to
// change together.
constexpr FtsTaskStatus kClaimedStatuses[] = {FtsTaskStatus::Processing, FtsTaskStatus::ProcessingDelete,
                                              FtsTaskStatus::Committing};
}  // namespace

void LeaseRegistry::hold(const fts_queue::TaskClaim& claim) {
  std::lock_guard lk(mu_);
  for (auto status : kClaimedStatuses) keys_.insert({claim.claim_id, claim.attempt_id, status});
}

void LeaseRegistry::drop(const fts_queue::TaskClaim& claim) {
  std::lock_guard lk(mu_);
  for (auto status : kClaimedStatuses) keys_.erase({claim.claim_id, claim.attempt_id, status});
}

void LeaseRegistry::clear() {
  std::lock_guard lk(mu_);
  keys_.clear();
}

scan_job_ledger::LiveClaims LeaseRegistry::snapshot() const {
  std::lock_guard lk(mu_);
  return keys_;
}

// Counts keys, not claims: a held claim adds three, so two held tasks give 6.
std::size_t LeaseRegistry::size() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

support::Result<std::int64_t> renew_held_leases(sql::Connection& conn, const LeaseRegistry& registry,
                                                std::int64_t now_secs) {
  const auto keys = registry.snapshot();
  if (keys.empty()) return std::int64_t{0};
  // One statement per claim: the status it holds now is whichever the pipeline moved it to.
  std::set<std::pair<std::string, std::int64_t>> claims;
  // The set folds a claim's three keys into one pair, so its row is updated and counted once.
  for (const auto& k : keys) claims.emplace(k.claim_id, k.attempt_id);
  std::int64_t renewed = 0;
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  {
    VX_TRY_ASSIGN(auto st, conn.prepare_cached(
                               "UPDATE file_fts_tasks SET lease_heartbeat_at = ?1, lease_expires_at = ?2, updated_at = ?1 "
                               "WHERE claim_id = ?3 AND attempt_id = ?4 AND status IN ('processing', "
                               "'processing_delete', 'committing') AND lease_expires_at > ?1"));
    for (const auto& [claim_id, attempt_id] : claims) {
      // A lease that has run out, even one ending exactly now, matches no row and adds 0. With now
      // 1000, a lease ending at 1001 moves to 1300.
      VX_TRY_ASSIGN(auto n, st->execute({now_secs, now_secs + fts_queue::kLeaseSeconds, claim_id, attempt_id}));
      renewed += n;
    }
  }
  VX_TRY(tx.commit());
  return renewed;
}

support::Status LeaseHeartbeat::start(const LeaseRegistry& registry, std::chrono::milliseconds period) {
  if (thread_.joinable()) return support::ok_status();
  {
    std::lock_guard lk(mu_);
    // Cleared so that a heartbeat stopped earlier can start again.
    stop_ = false;
  }
  VX_TRY_ASSIGN(thread_, support::thread::spawn("fts-lease-heartbeat", [this, &registry, period] {
                  std::unique_lock lk(mu_);
                  // A timeout with stop_ still false gives false and runs a tick, so the first
                  // renewal comes one period after the start.
                  while (!cv_.wait_for(lk, period, [this] { return stop_; })) {
                    // Released for the database work, so stop() can set its flag during a tick;
                    // its join then waits for that tick to end.
                    lk.unlock();
                    auto conn = database::get_connection();
                    if (!conn.ok()) {
                      VX_WARN(kTarget, "[FTS] Failed to load DB for FTS heartbeat: {}", conn.error());
                    } else {
                      auto n = renew_held_leases(conn->get(), registry, fts_queue::unix_now());
                      if (!n.ok())
                        VX_WARN(kTarget, "[FTS] Failed to heartbeat FTS leases: {}", n.error());
                      else if (*n > 0 || registry.size() > 0)
                        VX_DEBUG(kTarget, "[FTS] Heartbeat renewed {} active FTS leases (registry_keys={})", *n,
                                 registry.size());
                    }
                    lk.lock();
                  }
                }));
  return support::ok_status();
}

void LeaseHeartbeat::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro_lib::scanner::indexer
