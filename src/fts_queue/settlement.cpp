// Settlement of a committed batch and its revert after a failed index commit. Each runs in one
// transaction on the commit thread's connection; any error rolls the whole batch back so that
// the busy retry of the caller can run it again from the start.
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"
#include "ocr/store.h"
#include "platform/process_cpus.h"
#include "support/log.h"

namespace tessaro_lib::fts_queue {

using namespace detail;

namespace {

// The statements are built once and never destroyed: a thread still settling while the process
// exits must not meet a destroyed text.
std::string s(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Every statement below writes a run of the batch's rows at once (kBatchRows, ?1) and keeps each
// row's own conditions; RETURNING tells which rows it changed.
std::string batch(std::initializer_list<std::string_view> set, std::string_view where) {
  return s({"UPDATE file_fts_tasks SET ", s(set), " FROM ", kBatchRows, " WHERE ", kBatchClaim, " AND ", where,
            " RETURNING file_id, attempt_id"});
}

// k_a: the hash to keep, or null for the stored one.
const std::string& content_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'done' END, dirty = 0, "
       "observed_file_state_version = CASE WHEN dirty = 1 THEN ",
       kActiveVersion,
       " ELSE observed_file_state_version END, "
       "hash = CASE WHEN dirty = 1 THEN hash ELSE COALESCE(k.k_a, hash) END, "
       "content_revision = CASE WHEN dirty = 1 THEN content_revision ELSE ?3 END, "
       "source = CASE WHEN dirty = 0 AND source IN ('scan_modified', 'watcher_content_changed') AND ",
       kFileUnchanged,
       " THEN 'physical_change_applied' ELSE source END, "
       "metadata_visible_at = CASE WHEN dirty = 1 THEN metadata_visible_at ELSE ?2 END, "
       "metadata_visible_state_version = CASE WHEN dirty = 1 THEN metadata_visible_state_version "
       "ELSE observed_file_state_version END, error = NULL, ",
       kClearFailure, ", ", kClearClaim},
      "+status = 'committing'"));
  return q;
}
// The hashes of the run's files whose tasks are now done.
constexpr const char* kDoneHashes =
    "SELECT t.file_id, t.hash FROM json_each(?1) j JOIN file_fts_tasks t ON t.file_id = j.value WHERE +t.status = 'done'";
