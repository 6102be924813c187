// The pending-session pass: which listed sessions start, the local peer limit and the identity
// checks, against a scripted service and a stand-in for the session tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "mobile_access/pending.h"
#include "tests/mobile_access/phone_fixture.h"

namespace pending_test {

using namespace tessaro_lib;
namespace mr = mobile_runtime;
using nlohmann::json;
using phone_fixture::kBase;
using platform::fake::RecordedRequest;
using platform::fake::ScriptedAnswer;

struct FakeTasks final : mr::SessionTasks {
  struct Running final : Task {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool finished() const override { return *done; }
  };
  std::vector<std::string> started;
  std::vector<std::uint64_t> generations;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  std::unique_ptr<Task> start(records::Grant, mr::Session s, std::uint64_t generation) override {
    started.push_back(s.id);
    generations.push_back(generation);
    auto t = std::make_unique<Running>();
    flags.push_back(t->done);
    return t;
  }
};

json session(const std::string& id, const std::string& computer = "d-1", const std::string& offer = "") {
  return {{"id", id}, {"user_id", "u-1"}, {"viewer_device_id", "v"}, {"computer_id", computer},
          {"connection_id", "c-1"}, {"offer_sdp", offer}};
}

class PendingTest : public phone_fixture::PhoneAccessTest {
 protected:
  void SetUp() override {
    PhoneAccessTest::SetUp();
    sign_in("u-1");
    grant_ = grant_of("u-1", {{1, "/srv/a"}});
    ASSERT_TRUE(mobile_access::save_grant(*pa_, grant_).ok());
    std::lock_guard lk(pa_->registration_lock());
    pa_->registration() = {grant_, "c-1"};
    http_->handler = [this](const RecordedRequest&) {
      ScriptedAnswer a;
      a.response.status = 200;
      a.response.body = json{{"ok", true}, {"data", listed_}}.dump();
      return a;
    };
  }
  support::Status pass() { return mr::poll_pending_sessions(*pa_, tasks_, active_); }
  // Every request fails in transport; the count of requests made.
  std::atomic<int>& refuse_every_request() {
    http_->handler = [this](const RecordedRequest&) {
      ++refused_;
      ScriptedAnswer a;
      a.failure = "TRANSPORT|refused";
      return a;
    };
    return refused_;
  }

  records::Grant grant_;
  json listed_ = json::array();
  FakeTasks tasks_;
  mr::ActiveSessions active_;
  std::atomic<int> refused_{0};
};

TEST_F(PendingTest, FourStartInOnePassAndAFifthWaitsForAPlace) {
  listed_ = {session("s1"), session("s2"), session("s3"), session("s4")};
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(tasks_.started, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(http_->requests().back().url, std::string(kBase) + "/v1/mobile/access-sessions/pending?connection_id=c-1");
  EXPECT_EQ(http_->requests().back().header("Authorization"), "Bearer at-u-1");
  // Listed again while they run: not started twice; a new one waits.
  listed_ = {session("s1"), session("s5")};
  EXPECT_EQ(pass().error(), "MOBILE_SESSION_BUSY|local peer limit reached");
  EXPECT_EQ(tasks_.started.size(), 4u);
  // One ended (its task deleted it at the service): the task's sweep makes room.
  *tasks_.flags[0] = true;
  listed_ = {session("s5")};
  std::erase_if(active_, [](const auto& e) { return e.second->finished(); });
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(tasks_.started.back(), "s5");
}

TEST_F(PendingTest, ListsOfFiveOffersMadeAndForeignSessionsStartNothingOfThemselves) {
  listed_ = {session("s1"), session("s2"), session("s3"), session("s4"), session("s5")};
  EXPECT_EQ(pass().error(), "INVALID_RESPONSE|invalid response envelope");
  EXPECT_TRUE(tasks_.started.empty());

  listed_ = {session("s1", "d-other"), session("s2")};
  EXPECT_EQ(pass().error(), "UNAUTHORIZED|signaling identity mismatch");
  EXPECT_TRUE(tasks_.started.empty());
  listed_ = {session("s2"), session("s1", "d-other")};
  EXPECT_EQ(pass().error(), "UNAUTHORIZED|signaling identity mismatch");
  EXPECT_EQ(tasks_.started, (std::vector<std::string>{"s2"}));
  listed_ = {session("s3", "d-1", "v=0 offer")};
  ASSERT_TRUE(pass().ok());
  EXPECT_EQ(tasks_.started.size(), 1u);
  // The generation when the pass began goes with the session.
  EXPECT_EQ(tasks_.generations[0], acc_->identity_generation());
}

TEST_F(PendingTest, WithAccessOffOrTheGrantChangedNoRequestIsMade) {
  listed_ = {session("s1")};
  ASSERT_TRUE(mobile_access::save_grant(*pa_, mobile_access::switched_off(grant_)).ok());
  ASSERT_TRUE(pass().ok());
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0 WHERE id = 1");
  ASSERT_TRUE(mobile_access::save_grant(*pa_, grant_).ok());
  ASSERT_TRUE(pass().ok());
  {
    std::lock_guard lk(pa_->registration_lock());
    pa_->registration().grant.reset();
  }
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 1 WHERE id = 1");
  ASSERT_TRUE(pass().ok());
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_TRUE(tasks_.started.empty());
}

TEST_F(PendingTest, TheTaskPausesTwoSecondsBetweenPassesWhateverTheOutcome) {
  std::atomic<int>& requests = refuse_every_request();
  support::CancellationToken stop;
  std::thread task([&] { mr::run_mobile_search_task(*pa_, tasks_, stop); });
  // Each pass makes its one request, then sleeps on the clock until it is advanced 2 s.
  auto settled = [&](int n) {
    for (int k = 0; k < 10000; ++k) {
      if (requests.load() == n && clock_->sleepers() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(settled(k)) << k;
    clock_->advance(std::chrono::seconds(1));
    EXPECT_TRUE(settled(k));  // not before the 2 s
    // Only now: a stop ends the pause, and the check above would race the task's end.
    if (k == 3) stop.cancel();
    clock_->advance(std::chrono::seconds(1));
  }
  task.join();
}

// The program's task is a service: released at shutdown, it stops and is joined, and no pass runs
// after that (a pass uses the pool and the crypto library, both gone once the program exits).
TEST_F(PendingTest, TheStartedTaskStopsAndIsJoinedWhenReleased) {
  std::atomic<int>& requests = refuse_every_request();
  auto task = mr::start_mobile_search_task(pa_, std::shared_ptr<mr::SessionTasks>(std::shared_ptr<void>(), &tasks_));
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(20)));
  EXPECT_EQ(requests.load(), 1);
  std::atomic<bool> released{false};
  std::thread release([&] {
    task->reset();
    released = true;
  });
  // The release waits for the pause under way: the clock moves until it has returned.
  while (!released) {
    clock_->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.join();
  const int seen = requests.load();
  EXPECT_LE(seen, 2);
  clock_->advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requests.load(), seen);
  EXPECT_EQ(clock_->sleepers(), 0);
}

}  // namespace pending_test
