// The status slot and its publisher: stale marking, the emitted event, the one-second gate and
// the status command against the real report.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "database/database.h"
#include "processing_status/publisher.h"

using namespace cmdtest;
namespace ps = tessaro_lib::processing_status;

namespace {

struct Publisher : Bound {
  void SetUp() override {
    Bound::SetUp();
    ps::latest_report().set(std::nullopt);
    builds = 0;
  }
  void TearDown() override {
    wait_idle();
    ps::latest_report().set(std::nullopt);
    ps::reopen_refresh_for_testing();  // after a test of the shutdown's close
  }
  // The shell's publisher builds its reports with `build`.
  void use(ps::ReportBuilder build) {
    publisher = std::make_shared<ps::StatusPublisher>(std::move(build));
    shell->manage_service(publisher);
  }
  // Reports numbered by their build, each held while `hold` is set.
  void use_held(std::atomic<bool>& hold) {
    use([this, &hold]() -> support::Result<ps::ProcessingStatusReport> {
      int n = ++builds;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return sample(n);
    });
  }
  // The builds begun so far, once there are `n` of them or two seconds have passed.
  int wait_builds(int n) const {
    for (int i = 0; i < 1000 && builds.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return builds.load();
  }
  static void wait_idle() {
    for (int i = 0; i < 500 && ps::publisher_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Events are delivered to the front end through the fake shell; the status goes to the main
  // window alone.
  std::vector<json> events() const {
    std::vector<json> out;
    for (auto& d : shell->deliveries()) {
      if (d.event != ps::kStatusEvent) continue;
      EXPECT_EQ(d.window, std::optional<std::string>("main"));
      out.push_back(json::parse(d.payload));
    }
    return out;
  }
  static ps::ProcessingStatusReport sample(int64_t revision) {
    ps::ProcessingStatusReport r;
    r.revision = revision;
    for (const char* k : {"scan", "text", "ocr", "search"}) {
      ps::ProcessingStage st;
      st.kind = k;
      r.tasks.push_back(st);
    }
    return r;
  }
  static void exec(const std::string& q) {
    auto conn = database::get_connection();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->get().execute_batch(q).ok()) << q;
  }
  // The database holds three files whose text is still to be read; the report starts afresh.
  static void three_pending_text_files() {
    exec("DELETE FROM file_fts_tasks; DELETE FROM files; DELETE FROM scan_jobs; DELETE FROM scan_directories;");
    for (int i = 1; i <= 3; ++i)
      exec("INSERT INTO files (id, path, filename, extension, file_hash, created_at, modified_at, accessed_at, "
           "can_analyze, filename_pinyin, path_pinyin) VALUES (" + std::to_string(i) + ", '/d/n" + std::to_string(i) +
           ".txt', 'n.txt', 'txt', 'h', 0, 5, 0, 1, 'n.txt', '/d/n.txt');"
           "INSERT INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
           "metadata_visible_at, metadata_visible_state_version) VALUES (" + std::to_string(i) +
           ", 1, '', 0, 'pending', 0, 1, 0);");
    ps::reset_report_cache();
  }
  // The text stage of the held report.
  static json held_text() {
    auto held = ps::latest_report().get();
    EXPECT_TRUE(held && std::holds_alternative<ps::ProcessingStatusReport>(*held));
    if (!held || !std::holds_alternative<ps::ProcessingStatusReport>(*held)) return {};
    return json::parse(ps::report_to_json(std::get<ps::ProcessingStatusReport>(*held)))["tasks"][1];
  }
  std::atomic<int> builds{0};
  std::shared_ptr<ps::StatusPublisher> publisher;
};

TEST_F(Publisher, FailedFirstBuildStoresTheCodeAndEmitsNothing) {
  use([this]() -> support::Result<ps::ProcessingStatusReport> {
    ++builds;
    return support::err("disk on fire");
  });
  publisher->publish(shell.get());
  auto held = ps::latest_report().get();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::get<std::string>(*held), "PROCESSING_STATUS_UNAVAILABLE");
  EXPECT_TRUE(events().empty());
}

TEST_F(Publisher, FailedLaterBuildReEmitsTheHeldReportMarkedStale) {
  bool fail = false;
  use([&]() -> support::Result<ps::ProcessingStatusReport> {
    if (fail) return support::err("locked");
    return sample(41);
  });
  publisher->publish(shell.get());
  fail = true;
  publisher->publish(shell.get());
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["refresh_failed"], false);
  EXPECT_EQ(ev[1]["refresh_failed"], true);
  EXPECT_EQ(ev[1]["revision"], 41);
}

TEST_F(Publisher, StatusCommandWaitsForTheFirstReportAndRequestsAreGated) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  use([this]() -> support::Result<ps::ProcessingStatusReport> {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return sample(7);
  });
  json first = answer(shell->call("get_processing_status"));
  EXPECT_EQ(first["revision"], 7);
  EXPECT_EQ(first["tasks"].size(), 4u);
  // Within the second: answered from the slot, and any number of calls build once more, when
  // the second is up.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer(shell->call("get_processing_status")), first);
  EXPECT_EQ(builds.load(), 1);
  wait_idle();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(events().size(), 2u);
}