// k_a: the status the task becomes; ?3: the error kept on the rows or null, bound as it is (an
// extractor's message need not be valid UTF-8, as a JSON text must).
const std::string& metadata_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = CASE WHEN dirty = 1 THEN 'pending' WHEN ", kFileUnchanged,
       " THEN k.k_a ELSE 'pending' END, dirty = 0, observed_file_state_version = ", kActiveVersion,
       ", metadata_visible_at = CASE WHEN dirty = 0 AND ", kFileUnchanged,
       " THEN ?2 ELSE metadata_visible_at END, metadata_visible_state_version = CASE WHEN dirty = 0 AND ",
       kFileUnchanged, " THEN observed_file_state_version ELSE metadata_visible_state_version END, ", kClearClaim,
       ", error = CASE WHEN ?3 IS NULL THEN error ELSE ?3 END", ", updated_at = ?2"},
      "+status = 'committing'"));
  return q;
}
// Rows never claimed: ?1 is a JSON array of [file id, attempt, version, updated_at, source, hash,
// status read], the hash null for a file read by name only. The file must still be active at the
// version read; the content form writes what content_sql writes, the name-only form what
// metadata_sql writes.
const std::string& unclaimed_sql() {
  static const std::string& q = *new std::string(s(
      {as_read_table(), "UPDATE file_fts_tasks SET status = 'done', dirty = 0, hash = COALESCE(k.k_hash, hash), "
       "content_revision = CASE WHEN k.k_hash IS NULL THEN content_revision ELSE ?3 END, "
       "source = CASE WHEN k.k_hash IS NOT NULL AND source IN ('scan_modified', 'watcher_content_changed') "
       "THEN 'physical_change_applied' ELSE source END, "
       "metadata_visible_at = ?2, metadata_visible_state_version = observed_file_state_version, "
       "error = CASE WHEN k.k_hash IS NULL THEN error END, "
       "failure_code = CASE WHEN k.k_hash IS NULL THEN failure_code END, "
       "failure_state_version = CASE WHEN k.k_hash IS NULL THEN failure_state_version END, "
       "failure_incident_id = CASE WHEN k.k_hash IS NULL THEN failure_incident_id END, ",
       // claim_id is null by the WHERE: set, it would rewrite its index entry for nothing.
       "lease_owner = NULL, lease_expires_at = NULL, lease_heartbeat_at = NULL, actor_dead_failures = 0, "
       "updated_at = ?2 FROM k WHERE ", kAsRead, " AND ", kFileUnchanged, " RETURNING file_id, attempt_id"}));
  return q;
}
// The tasks of the run that are committing under their claims.
const std::string& committing_claims() {
  static const std::string& q = *new std::string(
      s({"SELECT t.file_id FROM ", kBatchRows, " JOIN file_fts_tasks t ON t.file_id = k.k_file AND "
         "+t.claim_id = k.k_claim AND +t.attempt_id = k.k_attempt WHERE +t.status = 'committing'"}));
  return q;
}
// A removal of a deleted file at the version the removal was queued for.
const std::string& removal_matches() {
  static const std::string& q = *new std::string(
      s({"status IN ('deleted', 'pending_delete') AND id IN (", committing_claims(),
         ") AND state_version = (SELECT t.observed_file_state_version FROM file_fts_tasks t WHERE t.file_id = "
         "files.id)"}));
  return q;
}
const std::string& delete_file_sql() {
  static const std::string& q = *new std::string(
      s({"DELETE FROM files WHERE ", removal_matches(), " AND COALESCE(deleted_reason, '') NOT IN ",
         kReturnableDeletionReasonsSql, " RETURNING id, 0"}));
  return q;
}
// A file that may come back keeps its row, tags and smart-folder entries; only its task goes.
const std::string& keep_returnable_sql() {
  static const std::string& q = *new std::string(
      s({"DELETE FROM file_fts_tasks WHERE file_id IN (", committing_claims(), ") AND EXISTS (SELECT 1 FROM files "
         "WHERE id = file_fts_tasks.file_id AND status IN ('deleted', 'pending_delete') AND state_version = "
         "file_fts_tasks.observed_file_state_version AND deleted_reason IN ",
         kReturnableDeletionReasonsSql, ") RETURNING file_id, attempt_id"}));
  return q;
}
// ?1: the removed files' ids.
constexpr const char* kDeleteTags = "DELETE FROM file_tags WHERE file_id IN (SELECT value FROM json_each(?1))";
// ?2: the removed files' ids.
const std::string& delete_task_sql() {
  static const std::string& q = *new std::string(s({"DELETE FROM file_fts_tasks WHERE file_id IN (",
                                                    committing_claims(),
                                                    ") AND file_id IN (SELECT value FROM json_each(?2))"}));
  return q;
}
const std::string& not_removable_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = CASE WHEN ", kFileActive, " THEN 'pending' ELSE 'done' END, "
       "observed_file_state_version = ", kActiveVersion, ", dirty = 0, error = CASE WHEN ", kFileActive,
       " THEN NULL ELSE 'stale_delete_noop' END, ", kClearFailure, ", ", kClearClaim, ", updated_at = ?2"},
      "+status = 'committing'"));
  return q;
}
// ?1: the ids of the files to stamp with dictionary version ?2. A row that has the version
// already is not written: the column is indexed, and almost every settled file keeps its version.
// A plain id array: pairs cost two reads of a row's JSON each.
constexpr const char* kDictVersion =
    "UPDATE files SET dict_version = ?2 WHERE id IN (SELECT value FROM json_each(?1)) AND dict_version IS NOT ?2";

