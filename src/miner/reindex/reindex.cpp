/*
 * Works off queued dictionary changes by setting affected files back to pending, so that they are
 * indexed again. process_tasks claims a batch of tasks, finds the files of each through the
 * context's directory or a full-text search for the alias, and marks them with mark_files_pending.
 * Room left in the budget goes to other outdated files. Only files that are done and carry an
 * older dictionary version are chosen, so repeated passes do not queue the same file twice.
 */
#include "miner/reindex/reindex.h"

#include <fmt/format.h>

#include "database/database.h"
#include "db_ops/directories.h"
#include "fts_engine/related.h"
#include "knowledge/knowledge.h"
#include "miner/reindex/dictionary_reindex.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/log.h"
#include "support/sqlite.h"
#include "support/text.h"

namespace tessaro_lib::miner::reindex {

namespace sql = support::sqlite;

namespace {

constexpr const char* kTarget = "tessaro_lib::miner::reindex";

struct Task {
  std::int64_t id = 0;
  std::string alias, context_key, reason;
};

// An error ends the reading just as the last row does, and the ids read so far are returned.
std::vector<std::int64_t> read_ids(sql::Statement& st) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;
    if (auto id = st.get_i64(0); id.ok()) out.push_back(*id);
  }
  return out;
}

// The outdated files under a context's directory (the directory itself or below it). Only files
// the pipeline analyses: a task set back to pending for any other file would never be claimed.
support::Result<std::vector<std::int64_t>> files_of_context(sql::Connection& conn, const std::string& key,
                                                            std::int64_t version, bool& no_registry) {
  // A key without a registry row is not an error: the result is an empty list, and the task
  // finishes with nothing marked.
  auto dir = sql::query_text(conn, "SELECT dir_path FROM knowledge_context_registry WHERE context_key = ?1", {key});
  if (!dir.ok()) {
    if (dir.error_info().is_no_rows()) {
      no_registry = true;
      return std::vector<std::int64_t>{};
    }
    return std::move(dir).take_error();
  }
  // Trailing separators are dropped so that exactly one can be added back: "/docs/" becomes
  // "/docs" and then the prefix "/docs/", which keeps "/docs2/a.txt" out.
  std::string base = *dir;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // The separator of the stored path; the prefix matches literally (ESCAPE '!').
  const char sep = dir->find('\\') != std::string::npos && dir->find('/') == std::string::npos ? '\\' : '/';
  const std::string pattern = db_ops::like_prefix_pattern(base + sep);
  VX_TRY_ASSIGN(auto st, conn.prepare("SELECT f.id FROM files f JOIN file_fts_tasks t ON t.file_id = f.id "
                                      "WHERE f.dict_version < ?1 AND t.status = 'done' AND f.can_analyze = 1 "
                                      "AND (f.path = ?2 OR f.path LIKE ?3 ESCAPE '!') LIMIT ?4"));
  VX_TRY(st.bind_all({version, *dir, pattern, kFilesPerTask}));
  return read_ids(st);
}

// Drops pieces that are blank after trimming and lower-cases the rest, the same case that aliases
// are stored in.
std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : scanner::tokenizer::cut_precise(text)) {
    auto w = support::text::trim(piece);
    if (!w.empty()) out.push_back(support::text::to_lower(w));
  }
  return out;
}

}  // namespace

// Cuts the text into words before searching. Without an engine, or when the search fails, the
// result is empty.
std::vector<std::uint32_t> search_related(const fts_engine::FtsEngineHandle* engine, std::string_view text,
                                          std::size_t limit) {
  if (!engine) return {};
  auto r = fts_engine::search_content_words(*engine, lower_words(text), limit);
  return r.ok() ? std::move(*r) : std::vector<std::uint32_t>{};
}

// The text is searched as a single word, not cut, so it is looked up whole even where the
// segmenter would split it.
std::vector<std::uint32_t> search_exact_term(const fts_engine::FtsEngineHandle* engine, std::string_view text,
                                             std::size_t limit) {
  const std::string term = support::text::to_lower(support::text::trim(text));
  if (!engine || term.empty()) return {};
  auto r = fts_engine::search_content_words(*engine, {term}, limit);
  return r.ok() ? std::move(*r) : std::vector<std::uint32_t>{};
}

// The search knows nothing of dictionary versions, so files already indexed with the current one
// are filtered out here.
std::vector<std::int64_t> keep_outdated(sql::Connection& conn, const std::vector<std::uint32_t>& ids,
                                        std::int64_t version) {
  std::vector<std::int64_t> out;
  for (auto id : ids)
    if (needs_dictionary_reindex(conn, id, version)) out.push_back(id);
  return out;
}

