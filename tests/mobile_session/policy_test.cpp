// The relay and path policy, the public codes and the gates.
#include <gtest/gtest.h>

#include "mobile_session/codes.h"
#include "mobile_session/path_policy.h"
#include "platform/fake/fake_webrtc.h"

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;
using platform::fake::FakePeerConnection;

namespace {

TEST(PathPolicy, IceServersKeepStunDropTurnWithoutRelayAndRefuseOtherSchemes) {
  // The first server mixes STUN in capitals with TURN, the second has only TURN URLs, one of them
  // the bare scheme without a colon, and the third has no URL at all.
  std::vector<rtc::IceServer> servers = {
      {{"STUN:stun.example:3478", "turn:relay.example?transport=udp"}, "u", "c"},
      {{"turn", "turns:relay.example:5349"}, "user", "secret"},
      {{}, "empty", ""},
  };
  auto off = filter_ice_servers(servers, false);
  ASSERT_TRUE(off);
  // URLs are filtered one by one, and a server left with none is dropped. The first keeps its STUN
  // entry and the other two go, so three become one.
  ASSERT_EQ(off->size(), 1u);
  EXPECT_EQ(off->at(0).urls, std::vector<std::string>{"STUN:stun.example:3478"});  // capitals kept
  EXPECT_EQ(off->at(0).username, "u");
  auto on = filter_ice_servers(servers, true);
  ASSERT_TRUE(on);
  // With relay allowed the TURN URLs stay, so only the server that had no URL to begin with is
  // dropped.
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ(on->at(1).urls.size(), 2u);
  EXPECT_EQ(on->at(1).credential, "secret");
  // One bad URL refuses the whole list, even beside a good server and with relay allowed.
  // "stunx:x" shows that beginning with a known scheme is not enough.
  for (const char* bad : {"http://x", "", "stunx:x"}) {
    auto r = filter_ice_servers({servers[0], {{bad}, "", ""}}, true);
    EXPECT_EQ(r.error(), kIceInvalid) << bad;
  }
}

TEST(PathPolicy, DescriptionCandidatesAndTheSelectedPair) {
  // A description without candidates. It passes by itself, so in the checks below the outcome
  // depends on the one line appended to it.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  auto with = [&](const std::string& line) { return head + line; };
  EXPECT_TRUE(check_description_candidates(head, false));
  EXPECT_TRUE(check_description_candidates(with("a=candidate:1 1 udp 1 198.18.0.2 5 typ host\r\n"), false));
  EXPECT_EQ(check_description_candidates(with("a=candidate:1 1 udp 1 198.18.0.1 5 typ relay raddr 1.2.3.4 rport 1\r\n"), false)
                .error(),
            kRelayForbidden);
  // A candidate line that cannot be read is an error and is not skipped; otherwise a path nobody
  // checked could slip past the policy.
  EXPECT_EQ(check_description_candidates(with("a=candidate:junk\r\n"), false).error(), kPathUnverified);
  EXPECT_EQ(check_description_candidates(with("a=candidate\r\n"), false).error(), kPathUnverified);
  EXPECT_EQ(check_description_candidates("not sdp", false).error(), kPathUnverified);
  // When relay is allowed there is nothing to enforce, so even text that is not SDP passes.
  EXPECT_TRUE(check_description_candidates("not sdp", true));

  FakePeerConnection pc({}, nullptr);
  // No transports were set on this connection yet. Without knowledge of the path the strict policy
  // refuses, while the relaxed one accepts.
  EXPECT_EQ(verify_selected_path(pc, false).error(), kPathUnverified);
  EXPECT_TRUE(verify_selected_path(pc, true));
  using CT = rtc::CandidateType;
  struct Case {
    rtc::TransportInfo t;
    std::string_view want;
  };
  // A relay on either end decides first: Relay with Unspecified is forbidden, Host with
  // Unspecified only unverified. The last four rows each spoil one thing in an otherwise good
  // path: the leading flag, the DTLS state, the ICE state, the pair.
  const Case cases[] = {
      {{true, rtc::DtlsState::Connected, rtc::IceState::Connected, rtc::CandidatePair{CT::Host, CT::ServerReflexive}}, ""},
      {{true, rtc::DtlsState::Connected, rtc::IceState::Completed, rtc::CandidatePair{CT::Host, CT::Relay}}, kRelayForbidden},
      {{true, rtc::DtlsState::Connected, rtc::IceState::Completed, rtc::CandidatePair{CT::Relay, CT::Unspecified}},
       kRelayForbidden},
      {{true, rtc::DtlsState::Connected, rtc::IceState::Completed, rtc::CandidatePair{CT::Host, CT::Unspecified}},
       kPathUnverified},
      {{false, rtc::DtlsState::Connected, rtc::IceState::Completed, rtc::CandidatePair{CT::Host, CT::Host}}, kPathUnverified},
      {{true, rtc::DtlsState::Connecting, rtc::IceState::Completed, rtc::CandidatePair{CT::Host, CT::Host}}, kPathUnverified},
      {{true, rtc::DtlsState::Connected, rtc::IceState::Checking, rtc::CandidatePair{CT::Host, CT::Host}}, kPathUnverified},
      {{true, rtc::DtlsState::Connected, rtc::IceState::Connected, std::nullopt}, kPathUnverified},
  };
  for (const auto& c : cases) {
    pc.set_transports(c.t);
    auto s = verify_selected_path(pc, false);
    // Success is turned into the empty text, so accepted and refused paths share one comparison.
    EXPECT_EQ(s ? "" : s.error(), c.want);
  }
}

TEST(PathPolicy, TheMonitorChecksOnlyWhileConnectedAndEndsWithTheFirstFailure) {
  auto clock = std::make_shared<support::ManualClock>();
  FakePeerConnection pc({}, nullptr);
  pc.set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Completed,
                     rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::Host}});
  auto w = new_connection_state_signal(clock);
  auto r = w.subscribe();
  update_connection_state(w, PeerState::Disconnected);
  support::CancellationToken stop;
  support::Status result;
  std::thread t([&] { result = monitor_selected_path(pc, false, r, stop); });
  clock->advance(3s);
  EXPECT_EQ(pc.transport_reads(), 0);  // disconnected: the stack is not asked
  update_connection_state(w, PeerState::Connected);
  clock->advance(1s);
  while (pc.transport_reads() == 0) std::this_thread::yield();
  // The path turns to a relay only after one read of the direct path was seen. That proves the
  // monitor goes on after a good check and reports the later change.
  pc.set_transports({true, rtc::DtlsState::Connected, rtc::IceState::Completed,
                     rtc::CandidatePair{rtc::CandidateType::Host, rtc::CandidateType::Relay}});
  clock->advance(1s);
  t.join();
  EXPECT_EQ(result.error(), kRelayForbidden);

  // Relay allowed: never fires, ends only when stopped.
  std::thread t2([&] { result = monitor_selected_path(pc, true, r, stop); });
  // The path still runs through a relay here, so with relay allowed the stop token is what ends
  // the monitor.
  stop.cancel();
  t2.join();
  EXPECT_EQ(result.error(), "MOBILE_CHANNEL_CLOSED|session ended");
}