const std::string& revert_content_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = 'pending', dirty = 0, observed_file_state_version = ", kActiveVersion, ", error = NULL, ",
       kClearFailure, ", ", kClearClaim},
      "+status = 'committing'"));
  return q;
}
// k_a: the status the task becomes.
const std::string& revert_metadata_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = CASE WHEN dirty = 1 THEN 'pending' WHEN NOT ", kFileUnchanged,
       " THEN 'pending' ELSE k.k_a END, dirty = 0, observed_file_state_version = ", kActiveVersion, ", error = ?2, ",
       kClearClaim, ", updated_at = ?3"},
      "+status IN ('processing', 'committing')"));
  return q;
}
const std::string& revert_delete_sql() {
  static const std::string& q = *new std::string(batch(
      {"status = CASE WHEN ", kFileActive, " THEN 'pending' ELSE 'pending_delete' END, "
       "dirty = 0, error = ?2, ", kClearFailure,
       ", observed_file_state_version = COALESCE((SELECT f.state_version FROM files f WHERE f.id = "
       "file_fts_tasks.file_id), observed_file_state_version), ", kClearClaim, ", updated_at = ?3"},
      "+status = 'committing'"));
  return q;
}

nlohmann::json claim_row(const TaskClaim& c) { return nlohmann::json::array({c.file_id, c.claim_id, c.attempt_id}); }
template <class T>
nlohmann::json claim_row(const TaskClaim& c, T&& a) {
  auto row = claim_row(c);
  row.push_back(std::forward<T>(a));
  return row;
}
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

const TaskClaim& entry_claim(const FtsCommitEntry& e) {
  return std::visit([](const auto& x) -> const TaskClaim& { return x.claim; }, e);
}

const std::optional<UnclaimedTask>& entry_unclaimed(const FtsCommitEntry& e) {
  static const std::optional<UnclaimedTask> kNone;
  if (auto* c = std::get_if<ContentCommit>(&e)) return c->unclaimed;
  if (auto* m = std::get_if<MetadataCommit>(&e)) return m->unclaimed;
  return kNone;
}

