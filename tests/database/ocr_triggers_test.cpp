// The triggers that keep the OCR tables in step with the full-text queue are written to skip
// work that cannot change anything; their outcome must stay that of the plain form below.
#include <random>

#include "db_fixture.h"

namespace {

namespace sql = dbtest::sql;

// The plain form: every change deletes and re-inserts the activity row and runs the whole
// registration statement.
constexpr const char* kPlainRegistration = R"SQL(
INSERT INTO ocr_work (file_id, file_version, processing_version, epoch, recognize, projection)
SELECT f.id, f.state_version, s.processing_version, k.epoch,
  CASE WHEN o.file_id IS NOT NULL AND o.file_version=f.state_version AND o.processing_version=s.processing_version
    AND o.status<>'not_started' AND o.retry_requested=0 THEN 0 ELSE 1 END,
  CASE WHEN o.file_id IS NOT NULL AND (o.file_version<>f.state_version OR o.processing_version<>s.processing_version
    OR o.search_epoch<>k.epoch) THEN 1 ELSE 0 END
FROM files f JOIN file_fts_tasks t ON t.file_id=f.id JOIN ocr_schedule s ON s.id=1 JOIN ocr_settings k ON k.id=1
LEFT JOIN ocr_documents o ON o.file_id=f.id
WHERE f.id=NEW.file_id AND f.status='active' AND t.observed_file_state_version=f.state_version
  AND (t.status IN ('done','failed') OR (t.status='pending' AND f.can_analyze=0
    AND t.metadata_visible_state_version=f.state_version))
  AND t.source<>'ocr_projection' AND o.native_state_json IS NULL
  AND lower(f.extension) IN ('png','jpg','jpeg','bmp','webp','tif','tiff','gif','pdf','docx','pptx','xlsx')
ON CONFLICT(file_id) DO UPDATE SET file_version=excluded.file_version,
  processing_version=excluded.processing_version, epoch=excluded.epoch, recognize=excluded.recognize,
  projection=excluded.projection;
)SQL";

// Builds two statements for a trigger body; id is an SQL expression such as NEW.file_id, not a
// number. The row is dropped first and comes back only while native work is unfinished. For
// example, a pending task on an active file with can_analyze=0 and both metadata columns set
// leaves no row, and neither does a failed task.
std::string plain_activity(const std::string& id) {
  return "DELETE FROM ocr_fts_activity WHERE file_id=" + id +
         "; INSERT OR IGNORE INTO ocr_fts_activity(file_id) SELECT t.file_id FROM file_fts_tasks t "
         "JOIN files f ON f.id=t.file_id WHERE t.file_id=" + id + " AND t.source<>'ocr_projection' AND "
         "(t.status IN ('processing','committing','pending_delete','processing_delete') OR (f.status='active' AND "
         "t.status='pending' AND (f.can_analyze=1 OR t.metadata_visible_at IS NULL OR "
         "t.metadata_visible_state_version IS NULL)) OR (t.status='done' AND (t.metadata_visible_at IS NULL OR "
         "t.metadata_visible_state_version IS NULL)));";
}

