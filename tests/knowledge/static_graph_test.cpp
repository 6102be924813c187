// The static relation graph, packages and chains, and the views that read them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "knowledge/package_names.h"
#include "miner/static_graph/static_graph.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace sg = tessaro_lib::miner::static_graph;

TEST(StaticGraphWords, GenericTermsRolesDatesAndEvidenceText) {
  for (const char* w : {"src", "SRC", "Src", "项目文件夹", "技术方案"}) EXPECT_TRUE(sg::is_generic_term(w)) << w;
  for (const char* w : {"source", "", "星河计划"}) EXPECT_FALSE(sg::is_generic_term(w)) << w;
  EXPECT_TRUE(sg::is_boilerplate_folder_name("Tests"));
  EXPECT_FALSE(sg::is_boilerplate_folder_name("文档"));
  EXPECT_EQ(sg::workflow_stage("需求"), 0);
  EXPECT_EQ(sg::workflow_stage("修订"), 19);
  EXPECT_EQ(sg::workflow_stage("UNKNOWN"), 999);
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(sg::format_chain_date(1'700'000'000), "23-11-15");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(sg::format_chain_date(1'700'000'000), "23-11-14");
  // Quotes, backslashes, newlines and broken UTF-8 still give one valid JSON text.
  const std::string ev = sg::filename_evidence("a\"b\\c\nd\xff.txt");
  const json parsed = json::parse(ev);
  EXPECT_EQ(parsed["source"], "filename");
  EXPECT_EQ(parsed["file_name"].get<std::string>().substr(0, 7), "a\"b\\c\nd");
  EXPECT_EQ(sg::path_evidence(""), R"({"source":"path","dir_name":""})");
}

TEST(StaticGraphMatch, LongestMatchesCountAndAFileNeedsAFolder) {
  sg::AliasIndex index;
  index.entities = {{"alpha", {7}}, {"beta", {3}}, {"al", {9}}};
  index.max_alias_chars = 5;
  auto m = sg::match_file_entities(1, "Alpha_beta notes.txt", "/w/p/Alpha_beta notes.txt", index);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entity_ids, (std::vector<std::int64_t>{3, 7, 9}));
  EXPECT_EQ(m->dir, "/w/p");
  EXPECT_FALSE(sg::match_file_entities(1, "x", "/w/x", index));
  EXPECT_FALSE(sg::match_file_entities(1, "gamma.txt", "/w/gamma.txt", index));
}

