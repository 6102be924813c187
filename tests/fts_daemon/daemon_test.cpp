#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "database/scoped_setting.h"
#include "fts_engine/barrier.h"
#include "fts_engine/engine.h"
#include "ocr/settings.h"
#include "ocr/store.h"
#include "records/ocr.h"
#include "panic/panic.h"
#include "support/log.h"
#include "scanner/busy_writes.h"
#include "scanner/indexer/daemon.h"
#include "scanner/tokenizer/analyzer.h"
#include "tests/fts_queue/fixture.h"

namespace {

using namespace fts_queue_test;
namespace fe = tessaro_lib::fts_engine;
namespace ix = tessaro_lib::scanner::indexer;

// Waits until `done` holds or `within` has passed, running `step` (a turn, say) between looks: a
// count of looks would run out early on a loaded machine.
void wait_until(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(10),
                const std::function<void()>& step = {}) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
    o.write_freeze_depth = [] { return std::uint64_t{tessaro_lib::scanner::sqlite_retry::index_write_freeze_count()}; };
    o.actor.fault = [this](fe::ActorFault at) -> std::optional<lumbra::LumbraError> {
      if (at == fe::ActorFault::AddDocument) {
        ++adds_;
        {
          std::unique_lock lk(gate_mu_);
          adds_waiting_ += gate_closed_ ? 1 : 0;
          gate_cv_.wait(lk, [this] { return !gate_closed_; });
        }
        std::lock_guard lk(fault_mu_);
        if (add_fault_) {
          auto f = add_fault_;
          if (--add_fault_uses_ <= 0) add_fault_.reset();
          return f;
        }
      }
      if (writer_open_fails_ && at == fe::ActorFault::OpenWriter)
        return lumbra::LumbraError::system_error("index writer was killed");
      if (commit_fails_ && at == fe::ActorFault::ApplyCommit) return lumbra::LumbraError::data_corruption("disk full");
      // A system error: the actor rebuilds its writer, which drops every uncommitted write.
      if (at == fe::ActorFault::PrepareCommit && system_commit_failures_ > 0) {
        --system_commit_failures_;
        return lumbra::LumbraError(lumbra::IoError::from_os(EACCES));
      }
      return std::nullopt;
    };
    // Held commits wait in their durable step, where the actor takes the next batch's writes.
    o.actor.commit_gate = [this]() -> lumbra::LResult<void> {
      std::unique_lock lk(gate_mu_);
      commits_at_gate_ += commits_held_ ? 1 : 0;
      gate_cv_.wait(lk, [this] { return !commits_held_; });
      return {};
    };
    ASSERT_TRUE(engine_->open_engine(root() / "fts", o).ok());
    runtime_ = std::make_shared<ix::FtsRuntime>();
  }
  void TearDown() override {
    end_outage();
    open_gate();
    daemon_.reset();
    // A test that ended early keeps its refusing trigger: every later test of the suite would fail.
    exec("DROP TRIGGER IF EXISTS refuse_done; DROP TRIGGER IF EXISTS refuse_failure; DROP TRIGGER IF EXISTS "
         "refuse_follow; DROP TRIGGER IF EXISTS test_refuse_committing; DROP TRIGGER IF EXISTS test_refuse_release; "
         "DROP TRIGGER IF EXISTS test_keep_changing");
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
  // Rows changed in the second of the daemon's read, or after it, are taken with a claim: for
  // tests of what a claim does.
  void through_claims() { exec("UPDATE file_fts_tasks SET updated_at = ?1", {q::unix_now() + 3600}); }
  void start(std::size_t workers, ix::ExtractFn extract = {}, std::function<void(ix::DaemonOptions&)> tweak = {}) {
    ix::DaemonOptions o;
    o.workers = workers;
    o.start_delay = std::chrono::milliseconds(0);
    o.commit_wait = std::chrono::milliseconds(0);
    o.extract = std::move(extract);
    if (tweak) tweak(o);
    daemon_ = std::make_unique<ix::FtsDaemon>(engine_, runtime_, o, nullptr);
    daemon_->start_workers();
  }
  // The claim ids of the tasks the extractor read ("" for one read without a claim), in order.
  struct SeenClaims {
    std::mutex mu;
    std::vector<std::string> ids;
    std::vector<std::string> taken() {
      std::lock_guard lk(mu);
      return ids;
    }
  };
  // Each read gives `text`, or throws `thrown` when set.
  void start_seeing(SeenClaims& seen, std::string text, const char* thrown = nullptr) {
    start(1, [&seen, text, thrown](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
      ::close(fd);
      {
        std::lock_guard lk(seen.mu);
        seen.ids.push_back(t.claim.claim_id);
      }
      if (thrown) throw std::runtime_error(thrown);
      return text;
    });
  }
  // An extractor that holds every task until `go`, counting the tasks it began.
  struct Held {
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
  };
  void start_held(std::size_t workers, Held& held, std::string text, std::function<void(ix::DaemonOptions&)> tweak = {}) {
    start(
        workers,
        [&held, text](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
          ::close(fd);
          ++held.started;
          while (!held.go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return text;
        },
        std::move(tweak));
  }
  // One turn while another writer holds the write lock (for up to five seconds).
  void turn_behind_another_writer() {
    std::mutex mu;
    std::condition_variable cv;
    bool locked = false, done = false;
    std::thread writer([&] {
      auto c = database::get_connection();
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c->get().execute_batch("BEGIN IMMEDIATE").ok());
      std::unique_lock lk(mu);
      locked = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; });
      locked = false;
      (void)c->get().execute_batch("COMMIT");
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return locked; });
    }
    daemon_->turn();
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(locked) << "the turn waited for the lock";
      done = true;
    }
    cv.notify_all();
    writer.join();
  }
  // a is held by the one worker; b, queued after it, meets another writer's lock in the next turn.
  std::pair<int64_t, int64_t> claim_behind_another_writer(Held& held) {
    const int64_t a = text_file("a.txt", "first note");
    start_held(1, held, "note", [](ix::DaemonOptions& o) { o.claim_window = 1; });
    turn_until_started(held, 1);
    EXPECT_EQ(held.started, 1);
    const int64_t b = text_file("b.txt", "second note");
    turn_behind_another_writer();
    return {a, b};
  }
  // Turns until `n` tasks began (or the deadline).
  void turn_until_started(const Held& held, int n) {
    turn_until([&] { return held.started >= n; });
  }
  // Turns until `done` holds (or the deadline: a loaded machine stretches every turn).
  void turn_until(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(10)) {
    wait_until(done, within, [this] { daemon_->turn(); });
  }
  // Three workers; the reads of `b` and `c` wait until they are released. Commits of one
  // document, never for their age, held `interval` after the last launch.
  void start_holding(int64_t b, int64_t c, const std::atomic<bool>& release_b, const std::atomic<bool>& release_c,
                     std::chrono::milliseconds interval, std::size_t batch_limit = ix::DaemonOptions{}.batch_docs_limit) {
    start(
        3,
        [&release_b, &release_c, b, c](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
          ::close(fd);
          while ((t.file_id == b && !release_b) || (t.file_id == c && !release_c))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return "note";
        },
        [interval, batch_limit](ix::DaemonOptions& o) {
          o.commit_docs = 1;
          o.commit_wait = std::chrono::minutes(10);
          o.commit_interval = interval;
          o.batch_docs_limit = batch_limit;
        });
  }
  // Commits of any count, never for their age, with the interval always past: only a full
  // batch (of `limit` documents) or the hold decides when one launches. Reads take `window`.
  static void batches_past_the_interval(ix::DaemonOptions& o, std::size_t limit, std::size_t window) {
    o.commit_docs = 1;
    o.commit_wait = std::chrono::minutes(10);
    o.commit_interval = std::chrono::milliseconds(0);
    o.batch_docs_limit = limit;
    o.claim_window = window;
  }
  // Turns until a death under an unclaimed write has reached the daemon. The dying write arms the
  // pause at once, before its thread counts the death and has the row follow its file, so the
  // pause alone says nothing about the row; the daemon letting go of the write does.
  void turn_until_unclaimed_death_settled() {
    turn_until([this] { return runtime_->claims_paused_until() != 0 && runtime_->unclaimed_in_flight() == 0; });
  }
  // Turns until nothing is pending or in flight (or a minute: the commits wait for the disk,
  // which a busy machine can stall for many seconds).
  void run_until_settled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      daemon_->turn();
      if (i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending', 'processing', 'committing', 'pending_delete', 'processing_delete')") == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Turns until the file's task is back in the queue and claims are paused (or the deadline).
  void turn_until_requeued_and_paused(int64_t id) {
    turn_until([&] { return runtime_->claims_paused_until() != 0 && task_status(id) == "pending"; });
  }
  // The task back in the queue with no error and `deaths` actor deaths counted, new claims paused.
  void expect_requeued_and_paused(int64_t id, const std::string& deaths) {
    turn_until_requeued_and_paused(id);
    EXPECT_EQ(task_status(id), "pending");
    EXPECT_EQ(col(id, "actor_dead_failures"), deaths);
    EXPECT_EQ(col(id, "error"), "NULL");
    EXPECT_GE(runtime_->claims_paused_until(), static_cast<std::uint64_t>(q::unix_now()) + 14);
  }
  // A metadata-only file whose metadata is not yet visible in the index.
  int64_t metadata_only_file(const std::string& name, const std::string& body) {
    const int64_t id = text_file(name, body);
    exec("UPDATE files SET can_analyze = 0 WHERE id = ?1", {id});
    exec("UPDATE file_fts_tasks SET metadata_visible_at = NULL, metadata_visible_state_version = NULL WHERE file_id = ?1",
         {id});
    return id;
  }
  size_t docs_with(const std::string& field, const std::string& word) {
    const auto* f = engine_->fields();
    const lumbra::Field fld = field == "content" ? f->content : field == "name" ? f->name : f->content_en;
    auto term = lumbra::Term::from_field_text(fld, word);
    auto hits = engine_->searcher()->term_docs(term);
    return hits.ok() ? hits->size() : 0;
  }

  std::shared_ptr<fe::FtsEngineHandle> engine_;
  std::shared_ptr<ix::FtsRuntime> runtime_;
  std::unique_ptr<ix::FtsDaemon> daemon_;
  std::atomic<bool> commit_fails_{false};
  std::atomic<int> system_commit_failures_{0};
  std::atomic<bool> writer_open_fails_{false};  // no writer opens: a rebuild leaves the actor degraded
  std::atomic<int> adds_{0};  // documents the actor was asked to add
  std::mutex fault_mu_;
  std::optional<lumbra::LumbraError> add_fault_;  // the next adds fail with it, `add_fault_uses_` times
  int add_fault_uses_ = 1;
  // While closed, the index actor holds every add it is asked for.
  void close_gate() {
    std::lock_guard lk(gate_mu_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lk(gate_mu_);
      gate_closed_ = false;
      commits_held_ = false;
    }
    gate_cv_.notify_all();
  }
  // While held, every commit waits in its durable step (open_gate releases them).
  void hold_commits() {
    std::lock_guard lk(gate_mu_);
    commits_held_ = true;
  }
  int commits_at_gate() {
    std::lock_guard lk(gate_mu_);
    return commits_at_gate_;
  }
  int adds_waiting() {
    std::lock_guard lk(gate_mu_);
    return adds_waiting_;
  }
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  bool commits_held_ = false;
  int commits_at_gate_ = 0;
  int adds_waiting_ = 0;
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
  // What the status is told to show: the rows done when it was told last.
  std::atomic<int64_t> done_when_told{-1};
  start(3, {}, [&](ix::DaemonOptions& o) {
    o.settled = [&] { done_when_told = i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"); };
  });
  run_until_settled();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 21);
  turn_until([&] { return done_when_told == 21; });
  EXPECT_EQ(done_when_told, 21);
  EXPECT_EQ(col(zan, "content_revision"), "4295032833");
  const std::string mtime = std::to_string(i64("SELECT modified_at FROM files WHERE id = ?1", {zan}));
  EXPECT_EQ(col(zan, "hash"), "17:" + mtime + ":0");
  EXPECT_EQ(engine_->searcher()->num_docs(), 21u);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

TEST_F(DaemonTest, AWorkerWaitingForTheIndexActorsAnswerIsHandedItsNextTaskMeanwhile) {
  const int64_t first = text_file("first.txt", "plain note one");
  const int64_t second = text_file("second.txt", "plain note two");
  close_gate();
  start(1);
  turn_until([this] { return adds_waiting() > 0; });
  ASSERT_EQ(adds_waiting(), 1);
  for (int i = 0; i < 5; ++i) daemon_->turn();
  open_gate();
  // No further turn: the one worker takes the task it was handed while it waited, and writes it.
  wait_until([this] { return adds_ >= 2; });
  EXPECT_EQ(adds_, 2);
  run_until_settled();
  EXPECT_EQ(task_status(first), "done");
  EXPECT_EQ(task_status(second), "done");
  EXPECT_EQ(engine_->searcher()->num_docs(), 2u);
}

// The worker does not wait for the actor's answer: while the actor holds one write it reads the
// files after it, whose writes then go together, each settled with its own document.
TEST_F(DaemonTest, AWorkerReadsOnWhileTheIndexActorHoldsItsWrite) {
  const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember", "fjord"};
  std::vector<int64_t> ids;
  for (const auto& w : words) ids.push_back(text_file(w + ".txt", "plain " + w));
  std::atomic<int> reads{0};
  close_gate();
  start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    ++reads;
    return "plain " + fs::path(t.path).stem().string();
  });
  turn_until([this] { return adds_waiting() > 0; });
  turn_until([&] { return reads == static_cast<int>(words.size()); });
  EXPECT_EQ(reads, static_cast<int>(words.size()));
  EXPECT_EQ(adds_waiting(), 1);
  open_gate();
  run_until_settled();
  EXPECT_EQ(adds_, static_cast<int>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(task_status(ids[i]), "done") << words[i];
    EXPECT_EQ(docs_with("content_en", words[i]), 1u) << words[i];
  }
  EXPECT_EQ(engine_->searcher()->num_docs(), words.size());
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
  // The commit runs on a thread of its own: wait for its revert.
  turn_until_requeued_and_paused(a);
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

