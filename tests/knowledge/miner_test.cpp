// New-word mining over file rows, and the knowledge signal commands on what it wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "miner/engine/mine.h"
#include "miner/engine/runner.h"
#include "knowledge/knowledge.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace me = tessaro_lib::miner::engine;

// Reduces the result to the accepted words, so a test can compare the outcome in one line.
std::vector<std::string> words(const std::vector<me::CorpusRow>& rows) {
  std::vector<std::string> out;
  for (const auto& c : me::select_candidates(rows).accepted) out.push_back(c.word);
  return out;
}

TEST(MinerCandidates, AWordNeedsFrequencyCohesionAndNeighboursOnBothSides) {
  // "Nova Star" occurs in three names with a different word before and after it each time, which
  // gives it varied neighbours on both sides.
  const std::vector<me::CorpusRow> spread = {{"alpha Nova Star one.txt", "/lib/Proj/alpha Nova Star one.txt"},
                                             {"beta Nova Star two.txt", "/lib/Proj/beta Nova Star two.txt"},
                                             {"gamma Nova Star three.txt", "/lib/Proj/gamma Nova Star three.txt"}};
  // The two words are joined without the space between them, and none of the words around them is
  // accepted.
  EXPECT_EQ(words(spread), std::vector<std::string>{"NovaStar"});
  const auto mined = me::select_candidates(spread);
  ASSERT_EQ(mined.accepted.size(), 1u);
  // Frequency and documents are counted apart: 9 over 3 files, so a file can add more than one.
  EXPECT_EQ(mined.accepted[0].frequency, 9u);
  EXPECT_EQ(mined.accepted[0].docs, 3u);
  ASSERT_EQ(mined.accepted[0].contexts.size(), 1u);
  // The context is the folder that holds the files. It is stored as a key, and the registry leads
  // from that key back to the readable path.
  EXPECT_EQ(mined.accepted[0].contexts.begin()->first, tessaro_lib::knowledge::context_key("/lib/Proj"));
  EXPECT_EQ(mined.registry.at(tessaro_lib::knowledge::context_key("/lib/Proj")), "/lib/Proj");

  // No left neighbour at all: the entropy test refuses it.
  EXPECT_TRUE(words({{"Alpha Beta 1.txt", "/l/Alpha Beta 1.txt"},
                     {"Alpha Beta 2.txt", "/l/Alpha Beta 2.txt"},
                     {"Alpha Beta 3.txt", "/l/Alpha Beta 3.txt"}})
                  .empty());
  // Punctuation only and nothing at all.
  EXPECT_TRUE(words({{"!!! ???", "/l/!!! ???"}}).empty());
  EXPECT_TRUE(words({}).empty());
}

TEST(KnowledgeKeys, ContextKeysIgnoreCaseAndSeparatorStyle) {
  namespace k = tessaro_lib::knowledge;
  // Backslashes and slashes as well as upper and lower case give the same key, so one folder does
  // not become two contexts.
  EXPECT_EQ(k::context_key("D:\\Work\\Proj"), k::context_key("d:/work/PROJ"));
  // A trailing separator does change the key, so callers have to pass folders in one form.
  EXPECT_NE(k::context_key("/work/proj"), k::context_key("/work/proj/"));
  EXPECT_EQ(k::context_key("/x").size(), 64u);
}

struct Mining : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    // Removing the two settings as well makes mining start without a dictionary version or a
    // record of the last file seen.
    exec("DELETE FROM entity_daily_stats; DELETE FROM entity_contexts; DELETE FROM entity_aliases; "
         "DELETE FROM knowledge_entities; DELETE FROM knowledge_reindex_tasks; DELETE FROM files; "
         "DELETE FROM settings WHERE key IN ('current_dict_version', 'last_mined_max_id');");
    // The files get the ids 100, 101 and 102; tests below rely on 102 being the highest.
    int i = 0;
    for (const char* name : {"alpha Nova Star one.txt", "beta Nova Star two.txt", "gamma Nova Star three.txt"}) {
      auto c = database::get_connection();
      ASSERT_TRUE(c->get()
                      .execute("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) "
                               "VALUES (?1, ?2, ?3, 'h', 1, 1, 1)",
                               {std::int64_t{100 + i++}, std::string("/lib/Proj/") + name, std::string(name)})
                      .ok());
    }
  }
};