// Replaces eight of the triggers a start creates, under the same names, with versions that do the
// full work each time. The DROPs lack IF EXISTS, so the script fails on a database without them.
// Triggers not named here stay as they were, and the comparison says nothing about their form.
std::string plain_triggers() {
  // Reads NEW.file_id, so it fits only triggers on file_fts_tasks. With file version 2 and a
  // document of version 1 it yields recognize 1 and projection 1; without a document, 1 and 0. On
  // conflict it leaves assessed_class alone, which is why a separate trigger resets the class.
  const std::string reg = kPlainRegistration;
  // In the hand-off trigger the order counts: native_state_json is cleared before the registration
  // statement runs, because that statement skips files whose document still has it. The other way
  // round, the file would not be registered again. The file trigger passes NEW.id where the task
  // triggers pass NEW.file_id.
  return "DROP TRIGGER ocr_native_insert; DROP TRIGGER ocr_native_update; "
         "DROP TRIGGER ocr_superseded_projection_handoff; DROP TRIGGER ocr_activity_task_insert; "
         "DROP TRIGGER ocr_activity_task_update; DROP TRIGGER ocr_activity_file_update; "
         "DROP TRIGGER ocr_activity_task_delete; DROP TRIGGER ocr_class_native_settled;\n"
         "CREATE TRIGGER ocr_native_insert AFTER INSERT ON file_fts_tasks WHEN NEW.source<>'ocr_projection' BEGIN " +
         reg + " END;\n"
         "CREATE TRIGGER ocr_native_update AFTER UPDATE OF status,observed_file_state_version,"
         "metadata_visible_state_version,source ON file_fts_tasks WHEN NEW.source<>'ocr_projection' BEGIN " +
         reg + " END;\n"
         "CREATE TRIGGER ocr_superseded_projection_handoff AFTER UPDATE OF status,source ON file_fts_tasks WHEN "
         "NEW.source<>'ocr_projection' AND NEW.status NOT IN ('processing','committing') AND "
         "(OLD.source<>'ocr_projection' OR OLD.status='pending') AND EXISTS(SELECT 1 FROM ocr_documents WHERE "
         "file_id=NEW.file_id AND native_state_json IS NOT NULL) BEGIN UPDATE ocr_documents SET "
         "native_state_json=NULL, staged_epoch=NULL, staged_digest=NULL, projection_error=NULL WHERE "
         "file_id=NEW.file_id; UPDATE ocr_work SET projection=0 WHERE file_id=NEW.file_id; " +
         reg + " END;\n"
         "CREATE TRIGGER ocr_activity_task_insert AFTER INSERT ON file_fts_tasks BEGIN " +
         plain_activity("NEW.file_id") + " END;\n"
         "CREATE TRIGGER ocr_activity_task_update AFTER UPDATE OF status,source,metadata_visible_at,"
         "metadata_visible_state_version ON file_fts_tasks BEGIN " + plain_activity("NEW.file_id") + " END;\n"
         "CREATE TRIGGER ocr_activity_file_update AFTER UPDATE OF status,can_analyze ON files BEGIN " +
         plain_activity("NEW.id") + " END;\n"
         "CREATE TRIGGER ocr_activity_task_delete AFTER DELETE ON file_fts_tasks BEGIN DELETE FROM "
         "ocr_fts_activity WHERE file_id=OLD.file_id; END;\n"
         "CREATE TRIGGER ocr_class_native_settled AFTER UPDATE OF status,observed_file_state_version ON "
         "file_fts_tasks WHEN OLD.source<>'ocr_projection' AND NEW.source<>'ocr_projection' AND NEW.status IN "
         "('done','failed') BEGIN UPDATE ocr_work SET assessed_class=0 WHERE file_id=NEW.file_id; END;\n";
}

// Each instance has its own root and so its own database file, which lets two of them stand side
// by side in one test. The members depend on one another in the order they are declared.
struct TriggerDb {
  dbtest::TempRoot root;
  std::shared_ptr<tessaro_lib::database::DbPool> pool = dbtest::start(dbtest::options_for(root.path()));
  tessaro_lib::database::PooledConnection conn = std::move(pool->get()).value();
  sql::Connection& c = conn.get();
};

// Every column of the tables the triggers write, in key order.
std::string dump_ocr_state(sql::Connection& c) {
  struct Table {
    const char* name;
    // Names must be separated by exactly a comma and one space, since the loop below cuts the list
    // at that pair.
    const char* columns;
  } tables[] = {
      {"ocr_work", "file_id, file_version, processing_version, epoch, recognize, projection, assessed_class"},
      {"ocr_fts_activity", "file_id"},
      {"ocr_documents",
       "file_id, file_version, status, retry_requested, search_epoch, native_state_json, staged_epoch, staged_digest, "
       "projection_error"},
      {"ocr_schedule",
       "id, processing_version, registration_cursor, registration_complete, projection_cursor, projection_complete, "
       "revision"},
      {"file_fts_tasks",
       "file_id, status, source, observed_file_state_version, metadata_visible_at, metadata_visible_state_version"},
  };
  std::string out;
  for (const auto& t : tables) {
    std::string row, cols = t.columns;
    // Turns "file_id, status" into quote(file_id)||'|'||quote(status). quote() writes NULL as a
    // word, so one empty column does not make the whole row NULL, and it keeps the number 1 apart
    // from the text '1'. After the last column j is the length of the list, so i passes the end
    // and the loop stops.
    for (size_t i = 0, j; i < cols.size(); i = j + 2) {
      j = cols.find(", ", i);
      if (j == std::string::npos) j = cols.size();
      row += (row.empty() ? "quote(" : "||'|'||quote(") + cols.substr(i, j - i) + ")";
    }
    // Rows are sorted by their text, so id 10 comes before id 2; this is harmless, as both
    // databases are dumped by the same rule. COALESCE is needed because group_concat over an empty
    // table gives NULL.
    out += std::string(t.name) + ":\n" +
           dbtest::text(c, "SELECT COALESCE(group_concat(r, char(10)), '') FROM (SELECT " + row + " AS r FROM " + t.name +
                       " ORDER BY 1)") +
           "\n";
  }
  return out;
}

}  // namespace

