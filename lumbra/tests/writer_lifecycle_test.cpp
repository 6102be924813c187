#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/src/tokenizer/tokenizer.h"
#include "lumbra/tests/reader_test_util.h"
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
// Only the writer's own threads: other tests' readers and watchers may still be winding down.
std::map<std::string, int> writer_threads() {
  std::map<std::string, int> out;
  for (auto& [name, n] : thread_names())
    for (const char* prefix : {"thrd-lumbra-ind", "segment_updater", "merge_thread_", "docstore-compre"})
      if (name.rfind(prefix, 0) == 0) out[name] += n;
  return out;
}
// Threads name themselves once running, so give a fresh one a moment to do so.
std::map<std::string, int> writer_threads_when(const std::function<bool(const std::map<std::string, int>&)>& done) {
  auto m = writer_threads();
  for (int i = 0; i < 200 && !done(m); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m = writer_threads();
  }
  return m;
}
// The ids of the running indexing threads.
std::set<std::string> indexing_thread_ids() {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "thrd-lumbra-ind") out.insert(e.path().filename().string());
  }
  return out;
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
    // The commit's stamp comes next; 4 goes to the segment updater when the flushed segment arrives.
    auto prepared = w->prepare_commit();
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->opstamp(), 3u);
    prepared->set_payload("first");
    EXPECT_EQ(std::move(*prepared).commit().value(), 3u);
    EXPECT_EQ(w->committed_opstamp(), 0u);
  }
  auto meta = index.load_metas().value();
  EXPECT_EQ(meta.opstamp, 3u);
  EXPECT_EQ(meta.payload, std::optional<std::string>("first"));
  EXPECT_EQ(num_docs(index), 1u);
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  EXPECT_EQ(w->committed_opstamp(), 3u);
  // A term of an unknown field builds no delete but still takes a stamp.
  EXPECT_EQ(w->delete_term(Term::from_field_text(Field(99), "x")), 3u);
  EXPECT_EQ(w->add_document(doc(f, "c")).value(), 4u);
  // Documents in flight when everything is deleted go too; later ones stay.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->add_document(doc(f, "gone" + std::to_string(i))).ok());
  const Opstamp clear = w->delete_all_documents();
  EXPECT_GT(clear, 4u);
  auto kept = w->add_document(doc(f, "kept"));
  EXPECT_GT(kept.value(), clear);
  ASSERT_TRUE(w->commit().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 1u);
  EXPECT_EQ(s->term_docs(Term::from_field_text(f.id, "kept"))->size(), 1u);
}

// A thread beyond the first starts a segment only behind a backlog: a commit of a few documents
// leaves one segment however many threads the writer has, a heavy one spreads over several.
TEST(WriterLifecycleTest, ExtraThreadsJoinOnlyBehindABacklog) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto w = std::move(index.writer_with_num_threads(3, 45'000'000).value());
  auto segments = [&] { return index.reader().value()->searcher()->segment_readers().size(); };
  // A commit of a thousand small documents is one segment, however fast they queue up.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->add_document(doc(f, "light" + std::to_string(round * 1000 + i))).ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(segments(), size_t(round + 1));
  }
  std::string body;
  for (int i = 0; i < 400; ++i) body += "word" + std::to_string(i % 97) + " ";
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w->add_document(doc(f, "heavy" + std::to_string(i), body)).ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_GE(segments(), 5u);
  EXPECT_EQ(num_docs(index), 6000u);
}