struct StaticGraph : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    exec("DELETE FROM static_relation_features; DELETE FROM knowledge_document_chain_items; "
         "DELETE FROM knowledge_document_chains; DELETE FROM knowledge_package_files; DELETE FROM knowledge_packages; "
         "DELETE FROM behavior_package_features; DELETE FROM entity_aliases; DELETE FROM entity_contexts; "
         "DELETE FROM entity_daily_stats; DELETE FROM knowledge_entities; DELETE FROM files; "
         "DELETE FROM settings WHERE key LIKE 'last_static_graph%';"
         "INSERT INTO knowledge_entities (id, canonical_name, status, ui_score, first_seen, last_seen) VALUES "
         "(3, 'Beta', 'TRUSTED', 5, 1, 1), (7, 'Alpha', 'DISCOVERED', 9, 1, 1), (8, 'Gone', 'ARCHIVED', 1, 1, 1);"
         "INSERT INTO entity_aliases (alias, display_alias, entity_id, status) VALUES "
         "('beta', 'Beta', 3, 'ACTIVE'), ('alpha', 'Alpha', 7, 'ACTIVE'), ('gone', 'Gone', 8, 'ACTIVE');");
  }
  void file(std::int64_t id, const std::string& path, std::int64_t modified, const std::string& keywords = "") {
    auto c = database::get_connection();
    const std::string name = fs::path(path).filename().string();
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                             "accessed_at, keywords) VALUES (?1, ?2, ?3, 'txt', 'h', 1, ?4, 1, ?5)",
                             {id, path, name, modified, keywords})
                    .ok());
  }
  void build() {
    auto c = database::get_connection();
    auto r = sg::build(c->get());
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

TEST_F(StaticGraph, PairsPackagesAndChainsAreBuiltOnceForUnchangedData) {
  file(1, "/w/p/Alpha_beta 合同.txt", 200);
  file(2, "/w/p/Alpha 需求.txt", 100, R"(["orion","orion"])");
  file(3, "/w/q/alpha.txt", 300);
  file(4, "/w/q/beta gone.txt", 300);
  build();
  EXPECT_EQ(text("SELECT group_concat(source_id || '-' || target_id || ':' || filename_score || '/' || path_score || "
                 "'/' || evidence_count, ',') FROM (SELECT * FROM static_relation_features ORDER BY source_id, target_id)"),
            "3-7:0.8/0.5/3");  // one name and two folders; the archived entity takes no part
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_packages"), 2);
  EXPECT_EQ(text("SELECT title || '|' || anchor_terms || '|' || file_count FROM knowledge_packages WHERE title = 'p'"),
            "p|orion|2");
  // 0.65 + 0.005 x 2 + 0.03 x 1
  EXPECT_NEAR(std::stod(text("SELECT CAST(static_confidence AS TEXT) FROM knowledge_packages WHERE title = 'p'")), 0.69,
              1e-9);
  EXPECT_EQ(text("SELECT group_concat(chain_type || ':' || role || '@' || position, ',') FROM (SELECT c.chain_type, "
                 "i.role, i.position FROM knowledge_document_chains c JOIN knowledge_document_chain_items i ON "
                 "i.chain_id = c.id JOIN knowledge_packages p ON p.id = c.package_id WHERE p.title = 'p' "
                 "ORDER BY c.id, i.position)"),
            "WORKFLOW:需求@0,WORKFLOW:合同@1,TIMELINE:70-01-01@0,TIMELINE:70-01-01@1");
  // Files of one time form no timeline.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_document_chains c JOIN knowledge_packages p ON p.id = c.package_id "
                  "WHERE p.title = 'q'"),
            0);
  const std::string run = text("SELECT value FROM settings WHERE key = 'last_static_graph_signature'");
  exec("UPDATE static_relation_features SET evidence_count = 99");
  build();  // unchanged: nothing is written
  EXPECT_EQ(count("SELECT evidence_count FROM static_relation_features"), 99);
  exec("UPDATE entity_aliases SET alias = 'ALPHA' WHERE entity_id = 7");
  build();  // letter case alone changes nothing either
  EXPECT_EQ(count("SELECT evidence_count FROM static_relation_features"), 99);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'last_static_graph_signature'"), run);
}