// A long random run of the writes the program makes (inserts and upserts of tasks, claims,
// settlements, touches that change nothing, file deletions and version bumps, recognition
// results and projection hand-offs) on two databases, one with the plain triggers.
TEST(OcrTriggers, MatchThePlainFormOverRandomWrites) {
  TriggerDb tuned, plain;
  // Only this database gets the plain triggers; the other keeps those its start created.
  ASSERT_TRUE(plain.c.execute_batch(plain_triggers()).ok());
  const auto version = sql::query_text(tuned.c, "SELECT processing_version FROM ocr_schedule").value();
  // Chosen by id % 6, so 'txt' and 'bin' are the two that can never be registered, and 'PDF'
  // covers the lower-casing. Files 3, 6, 9 and 12 are not analysable; they are docx and png, so
  // the rule for pending tasks with visible metadata is reached.
  const char* exts[] = {"png", "PDF", "txt", "docx", "bin", "jpeg"};
  for (auto* db : {&tuned, &plain})
    for (int id = 1; id <= 12; ++id)
      ASSERT_TRUE(db->c.execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                                "accessed_at, can_analyze, state_version) VALUES (?1, '/d/f' || ?1, 'f', ?2, 'h', 0, "
                                "0, 0, ?3, 1)",
                                {id, exts[id % 6], id % 3 ? 1 : 0})
                      .ok());

  const char* statuses[] = {"pending", "processing", "committing", "done", "failed", "pending_delete",
                            "processing_delete"};
  const char* sources[] = {"initial", "scan_modified", "ocr_projection"};
  // The seed is fixed and the standard defines the engine's output. Together with the plain
  // remainder in pick, instead of a library distribution, this makes a failing step number lead to
  // the same writes on the next run.
  std::mt19937 rng(35);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int step = 0; step < 4000; ++step) {
    const int id = 1 + pick(12);
    // Versions near the file's own, so that tasks and documents match it as often as not.
    const auto current = dbtest::count(tuned.c, "SELECT state_version FROM files WHERE id=?1", {id});
    // Gives NULL in one of four cases, the version before the current one in another, and the
    // current version in the remaining two.
    auto near = [&]() -> sql::Value {
      const int k = pick(4);
      return k == 0 ? sql::Value() : sql::Value(current + (k == 1 ? -1 : 0));
    };
    std::string q;
    sql::Params p;
    // Two of the nine cases lead to the column update, so it comes up twice as often as each other
    // write.
    switch (pick(9)) {
      case 0:  // a task, new or replacing the row's values as the scan's upsert does
        q = "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, "
            "observed_file_state_version, metadata_visible_at, metadata_visible_state_version) "
            "VALUES (?1, 1, '', 0, ?2, ?3, ?4, ?5, ?6)";
        // Without the conflict clause, half of these inserts fail when the file already has a
        // task. That is intended: the failure must be the same on both sides.
        if (pick(2)) q += " ON CONFLICT(file_id) DO UPDATE SET status=excluded.status, source=excluded.source, "
                          "observed_file_state_version=excluded.observed_file_state_version, "
                          "metadata_visible_at=excluded.metadata_visible_at, "
                          "metadata_visible_state_version=excluded.metadata_visible_state_version";
        // Values in braces are evaluated from left to right, so the draws from the generator keep
        // a fixed order here.
        p = {id, statuses[pick(7)], sources[pick(3)], near(), pick(3) ? sql::Value(5) : sql::Value(), near()};
        break;
      case 1:
      case 2: {  // an update naming some of the columns the triggers listen to
        const char* cols[] = {"status", "source", "observed_file_state_version", "metadata_visible_at",
                              "metadata_visible_state_version", "dirty"};
        std::string set;
        // Each column is taken with a chance of one in three. Column k uses ?k+2 because ?1 is the
        // file id: status is ?2 and dirty is ?7.
        for (int k = 0; k < 6; ++k)
          if (pick(3) == 0) set += std::string(set.empty() ? "" : ", ") + cols[k] + "=?" + std::to_string(k + 2);
        // SET cannot be empty. Assigning status to itself fires the triggers on that column
        // without changing anything, which is just the case the tuned triggers try to skip.
        if (set.empty()) set = "status=status";
        q = "UPDATE file_fts_tasks SET " + set + " WHERE file_id=?1";
        p = {id, statuses[pick(7)], sources[pick(3)], near(), pick(3) ? sql::Value(5) : sql::Value(), near(), pick(2)};
        break;
      }
      case 3:  // the daemon's road: claim, commit, settle with visible metadata
        // All CASE expressions see the row as it was before the update, so 'committing' in the
        // metadata columns means the old status. A pending task needs three such steps to reach
        // 'done', and only the third writes visible_at 9 and copies the observed version.
        q = "UPDATE file_fts_tasks SET status=CASE status WHEN 'pending' THEN 'processing' WHEN 'processing' "
            "THEN 'committing' WHEN 'committing' THEN 'done' ELSE status END, "
            "metadata_visible_at=CASE status WHEN 'committing' THEN 9 ELSE metadata_visible_at END, "
            "metadata_visible_state_version=CASE status WHEN 'committing' THEN observed_file_state_version "
            "ELSE metadata_visible_state_version END WHERE file_id=?1";
        p = {id};
        break;
      case 4:
        // In the plain form a deleted task takes its activity row along, while its ocr_work row
        // remains. The tuned triggers have to leave the same remainder.
        q = "DELETE FROM file_fts_tasks WHERE file_id=?1";
        p = {id};
        break;
      case 5: {  // the file: deleted, revived, analysable or not, a new version, or touched
        // A deleted file keeps its row and can come back. Raising the version makes existing tasks
        // and documents outdated, and the last entry fires the file trigger with unchanged values.
        const char* sets[] = {"status='deleted'", "status='active'", "can_analyze=1-can_analyze",
                              "state_version=state_version+1", "status=status, can_analyze=can_analyze"};
        q = std::string("UPDATE files SET ") + sets[pick(5)] + " WHERE id=?1";
        p = {id};
        break;
      }
      case 6:  // a recognition result, sometimes with a hand-off in progress
        // On conflict the processing version is not overwritten, so a document keeps the one it
        // was first stored with until the end of the run.
        q = "INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, "
            "search_epoch, native_state_json) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6) ON CONFLICT(file_id) DO UPDATE SET "
            "file_version=excluded.file_version, status=excluded.status, search_epoch=excluded.search_epoch, "
            "native_state_json=excluded.native_state_json";
        // One result in four is stored under the version 'old', which makes recognition due again.
        // A search epoch of 0 equals the epoch a new database starts with, while -1 does not. The
        // '{}' holds registration back until a hand-off trigger clears it.
        p = {id, current - pick(2), pick(4) ? version : std::string("old"),
             std::vector<const char*>{"not_started", "success", "partial", "failed"}[pick(4)], pick(2) ? 0 : -1,
             pick(2) ? sql::Value() : sql::Value("{}")};
        break;
      case 7:  // the projection hand-off puts the task back with the projection source
        // From here on, the task counts neither as native work nor as a reason to register, until
        // another write changes its source.
        q = "UPDATE file_fts_tasks SET status='pending', source='ocr_projection' WHERE file_id=?1";
        p = {id};
        break;
      default:
        // Draws 0 to 3 so that the triggers also meet projection states that no other write in
        // this loop sets directly. If the file has no work row, the update succeeds and changes
        // nothing.
        q = "UPDATE ocr_work SET projection=?2 WHERE file_id=?1";
        p = {id, pick(4)};
        break;
    }
    auto a = tuned.c.execute(q, p);
    auto b = plain.c.execute(q, p);
    // A write may fail, for instance on a duplicate task, but it has to fail in both databases.
    // Otherwise the states would drift apart for a reason other than the triggers.
    ASSERT_EQ(a.ok(), b.ok()) << "step " << step << ": " << q << "\n"
                              << (a.ok() ? "" : a.error()) << (b.ok() ? "" : b.error());
    // Comparing after each write names the first step that differs. A check at the end could miss
    // a difference that later writes covered up.
    ASSERT_EQ(dump_ocr_state(tuned.c), dump_ocr_state(plain.c)) << "step " << step << ": " << q;
  }
  // The run reached the states that matter.
  EXPECT_GT(dbtest::count(tuned.c, "SELECT COUNT(*) FROM ocr_work"), 0);
  EXPECT_GT(dbtest::count(tuned.c, "SELECT COUNT(*) FROM ocr_fts_activity"), 0);
  // The revision is part of the dump, so the two databases had to agree on it at each step as
  // well; the bound only shows that the run was busy enough.
  EXPECT_GT(dbtest::count(tuned.c, "SELECT revision FROM ocr_schedule"), 100);
}