TEST(PublicCodes, OnlyTheVocabularyReachesThePhone) {
  struct Case {
    std::string text, download, session;
  };
  // The code is the text before the first bar and has to match exactly: lower case and empty text
  // fall back to the general code. Each audience has its own list, so DOWNLOAD_TOO_LARGE reaches
  // the phone from a download but becomes MOBILE_SEARCH_FAILED for the session.
  const Case cases[] = {
      {"DOWNLOAD_TOO_LARGE|size=9", "DOWNLOAD_TOO_LARGE", "MOBILE_SEARCH_FAILED"},
      {"DOWNLOAD_TOO_LARGE", "DOWNLOAD_TOO_LARGE", "MOBILE_SEARCH_FAILED"},
      {"download_busy", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"DOWNLOAD_INTERRUPTED|x", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"MOBILE_TRUST_REQUIRED|peer not authenticated", "MOBILE_TRUST_REQUIRED", "MOBILE_TRUST_REQUIRED"},
      {"MOBILE_CHANNEL_CLOSED|connection ended", "DOWNLOAD_INTERRUPTED", "MOBILE_CONNECTION_CLOSED"},
      {"MOBILE_RESULT_TOO_LARGE|response exceeds channel limit", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"MOBILE_RELAY_FORBIDDEN|relay disabled by desktop policy", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"SEARCH_QUERY_FAILED|worker failed", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"MOBILE_CONNECTION_CLOSED", "DOWNLOAD_INTERRUPTED", "MOBILE_SEARCH_FAILED"},
      {"UNAUTHORIZED|peer proof mismatch", "DOWNLOAD_INTERRUPTED", "UNAUTHORIZED"},
      {"MOBILE_PROTOCOL_INVALID|business message too large", "DOWNLOAD_INTERRUPTED", "MOBILE_PROTOCOL_INVALID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(public_download_code(c.text), c.download) << c.text;
    EXPECT_EQ(public_session_code(c.text), c.session) << c.text;
  }
}

TEST(DownloadAdmission, OnePerSessionTwoInTheProcessAndTheReferenceStaysUsable) {
  PermitGate gate(2);
  DownloadSlot<std::string> s1, s2, s3;
  int lookups = 0;
  auto ref = [&]() -> support::Result<std::optional<std::string>> {
    ++lookups;
    return std::optional<std::string>("file-a");
  };
  auto a = start_download<std::string>(s1, ref, gate);
  ASSERT_TRUE(a);
  bool a_done = false;
  // start_download hands back the record and the permit; storing the record and the finished check
  // in the slot is left to the caller.
  s1.record = a->record;
  s1.finished = [&] { return a_done; };
  // The gate still has one place here, so this refusal comes from the unfinished download in the
  // session's own slot.
  EXPECT_EQ(start_download<std::string>(s1, ref, gate).error(), "DOWNLOAD_BUSY");
  auto b = start_download<std::string>(s2, ref, gate);
  ASSERT_TRUE(b);
  EXPECT_EQ(start_download<std::string>(s3, ref, gate).error(), "DOWNLOAD_BUSY");  // the gate is full
  a_done = true;
  // Both steps are needed before s1 can start again: a_done frees the session's slot, and the
  // release gives the gate its place back.
  a->permit.release();
  auto c = start_download<std::string>(s1, ref, gate);  // the finished one is replaced
  ASSERT_TRUE(c);
  // The finished record was cleared, and the new one is not stored until the caller does so.
  EXPECT_FALSE(s1.record);
  auto expired = [](){ return support::Result<std::optional<std::string>>(std::optional<std::string>()); };
  // The gate is full at this point, yet the error names the reference: the lookup comes before the
  // permit is taken, and an empty optional means expired.
  EXPECT_EQ(start_download<std::string>(s3, expired, gate).error(), "DOWNLOAD_REF_EXPIRED");
  auto failing = [](){ return support::Result<std::optional<std::string>>(support::err("DOWNLOAD_OUTSIDE_SCOPE|x")); };
  EXPECT_EQ(start_download<std::string>(s3, failing, gate).error(), "DOWNLOAD_OUTSIDE_SCOPE|x");
  EXPECT_EQ(gate.available(), 0);
  { auto drop = std::move(b->permit); }
  // The permit was moved into a block that ended, and its destruction returned the place: 0
  // becomes 1 without an explicit release.
  EXPECT_EQ(gate.available(), 1);
  EXPECT_EQ(&phone_download_gate(), &phone_download_gate());
  EXPECT_EQ(phone_request_gate().available(), 2);
}

}  // namespace