// A request held back by the second is published once it is up, with no later request to carry
// it: the slot ends with the answer of the last change. A burst still builds about once a second.
TEST_F(Publisher, AHeldBackRequestIsPublishedOnceTheSecondIsUpAndABurstKeepsThePace) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  std::atomic<int> state{1};
  use([&]() -> support::Result<ps::ProcessingStatusReport> {
    ++builds;
    return sample(state.load());
  });
  auto held_revision = [] {
    auto held = ps::latest_report().get();
    return held && std::holds_alternative<ps::ProcessingStatusReport>(*held)
               ? std::get<ps::ProcessingStatusReport>(*held).revision
               : int64_t{-1};
  };
  publisher->request(shell.get());
  wait_idle();
  EXPECT_EQ(held_revision(), 1);
  state = 2;
  publisher->request(shell.get());  // within the second, and the last request
  EXPECT_EQ(held_revision(), 1);
  wait_idle();
  EXPECT_EQ(held_revision(), 2);
  EXPECT_EQ(builds.load(), 2);

  // 40 changes over two seconds, each asking for a publication.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 3; i < 43; ++i) {
    state = i;
    publisher->request(shell.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  wait_idle();
  EXPECT_EQ(held_revision(), 42);
  EXPECT_LE(builds.load() - 2, static_cast<int>(spent) + 2);
  EXPECT_EQ(events().back()["revision"], 42);
}

// The end of a piece of work is published at once, past the one-second gate; one that meets a
// running publication follows it, since that one may have read the database before the change.
TEST_F(Publisher, UrgentRequestsPassTheGateAndFollowARunningPublication) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  std::atomic<bool> hold{false};
  use_held(hold);
  publisher->request(shell.get());
  EXPECT_EQ(wait_builds(1), 1);
  wait_idle();
  publisher->request(shell.get());  // within the second: nothing
  hold = true;
  publisher->request(shell.get(), true);
  EXPECT_EQ(wait_builds(2), 2);
  publisher->request(shell.get(), true);  // meets the running one
  hold = false;
  EXPECT_EQ(wait_builds(3), 3);
  for (int i = 0; i < 500 && events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  wait_idle();
  EXPECT_EQ(builds.load(), 3);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev.back()["revision"], 3);
}

