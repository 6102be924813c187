#include "scanner/indexer/commit_slot.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "panic/panic.h"
#include "support/thread.h"

namespace tessaro_lib::scanner::indexer {

namespace {

std::atomic<bool> g_permit{false};
std::atomic<std::uint64_t> g_commit_ids{0};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

const char* phase_name(CommitThreadState::Phase p) {
  switch (p) {
    case CommitThreadState::Phase::Prepared: return "Prepared";
    case CommitThreadState::Phase::Reclaimed: return "Reclaimed";
    case CommitThreadState::Phase::Running: return "Running";
    case CommitThreadState::Phase::Finalized: return "Finalized";
  }
  return "Unknown";
}

std::string debug_text_locked(const CommitThreadState& s) {
  std::string t = std::string(phase_name(s.phase)) + " { commit_id: " + std::to_string(s.commit_id);
  if (s.phase == CommitThreadState::Phase::Reclaimed)
    t += std::string(", cause: ") + (s.cause == ReclaimCause::SpawnFailed ? "SpawnFailed" : "SessionDrain");
  return t + " }";
}

// A reclaimed start goes back behind what reached the batch meanwhile; its permit ends here.
void restore_reclaimed_start(std::unique_ptr<CommitStart>& holder, PendingCommitBatch& batch) {
  if (!holder) throw std::logic_error("reclaimed start must be consumed once");
  batch.append(std::move(holder->batch));
  holder.reset();
}

}  // namespace

void PendingCommitBatch::push(fts_queue::FtsCommitEntry entry, bool move, std::uint64_t mark,
                              std::uint64_t indexed_bytes) {
  entries.push_back(std::move(entry));
  moves.push_back(move);
  marks.push_back(mark);
  bytes = sat_add(bytes, indexed_bytes);
}

void PendingCommitBatch::append(PendingCommitBatch&& other) {
  for (std::size_t i = 0; i < other.entries.size(); ++i) {
    entries.push_back(std::move(other.entries[i]));
    moves.push_back(other.moves[i]);
    marks.push_back(other.marks[i]);
  }
  bytes = sat_add(bytes, other.bytes);
  if (other.timer_started_at && (!timer_started_at || *other.timer_started_at < *timer_started_at))
    timer_started_at = other.timer_started_at;
  other = PendingCommitBatch{};
}

const char* failure_kind_text(CommitFailureKind kind) {
  switch (kind) {
    case CommitFailureKind::SendFailed: return "send_failed";
    case CommitFailureKind::EngineError: return "engine_error";
    case CommitFailureKind::RecvFailed: return "recv_failed";
  }
  return "engine_error";
}

std::string CommitOutcome::debug_text() const {
  if (committed) return "Committed { docs: " + std::to_string(docs) + " }";
  switch (failure) {
    case CommitFailureKind::SendFailed: return "Failed(SendFailed)";
    case CommitFailureKind::EngineError: return "Failed(EngineError)";
    case CommitFailureKind::RecvFailed: return "Failed(RecvFailed)";
  }
  return "Failed(EngineError)";
}

CommitStart::CommitStart(PendingCommitBatch b, CommitRequest r) : batch(std::move(b)), request(std::move(r)) {}
CommitStart::~CommitStart() { g_permit.store(false); }

bool commit_permit_held() { return g_permit.load(); }
std::uint64_t next_commit_id() { return g_commit_ids.fetch_add(1) + 1; }

std::string CommitThreadState::debug_text() const {
  std::lock_guard lk(mu);
  return debug_text_locked(*this);
}

std::string CommitThreadExit::debug_text() const {
  if (cancelled) return "CancelledBeforeTakeover { commit_id: " + std::to_string(commit_id) + " }";
  return "Finalized { commit_id: " + std::to_string(commit_id) + ", outcome: " + outcome.debug_text() + " }";
}

// What the commit thread leaves for the reap; `finished` is set before the thread lets go of its
// start, so the reap's join sees the permit already cleared.
struct CommitSlot::Exit {
  std::atomic<bool> finished{false};
  std::optional<CommitThreadExit> value;
  std::exception_ptr panic;
};

CommitSlot::~CommitSlot() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// The commit thread: takes its start, commits, and gives the start up (which clears the permit).
template <class Exit>
void run_on_commit_thread(CommitThreadState& state, const CommitBody& body, Exit& exit) {
  std::unique_ptr<CommitStart> start;
  auto finish = [&](std::optional<CommitThreadExit> value, std::exception_ptr panic) {
    exit.value = std::move(value);
    exit.panic = std::move(panic);
    exit.finished.store(true);
    start.reset();
  };
  std::uint64_t id;
  {
    std::lock_guard lk(state.mu);
    id = state.commit_id;
    if (state.phase == CommitThreadState::Phase::Reclaimed) return finish(CommitThreadExit{true, id, {}}, nullptr);
    if (state.phase != CommitThreadState::Phase::Prepared)
      return finish(std::nullopt, std::make_exception_ptr(std::logic_error(
                                      "FTS_COMMIT_BEGIN_THREAD_STATE_INVALID|commit_id=" + std::to_string(id))));
    start = std::move(state.start);
    state.phase = CommitThreadState::Phase::Running;
  }
  CommitOutcome outcome;
  try {
    outcome = body(*start);
    if (!start) throw std::logic_error("commit thread owner must retain its start");
  } catch (...) {
    return finish(std::nullopt, std::current_exception());
  }
  {
    std::lock_guard lk(state.mu);
    if (state.phase != CommitThreadState::Phase::Running || state.commit_id != id)
      return finish(std::nullopt, std::make_exception_ptr(std::logic_error(
                                      "FTS_COMMIT_FINALIZE_STATE_INVALID|commit_id=" + std::to_string(id))));
    state.phase = CommitThreadState::Phase::Finalized;
  }
  finish(CommitThreadExit{false, id, outcome}, nullptr);
}

}  // namespace