// A batch's settlement runs while its index commit does, and none of it is seen before that
// commit ends: the statements hold the write lock while they wait for it, a bounded time, then
// give the lock up and settle once the commit is done.
TEST_F(DaemonTest, ASettlementRunsBesideItsCommitAndNothingIsDoneBeforeTheCommitIs) {
  for (int i = 0; i < 3; ++i) text_file("n" + std::to_string(i) + ".txt", "plain note");
  hold_commits();
  // The lock is held long enough to be seen on a loaded machine, and then given up all the same.
  start(1, {}, [](ix::DaemonOptions& o) {
    o.settle_beside_rows = 1;
    o.settle_beside_wait = std::chrono::seconds(3);
  });
  turn_until([&] { return commits_at_gate() == 1; });
  ASSERT_EQ(commits_at_gate(), 1);
  auto other = database::get_connection();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->get().busy_timeout(std::chrono::milliseconds(0)).ok());
  auto write_lock_free = [&] {
    if (!other->get().execute_batch("BEGIN IMMEDIATE").ok()) return false;
    (void)other->get().execute_batch("ROLLBACK");
    return true;
  };
  wait_until([&] { return !write_lock_free(); });
  EXPECT_FALSE(write_lock_free()) << "the settlement waited for the commit to begin";
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 0);
  wait_until(write_lock_free);
  EXPECT_TRUE(write_lock_free()) << "the lock was held for the whole commit";
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 0);
  open_gate();
  run_until_settled();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 3);
  EXPECT_EQ(engine_->searcher()->num_docs(), 3u);
}

TEST_F(DaemonTest, ACommitThatFailsUnderTheSettlementBesideItLeavesItsBatchPending) {
  const int64_t a = text_file("a.txt", "alpha text");
  commit_fails_ = true;
  start(1, {}, [](ix::DaemonOptions& o) { o.settle_beside_rows = 1; });
  turn_until_requeued_and_paused(a);
  EXPECT_EQ(task_status(a), "pending");
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
  commit_fails_ = false;
}

TEST_F(DaemonTest, AWriteAFailedCommitDiscardedIsIndexedAgainNotSettledByTheNextCommit) {
  // `late` is written to the index before the first commit, whose batch holds only `early`; that
  // commit fails and the actor drops its writes, so the next commit must not call `late` done.
  const int64_t early = text_file("early.txt", "plain note");
  const int64_t late = text_file("late.txt", "the word zanzibar");
  std::atomic<bool> release{false};
  start(
      2,
      [&, late](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
        ::close(fd);
        while (t.file_id == late && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return t.file_id == late ? "the word zanzibar" : "plain note";
      },
      [](ix::DaemonOptions& o) {
        o.commit_docs = 1;
        o.commit_wait = std::chrono::minutes(10);
      });
  system_commit_failures_ = 1;
  // Claims both.
  turn_until([this] { return i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'processing'") >= 2; });
  {
    // The commit thread waits for this write lock before it sends its commit: `late`'s write
    // reaches the actor first, its result the daemon after the launch.
    auto tx = tessaro_lib::support::sqlite::Transaction::begin(conn(), tessaro_lib::support::sqlite::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    turn_until([this] { return daemon_->commits_launched() != 0; });
    ASSERT_EQ(daemon_->commits_launched(), 1u);
    release = true;
    // Both writes reach the actor before the commit does, however slow the machine.
    wait_until([this] { return adds_ >= 2; }, std::chrono::seconds(30));
    ASSERT_GE(adds_.load(), 2);
    ASSERT_TRUE(tx->commit().ok());
  }
  // Both commits end (the failed one pauses new claims for 15 s).
  turn_until(
      [this] { return i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('processing', 'committing')") == 0; },
      std::chrono::seconds(60));
  EXPECT_EQ(system_commit_failures_.load(), 0);
  // Nothing is done that is not in the index: both wait for their next claim.
  EXPECT_EQ(task_status(early), "pending");
  EXPECT_EQ(task_status(late), "pending");
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 0u);
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
  EXPECT_EQ(adds_.load(), 2);  // nothing was claimed again while claims were paused
}

// A batch over its document count waits for the interval since the last commit while work is
// still in flight; once nothing is, it commits at once.
TEST_F(DaemonTest, ABatchOverItsCountWaitsForTheCommitIntervalButNotForTheLastOfTheWork) {
  const int64_t a = text_file("a.txt", "first note");
  const int64_t b = text_file("b.txt", "second note");
  const int64_t c = text_file("c.txt", "third note");
  std::atomic<bool> release_b{false}, release_c{false};
  start_holding(b, c, release_b, release_c, std::chrono::minutes(10));
  turn_until([&] { return task_status(a) == "done"; });
  ASSERT_EQ(task_status(a), "done");  // the first commit is not held
  ASSERT_EQ(daemon_->commits_launched(), 1u);
  release_b = true;
  turn_until([&] { return adds_ >= 2; });
  ASSERT_GE(adds_.load(), 2);
  for (int i = 0; i < 50; ++i) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(daemon_->commits_launched(), 1u);
  EXPECT_NE(task_status(b), "done");
  release_c = true;
  turn_until([&] { return task_status(b) == "done" && task_status(c) == "done"; });
  EXPECT_EQ(task_status(b), "done");
  EXPECT_EQ(task_status(c), "done");
  EXPECT_EQ(daemon_->commits_launched(), 2u);
}

// A batch at its document limit does not wait for the interval: it commits while other work is
// still in flight.
TEST_F(DaemonTest, ABatchAtItsDocumentLimitCommitsWithoutWaitingForTheInterval) {
  const int64_t a = text_file("a.txt", "first note");
  const int64_t b = text_file("b.txt", "second note");
  const int64_t c = text_file("c.txt", "third note");
  std::atomic<bool> release_b{false}, release_c{false};
  start_holding(b, c, release_b, release_c, std::chrono::minutes(10), 1);
  turn_until([&] { return task_status(a) == "done"; });
  ASSERT_EQ(task_status(a), "done");
  release_b = true;
  turn_until([&] { return task_status(b) == "done"; });
  EXPECT_EQ(task_status(b), "done");
  EXPECT_NE(task_status(c), "done");  // still being read
  EXPECT_EQ(daemon_->commits_launched(), 2u);
  release_c = true;
  turn_until([&] { return task_status(c) == "done"; });
  EXPECT_EQ(task_status(c), "done");
}

// While the queue holds more than a read takes, a batch over its count waits to be full even
// once the interval has passed: a slow pipeline does not cut it into small commits. The short
// read at the end lets the last of the work commit at once.
TEST_F(DaemonTest, ABatchWaitsToBeFullWhileReadsStillFillTheirLimit) {
  constexpr int kFiles = 48;
  constexpr std::size_t kLimit = 8;
  for (int i = 0; i < kFiles; ++i) text_file("s" + std::to_string(i) + ".txt", "note");
  start(
      2,
      [](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return "note";
      },
      [](ix::DaemonOptions& o) { batches_past_the_interval(o, kLimit, 4); });
  run_until_settled();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), kFiles);
  EXPECT_EQ(engine_->searcher()->num_docs(), static_cast<uint64_t>(kFiles));
  // The first commit is not held, then full batches, then the few of the short reads at the end
  // (9 in all, mostly) and those of the moments no read is in flight, which a machine busy with
  // other work makes more of (12 and 13 seen). Without the hold a batch goes about every two reads
  // (21-24).
  EXPECT_LE(daemon_->commits_launched(), kFiles / 3);
}

// Only a batch of little text is held to its count while reads fill their limit: one of tiny
// documents waits until it is full, one whose text reaches the bound commits at once as before.
TEST_F(DaemonTest, ABatchIsHeldToItsCountOnlyWhileItsTextIsUnderTheBound) {
  constexpr int kLimit = 4;
  struct Case {
    std::string text;
    bool held;
  };
  for (const Case& c : {Case{"note", true}, Case{"sixteen bytes ok", false}}) {
    SCOPED_TRACE(c.text);
    std::vector<int64_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(text_file(c.text.substr(0, 4) + std::to_string(i) + ".txt", c.text));
    auto done = [&] {
      return std::count_if(ids.begin(), ids.end(), [&](int64_t id) { return task_status(id) == "done"; });
    };
    // Each read waits until it is let through, so that the queue stays fuller than a read.
    std::atomic<int> started{0}, released{1};
    start(
        1,
        [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
          ::close(fd);
          const int ticket = started++;
          while (ticket >= released) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return c.text;
        },
        [](ix::DaemonOptions& o) {
          batches_past_the_interval(o, kLimit, 2);
          o.hold_bytes = 16;
        });
    turn_until([&] { return done() == 1; });
    ASSERT_EQ(daemon_->commits_launched(), 1u);  // the first commit is not held
    released = kLimit;  // one document short of a full batch
    turn_until([&] { return daemon_->commits_launched() > 1; }, std::chrono::seconds(c.held ? 1 : 10));
    if (c.held) {
      EXPECT_EQ(daemon_->commits_launched(), 1u);
      released = kLimit + 1;
      turn_until([&] { return done() == 1 + kLimit; });
      EXPECT_EQ(done(), 1 + kLimit);
      EXPECT_EQ(daemon_->commits_launched(), 2u);
    } else {
      EXPECT_GT(daemon_->commits_launched(), 1u);
    }
    released = 100;
    run_until_settled();
    EXPECT_EQ(done(), 12);
    daemon_.reset();  // before the extractor's counters go
  }
}

// Behind a commit that takes long to become durable the next batch stops at its document limit:
// claims wait instead of reading every file into memory, and go on once the commit settles.
TEST_F(DaemonTest, ClaimsWaitWhileAFullBatchIsBehindACommit) {
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) text_file("n" + std::to_string(i) + ".txt", "note");
  hold_commits();
  start(2, {}, [](ix::DaemonOptions& o) {
    o.commit_docs = 1;
    o.commit_wait = std::chrono::minutes(10);
    o.commit_interval = std::chrono::minutes(10);
    o.batch_docs_limit = 4;
    o.claim_window = 1;
  });
  turn_until([&] { return commits_at_gate() > 0; });
  ASSERT_EQ(commits_at_gate(), 1);
  // Turned until no document has been added for 100 turns. On a quiet machine that is the held
  // commit's document, a full next batch, and what the workers and the backlog hold (9). A worker
  // hands its write on and takes its next task before the write is answered, so on a loaded
  // machine claims made while answers lag add a few more (up to 20 seen); without the wait every
  // file would be read.
  for (int quiet = 0, seen = adds_, round = 0; quiet < 100 && round < 5000; ++round) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    quiet = adds_ == seen ? quiet + 1 : 0;
    seen = adds_;
  }
  EXPECT_LE(adds_, 30);
  EXPECT_EQ(daemon_->commits_launched(), 1u);
  open_gate();
  run_until_settled();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), kFiles);
  EXPECT_EQ(engine_->searcher()->num_docs(), static_cast<uint64_t>(kFiles));
}

