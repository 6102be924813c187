// The behaviour log: merging a batch, work segments, and events through the running dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "behavior_log/behavior_log.h"
#include "config/config.h"
#include "platform/fake/fake_activity.h"
#include "support/channel.h"
#include "support/sqlite.h"
#include "tests/knowledge/fixture.h"

namespace {

using namespace ktest;
namespace bl = tessaro_lib::behavior_log;

// Fields not named here keep their defaults, so a test sets durations or target fields on the
// returned event when it needs them.
bl::FileEvent ev(std::string path, std::uint16_t kind, std::int64_t ts) {
  bl::FileEvent e;
  e.file_path = std::move(path);
  e.event_kind = kind;
  e.timestamp = ts;
  return e;
}

TEST(BehaviorLogMerge, RepeatedKeysFoldIntoTheirFirstRow) {
  std::vector<bl::FileEvent> batch;
  // The hundred events differ in timestamp alone, 1000 to 1099, so 1099 in the merged row shows
  // that folding keeps the last time, not the first.
  for (int i = 0; i < 100; ++i) batch.push_back(ev("/a", 100, 1000 + i));
  auto merged = bl::merge_file_events(batch);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].interaction_count, 100u);
  EXPECT_EQ(merged[0].timestamp, 1099);

  // Durations, the target application and the later window title.
  struct Case {
    std::optional<std::int64_t> first, second, want;
  };
  // A missing duration does not wipe out a known one, whichever side it is on, and two known ones
  // add up: 300 + 500 = 800.
  for (const Case& c : {Case{std::nullopt, 500, 500}, Case{300, std::nullopt, 300}, Case{300, 500, 800}}) {
    auto a = ev("/d", 1, 1), b = ev("/d", 1, 2);
    a.duration_ms = c.first;
    b.duration_ms = c.second;
    a.target_window_title = "old";
    b.target_window_title = "new";
    auto m = bl::merge_file_events({a, b});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].duration_ms, c.want);
    EXPECT_EQ(m[0].target_window_title, "new");
  }
  auto a = ev("/p", 1, 1), b = ev("/p", 1, 2), c = ev("/q", 1, 3), d = ev("/p", 1, 4);
  // The target application is part of the key, so b gets a row of its own although path and kind
  // match a. Event d still folds into a across b and c, and rows stay in order of first
  // appearance: /p, /p with the application, /q.
  b.target_app_path = "/usr/bin/x";
  auto m = bl::merge_file_events({a, b, c, d});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].file_path, "/p");
  EXPECT_EQ(m[0].interaction_count, 2u);  // a and d
  EXPECT_EQ(m[1].target_app_path, "/usr/bin/x");
  EXPECT_EQ(m[2].file_path, "/q");
}

TEST(BehaviorLogSegment, RotatesOnlyAfterMoreThanFifteenIdleMinutes) {
  EXPECT_EQ(bl::make_work_segment_id(0x18c0a1b2c3dLL, 0xbeef), "18c0a1b2c3d-beef");
  // A negative time is written as 0, not as a signed or wrapped hex number.
  EXPECT_EQ(bl::make_work_segment_id(-5, 0), "0-0");
  // The argument is the idle time in milliseconds, not a clock. 15 * 60 * 1000 = 900000 still
  // keeps the segment, 900001 starts a new one, and the short idle of 10 afterwards stays in that
  // new one. The current segment is remembered between calls, so the order of these calls matters.
  const std::string first = bl::stamp_work_segment(0);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]+-[0-9a-f]+")));
  EXPECT_EQ(bl::stamp_work_segment(900000), first);
  const std::string next = bl::stamp_work_segment(900001);
  EXPECT_NE(next, first);
  EXPECT_EQ(bl::stamp_work_segment(10), next);
}

struct BehaviorLogCommands : KnowledgeBound {};

