/*
 * Answers the front end's calls about behaviour events, knowledge entities and recent files,
 * mostly by running SQL and shaping the rows into JSON. A body reads its arguments from the Call,
 * takes a connection from database::get_connection when it runs queries itself, and returns an
 * Answer or the first error it meets. The knowledge bodies ask knowledge_ui_enabled first: when it
 * is off, the reading ones give an empty answer and the changing ones refuse. Suppression changes
 * also queue re-index tasks and raise a stored dictionary version, and the tokenizer's dictionary
 * is refreshed after the commit. bind_knowledge_commands must run before a command name can reach
 * its body.
 */
#include "commands/knowledge_cmds.h"

#include <map>

#include <nlohmann/json.hpp>

#include "behavior_log/behavior_log.h"
#include "commands/dispatch.h"
#include "commands/inputs.h"
#include "commands/scanner_cmds.h"
#include "config/config.h"
#include "database/database.h"
#include "knowledge/knowledge.h"
#include "knowledge/package_names.h"
#include "platform/activity.h"
#include "platform/recent_sources.h"
#include "recent/db.h"
#include "recent/recent.h"
#include "support/json.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/sqlite.h"

namespace tessaro_lib::commands::knowledge_cmds {

namespace {

namespace sql = support::sqlite;
using support::Result;
// Error text of the commands that change knowledge data while the knowledge UI is off. The reading
// commands give an empty list, a zeroed record or null instead, so a view can still be drawn.
constexpr const char* kDisabled = "KNOWLEDGE_DISABLED";

Result<Answer> null_answer() { return Answer(nullptr); }

// ---- behaviour events ----

Result<Answer> log_file_event(Call& c) {
  // Each step returns its own error, so an event reaches the log only when the probe service is
  // present and the payload reads as an EventPayload.
  VX_TRY_ASSIGN(auto probe, c.service<platform::SystemActivityProbe>());
  VX_TRY_ASSIGN(auto event, read_input<EventPayload>(c, "payload"));
  VX_TRY(behavior_log::log_file_event(std::move(event), *probe));
  return null_answer();
}

Result<Answer> log_knowledge_event(Call& c) {
  // Takes the same path as log_file_event, with the payload read as the other event record.
  VX_TRY_ASSIGN(auto probe, c.service<platform::SystemActivityProbe>());
  VX_TRY_ASSIGN(auto event, read_input<KnowledgeEventPayload>(c, "payload"));
  VX_TRY(behavior_log::log_knowledge_event(std::move(event), *probe));
  return null_answer();
}

// ---- knowledge signals ----

Answer signal_row(sql::Statement& st, Result<std::string> alias) {
  Answer a = Answer::object();
  a["id"] = st.get_i64(0).value();
  a["display_alias"] = alias.value();
  a["canonical_name"] = st.get_text(2).value();
  a["ui_score"] = st.get_double(3).value();
  a["status"] = st.get_text(4).value();
  return a;
}

// Tests the columns that signal_row unwraps. Column 1, the alias, is left out because it may be
// null, and list_signals decides what that means.
bool row_readable(sql::Statement& st) {
  return st.get_i64(0).ok() && st.get_text(2).ok() && st.get_double(3).ok() && st.get_text(4).ok();
}

// Shared by both signal lists, so each query must select id, alias, canonical name, score and
// status in this order. A row that cannot be read is passed over, and a failed step ends the list
// with the rows gathered so far.
Result<Answer> list_signals(const std::string& q, const sql::Params& params, bool suppressed) {
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto st, conn->prepare(q));
  VX_TRY(st.bind_all(params));
  Answer out = Answer::array();
  for (;;) {
    auto r = st.step();
    if (!r.ok() || !*r) break;
    if (!row_readable(st)) continue;
    // The suppressed query accepts aliases of whatever status, so a null here means the entity has
    // no alias text to show. It is then listed as "Unknown", so that the user can still find it
    // and undo the dismissal.
    Result<std::string> alias = st.is_null(1) && suppressed ? Result<std::string>(std::string("Unknown")) : st.get_text(1);
    if (!alias.ok()) continue;  // a trusted entity without an active alias is not listed
    out.push_back(signal_row(st, std::move(alias)));
  }
  return out;
}

Result<Answer> get_knowledge_signals(Call& c) {
  if (!scanner_cmds::knowledge_ui_enabled()) return Answer::array();
  const std::uint64_t limit = c.has("limit") ? c.get_uint("limit") : 30;
  // SQLite integers are signed and a negative LIMIT means no limit. Without the cap, a limit of
  // 18446744073709551615 would be cast to -1 and return the whole table; with it, the bound is
  // INT64_MAX. A limit of 0 gives an empty list.
  const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  return list_signals(
      "SELECT e.id, (SELECT a.display_alias FROM entity_aliases a WHERE a.entity_id = e.id AND a.status = 'ACTIVE' "
      "ORDER BY a.merge_confidence DESC LIMIT 1), e.canonical_name, e.ui_score, e.status "
      "FROM knowledge_entities e WHERE e.status = 'TRUSTED' ORDER BY e.ui_score DESC LIMIT ?1",
      {bound}, false);
}

Result<Answer> get_suppressed_knowledge_signals(Call&) {
  if (!scanner_cmds::knowledge_ui_enabled()) return Answer::array();
  // The alias is chosen without a test for ACTIVE, unlike in the trusted list, because a dismissal
  // sets the entity's aliases to SUPPRESSED and such a test would no longer find them.
  return list_signals(
      "SELECT e.id, (SELECT a.display_alias FROM entity_aliases a WHERE a.entity_id = e.id "
      "ORDER BY a.merge_confidence DESC LIMIT 1), e.canonical_name, e.ui_score, e.status "
      "FROM knowledge_entities e WHERE e.status = 'SUPPRESSED' ORDER BY e.ui_score DESC",
      {}, true);
}

// The text of `where` is pasted into the statement, so it must be a fixed condition and not input;
// both callers pass literals. A failed step is returned as an error, which keeps
// change_suppression from going on with half a list.
Result<std::vector<std::string>> aliases_of(sql::Connection& conn, std::int64_t id, const char* where) {
  VX_TRY_ASSIGN(auto st, conn.prepare(std::string("SELECT alias FROM entity_aliases WHERE entity_id = ?1 AND ") + where));
  VX_TRY(st.bind_all({id}));
  std::vector<std::string> out;
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    if (auto a = st.get_text(0); a.ok()) out.push_back(*a);
  }
  return out;
}

