// Building runs, their activation, and the hash cache with its batch writer and prune.
#include <algorithm>

#include "db_ops/sql_helpers.h"
#include "duplicate_cache/duplicate_cache.h"
#include "support/clock.h"

namespace tessaro_lib::duplicate_cache {

namespace {

std::int64_t now_secs() { return support::Clock::real()->unix_time_secs(); }

// A hash row never holds hashes of two file states: the other hash survives only for the same
// one, proven by equal stamps, or without stamps by equal state versions.
#define VX_SAME_STATE                                                                                       \
  "(excluded.file_stamp IS NOT NULL AND duplicate_hash_cache.file_stamp IS excluded.file_stamp) OR "       \
  "(excluded.file_stamp IS NULL AND duplicate_hash_cache.file_stamp IS NULL AND "                           \
  "duplicate_hash_cache.state_version=excluded.state_version)"
// Storing a fast hash keeps the full hash only for the same file state. With stored stamp 5, a new
// stamp 5 keeps it even if state_version differs, while stamp 6 clears it. A stamp on just one
// side also clears it. SQLite evaluates the right-hand sides before assigning, so the CASE still
// sees the old stamp and version.
constexpr const char* kUpsertFast =
    "INSERT INTO duplicate_hash_cache(file_id,state_version,fast_hash,full_hash,file_stamp) VALUES(?1,?2,?3,NULL,?4) "
    "ON CONFLICT(file_id) DO UPDATE SET state_version=excluded.state_version, fast_hash=excluded.fast_hash, "
    "full_hash=CASE WHEN " VX_SAME_STATE " THEN duplicate_hash_cache.full_hash ELSE NULL END, "
    "file_stamp=excluded.file_stamp";
// The mirror case: the full hash is replaced and the fast hash has to pass the same-state test.
// The parameters match kUpsertFast, which lets write_entries bind both statements with one list.
constexpr const char* kUpsertFull =
    "INSERT INTO duplicate_hash_cache(file_id,state_version,fast_hash,full_hash,file_stamp) VALUES(?1,?2,NULL,?3,?4) "
    "ON CONFLICT(file_id) DO UPDATE SET state_version=excluded.state_version, full_hash=excluded.full_hash, "
    "fast_hash=CASE WHEN " VX_SAME_STATE " THEN duplicate_hash_cache.fast_hash ELSE NULL END, "
    "file_stamp=excluded.file_stamp";
#undef VX_SAME_STATE

// Both hashes come from the new entry, so nothing of the old row survives and no state comparison
// is needed.
constexpr const char* kUpsertBoth =
    "INSERT INTO duplicate_hash_cache(file_id,state_version,fast_hash,full_hash,file_stamp) VALUES(?1,?2,?3,?4,?5) "
    "ON CONFLICT(file_id) DO UPDATE SET state_version=excluded.state_version, fast_hash=excluded.fast_hash, "
    "full_hash=excluded.full_hash, file_stamp=excluded.file_stamp";

void queue_hash(DuplicateHashWriter& w, HashKind kind, std::int64_t file_id, std::int64_t state_version,
                std::string_view text, std::string_view full_text, std::optional<std::int64_t> file_stamp) {
  std::string copy(text), full_copy(full_text);
  // After a failed flush the writer takes no more entries; the error stays in w.error for its
  // owner to look at.
  if (w.error) return;
  w.queue.push_back(PendingHash{kind, file_id, state_version, std::move(copy), std::move(full_copy), file_stamp});
  // Reaching the threshold writes the batch within this call. A smaller remainder stays queued
  // until flush_hash_batch is called, so the owner must flush once more at the end.
  if (w.queue.size() >= w.flush_threshold) flush_hash_batch(w);
}

Status write_entries(sql::Connection& conn, const std::vector<PendingHash>& entries) {
  // The whole batch shares one transaction, and an entry that fails returns before the commit.
  // Entries run in queue order, so a fast and then a full hash for one file with equal stamps end
  // up together in its row.
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (const auto& e : entries) {
    if (e.kind == HashKind::Both)
      VX_TRY(conn.execute(kUpsertBoth, {e.file_id, e.state_version, e.text, e.full_text, e.file_stamp}));
    else
      VX_TRY(conn.execute(e.kind == HashKind::Fast ? kUpsertFast : kUpsertFull,
                          {e.file_id, e.state_version, e.text, e.file_stamp}));
  }
  return tx.commit();
}

}  // namespace

Result<std::int64_t> begin_building_run(sql::Connection& conn) {
  // The unique index on status 'building' allows one such row, so an abandoned build must go
  // before the insert. Where foreign keys are on, its groups and files go with it.
  VX_TRY(conn.execute("DELETE FROM duplicate_runs WHERE status='building'"));
  VX_TRY(conn.execute("INSERT INTO duplicate_runs(status,started_at) VALUES('building',?1)", {now_secs()}));
  return conn.last_insert_rowid();
}

Status insert_group(std::int64_t run_id, sql::Connection& conn, const DuplicateGroupInput& group) {
  const auto n = static_cast<std::int64_t>(group.members.size());
  // A single file is no duplicate, so groups of fewer than two members are accepted and skipped
  // without an error.
  if (n < 2) return {};
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  // One copy is meant to stay, hence n - 1: three files of 10 bytes give 20 reclaimable. The group
  // row must be written before its members, because their foreign key refers to it.
  VX_TRY(conn.execute(
      "INSERT INTO duplicate_groups(run_id,hash,file_size,file_count,reclaimable_size,icon_type) "
      "VALUES(?1,?2,?3,?4,?5,'file')",
      {run_id, group.hash, group.file_size, n, group.file_size * (n - 1)}));
  VX_TRY_ASSIGN(auto st, conn.prepare_cached(
                             "INSERT INTO duplicate_files(run_id,group_hash,file_id,ordinal,path,filename,extension,"
                             "size,created_at,modified_at,icon_type,state_version,file_stamp) "
                             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'file',?11,?12)"));
  for (const auto& m : group.members)
    VX_TRY(st->execute({run_id, group.hash, m.file_id, m.ordinal, m.path, m.filename, m.extension, m.size,
                        m.created_at, m.modified_at, m.state_version, m.file_stamp}));
  return tx.commit();
}

Result<DuplicateResultSummary> activate_run(std::int64_t run_id, sql::Connection& conn) {
  {
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
    // The totals are taken from the run's stored groups and saved in its row, so read_active_run
    // can return them without adding them up again.
    GroupTotals totals;
    {
      VX_TRY_ASSIGN(auto st, conn.prepare_cached(kRunGroupTotalsSql));
      VX_TRY_ASSIGN(totals, run_group_totals(*st, run_id));
    }
    // Selections belong to the outgoing result, so they are dropped with it.
    VX_TRY(conn.execute("DELETE FROM duplicate_selections"));
    // The old active run must go before the update, since the unique index permits a single active
    // row. All of this is one transaction, so readers see either the old result or the new one.
    VX_TRY(conn.execute("DELETE FROM duplicate_runs WHERE status='active'"));
    VX_TRY(conn.execute(
        "UPDATE duplicate_runs SET status='active',completed_at=?1,group_count=?2,file_count=?3,reclaimable_size=?4 "
        "WHERE id=?5 AND status='building'",
        {now_secs(), totals.group_count, totals.file_count, totals.reclaimable_size, run_id}));
    VX_TRY(bump_revisions(conn));
    VX_TRY(tx.commit());
  }
  // The summary is read after the commit, in a transaction of its own.
  return read_active_run(conn);
}

// The status condition keeps a run that has already been activated from being deleted, and the
// outcome of the delete is ignored.
void discard_building_run(sql::Connection& conn, std::int64_t run_id) {
  (void)conn.execute("DELETE FROM duplicate_runs WHERE id=?1 AND status='building'", {run_id});
}

void queue_fast_hash(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view text,
                     std::optional<std::int64_t> file_stamp) {
  queue_hash(w, HashKind::Fast, file_id, state_version, text, {}, file_stamp);
}

void queue_full_hash(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view text,
                     std::optional<std::int64_t> file_stamp) {
  queue_hash(w, HashKind::Full, file_id, state_version, text, {}, file_stamp);
}

void queue_both_hashes(DuplicateHashWriter& w, std::int64_t file_id, std::int64_t state_version, std::string_view fast,
                       std::string_view full, std::optional<std::int64_t> file_stamp) {
  queue_hash(w, HashKind::Both, file_id, state_version, fast, full, file_stamp);
}

void flush_hash_batch(DuplicateHashWriter& w) {
  if (w.queue.empty()) return;
  std::vector<PendingHash> entries;
  // Swapping empties the queue before the write, so a failed batch is not kept for another
  // attempt. The swapped-in vector has no capacity yet, which is why space is reserved again.
  entries.swap(w.queue);
  w.queue.reserve(w.flush_threshold);
  if (auto st = write_entries(w.conn, entries); !st.ok()) {
    w.error = st.error();
    return;
  }
  // Only batches that were committed are counted; an empty flush returns earlier and counts
  // nothing.
  ++w.flushes;
}

Result<std::optional<CachedHashes>> read_cached_hashes(sql::Connection& conn, std::int64_t file_id,
                                                       std::int64_t state_version) {
  // A row with another state_version is treated like no row at all. A row that is found may still
  // lack one hash, so callers must check each of the two. The file stamp is not consulted here.
  auto row = sql::connection_query_row<CachedHashes>(
      conn, "SELECT fast_hash,full_hash FROM duplicate_hash_cache WHERE file_id=?1 AND state_version=?2",
      {file_id, state_version}, [](sql::Statement& s) {
        return sql::read_row<CachedHashes, std::optional<std::string>, std::optional<std::string>>(s);
      });
  if (!row.ok()) {
    if (row.error_info().is_no_rows()) return std::optional<CachedHashes>();
    return std::move(row).take_error();
  }
  return std::optional<CachedHashes>(std::move(row).value());
}

Status for_each_cached_hash(sql::Connection& conn, const std::function<void(CachedHashRow&&)>& visit) {
  VX_TRY_ASSIGN(auto st,
                conn.prepare("SELECT file_id,state_version,fast_hash,full_hash,file_stamp FROM duplicate_hash_cache"));
  // Rows are handed over one at a time while the statement is still open, so the table is not
  // loaded as a whole. If a later step fails, the visitor has already received the earlier rows.
  for (;;) {
    VX_TRY_ASSIGN(const bool row, st.step());
    if (!row) return {};
    VX_TRY_ASSIGN(auto r, (sql::read_row<CachedHashRow, std::int64_t, std::int64_t, std::optional<std::string>,
                                         std::optional<std::string>, std::optional<std::int64_t>>(st)));
    visit(std::move(r));
  }
}

Result<std::int64_t> prune_hash_cache(sql::Connection& cache, sql::Connection& main, std::int64_t page_size) {
  // The cap bounds the number of ids bound in the IN lists below.
  page_size = std::clamp<std::int64_t>(page_size, 1, 500);
  std::int64_t cursor = 0, deleted = 0;
  for (;;) {
    VX_TRY_ASSIGN(auto page, sql::query_all<std::int64_t>(
                                 cache, "SELECT file_id FROM duplicate_hash_cache WHERE file_id>?1 ORDER BY file_id LIMIT ?2",
                                 {cursor, page_size}, [](sql::Statement& s) { return s.get_i64(0); }));
    if (page.empty()) return deleted;
    // Moving the cursor before the work guarantees progress even when nothing on the page is
    // stale. Paging by id rather than by offset also means that deleted rows do not shift the next
    // page.
    cursor = page.back();
    sql::Params ids(page.begin(), page.end());
    VX_TRY_ASSIGN(auto active, sql::query_all<std::int64_t>(
                                   main, "SELECT id FROM files WHERE status='active' AND id IN (" + db_ops::sql_placeholders(ids.size()) + ")",
                                   ids, [](sql::Statement& s) { return s.get_i64(0); }));
    // binary_search needs sorted input, and the query on main states no order. For page 3, 7, 9
    // with 3 and 9 active, only 7 is stale.
    std::sort(active.begin(), active.end());
    sql::Params stale;
    for (auto id : page)
      if (!std::binary_search(active.begin(), active.end(), id)) stale.emplace_back(id);
    // A page without stale ids takes no write lock and builds no empty IN list.
    if (stale.empty()) continue;
    // Each page commits separately, so an error on a later page leaves the earlier deletions in
    // place.
    VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(cache, sql::TxBehavior::Immediate));
    VX_TRY_ASSIGN(auto n, cache.execute("DELETE FROM duplicate_hash_cache WHERE file_id IN (" +
                                            db_ops::sql_placeholders(stale.size()) + ")",
                                        stale));
    VX_TRY(tx.commit());
    deleted += n;
  }
}

}  // namespace tessaro_lib::duplicate_cache
