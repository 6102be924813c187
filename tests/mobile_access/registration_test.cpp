// Connect and heartbeat rounds against a scripted service, the bounded answer and the discovery
// task's pacing on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/account.h"
#include "mobile_access/grant.h"
#include "mobile_access/registration.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "support/json.h"
#include "tests/mobile_access/phone_fixture.h"

namespace registration_test {

using namespace tessaro_lib;
namespace fs = std::filesystem;
namespace ma = mobile_access;
using nlohmann::json;
using platform::fake::RecordedRequest;
using platform::fake::ScriptedAnswer;
using records::Grant;

using phone_fixture::kBase;

// A complete HTTP answer. A transport failure is built by hand instead, as it has a failure text
// and no status.
ScriptedAnswer reply(int status, const std::string& body) {
  ScriptedAnswer a;
  a.response.status = status;
  a.response.body = body;
  return a;
}
std::string ok(const json& data) { return json{{"ok", true}, {"data", data}}.dump(); }
// The message is the same for each code, so a refusal passed on from the service reads as the code
// followed by "|m".
std::string fail(const std::string& code) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", "m"}}}}.dump();
}

class RegistrationTest : public phone_fixture::PhoneAccessTest {
 protected:
  void SetUp() override {
    PhoneAccessTest::SetUp();
    // The handler asks service() anew for each request, so a test can change down_ or heartbeat_
    // between rounds and the next request sees it.
    http_->handler = [this](const RecordedRequest& r) { return service(r); };
    sign_in("u-1");
  }
  void grant(std::vector<records::AuthorizedDirectory> dirs, bool enabled = true) {
    ASSERT_TRUE(ma::save_grant(*pa_, Grant{"u-1", "d-1", kBase, enabled, false, std::move(dirs)}).ok());
  }
  // The scripted service: connect gives c-1, c-2, ...; heartbeat answers what `heartbeat_` says.
  ScriptedAnswer service(const RecordedRequest& r) {
    if (down_) {
      ScriptedAnswer a;
      a.failure = "TRANSPORT|connection refused";
      return a;
    }
    // The counter moves only when a connect is answered. The connection id in a later heartbeat
    // therefore tells which connect it belongs to.
    if (r.url == std::string(kBase) + "/v1/mobile/computers/self/connect")
      return reply(200, ok({{"connection_id", "c-" + std::to_string(++connects_)}}));
    // An empty heartbeat_ means success with null data. Anything else is sent as the error code of
    // a 404.
    if (r.url == std::string(kBase) + "/v1/mobile/computers/self/heartbeat")
      return heartbeat_.empty() ? reply(200, ok(nullptr)) : reply(404, fail(heartbeat_));
    return reply(404, fail("NOT_FOUND"));
  }
  // Returns a copy, so a list taken earlier does not grow with later rounds.
  std::vector<RecordedRequest> sent() { return http_->requests(); }
  // Needs a grant that is stored and readable, as both dereferences are unchecked.
  Grant stored() { return **ma::load_grant(); }

  int connects_ = 0;
  bool down_ = false;
  std::string heartbeat_;
};

TEST_F(RegistrationTest, ConnectsWithTheGrantThenRenewsWithItsConnectionId) {
  grant({{1, "/srv/a"}});
  auto first = ma::heartbeat_once(*pa_);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  auto r = sent();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].url, std::string(kBase) + "/v1/mobile/computers/self/connect");
  // Both sides are parsed before they are compared, so the order of the members in the body does
  // not matter.
  EXPECT_EQ(json::parse(r[0].body), json::parse(R"({"enabled":true,"search_supported":true,"numeric_protocol":1})"));
  EXPECT_EQ(r[0].header("Authorization"), "Bearer at-u-1");
  // Only the presence of the request id is checked, not its value.
  EXPECT_TRUE(r[0].header("X-Request-ID"));
  EXPECT_EQ(r[1].url, std::string(kBase) + "/v1/mobile/computers/self/heartbeat");
  // The id comes from the answer to the first round: c-1 was given by connect and is sent back
  // here.
  EXPECT_EQ(json::parse(r[1].body), json::parse(R"({"connection_id":"c-1","search_supported":true})"));
  EXPECT_EQ(status(), R"({"enabled":true,"available":true,"allowServerRelay":false,"directoryIds":[1],"errorCode":null,"warning":false})");
  {
    // The registration is shared with the running tasks and is read under its lock. The block ends
    // the lock before the next round begins.
    std::lock_guard lk(pa_->registration_lock());
    EXPECT_EQ(pa_->registration().connection_id, "c-1");
  }
  // A changed grant counts as unregistered: a new connect.
  grant({{1, "/srv/a"}, {2, "/srv/b"}});
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(sent().back().url, std::string(kBase) + "/v1/mobile/computers/self/connect");
}

