// The authenticated peer send: nothing before the proof, nothing after an announced change.
#include <gtest/gtest.h>

#include <thread>

#include "auth/peer_send.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_webrtc.h"

using namespace tessaro_lib;
using namespace std::chrono_literals;

namespace {

TEST(PeerSend, NothingBeforeTheProofOrAfterAnAnnouncedChange) {
  auth::Account acc(std::make_shared<platform::fake::FakeHttpClient>(),
                    std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
  auto clock = std::make_shared<support::ManualClock>();
  const auto deadline = clock->now() + 10s;
  constexpr std::size_t kHigh = 64;
  mobile_runtime::PeerAuthentication peer;
  platform::fake::FakeDataChannel channel("c");
  channel.open();
  EXPECT_EQ(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "hello world", kHigh, *clock, deadline).error(),
            "MOBILE_TRUST_REQUIRED|peer not authenticated");
  EXPECT_TRUE(channel.sent().empty());

  peer.authenticated = true;
  peer.trust_generation = acc.identity_generation();
  ASSERT_TRUE(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "hello world", kHigh, *clock, deadline));
  ASSERT_EQ(channel.sent().size(), 1u);
  EXPECT_EQ(channel.sent()[0].data, "hello world");
  EXPECT_TRUE(channel.sent()[0].text);

  // A change announced while the send waits for the backlog stops it before it queues.
  channel.hold_sends(true);
  ASSERT_TRUE(channel.send(std::string(kHigh + 1, 'b'), false));
  std::thread announce([&] {
    acc.bump_identity_generation();
    channel.drain();
  });
  EXPECT_EQ(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "later", kHigh, *clock, deadline).error(),
            "MOBILE_TRUST_REQUIRED|local trust required");
  announce.join();
  EXPECT_EQ(channel.sent().size(), 2u);  // the backlog only
}

}  // namespace