// The hold ends with its interval: the batch over its count commits while other work is still
// in flight.
TEST_F(DaemonTest, ABatchHeldForTheCommitIntervalCommitsOnceItHasPassed) {
  const int64_t a = text_file("a.txt", "first note");
  const int64_t b = text_file("b.txt", "second note");
  const int64_t c = text_file("c.txt", "third note");
  const std::atomic<bool> release_b{true};
  std::atomic<bool> release_c{false};
  start_holding(b, c, release_b, release_c, std::chrono::milliseconds(50));
  turn_until([&] { return task_status(a) == "done" && task_status(b) == "done"; });
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "done");
  EXPECT_NE(task_status(c), "done");  // still being read: the commits did not wait for it
  release_c = true;
  turn_until([&] { return task_status(c) == "done"; });
  EXPECT_EQ(task_status(c), "done");
}

TEST_F(DaemonTest, PanickingExtractorFailsItsTaskWithAnIncidentAndTheWorkerLives) {
  const int64_t bad = text_file("bad.txt", "explodes");
  const int64_t good = text_file("good.txt", "fine text");
  // A projection whose file's own text is not in the index extracts it: its panic fails the task
  // the same way (a projection-kind panic would be refused by the settlement for ever, holding
  // back every later result).
  const int64_t projected = text_file("projected.txt", "explodes too");
  exec("UPDATE file_fts_tasks SET source = 'ocr_projection' WHERE file_id = ?1", {projected});
  std::mutex mu;
  std::map<int64_t, std::optional<tessaro_lib::panic::PanicBoundaryContext>> seen;
  std::string role;
  start(1, [&, bad](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    {
      std::lock_guard lk(mu);
      seen[t.file_id] = tessaro_lib::panic::boundary_context();
      role = tessaro_lib::panic::supervisor_owner().value_or("");
    }
    if (t.file_id == bad || t.file_id == projected) throw std::runtime_error("boom");
    return "fine text";
  });
  run_until_settled();
  EXPECT_EQ(task_status(projected), "failed");
  EXPECT_EQ(col(projected, "failure_code"), "FTS_EXTRACTION_PANIC");
  EXPECT_EQ(col(projected, "failure_incident_id").rfind("fts-extract-", 0), 0u);
  EXPECT_EQ(task_status(bad), "failed");
  EXPECT_EQ(col(bad, "error"), "FTS_EXTRACTION_PANIC");
  EXPECT_EQ(col(bad, "failure_code"), "FTS_EXTRACTION_PANIC");
  EXPECT_EQ(col(bad, "failure_state_version"), "1");
  // The crash report's incident: the one the extractor ran under, fresh for every extraction.
  const std::string incident = col(bad, "failure_incident_id");
  EXPECT_EQ(incident.size(), 44u);
  EXPECT_EQ(incident.rfind("fts-extract-", 0), 0u);
  EXPECT_EQ(incident.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  ASSERT_TRUE(seen[bad].has_value());
  EXPECT_EQ(seen[bad]->incident_id, incident);
  EXPECT_EQ(seen[bad]->phase, "fts_extract");
  ASSERT_TRUE(seen[good].has_value());
  EXPECT_NE(seen[good]->incident_id, incident);
  EXPECT_EQ(role, "fts_worker");  // the panic hook's tag of a worker thread
  EXPECT_EQ(task_status(good), "done");
}

TEST(FtsDaemonCommit, AFreezeRejectionIsWaitedOutKeepingTheClaims) {
  struct Lines : tessaro_lib::support::log::Sink {
    std::mutex mu;
    std::vector<std::string> warnings;
    void write(const tessaro_lib::support::log::Record& r) override {
      std::lock_guard lk(mu);
      if (r.level == tessaro_lib::support::log::Level::Warn) warnings.emplace_back(r.message);
    }
  };
  auto lines = std::make_shared<Lines>();
  tessaro_lib::support::log::install("warn", {lines});
  int calls = 0;
  std::atomic<bool> stop{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ix::commit_through_freeze(
      [&]() -> lumbra::Result<lumbra::Opstamp, fe::ActorCallError> {
        if (++calls <= 3) return lumbra::fail(fe::ActorCallError{"INDEX_WRITE_FROZEN", fe::ActorCallError::Kind::EngineError});
        return lumbra::Opstamp{9};
      },
      12, stop);
  const auto waited = std::chrono::steady_clock::now() - t0;
  tessaro_lib::support::log::uninstall();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 9u);
  EXPECT_EQ(calls, 4);
  EXPECT_GE(waited, std::chrono::milliseconds(750));
  ASSERT_EQ(lines->warnings.size(), 1u);
  EXPECT_EQ(lines->warnings[0],
            "[FTS] FTS drain commit was rejected by freeze; retrying tracked commit batch without releasing 12 claims "
            "(retry_count=1)");
  // Any other failure is the commit's answer at once.
  calls = 0;
  auto other = ix::commit_through_freeze(
      [&]() -> lumbra::Result<lumbra::Opstamp, fe::ActorCallError> {
        ++calls;
        return lumbra::fail(fe::ActorCallError{"disk full", fe::ActorCallError::Kind::EngineError});
      },
      1, stop);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "disk full");
  EXPECT_EQ(calls, 1);
}

// A system error under a write means the index actor died: the task goes back to the queue
// counting the death, and claims pause 15 s.
// Tasks are claimed ahead of the workers while the writer works; a writer another process holds
// would refuse each of them at once, spending their attempts, so then only the free workers get one.
TEST_F(DaemonTest, ClaimsGoAheadOfTheWorkersOnlyWhileTheWriterWorks) {
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded ? "degraded writer" : "healthy writer");
    exec("DELETE FROM file_fts_tasks");
    exec("DELETE FROM files");
    for (int i = 0; i < 20; ++i) text_file("n" + std::to_string(i) + ".txt", "note " + std::to_string(i));
    int lock_fd = -1;
    if (degraded) {
      daemon_.reset();
      engine_.reset();
      lock_fd = ::open((root() / "fts" / ".lumbra-writer.lock").c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
      engine_ = std::make_shared<fe::FtsEngineHandle>();
      fe::EngineOptions o;
      o.actor.sleep = [](std::chrono::milliseconds) {};
      ASSERT_TRUE(engine_->open_engine(root() / "fts", o).ok());
      wait_until([this] { return engine_->status()->global_status.load() != 0; });
      ASSERT_NE(engine_->status()->global_status.load(), 0);
    }
    Held held;
    start_held(2, held, "note");
    turn_until_started(held, 2);
    // Claimed, or held without a claim.
    EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'processing'") +
                  static_cast<int64_t>(runtime_->unclaimed_in_flight()),
              degraded ? 2 : 20);
    held.go = true;
    daemon_.reset();
    if (lock_fd >= 0) ::close(lock_fd);
  }
}

// A full disk is no fault of the document: its write goes back to the queue with no death
// counted, as do the writes the tainted batch refuses after it, so that a disk full for a while
// fails no task for good.
TEST_F(DaemonTest, AWriteTheFullDiskFailedGoesBackWithoutCountingADeath) {
  const int64_t a = text_file("a.txt", "alpha text");
  through_claims();
  add_fault_ = lumbra::LumbraError(lumbra::IoError::from_os(ENOSPC));
  start(1);
  expect_requeued_and_paused(a, "0");
  // Once there is room again (the fault was one write's), the task is written after the pause.
  turn_until([&] { return task_status(a) == "done"; }, std::chrono::seconds(40));
  EXPECT_EQ(task_status(a), "done");
}

TEST_F(DaemonTest, AnActorThatDiesUnderAWriteRequeuesTheTaskAndPausesClaims) {
  const int64_t a = text_file("a.txt", "alpha text");
  through_claims();
  add_fault_ = lumbra::LumbraError(lumbra::IoError::from_os(EACCES));
  start(1);
  expect_requeued_and_paused(a, "1");
}

// A writer its indexing thread killed (a segment that met a full disk) names no cause in the
// writes it refuses; its batch is tainted all the same, and only a commit rolls it back and opens
// a new writer. Without one every write was refused until the process ended, three deaths failing
// each task.
TEST_F(DaemonTest, AWriterKilledUnderAWriteIsRolledBackAndTheTaskIndexedAfterThePause) {
  const int64_t a = text_file("a.txt", "alpha text");
  through_claims();
  add_fault_ = lumbra::LumbraError(lumbra::LumbraError::ErrorInThread{
      "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked."});
  start(1);
  expect_requeued_and_paused(a, "1");
  turn_until([&] { return task_status(a) == "done"; }, std::chrono::seconds(40));
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(col(a, "actor_dead_failures"), "0");
}

// No writer opens, from the engine's start on: the actor opens its first one on its own thread as
// the fixture starts the engine, so the fault is in place before that.
class DaemonTestNoWriter : public DaemonTest {
 protected:
  DaemonTestNoWriter() { writer_open_fails_ = true; }
};

// A write the degraded engine refuses was never tried: the task goes back to the queue with no
// death counted, so an engine degraded for a while (a disk that stayed full) fails no task for good.
TEST_F(DaemonTestNoWriter, AWriteTheDegradedEngineRefusesGoesBackWithoutCountingADeath) {
  const auto& f = *engine_->fields();
  const auto refused = engine_->send_upsert(99, fe::build_content_document(f, 1, 99, "x.txt", "/x.txt", 100, 1, "x"),
                                            fe::write_event_file_detail(99, 1, "/x.txt", 1, 1), std::nullopt);
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error(), fe::kDegradedRefusal);
  const int64_t a = text_file("a.txt", "alpha text");
  through_claims();
  start(1);
  expect_requeued_and_paused(a, "0");
}

// A death under a write made without a claim counts as a claimed one's does: the claim the task
// falls back to fails it at the same death.
TEST_F(DaemonTest, AnActorDeathUnderAnUnclaimedWriteCountsOnTheRow) {
  const int64_t a = text_file("a.txt", "alpha text");
  add_fault_ = lumbra::LumbraError(lumbra::IoError::from_os(EACCES));
  add_fault_uses_ = 1;
  SeenClaims seen;
  start_seeing(seen, "alpha text");
  turn_until_unclaimed_death_settled();
  ASSERT_NE(runtime_->claims_paused_until(), 0u);
  ASSERT_EQ(runtime_->unclaimed_in_flight(), 0u);
  const auto claims = seen.taken();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_TRUE(claims[0].empty());
  EXPECT_EQ(task_status(a), "pending");
  EXPECT_EQ(col(a, "actor_dead_failures"), "1");
  EXPECT_EQ(col(a, "claim_id"), "NULL");
}

