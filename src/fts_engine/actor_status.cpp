/*
 * Keeps a mutex-guarded record of the index actor's state and turns copies of it into JSON and a
 * log line. build_write_event trims and classifies an event, push_write_event numbers it and puts
 * it in a bounded ring, and publish_batch_status replaces the batch figures as a whole. Readers
 * take a copy through snapshot or try_snapshot, whose seq summaries are worked out from the ring
 * at that moment. The JSON functions work on such a copy, so serialising needs no lock.
 */
#include "fts_engine/actor_status.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fts_engine/actor_status_json.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::fts_engine {

namespace {
constexpr const char* kTarget = "tessaro_lib::fts_engine";

// UTF-8 continuation bytes have the form 10xxxxxx: "é" is C3 A9, and A9 & C0 gives 80, so just its
// first byte counts as a character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// The table is indexed by the enumerator's integer value, so its order must follow the enum's
// declaration; an enumerator without an entry would read past the end. The stage and status tables
// work the same way.
const char* name_of(FtsWriteOp op) {
  static const char* const k[] = {"add_document", "upsert_document", "delete_term", "delete_all_documents",
                                  "commit", "maybe_merge_maintenance", "barrier"};
  return k[static_cast<int>(op)];
}
const char* name_of(FtsWriteStage stage) {
  static const char* const k[] = {"send", "recv", "add_document", "delete_term", "delete_all_documents",
                                  "prepare_commit", "apply_commit", "tainted_reject", "degraded_reject"};
  return k[static_cast<int>(stage)];
}
const char* name_of(FtsWriteStatus status) {
  static const char* const k[] = {"submitted", "success", "error", "rejected"};
  return k[static_cast<int>(status)];
}
const char* name_of(FtsWriteBoundary boundary) { return boundary == FtsWriteBoundary::Adapter ? "adapter" : "actor"; }
const char* name_of(FtsWritePhase phase) {
  switch (phase) {
    case FtsWritePhase::QueuedWrite: return "QueuedWrite";
    case FtsWritePhase::CommitBoundary: return "CommitBoundary";
    case FtsWritePhase::DirectReply: return "DirectReply";
  }
  return "";
}

// Counts code points, not bytes, so the cut never splits a valid UTF-8 character. For "aéb" and n
// = 2 the count is 3 and one is dropped, which leaves "éb".
std::string keep_last_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++count;
  if (count <= n) return std::string(text);
  std::size_t drop = count - n, i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Breaking at the next lead byte, not as soon as drop reaches 0, skips the continuation
      // bytes of the last dropped character. With n = 0 no lead byte is left to stop at, and the
      // result is empty.
      if (drop == 0) break;
      --drop;
    }
  }
  return std::string(text.substr(i));
}

// The format is "CODE|message", for example "FTS_COMMIT_ERROR|disk full". A stale claim returns
// the bare code without a separator, so a parser must accept both forms.
std::string error_code_of(const FtsActorError& e) {
  using K = FtsActorError::Kind;
  const char* code = "";
  switch (e.kind) {
    case K::StaleClaim: return "FTS_STALE_CLAIM";
    case K::GuardDbBusy: code = "FTS_GUARD_DB_BUSY"; break;
    case K::GuardDbError: code = "FTS_GUARD_DB_ERROR"; break;
    case K::ActorUnavailable: code = "FTS_ACTOR_UNAVAILABLE"; break;
    case K::WriterError: code = "FTS_WRITER_ERROR"; break;
    case K::CommitError: code = "FTS_COMMIT_ERROR"; break;
  }
  return std::string(code) + "|" + e.message;
}