TEST_F(StaticGraph, TheViewsReadWhatTheBuildWrote) {
  file(1, "/w/p/Alpha_beta 合同.txt", 200);
  file(2, "/w/p/Alpha 需求.txt", 100);
  file(3, "/w/r/Alpha_x.txt", 300);
  build();
  const json archive = answer(shell->call("get_knowledge_archive", R"({"entityId":7})"));
  EXPECT_EQ(archive["entity_name"], "Alpha");
  EXPECT_EQ(archive["file_count"], 3);  // p (2 files) and the one-file package r
  ASSERT_EQ(archive["packages"].size(), 2u);
  EXPECT_EQ(archive["chains"].size(), 2u);
  EXPECT_EQ(answer(shell->call("get_knowledge_archive", R"({"entityId":3})"))["packages"].size(), 1u);
  EXPECT_NE(rejection(shell->call("get_knowledge_archive", R"({"entityId":42})")), "");

  const std::string pkg = std::to_string(archive["packages"][0]["id"].get<std::int64_t>());
  const json files = answer(shell->call("get_knowledge_package_files", R"({"packageId":)" + pkg + "}"));
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(files[0].contains("file_id") && files[0].contains("path"));

  const json rec = answer(shell->call("get_related_recommendations", R"({"entityId":7,"excludeIds":[]})"));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["id"], 3);
  EXPECT_EQ(rec[0]["relation_type"], "STATIC");
  EXPECT_DOUBLE_EQ(rec[0]["relation_score"].get<double>(), 0.8 * 3.0 + 0.5 * 2.5);
  EXPECT_EQ(json::parse(rec[0]["explanation"].get<std::string>())["file_name"], "Alpha_beta 合同.txt");
  EXPECT_EQ(answer(shell->call("get_related_recommendations", R"({"entityId":7,"excludeIds":[3]})")), json::array());
  EXPECT_NE(rejection(shell->call("get_related_recommendations", R"({"entityId":7,"excludeIds":["3) OR 1=1 --"]})")), "");
  exec("UPDATE knowledge_entities SET status = 'SUPPRESSED' WHERE id = 3");
  EXPECT_EQ(answer(shell->call("get_related_recommendations", R"({"entityId":7,"excludeIds":[]})")), json::array());

  exec("INSERT INTO tags (id, name, type, priority) VALUES (901, 'alpha', 'topic', 5), (902, 'Beta', 'topic', 9), "
       "(903, 'beta', 'type', 99); INSERT INTO file_tags (file_id, tag_id) VALUES (1, 901), (1, 902), (2, 903);");
  exec("UPDATE knowledge_entities SET status = 'TRUSTED' WHERE id = 3");
  EXPECT_EQ(answer(shell->call("get_file_primary_entity", R"({"fileId":1})")), 3);
  EXPECT_TRUE(answer(shell->call("get_file_primary_entity", R"({"fileId":2})")).is_null());
  exec("DELETE FROM file_tags WHERE tag_id IN (901, 902, 903); DELETE FROM tags WHERE id IN (901, 902, 903);");

  set_knowledge(false);
  EXPECT_EQ(answer(shell->call("get_knowledge_archive", R"({"entityId":7})"))["entity_name"], "");
  EXPECT_EQ(answer(shell->call("get_knowledge_package_files", R"({"packageId":)" + pkg + "}")), json::array());
}

// The ranking over relation rows written by hand: the related entity is on either side of a row,
// one row per related entity (the higher weight, then the later row), hidden and excluded
// entities never, at most five by weight.
TEST_F(StaticGraph, RecommendationsRankTheOtherSideOfEveryRelationRow) {
  exec("INSERT INTO knowledge_entities (id, canonical_name, status, ui_score, first_seen, last_seen) VALUES "
       "(20, 'E20', 'TRUSTED', 1, 1, 1), (21, 'E21', 'TRUSTED', 1, 1, 1), (22, 'E22', 'DISCOVERED', 1, 1, 1), "
       "(23, 'E23', 'SUPPRESSED', 1, 1, 1), (24, 'E24', 'TRUSTED', 1, 1, 1), (25, 'E25', 'TRUSTED', 1, 1, 1), "
       "(26, 'E26', 'TRUSTED', 1, 1, 1), (27, 'E27', 'TRUSTED', 1, 1, 1);"
       // (source, target, kind, filename_score, path_score, evidence, updated_at); weight = f*3 + p*2.5
       "INSERT INTO static_relation_features (source_id, target_id, relation_kind, filename_score, path_score, "
       "evidence_json, updated_at) VALUES "
       "(7, 20, 'STATIC', 1.0, 0, 'a', 1), (21, 7, 'STATIC', 0.9, 0, 'b', 1), "  // 3.0 and 2.7, either side
       "(7, 22, 'STATIC', 0.1, 0, 'low', 1), (22, 7, 'OTHER', 0.5, 0, 'high', 1), "  // one pair twice: 1.5 kept
       "(24, 7, 'STATIC', 0.2, 0, 'old', 1), (7, 24, 'OTHER', 0.2, 0, 'new', 5), "   // equal weights: the later
       "(23, 7, 'STATIC', 5.0, 0, 'x', 1), (7, 8, 'STATIC', 5.0, 0, 'x', 1), "       // suppressed, archived
       "(7, 7, 'STATIC', 9.0, 0, 'self', 1), (25, 26, 'STATIC', 9.0, 0, 'others', 1), "
       "(7, 25, 'STATIC', 0, 0.1, 'c', 1), (26, 7, 'STATIC', 0, 0.04, 'd', 1), (7, 27, 'STATIC', 0, 0.01, 'e', 1)");
  auto ranked = [&](const std::string& excluded) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& r : answer(shell->call("get_related_recommendations",
                                            R"({"entityId":7,"excludeIds":[)" + excluded + "]}")))
      out.emplace_back(r["id"].get<std::int64_t>(), r["explanation"].get<std::string>());
    return out;
  };
  using R = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(ranked(""), (R{{20, "a"}, {21, "b"}, {22, "high"}, {24, "new"}, {25, "c"}}));
  EXPECT_EQ(ranked("20,22"), (R{{21, "b"}, {24, "new"}, {25, "c"}, {26, "d"}, {27, "e"}}));
  // From the other side of the same rows.
  const json from21 = answer(shell->call("get_related_recommendations", R"({"entityId":21,"excludeIds":[]})"));
  ASSERT_EQ(from21.size(), 1u);
  EXPECT_EQ(from21[0]["id"], 7);
}

}  // namespace