// An empty text file whose version was raised while the actor died under its write: the death
// counts on the row before the row follows the file to its new version.
TEST_F(DaemonTest, AnActorDeathUnderAnEmptyFilesWriteCountsBeforeTheRowFollowsItsFile) {
  const int64_t m = text_file("empty.txt", "");
  add_fault_ = lumbra::LumbraError(lumbra::IoError::from_os(EACCES));
  add_fault_uses_ = 1;
  close_gate();
  start(1);
  turn_until([this] { return adds_waiting() > 0; });
  ASSERT_EQ(adds_waiting(), 1);
  exec("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {m});
  open_gate();
  turn_until_unclaimed_death_settled();
  ASSERT_NE(runtime_->claims_paused_until(), 0u);
  ASSERT_EQ(runtime_->unclaimed_in_flight(), 0u);
  EXPECT_EQ(task_status(m), "pending");
  EXPECT_EQ(col(m, "claim_id"), "NULL");
  EXPECT_EQ(col(m, "observed_file_state_version"), "2");
  EXPECT_EQ(col(m, "actor_dead_failures"), "1");
}

// A metadata-only file whose write fails is finished through its claim: failed with the code, or
// back in the queue when the actor died. Its first write goes without a claim; once that fails the
// file is written under a claim, whose failure is recorded.
TEST_F(DaemonTest, AMetadataOnlyWriteThatFailsIsFinishedFailedWithItsCode) {
  const int64_t m = metadata_only_file("image.bin", "\x89PNG");
  add_fault_ = lumbra::LumbraError::data_corruption("bad document");
  add_fault_uses_ = 2;
  // No commit follows the failure: the status is told of it all the same.
  std::atomic<int64_t> failed_when_told{-1};
  start(1, {}, [&](ix::DaemonOptions& o) {
    o.settled = [&] { failed_when_told = i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'failed'"); };
  });
  run_until_settled();
  turn_until([&] { return failed_when_told == 1; });
  EXPECT_EQ(failed_when_told, 1);
  EXPECT_EQ(task_status(m), "failed");
  EXPECT_EQ(col(m, "error").rfind("FTS_WRITER_ERROR|", 0), 0u) << col(m, "error");
  EXPECT_EQ(col(m, "claim_id"), "NULL");
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
  EXPECT_EQ(adds_, 2);
  // An actor that dies under it finishes the claim back to the queue, without a death count.
  const int64_t n = metadata_only_file("photo.bin", "\xff\xd8");
  {
    std::lock_guard lk(fault_mu_);
    add_fault_ = lumbra::LumbraError(lumbra::IoError::from_os(EIO));
    add_fault_uses_ = 1;
  }
  turn_until_requeued_and_paused(n);
  EXPECT_EQ(task_status(n), "pending");
  EXPECT_EQ(col(n, "error"), "NULL");
  EXPECT_EQ(col(n, "actor_dead_failures"), "0");
  EXPECT_GE(runtime_->claims_paused_until(), static_cast<std::uint64_t>(q::unix_now()) + 14);
}

TEST_F(DaemonTest, AFileWhoseContentCannotBeReadIsStillFoundByNameAndEndsFailed) {
  const int64_t bad = text_file("damaged.txt", "not really readable");
  start(1, [](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    throw std::runtime_error("FTS_EXTRACTION_FAILED|Parse(\"broken xref\")");
  });
  run_until_settled();
  EXPECT_EQ(task_status(bad), "failed");
  EXPECT_EQ(col(bad, "error"), "FTS_EXTRACTION_FAILED|Parse(\"broken xref\")");
  EXPECT_EQ(engine_->searcher()->num_docs(), 1u);
  EXPECT_EQ(docs_with("name", "d"), 1u);
  EXPECT_EQ(docs_with("content_en", "readable"), 0u);
}

// A file that is there but cannot be opened (no permission; here a socket, which refuses every
// open, even root's) is found by its name and path, its task failed with the reason.
TEST_F(DaemonTest, AFileThatCannotBeOpenedIsStillFoundByNameAndEndsFailed) {
  const int64_t locked = text_file("locked.txt", "secret");
  const fs::path p = root() / "locked.txt";
  fs::remove(p);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::copy(p.native().begin(), p.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  start(1);
  run_until_settled();
  ::close(sock);
  EXPECT_EQ(task_status(locked), "failed");
  EXPECT_EQ(col(locked, "error"), "FTS_SOURCE_UNREADABLE|" + std::string(std::strerror(ENXIO)));
  EXPECT_EQ(engine_->searcher()->num_docs(), 1u);
  EXPECT_EQ(docs_with("name", "k"), 1u);
  EXPECT_EQ(docs_with("content_en", "secret"), 0u);
}

// A file of a managed folder whose disk is away (its mount point left, empty) cannot be read, nor
// proven gone: its task fails with the reason and its row stays for the disk's return. Given
// back to the queue, it was claimed again at once, for ever, at full speed.
TEST_F(DaemonTest, AFileOfAFolderWhoseDiskIsAwayFailsItsTaskOnceAndKeepsItsRow) {
  const fs::path stick = root() / "stick";
  fs::create_directories(stick);
  exec("UPDATE scan_directories SET path = ?1 WHERE id = ?2", {stick.string(), dir});
  const int64_t away = file("stick/minutes.txt");
  start(1);
  turn_until([&] { return task_status(away) == "failed"; });
  EXPECT_EQ(task_status(away), "failed");
  EXPECT_EQ(col(away, "error"), std::strerror(ENOENT));
  const std::string attempt = col(away, "attempt_id");
  for (int i = 0; i < 20; ++i) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(col(away, "attempt_id"), attempt) << "the failed task was claimed again";
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND status = 'active'", {away}), 1);
  fs::remove_all(stick);
}

TEST_F(DaemonTest, ATurnSettlesAtMostItsLimitOfWorkerResults) {
  // Files that changed on disk since admission and used up their refreshes: each worker's result is
  // a failure, written nowhere.
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(text_file("moved" + std::to_string(i) + ".txt", "changed since admission"));
    exec("UPDATE files SET size = size + 1 WHERE id = ?1", {ids.back()});
    while (runtime_->take_source_changed_retry(ids.back())) {
    }
  }
  through_claims();
  std::atomic<int> extracted{0};
  start(
      5, [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
        ::close(fd);
        ++extracted;
        return "";
      },
      [](ix::DaemonOptions& o) { o.results_per_turn = 2; });
  auto settled = [&] { return i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status != 'processing'"); };
  daemon_->turn();  // claims and dispatches all five
  ASSERT_EQ(settled(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the workers have sent their results
  std::vector<int64_t> per_turn;
  wait_until([&] { return settled() >= 5; }, std::chrono::seconds(10), [&] {
    const int64_t before = settled();
    daemon_->turn();
    per_turn.push_back(settled() - before);
  });
  EXPECT_EQ(settled(), 5);
  EXPECT_EQ(*std::max_element(per_turn.begin(), per_turn.end()), 2);
  EXPECT_EQ(extracted, 0);
  for (int64_t id : ids) EXPECT_EQ(col(id, "error"), "FTS_SOURCE_CHANGED");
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

TEST_F(DaemonTest, AFileChangedAfterAdmissionHasItsRowRefreshedAndIsIndexedAsItIsNow) {
  const int64_t a = text_file("changed.txt", "first version");
  std::ofstream(root() / "changed.txt", std::ios::binary | std::ios::app) << " grown after admission zanzibar";
  const int64_t gone = text_file("gone.txt", "soon removed");
  fs::remove(root() / "gone.txt");
  start(1);
  run_until_settled();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(i64("SELECT size FROM files WHERE id = ?1", {a}),
            static_cast<int64_t>(fs::file_size(root() / "changed.txt")));
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
  // Retired: the removal went through and took the row with it.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1 AND status = 'active'", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1 AND status <> 'done'", {gone}), 0);
  EXPECT_EQ(engine_->searcher()->num_docs(), 1u);
}

// A clock set wrong (a camera's, an archive's) leaves files dated past 2262, where a count of
// nanoseconds overflows, or before 1970, which a row stores as 0: neither reads as a change, so
// the row keeps the date the scan gave it and the file is indexed once.
TEST_F(DaemonTest, AFileDatedFarAheadOrBefore1970IsIndexedWithoutItsDateRewritten) {
  struct Case {
    const char* name;
    time_t mtime;
    int64_t stored;
  };
  const Case cases[] = {{"ahead.txt", 10'413'792'000, 10'413'792'000},  // 2300
                        {"before.txt", -86'400 * 365, 0}};
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    const int64_t id = text_file(c.name, std::string("ocelot ") + c.name);
    const timespec ts[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / c.name).c_str(), ts, 0), 0);
    exec("UPDATE files SET modified_at = ?2 WHERE id = ?1", {id, c.stored});
    ids.push_back(id);
  }
  const int64_t versions = i64("SELECT SUM(state_version) FROM files");
  start(1);
  run_until_settled();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(task_status(ids[i]), "done") << cases[i].name;
    EXPECT_EQ(i64("SELECT modified_at FROM files WHERE id = ?1", {ids[i]}), cases[i].stored) << cases[i].name;
  }
  EXPECT_EQ(i64("SELECT SUM(state_version) FROM files"), versions);
  EXPECT_EQ(docs_with("content_en", "ocelot"), 2u);
}

TEST_F(DaemonTest, AFileThatKeepsChangingUnderItsTaskFailsAfterItsRefreshesAreUsedUp) {
  const int64_t a = text_file("busy.txt", "always changing");
  std::atomic<int> extracted{0};
  start(1, [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    ++extracted;
    return "";
  });
  // The row never catches up with the disk: every refresh is made to differ again at once (set
  // between turns, a refresh settled and claimed again within one slow turn got through).
  const std::string wrong = std::to_string(fs::file_size(root() / "busy.txt") + 1);
  exec("UPDATE files SET size = " + wrong + " WHERE id = ?1", {a});
  exec("CREATE TRIGGER test_keep_changing AFTER UPDATE OF size ON files WHEN NEW.id = " + std::to_string(a) +
       " AND NEW.size <> " + wrong + " BEGIN UPDATE files SET size = " + wrong + " WHERE id = NEW.id; END");
  turn_until([&] { return task_status(a) == "failed"; }, std::chrono::seconds(20));
  EXPECT_EQ(task_status(a), "failed");
  EXPECT_EQ(col(a, "error"), "FTS_SOURCE_CHANGED");
  EXPECT_EQ(extracted, 0);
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
    std::string role;
    void on_idle() override {
      if (idles++ == 0) role = tessaro_lib::panic::supervisor_owner().value_or("");
    }
    void stop() override { stopped = true; }
  };
  auto idle = std::make_shared<FakeIdle>();
  ix::DaemonOptions o;
  o.workers = 1;
  o.start_delay = std::chrono::milliseconds(0);
  o.idle_work = idle;
  daemon_ = std::make_unique<ix::FtsDaemon>(engine_, runtime_, o, nullptr);
  ASSERT_TRUE(daemon_->start().ok());
  wait_until([&] { return idle->idles > 0; });
  EXPECT_GT(idle->idles, 0);
  daemon_->stop();
  EXPECT_EQ(idle->role, "fts_daemon");  // the panic hook's tag of the daemon thread
  EXPECT_TRUE(idle->stopped);
  const int seen = idle->idles;
  runtime_->notify_fts_work();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(idle->idles, seen);
}

TEST_F(DaemonTest, HeartbeatRenewsHeldLiveLeasesOnlyAndRunsOnItsPeriod) {
  const int64_t held = file("held.txt"), committing_row = file("committing.txt"), expired = file("expired.txt"),
                other = file("other.txt");
  ix::LeaseRegistry leases;
  const auto h = claim(held), c = committing(committing_row), e = claim(expired);
  claim(other);  // claimed by this test, not held by the registry
  for (const auto& k : {h, c, e}) leases.hold(k);
  leases.hold(q::TaskClaim{h.claim_id, h.file_id, h.attempt_id + 1});  // an attempt the row no longer carries
  expire_lease(expired);
  const int64_t now = q::unix_now();
  exec("UPDATE file_fts_tasks SET lease_expires_at = ?1 WHERE file_id IN (?2, ?3, ?4)",
       {now + 10, held, committing_row, other});

  auto renewed = ix::renew_held_leases(conn(), leases, now);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(*renewed, 2);
  for (int64_t id : {held, committing_row}) {
    EXPECT_EQ(col(id, "lease_expires_at"), std::to_string(now + 300));
    EXPECT_EQ(col(id, "lease_heartbeat_at"), std::to_string(now));
  }
  EXPECT_EQ(i64("SELECT lease_expires_at FROM file_fts_tasks WHERE file_id = ?1", {expired}), now - 1);  // not revived
  EXPECT_EQ(col(other, "lease_expires_at"), std::to_string(now + 10));

  // The thread ticks on its period and ends with stop().
  leases.drop(e);
  exec("UPDATE file_fts_tasks SET lease_expires_at = ?1 WHERE file_id = ?2", {now + 10, held});
  ix::LeaseHeartbeat beat;
  ASSERT_TRUE(beat.start(leases, std::chrono::milliseconds(20)).ok());
  wait_until([&] { return col(held, "lease_expires_at") != std::to_string(now + 10); });
  beat.stop();
  EXPECT_GE(i64("SELECT lease_expires_at FROM file_fts_tasks WHERE file_id = ?1", {held}), now + 300);
  ix::LeaseRegistry empty;
  auto none = ix::renew_held_leases(conn(), empty, now);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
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

// A scan that retired files offers its deletes: the daemon takes the offer, dispatches the
// deletes, commits them once nothing more comes and settles the handoff, which frees the scan.
TEST_F(DaemonTest, AScansOfferedDeletesAreTakenCommittedAndTheHandoffSettles) {
  std::vector<int64_t> gone;
  for (int i = 0; i < 3; ++i) gone.push_back(text_file("g" + std::to_string(i) + ".txt", "the word zanzibar"));
  const int64_t kept = text_file("kept.txt", "plain note");
  int wakes = 0;
  auto handoff = std::make_shared<tessaro_lib::scanner::ScopedFtsHandoff>(
      tessaro_lib::support::Clock::real(), true, [&] { ++wakes; }, [this] { runtime_->notify_fts_work(); });
  start(2, {}, [&](ix::DaemonOptions& o) { o.handoff = handoff; });
  run_until_settled();
  ASSERT_EQ(docs_with("content_en", "zanzibar"), 3u);
  const auto commits = daemon_->commits_launched();

  for (int64_t id : gone) {
    exec("UPDATE files SET status = 'deleted', state_version = state_version + 1 WHERE id = ?1", {id});
    exec("UPDATE file_fts_tasks SET status = 'pending_delete', source = 'scan_orphan_cleanup', "
         "observed_file_state_version = observed_file_state_version + 1 WHERE file_id = ?1",
         {id});
  }
  ASSERT_TRUE(handoff->offer());
  using State = tessaro_lib::scanner::HandoffState;
  turn_until([&] { return handoff->state() == State::Settled; });
  ASSERT_EQ(handoff->state(), State::Settled);
  EXPECT_EQ(wakes, 1);
  EXPECT_GT(daemon_->commits_launched(), commits);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 0u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status IN ('pending_delete', 'processing_delete', "
                "'committing')"),
            0);
  EXPECT_EQ(task_status(kept), "done");
  // The scan's drain wait passes at once and hands back the daemon's pause.
  auto slot = handoff->wait_for_drain(std::chrono::milliseconds(0));
  ASSERT_TRUE(slot.ok()) << slot.error();
  EXPECT_EQ(handoff->state(), State::Idle);
  tessaro_lib::scanner::sqlite_retry::release_write_slot_shared(*slot);
}

// A scan takes the daemon's pause (and a rebuild or a scan of everything the write freeze too)
// while claims are in flight, then waits for them: the paused daemon still settles what its
// workers return and commits it, so the wait ends long before its limit. Under the freeze the
// refused writes go back to the queue.
TEST_F(DaemonTest, ClaimsInFlightWhenTheDaemonIsPausedStillEndSoTheScansDrainPasses) {
  namespace sr = tessaro_lib::scanner::sqlite_retry;
  for (const bool freeze : {true, false}) {
    SCOPED_TRACE(freeze ? "pause and freeze" : "pause");
    exec("DELETE FROM file_fts_tasks; DELETE FROM files");
    std::vector<int64_t> ids;
    for (int i = 0; i < 4; ++i)
      ids.push_back(text_file("f" + std::to_string(i) + (freeze ? "z" : "p") + ".txt", "zanzibar " + std::to_string(i)));
    Held held;
    start_held(4, held, "zanzibar", [](ix::DaemonOptions& o) { o.commit_wait = std::chrono::minutes(10); });
    turn_until_started(held, 4);
    ASSERT_EQ(held.started, 4);
    sr::Slot pause = sr::acquire_write_slot(sr::fts_pause_gate());
    sr::Slot frozen = freeze ? sr::acquire_write_slot(sr::index_write_freeze_gate()) : nullptr;
    auto pool = database::db_pool();
    ASSERT_TRUE(pool.ok());
    // The drain waits for the unclaimed tasks in flight too, as the program's does.
    auto drained = std::async(std::launch::async, [p = *pool, rt = runtime_] {
      return tessaro_lib::fts_engine::wait_inflight_drain(*p, {std::chrono::seconds(20), std::chrono::milliseconds(10), rt});
    });
    held.go = true;
    const auto t0 = std::chrono::steady_clock::now();
    while (drained.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) daemon_->turn();
    const auto waited = std::chrono::steady_clock::now() - t0;
    auto r = drained.get();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_LT(waited, std::chrono::seconds(10));
    for (int64_t id : ids) EXPECT_EQ(task_status(id), freeze ? "pending" : "done") << id;
    EXPECT_EQ(docs_with("content_en", "zanzibar"), freeze ? 0u : 4u);
    sr::release_write_slot_shared(frozen);
    sr::release_write_slot_shared(pause);
    daemon_.reset();
  }
}

// A batch whose tasks cannot be moved to 'committing' goes back to the queue at once: left
// claimed, it would hold every scan's drain until its leases ran out five minutes later.
TEST_F(DaemonTest, ABatchThatCannotReachCommittingGoesBackToTheQueueAtOnce) {
  namespace sr = tessaro_lib::scanner::sqlite_retry;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(text_file("c" + std::to_string(i) + ".txt", "zanzibar " + std::to_string(i)));
  through_claims();
  exec("CREATE TRIGGER test_refuse_committing BEFORE UPDATE OF status ON file_fts_tasks WHEN NEW.status = "
       "'committing' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  start(2);
  turn_until([&] { return daemon_->commits_launched() != 0; });
  ASSERT_GT(daemon_->commits_launched(), 0u);
  // The scan's pause: nothing is claimed again, what is in flight ends.
  sr::Slot pause = sr::acquire_write_slot(sr::fts_pause_gate());
  turn_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return task_status(id) == "pending"; });
  });
  auto pool = database::db_pool();
  ASSERT_TRUE(pool.ok());
  auto drained = tessaro_lib::fts_engine::wait_inflight_drain(**pool, {std::chrono::seconds(2), std::chrono::milliseconds(10)});
  EXPECT_TRUE(drained.ok()) << drained.error();
  for (int64_t id : ids) EXPECT_EQ(task_status(id), "pending") << id;
  // Once the database takes the move again, the tasks are indexed.
  exec("DROP TRIGGER test_refuse_committing");
  sr::release_write_slot_shared(pause);
  run_until_settled();
  for (int64_t id : ids) EXPECT_EQ(task_status(id), "done") << id;
}

