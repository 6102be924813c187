/*
 * Turns new event rows into running totals. An aggregation step reads the mark stored under its
 * own key, collects the rows with higher ids, then adds them up and stores the highest id seen.
 * Totals and mark share one transaction, so a failed run leaves both as they were and the same
 * events are read again. Session and open events end in upsert_feature, which adds to one score
 * column of an ordered entity pair, while package behaviour feeds counters and then recomputes
 * confidences. apply_decay goes by elapsed time instead of ids and shrinks and prunes the pairs
 * that upsert_feature fills.
 */
#include "miner/relations/relations.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge/knowledge.h"
#include "support/sqlite.h"

namespace tessaro_lib::miner::relations {

namespace sql = support::sqlite;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Upper bound on events consumed per call; a backlog of 12,000 takes three calls (5000, 5000,
// 2000), each resuming from the mark of the one before.
constexpr std::int64_t kPackageBatch = 5000;

// Each step uses one field of its own row: SESSION the event id, OPEN and PACKAGE_BEHAVIOR the
// file event id, DECAY the time. The field order must match the SELECT in read_watermark, which
// fills the struct by position.
struct Watermark {
  std::int64_t event_id = 0;
  std::int64_t file_event_id = 0;
  std::int64_t updated_at = 0;
};

// A failed query and a missing row both give zeros, so a key that was never written starts from
// the beginning of its event table.
Watermark read_watermark(sql::Connection& conn, std::string_view key) {
  auto rows = sql::query_all<Watermark>(
      conn, "SELECT last_event_id, last_file_event_id, updated_at FROM relation_aggregation_state WHERE key = ?1",
      {std::string(key)},
      [](sql::Statement& st) { return sql::read_row<Watermark, std::int64_t, std::int64_t, std::int64_t>(st); });
  if (!rows.ok() || rows->empty()) return {};
  return (*rows)[0];
}

// The column name is pasted into the SQL, so callers must pass a literal, as those here do. The
// update touches that column and updated_at, leaving the other mark of the row unchanged. Call it
// inside the transaction that writes the totals.
support::Status write_watermark(sql::Connection& conn, std::string_view key, const char* column, std::int64_t id) {
  VX_TRY(conn.execute(std::string("INSERT INTO relation_aggregation_state (key, ") + column +
                          ", updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET " + column +
                          " = excluded." + column + ", updated_at = excluded.updated_at",
                      {std::string(key), id, knowledge::now_ms()}));
  return {};
}

// Links each searched entity to the next one searched in the same session. For new events A, A, B
// the repeated A is passed over and A to B gains 1.0.
support::Status session_phase(sql::Connection& conn) {
  const std::int64_t old_mark = read_watermark(conn, "SESSION").event_id;
  std::int64_t mark = old_mark;
  std::map<std::string, std::vector<std::int64_t>> sessions;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, entity_id, search_session_id FROM knowledge_session_events "
                                        "WHERE id > ?1 AND search_session_id IS NOT NULL "
                                        "ORDER BY search_session_id, timestamp, event_seq"));
    VX_TRY(st.bind_all({old_mark}));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      auto r = sql::read_columns<std::int64_t, std::int64_t, std::string>(st);
      if (!r.ok()) continue;
      auto& [id, entity, session] = *r;
      // Rows arrive grouped by session and not by id, so the last row read need not hold the
      // highest id and a maximum is required.
      mark = std::max(mark, id);
      sessions[session].push_back(entity);
    }
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (auto& [session, list] : sessions) {
    // Fetches the session's last entity from before the mark so that the step across two runs
    // isn't lost. If an earlier run ended on B and this one brings C, the list becomes B, C and
    // the pair B to C is scored. A session with no earlier event keeps its list as read.
    auto prev = sql::query_i64(conn,
                               "SELECT entity_id FROM knowledge_session_events WHERE search_session_id = ?1 AND id <= ?2 "
                               "ORDER BY id DESC LIMIT 1",
                               {session, old_mark});
    if (prev.ok()) list.insert(list.begin(), *prev);
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i - 1] != list[i]) (void)upsert_feature(conn, list[i - 1], list[i], "SESSION", 1.0);
  }
  VX_TRY(write_watermark(conn, "SESSION", "last_event_id", mark));
  return tx.commit();
}

