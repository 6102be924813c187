// Settlement of a committed batch and its revert after a failed index commit. Each runs in one
// transaction on the commit thread's connection; any error rolls the whole batch back so that
// the busy retry of the caller can run it again from the start.
#include "fts_queue/fts_queue.h"
#include "fts_queue/sql_parts.h"
#include "ocr/store.h"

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

const std::string& content_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' ELSE 'done' END, dirty = 0, "
       "observed_file_state_version = CASE WHEN dirty = 1 THEN ",
       kActiveVersion,
       " ELSE observed_file_state_version END, "
       "hash = CASE WHEN dirty = 1 THEN hash ELSE COALESCE(?6, hash) END, "
       "content_revision = CASE WHEN dirty = 1 THEN content_revision ELSE ?5 END, "
       "source = CASE WHEN dirty = 0 AND source IN ('scan_modified', 'watcher_content_changed') AND ",
       kFileUnchanged,
       " THEN 'physical_change_applied' ELSE source END, "
       "metadata_visible_at = CASE WHEN dirty = 1 THEN metadata_visible_at ELSE ?4 END, "
       "metadata_visible_state_version = CASE WHEN dirty = 1 THEN metadata_visible_state_version "
       "ELSE observed_file_state_version END, error = NULL, ",
       kClearFailure, ", ", kClearClaim,
       " WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'"}));
  return q;
}
const std::string& metadata_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN ", kFileUnchanged,
       " THEN ?4 ELSE 'pending' END, dirty = 0, observed_file_state_version = ", kActiveVersion,
       ", metadata_visible_at = CASE WHEN dirty = 0 AND ", kFileUnchanged,
       " THEN ?5 ELSE metadata_visible_at END, metadata_visible_state_version = CASE WHEN dirty = 0 AND ",
       kFileUnchanged, " THEN observed_file_state_version ELSE metadata_visible_state_version END, ", kClearClaim,
       ", error = CASE WHEN ?6 IS NULL THEN error ELSE ?6 END",
       ", updated_at = ?5 WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'"}));
  return q;
}
// A removal of a deleted file at the version the removal was queued for.
const std::string& removal_matches() {
  static const std::string& q = *new std::string(
      "status IN ('deleted', 'pending_delete') AND EXISTS (SELECT 1 FROM file_fts_tasks t WHERE t.file_id = ?1 AND "
      "t.claim_id = ?2 AND t.attempt_id = ?3 AND t.status = 'committing' AND t.observed_file_state_version = "
      "files.state_version)");
  return q;
}
const std::string& delete_file_sql() {
  static const std::string& q = *new std::string(
      s({"DELETE FROM files WHERE id = ?1 AND ", removal_matches(), " AND COALESCE(deleted_reason, '') NOT IN ",
         kReturnableDeletionReasonsSql}));
  return q;
}
// A file that may come back keeps its row, tags and smart-folder entries; only its task goes.
const std::string& keep_returnable_sql() {
  static const std::string& q = *new std::string(
      s({"DELETE FROM file_fts_tasks WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = "
         "'committing' AND EXISTS (SELECT 1 FROM files WHERE id = ?1 AND ",
         removal_matches(), " AND deleted_reason IN ", kReturnableDeletionReasonsSql, ")"}));
  return q;
}
constexpr const char* kDeleteTags = "DELETE FROM file_tags WHERE file_id = ?1";
constexpr const char* kDeleteTask =
    "DELETE FROM file_fts_tasks WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'";
const std::string& not_removable_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = CASE WHEN ", kFileActive, " THEN 'pending' ELSE 'done' END, "
       "observed_file_state_version = ", kActiveVersion, ", dirty = 0, error = CASE WHEN ", kFileActive,
       " THEN NULL ELSE 'stale_delete_noop' END, ", kClearFailure, ", ", kClearClaim,
       ", updated_at = ?4 WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'"}));
  return q;
}
constexpr const char* kDictVersion = "UPDATE files SET dict_version=?1 WHERE id=?2";

const std::string& revert_content_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = 'pending', dirty = 0, observed_file_state_version = ", kActiveVersion,
         ", error = NULL, ", kClearFailure, ", ", kClearClaim,
         " WHERE file_id = ?1 AND claim_id = ?2 AND attempt_id = ?3 AND status = 'committing'"}));
  return q;
}
const std::string& revert_metadata_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = CASE WHEN dirty = 1 THEN 'pending' WHEN NOT ", kFileUnchanged,
       " THEN 'pending' ELSE ?1 END, dirty = 0, observed_file_state_version = ", kActiveVersion, ", error = ?2, ",
       kClearClaim,
       ", updated_at = ?3 WHERE file_id = ?4 AND claim_id = ?5 AND attempt_id = ?6 AND status IN ('processing', "
       "'committing')"}));
  return q;
}
const std::string& revert_delete_sql() {
  static const std::string& q = *new std::string(
      s({"UPDATE file_fts_tasks SET status = CASE WHEN ", kFileActive, " THEN 'pending' ELSE 'pending_delete' END, "
       "dirty = 0, error = ?1, ", kClearFailure,
       ", observed_file_state_version = COALESCE((SELECT f.state_version FROM files f WHERE f.id = "
       "file_fts_tasks.file_id), observed_file_state_version), ", kClearClaim,
       ", updated_at = ?2 WHERE file_id = ?3 AND claim_id = ?4 AND attempt_id = ?5 AND status = 'committing'"}));
  return q;
}

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;
}  // namespace