// A worker that gets no connection for a step gives its claim back through the daemon, which
// returns it to the queue as soon as the database answers again: dropped, the claim would hold
// the task 'processing' (and every scan's drain) until its lease ran out five minutes later.
TEST_F(DaemonTest, AClaimAWorkerCouldNotCarryOnForLackOfAConnectionGoesBackToTheQueueAtOnce) {
  const int64_t a = text_file("a.txt", "the word zanzibar");
  std::atomic<int> extractions{0}, worker_opens{0};
  std::atomic<std::thread::id> worker{};
  start(1, [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    if (++extractions == 1) {
      // The steps after the extraction find no connection.
      worker = std::this_thread::get_id();
      begin_outage([&] { worker_opens += std::this_thread::get_id() == worker.load() ? 1 : 0; });
    }
    return "zanzibar";
  });
  turn_until([&] { return extractions != 0; });
  ASSERT_EQ(extractions, 1);
  // The worker's next step tried the pool twice (the retry) and failed.
  wait_until([&] { return worker_opens >= 2; });
  ASSERT_GE(worker_opens, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  end_outage();
  turn_until([&] { return task_status(a) == "done"; });
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(extractions, 2);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

// A claim whose release the database refuses is kept, with its lease, and released once the
// database takes it: by the daemon's settlement when a worker gave it back (its file went away
// after the claim), or at the next turn when it waited in the daemon's backlog while claims
// paused. Dropped, it stayed 'processing' until its lease ran out.
TEST_F(DaemonTest, AClaimWhoseReleaseTheDatabaseRefusesIsReleasedOnceItTakesIt) {
  namespace sr = tessaro_lib::scanner::sqlite_retry;
  for (const bool in_backlog : {false, true}) {
    SCOPED_TRACE(in_backlog ? "waiting in the backlog while paused" : "given back by its worker");
    exec("DELETE FROM file_fts_tasks; DELETE FROM files");
    const std::string suffix = in_backlog ? "q" : "w";
    const int64_t held = text_file("held" + suffix + ".txt", "held text");
    const int64_t b = text_file("b" + suffix + ".txt", "the word zanzibar");
    through_claims();
    std::atomic<bool> release{false}, held_started{false};
    start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
      ::close(fd);
      if (t.file_id == held) {
        held_started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return "text";
    });
    // The one worker is busy with `held`; b is claimed behind it.
    turn_until([&] { return held_started.load(); });
    ASSERT_TRUE(held_started);
    ASSERT_EQ(task_status(b), "processing");
    exec("CREATE TRIGGER test_refuse_release BEFORE UPDATE OF status ON file_fts_tasks WHEN OLD.file_id = " +
         std::to_string(b) + " AND OLD.status = 'processing' AND NEW.status = 'pending' BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
    sr::Slot pause = nullptr;
    if (in_backlog) {
      pause = sr::acquire_write_slot(sr::fts_pause_gate());
    } else {
      exec("UPDATE files SET status = 'deleted' WHERE id = ?1", {b});  // the worker gives the claim back
      release = true;
    }
    for (int i = 0; i < 100; ++i) {
      daemon_->turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(task_status(b), "processing");
    exec("DROP TRIGGER test_refuse_release");
    turn_until([&] { return task_status(b) != "processing"; });
    EXPECT_EQ(task_status(b), "pending");
    EXPECT_EQ(col(b, "claim_id"), "NULL");
    if (pause) sr::release_write_slot_shared(pause);
    release = true;
    const std::string b_ends = in_backlog ? "done" : "pending";  // a deleted file's task waits
    turn_until([&] { return task_status(held) == "done" && task_status(b) == b_ends; });
    EXPECT_EQ(task_status(held), "done");
    EXPECT_EQ(task_status(b), b_ends);
    daemon_.reset();
  }
}

// Stopping drains the session: results already written are committed and settled, a write that
// arrives during the drain is refused, and its task goes back to the queue.
TEST_F(DaemonTest, StoppingCommitsWhatWasWrittenAndReturnsTheRestToTheQueue) {
  const int64_t a = text_file("a.txt", "alpha zanzibar");
  const int64_t b = text_file("b.txt", "beta zanzibar");
  const int64_t slow = text_file("slow.txt", "gamma zanzibar");
  std::atomic<bool> release{false}, slow_started{false};
  start(
      3,
      [&, slow](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
        ::close(fd);
        if (t.file_id == slow) {
          slow_started = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "zanzibar";
      },
      [](ix::DaemonOptions& o) {
        o.commit_docs = 1000;
        o.commit_wait = std::chrono::minutes(10);
      });
  // a and b reach the batch while slow is in flight, so nothing commits them yet.
  turn_until([&] { return slow_started.load() && adds_ >= 2; });
  for (int i = 0; i < 40; ++i) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(daemon_->commits_launched(), 0u);
  ASSERT_EQ(docs_with("content", "zanzibar"), 0u);
  std::thread stopper([&] { daemon_->stop(); });
  // slow's write comes once the drain refuses writes: a fixed pause let a slow drain start late.
  wait_until([] { return tessaro_lib::scanner::sqlite_retry::index_write_freeze_count() != 0; });
  release = true;
  stopper.join();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "done");
  EXPECT_EQ(task_status(slow), "pending");
  EXPECT_EQ(docs_with("content", "zanzibar"), 2u);
  EXPECT_FALSE(ix::commit_permit_held());
  EXPECT_EQ(tessaro_lib::scanner::sqlite_retry::index_write_freeze_count(), 0u);
}

// While the daemon's thread is busy elsewhere, the workers' results fill their channel and the
// workers wait on it: stopping then empties it while they end, where joining them first hung.
TEST_F(DaemonTest, StoppingWithAFullResultsChannelEndsAndSettlesWhatWasDone) {
  constexpr int kFiles = 1500;  // more than the channel, the writer and its queue hold
  for (int i = 0; i < kFiles; ++i) text_file("f" + std::to_string(i) + ".txt", "zanzibar " + std::to_string(i));
  std::atomic<int> read{0};
  start(
      2,
      [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
        ::close(fd);
        ++read;
        return "zanzibar";
      },
      [](ix::DaemonOptions& o) {
        o.claim_window = 2 * kFiles;
        o.commit_docs = 100'000;
        o.commit_wait = std::chrono::minutes(10);
      });
  daemon_->turn();  // one round dispatches them all; no further turn takes results
  // Until the reads stop, past the channel's thousand: a slow host only makes it take longer.
  int seen = -1;
  for (int i = 0; i < 200 && (seen != read.load() || seen <= 1000); ++i) {
    seen = read.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_GT(seen, 1000) << "the results channel never filled";
  ASSERT_LT(seen, kFiles) << "the workers never waited";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    daemon_->stop();
    stopped = true;
  });
  for (int i = 0; i < 3000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!stopped) {
    ADD_FAILURE() << "stop() did not return within 30 s";
    std::abort();  // the stopper cannot be joined
  }
  stopper.join();
  const auto done = i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'");
  EXPECT_EQ(done + i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending'"), kFiles);
  EXPECT_GE(done, 1000) << "what was written is committed and settled";
  EXPECT_EQ(docs_with("content", "zanzibar"), static_cast<std::uint64_t>(done));
}

// A pending task for a file whose document is current is finished without reading the file;
// anything that makes the document doubtful sends it through extraction.
TEST_F(DaemonTest, AnUnchangedFileWithACurrentDocumentIsFinishedWithoutExtraction) {
  struct Case {
    const char* name;
    int64_t revision;
    const char* source;
    int64_t dirty;
    bool skipped;
  } cases[] = {{"current", 4295032833, "scan", 0, true},
               {"old_revision", 4295032832, "scan", 0, false},
               {"forced_source", 4295032833, "watcher_content_changed", 0, false},
               {"dirty", 4295032833, "scan", 1, false}};
  std::map<int64_t, bool> expect;
  for (const auto& c : cases) {
    const int64_t id = text_file(std::string(c.name) + ".txt", "some text");
    const std::string identity =
        std::to_string(i64("SELECT size FROM files WHERE id = ?1", {id})) + ":" +
        std::to_string(i64("SELECT modified_at FROM files WHERE id = ?1", {id})) + ":0";
    exec("UPDATE file_fts_tasks SET hash = ?2, content_revision = ?3, source = ?4, dirty = ?5 WHERE file_id = ?1",
         {id, identity, c.revision, std::string(c.source), c.dirty});
    expect[id] = c.skipped;
  }
  std::mutex mu;
  std::set<int64_t> extracted;
  start(2, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    std::lock_guard lk(mu);
    extracted.insert(t.file_id);
    return "some text";
  });
  run_until_settled();
  for (const auto& [id, skipped] : expect) {
    EXPECT_EQ(extracted.count(id) == 0, skipped) << id;
    EXPECT_EQ(col(id, "content_revision"), "4295032833") << id;
  }
  // Finished, not written: only the extracted files reached the index.
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 4);
  EXPECT_EQ(engine_->searcher()->num_docs(), extracted.size());
}

// The daemon records a worker's failure; when the database refuses, the result and its claim are
// kept and the record is tried again after a back-off, instead of leaving the task 'processing'
// until its lease runs out.
TEST_F(DaemonTest, AFailureTheDatabaseRefusesToRecordIsKeptAndRecordedLater) {
  const int64_t bad = text_file("bad.txt", "explodes");
  exec("CREATE TRIGGER refuse_failure BEFORE UPDATE OF status ON file_fts_tasks WHEN NEW.status = 'failed' "
       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  start(1, [](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 200; ++i) {
    daemon_->turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(task_status(bad), "processing");
  EXPECT_EQ(i64("SELECT attempt_id FROM file_fts_tasks WHERE file_id = ?1", {bad}), 1);
  exec("DROP TRIGGER refuse_failure");
  turn_until([&] { return task_status(bad) == "failed"; });
  EXPECT_EQ(task_status(bad), "failed");
  EXPECT_EQ(col(bad, "error"), "FTS_EXTRACTION_PANIC");
}

// The commit of the last batch of work folds the write-ahead log back into the database 2 s later.
TEST_F(DaemonTest, TheFinalBatchsCommitCheckpointsTheWriteAheadLogLater) {
  const fs::path wal = text("SELECT file FROM pragma_database_list WHERE name = 'main'") + "-wal";
  for (int i = 0; i < 5; ++i) text_file("w" + std::to_string(i) + ".txt", "plain note");
  start(2);
  run_until_settled();
  ASSERT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 5);
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  wait_until([&] { return fs::file_size(wal) == 0; }, std::chrono::seconds(30));
  EXPECT_EQ(fs::file_size(wal), 0u);
}

// The claim round, the move to committing and the settlement checkpoint less often while they
// write; the pooled connections they used go back with the interval every other user expects.
TEST_F(DaemonTest, TheDaemonsWritesGiveTheirConnectionsBackWithTheUsualCheckpoint) {
  const int64_t usual = i64("PRAGMA wal_autocheckpoint");
  ASSERT_LT(usual, tessaro_lib::database::kBulkCheckpointPages);
  for (int i = 0; i < 20; ++i) text_file("e" + std::to_string(i) + ".txt", "");
  text_file("read.txt", "a note a worker reads");
  start(2);
  run_until_settled();
  ASSERT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), 21);
  daemon_.reset();
  auto pool = tessaro_lib::database::db_pool();
  ASSERT_TRUE(pool.ok());
  const std::size_t idle = (*pool)->stats().idle;
  ASSERT_GT(idle, 0u);
  std::vector<tessaro_lib::database::PooledConnection> held;
  for (std::size_t i = 0; i < idle; ++i) {
    auto c = (*pool)->get(std::chrono::milliseconds(0));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(sql::query_i64(c->get(), "PRAGMA wal_autocheckpoint").value(), usual) << i;
    held.push_back(std::move(c).value());
  }
}

namespace {
// The reasons of the commits the daemon asks for, in order.
struct CommitReasons : tessaro_lib::support::log::Sink {
  std::mutex mu;
  std::vector<std::string> reasons;
  void write(const tessaro_lib::support::log::Record& r) override {
    const std::string_view m = r.message;
    if (m.find("[FTS_COMMIT] request") == std::string_view::npos) return;
    auto at = m.substr(m.find("reason=") + 7);
    std::lock_guard lk(mu);
    reasons.emplace_back(at.substr(0, at.find(' ')));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return reasons;
  }
};
}  // namespace

// A commit made because nothing is in flight while tasks still wait is no final batch: the final
// batch's commit folds the write-ahead log back, which holds up every writer of an indexing run.
TEST_F(DaemonTest, AQuietTurnWithTasksStillQueuedCommitsAsAnIdleFlushNotTheFinalBatch) {
  namespace sr = tessaro_lib::scanner::sqlite_retry;
  auto log = std::make_shared<CommitReasons>();
  tessaro_lib::support::log::install("warn,perf=debug", {log});
  const int64_t a = text_file("a.txt", "first note");
  Held held;
  start_held(1, held, "note", [](ix::DaemonOptions& o) { o.commit_wait = std::chrono::minutes(10); });
  turn_until_started(held, 1);
  ASSERT_EQ(held.started, 1);
  // Queued after the claim, and not claimed while the daemon is paused.
  const int64_t b = text_file("b.txt", "second note");
  sr::Slot pause = sr::acquire_write_slot(sr::fts_pause_gate());
  held.go = true;
  turn_until([&] { return task_status(a) == "done"; });
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "pending");
  ASSERT_FALSE(log->seen().empty());
  EXPECT_EQ(log->seen().front(), "idle_flush");
  sr::release_write_slot_shared(pause);
  run_until_settled();
  EXPECT_EQ(task_status(b), "done");
  EXPECT_EQ(log->seen().back(), "final_batch");
  daemon_.reset();
  tessaro_lib::support::log::uninstall();
}