// Credits an opened file to the search before it: the searched entity is linked to each entity
// whose alias equals one of the file's tags. These links score 1.5 against 1.0 for two searches in
// a row.
support::Status open_phase(sql::Connection& conn) {
  const std::int64_t old_mark = read_watermark(conn, "OPEN").file_event_id;
  std::int64_t mark = old_mark;
  struct Open {
    std::string path, session;
    std::int64_t timestamp;
  };
  std::vector<Open> events;
  {
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, file_path, search_session_id, timestamp FROM file_event_log "
                                        "WHERE id > ?1 AND search_session_id IS NOT NULL AND event_kind IN (100, 200, 201) "
                                        "ORDER BY id"));
    VX_TRY(st.bind_all({old_mark}));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      auto r = sql::read_columns<std::int64_t, std::string, std::string, std::int64_t>(st);
      if (!r.ok()) continue;
      auto& [id, path, session, ts] = *r;
      mark = std::max(mark, id);
      events.push_back(Open{path, session, ts});
    }
  }
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (const auto& e : events) {
    // Picks the latest search at or before the event's own time, with event_seq breaking ties. For
    // searches at 10 and 20 and an open at 15, the search at 10 is the source.
    auto searched = sql::query_i64(conn,
                                   "SELECT entity_id FROM knowledge_session_events WHERE search_session_id = ?1 "
                                   "AND timestamp <= ?2 ORDER BY timestamp DESC, event_seq DESC LIMIT 1",
                                   {e.session, e.timestamp});
    // An event with no search before it adds nothing, yet the mark still passes it, so it isn't
    // looked at again.
    if (!searched.ok()) continue;
    std::vector<std::string> tags;
    {
      VX_TRY_ASSIGN(auto st, conn.prepare("SELECT t.name FROM files f JOIN file_tags ft ON ft.file_id = f.id "
                                          "JOIN tags t ON t.id = ft.tag_id WHERE f.path = ?1 AND f.status = 'active'"));
      VX_TRY(st.bind_all({e.path}));
      for (;;) {
        auto row = st.step();
        if (!row.ok() || !*row) break;
        if (auto n = st.get_text(0); n.ok()) tags.push_back(*n);
      }
    }
    for (const auto& tag : tags) {
      // One entity is taken per tag even if several share the alias. SQLite's built-in LOWER folds
      // ASCII letters alone, so other scripts must match exactly.
      auto target = sql::query_i64(
          conn, "SELECT entity_id FROM entity_aliases WHERE LOWER(alias) = LOWER(?1) AND status = 'ACTIVE' LIMIT 1",
          {tag});
      if (!target.ok() || *target == *searched) continue;
      (void)upsert_feature(conn, *searched, *target, "OPEN", 1.5);
    }
  }
  VX_TRY(write_watermark(conn, "OPEN", "last_file_event_id", mark));
  return tx.commit();
}

}  // namespace