namespace {

// Which packages an entity's archive lists: literal, lower-cased alias matches in member names,
// whatever the member's status, the best five by confidence, equal ones by id.
TEST_F(StaticGraph, TheArchivePicksPackagesByTheirMembersNames) {
  exec("INSERT INTO knowledge_entities (id, canonical_name, status, ui_score, first_seen, last_seen) VALUES "
       "(50, 'Zeta', 'TRUSTED', 1, 1, 1);"
       "INSERT INTO entity_aliases (alias, display_alias, entity_id, status) VALUES "
       "('Zeta_1', 'Zeta_1', 50, 'ACTIVE'), ('OMEGA', 'Omega', 50, 'ACTIVE'), ('gamma', 'gamma', 50, 'INACTIVE');");
  struct Member {
    std::int64_t package;
    double final_confidence, static_confidence;
    const char* path;
  };
  const Member members[] = {
      {1, 0, 0.5, "/x/a/zeta_1 plan.txt"},  // the alias lower-cased
      {2, 0, 0.8, "/x/b/zetaX1.txt"},       // '_' is no wildcard
      {3, 0.9, 0.1, "/x/c/Omega.txt"},      // deleted below, still a member
      {4, 0, 0.95, "/x/d/gamma.txt"},       // an inactive alias
      {5, 0, 0.5, "/x/e/omega 1.txt"},     {6, 0, 0.5, "/x/f/omega 2.txt"},
      {7, 0, 0.5, "/x/g/omega 3.txt"},     {8, 0, 0.5, "/x/h/omega 4.txt"},
  };
  std::int64_t id = 100;
  for (const auto& m : members) {
    file(id, m.path, 1);
    exec("INSERT INTO knowledge_packages (id, package_key, title, file_count, static_confidence, final_confidence, "
         "created_at, updated_at) VALUES (" +
         std::to_string(m.package) + ", 'k" + std::to_string(m.package) + "', 't" + std::to_string(m.package) +
         "', 1, " + std::to_string(m.static_confidence) + ", " + std::to_string(m.final_confidence) +
         ", 1, 1); INSERT INTO knowledge_package_files (package_id, file_id) VALUES (" +
         std::to_string(m.package) + ", " + std::to_string(id) + ");");
    ++id;
  }
  exec("UPDATE files SET status = 'deleted' WHERE path = '/x/c/Omega.txt'");
  const json archive = answer(shell->call("get_knowledge_archive", R"({"entityId":50})"));
  std::vector<std::int64_t> got;
  for (const auto& p : archive["packages"]) got.push_back(p["id"].get<std::int64_t>());
  EXPECT_EQ(got, (std::vector<std::int64_t>{3, 1, 5, 6, 7}));
  EXPECT_EQ(archive["file_count"], 5);
  EXPECT_DOUBLE_EQ(archive["packages"][0]["confidence"].get<double>(), 0.9);
}

// The archive's matching in memory against SQL's own instr(lower(name), alias) > 0, which the
// view's query used: ASCII-only lower-casing, literal '%' and '_', no match across two names,
// and UTF-8 steps (a match starting inside a character counts only at the name's first byte).
TEST_F(StaticGraph, MemberNamesMatchAsSqlInstrDoes) {
  const std::vector<std::string> names = {
      "Zeta_1 Plan.txt", "zetaX1.txt", "ÄRGER.txt", "ärger.txt", "100%.txt", "星河计划.docx", "",
      "\xe6\x98\x9f.txt", "\x98\x9f" "ab.txt", "ab", "cd", "a\xff" "b.txt", "README"};
  const std::vector<std::string> needles = {"zeta_1", "zeta%", "%", "_", "ärger", "Ärger", "ä", "星河", "河计",
                                            "\x98\x9f", "bc", "b.t", "\xff", "", "readme", "txt", "abc"};
  exec("DELETE FROM knowledge_package_files");
  std::int64_t id = 300;
  for (const auto& n : names) {
    auto c = database::get_connection();
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, "
                             "accessed_at) VALUES (?1, ?2, ?3, 'txt', 'h', 1, 1, 1)",
                             {id, "/m/" + std::to_string(id), n})
                    .ok());
    exec("INSERT INTO knowledge_package_files (package_id, file_id) VALUES (" + std::to_string(id - 290) + ", " +
         std::to_string(id) + ")");
    ++id;
  }
  auto c = database::get_connection();
  auto read = tessaro_lib::knowledge::PackageNames::read(c->get());
  ASSERT_TRUE(read.ok()) << read.error();
  for (const auto& needle : needles) {
    auto want = tessaro_lib::support::sqlite::query_all<std::int64_t>(
        c->get(),
        "SELECT DISTINCT pf.package_id FROM knowledge_package_files pf JOIN files f ON f.id = pf.file_id "
        "WHERE instr(lower(f.filename), ?1) > 0 ORDER BY 1",
        {needle}, [](tessaro_lib::support::sqlite::Statement& s) { return s.get_i64(0); });
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(read->packages_matching({needle}), *want) << needle;
  }
  EXPECT_EQ(read->packages_matching({"bc", "readme"}), (std::vector<std::int64_t>{22}));
  EXPECT_TRUE(read->packages_matching({}).empty());
}

// The archive's cache reads again exactly when the database changed, and answers as it is now.
TEST_F(StaticGraph, TheArchiveCacheFollowsEveryCommit) {
  file(1, "/w/p/Alpha_beta 合同.txt", 200);
  file(2, "/w/r/Alpha_x.txt", 300);
  build();
  auto packages = [&] { return answer(shell->call("get_knowledge_archive", R"({"entityId":7})"))["packages"].size(); };
  EXPECT_EQ(packages(), 2u);
  EXPECT_EQ(packages(), 2u);
  EXPECT_EQ(package_names->readings(), 1u);
  exec("UPDATE files SET filename = 'renamed.txt' WHERE id = 2");  // a member no longer named after Alpha
  EXPECT_EQ(packages(), 1u);
  exec("UPDATE files SET filename = 'ALPHA.txt' WHERE id = 2");
  EXPECT_EQ(packages(), 2u);
  EXPECT_EQ(package_names->readings(), 3u);
}

}  // namespace