const TaskClaim& entry_claim(const FtsCommitEntry& e) {
  return std::visit([](const auto& x) -> const TaskClaim& { return x.claim; }, e);
}

sql::SqlResult<uint64_t> settle_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             int64_t commit_time) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  uint64_t settled = 0;
  {
    VX_TRY_ASSIGN(auto s1, conn.prepare_cached(content_sql()));
    VX_TRY_ASSIGN(auto s2, conn.prepare_cached(metadata_sql()));
    VX_TRY_ASSIGN(auto s3, conn.prepare_cached(delete_file_sql()));
    VX_TRY_ASSIGN(auto s4, conn.prepare_cached(kDeleteTags));
    VX_TRY_ASSIGN(auto s5, conn.prepare_cached(kDeleteTask));
    VX_TRY_ASSIGN(auto s6, conn.prepare_cached(not_removable_sql()));
    VX_TRY_ASSIGN(auto s7, conn.prepare_cached(kDictVersion));
    VX_TRY_ASSIGN(auto s8, conn.prepare_cached(keep_returnable_sql()));
    for (const auto& entry : batch) {
      auto step = std::visit(
          Overload{
              [&](const ProjectionCommit& p) -> sql::SqlResult<int64_t> {
                return ocr::store::complete_projection(conn, p.claim.file_id, p.claim.claim_id, p.claim.attempt_id,
                                                       std::nullopt, p.indexed_sha256);
              },
              [&](const ContentCommit& c) -> sql::SqlResult<int64_t> {
                VX_TRY_ASSIGN(int64_t n, s1->execute({c.claim.file_id, c.claim.claim_id, c.claim.attempt_id,
                                                      commit_time, kContentRevision, c.hash}));
                if (n == 1) {
                  auto hs = read_task_hash_status(conn, c.claim.file_id);
                  if (!hs) return std::move(hs).take_error();
                  if (hs->second == "done")
                    if (auto v = hash_dict_version(hs->first)) VX_TRY(s7->execute({*v, c.claim.file_id}));
                }
                return n;
              },
              [&](const MetadataCommit& m) -> sql::SqlResult<int64_t> {
                VX_TRY_ASSIGN(int64_t n, s2->execute({m.claim.file_id, m.claim.claim_id, m.claim.attempt_id,
                                                      std::string(task_status_text(m.next_status)), commit_time,
                                                      m.error ? sql::Value(*m.error) : sql::Value()}));
                if (n == 1 && m.dict_version && m.next_status == FtsTaskStatus::Done)
                  VX_TRY(s7->execute({*m.dict_version, m.claim.file_id}));
                return n;
              },
              [&](const DeleteCommit& d) -> sql::SqlResult<int64_t> {
                const auto& c = d.claim;
                VX_TRY_ASSIGN(int64_t removed, s3->execute({c.file_id, c.claim_id, c.attempt_id}));
                if (removed == 1) {
                  VX_TRY(s4->execute({c.file_id}));
                  VX_TRY(s5->execute({c.file_id, c.claim_id, c.attempt_id}));
                  return 1;
                }
                VX_TRY_ASSIGN(int64_t kept, s8->execute({c.file_id, c.claim_id, c.attempt_id}));
                if (kept == 1) return 1;
                return s6->execute({c.file_id, c.claim_id, c.attempt_id, commit_time});
              }},
          entry);
      VX_TRY(step);
      settled += static_cast<uint64_t>(*step);
    }
  }
  VX_TRY(tx.commit());
  return settled;
}

sql::SqlResult<uint64_t> revert_commit_batch(sql::Connection& conn, const std::vector<FtsCommitEntry>& batch,
                                             std::string_view failure, int64_t now) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  uint64_t changed = 0;
  {
    VX_TRY_ASSIGN(auto r1, conn.prepare_cached(revert_content_sql()));
    VX_TRY_ASSIGN(auto r2, conn.prepare_cached(revert_metadata_sql()));
    VX_TRY_ASSIGN(auto r3, conn.prepare_cached(revert_delete_sql()));
    const std::string why(failure);
    for (const auto& entry : batch) {
      const TaskClaim& c = entry_claim(entry);
      sql::SqlResult<int64_t> n =
          std::holds_alternative<MetadataCommit>(entry)
              ? r2->execute({std::string(task_status_text(std::get<MetadataCommit>(entry).next_status)), why, now,
                             c.file_id, c.claim_id, c.attempt_id})
          : std::holds_alternative<DeleteCommit>(entry)
              ? r3->execute({why, now, c.file_id, c.claim_id, c.attempt_id})
              : r1->execute({c.file_id, c.claim_id, c.attempt_id});
      VX_TRY(n);
      changed += static_cast<uint64_t>(*n);
    }
  }
  VX_TRY(tx.commit());
  return changed;
}

}  // namespace tessaro_lib::fts_queue