namespace {
struct CandidateReads : tessaro_lib::support::log::Sink {
  std::atomic<int> n{0};
  void write(const tessaro_lib::support::log::Record& r) override {
    if (std::string_view(r.message).find("[FTS] candidate read") != std::string_view::npos) ++n;
  }
};
}  // namespace

// While the last commit settles the workers' results keep waking the daemon: a round after a read
// that found the queue empty reads it again once work is queued (or a short while has passed), not
// at every turn.
TEST_F(DaemonTest, ARoundAfterAReadThatFoundNothingReadsAgainOnlyOnceWorkIsQueued) {
  auto log = std::make_shared<CandidateReads>();
  tessaro_lib::support::log::install("warn,perf=debug", {log});
  const int64_t a = text_file("a.txt", "first note");
  hold_commits();
  start(1);
  turn_until([&] { return commits_at_gate() == 1; });
  ASSERT_EQ(commits_at_gate(), 1);
  const int before = log->n;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    runtime_->notify_progress();  // as a worker's result does
    daemon_->turn();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LE(log->n - before, 1 + waited.count() / 100) << "reads in 50 turns over " << waited.count() << " ms";
  const int64_t b = text_file("b.txt", "second note");
  runtime_->notify_fts_work();
  const int queued = log->n;
  daemon_->turn();
  EXPECT_EQ(log->n, queued + 1) << "new work waited for the next read";
  open_gate();
  run_until_settled();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "done");
  daemon_.reset();
  tessaro_lib::support::log::uninstall();
}

// While tasks are in flight the daemon does not wait for another writer's lock to claim more: it
// goes on settling and handing out what it holds, and claims once the lock is free.
TEST_F(DaemonTest, AClaimBehindAnotherWritersLockWaitsForALaterTurnWhileTasksAreInFlight) {
  Held held;
  const auto [a, b] = claim_behind_another_writer(held);
  EXPECT_EQ(task_status(b), "pending");
  held.go = true;
  run_until_settled();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(task_status(b), "done");
  daemon_.reset();
}

// The round after a busy one claims the busy round's candidates without reading them again: a task
// that moved on meanwhile (its file removed) is claimed as it stands now, not as it was read.
TEST_F(DaemonTest, CandidatesKeptOverABusyLockAreClaimedOnlyAsTheyStillStand) {
  Held held;
  const auto [a, b] = claim_behind_another_writer(held);
  ASSERT_EQ(task_status(b), "pending");
  exec("UPDATE files SET status = 'deleted', state_version = state_version + 1 WHERE id = ?1", {b});
  exec("UPDATE file_fts_tasks SET status = 'pending_delete', source = 'scan_orphan_cleanup', "
       "observed_file_state_version = observed_file_state_version + 1 WHERE file_id = ?1",
       {b});
  held.go = true;
  run_until_settled();
  EXPECT_EQ(task_status(a), "done");
  EXPECT_EQ(held.started, 1) << "the removed file was extracted";
  EXPECT_EQ(docs_with("content_en", "note"), 1u);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1 AND status IN ('pending', 'processing', "
                "'pending_delete', 'processing_delete', 'committing')",
                {b}),
            0);
  daemon_.reset();
}