// Returns the number of rows changed, which can be lower than the number of ids: a file that is no
// longer done is left alone.
support::Result<std::int64_t> mark_files_pending(sql::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::int64_t{0};
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  std::string marks;
  sql::Params params;
  // Builds one placeholder per id, "?,?,?" for three. Each takes a bound parameter, so the list
  // has to stay within SQLite's limit for them.
  for (auto id : ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  VX_TRY_ASSIGN(auto n, conn.execute("UPDATE file_fts_tasks SET status = 'pending', updated_at = strftime('%s','now') "
                                     "WHERE file_id IN (" + marks + ") AND status = 'done'",
                                     params));
  VX_TRY(tx.commit());
  return n;
}

support::Status set_task_status(sql::Connection& conn, std::int64_t task_id, std::string_view status,
                                const std::optional<std::string>& error) {
  const std::int64_t now = knowledge::now_ms();
  const sql::Value err = error ? sql::Value(*error) : sql::Value(nullptr);
  // OR IGNORE turns a uniqueness conflict into zero changed rows instead of an error; the branches
  // below settle that case.
  VX_TRY_ASSIGN(auto n, conn.execute("UPDATE OR IGNORE knowledge_reindex_tasks SET status = ?2, last_error = ?3, "
                                     "updated_at = ?4 WHERE id = ?1",
                                     {task_id, std::string(status), err, now}));
  if (n > 0) return {};
  // For a final status the row is simply removed, since it could not take that status.
  if (status != "pending") {
    (void)conn.execute("DELETE FROM knowledge_reindex_tasks WHERE id = ?1", {task_id});
    return {};
  }
  // A pending row of the same change already exists and will do the work.
  VX_TRY(conn.execute("UPDATE knowledge_reindex_tasks SET status = 'done', last_error = ?2, updated_at = ?3 WHERE id = ?1",
                      {task_id, err, now}));
  return {};
}

support::Result<std::uint64_t> process_tasks(const fts_engine::FtsEngineHandle* engine, std::uint64_t budget) {
  VX_TRY_ASSIGN(auto pooled, database::get_connection());
  sql::Connection& conn = pooled.get();
  const std::int64_t version = knowledge::read_dict_version_or_zero(conn);
  // Without a dictionary version no file can be outdated, so the tasks stay queued.
  if (version <= 0) return std::uint64_t{0};
  std::vector<Task> tasks;
  {
    // The block ends the read statement before the updates below begin.
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, alias, context_key, reason FROM knowledge_reindex_tasks "
                                        "WHERE status = 'pending' ORDER BY created_at ASC, id ASC LIMIT ?1"));
    VX_TRY(st.bind_all({static_cast<std::int64_t>(kTasksPerPass)}));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      auto r = sql::read_row<Task, std::int64_t, std::string, std::string, std::string>(st);
      if (r.ok()) tasks.push_back(std::move(*r));
    }
  }
  // All tasks are claimed before any work starts. A task whose claim changes no row is deleted,
  // but its copy in `tasks` is still worked below.
  for (const auto& t : tasks) {
    VX_TRY_ASSIGN(auto n, conn.execute("UPDATE OR IGNORE knowledge_reindex_tasks SET status = 'processing', "
                                       "attempts = attempts + 1, updated_at = ?2 WHERE id = ?1 AND status = 'pending'",
                                       {t.id, knowledge::now_ms()}));
    if (n == 0) (void)conn.execute("DELETE FROM knowledge_reindex_tasks WHERE id = ?1", {t.id});
  }
  std::uint64_t total = 0;
  for (const auto& t : tasks) {
    support::Result<std::int64_t> marked = std::int64_t{0};
    // The context key takes precedence, so a context task covers only that directory even though
    // it also names an alias. A task with neither marks nothing and ends as done.
    if (!t.context_key.empty()) {
      bool no_registry = false;
      auto files = files_of_context(conn, t.context_key, version, no_registry);
      marked = files.ok() ? mark_files_pending(conn, *files) : support::Result<std::int64_t>(std::move(files).take_error());
    } else if (!t.alias.empty()) {
      auto hits = t.reason == "alias_suppressed" ? search_exact_term(engine, t.alias, kFilesPerTask)
                                                 : search_related(engine, t.alias, kFilesPerTask);
      marked = mark_files_pending(conn, keep_outdated(conn, hits, version));
    }
    if (marked.ok()) {
      total += static_cast<std::uint64_t>(*marked);
      // A full batch suggests more files are waiting, so the task goes back to pending for a later
      // pass. The files just marked are no longer done, so the next query moves on to the rest.
      VX_TRY(set_task_status(conn, t.id, *marked == kFilesPerTask ? "pending" : "done", std::nullopt));
    } else {
      // The error is kept on the task and the pass goes on with the next one.
      VX_TRY(set_task_status(conn, t.id, "failed", marked.error()));
    }
  }
  // The budget limits only this top-up, not the tasks above. With a budget of 500 and 120 files
  // marked, up to 380 more are taken; the check also keeps the unsigned difference from wrapping.
  if (total < budget) {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT f.id FROM files f JOIN file_fts_tasks t ON t.file_id = f.id "
                                        "WHERE f.dict_version < ?1 AND t.status = 'done' AND f.can_analyze = 1 LIMIT ?2"));
    VX_TRY(st.bind_all({version, static_cast<std::int64_t>(budget - total)}));
    const auto ids = read_ids(st);
    // Ends the read on this connection before mark_files_pending opens its write transaction.
    st.reset();
    VX_TRY_ASSIGN(auto n, mark_files_pending(conn, ids));
    total += static_cast<std::uint64_t>(n);
  }
  VX_DEBUG(kTarget, "[REINDEX] pass over {} tasks set {} files pending", tasks.size(), total);
  return total;
}

}  // namespace tessaro_lib::miner::reindex