TEST_F(Mining, ANewWordIsTrustedQueuedAndRaisesTheVersion) {
  // Starting from 4 makes a single step visible: the run must end at 5, however many facts it
  // adds.
  exec("INSERT INTO settings (key, value) VALUES ('current_dict_version', '4')");
  ASSERT_TRUE(me::mine_new_words().ok());
  EXPECT_EQ(text("SELECT canonical_name || '|' || entity_scope || '|' || status || '|' || ui_score FROM knowledge_entities"),
            "NovaStar|PROJECT|TRUSTED|15.0");
  // The alias is stored in lower case and carries the new version, not the one in force when the
  // run began.
  EXPECT_EQ(text("SELECT alias || '|' || dict_version || '|' || status FROM entity_aliases"), "novastar|5|ACTIVE");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'current_dict_version'"), "5");
  // The highest file id is kept as the mark up to which files have been mined.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'last_mined_max_id'"), "102");
  // The comparison prints 1 for a task that names a context and 0 for one that does not, so the
  // new alias is queued without a folder and the dictionary change with one. The inner query sorts
  // by id to show the order of queueing.
  EXPECT_EQ(text("SELECT group_concat(reason || ':' || (context_key <> ''), ',') FROM "
                 "(SELECT * FROM knowledge_reindex_tasks ORDER BY id)"),
            "alias_added:0,context_dict_changed:1");
  EXPECT_EQ(text("SELECT dir_path FROM knowledge_context_registry WHERE context_key = '" +
                 tessaro_lib::knowledge::context_key("/lib/Proj") + "'"),
            "/lib/Proj");

  // A second run over the same files changes no dictionary fact.
  ASSERT_TRUE(me::mine_new_words().ok());
  // Mining the same files again finds the word already known, so neither the version nor the queue
  // may grow; otherwise repeated runs would keep asking for reindexing.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'current_dict_version'"), "5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_reindex_tasks"), 2);
}

TEST_F(Mining, ADismissedWordStaysDismissedWhileItsScoresRefresh) {
  // The entity and its alias are set up as dismissed, with a score of 0 and last_seen at 1, so a
  // refresh of either value can be seen.
  exec("INSERT INTO knowledge_entities (id, canonical_name, status, ui_score, engagement_score, first_seen, last_seen) "
       "VALUES (7, 'NovaStar', 'SUPPRESSED', 0, 1.0, 1, 1); "
       "INSERT INTO entity_aliases (alias, display_alias, entity_id, status, dict_version) "
       "VALUES ('novastar', 'NovaStar', 7, 'SUPPRESSED', 2); "
       "INSERT INTO settings (key, value) VALUES ('current_dict_version', '2')");
  ASSERT_TRUE(me::mine_new_words().ok());
  // The score rises from 0 to 25.0 and last_seen moves on, while the status stays as the user left
  // it.
  EXPECT_EQ(text("SELECT status || '|' || ui_score || '|' || (last_seen > 1) FROM knowledge_entities"),
            "SUPPRESSED|25.0|1");
  // The alias keeps version 2: a refreshed score is not a dictionary change, so there is no task
  // and no new version below.
  EXPECT_EQ(text("SELECT status || '|' || dict_version FROM entity_aliases"), "SUPPRESSED|2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_reindex_tasks"), 0);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'current_dict_version'"), "2");
}

TEST_F(Mining, ALockedDatabaseLeavesEverythingAsItWas) {
  auto holder = database::get_connection();
  ASSERT_TRUE(holder.ok());
  // This connection holds the write lock for the whole run, so the miner can read but not write.
  auto tx = tessaro_lib::support::sqlite::Transaction::begin(holder->get(),
                                                             tessaro_lib::support::sqlite::TxBehavior::Immediate);
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(me::mine_new_words().ok());
  // The lock is given up before the counts, which then show what the failed run itself left
  // behind.
  tx->rollback();
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_entities"), 0);
  // The mark must not move on failure, or the next run would take these files as already mined.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'last_mined_max_id'"), 0);
}