// Runs on the caller's connection, so inside change_suppression the new version is part of the
// same transaction as the status changes. A stored 7 becomes "8"; when no current version can be
// read, the count starts at 1.
support::Status raise_dict_version(sql::Connection& conn) {
  auto cur = scanner_cmds::read_current_dict_version(conn);
  const std::int64_t next = cur.ok() ? *cur + 1 : 1;
  VX_TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('current_dict_version', ?1)",
                      {std::to_string(next)}));
  return {};
}

// Dismissal and undo: one transaction for the entity, its aliases, the tasks and the version.
// It takes the write lock at once: a read first would go stale under a concurrent writer (the
// re-index pass, the miner) and the later write would fail at once instead of waiting its turn.
Result<Answer> change_suppression(Call& c, bool dismiss) {
  if (!scanner_cmds::knowledge_ui_enabled()) return support::err(kDisabled);
  const std::int64_t id = c.get_int("id");
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  sql::Connection& db = conn.get();
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(db, sql::TxBehavior::Immediate));
  std::vector<std::string> aliases;
  if (dismiss) {
    // The aliases must be collected before the updates below: once all of them are SUPPRESSED,
    // this condition would match none and no re-index task would be queued.
    VX_TRY_ASSIGN(aliases, aliases_of(db, id, "status <> 'SUPPRESSED'"));
    // The status test in the WHERE clause makes a dismissal count once. A second call changes no
    // row, so n is 0 and the penalty is not raised again; an unknown id ends the same way.
    VX_TRY_ASSIGN(auto n, db.execute("UPDATE knowledge_entities SET explicit_penalty = explicit_penalty + 100.0, "
                                     "status = 'SUPPRESSED' WHERE id = ?1 AND status <> 'SUPPRESSED'",
                                     {id}));
    if (n == 0) return support::err("Entity not found or already suppressed");
    VX_TRY(db.execute("UPDATE entity_aliases SET status = 'SUPPRESSED' WHERE entity_id = ?1", {id}));
  } else {
    // Takes back the 100 that a dismissal adds, but never goes below zero: a penalty of 130
    // returns to 30, and one of 40 becomes 0, not -60. The entity becomes TRUSTED whatever its
    // status was before the dismissal.
    VX_TRY_ASSIGN(auto n, db.execute("UPDATE knowledge_entities SET explicit_penalty = MAX(0.0, explicit_penalty - "
                                     "100.0), status = 'TRUSTED' WHERE id = ?1 AND status = 'SUPPRESSED'",
                                     {id}));
    if (n == 0) return support::err("Entity not found or not suppressed");
    VX_TRY(db.execute("UPDATE entity_aliases SET status = 'ACTIVE' WHERE entity_id = ?1 AND status = 'SUPPRESSED'",
                      {id}));
    // Here the order is reversed: the aliases are read after the update, since only then do the
    // restored ones count as ACTIVE. Aliases that were ACTIVE already are included too.
    VX_TRY_ASSIGN(aliases, aliases_of(db, id, "status = 'ACTIVE'"));
  }
  // The tasks are written through the same connection as the status changes, so they are committed
  // together with them, one task for each alias text.
  for (const auto& a : aliases)
    VX_TRY(knowledge::enqueue_reindex_task(db, id, a, std::nullopt, dismiss ? "alias_suppressed" : "alias_restored"));
  VX_TRY(raise_dict_version(db));
  VX_TRY(tx.commit());
  // Comes after the commit because the call is given no connection: only committed changes are
  // visible to readers on other connections.
  scanner::tokenizer::refresh_custom_dictionary();
  return null_answer();
}