namespace {
// The batch's rows of one kind in one statement.
struct Run {
  nlohmann::json content = nlohmann::json::array(), removal = nlohmann::json::array();
  std::map<std::optional<std::string>, nlohmann::json> metadata;  // by error
  std::vector<const MetadataCommit*> metadata_entries;
  nlohmann::json unclaimed = nlohmann::json::array();
  std::unordered_map<int64_t, int64_t> unclaimed_dict;  // file id -> dictionary version
};

void add_unclaimed(Run& run, const TaskClaim& claim, const UnclaimedTask& u, const std::optional<std::string>& hash,
                   std::optional<int64_t> dict_version) {
  run.unclaimed.push_back(as_read_row(claim.file_id, claim.attempt_id, u, hash));
  if (dict_version) run.unclaimed_dict[claim.file_id] = *dict_version;
}

sql::SqlResult<uint64_t> settle_run(sql::Connection& conn, const FtsCommitEntry* first, const FtsCommitEntry* last,
                                    int64_t commit_time) {
  uint64_t settled = 0;
  Run run;
  for (auto* e = first; e != last; ++e) {
    if (auto* p = std::get_if<ProjectionCommit>(e)) {
      // A handoff the commit thread did not end with its publication ends here; its projection is
      // needed again.
      VX_TRY_ASSIGN(int64_t n, ocr::store::settle_projection_task(conn, p->claim.file_id, p->claim.claim_id,
                                                                  p->claim.attempt_id, std::nullopt));
      if (n > 0) VX_TRY(ocr::store::requeue_unpublished_projection(conn, p->claim.file_id));
      settled += static_cast<uint64_t>(n);
    } else if (auto* c = std::get_if<ContentCommit>(e)) {
      if (c->unclaimed)
        add_unclaimed(run, c->claim, *c->unclaimed, c->hash, c->hash ? hash_dict_version(*c->hash) : std::nullopt);
      else
        run.content.push_back(claim_row(c->claim, opt(c->hash)));
    } else if (auto* m = std::get_if<MetadataCommit>(e); m && m->unclaimed) {
      add_unclaimed(run, m->claim, *m->unclaimed, std::nullopt, m->dict_version);
    } else if (m) {
      auto& rows = run.metadata.try_emplace(m->error, nlohmann::json::array()).first->second;
      rows.push_back(claim_row(m->claim, std::string(task_status_text(m->next_status))));
      run.metadata_entries.push_back(m);
    } else {
      run.removal.push_back(claim_row(std::get<DeleteCommit>(*e).claim));
    }
  }
  std::map<int64_t, nlohmann::json> dict;  // dictionary version -> file ids
  auto stamp = [&](int64_t id, int64_t version) {
    dict.try_emplace(version, nlohmann::json::array()).first->second.push_back(id);
  };
  if (!run.content.empty()) {
    const std::string rows = run.content.dump();
    VX_TRY_ASSIGN(auto changed, returned_rows(conn, content_sql(), {rows, commit_time, kContentRevision}));
    settled += changed.size();
    if (!changed.empty()) {
      nlohmann::json ids = nlohmann::json::array();
      for (auto& [id, attempt] : changed) ids.push_back(id);
      VX_TRY_ASSIGN(auto hashes, sql::query_all<std::pair<int64_t, std::string>>(
                                     conn, kDoneHashes, {ids.dump()}, [](const sql::Statement& st) {
                                       return sql::read_row<std::pair<int64_t, std::string>, int64_t, std::string>(st);
                                     }));
      for (auto& [id, hash] : hashes)
        if (auto v = hash_dict_version(hash)) stamp(id, *v);
    }
  }
  std::unordered_map<int64_t, int64_t> changed_metadata;
  for (auto& [error, rows] : run.metadata) {
    VX_TRY_ASSIGN(auto changed, returned_rows(conn, metadata_sql(), {rows.dump(), commit_time, error}));
    changed_metadata.merge(changed);
  }
  settled += changed_metadata.size();
  for (const MetadataCommit* m : run.metadata_entries)
    if (changed_metadata.count(m->claim.file_id) && m->dict_version && m->next_status == FtsTaskStatus::Done)
      stamp(m->claim.file_id, *m->dict_version);
  if (!run.unclaimed.empty()) {
    const std::string rows = run.unclaimed.dump();
    VX_TRY_ASSIGN(auto changed, returned_rows(conn, unclaimed_sql(), {rows, commit_time, kContentRevision}));
    settled += changed.size();
    for (auto& [id, attempt] : changed)
      if (auto v = run.unclaimed_dict.find(id); v != run.unclaimed_dict.end()) stamp(id, v->second);
    // A row the statement skipped because only its file's version was raised would be left at a
    // version no claim takes. A settled row never matches (its file is at the version read), so
    // only the skipped rows are looked at, and almost always there are none.
    nlohmann::json skipped = nlohmann::json::array();
    for (const auto& row : run.unclaimed)
      if (!changed.count(row[0].get<int64_t>())) skipped.push_back(row);
    if (!skipped.empty()) VX_TRY(conn.execute(follow_unclaimed_sql(), {skipped.dump(), commit_time}));
  }
  for (const auto& [version, ids] : dict) VX_TRY(conn.execute(kDictVersion, {ids.dump(), version}));
  if (!run.removal.empty()) {
    const std::string rows = run.removal.dump();
    VX_TRY_ASSIGN(auto removed, returned_rows(conn, delete_file_sql(), {rows}));
    if (!removed.empty()) {
      nlohmann::json ids = nlohmann::json::array();
      for (auto& [id, unused] : removed) ids.push_back(id);
      VX_TRY(conn.execute(kDeleteTags, {ids.dump()}));
      // The cascade has taken the removed files' tasks already; the delete stays for a database
      // without it.
      VX_TRY(conn.execute(delete_task_sql(), {rows, ids.dump()}));
    }
    VX_TRY_ASSIGN(auto kept, returned_rows(conn, keep_returnable_sql(), {rows}));
    VX_TRY_ASSIGN(auto closed, returned_rows(conn, not_removable_sql(), {rows, commit_time}));
    settled += removed.size() + kept.size() + closed.size();
  }
  return settled;
}
}  // namespace

namespace {
// The settlement is the task phase's serial part: with the perf log on, each batch tells where its
// time went (the lock, the statements, the commit), the thread's own CPU against the wall clock
// (a thread waiting for a core or a lock shows as the difference) and its page-cache misses.
// Read and reset.
int cache_counter(sql::Connection& conn, int which) {
  int now = 0, unused = 0;
  sqlite3_db_status(conn.raw(), which, &now, &unused, 1);
  return now;
}
int64_t thread_cpu_us() { return platform::thread_cpu_time_us().count(); }
}  // namespace