TEST_F(BehaviorLogCommands, EventsReachTheirTablesStampedAndMerged) {
  // The checks below count whole tables, so rows from earlier tests have to go first.
  exec("DELETE FROM file_event_log; DELETE FROM knowledge_session_events;");
  // Ten events with one key must end up as a single row. The segment id "x" sent here is there to
  // be replaced by the logger's own.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(answer(shell->call("log_file_event",
                                   R"({"payload":{"file_path":"/l/a.txt","event_kind":100,"timestamp":5,"work_segment_id":"x"}})"))
                    .is_null());
  // With the switch off the event is refused before it is queued. The session row below therefore
  // counts one interaction, not two.
  set_knowledge(false);
  EXPECT_EQ(rejection(shell->call("log_knowledge_event", R"({"payload":{"entity_id":3,"event_kind":1,"timestamp":5}})")),
            "KNOWLEDGE_DISABLED");
  set_knowledge(true);
  EXPECT_TRUE(answer(shell->call("log_knowledge_event", R"({"payload":{"entity_id":3,"event_kind":1,"timestamp":5}})"))
                  .is_null());
  // Refused payloads queue nothing.
  for (const char* bad : {R"({"payload":{"file_path":"/l/a.txt","event_kind":100}})",
                          R"({"payload":{"file_path":"/l/a.txt","event_kind":70000,"timestamp":1}})",
                          R"({"payload":{"file_path":"/l/a.txt","event_kind":1,"timestamp":1,"extra_json":{}}})"})
    EXPECT_NE(rejection(shell->call("log_file_event", bad)), "");

  // The rows are written on another thread, so the test polls for up to 50 * 100 ms = 5 s and
  // stops once the two tables together hold two rows.
  std::int64_t rows = 0;
  for (int i = 0; i < 50 && rows < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rows = count("SELECT (SELECT COUNT(*) FROM file_event_log) + (SELECT COUNT(*) FROM knowledge_session_events)");
  }
  ASSERT_EQ(rows, 2);
  // The count of 10 shows that the refused payload with the same path and kind was not added, and
  // the 1 that the caller's segment id was not stored.
  EXPECT_EQ(text("SELECT interaction_count || '|' || (work_segment_id <> 'x') FROM file_event_log"), "10|1");
  EXPECT_TRUE(std::regex_match(text("SELECT work_segment_id FROM file_event_log"), std::regex("[0-9a-f]+-[0-9a-f]+")));
  // The event came without a sequence number and is stored with 0.
  EXPECT_EQ(text("SELECT entity_id || '|' || event_seq || '|' || interaction_count FROM knowledge_session_events"),
            "3|0|1");
  auto status = bl::file_logger_status();
  // The status is an optional and is read only after events have gone through, when the logger has
  // been started.
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->initialized);
  EXPECT_EQ(status->queue_capacity, 5000u);
}

// A burst larger than the queue while the writer is held up: every call succeeds, and each event
// is either written or counted as dropped.
TEST_F(BehaviorLogCommands, AFullQueueDropsAndCountsTheRest) {
  exec("DELETE FROM file_event_log");
  // The logger and its counter may come from an earlier test.
  ASSERT_TRUE(answer(shell->call("log_file_event",
                                 R"({"payload":{"file_path":"/l/first.txt","event_kind":1,"timestamp":1}})"))
                  .is_null());
  // Waiting for this row proves that the logger runs and has taken the first event off its queue
  // before the write lock is taken. The row stays in the table, which is why it is subtracted from
  // the count later.
  for (int i = 0; i < 50 && count("SELECT COUNT(*) FROM file_event_log") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(count("SELECT COUNT(*) FROM file_event_log"), 1);
  // The counter runs on for the life of the process, so the test works with the difference from
  // this value.
  const std::uint64_t dropped_before = bl::file_logger_status()->dropped_total;

  constexpr int kEvents = 6000;
  {
    // The block ends the transaction before it gives back the connection the transaction runs on.
    auto holder = database::get_connection();
    ASSERT_TRUE(holder.ok());
    // An immediate transaction takes SQLite's write lock at once, so the logger's own insert has
    // to wait while the burst is sent.
    auto tx = tessaro_lib::support::sqlite::Transaction::begin(holder->get(),
                                                               tessaro_lib::support::sqlite::TxBehavior::Immediate);
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < kEvents; ++i) {
      // Each path is different, so nothing is merged and one written row stands for one event.
      const auto r = shell->call("log_file_event", R"({"payload":{"file_path":"/l/f)" + std::to_string(i) +
                                                       R"(.txt","event_kind":1,"timestamp":2}})");
      // A full queue must not show in the answer: the caller gets the same null whether its event
      // was queued or dropped.
      ASSERT_TRUE(answer(r).is_null()) << i << ": " << r.json;
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  auto dropped = [&] { return static_cast<std::int64_t>(bl::file_logger_status()->dropped_total - dropped_before); };
  // The queue holds 5,000 and the held-up writer one batch of 100.
  EXPECT_GE(dropped(), kEvents - static_cast<std::int64_t>(bl::kQueueCapacity + bl::kBatchSize));
  std::int64_t written = 0;
  // Draining the queue takes several batches, so the sum is polled for up to 10 s until it
  // accounts for the whole burst.
  for (int i = 0; i < 100; ++i) {
    written = count("SELECT COUNT(*) FROM file_event_log") - 1;
    if (written + dropped() == kEvents) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(written + dropped(), kEvents);
  // What was already in the queue must survive the wait for the lock, so at least a full queue's
  // worth is written.
  EXPECT_GE(written, static_cast<std::int64_t>(bl::kQueueCapacity));
}