Result<Answer> record_knowledge_engagement(Call& c) {
  if (!scanner_cmds::knowledge_ui_enabled()) return support::err(kDisabled);
  const std::int64_t id = c.get_int("id");
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // The two points on ui_score count at once in get_knowledge_signals, which sorts by that column,
  // while engagement_score keeps its own tally. An unknown id matches no row here, which is not
  // treated as an error.
  VX_TRY(conn->execute("UPDATE knowledge_entities SET engagement_score = engagement_score + 1.0, "
                       "ui_score = ui_score + 2.0, last_seen = ?2 WHERE id = ?1",
                       {id, knowledge::now_ms()}));
  // One row per entity and local calendar day: the first engagement of a day inserts 1, the next
  // raises it to 2. The ON CONFLICT clause needs a unique index or primary key on exactly
  // (entity_id, date), or SQLite rejects the statement.
  VX_TRY(conn->execute("INSERT INTO entity_daily_stats (entity_id, date, session_reinforcements) VALUES (?1, ?2, 1) "
                       "ON CONFLICT(entity_id, date) DO UPDATE SET session_reinforcements = session_reinforcements + 1",
                       {id, knowledge::local_date(knowledge::now_ms())}));
  return null_answer();
}

// ---- knowledge views ----

Result<Answer> get_knowledge_archive(Call& c) {
  // All fields get their empty values first, so that each early return below still hands over a
  // record of the full shape.
  Answer out = Answer::object();
  out["entity_name"] = "";
  out["ui_score"] = 0.0;
  out["file_count"] = 0;
  out["packages"] = Answer::array();
  out["chains"] = Answer::array();
  if (!scanner_cmds::knowledge_ui_enabled()) return out;
  const std::int64_t id = c.get_int("entityId");
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto entity, sql::connection_query_row<std::pair<std::string, double>>(
                                 conn.get(), "SELECT canonical_name, ui_score FROM knowledge_entities WHERE id = ?1", {id},
                                 [](sql::Statement& st) { return sql::read_row<std::pair<std::string, double>, std::string, double>(st); }));
  // Name and score are set before the package search, so an entity without active aliases or
  // matching packages still answers with them.
  out["entity_name"] = entity.first;
  out["ui_score"] = entity.second;
  // An alias matches literally inside a lower-cased member name ('%' and '_' are not wildcards
  // here). The names come from the package-names cache (read again only after a commit), the
  // packages of the members found are then picked; equal confidences keep the order of ids.
  VX_TRY_ASSIGN(auto needles, sql::query_all<std::string>(
                                  conn.get(), "SELECT DISTINCT lower(alias) FROM entity_aliases WHERE entity_id = ?1 "
                                              "AND status = 'ACTIVE'",
                                  {id}, [](sql::Statement& s) { return s.get_text(0); }));
  if (needles.empty()) return out;
  // Without the cache (a program without the service) a fresh reading: the same answer.
  std::shared_ptr<const knowledge::PackageNames> names;
  if (auto cache = c.service<knowledge::PackageNamesCache>(); cache.ok()) {
    VX_TRY_ASSIGN(names, (*cache)->current(conn.get()));
  } else {
    VX_TRY_ASSIGN(auto read, knowledge::PackageNames::read(conn.get()));
    names = std::make_shared<const knowledge::PackageNames>(std::move(read));
  }
  const auto matched = names->packages_matching(needles);
  if (matched.empty()) return out;
  // A final_confidence of 0 counts as not set: with final 0 and static 0.6 the package ranks at
  // 0.6.
  VX_TRY_ASSIGN(auto st, conn->prepare(
                             "SELECT p.id, p.title, p.file_count, CASE WHEN p.final_confidence <> 0 THEN "
                             "p.final_confidence ELSE p.static_confidence END AS conf, p.updated_at "
                             "FROM knowledge_packages p WHERE p.id IN (SELECT value FROM json_each(?1)) "
                             "ORDER BY conf DESC, p.id LIMIT ?2"));
  // The matched ids travel as one JSON text, such as [4,9], which json_each expands into rows. The
  // statement therefore stays the same for however many ids, and SQLite's limit on bound
  // parameters does not matter.
  VX_TRY(st.bind_all({nlohmann::json(matched).dump(), std::int64_t{5}}));
  std::int64_t total = 0;
  std::vector<std::int64_t> ids;
  for (;;) {
    VX_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    auto r = sql::read_columns<std::int64_t, std::string, std::int64_t, double, std::int64_t>(st);
    // A row that does not read is left out before the sums below, so the file total, the package
    // list and the ids used for the chains stay in step.
    if (!r.ok()) continue;
    auto& [pid, title, count, confidence, updated] = *r;
    Answer p = Answer::object();
    p["id"] = pid;
    p["title"] = title;
    p["file_count"] = count;
    p["confidence"] = confidence;
    p["date"] = knowledge::local_date(updated);
    out["packages"].push_back(std::move(p));
    // Sums the packages that are listed, at most five, and not all that matched: counts of 12 and
    // 3 give a file_count of 15. A file that belongs to two of them is counted in both.
    total += count;
    ids.push_back(pid);
  }
  out["file_count"] = total;
  if (ids.empty()) return out;
  std::string marks;
  sql::Params params;
  // Builds one marker per package, "?,?,?" for three, and binds the ids in the same order. Only
  // markers enter the SQL text, and the LIMIT above keeps them to five.
  for (auto pid : ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(pid);
  }
  // The chains lead (CROSS JOIN keeps them outside their items): without table statistics, as
  // right after the first mining, the planner otherwise walked every chain item of the library.
  VX_TRY_ASSIGN(auto cs, conn->prepare("SELECT ch.id, p.title, ch.chain_type, i.role, i.position, f.filename "
                                       "FROM knowledge_document_chains ch "
                                       "CROSS JOIN knowledge_document_chain_items i ON i.chain_id = ch.id "
                                       "JOIN knowledge_packages p ON p.id = ch.package_id "
                                       "JOIN files f ON f.id = i.file_id WHERE ch.package_id IN (" + marks + ") "
                                       "ORDER BY ch.package_id, ch.chain_type, i.position"));
  VX_TRY(cs.bind_all(params));
  // The map finds a chain's entry by id, while `order` remembers the order in which chains first
  // appeared; walking the map instead would sort them by id and lose the query's order.
  std::vector<std::int64_t> order;
  std::map<std::int64_t, Answer> chains;
  for (;;) {
    VX_TRY_ASSIGN(bool row, cs.step());
    if (!row) break;
    auto r = sql::read_columns<std::int64_t, std::string, std::string, std::string, std::int64_t, std::string>(cs);
    if (!r.ok()) continue;
    auto& [chain, title, type, role, position, name] = *r;
    // Rows of two chains with the same package and type can alternate, as the sort goes on by
    // position: 8, 9, 8, 9. Looking the chain up for each row puts every item in its own chain,
    // and the heading fields are set on the first one only.
    auto [it, fresh] = chains.try_emplace(chain, Answer::object());
    if (fresh) {
      order.push_back(chain);
      it->second["package_title"] = title;
      it->second["chain_type"] = type;
      it->second["items"] = Answer::array();
    }
    Answer item = Answer::object();
    item["file_name"] = name;
    item["role"] = role;
    item["position"] = position;
    it->second["items"].push_back(std::move(item));
  }
  // Each id is in `order` once, so no entry is moved from twice. Chains without items do not
  // appear, since the inner joins give no row for them.
  for (auto chain : order) out["chains"].push_back(std::move(chains[chain]));
  return out;
}

