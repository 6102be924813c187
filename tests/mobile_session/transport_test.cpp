// The session's transport rules against the scriptable stack and a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "mobile_session/codes.h"
#include "mobile_session/transport.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_webrtc.h"

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;
using platform::fake::FakeDataChannel;
using platform::fake::FakePeerConnection;

namespace {

// A real message of exactly `size` bytes, padded inside its last text member.
std::string frame_of(const std::string& type, std::size_t size) {
  // The head stops inside an open string value, so padding can stretch the message without
  // breaking its JSON. Every type except hello_v2 gets the search head.
  const std::string head = type == "hello_v2" ? R"({"type":"hello_v2","session_id":"s","proof":"p","auth":")"
                                              : R"({"type":"search","request_id":"r","mode":"mixed","page":1,"query":")";
  // The 2 bytes taken off are the closing quote and brace added at the end. A size below
  // head.size() + 2 would wrap around, since the subtraction is unsigned.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

struct Fixture : ::testing::Test {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  FakeDataChannel ch{"vornix-search-v2"};
  // The deadline is worked out anew on each call, 30 s from where the manual clock stands.
  support::Result<mobile_runtime::Message> receive() {
    return receive_message(ch, *clock, clock->now() + 30s, "MOBILE_TIMEOUT|waiting");
  }
};

// Two limits are pinned at their edges: 24576 bytes for a hello and 4096 for a search. The clock
// never moves here, so each message has to be delivered before receive() is called, or the wait
// could not time out.
TEST_F(Fixture, ReceiveAppliesTheSizeLimitsBeforeAndAfterParsing) {
  ch.open();  // an opened event before the message is skipped
  ch.deliver(frame_of("hello_v2", 24576), true);
  auto hello = receive();
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_TRUE(std::holds_alternative<mobile_runtime::HelloV2>(*hello));
  struct Case {
    std::string data;
    bool text;
    std::string error;
  };
  // The 4097-byte search is far below 24576, so it gets past the first limit and fails on the one
  // for its type, with a different text. The ten-byte binary frame shares the text of an oversized
  // one.
  const Case cases[] = {
      {frame_of("hello_v2", 24577), true, "MOBILE_PROTOCOL_INVALID|message too large"},
      {"0123456789", false, "MOBILE_PROTOCOL_INVALID|message too large"},
      {"{not json", true, "MOBILE_PROTOCOL_INVALID|invalid message"},
      {frame_of("search", 4097), true, "MOBILE_PROTOCOL_INVALID|business message too large"},
  };
  for (const auto& c : cases) {
    ch.deliver(c.data, c.text);
    auto r = receive();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Exactly at the search limit, and on the same channel: the four refusals before it did not end
  // the stream.
  ch.deliver(frame_of("search", 4096), true);
  EXPECT_TRUE(receive());
  ch.end();
  EXPECT_EQ(receive().error(), "MOBILE_CHANNEL_CLOSED|peer closed");
  EXPECT_EQ(receive().error(), "MOBILE_CHANNEL_CLOSED|peer closed");  // the ended stream, too
}

TEST_F(Fixture, ReceiveGivesTheCallersTimeoutTextWhenTheClockPassesTheDeadline) {
  // Fixed before the thread starts, so the 31 s step passes it even when the clock moves before
  // the thread begins to wait.
  auto deadline = clock->now() + 30s;
  std::thread t([&] {
    auto r = receive_message(ch, *clock, deadline, "MOBILE_TIMEOUT|waiting for identity");
    EXPECT_EQ(r.error(), "MOBILE_TIMEOUT|waiting for identity");
  });
  clock->advance(31s);
  t.join();
}

TEST_F(Fixture, SendChecksThePathFirstThenTheLimitThenQueues) {
  FakePeerConnection pc({}, nullptr);
  ch.open();
  // No path the checks can verify: nothing is encoded or sent.
  EXPECT_EQ(send_message(pc, ch, {{"type", "results"}}, false, *clock).error(), kPathUnverified);
  EXPECT_TRUE(ch.sent().empty());
  // Connected DTLS, completed ICE and a host to peer-reflexive pair are enough for the path check
  // to pass, so the sends below reach the size limit.
  pc.set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Completed,
                     rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::PeerReflexive}});
  // A message of exactly 65536 bytes goes; one more byte does not.
  nlohmann::json m = {{"type", "text"}, {"p", ""}};
  // With p empty the compact dump is 22 bytes, {"p":"","type":"text"}, so p gets 65514 letters.
  // Each is one byte and needs no escaping, which makes the total exact.
  m["p"] = std::string(65536 - m.dump().size(), 'a');
  ASSERT_TRUE(send_message(pc, ch, m, false, *clock));
  m["p"] = m["p"].get<std::string>() + "a";
  EXPECT_EQ(send_message(pc, ch, m, false, *clock).error(), "MOBILE_RESULT_TOO_LARGE|response exceeds channel limit");
  // Still one entry: the 65537-byte message was refused before it reached the channel.
  ASSERT_EQ(ch.sent().size(), 1u);
  EXPECT_EQ(ch.sent()[0].data.size(), 65536u);
  EXPECT_TRUE(ch.sent()[0].text);
  // Invalid UTF-8 cannot be encoded: the encoder's text, no code of ours.
  auto bad = send_message(pc, ch, {{"type", std::string("\xff")}}, false, *clock);
  // Only a part is matched, because the rest of the text belongs to the JSON library.
  EXPECT_NE(bad.error().find("invalid UTF-8"), std::string::npos) << bad.error();
  // The channel's own error.
  ch.fail_sends("WEBRTC_CHANNEL_CLOSED|channel not open");
  EXPECT_EQ(send_message(pc, ch, {{"type", "x"}}, true, *clock).error(),
            "MOBILE_CHANNEL_CLOSED|WEBRTC_CHANNEL_CLOSED|channel not open");
}