TEST_F(RegistrationTest, AServiceThatIsDownIsShownAndClearedWhenItAnswersAgain) {
  grant({{1, "/srv/a"}});
  // This round registers, so that the rounds below would send heartbeats and not a connect.
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  down_ = true;
  events_.clear();
  // The transport's own text does not reach the caller. It becomes a general network error, and
  // that code is what the status shows.
  EXPECT_EQ(ma::heartbeat_once(*pa_).error(), "NETWORK_ERROR|request failed");
  EXPECT_EQ(status(), R"({"enabled":true,"available":true,"allowServerRelay":false,"directoryIds":[1],"errorCode":"NETWORK_ERROR","warning":true})");
  EXPECT_EQ(events_.size(), 1u);
  down_ = false;
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(sent().back().url, std::string(kBase) + "/v1/mobile/computers/self/heartbeat");  // registration kept
  EXPECT_EQ(status(), R"({"enabled":true,"available":true,"allowServerRelay":false,"directoryIds":[1],"errorCode":null,"warning":false})");
  // The count starts from the clear above: one event when the error appeared and one when it went
  // away.
  EXPECT_EQ(events_.size(), 2u);
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(events_.size(), 2u);  // nothing more to clear
}

TEST_F(RegistrationTest, AHeartbeatTheServiceNoLongerKnowsSwitchesAccessOffAndSendsNoMore) {
  grant({{1, "/srv/a"}});
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  // The service's NOT_FOUND answer to a heartbeat is turned into MOBILE_CONNECTION_REPLACED, both
  // in the returned error and in the status.
  heartbeat_ = "NOT_FOUND";
  EXPECT_EQ(ma::heartbeat_once(*pa_).error(), "MOBILE_CONNECTION_REPLACED|connection replaced");
  EXPECT_FALSE(stored().enabled);
  // This switch-off keeps the folders, unlike the one after UNAUTHORIZED, so the status still
  // lists id 1 while access is off.
  EXPECT_EQ(stored().directories.size(), 1u);
  EXPECT_EQ(status(), R"({"enabled":false,"available":true,"allowServerRelay":false,"directoryIds":[1],"errorCode":"MOBILE_CONNECTION_REPLACED","warning":true})");
  const auto n = sent().size();
  // Rounds with the grant off still succeed, but they send nothing.
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(sent().size(), n);
}

TEST_F(RegistrationTest, GrantedFoldersThatLeaveNarrowOrEndTheGrant) {
  grant({{1, "/srv/a"}, {2, "/srv/b"}});
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0 WHERE id = 2");
  // Folder 2 is no longer enabled, so the round itself cuts the stored grant from folders 1 and 2
  // to folder 1, keeps it on and records why.
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(stored().directories.size(), 1u);
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(pa_->last_error()->code, "MOBILE_SCOPE_REDUCED");
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(pa_->last_error()->code, "MOBILE_SCOPE_REDUCED");  // a good heartbeat keeps it shown

  // The last granted folder leaves. There is nothing left to narrow to, so the grant is emptied
  // and switched off under a code of its own.
  vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0 WHERE id = 1");
  const auto before = sent().size();
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_FALSE(stored().enabled);
  EXPECT_TRUE(stored().directories.empty());
  EXPECT_EQ(pa_->last_error()->code, "MOBILE_SCOPE_REQUIRED");
  auto r = sent();
  // Exactly one request tells the service that access is off, with enabled set to false. The round
  // after it adds none.
  ASSERT_EQ(r.size(), before + 1);
  EXPECT_EQ(json::parse(r.back().body)["enabled"], false);
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_EQ(sent().size(), before + 1);  // announced off once
}