Result<Answer> get_knowledge_package_files(Call& c) {
  Answer out = Answer::array();
  if (!scanner_cmds::knowledge_ui_enabled()) return out;
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // At most 200 files are returned, the first by name, and the answer does not tell whether more
  // exist.
  VX_TRY_ASSIGN(auto st, conn->prepare("SELECT f.id, f.filename, f.path FROM files f JOIN knowledge_package_files pf "
                                       "ON pf.file_id = f.id WHERE pf.package_id = ?1 ORDER BY f.filename ASC LIMIT ?2"));
  VX_TRY(st.bind_all({c.get_int("packageId"), std::int64_t{200}}));
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;
    auto r = sql::read_columns<std::int64_t, std::string, std::string>(st);
    if (!r.ok()) continue;
    Answer f = Answer::object();
    f["file_id"] = std::get<0>(*r);
    f["filename"] = std::get<1>(*r);
    f["path"] = std::get<2>(*r);
    out.push_back(std::move(f));
  }
  return out;
}

Result<Answer> get_related_recommendations(Call& c) {
  Answer out = Answer::array();
  if (!scanner_cmds::knowledge_ui_enabled()) return out;
  // The decoder admits integers only, so the list text holds digits, signs and commas alone.
  std::string excluded;
  // Ids 3 and 8 become "3,8", which is pasted into the NOT IN list of both halves of the query.
  for (const auto& v : c.arg("excludeIds")) excluded += (excluded.empty() ? "" : ",") + std::to_string(v.get<std::int64_t>());
  // Keeps the NOT IN list from being empty when nothing is to be excluded.
  if (excluded.empty()) excluded = "-1";
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // Each relation row names the related entity on its other side: the rows where the entity is
  // the source come from the primary key, those where it is the target by one key probe per
  // entity (the table has no index on its target), so that no plan reads the whole graph.
  const std::string kept = "e.id <> ?1 AND e.status NOT IN ('SUPPRESSED', 'ARCHIVED') AND e.id NOT IN (" + excluded + ")";
  // The weight is filename_score * 3 + path_score * 2.5, so scores of 0.8 and 0.4 give 3.4. An
  // entity can come out of both halves, or through several relation kinds; ranking within eid
  // keeps its heaviest row, the newer one on a tie, so it takes one of the five places at most.
  // The alias falls back to the canonical name when none is ACTIVE.
  VX_TRY_ASSIGN(auto st, conn->prepare(
      "WITH cand AS (SELECT e.id AS eid, e.canonical_name AS name, r.relation_kind AS kind, r.evidence_json AS ev, "
      "r.filename_score * 3.0 + r.path_score * 2.5 AS weight, r.updated_at AS at "
      "FROM static_relation_features r JOIN knowledge_entities e ON e.id = r.target_id WHERE r.source_id = ?1 AND " +
      kept + " UNION ALL SELECT e.id, e.canonical_name, r.relation_kind, r.evidence_json, "
      "r.filename_score * 3.0 + r.path_score * 2.5, r.updated_at FROM knowledge_entities e "
      "CROSS JOIN static_relation_features r ON r.source_id = e.id AND r.target_id = ?1 WHERE " + kept + "), "
      "ranked AS (SELECT *, row_number() OVER (PARTITION BY eid ORDER BY weight DESC, at DESC) AS rn FROM cand) "
      "SELECT eid, COALESCE((SELECT a.display_alias FROM entity_aliases a WHERE a.entity_id = eid AND a.status = 'ACTIVE' "
      "ORDER BY a.merge_confidence DESC LIMIT 1), name), name, kind, ev, weight FROM ranked WHERE rn = 1 "
      "ORDER BY weight DESC LIMIT 5"));
  // The entity id stands in both halves as the numbered ?1, so one bound value fills every place.
  VX_TRY(st.bind_all({c.get_int("entityId")}));
  for (;;) {
    auto row = st.step();
    if (!row.ok() || !*row) break;
    auto r = sql::read_columns<std::int64_t, std::string, std::string, std::string, std::optional<std::string>, double>(st);
    if (!r.ok()) continue;
    auto& [eid, alias, name, kind, ev, weight] = *r;
    Answer a = Answer::object();
    a["id"] = eid;
    a["display_alias"] = alias;
    a["canonical_name"] = name;
    a["relation_type"] = kind;
    // A relation without evidence text is still listed, with a null explanation.
    a["explanation"] = ev ? Answer(*ev) : Answer(nullptr);
    a["relation_score"] = weight;
    out.push_back(std::move(a));
  }
  return out;
}

