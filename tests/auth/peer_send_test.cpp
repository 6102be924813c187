// The authenticated peer send: nothing before the proof, nothing after an announced change.
#include <gtest/gtest.h>

#include <functional>

#include "auth/peer_send.h"
#include "platform/fake/fake_data_protector.h"
#include "platform/fake/fake_http_client.h"

using namespace tessaro_lib;

namespace {

// Takes `step` bytes per step; `on_wait` runs while the guard waits for room.
class FakeChannel : public mobile_runtime::MessageChannel {
 public:
  explicit FakeChannel(std::size_t step) : step_(step) {}
  std::string received;
  std::function<void()> on_wait;
  support::Result<Step> send_step(const std::string& m, std::size_t& offset) override {
    const auto n = std::min(step_, m.size() - offset);
    received.append(m, offset, n);
    offset += n;
    return offset == m.size() ? Step::Done : Step::WouldBlock;
  }
  void wait_writable() override {
    if (on_wait) on_wait();
  }

 private:
  std::size_t step_;
};

TEST(PeerSend, NothingBeforeTheProofOrAfterAnAnnouncedChange) {
  auth::Account acc(std::make_shared<platform::fake::FakeHttpClient>(),
                    std::make_shared<platform::fake::FakeDataProtector>(), nullptr);
  mobile_runtime::PeerAuthentication peer;
  FakeChannel channel(4);
  EXPECT_EQ(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "hello world").error(),
            "MOBILE_TRUST_REQUIRED|peer not authenticated");
  EXPECT_TRUE(channel.received.empty());

  peer.authenticated = true;
  peer.trust_generation = acc.identity_generation();
  ASSERT_TRUE(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "hello world").ok());
  EXPECT_EQ(channel.received, "hello world");

  // A change announced while the send waits for room stops it at its next step.
  channel.received.clear();
  channel.on_wait = [&] { acc.bump_identity_generation(); };
  EXPECT_EQ(mobile_runtime::send_to_authenticated_peer(acc, peer, channel, "hello world").error(),
            "MOBILE_TRUST_REQUIRED|local trust required");
  EXPECT_EQ(channel.received, "hell");
}

}  // namespace