TEST_F(RegistrationTest, AnotherAccountOrARefusedSessionEndsTheGrantWithoutOrAfterOneRequest) {
  grant({{1, "/srv/a"}});
  // The new sign-in takes the place of the old one, while the stored grant still names u-1. The
  // round ends that grant locally and makes no request with the other account's token.
  sign_in("u-2");
  ASSERT_TRUE(ma::heartbeat_once(*pa_).ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(stored().enabled);
  EXPECT_TRUE(stored().directories.empty());

  sign_in("u-1");
  grant({{1, "/srv/a"}});
  // Replaces the scripted service for the rest of the test, so the very first request is refused.
  http_->handler = [](const RecordedRequest&) { return reply(401, fail("UNAUTHORIZED")); };
  EXPECT_EQ(ma::heartbeat_once(*pa_).error(), "UNAUTHORIZED|m");
  EXPECT_FALSE(stored().enabled);
  EXPECT_EQ(pa_->last_error()->code, "UNAUTHORIZED");
  EXPECT_FALSE(acc_->cached_token());  // the refused token is dropped
}

TEST_F(RegistrationTest, AnswersAreReadUnderTheFourMebibyteCap) {
  grant({{1, "/srv/a"}});
  // The padding alone is as large as the cap, 4194304 bytes, so together with the answer in front
  // of it the body must go over.
  const std::string pad(4u << 20, ' ');
  http_->handler = [&](const RecordedRequest&) {
    ScriptedAnswer a = reply(200, "");
    a.frames = {ok({{"connection_id", "c-9"}}), pad};  // one byte of padding too many with any answer
    return a;
  };
  // The first frame alone is a complete and valid answer, yet the round fails: the cap holds for
  // the whole body and not just for the part needed.
  EXPECT_EQ(ma::heartbeat_once(*pa_).error(), "INVALID_RESPONSE|response exceeds byte limit");

  // The reader itself: the stated length, then the frames against the room left.
  platform::LimitedBody stated(4u << 20);
  // The cap is inclusive: a stated length of 4194304 is accepted and 4194305 is not.
  EXPECT_FALSE(stated.accepts_stated_length((4u << 20) + 1));
  EXPECT_TRUE(stated.accepts_stated_length(4u << 20));
  platform::LimitedBody exact(4u << 20);
  EXPECT_TRUE(exact.append(std::string(3u << 20, 'a')));
  // 3 MiB and 1 MiB fill the cap exactly, and both frames are kept.
  EXPECT_TRUE(exact.append(std::string(1u << 20, 'b')));
  EXPECT_EQ(exact.take().size(), 4u << 20);
  platform::LimitedBody over(4u << 20);
  EXPECT_TRUE(over.append(std::string(3u << 20, 'a')));
  // After 3 MiB there is room for 1 MiB, so a frame of 2 MiB is refused as a whole.
  EXPECT_FALSE(over.append(std::string(2u << 20, 'b')));
  EXPECT_EQ(over.size(), 0u);  // what came before is released
  platform::LimitedBody empty(0);
  // A cap of zero still takes an empty frame, as only bytes use up room.
  EXPECT_TRUE(empty.append(""));
  EXPECT_FALSE(empty.append("x"));
}

// The fixture's manual clock, counting its reads: the task reads it for its pause only once the
// round has returned, and time moved before that read would not count towards the pause.
class CountingClock final : public support::Clock {
 public:
  // Counts on each read, from the task's thread as well as the test's. The counter is atomic for
  // that reason, and mutable because now() is const.
  Instant now() const override {
    ++reads_;
    return inner_.now();
  }
  WallTime wall() const override { return inner_.wall(); }
  void sleep_until(Instant deadline) override { inner_.sleep_until(deadline); }
  // Moves the inner clock without adding to the count, so advancing time cannot be mistaken for a
  // read by the task.
  void advance(Duration d) { inner_.advance(d); }
  int reads() const { return reads_.load(); }

 private:
  support::ManualClock inner_;
  mutable std::atomic<int> reads_{0};
};

TEST_F(RegistrationTest, TheDiscoveryTaskPausesFifteenSecondsAndAWakeUpCutsThePauseShort) {
  const auto clock = std::make_shared<CountingClock>();
  const auto pa = std::make_shared<ma::PhoneAccess>(acc_, clock);
  std::atomic<int> rounds{0};
  std::atomic<int> reads_in_round{0};
  std::atomic<bool> wake_in_round{false};
  support::CancellationToken stop;
  std::thread task([&] {
    ma::run_discovery_task(*pa, [&]() -> support::Status {
      // Stored before the round is counted, so a thread that sees round n also sees a read count
      // taken in that round or later.
      reads_in_round = clock->reads();
      ++rounds;
      // The exchange clears the flag as it reads it, so the three signals are sent in one round
      // only.
      if (wake_in_round.exchange(false))
        for (int k = 0; k < 3; ++k) pa->discovery_wake().notify();
      return support::err("NETWORK_ERROR|request failed");  // failures pace the same
    }, stop);
  });
  auto wait_rounds = [&](int n) {
    // Gives up after 2000 waits of 5 ms, about ten seconds, and returns the count reached, so a
    // stuck task fails the comparison and does not hang the test.
    for (int k = 0; k < 2000 && rounds.load() < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return rounds.load();
  };
  // Round n is over and its pause counts from the clock as it stands.
  auto paused_after = [&](int n) {
    for (int k = 0; k < 2000 && (rounds.load() < n || clock->reads() <= reads_in_round.load()); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asks for exactly n rounds, so a round too many fails as well as one too few.
    return rounds.load() == n && clock->reads() > reads_in_round.load();
  };
  ASSERT_TRUE(paused_after(1));  // at once at start
  clock->advance(std::chrono::seconds(14));
  // A real pause, in which a task that wakes too early would have time to run another round. At 14
  // seconds of manual time it must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(rounds.load(), 1);
  // The fifteenth second, 14 + 1, ends the pause.
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(paused_after(2));  // the round reads the flag below only after this one
  // Set before the wake-up, so that round 3 is sure to find it.
  wake_in_round = true;
  pa->discovery_wake().notify();  // a wake-up during the pause
  EXPECT_TRUE(paused_after(4));  // round 3 at once; its three signals give one early round
  // Leaves time for a fifth round, which would come if the three signals were counted one by one.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(rounds.load(), 4);
  clock->advance(std::chrono::seconds(15));
  EXPECT_EQ(wait_rounds(5), 5);
  // The stop is set before the wake-up, so it is already there when the pause ends. The join then
  // has to come before the captured locals go out of scope.
  stop.cancel();
  pa->discovery_wake().notify();
  task.join();
}

}  // namespace registration_test