// The peer connection has no transports set, yet the error is the timeout and not kPathUnverified:
// passing true lets a send go on without a verified path.
TEST_F(Fixture, SendTimesOutWhenTheBacklogDoesNotDrainWithinTenSeconds) {
  FakePeerConnection pc({}, nullptr);
  ch.open();
  ch.hold_sends(true);
  // One byte above the high-water mark, and held, so the next send has to wait. The fake lists it
  // in sent() at once, which is why the count below is 1.
  ASSERT_TRUE(ch.send(std::string(kSendHighWater + 1, 'b'), false));
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(send_message(pc, ch, {{"type", "x"}}, true, *clock).error(), "MOBILE_TIMEOUT|send timeout");
    done = true;
  });
  // The send reads its start on the clock at some moment: move time on until it gives up.
  while (!done) {
    // Small repeated steps are needed: one big jump could come before the thread reads its start
    // time, and its wait would then never end.
    clock->advance(1s);
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(ch.sent().size(), 1u);  // only the backlog
  // Drained in time: the message goes.
  std::thread t2([&] { EXPECT_TRUE(send_message(pc, ch, {{"type", "y"}}, true, *clock)); });
  // The clock now stands still, so this send cannot time out, whether the drain comes before or
  // during its wait.
  ch.drain();
  t2.join();
  EXPECT_EQ(ch.sent().back().data, "{\"type\":\"y\"}");
}

