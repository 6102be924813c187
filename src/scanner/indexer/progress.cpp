/*
 * Turns raw queue counts into progress payloads and publishes those that differ from the last one.
 * A request leaves its source and saving flag in a single slot; the sampler thread takes them,
 * counts without the lock, merges the result with its previous payload and publishes. The mutex
 * guards the slot and the flags, while the previous payload belongs to the thread alone.
 * Maintenance notices bypass the sampler and go straight to the shell.
 */
#include "scanner/indexer/progress.h"

#include "platform/shell.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::indexer {

std::string progress_json(const FtsProgressPayload& p) { return support::json::write(p); }

std::variant<NoChange, FtsProgressPayload, std::string> merge_progress(const std::optional<FtsProgressPayload>& previous,
                                                                        const support::Result<ProgressSnapshot>& snapshot,
                                                                        std::string_view source, bool saving) {
  if (!snapshot.ok()) return snapshot.error();
  FtsProgressPayload p;
  p.total = snapshot->total;
  p.pending_total = snapshot->pending;
  // Unsigned, so a pending count above the total must give 0 instead of wrapping: total 10 with
  // pending 4 gives 6, with pending 12 gives 0.
  p.current = snapshot->pending > snapshot->total ? 0 : snapshot->total - snapshot->pending;
  p.is_optimization = snapshot->optimization;
  p.source = std::string(source);
  if (saving) p.status = "saving";
  if (!previous) {
    p.batch_total = p.pending_total;
  } else if (p.pending_total == 0) {
    p.batch_total = 0;
  } else {
    const std::uint64_t grew = p.pending_total > previous->pending_total ? p.pending_total - previous->pending_total : 0;
    // The batch grows with new work and does not shrink as work finishes: pending 5, 8, 2 gives
    // batch totals 5, 8, 8, and pending 0 resets it to 0.
    p.batch_total = previous->batch_total + grew;
  }
  if (previous && previous->current == p.current && previous->total == p.total &&
      previous->pending_total == p.pending_total && previous->filename.empty() &&
      previous->is_optimization == p.is_optimization && previous->source == p.source &&
      previous->batch_total == p.batch_total && previous->status == p.status)
    return NoChange{};
  return p;
}

ProgressSampler::ProgressSampler(Count count, Publish publish)
    : count_(std::move(count)), publish_(std::move(publish)) {}

ProgressSampler::~ProgressSampler() { stop(); }

void ProgressSampler::request(std::string source, bool saving) {
  std::lock_guard lk(mu_);
  if (stop_ || spawn_failed_) return;
  // A newer request replaces one not yet taken, so a burst of requests costs one count.
  wanted_ = std::make_pair(std::move(source), saving);
  if (!thread_.joinable()) {
    // Started under mu_, so run() blocks at its own lock until this call has stored the thread and
    // returned.
    auto t = support::thread::spawn("fts-progress", [this] { run(); });
    if (!t.ok()) {
      spawn_failed_ = true;
      VX_WARN("tessaro_lib::scanner::indexer", "[FTS] Could not start the progress counts: {}", t.error());
      return;
    }
    thread_ = std::move(*t);
  }
  cv_.notify_all();
}

void ProgressSampler::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressSampler::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  Clock::time_point next{};
  while (!stop_) {
    if (!wanted_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() < next) {
      // A new request or stop() can end this wait early; the loop then checks the flag and the
      // time again.
      cv_.wait_until(lk, next);
      continue;
    }
    auto [source, saving] = std::move(*wanted_);
    wanted_.reset();
    lk.unlock();
    const auto t0 = Clock::now();
    auto snap = count_();
    const auto took = Clock::now() - t0;
    // A count of 50 ms is followed by a pause of 1 s, one of 2 s by a pause of 18 s.
    next = Clock::now() + std::max<Clock::duration>(std::chrono::seconds(1), 9 * took);
    auto merged = merge_progress(last_, snap, source, saving);
    if (auto* p = std::get_if<FtsProgressPayload>(&merged)) {
      // After a failed count last_ stays as it was, so the next good one is compared with the last
      // payload published.
      last_ = *p;
      publish_(*p);
    } else if (auto* e = std::get_if<std::string>(&merged)) {
      VX_WARN("tessaro_lib::scanner::indexer", "[FTS] Failed to refresh progress: {}", *e);
    }
    lk.lock();
  }
}

FtsProgressPayload system_notice(std::string_view text, bool active) {
  FtsProgressPayload p;
  p.source = "system";
  p.batch_total = 1;
  p.total = 1;
  // Active reads as 0 of 1 done with one pending, inactive as 1 of 1 with none.
  if (active) {
    p.pending_total = 1;
    p.is_optimization = true;
    p.status = std::string(text);
  } else {
    p.current = 1;
  }
  return p;
}

void emit_fts_progress(platform::Shell& app, std::string_view text, bool active) {
  (void)app.emit(kFtsProgressEvent, progress_json(system_notice(text, active)));
}

}  // namespace tessaro_lib::scanner::indexer
