// The claims the full-text daemon holds, shared with its lease heartbeat: every minute the
// heartbeat renews the database lease of each held claim that is still live, so a task that
// takes longer than one lease is neither refused at its write nor handed out again, while the
// claims of a process that died still run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fts_queue/fts_queue.h"
#include "scan_job_ledger/fts_lease_recovery.h"
#include "support/result.h"

namespace tessaro_lib::scanner::indexer {

class LeaseRegistry {
 public:
  // A claimed task, under every status its claim can give the row.
  void hold(const fts_queue::TaskClaim& claim);
  void drop(const fts_queue::TaskClaim& claim);
  void clear();
  scan_job_ledger::LiveClaims snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  scan_job_ledger::LiveClaims keys_;
};

// One heartbeat tick in one transaction: the held claims whose lease has not run out get
// `lease_expires_at` = now + 300 s. Answers the rows renewed; an empty registry touches nothing.
support::Result<std::int64_t> renew_held_leases(support::sqlite::Connection& conn, const LeaseRegistry& registry,
                                                std::int64_t now_secs);

// The "fts-lease-heartbeat" thread: a tick every `period` on a pooled connection until stopped.
class LeaseHeartbeat {
 public:
  ~LeaseHeartbeat() { stop(); }
  support::Status start(const LeaseRegistry& registry, std::chrono::milliseconds period);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tessaro_lib::scanner::indexer