support::Status launch_commit_thread(CommitSlot& slot, PendingCommitBatch& batch, CommitWindow& window,
                                     CommitRequest request, CommitBody body, std::function<void()> on_exit,
                                     const ThreadSpawner& spawn) {
  if (!slot.idle()) return support::err("FTS_COMMIT_SLOT_NOT_IDLE");
  const std::string name = "fts-commit-" + std::to_string(request.commit_id);
  bool expected = false;
  if (!g_permit.compare_exchange_strong(expected, true))
    return support::err("FTS_COMMIT_PERMIT_UNAVAILABLE_WHILE_SLOT_IDLE");
  std::vector<fts_queue::TaskClaim> claims;
  claims.reserve(batch.size());
  for (const auto& e : batch.entries) claims.push_back(fts_queue::entry_claim(e));
  auto state = std::make_shared<CommitThreadState>();
  state->commit_id = request.commit_id;
  const std::uint64_t id = request.commit_id;
  state->start = std::make_unique<CommitStart>(std::move(batch), std::move(request));
  batch = PendingCommitBatch{};
  auto exit = std::make_shared<CommitSlot::Exit>();
  slot.kind_ = CommitSlot::Kind::Launching;
  slot.state_ = state;
  slot.exit_ = exit;
  auto thread_body = [state, exit, body = std::move(body), on_exit = std::move(on_exit)] {
    {
      // The panic hook tells the pipeline's threads apart by this tag.
      panic::SupervisorScope role("fts_commit");
      run_on_commit_thread(*state, body, *exit);
    }
    if (on_exit) on_exit();
  };
  auto spawned = spawn ? spawn(name, thread_body) : support::thread::spawn(name, thread_body);
  if (spawned.ok()) {
    slot.thread_ = std::move(*spawned);
    slot.kind_ = CommitSlot::Kind::Active;
    slot.claims_ = std::move(claims);
    window = CommitWindow{};
    return support::ok_status();
  }
  std::unique_ptr<CommitStart> holder;
  {
    std::lock_guard lk(state->mu);
    if (state->phase == CommitThreadState::Phase::Reclaimed)
      return support::err("FTS_COMMIT_SPAWN_FAILURE_PAYLOAD_ALREADY_RECLAIMED");
    if (state->phase != CommitThreadState::Phase::Prepared)
      return support::err("FTS_COMMIT_RECLAIM_AFTER_TAKEOVER|commit_id=" + std::to_string(id));
    holder = std::move(state->start);
    state->phase = CommitThreadState::Phase::Reclaimed;
    state->cause = ReclaimCause::SpawnFailed;
  }
  restore_reclaimed_start(holder, batch);
  slot.kind_ = CommitSlot::Kind::Idle;
  slot.state_.reset();
  slot.exit_.reset();
  return support::err("FTS_COMMIT_THREAD_SPAWN_FAILED|" + spawned.error());
}

