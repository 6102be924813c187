// The status slot and its publisher: stale marking, the emitted event, the one-second gate and
// the status command against the real report.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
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
  }
  // The shell's publisher builds its reports with `build`.
  void use(ps::ReportBuilder build) {
    publisher = std::make_shared<ps::StatusPublisher>(std::move(build));
    shell->manage_service(publisher);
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
  // Within the second: answered from the slot without a new build.
  json second = answer(shell->call("get_processing_status"));
  EXPECT_EQ(second, first);
  wait_idle();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(events().size(), 1u);
}

// The end of a piece of work is published at once, past the one-second gate; one that meets a
// running publication follows it, since that one may have read the database before the change.
TEST_F(Publisher, UrgentRequestsPassTheGateAndFollowARunningPublication) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // clear of an earlier test's request
  std::atomic<bool> hold{false};
  use([&]() -> support::Result<ps::ProcessingStatusReport> {
    int n = ++builds;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sample(n);
  });
  auto wait_builds = [&](int n) {
    for (int i = 0; i < 1000 && builds.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return builds.load();
  };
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