// Adds one observation to the row of (source, target). The pair is ordered, so A to B and B to A
// are separate rows. Self pairs and pairs with a suppressed or archived entity return success
// without writing, which lets callers pass pairs unchecked.
support::Status upsert_feature(sql::Connection& conn, std::int64_t source, std::int64_t target, std::string_view kind,
                               double score) {
  if (source == target) return {};
  VX_TRY_ASSIGN(auto blocked, sql::query_i64(conn,
                                             "SELECT COUNT(*) FROM knowledge_entities WHERE id IN (?1, ?2) "
                                             "AND status IN ('SUPPRESSED', 'ARCHIVED')",
                                             {source, target}));
  if (blocked > 0) return {};
  // The column comes from this fixed table, never from the caller's text.
  const char* column = "session_score";
  if (kind == "OPEN") column = "open_score";
  else if (kind == "CLICK") column = "click_score";
  else if (kind != "SESSION") score = 0.0;
  const std::string c(column);
  // On conflict the bare column names mean the stored row and excluded means the new values, so
  // scores accumulate: two SESSION calls with 1.0 leave session_score 2.0 and evidence_count 2.
  // This needs a unique key on (source_id, target_id).
  VX_TRY(conn.execute("INSERT INTO behavior_relation_features (source_id, target_id, " + c +
                          ", evidence_count, last_event_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?4) "
                          "ON CONFLICT(source_id, target_id) DO UPDATE SET " + c + " = " + c +
                          " + excluded." + c + ", evidence_count = evidence_count + 1, "
                          "last_event_at = excluded.last_event_at, updated_at = excluded.updated_at",
                      {source, target, score, knowledge::now_ms()}));
  return {};
}

// The two phases commit separately: if open_phase fails, the session scores and their mark stay
// committed and the next call repeats just the open events.
support::Status aggregate_sessions(sql::Connection& conn) {
  VX_TRY(session_phase(conn));
  return open_phase(conn);
}

// Counts file events per file and per package holding the file, then refreshes the confidences of
// the packages.
support::Status aggregate_package_behavior(sql::Connection& conn) {
  const std::int64_t old_mark = read_watermark(conn, "PACKAGE_BEHAVIOR").file_event_id;
  std::int64_t mark = old_mark;
  struct Ev {
    std::string path;
    std::int64_t kind, timestamp;
  };
  std::vector<Ev> events;
  {
    // The id order matters together with LIMIT: the batch must be the oldest unread events, or the
    // new mark would jump over rows that were never read.
    VX_TRY_ASSIGN(auto st, conn.prepare("SELECT id, file_path, event_kind, timestamp FROM file_event_log "
                                        "WHERE id > ?1 AND event_kind IN (100, 200, 201) ORDER BY id LIMIT ?2"));
    VX_TRY(st.bind_all({old_mark, kPackageBatch}));
    for (;;) {
      VX_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      auto r = sql::read_columns<std::int64_t, std::string, std::int64_t, std::int64_t>(st);
      if (!r.ok()) continue;
      auto& [id, path, kind, ts] = *r;
      mark = std::max(mark, id);
      events.push_back(Ev{path, kind, ts});
    }
  }
  if (events.empty()) return {};
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  for (const auto& e : events) {
    auto file = sql::query_i64(conn, "SELECT id FROM files WHERE path = ?1 AND status = 'active' LIMIT 1", {e.path});
    if (!file.ok()) continue;
    // Exactly one of the three is 1 for an event. The query admits 100, 200 and 201, so the last
    // case means 201.
    const std::int64_t open = e.kind == 100, preview = e.kind == 200, click = e.kind != 100 && e.kind != 200;
    VX_TRY(conn.execute("INSERT INTO behavior_file_features (file_id, open_count, preview_count, search_click_count, "
                        "last_event_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(file_id) DO UPDATE SET "
                        "open_count = open_count + excluded.open_count, preview_count = preview_count + "
                        "excluded.preview_count, search_click_count = search_click_count + excluded.search_click_count, "
                        "last_event_at = excluded.last_event_at, updated_at = excluded.updated_at",
                        {*file, open, preview, click, e.timestamp}));
    std::vector<std::int64_t> packages;
    {
      VX_TRY_ASSIGN(auto st, conn.prepare("SELECT package_id FROM knowledge_package_files WHERE file_id = ?1"));
      VX_TRY(st.bind_all({*file}));
      for (;;) {
        auto row = st.step();
        if (!row.ok() || !*row) break;
        if (auto p = st.get_i64(0); p.ok()) packages.push_back(*p);
      }
    }
    // A file in several packages counts in full for each of them.
    for (auto p : packages)
      VX_TRY(conn.execute("INSERT INTO behavior_package_features (package_id, open_count, preview_count, "
                          "search_click_count, last_event_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
                          "ON CONFLICT(package_id) DO UPDATE SET open_count = open_count + excluded.open_count, "
                          "preview_count = preview_count + excluded.preview_count, search_click_count = "
                          "search_click_count + excluded.search_click_count, last_event_at = excluded.last_event_at, "
                          "updated_at = excluded.updated_at",
                          {p, open, preview, click, e.timestamp}));
  }
  VX_TRY(write_watermark(conn, "PACKAGE_BEHAVIOR", "last_file_event_id", mark));
  // Opens weigh 1.0, previews 0.5 and clicks 0.2; the sum is divided by 10 and capped at 1. With 4
  // opens, 2 previews and 5 clicks that is (4 + 1 + 1) / 10 = 0.6, and a static confidence of 0.7
  // gives 0.7 * 0.55 + 0.6 * 0.45 = 0.655. The expression is written twice because SQLite
  // evaluates the right-hand sides of an UPDATE against the old row, so behavior_confidence would
  // still hold its previous value in the second assignment.
  VX_TRY(conn.execute(
      "UPDATE knowledge_packages SET behavior_confidence = (SELECT MIN(1.0, COALESCE((SELECT (b.open_count * 1.0 + "
      "b.preview_count * 0.5 + b.search_click_count * 0.2) / 10.0 FROM behavior_package_features b "
      "WHERE b.package_id = knowledge_packages.id), 0.0))), final_confidence = static_confidence * 0.55 + "
      "(SELECT MIN(1.0, COALESCE((SELECT (b.open_count * 1.0 + b.preview_count * 0.5 + b.search_click_count * 0.2) "
      "/ 10.0 FROM behavior_package_features b WHERE b.package_id = knowledge_packages.id), 0.0))) * 0.45"));
  return tx.commit();
}