namespace {

// Only the commit thread publishes here (no OCR scheduling pass runs): a projection that reaches
// the index is published at its commit, under the epoch its text was staged under; one that
// cannot be built hands its task back with the failure recorded on the OCR side.
TEST_F(DaemonTest, AProjectionIsPublishedAtItsCommitOrItsFailureRecorded) {
  namespace ocr = tessaro_lib::ocr;
  exec("DELETE FROM ocr_units; DELETE FROM ocr_documents; DELETE FROM ocr_work; DELETE FROM ocr_projections; "
       "DELETE FROM ocr_assessments");
  auto picture = [&](const std::string& name, const std::string& blocks_json) {
    const int64_t id = metadata_only_file(name, "not a picture");
    exec("UPDATE files SET extension = 'png' WHERE id = ?1", {id});
    exec("UPDATE file_fts_tasks SET status = 'done', metadata_visible_at = 1, metadata_visible_state_version = 1 "
         "WHERE file_id = ?1",
         {id});
    exec("INSERT INTO ocr_documents (file_id, file_version, processing_version, status, native_empty, total_units, "
         "source_class) SELECT ?1, 1, processing_version, 'success', 1, 1, 1 FROM ocr_schedule",
         {id});
    exec("INSERT INTO ocr_units VALUES (?1, 'image:0', 0, 'image', 0, ?2, NULL)", {id, blocks_json});
    return id;
  };
  const int64_t png = picture("scan.png", tessaro_lib::records::write_ocr_blocks({{"walrus", 1, {}}}));
  const int64_t broken = picture("broken.png", "not json");
  ASSERT_TRUE(ocr::settings::set_enabled(conn(), true).ok());
  ASSERT_TRUE(ocr::store::requeue_projection_txn(conn(), {png, broken}, 5).ok());
  ASSERT_EQ(col(png, "source"), "ocr_projection");

  start(1);
  run_until_settled();
  EXPECT_EQ(docs_with("content", "walrus"), 1u);
  for (int64_t id : {png, broken})
    EXPECT_EQ(text("SELECT status || ' ' || source FROM file_fts_tasks WHERE file_id = ?1", {id}), "done scan");
  EXPECT_EQ(i64("SELECT search_epoch FROM ocr_documents WHERE file_id = ?1", {png}), i64("SELECT epoch FROM ocr_settings"));
  EXPECT_EQ(i64("SELECT staged_digest IS NULL AND native_state_json IS NULL FROM ocr_documents WHERE file_id = ?1",
                {png}),
            1);
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {png}), 0);
  EXPECT_EQ(i64("SELECT projection_error LIKE 'FTS_OCR_PROJECTION_FAILED|%' FROM ocr_documents WHERE file_id = ?1",
                {broken}),
            1);
  EXPECT_EQ(i64("SELECT projection FROM ocr_work WHERE file_id = ?1", {broken}), 3);
  daemon_.reset();
}

}  // namespace

// Files with no text to read are written by the claim round itself: the extractor (a worker's
// step) sees only the files whose text must be read, and the empty one is settled as a worker
// settles it. An empty file that changed since its admission is the workers' to prove: its row is
// refreshed from the file and its text read on the next claim.
TEST_F(DaemonTest, FilesWithNoTextAreIndexedByTheClaimRoundWithoutAWorker) {
  const int64_t empty = text_file("empty.txt", "");
  const int64_t named = metadata_only_file("picture.bin", "\x89PNG");
  const int64_t pdf = text_file("blank.pdf", "");
  const int64_t note = text_file("note.txt", "a zanzibar note");
  const int64_t grown = text_file("grown.txt", "");
  std::ofstream(root() / "grown.txt", std::ios::app) << "text written after the scan";
  std::mutex mu;
  std::set<std::string> extracted;
  start(2, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    std::lock_guard lk(mu);
    extracted.insert(fs::path(t.path).filename().string());
    return t.path.find("note") != std::string::npos ? "a zanzibar note" : "";
  });
  run_until_settled();
  EXPECT_EQ(extracted, (std::set<std::string>{"blank.pdf", "grown.txt", "note.txt"}));
  for (int64_t id : {empty, named, pdf, note, grown}) EXPECT_EQ(task_status(id), "done") << id;
  EXPECT_EQ(col(grown, "error"), "NULL");
  EXPECT_EQ(i64("SELECT size FROM files WHERE id = ?1", {grown}),
            static_cast<int64_t>(fs::file_size(root() / "grown.txt")));
  const std::string mtime = std::to_string(i64("SELECT modified_at FROM files WHERE id = ?1", {empty}));
  EXPECT_EQ(col(empty, "hash"), "0:" + mtime + ":0");
  EXPECT_EQ(col(empty, "content_revision"), "4295032833");
  EXPECT_NE(col(named, "metadata_visible_at"), "NULL");
  EXPECT_EQ(engine_->searcher()->num_docs(), 5u);
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

// The index actor may be busy (its commit) when a claim round's files without text are written:
// the daemon goes on reading rounds (two ahead, then no more) instead of waiting for its answers,
// and the held rounds are settled once the actor takes them. Their rows are not claimed, and no
// round takes a file another round holds.
TEST_F(DaemonTest, ClaimRoundsOfFilesWithoutTextGoOnWhileTheIndexActorHoldsTheirWrites) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(metadata_only_file("p" + std::to_string(i) + ".bin", "\x89PNG"));
  close_gate();
  start(2, {}, [](ix::DaemonOptions& o) { o.claim_window = 2; });
  // A turn that waits for the actor's answer would wait for ever: the gate opens after 5 s.
  std::atomic<bool> turned{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !turned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open_gate();
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) daemon_->turn();
  const auto took = std::chrono::steady_clock::now() - t0;
  turned = true;
  EXPECT_LT(took, std::chrono::seconds(4)) << "a turn waited for the held writes";
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending' AND claim_id IS NULL"), 6);
  // The rows do not show these writes: the daemon's count does (two rounds of two, no third), and
  // a drain waits for their rounds.
  EXPECT_EQ(runtime_->unclaimed_in_flight(), 4u);
  auto pool = database::db_pool();
  ASSERT_TRUE(pool.ok());
  tessaro_lib::fts_engine::BarrierOptions drain{std::chrono::milliseconds(100), std::chrono::milliseconds(10), runtime_};
  auto held = tessaro_lib::fts_engine::wait_inflight_drain(**pool, drain);
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.error().find("unclaimed_rounds_open"), std::string::npos) << held.error();
  watchdog.join();
  run_until_settled();
  // The rows settle before the daemon's next turn takes the rounds' results back.
  turn_until([&] { return runtime_->unclaimed_in_flight() == 0; });
  EXPECT_EQ(runtime_->unclaimed_in_flight(), 0u);
  EXPECT_TRUE(tessaro_lib::fts_engine::wait_inflight_drain(**pool, drain).ok());
  for (int64_t id : ids) EXPECT_EQ(task_status(id), "done") << id;
  EXPECT_EQ(engine_->searcher()->num_docs(), 6u);
  EXPECT_EQ(adds_, 6);
}

// A file removed after its round of writes without text was checked, whose delete reaches the
// index actor ahead of the round's own write of it (the round is larger than the actor's channel,
// so its writer is still sending), keeps no document: that write may not stand on the round's
// earlier answer. The removal goes through the daemon's own claim and settles.
TEST_F(DaemonTest, AFileRemovedAfterItsRoundWasCheckedKeepsNoDocument) {
  constexpr int64_t kFiles = 1024;
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
       "INSERT INTO files (path, filename, file_hash, created_at, modified_at, accessed_at, managed_dir_id, "
       "state_version, can_analyze, extension) SELECT ?2 || '/p' || i || '.bin', 'p' || i || '.bin', 'h', 0, 0, 0, "
       "?3, 1, 0, 'bin' FROM n",
       {kFiles, root().string(), dir});
  exec("INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, source, observed_file_state_version) "
       "SELECT id, ?1, '', 100, 'pending', 'scan', 1 FROM files",
       {dir});
  through_claims();
  auto delete_sent = [this](int64_t id) {
    for (const auto& e : engine_->status()->snapshot(0).recent_write_events)
      if (e.op == fe::FtsWriteOp::DeleteTerm && e.stage == fe::FtsWriteStage::Send && e.detail.file_id == id)
        return true;
    return false;
  };
  std::atomic<int64_t> removed{0};
  std::atomic<std::size_t> round_size{0};
  start(1, {}, [&](ix::DaemonOptions& o) {
    o.batch_checked = [&](const std::vector<int64_t>& accepted) {
      if (removed != 0 || accepted.empty()) return;
      round_size = accepted.size();
      const int64_t gone = accepted.back();
      auto c = database::get_connection();
      ASSERT_TRUE(c.ok());
      auto tx = sql::Transaction::begin(c->get(), sql::TxBehavior::Immediate);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(c->get().execute("UPDATE files SET status = 'deleted', state_version = 2 WHERE id = ?1", {gone}).ok());
      ASSERT_TRUE(q::enqueue_delete_task(c->get(), gone, dir, q::unix_now(), "scan_orphan_cleanup", 2).ok());
      ASSERT_TRUE(tx->commit().ok());
      removed = gone;
      // The daemon claims the removal meanwhile, and its delete is on its way to the actor.
      wait_until([&] { return delete_sent(gone); });
      EXPECT_TRUE(delete_sent(gone));
    };
  });
  run_until_settled();
  const int64_t gone = removed;
  ASSERT_NE(gone, 0) << "no round of files without text was checked";
  EXPECT_GT(round_size, fe::kActorChannelCapacity);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE file_id = ?1", {gone}), 0);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'done'"), kFiles - 1);
  const auto term = lumbra::Term::from_field_u64(engine_->fields()->file_id, static_cast<std::uint64_t>(gone));
  auto hits = engine_->searcher()->term_docs(term);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 0u) << "the removed file's document was written back";
  EXPECT_EQ(engine_->searcher()->num_docs(), static_cast<std::uint64_t>(kFiles - 1));
}

// Tasks written without a claim keep their rows pending until the settlement after the index
// commit: a daemon that ends between the two (here its settlement is refused until it stops)
// leaves them pending with their documents in the index, and the next one writes and settles
// them again, the documents replaced, not doubled.
TEST_F(DaemonTest, UnclaimedTasksWhoseSettlementNeverRanArePendingAndRedone) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(metadata_only_file("p" + std::to_string(i) + ".bin", "\x89PNG"));
  ids.push_back(text_file("empty.txt", ""));
  const int64_t note = text_file("note.txt", "a zanzibar note");
  ids.push_back(note);
  exec("CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON file_fts_tasks WHEN NEW.status = 'done' "
       "BEGIN SELECT RAISE(ABORT, 'settlement refused'); END");
  // One commit for all five: the refused settlement holds the commit slot, so a commit of the
  // first results alone (a loaded machine returns them turns apart) would leave the rest unwritten.
  start(1, {}, [](ix::DaemonOptions& o) { o.commit_wait = std::chrono::minutes(10); });
  // The commit waits for the disk.
  turn_until([&] { return engine_->searcher()->num_docs() >= ids.size(); }, std::chrono::seconds(60));
  ASSERT_EQ(engine_->searcher()->num_docs(), ids.size()) << "the index commit did not happen";
  daemon_->stop();
  daemon_.reset();
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE status = 'pending' AND claim_id IS NULL"), 5);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM file_fts_tasks WHERE attempt_id <> 0"), 0);
  EXPECT_EQ(col(note, "hash"), "old:h:1");
  exec("DROP TRIGGER refuse_done");
  start(1);
  run_until_settled();
  for (int64_t id : ids) EXPECT_EQ(task_status(id), "done") << id;
  EXPECT_EQ(engine_->searcher()->num_docs(), ids.size());
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
  EXPECT_EQ(adds_, 10);
}