Result<Answer> get_file_primary_entity(Call& c) {
  if (!scanner_cmds::knowledge_ui_enabled()) return null_answer();
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  // Links the file to an entity through its tags: a tag name must equal an ACTIVE alias, both
  // lower-cased, and tags of type 'type' are left out. The tag with the highest priority wins,
  // then the lowest file_tags id. Suppressed entities do not qualify.
  auto id = sql::query_i64(conn.get(),
                           "SELECT e.id FROM file_tags ft JOIN tags t ON t.id = ft.tag_id AND t.type <> 'type' "
                           "JOIN entity_aliases a ON a.status = 'ACTIVE' AND lower(a.alias) = lower(t.name) "
                           "JOIN knowledge_entities e ON e.id = a.entity_id AND e.status IN ('TRUSTED', 'DISCOVERED') "
                           "WHERE ft.file_id = ?1 ORDER BY t.priority DESC, ft.id ASC LIMIT 1",
                           {c.get_int("fileId")});
  if (!id.ok()) return null_answer();  // no match, or a failed read
  return Answer(*id);
}

// ---- recent files ----

Result<Answer> get_recent_files(Call& c) {
  // Unlike the knowledge views, this list does not depend on knowledge_ui_enabled. Without a limit
  // argument, 50 is passed on.
  const std::uint64_t limit = c.has("limit") ? c.get_uint("limit") : 50;
  VX_TRY_ASSIGN(auto conn, database::get_connection());
  VX_TRY_ASSIGN(auto items, recent::db::list_recent_files(conn.get(), limit));
  Answer out = Answer::array();
  // Each item is written with the project's JSON writer and parsed back, so its keys and value
  // forms are those of its record definition and need no second mapping here.
  for (const auto& item : items) out.push_back(Answer::parse(support::json::write(item)));
  return out;
}