support::Result<std::optional<CommitOutcome>> reap_commit_slot(CommitSlot& slot) {
  using Out = std::optional<CommitOutcome>;
  using Phase = CommitThreadState::Phase;
  switch (slot.kind_) {
    case CommitSlot::Kind::Idle:
      if (g_permit.load()) return support::err("FTS_COMMIT_SLOT_IDLE_WITH_LIVE_PERMIT");
      return Out();
    case CommitSlot::Kind::Launching:
      return support::err("FTS_COMMIT_SLOT_STUCK_LAUNCHING|state=" + slot.state_->debug_text());
    case CommitSlot::Kind::Active:
      break;
  }
  auto phase_of = [&] {
    std::lock_guard lk(slot.state_->mu);
    return slot.state_->phase;
  };
  // Read twice: a thread that finalizes between the two reads is no violation. A thread marks
  // itself finished before it lets go of its start, so a permit cleared by a thread that ended
  // (a panicked one among them) is seen with the mark and looked at below.
  if (phase_of() == Phase::Running && !g_permit.load() && phase_of() == Phase::Running &&
      !slot.exit_->finished.load())
    return support::err("FTS_COMMIT_RUNNING_WITHOUT_PERMIT|state=" + slot.state_->debug_text());
  if (!slot.exit_->finished.load()) return Out();
  auto state = std::move(slot.state_);
  auto exit = std::move(slot.exit_);
  slot.kind_ = CommitSlot::Kind::Idle;
  if (slot.thread_.joinable()) slot.thread_.join();
  const std::string text = state->debug_text();
  if (exit->panic) return support::err("FTS_COMMIT_THREAD_PANICKED|state=" + text);
  const bool permit = g_permit.load();
  std::uint64_t id;
  Phase phase;
  {
    std::lock_guard lk(state->mu);
    id = state->commit_id;
    phase = state->phase;
  }
  const auto& ex = *exit->value;
  if (!permit && phase == Phase::Reclaimed && ex.cancelled && ex.commit_id == id) return Out();
  if (!permit && phase == Phase::Finalized && !ex.cancelled && ex.commit_id == id) return Out(ex.outcome);
  return support::err("FTS_COMMIT_THREAD_EXIT_MISMATCH|state=" + text + "|atomic=" + (permit ? "true" : "false") +
                      "|exit=" + ex.debug_text());
}

void reclaim_for_drain(CommitSlot& slot, PendingCommitBatch& batch) {
  if (slot.kind_ != CommitSlot::Kind::Active) return;
  std::unique_ptr<CommitStart> holder;
  {
    std::lock_guard lk(slot.state_->mu);
    if (slot.state_->phase != CommitThreadState::Phase::Prepared) return;
    holder = std::move(slot.state_->start);
    slot.state_->phase = CommitThreadState::Phase::Reclaimed;
    slot.state_->cause = ReclaimCause::SessionDrain;
  }
  restore_reclaimed_start(holder, batch);
}

}  // namespace tessaro_lib::scanner::indexer
