// Our stack connected to itself over 127.0.0.1: ICE, DTLS, SCTP and DCEP for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "platform/webrtc.h"
#include "platform/webrtc_sdp.h"
#include "support/watch.h"

namespace {

using namespace tessaro_lib::platform::webrtc;
using namespace std::chrono_literals;

// Keeps what a connection reports where the test thread can wait for it; Pair gives each of its
// two peers one Recorder, and the tests wait on these values before they send or check anything.
// States are stored as plain ints, which is what the wait predicates compare. The channel list is
// guarded by mu, and its count is published only after the push, so whoever sees a count of 1
// finds an element at index 0.
struct Recorder : PeerHandler {
  tessaro_lib::support::Watch<int> peer{static_cast<int>(PeerState::New)};
  tessaro_lib::support::Watch<int> gathering{0};
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> incoming;
  tessaro_lib::support::Watch<int> incoming_count{0};
  void on_gathering_state(GatheringState s) override { gathering.set(static_cast<int>(s)); }
  void on_peer_state(PeerState s) override { peer.set(static_cast<int>(s)); }
  bool on_data_channel(std::shared_ptr<DataChannel> ch) override {
    std::lock_guard<std::mutex> g(mu);
    incoming.push_back(std::move(ch));
    incoming_count.set(static_cast<int>(incoming.size()));
    return true;
  }
};


// Events of other kinds are dropped while waiting, so a test must ask in the order things happen:
// asking for Message first would swallow Opened. An empty result means either that the limit
// passed or that the channel ended. The last 200 ms slice may run slightly past the limit.
std::optional<ChannelEvent> next_of(DataChannel& ch, ChannelEvent::Kind kind, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = ch.next_event(200ms);
    if (e && e->kind == kind) return e;
    // A quiet slice also yields no event, so ended() is needed to tell silence from the end; it is
    // asked only once next_event has come back empty.
    if (!e && ch.ended()) return std::nullopt;
  }
  return std::nullopt;
}

// Both peers come from one stack. It is declared first, so Pair releases its own reference to it
// last, after the channel and both connections.
struct Pair {
  std::shared_ptr<Stack> stack = make_stack();
  std::shared_ptr<Recorder> ha = std::make_shared<Recorder>(), hb = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> channel_a;

  // Offers from a, answers from b; `edit` may change the answer on its way back.
  void connect(const std::function<std::string(std::string)>& edit = nullptr) {
    Config cfg;
    // Port 0 lets the system pick a free port for each peer, so the two can share this config; the
    // port actually used is read from the candidates.
    cfg.bind_addresses = {"127.0.0.1:0"};
    auto ra = stack->create_peer_connection(cfg, ha);
    ASSERT_TRUE(ra) << ra.error();
    a = *ra;
    auto rb = stack->create_peer_connection(cfg, hb);
    ASSERT_TRUE(rb) << rb.error();
    b = *rb;
    // The channel is made before the offer because a WebRTC offer describes what the connection
    // holds at that moment.
    auto ch = a->create_data_channel("vornix-search-v2");
    ASSERT_TRUE(ch) << ch.error();
    channel_a = *ch;
    ASSERT_TRUE(a->create_offer());
    // The description is handed over once, with no candidates sent later, so gathering has to
    // finish before the text is read. The search for a candidate line below checks exactly that.
    ASSERT_TRUE(ha->gathering.wait_until_value([](int v) { return v == 3; }, 15s));
    auto offer = a->local_description();
    ASSERT_TRUE(offer);
    ASSERT_NE(offer->find("a=candidate:"), std::string::npos) << *offer;
    ASSERT_TRUE(b->set_remote_offer(*offer));
    ASSERT_TRUE(b->create_answer());
    ASSERT_TRUE(hb->gathering.wait_until_value([](int v) { return v == 3; }, 15s));
    std::string answer = *b->local_description();
    // The edit is made after b has produced its answer, so only a sees the changed text and b
    // keeps its own description.
    if (edit) answer = edit(answer);
    auto s = a->set_remote_answer(answer);
    ASSERT_TRUE(s) << s.error();
  }
  // Connected with the offering side's channel open: the answering side's end of it.
  std::shared_ptr<DataChannel> open() {
    connect();
    // A failed ASSERT inside connect() returns from connect() alone. Without the check for a fatal
    // failure, channel_a could still be null when it is dereferenced here.
    if (::testing::Test::HasFatalFailure() || !next_of(*channel_a, ChannelEvent::Kind::Opened)) return nullptr;
    return incoming();
  }
  std::shared_ptr<DataChannel> incoming() {
    if (!hb->incoming_count.wait_until_value([](int v) { return v >= 1; }, 15s)) return nullptr;
    std::lock_guard<std::mutex> g(hb->mu);
    // Index 0 is the first channel announced, even after later ones have arrived.
    return hb->incoming[0];
  }
};