TEST(WriterLifecycleTest, ThreadsLiveWithTheWriterAndDropLosesOnlyUncommittedWork) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto before = writer_threads();
  auto w = std::move(index.writer_with_num_threads(2, 40'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, "committed")).ok());
  ASSERT_TRUE(w->commit().ok());
  auto during = writer_threads_when([&](const std::map<std::string, int>& m) {
    return count(m, "thrd-lumbra-ind") - count(before, "thrd-lumbra-ind") == 2 &&
           count(m, "merge_thread_3") - count(before, "merge_thread_3") == 1;
  });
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
  EXPECT_EQ(writer_threads(), before);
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

// Commits do not start threads: the same indexing threads take every commit's documents, also
// after one of them failed.
TEST(WriterLifecycleTest, IndexingThreadsServeEveryCommit) {
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  const std::set<std::string> others = indexing_thread_ids();
  auto w = std::move(index.writer_with_num_threads(3, 45'000'000).value());
  auto mine = [&] {
    std::set<std::string> ids = indexing_thread_ids();
    for (const std::string& id : others) ids.erase(id);
    return ids;
  };
  // Threads name themselves once running.
  std::set<std::string> first = mine();
  for (int i = 0; i < 200 && first.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = mine();
  }
  EXPECT_EQ(first.size(), 3u);
  const tokenizer::TokenizerManager saved = index.tokenizers();
  for (int round = 0; round < 4; ++round) {
    if (round == 2) index.tokenizers() = tokenizer::TokenizerManager();  // this round's segment fails
    for (int i = 0; i < 50; ++i) {
      auto added = w->add_document(doc(f, "r" + std::to_string(round * 50 + i)));
      if (round != 2) {
        ASSERT_TRUE(added.ok());
      }
    }
    if (round == 2) {
      ASSERT_FALSE(w->commit().ok());
      index.tokenizers() = saved;
    } else {
      ASSERT_TRUE(w->commit().ok());
    }
    // A thread an indexing thread starts (the file syncs' pool, a segment's compressor) bears
    // its name until it names itself.
    std::set<std::string> now = mine();
    for (int i = 0; i < 500 && now != first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = mine();
    }
    EXPECT_EQ(now, first) << "round " << round;
  }
  EXPECT_EQ(num_docs(index), 150u);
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

namespace {
// The simple tokenizer, counting the texts that hold "flushmarker": a test learns that an
// indexing thread has reached that document.
struct Sightings {
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  bool wait_for_one() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen > 0; });
  }
};
class SightingTokenizer : public tokenizer::Tokenizer {
 public:
  explicit SightingTokenizer(std::shared_ptr<Sightings> s) : s_(std::move(s)), inner_(tokenizer::simple_tokenizer()) {}
  std::unique_ptr<Tokenizer> clone_chain() const override { return std::make_unique<SightingTokenizer>(s_); }
  tokenizer::TokenStream& token_stream(std::string_view text) override {
    if (text.find("flushmarker") != std::string_view::npos) {
      std::lock_guard lk(s_->mu);
      ++s_->seen;
      s_->cv.notify_all();
    }
    return inner_->token_stream(text);
  }

 private:
  std::shared_ptr<Sightings> s_;
  std::unique_ptr<Tokenizer> inner_;
};
size_t hits(const Searcher& s, const Fields& f, const std::string& id) {
  return s.term_docs(Term::from_field_text(f.id, id)).value().size();
}
// About 30 KB of words no other document has.
std::string unique_words(int n) {
  std::string out;
  for (int j = 0; j < 3000; ++j) out += "u" + std::to_string(n) + "x" + std::to_string(j) + " ";
  return out;
}
}  // namespace

TEST(WriterLifecycleTest, PreparedCommitTakesOnlyWhatCameBeforeItsStamp) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions raw = TextOptions::keyword();
  raw.stored = true;
  Fields f;
  f.id = b.add_text_field("id", raw);
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "sighting"};
  f.body = b.add_text_field("body", body);
  f.schema = std::move(b).build();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  auto sightings = std::make_shared<Sightings>();
  index.tokenizers().register_analyzer("sighting", tokenizer::TextAnalyzer(std::make_unique<SightingTokenizer>(sightings)));
  auto w = std::move(index.writer_with_num_threads(1, 15'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, "a")).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->add_document(doc(f, "b1")).ok());
  ASSERT_TRUE(w->add_document(doc(f, "b2")).ok());

  lumbra::testing::LogCapture logs("lumbra::indexer::index_writer");
  auto prepared = w->prepare_commit();
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  // After the stamp: a document, deletes of a committed and of a prepared document, and enough
  // text for the fresh indexing thread to flush a segment before the commit is applied.
  ASSERT_TRUE(w->add_document(doc(f, "c")).ok());
  w->delete_term(Term::from_field_text(f.id, "a"));
  w->delete_term(Term::from_field_text(f.id, "b1"));
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(w->add_document(doc(f, "flood" + std::to_string(i), unique_words(i))).ok());
  ASSERT_TRUE(w->add_document(doc(f, "m", "flushmarker")).ok());
  // The thread takes the marker only once its flushed segment is registered.
  ASSERT_TRUE(sightings->wait_for_one());
  ASSERT_TRUE(logs.any_starting_with(log::Level::Info, "Buffer limit reached, flushing segment"));

  ASSERT_TRUE(std::move(*prepared).commit().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 3u);
  EXPECT_EQ(hits(*s, f, "a"), 1u);  // deletes after the stamp are not applied early
  EXPECT_EQ(hits(*s, f, "b1"), 1u);
  EXPECT_EQ(hits(*s, f, "c"), 0u);
  EXPECT_EQ(hits(*s, f, "flood0"), 0u);

  // The next commit has everything after the stamp, the deletes included.
  ASSERT_TRUE(w->commit().ok());
  s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), 3u + kFlood);
  EXPECT_EQ(hits(*s, f, "a"), 0u);
  EXPECT_EQ(hits(*s, f, "b1"), 0u);
  for (const char* id : {"b2", "c", "flood0", "m"}) EXPECT_EQ(hits(*s, f, id), 1u) << id;
}