// A database whose triggers are of the plain form gets the current ones at the next start,
// in the same order, without the one-time follow-ups of a first start.
TEST(OcrTriggers, AnOlderDatabaseGetsTheCurrentFormOnce) {
  dbtest::TempRoot root;
  std::string before, names;
  {
    auto pool = dbtest::start(dbtest::options_for(root.path()));
    auto conn = std::move(pool->get()).value();
    sql::Connection& c = conn.get();
    // Puts the database into the state an upgrade would find. The names are read after this, since
    // replacing the triggers moves them to the end of the list.
    ASSERT_TRUE(c.execute_batch(plain_triggers()).ok());
    names = dbtest::text(c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY rowid)");
    ASSERT_TRUE(c.execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                          "accessed_at, can_analyze, state_version) VALUES (1, '/d/a.png', 'a.png', 'png', 'h', 0, 0, "
                          "0, 1, 1)")
                    .ok());
    // Settled at the file's version, so the plain insert trigger registers the file and creates
    // the work row that the next update marks as assessed.
    ASSERT_TRUE(c.execute("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, "
                          "observed_file_state_version, metadata_visible_at, metadata_visible_state_version) "
                          "VALUES (1, 1, '', 0, 'done', 'initial', 1, 5, 1)")
                    .ok());
    // Assessed, with a hand-off in progress: a second one-time touch would forget the class.
    ASSERT_TRUE(c.execute("UPDATE ocr_work SET assessed_class=2 WHERE file_id=1").ok());
    // With native_state_json set, a trigger that ran the hand-off again would clear it, and the
    // dump would show that.
    ASSERT_TRUE(c.execute("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, "
                          "native_empty, native_state_json) VALUES (1, 1, 'v', 'success', 0, '{}')")
                    .ok());
    before = dump_ocr_state(c);
  }
  auto pool = dbtest::start(dbtest::options_for(root.path()));
  auto conn = std::move(pool->get()).value();
  sql::Connection& c = conn.get();
  // Equal dumps mean that the swap of triggers touched no row: the class is still 2 and the
  // hand-off state is still there.
  EXPECT_EQ(dump_ocr_state(c), before);
  EXPECT_EQ(dbtest::text(c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY rowid)"),
            names);
  // The plain insert trigger contains no EXISTS, so the pattern matches only the current form.
  // Without this check, a start that left the plain triggers in place would pass the two
  // comparisons above. LIKE compares the spacing too, so reformatting the trigger's SQL can break
  // the match.
  EXPECT_EQ(dbtest::count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='ocr_native_insert' AND sql LIKE '%EXISTS(SELECT 1 "
                     "FROM files f%'"),
            1);
}