TEST_F(Fixture, TheAuthenticatedSendRefusesAPeerThatHasNotProvedItself) {
  auth::Account acc(std::make_shared<platform::fake::FakeHttpClient>(),
                    std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
  FakePeerConnection pc({}, nullptr);
  ch.open();
  mobile_runtime::PeerAuthentication peer;
  EXPECT_EQ(send_to_authenticated_peer(acc, peer, pc, ch, {{"type", "ready_v2"}}, true, *clock).error(),
            "MOBILE_TRUST_REQUIRED|peer not authenticated");
  EXPECT_EQ(require_authenticated_peer(acc, peer).error(), "MOBILE_TRUST_REQUIRED|peer not authenticated");
  peer.authenticated = true;
  // Authentication holds for one identity generation of the account, so the peer must carry the
  // number that is current when it is accepted.
  peer.trust_generation = acc.identity_generation();
  ASSERT_TRUE(send_to_authenticated_peer(acc, peer, pc, ch, {{"type", "ready_v2"}}, true, *clock));
  EXPECT_EQ(ch.sent().back().data, "{\"type\":\"ready_v2\"}");
  EXPECT_TRUE(require_authenticated_peer(acc, peer));
  // The peer still says authenticated, but its stored generation no longer matches. The different
  // error text tells this case from a peer that never proved itself.
  acc.bump_identity_generation();
  EXPECT_EQ(require_authenticated_peer(acc, peer).error(), "MOBILE_TRUST_REQUIRED|local trust required");
}

TEST(ConnectionState, UpdatesCountChangesKeepTheFirstDeadlineAndEndAtFailedOrClosed) {
  auto clock = std::make_shared<support::ManualClock>();
  auto w = new_connection_state_signal(clock);
  auto r = w.subscribe();
  EXPECT_FALSE(update_connection_state(w, PeerState::New));  // the same state: nothing, nobody woken
  EXPECT_EQ(r.peek().changes, 0u);
  EXPECT_TRUE(update_connection_state(w, PeerState::Connected));
  EXPECT_TRUE(update_connection_state(w, PeerState::Disconnected));
  auto first = r.peek().deadline;
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, clock->now() + 10s);
  clock->advance(3s);
  EXPECT_TRUE(update_connection_state(w, PeerState::Connected));
  EXPECT_TRUE(update_connection_state(w, PeerState::Disconnected));
  // The second drop comes 3 s after the first and does not restart the period: the deadline stays
  // at second 10, not 13.
  EXPECT_EQ(r.peek().deadline, first);
  EXPECT_EQ(r.peek().changes, 4u);
  EXPECT_TRUE(update_connection_state(w, PeerState::Connected));
  // Clearing needs the current count, connected, and the deadline not yet passed.
  EXPECT_FALSE(clear_recovery_deadline(w, 4));
  // 3 s + 7 s lands exactly on the 10 s deadline, where even the right count comes too late.
  clock->advance(7s);
  EXPECT_FALSE(clear_recovery_deadline(w, 5));  // at the deadline
  auto w2 = new_connection_state_signal(clock);
  update_connection_state(w2, PeerState::Disconnected);
  update_connection_state(w2, PeerState::Connected);
  // Disconnected and Connected are changes 1 and 2 on this fresh signal, and no time has passed
  // since the drop.
  EXPECT_TRUE(clear_recovery_deadline(w2, 2));
  EXPECT_TRUE(w2.subscribe().peek().usable());
  EXPECT_TRUE(update_connection_state(w, PeerState::Closed));
  EXPECT_FALSE(update_connection_state(w, PeerState::Connected));
  EXPECT_EQ(r.peek().state, PeerState::Closed);
}

TEST(ConnectionState, RecoveryWaitsForTheDeadlineToBeClearedOrExpire) {
  auto clock = std::make_shared<support::ManualClock>();
  auto w = new_connection_state_signal(clock);
  update_connection_state(w, PeerState::Connected);
  auto r = w.subscribe();
  // Connected with no deadline pending returns at once, on this thread and without moving the
  // clock.
  EXPECT_TRUE(await_connection_recovery(r));

  // Disconnected, back after 3 s, never confirmed: expires 10 s after the drop.
  update_connection_state(w, PeerState::Disconnected);
  // The thread may subscribe after the later updates and still see the expiry, because the
  // deadline is kept in the state and reconnecting alone does not remove it.
  std::thread t([&] {
    auto r2 = w.subscribe();
    EXPECT_EQ(await_connection_recovery(r2).error(), "MOBILE_CHANNEL_CLOSED|disconnect recovery expired");
  });
  clock->advance(3s);
  update_connection_state(w, PeerState::Connected);
  clock->advance(7s);
  t.join();

  // Confirmed at second 4: the waiter succeeds.
  auto w3 = new_connection_state_signal(clock);
  update_connection_state(w3, PeerState::Connected);
  update_connection_state(w3, PeerState::Disconnected);
  std::thread t3([&] {
    auto r3 = w3.subscribe();
    EXPECT_TRUE(await_connection_recovery(r3));
  });
  clock->advance(3s);
  update_connection_state(w3, PeerState::Connected);
  clock->advance(1s);
  // The count is 3 after connect, drop and reconnect, and second 4 is before the deadline at
  // second 10.
  EXPECT_TRUE(clear_recovery_deadline(w3, 3));
  t3.join();

  // Failed is final for every later waiter; a dropped writer ends the waits.
  update_connection_state(w3, PeerState::Failed);
  update_connection_state(w3, PeerState::Connected);
  auto r4 = w3.subscribe();
  EXPECT_EQ(await_connection_recovery(r4).error(), "MOBILE_CHANNEL_CLOSED|connection ended");
  auto w5 = new_connection_state_signal(clock);
  // Subscribed here and not inside the thread as above, since the reset could otherwise empty w5
  // before the thread subscribes.
  auto r5 = w5.subscribe();
  std::thread t5([&] { EXPECT_EQ(await_connection_recovery(r5).error(), "MOBILE_CHANNEL_CLOSED|transport ended"); });
  w5.reset();
  t5.join();
}

}  // namespace
