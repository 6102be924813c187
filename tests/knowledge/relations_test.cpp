// Relation aggregation: search sessions and opened files become entity pairs, file events become
// package counters and confidence, and the pairs decay and are pruned.
#include <gtest/gtest.h>

#include "miner/relations/relations.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace rel = tessaro_lib::miner::relations;

struct Relations : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    exec("DELETE FROM behavior_relation_features; DELETE FROM behavior_file_features; "
         "DELETE FROM behavior_package_features; DELETE FROM relation_aggregation_state; "
         "DELETE FROM knowledge_session_events; DELETE FROM file_event_log; DELETE FROM file_tags; DELETE FROM tags; "
         "DELETE FROM knowledge_package_files; DELETE FROM knowledge_packages; DELETE FROM entity_aliases; "
         "DELETE FROM entity_contexts; DELETE FROM entity_daily_stats; DELETE FROM knowledge_entities; "
         "DELETE FROM files;"
         "INSERT INTO knowledge_entities (id, canonical_name, status, first_seen, last_seen) VALUES "
         "(1, 'P', 'TRUSTED', 1, 1), (2, 'Q', 'TRUSTED', 1, 1), (3, 'R', 'DISCOVERED', 1, 1), "
         "(4, 'S', 'SUPPRESSED', 1, 1);"
         "INSERT INTO entity_aliases (alias, display_alias, entity_id, status) VALUES "
         "('p', 'P', 1, 'ACTIVE'), ('qtag', 'Qtag', 2, 'ACTIVE'), ('rtag', 'Rtag', 3, 'ACTIVE');");
  }
  void search(const char* session, std::int64_t entity, std::int64_t at) {
    exec("INSERT INTO knowledge_session_events (entity_id, event_kind, timestamp, search_session_id) VALUES (" +
         std::to_string(entity) + ", 1, " + std::to_string(at) + ", '" + session + "')");
  }
  void used(const char* path, int kind, std::int64_t at, const char* session = nullptr) {
    exec("INSERT INTO file_event_log (file_path, event_kind, timestamp, search_session_id) VALUES ('" +
         std::string(path) + "', " + std::to_string(kind) + ", " + std::to_string(at) + ", " +
         (session ? "'" + std::string(session) + "'" : std::string("NULL")) + ")");
  }
  void run(support::Status (*step)(tessaro_lib::support::sqlite::Connection&)) {
    auto c = database::get_connection();
    auto r = step(c->get());
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::string pairs() {
    return text("SELECT IFNULL(group_concat(source_id || '>' || target_id || ':' || session_score || '/' || open_score || "
                "'/' || evidence_count, ' '), '') FROM (SELECT * FROM behavior_relation_features "
                "ORDER BY source_id, target_id)");
  }
};

using support::Status;

TEST_F(Relations, SearchSessionsPairNeighboursAndContinueAcrossRuns) {
  int t = 0;
  for (std::int64_t e : {1, 2, 2, 3, 1}) search("s1", e, ++t);
  search("s2", 2, ++t);  // a session of one search makes no pair
  run(rel::aggregate_sessions);
  EXPECT_EQ(pairs(), "1>2:1.0/0.0/1 2>3:1.0/0.0/1 3>1:1.0/0.0/1");
  // The next run links its first new search to the last one folded in; a suppressed entity takes
  // no part.
  search("s1", 2, ++t);
  search("s1", 4, ++t);
  run(rel::aggregate_sessions);
  EXPECT_EQ(pairs(), "1>2:2.0/0.0/2 2>3:1.0/0.0/1 3>1:1.0/0.0/1");
  run(rel::aggregate_sessions);  // nothing new: nothing counted twice
  EXPECT_EQ(pairs(), "1>2:2.0/0.0/2 2>3:1.0/0.0/1 3>1:1.0/0.0/1");
}

TEST_F(Relations, AFileUsedAfterASearchRelatesTheSearchToItsTags) {
  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) VALUES "
       "(10, '/w/a.txt', 'a.txt', 'h', 1, 1, 1);"
       "INSERT INTO tags (id, name) VALUES (1, 'QTAG'), (2, 'rtag'), (3, 'p'), (4, 'other');"
       "INSERT INTO file_tags (file_id, tag_id) VALUES (10, 1), (10, 2), (10, 3), (10, 4);");
  search("s9", 1, 100);
  used("/w/a.txt", 100, 101, "s9");
  used("/w/a.txt", 201, 102, "s9");
  used("/w/a.txt", 300, 103, "s9");   // not a use of the file
  used("/w/a.txt", 100, 104, nullptr);  // not from a search
  used("/w/a.txt", 100, 99, "s9");    // before the search
  run(rel::aggregate_sessions);
  EXPECT_EQ(pairs(), "1>2:0.0/3.0/2 1>3:0.0/3.0/2");  // the entity's own tag gives nothing
  EXPECT_EQ(count("SELECT last_file_event_id FROM relation_aggregation_state WHERE key = 'OPEN'"),
            count("SELECT MAX(id) FROM file_event_log"));
}