// A file with text goes to a worker without a claim. What the worker cannot finish is read again
// under a claim, which records the failure as for any claimed task: one attempt, the error, the
// document by name where the text could not be read.
TEST_F(DaemonTest, AFailureOfAnUnclaimedTaskIsRecordedByTheClaimItFallsBackTo) {
  struct Case {
    const char* name;
    const char* thrown;  // by the extractor; null: the index write fails
    const char* error;   // the row's error, or its prefix
    std::size_t docs;
  };
  for (const Case c : {Case{"unreadable", "FTS_EXTRACTION_FAILED|Parse(\"broken\")", "FTS_EXTRACTION_FAILED|Parse(\"broken\")", 1},
                       Case{"panic", "boom", "FTS_EXTRACTION_PANIC", 0},
                       Case{"write", nullptr, "FTS_WRITER_ERROR|", 0}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM file_fts_tasks; DELETE FROM files");
    daemon_.reset();
    const int64_t id = text_file(std::string(c.name) + ".txt", "some zanzibar text");
    if (!c.thrown) {
      std::lock_guard lk(fault_mu_);
      add_fault_ = lumbra::LumbraError::data_corruption("bad document");
      add_fault_uses_ = 2;
    }
    const std::size_t docs_before = engine_->searcher()->num_docs();
    SeenClaims seen;
    start_seeing(seen, "some zanzibar text", c.thrown);
    run_until_settled();
    EXPECT_EQ(task_status(id), "failed");
    EXPECT_EQ(col(id, "error").rfind(c.error, 0), 0u) << col(id, "error");
    EXPECT_EQ(col(id, "attempt_id"), "1");
    EXPECT_EQ(col(id, "claim_id"), "NULL");
    const auto claims = seen.taken();
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_TRUE(claims[0].empty());
    EXPECT_FALSE(claims[1].empty());
    EXPECT_EQ(engine_->searcher()->num_docs() - docs_before, c.docs);
    {
      std::lock_guard lk(fault_mu_);
      add_fault_.reset();
    }
  }
}

// A file that failed before is claimed in its first round: sent without a claim, its worker
// would only hand it back to be claimed in the next.
TEST_F(DaemonTest, AFileThatFailedBeforeIsClaimedAtOnce) {
  const int64_t id = text_file("again.txt", "some zanzibar text");
  exec("UPDATE file_fts_tasks SET error = 'FTS_EXTRACTION_FAILED|earlier' WHERE file_id = ?1", {id});
  SeenClaims seen;
  start_seeing(seen, "some zanzibar text");
  run_until_settled();
  EXPECT_EQ(task_status(id), "done");
  EXPECT_EQ(runtime_->rounds_begun(), 0u);
  const auto claims = seen.taken();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_FALSE(claims[0].empty());
}

// A file queued again while its unclaimed task is read (a change the watcher saw, in another
// second) is not settled by that read: it stays pending and is read again for the new version.
// A walk that only raises the file's version has the row follow it, so a claim can take it.
TEST_F(DaemonTest, AnUnclaimedTaskQueuedAgainDuringItsReadIsNotSettledByIt) {
  for (const bool requeue : {true, false}) {
    SCOPED_TRACE(requeue ? "queued again" : "version raised only");
    exec("DELETE FROM file_fts_tasks; DELETE FROM files");
    daemon_.reset();
    const int64_t id = text_file(requeue ? "queued.txt" : "raised.txt", "first zanzibar");
    const std::size_t second_before = docs_with("content_en", "second");
    std::atomic<int> reads{0};
    start(1, [&](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
      ::close(fd);
      if (reads++ == 0) {
        auto conn = database::get_connection();
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) return "first";
        if (requeue) {
          EXPECT_TRUE(q::enqueue_task(conn->get(), id, dir, "watcher_content_changed", q::unix_now(), 1).ok());
        } else {
          EXPECT_TRUE(conn->get().execute("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {id}).ok());
        }
        return "first";
      }
      return "second";
    });
    run_until_settled();
    EXPECT_EQ(task_status(id), "done");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(docs_with("content_en", "second") - second_before, 1u);
    EXPECT_EQ(docs_with("content_en", "first"), 0u);
  }
}

// A file removed while its text is read without a claim gets no document from that read: the
// write's guard finds the row no longer the one read (pending at its attempt and version, its file
// active). The removal then settles as any other.
TEST_F(DaemonTest, AFileRemovedWhileItIsReadWithoutAClaimIsNotWrittenByTheRead) {
  const int64_t gone = text_file("gone.txt", "old zanzibar words");
  std::atomic<int> reads{0};
  start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    ++reads;
    EXPECT_TRUE(t.claim.claim_id.empty());
    auto c = database::get_connection();
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      EXPECT_TRUE(c->get().execute("UPDATE files SET status = 'deleted', state_version = 2 WHERE id = ?1", {gone}).ok());
      EXPECT_TRUE(q::enqueue_delete_task(c->get(), gone, dir, q::unix_now(), "scan_orphan_cleanup", 2).ok());
    }
    return "old zanzibar words";
  });
  run_until_settled();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(adds_, 0) << "the read's write reached the index";
  bool refused = false;
  for (const auto& e : engine_->status()->snapshot(0).recent_write_events)
    refused = refused || (e.op == fe::FtsWriteOp::UpsertDocument && e.status == fe::FtsWriteStatus::Rejected &&
                          e.detail.file_id == gone && e.error_debug == std::optional<std::string>("FTS_STALE_CLAIM"));
  EXPECT_TRUE(refused);
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1", {gone}), 0);
  EXPECT_EQ(engine_->searcher()->num_docs(), 0u);
}

// A worker that cannot bring the row of a file whose version was raised to that version (the
// database refuses it) hands it to the daemon, which retries until it can; left as it was, the
// row would stay pending at a version no claim takes.
TEST_F(DaemonTest, ARowItsWorkerCouldNotBringToItsFilesVersionIsBroughtByTheDaemon) {
  const int64_t id = text_file("raised.txt", "first zanzibar");
  exec("CREATE TRIGGER refuse_follow BEFORE UPDATE OF observed_file_state_version ON file_fts_tasks "
       "WHEN OLD.claim_id IS NULL AND NEW.status = 'pending' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::atomic<int> reads{0};
  start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    if (reads++ == 0) {
      EXPECT_TRUE(t.claim.claim_id.empty());
      auto conn = database::get_connection();
      EXPECT_TRUE(conn.ok());
      if (conn.ok()) {
        EXPECT_TRUE(conn->get().execute("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {id}).ok());
      }
      return "first";
    }
    return "second";
  });
  // The worker's attempt and the daemon's first ones are refused.
  turn_until([&] { return reads != 0 && runtime_->unclaimed_reading() == 0; });
  for (int i = 0; i < 5; ++i) daemon_->turn();
  ASSERT_EQ(reads, 1);
  EXPECT_EQ(col(id, "observed_file_state_version"), "1");
  exec("DROP TRIGGER refuse_follow");
  run_until_settled();
  EXPECT_EQ(task_status(id), "done");
  EXPECT_EQ(col(id, "observed_file_state_version"), "2");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(docs_with("content_en", "second"), 1u);
}

// A row whose follow was lost (the daemon gave up its retries, or the process ended) is pending
// at a version its file left, which no claim takes: the next round brings it to the file's.
TEST_F(DaemonTest, ARowLeftBehindItsFilesVersionIsBroughtToItByTheNextRound) {
  const int64_t note = text_file("note.txt", "some zanzibar text");
  const int64_t picture = metadata_only_file("picture.bin", "\x89PNG");
  exec("UPDATE files SET state_version = state_version + 1");
  start(1, [](const q::FtsClaimedTask&, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    return "some zanzibar text";
  });
  run_until_settled();
  for (int64_t id : {note, picture}) {
    EXPECT_EQ(task_status(id), "done") << id;
    EXPECT_EQ(col(id, "observed_file_state_version"), "2") << id;
  }
  EXPECT_EQ(docs_with("content_en", "zanzibar"), 1u);
}

// A removal ahead of a file read unclaimed in the same round reaches the worker first: behind the
// read it would wait for it, and a scan's drain with it.
TEST_F(DaemonTest, ARemovalAheadOfAnUnclaimedReadIsNotQueuedBehindIt) {
  const int64_t gone = text_file("gone.txt", "old words");
  const int64_t note = text_file("note.txt", "some zanzibar text");
  exec("UPDATE files SET status = 'deleted', state_version = state_version + 1 WHERE id = ?1", {gone});
  exec("UPDATE file_fts_tasks SET status = 'pending_delete', source = 'scan_orphan_cleanup', "
       "observed_file_state_version = observed_file_state_version + 1 WHERE file_id = ?1",
       {gone});
  std::atomic<bool> removed_first{false};
  start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    EXPECT_TRUE(t.claim.claim_id.empty());
    // The one worker is here: the removal can settle meanwhile only if it was handed out first.
    auto conn = database::get_connection();
    EXPECT_TRUE(conn.ok());
    for (int i = 0; conn.ok() && i < 400 && !removed_first; ++i) {
      auto n = sql::query_i64(conn->get(), "SELECT COUNT(*) FROM files WHERE id = ?1", {gone});
      removed_first = n.ok() && *n == 0;
      if (!removed_first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "some zanzibar text";
  });
  run_until_settled();
  EXPECT_TRUE(removed_first);
  EXPECT_EQ(task_status(note), "done");
  EXPECT_EQ(i64("SELECT COUNT(*) FROM files WHERE id = ?1", {gone}), 0);
}

// A read held behind a task of its round that the claim then does not take (here a row at a
// version its file left) goes to the worker in that same turn, not a turn later.
TEST_F(DaemonTest, AReadHeldForAClaimThatTakesNothingStartsInTheSameTurn) {
  const int64_t stale = text_file("rebuild.txt", "a rebuilt note");
  const int64_t note = text_file("note.txt", "some zanzibar text");
  exec("UPDATE files SET state_version = state_version + 1 WHERE id = ?1", {stale});
  exec("UPDATE file_fts_tasks SET source = 'manual_rebuild', updated_at = ?2 WHERE file_id = ?1",
       {stale, q::unix_now() + 3600});
  Held held;
  start_held(1, held, "some zanzibar text");
  daemon_->turn();
  wait_until([&] { return held.started > 0; });
  EXPECT_EQ(held.started, 1);
  held.go = true;
  turn_until([&] { return task_status(note) == "done"; });
  EXPECT_EQ(task_status(note), "done");
}

// The round's stages come in priority order; taking its files without text out first leaves the
// rest in that order: a newer rebuild still goes to the worker ahead of older ordinary content.
TEST_F(DaemonTest, TasksLeftAfterTheUnclaimedWritesKeepTheirPriorityOrder) {
  const int64_t ordinary = text_file("ordinary.txt", "an ordinary note");
  const int64_t rebuild = text_file("rebuild.txt", "a rebuilt note");
  const int64_t picture = metadata_only_file("picture.bin", "\x89PNG");
  exec("UPDATE file_fts_tasks SET updated_at = 100 WHERE file_id = ?1", {ordinary});
  exec("UPDATE file_fts_tasks SET updated_at = 150 WHERE file_id = ?1", {picture});
  exec("UPDATE file_fts_tasks SET updated_at = 200, source = 'manual_rebuild' WHERE file_id = ?1", {rebuild});
  std::mutex mu;
  std::vector<std::string> order;
  start(1, [&](const q::FtsClaimedTask& t, int fd, std::uint64_t) -> std::string {
    ::close(fd);
    std::lock_guard lk(mu);
    order.push_back(fs::path(t.path).filename().string());
    return "a note";
  });
  run_until_settled();
  EXPECT_EQ(order, (std::vector<std::string>{"rebuild.txt", "ordinary.txt"}));
  for (int64_t id : {ordinary, rebuild, picture}) EXPECT_EQ(task_status(id), "done") << id;
}

// A row changed in the second its round reads it may be queued again within that second with the
// same updated_at, which a settlement without a claim cannot tell from the row read: such a row
// is claimed (its attempt counted); an older one is written without a claim.
TEST_F(DaemonTest, ATaskChangedInTheSecondOfTheReadIsClaimedNotWrittenUnclaimed) {
  const int64_t older = metadata_only_file("older.bin", "\x89PNG");
  const int64_t fresh = metadata_only_file("fresh.bin", "\x89PNG");
  exec("UPDATE file_fts_tasks SET updated_at = 1000 WHERE file_id = ?1", {older});
  exec("UPDATE file_fts_tasks SET updated_at = ?2 WHERE file_id = ?1", {fresh, q::unix_now() + 3600});
  start(1);
  run_until_settled();
  for (int64_t id : {older, fresh}) EXPECT_EQ(task_status(id), "done") << id;
  EXPECT_EQ(col(older, "attempt_id"), "0");
  EXPECT_EQ(col(fresh, "attempt_id"), "1");
}

// A pinned or containerised program sizes its workers by the processors it may run on.
TEST_F(DaemonTest, TheWorkerCountFollowsTheProcessorsThisProcessMayUse) {
  cpu_set_t all, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 5) GTEST_SKIP() << "needs five processors to tell two from all";
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++n;
  // The workers name themselves once they run.
  auto workers = [] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(e.path() / "comm"), name);
      n += name.rfind("fts-worker-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  start(0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  wait_until([&] { return workers() >= ix::worker_count_for(2); });
  EXPECT_EQ(workers(), ix::worker_count_for(2));
}
