// The session's peer connection: its handler, its build, its close and the proof check.
#include <gtest/gtest.h>

#include "mobile_session/peer.h"
#include "platform/fake/fake_webrtc.h"
#include "support/hash.h"

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;

namespace {

TEST(SessionPeer, TheHandlerFeedsBothSignalsAndTheBuildGivesTheStackItsSettings) {
  auto clock = std::make_shared<support::ManualClock>();
  // The test keeps its own handles to both signals, so it can see what the handler wrote without
  // reaching into the handler.
  auto gathered = std::make_shared<support::Watch<bool>>(false);
  auto state = new_connection_state_signal(clock);
  auto rx = state.subscribe();
  platform::fake::FakeWebRtc stack;
  std::vector<rtc::IceServer> servers = {{{"stun:198.18.0.1:3478"}, "", ""}};
  auto pc = build_peer_connection(stack, servers, std::make_shared<SessionPeerHandler>(gathered, state));
  ASSERT_TRUE(pc);
  auto fake = stack.last();
  EXPECT_EQ(fake->config().bind_addresses, std::vector<std::string>{"0.0.0.0:0"});
  EXPECT_EQ(fake->config().max_message_size, 245760u);
  EXPECT_EQ(fake->config().ice_servers[0].urls[0], "stun:198.18.0.1:3478");

  ASSERT_TRUE((*pc)->create_offer());  // the fake completes gathering at once
  EXPECT_TRUE(gathered->get());
  fake->set_state(rtc::PeerState::Connected);
  // Three reports make two changes: Connected counts 1, its repeat nothing, Disconnected 2. The
  // drop also sets the deadline by which the connection has to recover.
  fake->set_state(rtc::PeerState::Connected);  // repeated: counted once
  fake->set_state(rtc::PeerState::Disconnected);
  EXPECT_EQ(rx.peek().state, rtc::PeerState::Disconnected);
  EXPECT_EQ(rx.peek().changes, 2u);
  EXPECT_TRUE(rx.peek().deadline);

  // The error of the stack is kept whole behind the session's own code and a bar, so the cause
  // stays readable in the text.
  stack.fail_create("WEBRTC_START_FAILED|no thread");
  auto failed = build_peer_connection(stack, servers, std::make_shared<SessionPeerHandler>(gathered, state));
  EXPECT_EQ(failed.error(), "MOBILE_CONNECT_FAILED|WEBRTC_START_FAILED|no thread");
}

// Covers the four combinations of session result and close result. A failed close never hides why
// the session ended: alone it becomes the error, and beside an earlier error it is appended after
// a semicolon.
TEST(SessionPeer, TheCloseFoldsIntoTheResult) {
  const support::Status ok;
  const support::Status closed = support::err("WEBRTC_CLOSE_FAILED|x");
  const support::Status ended = support::err("MOBILE_TIMEOUT|waiting for answer");
  EXPECT_EQ(close_outcome(ended, ok).error(), "MOBILE_TIMEOUT|waiting for answer");
  EXPECT_TRUE(close_outcome(ok, ok));
  EXPECT_EQ(close_outcome(ok, closed).error(), "MOBILE_CHANNEL_CLOSE_FAILED|WEBRTC_CLOSE_FAILED|x");
  EXPECT_EQ(close_outcome(ended, closed).error(),
            "MOBILE_TIMEOUT|waiting for answer; MOBILE_CHANNEL_CLOSE_FAILED|WEBRTC_CLOSE_FAILED|x");
}

// The arguments are the session id and proof the peer claims, then the session's own id and stored
// hash. Both the id and the hash of the proof have to match.
TEST(SessionPeer, TheProofMustNameThisSessionAndHashToItsProofHash) {
  const std::string proof = "correct horse battery staple";
  const std::string hash = support::hash::sha256_hex(proof);
  EXPECT_TRUE(check_peer_proof("s-1", proof, "s-1", hash));
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row spoils one value and leaves the others right: the id, the proof, the case of the
  // hash, a missing hash, a missing id. All give the same error, so the peer cannot tell which
  // part failed.
  for (const auto& [sid, pr, h] : {std::tuple<std::string, std::string, std::string>{"s-2", proof, hash},
                                   {"s-1", proof + "x", hash},
                                   {"s-1", proof, upper},  // a stored hash in capitals never matches
                                   {"s-1", proof, ""},
                                   {"", proof, hash}}) {
    EXPECT_EQ(check_peer_proof(sid, pr, "s-1", h).error(), "UNAUTHORIZED|peer proof mismatch") << sid << pr << h;
  }
}

}  // namespace
