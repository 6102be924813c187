#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/src/tokenizer/tokenizer.h"
#include "lumbra/tests/test_util.h"
#include "lumbra/tests/writer_test_util.h"

using namespace lumbra;
using namespace lumbra::index;

namespace {
using Fields = lumbra::testing::IdBodyFields;
Fields make_schema() { return lumbra::testing::id_body_schema(/*store_body=*/false); }
StoredDoc doc(const Fields& f, const std::string& id, const std::string& body = "some words") {
  return {{f.id, OwnedValue(id)}, {f.body, OwnedValue(body)}};
}
// Threads of this process by (truncated) name.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++out[name];
  }
  return out;
}
int count(const std::map<std::string, int>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}
uint64_t num_docs(const Index& index) { return index.reader().value()->searcher()->num_docs(); }
}  // namespace

TEST(WriterLifecycleTest, BudgetAndThreadLimits) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  struct Case {
    size_t threads;
    uint64_t budget;
    const char* error;  // null: accepted
  } cases[] = {
      {1, 100'663'296, nullptr},
      {2, 30'000'000, nullptr},
      {3, 30'000'000, "The memory arena in bytes per thread needs to be at least 15000000."},
      {1, 4'293'967'294, nullptr},
      {1, 4'293'967'295, "The memory arena in bytes per thread cannot exceed 4293967295"},
      {0, 100'000'000, "At least one worker thread is required, got 0"},
  };
  for (const Case& c : cases) {
    auto w = index.writer_with_num_threads(c.threads, c.budget);
    if (!c.error) {
      ASSERT_TRUE(w.ok()) << c.threads << " " << c.budget << ": " << w.error().display();
      EXPECT_EQ((*w)->options().memory_budget_per_thread, c.budget / c.threads);
      EXPECT_EQ((*w)->options().num_worker_threads, c.threads);
      EXPECT_EQ((*w)->options().num_merge_threads, 4u);
      continue;
    }
    ASSERT_FALSE(w.ok()) << c.threads << " " << c.budget;
    EXPECT_EQ(w.error().kind(), LumbraError::Kind::InvalidArgument);
    EXPECT_NE(w.error().display().find(c.error), std::string::npos) << w.error().display();
  }
  // A refused writer frees the lock at once.
  EXPECT_TRUE(index.writer_with_num_threads(1, 20'000'000).ok());
}

TEST(WriterLifecycleTest, OpstampsFollowTheOperations) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    EXPECT_EQ(w->commit().value(), 0u);  // nothing happened yet
  }
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    EXPECT_EQ(w->add_document(doc(f, "a")).value(), 0u);
    EXPECT_EQ(w->add_document(doc(f, "b")).value(), 1u);
    EXPECT_EQ(w->delete_term(Term::from_field_text(f.id, "a")), 2u);
    // 3 goes to the segment updater when the flushed segment arrives.
    auto prepared = w->prepare_commit();
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->opstamp(), 4u);
    prepared->set_payload("first");
    EXPECT_EQ(std::move(*prepared).commit().value(), 4u);
    EXPECT_EQ(w->committed_opstamp(), 0u);
  }
  auto meta = index.load_metas().value();
  EXPECT_EQ(meta.opstamp, 4u);
  EXPECT_EQ(meta.payload, std::optional<std::string>("first"));
  EXPECT_EQ(num_docs(index), 1u);
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  EXPECT_EQ(w->committed_opstamp(), 4u);
  // A term of an unknown field builds no delete but still takes a stamp.
  EXPECT_EQ(w->delete_term(Term::from_field_text(Field(99), "x")), 4u);
  EXPECT_EQ(w->add_document(doc(f, "c")).value(), 5u);
  // Documents in flight when everything is deleted go too; later ones stay.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->add_document(doc(f, "gone" + std::to_string(i))).ok());
  const Opstamp clear = w->delete_all_documents();
  EXPECT_GT(clear, 5u);
  auto kept = w->add_document(doc(f, "kept"));
  EXPECT_GT(kept.value(), clear);
  ASSERT_TRUE(w->commit().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 1u);
  EXPECT_EQ(s->term_docs(Term::from_field_text(f.id, "kept"))->size(), 1u);
}

TEST(WriterLifecycleTest, ThreadsLiveWithTheWriterAndDropLosesOnlyUncommittedWork) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto before = thread_names();
  auto w = std::move(index.writer_with_num_threads(2, 40'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, "committed")).ok());
  ASSERT_TRUE(w->commit().ok());
  auto during = thread_names();
  EXPECT_EQ(count(during, "thrd-lumbra-ind") - count(before, "thrd-lumbra-ind"), 2);
  EXPECT_EQ(count(during, "segment_updater") - count(before, "segment_updater"), 1);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "merge_thread_" + std::to_string(i);
    EXPECT_EQ(count(during, name) - count(before, name), 1);
  }

  const std::string meta_before = lumbra::testing::read_file(dir.path() / "meta.json");
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w->add_document(doc(f, "pending" + std::to_string(i))).ok());
  w->delete_term(Term::from_field_text(f.id, "committed"));
  w.reset();  // with work still queued and buffered
  EXPECT_EQ(thread_names(), before);
  EXPECT_EQ(lumbra::testing::read_file(dir.path() / "meta.json"), meta_before);
  // The lock is free again and the committed document is intact.
  auto again = index.writer_with_num_threads(1, 20'000'000);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(num_docs(index), 1u);
  ASSERT_TRUE((*again)->garbage_collect_files().wait().ok());
  size_t segment_files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string()[0] != '.' && e.path().filename() != "meta.json") ++segment_files;
  EXPECT_EQ(segment_files, 6u);  // only the committed segment's files are left
}

TEST(WriterLifecycleTest, FailedWorkerKillsTheWriterUntilTheNextCommit) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, "one")).ok());
  ASSERT_TRUE(w->commit().ok());
  // The registry loses the field's analyzer while the worker waits: its next segment cannot start.
  tokenizer::TokenizerManager saved = index.tokenizers();
  index.tokenizers() = tokenizer::TokenizerManager();
  ASSERT_TRUE(w->add_document(doc(f, "two")).ok());
  LResult<Opstamp> refused = fail(LumbraError::internal("not yet"));
  for (int i = 0; i < 500; ++i) {
    refused = w->add_document(doc(f, "late"));
    if (!refused.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), LumbraError::Kind::ErrorInThread);
  EXPECT_NE(refused.error().display().find("An index writer was killed.. A worker thread encountered an error"),
            std::string::npos);
  index.tokenizers() = saved;
  auto c = w->commit();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().display().find("Error getting tokenizer"), std::string::npos) << c.error().display();
  // The writer works again after that commit; what the failed worker held is lost.
  ASSERT_TRUE(w->add_document(doc(f, "three")).ok());
  ASSERT_TRUE(w->commit().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 2u);
  EXPECT_TRUE(s->term_docs(Term::from_field_text(f.id, "two"))->empty());
}