FtsWriteOpDetail write_event_file_detail(std::int64_t file_id, std::int64_t dir_id, std::string_view path,
                                         std::uint64_t file_size, std::optional<std::uint64_t> content_len) {
  FtsWriteOpDetail d;
  d.file_id = file_id;
  d.dir_id = dir_id;
  d.file_size = file_size;
  d.content_len = content_len;
  // Hashes the full path, so events of one file can be matched even where the tail is cut or
  // redacted.
  d.path_hash = support::hash::to_hex(support::hash::sha256(path).substr(0, 8));
  if (!path.empty()) {
    // The name and its extension as a filesystem path splits them (a leading dot starts none),
    // without building one for every write.
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A path ending in a slash has an empty name. In that case, as for a name that is not valid
    // UTF-8, the tail comes from the whole path and ext stays unset.
    const bool usable = !name.empty() && support::text::is_valid_utf8(name);
    d.path_tail = keep_last_chars(usable ? name : path, 80);
    // "Report.PDF" has its dot at 6 and size 10, so 4 > 1 and ext becomes "pdf". "notes." gives 1
    // and has no extension.
    if (const auto dot = name.find_last_of('.'); usable && dot != std::string_view::npos && dot != 0 &&
                                                  name.size() - dot > 1)
      d.ext = ascii_lower(name.substr(dot + 1));
  }
  return d;
}

// Leaves seq alone: push_write_event assigns it under the lock, so an event has no place in the
// order until it is pushed.
FtsWriteEvent build_write_event(std::uint64_t run_id, std::uint64_t batch_id, FtsWriteBoundary boundary,
                                FtsWriteStage stage, FtsWriteOp op, FtsWriteOpDetail detail, FtsWriteStatus status,
                                std::optional<std::uint64_t> elapsed_ms, std::optional<std::string_view> error) {
  FtsWriteEvent e;
  e.elapsed_ms = elapsed_ms;
  e.detail = std::move(detail);
  if (error) {
    e.error_debug = keep_last_chars(*error, kKeptErrorChars);
    // The text is lowered before the search, so each marker below must be written in lower case or
    // it can never match.
    const std::string low = ascii_lower(*e.error_debug);
    e.writer_killed_observed = low.find("index writer was killed") != std::string::npos ||
                               low.find("errorinthread") != std::string::npos ||
                               low.find("worker thread encountered an error") != std::string::npos;
  }
  e.actor_run_id = run_id;
  e.batch_id = batch_id;
  e.boundary = boundary;
  e.status = status;
  e.op = op;
  e.stage = stage;
  return e;
}

void FtsActorStatusStore::set_actor_run_id(std::uint64_t id) {
  std::lock_guard lk(mu_);
  run_id_ = id;
  // Moves batch 0 to 1 and leaves a later batch number as it is when the run id is set again.
  if (batch_id_ == 0) batch_id_ = 1;
}

void FtsActorStatusStore::mark_actor_started(std::uint64_t id, bool writer_available, bool degraded_mode) {
  std::lock_guard lk(mu_);
  run_id_ = id;
  if (batch_id_ == 0) batch_id_ = 1;
  writer_available_ = writer_available;
  degraded_mode_ = degraded_mode;
}

// Every field is overwritten under one lock, so a snapshot never mixes two publishes. A publish
// without tainted_error clears the earlier one. The error is trimmed before locking to keep the
// lock short.
void FtsActorStatusStore::publish_batch_status(const BatchPublish& p) {
  std::optional<std::string> tainted;
  if (p.tainted_error) tainted = keep_last_chars(*p.tainted_error, kKeptErrorChars);
  std::lock_guard lk(mu_);
  batch_id_ = p.batch_id;
  counters_ = p.counters;
  tainted_error_ = std::move(tainted);
  degraded_mode_ = p.degraded_mode;
  degraded_attempts_ = p.degraded_attempts;
  system_error_count_ = p.system_error_count;
  writer_available_ = p.writer_available;
}

void FtsActorStatusStore::push_write_event(FtsWriteEvent event) {
  std::lock_guard lk(mu_);
  // Numbering and appending under the same lock keeps the ring in ascending seq order, which the
  // summaries in snapshot_locked rely on.
  event.seq = next_seq_++;
  if (events_.size() >= kEventRing) events_.pop_front();
  events_.push_back(std::move(event));
}