// At shutdown the close writes what is queued at once (the logger's idle second has not passed)
// and ends the thread before the pool goes; later events are dropped and counted. The close is for
// good, so it runs in a child process of its own.
TEST_F(BehaviorLogCommands, TheCloseWritesWhatIsQueuedAndEndsTheLogger) {
  // In this style the child starts the test program afresh and runs this test up to the statement
  // below, rather than forking a process that already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  exec("DELETE FROM file_event_log");
  // Failed expectations in the child would not reach the parent, so its checks are gathered in ok
  // and handed back as the exit code. Leaving through _Exit skips static destructors, which keeps
  // the result independent of teardown.
  EXPECT_EXIT(
      {
        const char* ev = R"({"payload":{"file_path":"/l/last.txt","event_kind":1,"timestamp":1}})";
        bool ok = answer(shell->call("log_file_event", ev)).is_null();
        const auto before = bl::file_logger_status()->dropped_total;
        bl::close_loggers();
        ok = ok && count("SELECT COUNT(*) FROM file_event_log") == 1;
        ok = ok && answer(shell->call("log_file_event", ev)).is_null();
        const auto after = bl::file_logger_status();
        ok = ok && !after->initialized && after->dropped_total == before + 1;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Batch sizes the logger handed to its writer, in order.
std::mutex g_written_mu;
// Signalled after each recorded batch, so a test can sleep until the logger thread has written
// enough.
std::condition_variable g_written_cv;
// Guarded by g_written_mu, since the logger thread appends while the test thread reads; it is
// cleared before each case.
std::vector<std::size_t> g_written;

// Stands in for the database writer and runs on the logger's thread.
void record_batch(const std::vector<bl::FileEvent>& batch) {
  std::lock_guard<std::mutex> g(g_written_mu);
  g_written.push_back(batch.size());
  g_written_cv.notify_all();
}

// Returns a copy once at least n batches are recorded, or after 20 s with whatever is there, so a
// logger that stalls fails the comparison instead of hanging the test. With n = 0 it returns at
// once. Extra batches are returned too, and so show up as a mismatch.
std::vector<std::size_t> written_when(std::size_t n) {
  std::unique_lock<std::mutex> g(g_written_mu);
  g_written_cv.wait_for(g, std::chrono::seconds(20), [&] { return g_written.size() >= n; });
  return g_written;
}

TEST(BehaviorLogLogger, WritesFullBatchesThenTheRestWhenIdleOrClosed) {
  using std::chrono::milliseconds;
  using V = std::vector<std::size_t>;
  struct Case {
    int queued;
    // How long the logger waits for another event before it writes a batch that is not full.
    milliseconds idle;
    bool close;
    V want;
  };
  // A long idle wait shows what the close alone writes; a short one what the idle wait writes.
  for (const Case& c : {Case{250, milliseconds(20), false, V{100, 100, 50}}, Case{1, milliseconds(20), false, V{1}},
                        Case{250, std::chrono::hours(1), true, V{100, 100, 50}},
                        Case{30, std::chrono::hours(1), true, V{30}}, Case{0, std::chrono::hours(1), true, V{}}}) {
    {
      std::lock_guard<std::mutex> g(g_written_mu);
      g_written.clear();
    }
    // The queue is filled before the logger starts, so the batch sizes do not depend on how fast
    // events arrive.
    auto [tx, rx] = tessaro_lib::support::chan::bounded<bl::FileEvent>(bl::kQueueCapacity);
    // These events share one key, yet batches of 100 are expected, so the writer is handed events
    // that have not been merged.
    for (int i = 0; i < c.queued; ++i) ASSERT_EQ(tx.try_send(ev("/q", 100, i)), tessaro_lib::support::chan::SendStatus::Ok);
    // The receiver moves into the thread; the lambda has to be mutable to move it on into the
    // logger.
    std::thread logger([r = std::move(rx), idle = c.idle]() mutable { bl::file_event_logger(std::move(r), &record_batch, idle); });
    // Destroying the sender is what closes the channel and ends the logger. The optional lets the
    // test choose that moment.
    std::optional<tessaro_lib::support::chan::Sender<bl::FileEvent>> sender(std::move(tx));
    if (c.close) {
      // With an idle wait of an hour, the two full batches can be seen before the close while the
      // last 50 still wait. The cases with 30 and 0 events have no full batch to look for.
      if (c.queued >= 200) {
        EXPECT_EQ(written_when(2), (V{100, 100}));  // full batches go at once
      }
      sender.reset();
      // Joining first makes the record final. The empty case needs this, because waiting for zero
      // batches returns immediately.
      logger.join();
      EXPECT_EQ(written_when(c.want.size()), c.want) << c.queued;
    } else {
      // The sender is still open here, so the last, partial batch can have come from the idle wait
      // alone.
      EXPECT_EQ(written_when(c.want.size()), c.want) << c.queued;
      sender.reset();
      logger.join();
      EXPECT_EQ(written_when(c.want.size()), c.want) << "nothing more at the close";
    }
  }
}

}  // namespace
