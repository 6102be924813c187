#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fts_engine/engine.h"
#include "scanner/indexer/daemon.h"
#include "scanner/tokenizer/analyzer.h"
#include "tests/fts_queue/fixture.h"

namespace {

using namespace fts_queue_test;
namespace fe = tessaro_lib::fts_engine;
namespace ix = tessaro_lib::scanner::indexer;

class DaemonTest : public QueueDb {
 protected:
  void SetUp() override {
    QueueDb::SetUp();
    fs::remove_all(root() / "fts");
    engine_ = std::make_shared<fe::FtsEngineHandle>();
    fe::EngineOptions o;
    o.register_analyzers = [](lumbra::tokenizer::TokenizerManager& m) {
      tessaro_lib::scanner::tokenizer::register_main_analyzers(m);
    };
    o.actor.sleep = [](std::chrono::milliseconds) {};
    o.actor.fault = [this](fe::ActorFault at) -> std::optional<lumbra::LumbraError> {
      if (commit_fails_ && at == fe::ActorFault::ApplyCommit) return lumbra::LumbraError::data_corruption("disk full");
      return std::nullopt;
    };
    ASSERT_TRUE(engine_->open_engine(root() / "fts", o).ok());
    runtime_ = std::make_shared<ix::FtsRuntime>();
  }
  void TearDown() override {
    daemon_.reset();
    engine_.reset();
    QueueDb::TearDown();
  }

  // A text file on disk with its row and pending task, size and time as admitted.
  int64_t text_file(const std::string& name, const std::string& body) {
    const fs::path p = root() / name;
    std::ofstream(p, std::ios::binary) << body;
    struct stat st {};
    ::stat(p.c_str(), &st);
    const int64_t id = file(name);
    exec("UPDATE files SET size = ?2, modified_at = ?3 WHERE id = ?1",
         {id, static_cast<int64_t>(body.size()), static_cast<int64_t>(st.st_mtim.tv_sec)});
    return id;
  }
  void start(std::size_t workers, ix::ExtractFn extract = {}) {
    ix::DaemonOptions o;
    o.workers = workers;
    o.start_delay = std::chrono::milliseconds(0);
    o.commit_wait = std::chrono::milliseconds(0);
    o.extract = std::move(extract);
    daemon_ = std::make_unique<ix::FtsDaemon>(engine_, runtime_, o, nullptr);
    daemon_->start_workers();
  }
  // Turns until nothing is pending or in flight (or the limit).
  void run_until_settled(int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      daemon_->turn();
      if (i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending', 'processing', 'committing', 'pending_delete', 'processing_delete')") == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t docs_with(const std::string& field, const std::string& word) {
    const auto* f = engine_->fields();
    const lumbra::Field fld = field == "content" ? f->content : f->content_en;
    auto term = lumbra::Term::from_field_text(fld, word);
    auto hits = engine_->searcher()->term_docs(term);
    return hits.ok() ? hits->size() : 0;
  }

  std::shared_ptr<fe::FtsEngineHandle> engine_;
  std::shared_ptr<ix::FtsRuntime> runtime_;
  std::unique_ptr<ix::FtsDaemon> daemon_;
  std::atomic<bool> commit_fails_{false};
};

}  // namespace

TEST(FtsDaemonSizing, SixtyPercentOfTheCoresWithinTwoAndSixteen) {
  EXPECT_EQ(ix::worker_count_for(1), 2u);
  EXPECT_EQ(ix::worker_count_for(8), 5u);
  EXPECT_EQ(ix::worker_count_for(10), 6u);
  EXPECT_EQ(ix::worker_count_for(64), 16u);
}

TEST_F(DaemonTest, IndexesEveryTaskAndSettlesItDone) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(text_file("n" + std::to_string(i) + ".txt", "plain note " + std::to_string(i)));
  const int64_t zan = text_file("zan.txt", "the word zanzibar");
  start(3);
  run_until_settled();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 21);
  EXPECT_EQ(col(zan, "content_revision"), "4295032833");
  const std::string mtime = std::to_string(i64("SELECT modified_at FROM files WHERE id = ?1", {zan}));
  EXPECT_EQ(col(zan, "hash"), "17:" + mtime + ":0");
  EXPECT_EQ(engine_->searcher()->num_docs(), 21u);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