void FtsActorStatusStore::record_write_event(FtsWriteOp op, FtsWriteStage stage, FtsWriteOpDetail detail,
                                             FtsWriteStatus status, std::optional<std::string_view> error) {
  // The ids are copied in a scope of their own because push_write_event takes mu_ itself. Before
  // the first run id is set, the event carries run 0.
  std::uint64_t run = 0, batch = 0;
  {
    std::lock_guard lk(mu_);
    run = run_id_.value_or(0);
    batch = batch_id_;
  }
  push_write_event(
      build_write_event(run, batch, FtsWriteBoundary::Adapter, stage, op, std::move(detail), status, std::nullopt, error));
}

void FtsActorStatusStore::push_recovery_attempt(std::uint64_t run_id, std::uint64_t batch_id, std::string reason,
                                                bool success, std::optional<std::string_view> error) {
  // Positional initialisation: run_id and batch_id have the same type, so swapping them, or
  // reordering the struct's fields, would compile without complaint.
  FtsRecoveryAttempt a{std::move(reason), std::nullopt, run_id, batch_id, success};
  if (error) a.error_debug = keep_last_chars(*error, kKeptErrorChars);
  std::lock_guard lk(mu_);
  if (attempts_.size() >= kRecoveryRing) attempts_.pop_front();
  attempts_.push_back(std::move(a));
}

// The caller must hold mu_; both public snapshot functions take it first.
FtsActorStatus FtsActorStatusStore::snapshot_locked(std::size_t channel_len) const {
  FtsActorStatus s;
  s.initialized = true;
  s.actor_run_id = run_id_;
  s.global_status = global_status.load();
  // Health follows global_status alone; degraded mode or a missing writer does not change it.
  s.actor_healthy = s.global_status == 0;
  s.channel_len = channel_len;
  s.channel_capacity = kActorChannelCapacity;
  s.batch_id = batch_id_;
  s.batch_counters = counters_;
  s.tainted_error = tainted_error_;
  s.degraded_mode = degraded_mode_;
  s.degraded_attempts = degraded_attempts_;
  s.system_error_count = system_error_count_;
  s.writer_available = writer_available_;
  s.recent_write_events.assign(events_.begin(), events_.end());
  s.recent_recovery_attempts.assign(attempts_.begin(), attempts_.end());
  // Walks from oldest to newest, so the "last" values end at the newest match while the failure
  // keeps the oldest. With 5 Success, 6 Error, 7 Success, 8 Rejected the results are 7 and 6.
  // Events pushed out of the ring no longer count.
  for (const auto& e : s.recent_write_events) {
    if (e.status == FtsWriteStatus::Success) s.last_success_seq = e.seq;
    if (e.status == FtsWriteStatus::Submitted) s.last_submitted_seq = e.seq;
    if (!s.first_observed_failure_seq && (e.status == FtsWriteStatus::Error || e.status == FtsWriteStatus::Rejected))
      s.first_observed_failure_seq = e.seq;
  }
  return s;
}

FtsActorStatus FtsActorStatusStore::snapshot(std::size_t channel_len) const {
  std::lock_guard lk(mu_);
  return snapshot_locked(channel_len);
}

// Never waits: returns nullopt when another thread holds the lock, which says nothing about the
// actor's state.
std::optional<FtsActorStatus> FtsActorStatusStore::try_snapshot(std::size_t channel_len) const {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return snapshot_locked(channel_len);
}

// ---- JSON ----