// At shutdown the gate closes: the close waits for the running publication, which reads the
// database and writes to the shell, and no request starts another one after it.
TEST_F(Publisher, TheShutdownWaitsForTheRunningPublicationAndStartsNoOther) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  std::atomic<bool> hold{true};
  use_held(hold);
  publisher->request(shell.get(), true);
  ASSERT_EQ(wait_builds(1), 1);
  publisher->request(shell.get(), true);  // would follow the running one
  EXPECT_FALSE(ps::close_refresh(std::chrono::milliseconds(50))) << "the publication still runs";
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hold = false;
  });
  EXPECT_TRUE(ps::close_refresh(std::chrono::seconds(10)));
  release.join();
  EXPECT_EQ(events().size(), 1u) << "it ended with its own emit";
  publisher->request(shell.get(), true);
  publisher->request(shell.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(builds.load(), 1) << "nothing starts once closed";
  EXPECT_FALSE(ps::publisher_running());
}

// The last task settles within the second of a publication and nothing asks again but the
// settlement itself: once the file counts, taken on their own thread, are in, the slot says the
// work is complete without another call.
TEST_F(Publisher, TheLastSettlementIsPublishedWithItsCountsWithoutALaterCall) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  three_pending_text_files();
  // Every count after the first is taken on the counts' own thread.
  use([] { return ps::processing_status_report({}, {}, 0); });
  json first = answer(shell->call("get_processing_status"));
  ASSERT_EQ(first["tasks"][1]["kind"], "text");
  EXPECT_EQ(first["tasks"][1]["pending"], 3);

  exec("UPDATE file_fts_tasks SET status = 'done'");
  publisher->request(shell.get());  // as the daemon's settlement asks
  json text;
  for (int i = 0; i < 500; ++i) {
    text = held_text();
    if (text["state"] == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text["state"], "complete");
  EXPECT_EQ(text["completed"], 3);
  EXPECT_EQ(text["pending"], 0);
  ps::wait_for_file_counts();
  wait_idle();
  ps::reset_report_cache();
}

// A publication that starts just past the second shows a change made before it, though the
// last build read its clock late in its own publication.
TEST_F(Publisher, APublicationStartedJustPastTheSecondShowsTheChangeBeforeIt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  three_pending_text_files();
  std::atomic<int> late_ms{300};
  use([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(late_ms.exchange(0)));
    return ps::processing_status_report();
  });
  const auto began = std::chrono::steady_clock::now();
  publisher->request(shell.get());
  wait_idle();
  ASSERT_EQ(held_text()["pending"], 3);

  exec("UPDATE file_fts_tasks SET status = 'done'");
  std::this_thread::sleep_until(began + std::chrono::milliseconds(1050));
  publisher->request(shell.get());
  wait_idle();
  const json text = held_text();
  EXPECT_EQ(text["state"], "complete");
  EXPECT_EQ(text["completed"], 3);
  EXPECT_EQ(text["pending"], 0);
  ps::wait_for_file_counts();
  ps::reset_report_cache();
}

TEST_F(Publisher, StatusCommandRejectsWithTheHeldCode) {
  ps::latest_report().set(ps::LatestReport(std::string("PROCESSING_STATUS_UNAVAILABLE")));
  use([]() -> support::Result<ps::ProcessingStatusReport> { return support::err("no"); });
  EXPECT_EQ(rejection(shell->call("get_processing_status")), "PROCESSING_STATUS_UNAVAILABLE");
}

TEST_F(Publisher, StatusCommandWithoutTheServiceIsNotAvailable) {
  auto bare = std::make_unique<FakeShell>(platform::ShellBuilder().invoke_handler(commands::invoke_handler));
  EXPECT_EQ(rejection(bare->call("get_processing_status")), "COMMAND_NOT_AVAILABLE|name=get_processing_status");
}

TEST_F(Publisher, RealReportOfTheDatabase) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  json r = answer(shell->call("get_processing_status"));
  ASSERT_EQ(r["tasks"].size(), 4u);
  EXPECT_EQ(r["tasks"][0]["kind"], "scan");
  EXPECT_EQ(r["refresh_failed"], false);
  EXPECT_TRUE(r["health"].contains("reasonCodes"));
}

}  // namespace
