// The dictionary re-index pass over queued tasks and outdated files.
#include <gtest/gtest.h>

#include "knowledge/knowledge.h"
#include "miner/miner.h"
#include "miner/reindex/reindex.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace rx = tessaro_lib::miner::reindex;
namespace kn = tessaro_lib::knowledge;

struct Reindex : KnowledgeBound {
  void SetUp() override {
    KnowledgeBound::SetUp();
    exec("DELETE FROM knowledge_reindex_tasks; DELETE FROM knowledge_context_registry; DELETE FROM file_fts_tasks; "
         "DELETE FROM files; DELETE FROM settings WHERE key = 'current_dict_version';");
  }
  // A file indexed under `version` whose full-text task is in `status`.
  void add_file(std::int64_t id, const std::string& path, std::int64_t version, const std::string& status = "done") {
    auto c = database::get_connection();
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO files (id, path, filename, file_hash, created_at, modified_at, accessed_at, "
                             "dict_version) VALUES (?1, ?2, 'f', 'h', 1, 1, 1, ?3)",
                             {id, path, version})
                    .ok());
    ASSERT_TRUE(c->get()
                    .execute("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status) VALUES (?1, 1, '', 1, ?2)",
                             {id, status})
                    .ok());
  }
  std::uint64_t pass(std::uint64_t budget) {
    auto r = rx::process_tasks(nullptr, budget);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : 0;
  }
  void enqueue(const std::optional<std::string>& alias, const std::optional<std::string>& key, const char* reason) {
    auto c = database::get_connection();
    auto r = kn::enqueue_reindex_task(c->get(), 1, alias, key, reason);
    ASSERT_TRUE(r.ok()) << r.error();
  }
};

TEST_F(Reindex, NoVersionNoPass) {
  add_file(1, "/w/a", 0);
  for (const char* v : {"", "0", "abc"}) {
    exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('current_dict_version', '") + v + "')");
    EXPECT_EQ(pass(500), 0u) << v;
  }
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks"), "done");
}

TEST_F(Reindex, AContextTaskSelectsItsFolderLiterallyAndTheTopUpTheRest) {
  exec("INSERT INTO settings (key, value) VALUES ('current_dict_version', '3')");
  add_file(1, "/w/Work_1/a.txt", 2);
  add_file(2, "/w/WorkX1/b.txt", 2);   // a '_' in the folder name is not a wildcard
  add_file(3, "/w/Work_1/c.txt", 3);   // up to date
  add_file(4, "/w/Work_1/d.txt", 1, "pending");
  add_file(5, "/w/Work_1/e.bin", 1);  // not analysed: the pipeline would never claim it again
  exec("UPDATE files SET can_analyze = 0 WHERE id = 5");
  auto c = database::get_connection();
  const std::string key = kn::context_key("/w/Work_1");
  ASSERT_TRUE(tessaro_lib::miner::upsert_context_registry(c->get(), key, "/w/Work_1/").ok());
  enqueue("Alias", key, "context_dict_changed");
  EXPECT_EQ(pass(1), 1u);  // the task's one file; the budget is spent
  EXPECT_EQ(text("SELECT group_concat(file_id || ':' || status, ',') FROM (SELECT * FROM file_fts_tasks ORDER BY file_id)"),
            "1:pending,2:done,3:done,4:pending,5:done");
  EXPECT_EQ(text("SELECT status || '|' || attempts || '|' || alias FROM knowledge_reindex_tasks"), "done|1|alias");
  EXPECT_EQ(pass(500), 1u);  // the top-up takes the other outdated file
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = 2"), "pending");
  EXPECT_EQ(text("SELECT status FROM file_fts_tasks WHERE file_id = 5"), "done");
}

TEST_F(Reindex, TasksComeFiveAtATimeAndAFullTaskIsRequeued) {
  exec("INSERT INTO settings (key, value) VALUES ('current_dict_version', '2')");
  for (int i = 0; i < 100; ++i) add_file(10 + i, "/big/f" + std::to_string(i), 1);
  const std::string key = kn::context_key("/big");
  auto c = database::get_connection();
  ASSERT_TRUE(tessaro_lib::miner::upsert_context_registry(c->get(), key, "/big").ok());
  enqueue("big", key, "context_dict_changed");
  for (int i = 0; i < 5; ++i) enqueue("w" + std::to_string(i), std::nullopt, "alias_added");  // no engine: no hits
  EXPECT_EQ(pass(100), 100u);
  EXPECT_EQ(text("SELECT status || '|' || attempts FROM knowledge_reindex_tasks WHERE alias = 'big'"), "pending|1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE status = 'done'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_reindex_tasks WHERE status = 'pending'"), 2);
  // Enqueueing a change that is still pending adds nothing; once done it can be queued again.
  auto again = kn::enqueue_reindex_task(c->get(), 1, " W0 ", std::nullopt, "alias_added");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);  // w0 is done now
  EXPECT_FALSE(*kn::enqueue_reindex_task(c->get(), 1, "w0", std::nullopt, "alias_added"));
}

}  // namespace