TEST(WebRtcLoopback, ConnectsAndCarriesTextBinaryEmptyAndLargeMessagesThenCloses) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.ha->peer.wait_until_value([](int v) { return v == 3; }, 15s)) << "state " << p.ha->peer.get();
  ASSERT_TRUE(next_of(*p.channel_a, ChannelEvent::Kind::Opened));
  auto remote = p.incoming();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->label(), "vornix-search-v2");

  // The transports as the path checks read them, and the peer's certificate matches its
  // fingerprint in the answer.
  auto t = p.a->transports();
  EXPECT_TRUE(t.sctp_present);
  EXPECT_EQ(t.dtls, DtlsState::Connected);
  EXPECT_TRUE(t.ice == IceState::Connected || t.ice == IceState::Completed);
  ASSERT_TRUE(t.selected_pair);
  EXPECT_EQ(t.selected_pair->local, CandidateType::Host);
  std::string der = p.a->remote_certificate_der();
  ASSERT_FALSE(der.empty());
  unsigned char md[32];
  unsigned int n = 0;
  // The SHA-256 of the certificate received in the DTLS handshake must equal the fingerprint that
  // came through the answer; this ties the encrypted session to the negotiated peer.
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  auto answer = read_data_channel_description(*parse_sdp(*p.a->remote_description()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, memcmp(md, answer->fingerprint.data(), 32));

  std::string big(200000, 'x');
  // The content depends on position (index 0 is 'a', 25 is 'z', 26 is 'a' again), so misplaced
  // fragments can show up, which a run of one letter would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The explicit length matters: the data starts with a zero byte, so without it the string would
  // be empty.
  std::string binary("\x00\x01\xff\x10", 4);
  ASSERT_TRUE(p.channel_a->send("{\"type\":\"hello_v2\"}", true));
  ASSERT_TRUE(p.channel_a->send(binary, false));
  // SCTP has no zero-length user messages, so an empty one needs special marking on the wire and
  // must still arrive as empty text.
  ASSERT_TRUE(p.channel_a->send("", true));
  ASSERT_TRUE(p.channel_a->send(big, false));
  struct Want {
    std::string data;
    bool text;
  };
  // Messages are expected in the order sent, with the text flag intact for each.
  for (const Want& w : {Want{"{\"type\":\"hello_v2\"}", true}, Want{binary, false}, Want{"", true}, Want{big, false}}) {
    auto e = next_of(*remote, ChannelEvent::Kind::Message);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, w.text);
    EXPECT_EQ(e->data.size(), w.data.size());
    EXPECT_TRUE(e->data == w.data);
  }
  // And back the other way, on the stream the answering side was given.
  ASSERT_TRUE(remote->send("ready", true));
  auto back = next_of(*p.channel_a, ChannelEvent::Kind::Message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "ready");

  // Over the peer's announced limit: refused at once, nothing queued.
  auto too_big = p.channel_a->send(std::string(245761, 'y'), false);
  EXPECT_FALSE(too_big);
  EXPECT_EQ(p.channel_a->buffered_amount(), 0u);

  // A second channel from the offering side opens on a fresh stream.
  auto file = p.a->create_data_channel("vornix-file-v2:t-1");
  ASSERT_TRUE(file);
  ASSERT_TRUE(next_of(**file, ChannelEvent::Kind::Opened));
  // The count includes the first channel, so the new one brings it to 2.
  ASSERT_TRUE(p.hb->incoming_count.wait_until_value([](int v) { return v >= 2; }, 15s));

  // Close: both ends see Closed, and sending afterwards fails.
  p.channel_a->close();
  EXPECT_TRUE(next_of(*p.channel_a, ChannelEvent::Kind::Closed));
  EXPECT_TRUE(next_of(*remote, ChannelEvent::Kind::Closed));
  EXPECT_FALSE(p.channel_a->send("late", true));
  // The other channel is untouched by that close.
  EXPECT_TRUE((*file)->is_open());

  EXPECT_TRUE(p.a->close());
  EXPECT_EQ(p.a->state(), PeerState::Closed);
  EXPECT_TRUE(p.b->close());
}