namespace {
constexpr const char* kKillDirVar = "LUMBRA_PREPARED_KILL_DIR";
constexpr int kCommitted = 10;
// Work that must not survive: a big batch still being flushed and a document after the stamp.
void prepare_and_leave(IndexWriter& w, const Fields& f) {
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(w.add_document(doc(f, "lost" + std::to_string(i), unique_words(i % 50))).ok());
  w.delete_term(Term::from_field_text(f.id, "kept0"));
  ASSERT_TRUE(w.prepare_commit().ok());
  ASSERT_TRUE(w.add_document(doc(f, "later")).ok());
}
}  // namespace

// Runs only as the child of the test below: killed between prepare and apply.
TEST(PreparedCommitChild, KilledBetweenPrepareAndApply) {
  const char* d = std::getenv(kKillDirVar);
  if (!d) GTEST_SKIP() << "child of WriterLifecycleTest.LeavingAPreparedCommitKeepsTheLastCommit";
  Fields f = make_schema();
  auto index = Index::open_in_dir(d).value();
  auto w = std::move(index.writer_with_num_threads(2, 40'000'000).value());
  prepare_and_leave(*w, f);
  ::raise(SIGKILL);
}

TEST(WriterLifecycleTest, LeavingAPreparedCommitKeepsTheLastCommit) {
  if (std::getenv(kKillDirVar)) GTEST_SKIP();
  lumbra::testing::TempDir dir;
  Fields f = make_schema();
  auto index = Index::create_in_dir(dir.path(), f.schema).value();
  {
    auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
    for (int i = 0; i < kCommitted; ++i) ASSERT_TRUE(w->add_document(doc(f, "kept" + std::to_string(i))).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  const std::string meta = lumbra::testing::read_file(dir.path() / "meta.json");
  auto last_commit_intact = [&] {
    EXPECT_EQ(lumbra::testing::read_file(dir.path() / "meta.json"), meta);
    auto s = index.reader().value()->searcher();
    EXPECT_EQ(s->num_docs(), static_cast<uint64_t>(kCommitted));
    for (int i = 0; i < kCommitted; ++i) {
      auto at = s->term_docs(Term::from_field_text(f.id, "kept" + std::to_string(i))).value();
      ASSERT_EQ(at.size(), 1u) << i;
      EXPECT_TRUE(s->doc(at[0]).ok());
    }
  };

  // The writer dropped while the prepared commit's segments are still being written.
  {
    auto w = std::move(index.writer_with_num_threads(2, 40'000'000).value());
    prepare_and_leave(*w, f);
  }
  last_commit_intact();

  // The process killed at the same point.
  const int status =
      lumbra::testing::run_self_child("PreparedCommitChild.KilledBetweenPrepareAndApply", kKillDirVar, dir.path().string());
  ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  last_commit_intact();

  // The lock is free and the index takes commits again; the leftovers of both are collected.
  auto w = std::move(index.writer_with_num_threads(1, 20'000'000).value());
  ASSERT_TRUE(w->add_document(doc(f, "after")).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->garbage_collect_files().wait().ok());
  auto s = index.reader().value()->searcher();
  EXPECT_EQ(s->num_docs(), static_cast<uint64_t>(kCommitted) + 1);
  EXPECT_TRUE(s->term_docs(Term::from_field_text(f.id, "later")).value().empty());
}