Result<Answer> force_scan_recent(Call& c) {
  VX_TRY_ASSIGN(auto sources, c.service<platform::RecentSources>());
  // The null answer is given only after the scan call has returned without an error; a missing
  // RecentSources service stops the command before it.
  VX_TRY(recent::cold_boot_scan(&c.app(), *sources));
  return null_answer();
}

}  // namespace

// Stops at the first binding that is refused: the ones made before it stay, and those after it are
// not made.
support::Status bind_knowledge_commands() {
  VX_TRY(commands::bind_sync("log_file_event", log_file_event));
  VX_TRY(commands::bind_sync("log_knowledge_event", log_knowledge_event));
  VX_TRY(commands::bind_sync("get_knowledge_signals", get_knowledge_signals));
  VX_TRY(commands::bind_sync("get_suppressed_knowledge_signals", get_suppressed_knowledge_signals));
  // Dismissal and undo share one body; the lambdas only fix the direction.
  VX_TRY(commands::bind_sync("record_knowledge_dismissal", [](Call& c) { return change_suppression(c, true); }));
  VX_TRY(commands::bind_sync("undo_knowledge_dismissal", [](Call& c) { return change_suppression(c, false); }));
  VX_TRY(commands::bind_sync("record_knowledge_engagement", record_knowledge_engagement));
  VX_TRY(commands::bind_sync("get_knowledge_archive", get_knowledge_archive));
  VX_TRY(commands::bind_sync("get_knowledge_package_files", get_knowledge_package_files));
  VX_TRY(commands::bind_sync("get_related_recommendations", get_related_recommendations));
  VX_TRY(commands::bind_sync("get_file_primary_entity", get_file_primary_entity));
  VX_TRY(commands::bind_async("get_recent_files", get_recent_files));
  VX_TRY(commands::bind_async("force_scan_recent", force_scan_recent));
  return {};
}

}  // namespace tessaro_lib::commands::knowledge_cmds
