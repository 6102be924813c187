// The negotiation readers against what Chromium writes and against hostile input.
#include <gtest/gtest.h>

#include <string>

#include "platform/webrtc_sdp.h"

namespace {

using namespace tessaro_lib::platform::webrtc;

// Debian Chromium 156's answer to a data-channel offer, as it came.
const std::string kChromiumAnswer =
    "v=0\r\no=- 8348722094280186828 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=application 42800 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 198.18.0.2\r\n"
    "a=candidate:549503553 1 udp 2113937151 198.18.0.2 42800 typ host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:RwfX\r\na=ice-pwd:zV3XiXpdrQm+n3CDUQakhVrH\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "0E:3E:E1:44:60:43:99:37:B0:3D:8D:45:4B:16:D9:C7:17:AC:B3:80:04:BD:F8:98:AB:9C:BC:B4:38:1F:5B:96\r\n"
    "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

// Changes the first occurrence only. The text to replace must be present; the check names it when
// it is not, since a case built on an unchanged answer would test nothing.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(WebRtcSdp, ReadsChromiumsAnswerAndOurOwnOfferReadsBackTheSame) {
  auto sdp = parse_sdp(kChromiumAnswer);
  ASSERT_TRUE(sdp) << sdp.error();
  auto d = read_data_channel_description(*sdp);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ice_ufrag, "RwfX");
  EXPECT_EQ(d->ice_pwd, "zV3XiXpdrQm+n3CDUQakhVrH");
  EXPECT_EQ(d->setup, SetupRole::Active);
  EXPECT_EQ(d->mid, "0");
  EXPECT_EQ(d->sctp_port, 5000);
  EXPECT_EQ(d->max_message_size, 262144u);
  // The first and last bytes together show that all 32 were decoded, and in the written order.
  EXPECT_EQ(d->fingerprint[0], 0x0E);
  EXPECT_EQ(d->fingerprint[31], 0x96);
  ASSERT_EQ(d->candidates.size(), 1u);
  EXPECT_EQ(d->candidates[0].address, "198.18.0.2");
  EXPECT_EQ(d->candidates[0].port, 42800);
  EXPECT_EQ(d->candidates[0].type, CandidateType::Host);

  // Starting from the parsed answer, only the role and the size limit change, so everything else
  // must survive being written and read again.
  DataChannelDescription mine = *d;
  mine.setup = SetupRole::ActPass;
  mine.max_message_size = 245760;
  std::string text = write_data_channel_description(mine, 42, true);
  EXPECT_NE(text.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=max-message-size:245760\r\n"), std::string::npos);
  // The last m= in the text is the data section itself, so no other media section follows it.
  EXPECT_EQ(text.find("m=application"), text.rfind("m="));
  auto back = read_data_channel_description(*parse_sdp(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->fingerprint, d->fingerprint);
  EXPECT_EQ(back->setup, SetupRole::ActPass);
  EXPECT_EQ(back->max_message_size, 245760u);
  // Comparing the written forms checks the whole candidate line at once instead of field by field.
  EXPECT_EQ(write_candidate(back->candidates[0]), write_candidate(d->candidates[0]));
}

TEST(WebRtcSdp, HostileDescriptionsGetAClearErrorAndNothingElse) {
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    std::string name, sdp, reason;
  };
  // Nearly all cases make one change to the valid answer, so the expected reason can be traced to
  // that change. For example, substr(5) cuts exactly the "v=0" line with its line ending, dropping
  // ":5B:96" leaves 30 of the 32 fingerprint bytes, and 99999 is above the highest port, 65535.
  // The reason is matched as a substring of the error.
  const Case cases[] = {
      {"two media sections", replace(kChromiumAnswer, "a=max-message-size:262144\r\n",
                                     "a=max-message-size:262144\r\n" + media + "a=mid:1\r\n"),
       "expected one media section"},
      {"huge line", replace(kChromiumAnswer, "a=mid:0", "a=mid:" + std::string(5000, '0')), "line too long"},
      {"huge description", kChromiumAnswer + std::string(70000, 'a'), "description too large"},
      {"junk candidate", replace(kChromiumAnswer, "typ host", "typ nonsense"), "bad type"},
      {"candidate without value", replace(kChromiumAnswer, "a=ice-ufrag", "a=candidate\r\na=ice-ufrag"),
       "empty candidate"},
      {"no fingerprint", replace(kChromiumAnswer, "a=fingerprint:sha-256", "a=fingerprint:sha-1"),
       "missing sha-256 fingerprint"},
      {"short fingerprint", replace(kChromiumAnswer, ":5B:96\r\n", "\r\n"), "bad fingerprint"},
      {"bad setup", replace(kChromiumAnswer, "a=setup:active", "a=setup:both"), "bad setup"},
      {"audio, not data", replace(kChromiumAnswer, "m=application 42800 UDP/DTLS/SCTP webrtc-datachannel",
                                  "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "not a data channel section"},
      {"no credentials", replace(kChromiumAnswer, "a=ice-pwd:zV3XiXpdrQm+n3CDUQakhVrH\r\n", ""),
       "missing ICE credentials"},
      {"no version", kChromiumAnswer.substr(5), "missing version"},
      {"control character", replace(kChromiumAnswer, "s=-", std::string("s=\x01", 3)), "control character"},
      {"unknown line", replace(kChromiumAnswer, "s=-", "s=-\r\nQ=1"), "unknown line type"},
      {"media first", "v=0\r\n" + media + "o=- 1 2 IN IP4 1.1.1.1\r\ns=-\r\nt=0 0\r\n", "media before session lines"},
      {"blank line", replace(kChromiumAnswer, "s=-\r\n", "s=-\r\n\r\n"), "empty line"},
      {"bad sctp port", replace(kChromiumAnswer, "a=sctp-port:5000", "a=sctp-port:99999"), "bad sctp-port"},
      {"empty", "", "empty description"},
  };
  for (const auto& c : cases) {
    auto sdp = parse_sdp(c.sdp);
    std::string error = sdp ? "" : sdp.error();
    // Input may be refused at either stage: parse_sdp checks the line structure, and what passes
    // it must be refused by read_data_channel_description. The error is taken from whichever stage
    // failed.
    if (sdp) {
      auto d = read_data_channel_description(*sdp);
      // Has to be fatal, because error() is read from the result straight after.
      ASSERT_FALSE(d) << c.name;
      error = d.error();
    }
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // Two prefixes are accepted because a bad candidate line inside a description can be reported
    // under the candidate code.
    EXPECT_TRUE(error.rfind("WEBRTC_SDP_INVALID|", 0) == 0 || error.rfind("WEBRTC_CANDIDATE_INVALID|", 0) == 0)
        << c.name << ": " << error;
  }
}

TEST(WebRtcSdp, CandidatesOfEveryTypeAndTheMalformedOnes) {
  struct Good {
    std::string text;
    CandidateType type;
    std::string address;
  };
  // The addresses include a .local name and an IPv6 literal, so the address field is not limited
  // to dotted IPv4.
  const Good good[] = {
      {"1 1 udp 2122260223 198.18.0.2 46243 typ host generation 0 network-id 1", CandidateType::Host, "198.18.0.2"},
      {"2 1 UDP 1686052607 203.0.113.7 50000 typ srflx raddr 198.18.0.2 rport 46243", CandidateType::ServerReflexive,
       "203.0.113.7"},
      {"3 1 udp 1845501695 198.18.0.9 40000 typ prflx raddr 0.0.0.0 rport 0", CandidateType::PeerReflexive,
       "198.18.0.9"},
      {"4 1 udp 41885439 198.18.0.1 49152 typ relay raddr 198.18.0.2 rport 40000", CandidateType::Relay, "198.18.0.1"},
      {"5 1 udp 2122260223 0a1b2c3d-1111-2222-3333-444455556666.local 51000 typ host", CandidateType::Host,
       "0a1b2c3d-1111-2222-3333-444455556666.local"},
      {"6 1 tcp 1518280447 fd00::2 9 typ host tcptype active", CandidateType::Host, "fd00::2"},
  };
  for (const auto& g : good) {
    auto c = parse_candidate(g.text);
    ASSERT_TRUE(c) << g.text << ": " << c.error();
    EXPECT_EQ(c->type, g.type) << g.text;
    EXPECT_EQ(c->address, g.address);
    // The text must come back unchanged, including the upper-case UDP of the second entry and
    // trailing pairs such as "generation 0 network-id 1".
    EXPECT_EQ(write_candidate(*c), g.text);
  }
  // Index 3 is the relay entry; reordering the list would break the two checks below.
  auto relay = parse_candidate(good[3].text);
  EXPECT_EQ(relay->related_address, "198.18.0.2");
  EXPECT_EQ(relay->related_port, 40000);

  // Several entries sit just outside a limit: a foundation of 33 characters, component 0, port
  // 70000 against 65535, and a priority too large for 32 bits. Others break the spacing, with a
  // double or trailing space, or end on a key that has no value.
  const std::string bad[] = {
      "",
      "1 1 udp 2122260223 198.18.0.2 46243 typ",
      "1 1 udp 2122260223 198.18.0.2 46243 typ magic",
      "1 1 udp 2122260223 198.18.0.2 70000 typ host",
      "1 1 udp 21222x0223 198.18.0.2 46243 typ host",
      "1 1 sctp 2122260223 198.18.0.2 46243 typ host",
      "1 0 udp 2122260223 198.18.0.2 46243 typ host",
      std::string(33, 'f') + " 1 udp 1 198.18.0.2 1 typ host",
      "1 1 udp 2122260223 198.18.0.2 46243 typ host generation",
      "1 1 udp 2122260223 198.18.0.2  46243 typ host",
      "1 1 udp 2122260223 198.18.0.2 46243 kind host",
      "1 1 udp 2122260223 198.18.0.2;rm 46243 typ host",
      "1 1 udp 2122260223 198.18.0.2 46243 typ host ",
      "1 1 udp 99999999999 198.18.0.2 46243 typ host",
  };
  for (const auto& b : bad) {
    auto c = parse_candidate(b);
    EXPECT_FALSE(c) << b;
    // The check above does not stop the loop, so error() is read only when parsing did fail.
    if (!c) {
      EXPECT_EQ(c.error().rfind("WEBRTC_CANDIDATE_INVALID|", 0), 0u) << c.error();
    }
  }
}

TEST(WebRtcDcep, OpenAndAckRoundTripAndMalformedMessagesAreRefused) {
  DcepOpen o;
  o.label = "vornix-file-v2:t-1";
  o.protocol = "";
  std::string bytes = write_dcep_open(o);
  // A DCEP open message has 12 fixed bytes, then the label, then the protocol. The label is 18
  // bytes and the protocol is empty, so the whole is 30 bytes.
  ASSERT_EQ(bytes.size(), 12 + o.label.size());
  EXPECT_EQ(bytes[0], '\x03');
  auto m = parse_dcep(bytes);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(std::holds_alternative<DcepOpen>(*m));
  EXPECT_EQ(std::get<DcepOpen>(*m).label, o.label);
  auto ack = parse_dcep(write_dcep_ack());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*ack));

  std::string bad_type = bytes;
  // Byte 1 is the channel type, and 0x7f is not a defined one.
  bad_type[1] = '\x7f';
  std::string long_label = bytes;
  // Bytes 8 and 9 hold the label length, high byte first. It changes from 18 to 64 while only 18
  // bytes follow.
  long_label[9] = '\x40';  // declares more label bytes than there are
  std::string not_utf8 = bytes;
  // Byte 12 is the first of the label, and 0xff never occurs in UTF-8.
  not_utf8[12] = '\xff';
  // The inline cases are an empty message, an ack with an extra byte, an unknown message type, a
  // header one byte short and an open message with one byte left over. The ack case gives its
  // length of 2 explicitly, or its zero byte would be lost and a valid ack remain.
  for (const std::string& b : {std::string(), std::string("\x02\x00", 2), std::string("\x04"), bytes.substr(0, 11),
                               bad_type, long_label, not_utf8, bytes + "x"}) {
    auto r = parse_dcep(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().rfind("WEBRTC_DCEP_INVALID|", 0), 0u);
    }
  }
}

}  // namespace