TEST_F(Relations, FileEventsCountPerFileAndPackageAndSetItsConfidence) {
  exec("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at) VALUES "
       "(10, '/w/a.txt', 'a.txt', 'h', 1, 1, 1);"
       "INSERT INTO knowledge_packages (id, package_key, title, static_confidence, created_at, updated_at) VALUES "
       "(9, 'k9', 'w', 0.8, 1, 1), (8, 'k8', 'v', 0.5, 1, 1);"
       "INSERT INTO knowledge_package_files (package_id, file_id) VALUES (9, 10);");
  run(rel::aggregate_package_behavior);  // no event: nothing written at all
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_aggregation_state"), 0);
  EXPECT_EQ(count("SELECT final_confidence = 0 FROM knowledge_packages WHERE id = 8"), 1);
  std::int64_t t = 0;
  for (int k = 0; k < 3; ++k) used("/w/a.txt", 100, ++t);
  for (int k = 0; k < 4; ++k) used("/w/a.txt", 200, ++t);
  for (int k = 0; k < 5; ++k) used("/w/a.txt", 201, ++t);
  used("/w/gone.txt", 100, ++t);  // no such file: skipped, the watermark still passes it
  run(rel::aggregate_package_behavior);
  EXPECT_EQ(text("SELECT open_count || '/' || preview_count || '/' || search_click_count || '@' || last_event_at FROM "
                 "behavior_file_features WHERE file_id = 10"),
            "3/4/5@12");
  EXPECT_EQ(text("SELECT open_count || '/' || preview_count || '/' || search_click_count FROM "
                 "behavior_package_features WHERE package_id = 9"),
            "3/4/5");
  // B = (3 + 4 x 0.5 + 5 x 0.2) / 10 = 0.6; final = 0.8 x 0.55 + 0.6 x 0.45; a package without
  // events keeps 0.55 of its static confidence.
  EXPECT_EQ(text("SELECT printf('%.4f %.4f', behavior_confidence, final_confidence) FROM knowledge_packages "
                 "WHERE id = 9"),
            "0.6000 0.7100");
  EXPECT_EQ(text("SELECT printf('%.4f %.4f', behavior_confidence, final_confidence) FROM knowledge_packages "
                 "WHERE id = 8"),
            "0.0000 0.2750");
  EXPECT_EQ(count("SELECT last_file_event_id FROM relation_aggregation_state WHERE key = 'PACKAGE_BEHAVIOR'"),
            count("SELECT MAX(id) FROM file_event_log"));
  for (int k = 0; k < 20; ++k) used("/w/a.txt", 100, ++t);
  run(rel::aggregate_package_behavior);
  EXPECT_EQ(text("SELECT printf('%.2f', behavior_confidence) FROM knowledge_packages WHERE id = 9"), "1.00");
}

TEST_F(Relations, DecayIsOncePerDayAndThePruneKeepsTheBestTwenty) {
  for (int target = 10; target < 35; ++target)
    exec("INSERT INTO behavior_relation_features (source_id, target_id, session_score, evidence_count, updated_at) "
         "VALUES (1, " + std::to_string(target) + ", " + std::to_string(target) + ", 1, 1)");
  exec("INSERT INTO behavior_relation_features (source_id, target_id, open_score, evidence_count, updated_at) VALUES "
       "(2, 3, 0.1, 1, 1), (2, 4, 1.0, 1, 1)");
  run(rel::apply_decay);  // no decay row yet: decayed at once
  EXPECT_EQ(count("SELECT COUNT(*) FROM behavior_relation_features WHERE source_id = 1"), 20);
  EXPECT_EQ(count("SELECT MIN(target_id) FROM behavior_relation_features WHERE source_id = 1"), 15);
  EXPECT_EQ(text("SELECT group_concat(target_id || ':' || printf('%.4f', open_score), ' ') FROM "
                 "behavior_relation_features WHERE source_id = 2"),
            "4:0.9800");  // 0.1 x 0.98 is below the floor
  run(rel::apply_decay);  // the same day: no second factor
  EXPECT_EQ(text("SELECT printf('%.4f', open_score) FROM behavior_relation_features WHERE source_id = 2"), "0.9800");
  exec("UPDATE relation_aggregation_state SET updated_at = updated_at - 10 * 86400000 WHERE key = 'DECAY'");
  run(rel::apply_decay);  // ten days later: still one factor
  EXPECT_EQ(text("SELECT printf('%.4f', open_score) FROM behavior_relation_features WHERE source_id = 2"), "0.9604");
}

}  // namespace