TEST(WebRtcLoopback, BackPressureHoldsTheSenderAndEveryByteArrives) {
  Pair p;
  auto remote = p.open();
  ASSERT_TRUE(remote);
  // The total is 33554432 bytes, exactly 2048 chunks of 16384, so the reader's sum can land on it
  // precisely.
  const std::size_t chunk = 16384, total = 32u << 20;
  std::atomic<int> lows{0};
  p.channel_a->on_buffered_amount_low(256 * 1024, [&] { ++lows; });
  std::string msg(chunk, 'z');
  std::size_t sent = 0, peak = 0;
  std::thread reader([&] {
    std::size_t got = 0;
    while (got < total) {
      auto e = remote->next_event(10s);
      // Ten seconds without an event, or the end of the channel, stops the loop; the comparison
      // below then reports the shortfall.
      if (!e) break;
      if (e->kind == ChannelEvent::Kind::Message) got += e->data.size();
    }
    EXPECT_EQ(got, total);
  });
  while (sent < total) {
    ASSERT_TRUE(p.channel_a->wait_buffered_at_most(1 << 20, 10s));
    ASSERT_TRUE(p.channel_a->send(msg, false));
    sent += chunk;
    peak = std::max(peak, p.channel_a->buffered_amount());
  }
  reader.join();
  // Each send starts with at most 1048576 bytes buffered and adds one chunk, so the peak can't
  // exceed 1064960.
  EXPECT_LE(peak, (1u << 20) + chunk);
  EXPECT_TRUE(p.channel_a->wait_buffered_at_most(0, 10s));
  // Checked after the buffer has drained to 0, so the fall through the 256 KiB mark is already
  // past.
  EXPECT_GT(lows.load(), 0);
}

TEST(WebRtcLoopback, GarbageDatagramsAtTheConnectionsPortChangeNothing) {
  Pair p;
  auto remote = p.open();
  ASSERT_TRUE(remote);
  // Our offer names the port that receives DTLS: hit it with DTLS-looking and random bytes.
  auto offer = read_data_channel_description(*parse_sdp(*p.a->local_description()));
  ASSERT_TRUE(offer);
  ASSERT_FALSE(offer->candidates.empty());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(offer->candidates[0].port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A fixed seed makes the junk the same on every run, so a failure can be repeated.
  std::mt19937 rng(52);
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 1 to 1400, never 0, so junk[0] below exists.
    std::string junk(1 + rng() % 1400, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    if (i % 2 == 0) junk[0] = static_cast<char>(20 + rng() % 44);  // looks like a DTLS record
    // These two bytes are the DTLS 1.2 version, and 13 bytes is the record header size. When i is
    // a multiple of 10 and the junk is long enough, it has both a plausible first byte and this
    // version; at 5 or 15 only the version is set.
    if (i % 5 == 0 && junk.size() > 13) junk[1] = '\xfe', junk[2] = '\xfd';
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  ASSERT_TRUE(p.channel_a->send("still here", true));
  auto e = next_of(*remote, ChannelEvent::Kind::Message);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "still here");
  EXPECT_EQ(p.a->state(), PeerState::Connected);
}

TEST(WebRtcLoopback, AFingerprintThatIsNotThePeersCertificateFailsTheConnection) {
  Pair p;
  p.connect([](std::string answer) {
    auto at = answer.find("a=fingerprint:sha-256 ");
    // 22 is the length of the searched prefix including its space, so this points at the first hex
    // digit.
    at += 22;
    // The digit changes but stays valid hex ('0' becomes 'A', 'A' becomes 'B'). The answer
    // therefore still parses and connect() succeeds, leaving the certificate comparison to fail
    // the connection.
    answer[at] = answer[at] == 'A' ? 'B' : 'A';
    return answer;
  });
  EXPECT_TRUE(p.ha->peer.wait_until_value([](int v) { return v == 5; }, 15s)) << "state " << p.ha->peer.get();
  // The certificate that did not match must not be offered as the peer's.
  EXPECT_TRUE(p.a->remote_certificate_der().empty());
  EXPECT_FALSE(p.channel_a->is_open());
}

}  // namespace