TEST_F(Mining, SignalsAreDismissedRestoredAndReinforced) {
  ASSERT_TRUE(me::mine_new_words().ok());
  const auto raw = shell->call("get_knowledge_signals", "{}");
  const json listed = answer(raw);
  ASSERT_EQ(listed.size(), 1u);
  // The raw text is compared because the parsed value sorts its keys and would hide a change in
  // field order.
  EXPECT_EQ(raw.json, R"([{"id":)" + std::to_string(listed[0]["id"].get<std::int64_t>()) +
                          R"(,"display_alias":"NovaStar","canonical_name":"NovaStar","ui_score":15.0,"status":"TRUSTED"}])");
  // A limit of 0 is valid and gives an empty list, whereas a negative one is refused.
  EXPECT_EQ(answer(shell->call("get_knowledge_signals", R"({"limit":0})")), json::array());
  EXPECT_NE(rejection(shell->call("get_knowledge_signals", R"({"limit":-1})")), "");
  const std::string id = R"({"id":)" + std::to_string(listed[0]["id"].get<std::int64_t>()) + "}";
  // Kept as text and raised by one after the dismissal, so the check does not depend on which
  // version mining ended at.
  const std::string before = text("SELECT value FROM settings WHERE key = 'current_dict_version'");

  EXPECT_TRUE(answer(shell->call("record_knowledge_dismissal", id)).is_null());
  // A second dismissal is refused and changes nothing, so the version and the task count below
  // reflect the first one alone.
  EXPECT_EQ(rejection(shell->call("record_knowledge_dismissal", id)), "Entity not found or already suppressed");
  EXPECT_EQ(answer(shell->call("get_knowledge_signals", "{}")), json::array());
  EXPECT_EQ(answer(shell->call("get_suppressed_knowledge_signals", "{}"))[0]["status"], "SUPPRESSED");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'current_dict_version'"), std::to_string(std::stoi(before) + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE reason = 'alias_suppressed'"), 1);
  EXPECT_EQ(text("SELECT CAST(explicit_penalty AS TEXT) FROM knowledge_entities"), "100.0");

  // The undo restores the trusted status, clears the penalty of 100 and makes the alias active
  // again. Repeating it is refused just as a repeated dismissal is.
  EXPECT_TRUE(answer(shell->call("undo_knowledge_dismissal", id)).is_null());
  EXPECT_EQ(rejection(shell->call("undo_knowledge_dismissal", id)), "Entity not found or not suppressed");
  EXPECT_EQ(text("SELECT status || '|' || explicit_penalty FROM knowledge_entities"), "TRUSTED|0.0");
  EXPECT_EQ(text("SELECT status FROM entity_aliases"), "ACTIVE");

  EXPECT_TRUE(answer(shell->call("record_knowledge_engagement", id)).is_null());
  EXPECT_TRUE(answer(shell->call("record_knowledge_engagement", id)).is_null());
  // Each engagement adds 2 to the score and 1 to the engagement: 15 + 2 * 2 = 19 and 0 + 2 * 1 =
  // 2.
  EXPECT_EQ(text("SELECT ui_score || '|' || engagement_score FROM knowledge_entities"), "19.0|2.0");
  // Both engagements are added up in one daily row instead of getting a row each.
  EXPECT_EQ(count("SELECT session_reinforcements FROM entity_daily_stats"), 2);
  EXPECT_NE(rejection(shell->call("record_knowledge_engagement", R"({"id":999})")), "");  // no such entity

  set_knowledge(false);
  // With knowledge off, the lists answer empty, while a command that would write is refused with a
  // code.
  EXPECT_EQ(answer(shell->call("get_knowledge_signals", "{}")), json::array());
  EXPECT_EQ(answer(shell->call("get_suppressed_knowledge_signals", "{}")), json::array());
  EXPECT_EQ(rejection(shell->call("record_knowledge_engagement", id)), "KNOWLEDGE_DISABLED");
}

// A dismissal or its undo while another connection writes waits for it, rather than failing with
// "database is locked" once its first read has become stale.
TEST_F(Mining, ADismissalWaitsForAnotherWriter) {
  ASSERT_TRUE(me::mine_new_words().ok());
  const std::string id = "{\"id\":" + std::to_string(count("SELECT id FROM knowledge_entities")) + "}";
  // The order matters: the undo needs the entity that the first round has dismissed.
  for (const char* command : {"record_knowledge_dismissal", "undo_knowledge_dismissal"}) {
    auto holder = database::get_connection();
    ASSERT_TRUE(holder.ok());
    auto tx = tessaro_lib::support::sqlite::Transaction::begin(holder->get(),
                                                               tessaro_lib::support::sqlite::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    // The holder has to change something, since a commit without a write would leave no earlier
    // read stale. Using the command as the value makes the second round a change too.
    ASSERT_TRUE(holder->get().execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('test.writer', ?1)",
                                      {std::string(command)}).ok());
    // The commit comes from another thread because this one is blocked in the call below until the
    // lock is free.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(tx->commit().ok());
    });
    const auto r = shell->call(command, id);
    // The thread uses tx by reference, so it has to end before the round does. The answer is
    // checked after the join, so a failure cannot leave the thread running.
    writer.join();
    EXPECT_TRUE(answer(r).is_null()) << command << ": " << r.json;
  }
  EXPECT_EQ(text("SELECT status FROM knowledge_entities"), "TRUSTED");
  // The database is shared with later tests, so the marker row is taken out again.
  exec("DELETE FROM settings WHERE key = 'test.writer'");
}

TEST_F(Mining, TheRunnerMinesOnlyPastTheThreshold) {
  // A stored mark that is not a number counts as 0 instead of stopping the run.
  exec("INSERT INTO settings (key, value) VALUES ('last_mined_max_id', '+abc')");
  exec("UPDATE files SET id = id + 2000 WHERE id = 102");  // highest id 2102, 2102 - 0 > 2000
  ASSERT_TRUE(me::run_incremental().ok());
  // The new mark shows that the run took place and replaced the unreadable value.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'last_mined_max_id'"), "2102");
  // With the entities gone, a run would bring the word back, so an empty table afterwards proves
  // that none took place.
  exec("DELETE FROM knowledge_entities; DELETE FROM entity_aliases;");
  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) "
       "VALUES (4102, '/lib/x', 'x', 'h', 1, 1, 1)");  // exactly 2000 more
  // 4102 - 2102 = 2000 is the threshold itself, and the difference has to be greater than that.
  ASSERT_TRUE(me::run_incremental().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_entities"), 0);
}

}  // namespace