// Decay runs at most once a day, while both pruning steps run on every call.
support::Status apply_decay(sql::Connection& conn) {
  const std::int64_t last = read_watermark(conn, "DECAY").updated_at;
  const std::int64_t now = knowledge::now_ms();
  // Without a DECAY row last is 0, so the first call decays at once. A longer gap still applies a
  // single factor of 0.98, since the missed days aren't made up.
  if (now - last > kDayMs) {
    VX_TRY(conn.execute("UPDATE behavior_relation_features SET session_score = session_score * 0.98, "
                        "open_score = open_score * 0.98, click_score = click_score * 0.98, "
                        "dwell_score = dwell_score * 0.98"));
    VX_TRY(conn.execute("INSERT INTO relation_aggregation_state (key, updated_at) VALUES ('DECAY', ?1) "
                        "ON CONFLICT(key) DO UPDATE SET updated_at = excluded.updated_at",
                        {now}));
  }
  // Runs after the decay so that pairs it has just weakened are caught. A lone score of 1.0 falls
  // below 0.1 after 114 decays without new evidence.
  VX_TRY(conn.execute("DELETE FROM behavior_relation_features WHERE session_score + open_score + click_score + "
                      "dwell_score < ?1",
                      {0.1}));
  // Keeps the 20 strongest targets per source, ranked by the sum of the four scores.
  VX_TRY(conn.execute("DELETE FROM behavior_relation_features WHERE rowid IN (SELECT rowid FROM (SELECT rowid, "
                      "row_number() OVER (PARTITION BY source_id ORDER BY session_score + open_score + click_score + "
                      "dwell_score DESC) AS rn FROM behavior_relation_features) WHERE rn > ?1)",
                      {std::int64_t{20}}));
  return {};
}

}  // namespace tessaro_lib::miner::relations