TEST_F(DaemonTest, ATaskLeftClaimedByADeadWorkerIsRecoveredOnceItsLeaseEnds) {
  const int64_t dead = text_file("dead.txt", "the word zanzibar");
  const int64_t live = text_file("live.txt", "plain note");
  // Another process claimed `dead` and died; its lease ran out a minute ago.
  exec("UPDATE file_fts_tasks SET status = 'processing', claim_id = 'gone', attempt_id = 4, lease_owner = 'pid:1', "
       "lease_expires_at = ?2 WHERE file_id = ?1",
       {dead, q::unix_now() - 60});
  start(2);
  run_until_settled();
  EXPECT_EQ(task_status(dead), "done");
  EXPECT_EQ(task_status(live), "done");
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

TEST_F(DaemonTest, FailedCommitRevertsTheBatchAndPausesClaims) {
  const int64_t a = text_file("a.txt", "alpha text");
  commit_fails_ = true;
  start(1);
  for (int i = 0; i < 400 && runtime_->claims_paused_until() == 0; ++i) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(task_status(a), "pending");  // nothing marked done that is not in the index
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
  const auto now = static_cast<std::uint64_t>(q::unix_now());
  EXPECT_GE(runtime_->claims_paused_until(), now + 14);
  EXPECT_LE(runtime_->claims_paused_until(), now + 15);
  // While paused nothing is claimed.
  commit_fails_ = false;
  for (int i = 0; i < 5; ++i) daemon_->turn();
  EXPECT_EQ(task_status(a), "pending");
}

TEST_F(DaemonTest, PanickingExtractorFailsItsTaskAndTheWorkerLives) {
  const int64_t bad = text_file("bad.txt", "explodes");
  const int64_t good = text_file("good.txt", "fine text");
  start(1, [bad](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    if (t.file_id == bad) throw std::runtime_error("boom");
    return "fine text";
  });
  run_until_settled();
  EXPECT_EQ(task_status(bad), "failed");
  EXPECT_EQ(col(bad, "error"), "FTS_EXTRACTION_PANIC|boom");
  EXPECT_EQ(task_status(good), "done");
}

TEST_F(DaemonTest, AClaimWhoseFileVersionMovesDuringExtractionIsRedoneNotStranded) {
  const int64_t a = text_file("seen.txt", "the word zanzibar");
  std::atomic<int> calls{0};
  start(1, [a, &calls](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    // A rescan marks the file seen while its first extraction runs (on a connection of its own:
    // the fixture's belongs to the test thread).
    if (calls++ == 0) {
      auto c = database::get_connection();
      EXPECT_TRUE(c.ok());
      if (c.ok()) {
        EXPECT_TRUE(c->get().execute("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {a}).ok());
      }
    }
    return "the word zanzibar";
  });
  run_until_settled();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

TEST_F(DaemonTest, ReplacedFileFailsTheIdentityProofAndIsNotIndexed) {
  const int64_t a = text_file("changed.txt", "first version");
  std::ofstream(root() / "changed.txt", std::ios::binary | std::ios::app) << " grown after admission";
  const int64_t gone = text_file("gone.txt", "soon removed");
  fs::remove(root() / "gone.txt");
  start(1);
  run_until_settled();
  EXPECT_EQ(task_status(a), "failed");
  EXPECT_EQ(col(a, "error"), "FTS_SOURCE_CHANGED");
  // Retired: the removal went through and took the row with it.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND status = 'active'", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1 AND status <> 'done'", {gone}), 0);
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
}

TEST(FtsDaemonFatal, BrokenInvariantEndsTheProcessWithCodeSeven) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ix::fatal_lifecycle_violation("FTS_WORKER_PANICKED|worker_id=0");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(ix::describe_panic_payload(std::make_exception_ptr(42)), "Unknown panic");
  EXPECT_EQ(ix::describe_panic_payload(std::make_exception_ptr(std::runtime_error("x"))), "x");
}

TEST_F(DaemonTest, IdleWorkRunsWhileNothingIsPendingAndStopsWithTheDaemon) {
  struct FakeIdle : ix::IdleWork {
    std::atomic<int> idles{0};
    std::atomic<bool> stopped{false};
    void on_idle() override { ++idles; }
    void stop() override { stopped = true; }
  };
  auto idle = std::make_shared<FakeIdle>();
  ix::DaemonOptions o;
  o.workers = 1;
  o.start_delay = std::chrono::milliseconds(0);
  o.idle_work = idle;
  daemon_ = std::make_unique<ix::FtsDaemon>(engine_, runtime_, o, nullptr);
  ASSERT_TRUE(daemon_->start().ok());
  for (int i = 0; i < 500 && idle->idles == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(idle->idles, 0);
  daemon_->stop();
  EXPECT_TRUE(idle->stopped);
  const int seen = idle->idles;
  runtime_->notify_fts_work();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(idle->idles, seen);
}

TEST_F(DaemonTest, AnUnchangedFileIsReindexedFromItsStoredTextOnlyForAThreePartIdentity) {
  const int64_t a = text_file("kept.txt", "the word zanzibar");
  std::atomic<int> reads{0};
  start(1, [&reads](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    ++reads;
    return "the word zanzibar";
  });
  run_until_settled();
  ASSERT_EQ(reads.load(), 1);
  const std::string m = std::to_string(i64("SELECT modified_at FROM files WHERE id = ?1", {a}));
  ASSERT_EQ(col(a, "hash"), "17:" + m + ":0");

  struct Case {
    std::string hash, source;
    bool has_error;
    bool reads_file;
  };
  const std::vector<Case> cases = {
      {"17:" + m + ":9", "initial", false, false},        // another dictionary: the stored text serves
      {"x:" + m + ":9", "initial", false, true},          // an unreadable size reads as 0
      {"17:" + m, "initial", false, true},                // two parts
      {"17:" + m + ":9:1", "initial", false, true},       // four parts
      {"18:" + m + ":0", "initial", false, true},         // another size
      {"17:" + m + ":0", "scan_modified", false, true},   // a content change asks for a fresh read
      {"17:" + m + ":0", "initial", true, true},          // so does a retry after an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash + " " + c.source + (c.has_error ? " after an error" : ""));
    const int before = reads.load();
    exec("UPDATE file_fts_tasks SET status = 'pending', hash = ?2, source = ?3, error = ?4 WHERE file_id = ?1",
         {a, c.hash, c.source, c.has_error ? sql::Value(std::string("EARLIER")) : sql::Value(nullptr)});
    run_until_settled();
    EXPECT_EQ(task_status(a), "done");
    EXPECT_EQ(reads.load() - before, c.reads_file ? 1 : 0);
    EXPECT_EQ(col(a, "hash"), "17:" + m + ":0");
    EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
  }
}