sql::SqlResult<uint64_t> settle_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             int64_t commit_time) {
  VX_TRY_ASSIGN(auto settled, settle_commit_batch_if(conn, batch, commit_time, {}));
  return *settled;
}

sql::SqlResult<std::optional<uint64_t>> settle_commit_batch_if(sql::Connection& conn,
                                                               const std::vector<FtsCommitEntry>& batch,
                                                               int64_t commit_time,
                                                               const std::function<bool()>& commit_if) {
  const bool timing = support::log::enabled(support::log::Level::Debug, "perf");
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpu_start = timing ? thread_cpu_us() : 0;
  if (timing) {
    cache_counter(conn, SQLITE_DBSTATUS_CACHE_MISS);
    cache_counter(conn, SQLITE_DBSTATUS_CACHE_SPILL);
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  const auto begun = std::chrono::steady_clock::now();
  const int64_t begin_us = detail::micros_since(start);
  uint64_t settled = 0;
  VX_TRY(for_each_distinct_run(
      batch.size(), [&](std::size_t i) { return entry_claim(batch[i]).file_id; },
      [&](std::size_t begin, std::size_t end) -> Status {
        VX_TRY_ASSIGN(uint64_t n, settle_run(conn, batch.data() + begin, batch.data() + end, commit_time));
        settled += n;
        return {};
      }));
  const int64_t statements_us = detail::micros_since(begun);
  const int64_t cpu_us = timing ? thread_cpu_us() - cpu_start : 0;
  const auto asked = std::chrono::steady_clock::now();
  if (commit_if && !commit_if()) return std::optional<uint64_t>();  // the transaction rolls back
  const int64_t gate_us = detail::micros_since(asked);
  const auto written = std::chrono::steady_clock::now();
  VX_TRY(tx.commit());
  if (timing)
    VX_DEBUG("perf",
             "[FTS_SETTLE] rows={} settled={} begin_us={} statements_us={} cpu_us={} gate_us={} commit_us={} "
             "cache_miss={} cache_spill={}",
             batch.size(), settled, begin_us, statements_us, cpu_us, gate_us, detail::micros_since(written),
             cache_counter(conn, SQLITE_DBSTATUS_CACHE_MISS), cache_counter(conn, SQLITE_DBSTATUS_CACHE_SPILL));
  return std::optional<uint64_t>(settled);
}

sql::SqlResult<uint64_t> revert_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             std::string_view failure, int64_t now) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  uint64_t changed = 0;
  const std::string why(failure);
  VX_TRY(for_each_distinct_run(
      batch.size(), [&](std::size_t i) { return entry_claim(batch[i]).file_id; },
      [&](std::size_t begin, std::size_t end) -> Status {
        nlohmann::json content = nlohmann::json::array(), metadata = nlohmann::json::array(),
                       removal = nlohmann::json::array();
        for (std::size_t i = begin; i < end; ++i) {
          const auto& e = batch[i];
          if (entry_unclaimed(e)) continue;  // still pending: nothing to undo
          if (auto* m = std::get_if<MetadataCommit>(&e))
            metadata.push_back(claim_row(m->claim, std::string(task_status_text(m->next_status))));
          else if (std::holds_alternative<DeleteCommit>(e))
            removal.push_back(claim_row(entry_claim(e)));
          else
            content.push_back(claim_row(entry_claim(e)));
        }
        if (!metadata.empty()) {
          VX_TRY_ASSIGN(auto n, returned_rows(conn, revert_metadata_sql(), {metadata.dump(), why, now}));
          changed += n.size();
        }
        if (!removal.empty()) {
          VX_TRY_ASSIGN(auto n, returned_rows(conn, revert_delete_sql(), {removal.dump(), why, now}));
          changed += n.size();
        }
        if (!content.empty()) {
          VX_TRY_ASSIGN(auto n, returned_rows(conn, revert_content_sql(), {content.dump()}));
          changed += n.size();
        }
        return {};
      }));
  VX_TRY(tx.commit());
  return changed;
}

}  // namespace tessaro_lib::fts_queue