namespace {
// An unset value is written as null instead of being left out, so the set of keys stays the same.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json event_json(const FtsWriteEvent& e, const PathTailRedactor& redact) {
  nlohmann::json j;
  j["elapsed_ms"] = opt(e.elapsed_ms);
  j["dir_id"] = opt(e.detail.dir_id);
  j["file_size"] = opt(e.detail.file_size);
  j["content_len"] = opt(e.detail.content_len);
  j["path_hash"] = opt(e.detail.path_hash);
  // An empty redactor means the tail is written as it is; a missing tail stays null and is not
  // passed to the redactor.
  if (e.detail.path_tail && redact)
    j["path_tail"] = redact(*e.detail.path_tail);
  else
    j["path_tail"] = opt(e.detail.path_tail);
  j["ext"] = opt(e.detail.ext);
  j["file_id"] = opt(e.detail.file_id);
  j["error_debug"] = opt(e.error_debug);
  j["actor_run_id"] = e.actor_run_id;
  j["seq"] = e.seq;
  j["batch_id"] = e.batch_id;
  j["boundary"] = name_of(e.boundary);
  j["writer_killed_observed"] = e.writer_killed_observed;
  j["status"] = name_of(e.status);
  j["op"] = name_of(e.op);
  j["stage"] = name_of(e.stage);
  return j;
}
}  // namespace

nlohmann::json write_batch_counters(const FtsActorBatchCounters& c) {
  return nlohmann::json{{"adds", c.adds}, {"upserts", c.upserts}, {"deletes", c.deletes}, {"delete_all", c.delete_all}};
}

nlohmann::json write_actor_status(const FtsActorStatus& s, const PathTailRedactor& redact) {
  nlohmann::json j;
  j["initialized"] = s.initialized;
  j["actor_run_id"] = opt(s.actor_run_id);
  j["actor_healthy"] = s.actor_healthy;
  j["global_status"] = s.global_status;
  j["channel_len"] = s.channel_len;
  j["channel_capacity"] = s.channel_capacity;
  j["batch_id"] = s.batch_id;
  j["batch_counters"] = write_batch_counters(s.batch_counters);
  j["tainted_error"] = opt(s.tainted_error);
  j["degraded_mode"] = s.degraded_mode;
  j["degraded_attempts"] = s.degraded_attempts;
  j["system_error_count"] = s.system_error_count;
  j["writer_available"] = s.writer_available;
  j["last_success_seq"] = opt(s.last_success_seq);
  j["last_submitted_seq"] = opt(s.last_submitted_seq);
  j["first_observed_failure_seq"] = opt(s.first_observed_failure_seq);
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : s.recent_write_events) events.push_back(event_json(e, redact));
  j["recent_write_events"] = std::move(events);
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto& a : s.recent_recovery_attempts)
    attempts.push_back({{"reason", a.reason},
                        {"error_debug", opt(a.error_debug)},
                        {"actor_run_id", a.actor_run_id},
                        {"batch_id", a.batch_id},
                        {"success", a.success}});
  j["recent_recovery_attempts"] = std::move(attempts);
  return j;
}

void log_actor_diagnostic(const FtsActorStatusStore& store, std::size_t channel_len, FtsWritePhase phase,
                          std::uint64_t system_error_count) {
  // Checked first so that a disabled level costs neither the copy of the rings nor the JSON.
  if (!support::log::enabled(support::log::Level::Error, kTarget)) return;
  FtsActorStatus s = store.snapshot(channel_len);
  // Keeps the newest 16: of 40 events the first 24 go. The seq summaries were computed before
  // this, so they may name an event that is not in the list.
  if (s.recent_write_events.size() > 16)
    s.recent_write_events.erase(s.recent_write_events.begin(),
                                s.recent_write_events.end() - 16);
  const nlohmann::json full = write_actor_status(s, [](const std::string&) { return std::string("[redacted]"); });
  nlohmann::json j;
  j["phase"] = name_of(phase);
  // Comes from the caller's argument, not from the count last published to the store.
  j["system_error_count"] = system_error_count;
  // Each name here must be a key that write_actor_status sets: full is const, and operator[] on a
  // const JSON object does not insert a missing key but is undefined behaviour.
  for (const char* k : {"actor_run_id", "batch_id", "batch_counters", "tainted_error", "degraded_mode",
                        "writer_available", "last_success_seq", "last_submitted_seq", "first_observed_failure_seq",
                        "recent_write_events"})
    j[k] = full[k];
  VX_ERROR(kTarget, "[LUMBRA_ACTOR_DIAG] {}", j.dump());
}

}  // namespace tessaro_lib::fts_engine
