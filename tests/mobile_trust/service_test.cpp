// The web service's answers to the numeric pairing: envelopes read strictly and the checks of
// every channel record.
#include <gtest/gtest.h>

#include "mobile_trust/numeric/protocol.h"
#include "mobile_trust/numeric/service.h"
#include "tests/mobile_trust/trust_fakes.h"

using namespace tessaro_lib;
namespace nm = mobile_trust::numeric;
using vx_test::b64;
using vx_test::err_of;

namespace {

// Feeds raw JSON text to the envelope parsers, and hands relay records built in memory to
// validate_relay. frame() encodes one message for a given sequence number, and relay() wraps such
// messages in a record whose ids the tests then match or mismatch. The tests share constants but
// no changing state, so they can run in any order.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kConn = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Starts from a desktop message 2 and overwrites what depends on the sequence: odd numbers become
// viewer messages, even ones desktop messages. Number 1 carries a null pairing session, and
// numbers from 5 up also carry a 64-byte sig and a 32-byte mac.
std::string frame(int seq) {
  auto m = nm::build_desktop_message(2, b64(std::string(32, 'r')), b64(std::string(32, 'p')), nm::Json::object());
  m["core"]["seq"] = seq;
  m["core"]["kind"] = nm::kind_of(seq);
  m["core"]["role"] = seq % 2 ? "viewer" : "desktop";
  if (seq == 1) m["core"]["pairing_session_id"] = nullptr;
  if (seq >= 5) {
    m["sig"] = b64(std::string(64, 's'));
    m["mac"] = b64(std::string(32, 'm'));
  }
  return *nm::encode_frame(m);
}

records::Relay relay(std::string mode, std::vector<records::RelayMessage> messages) {
  return records::Relay{kId, "d-1", kConn, std::move(mode), 0, std::move(messages)};
}

TEST(NumericService, EnvelopesAreReadWholeAndStrictly) {
  // The space after the closing brace is accepted, while the x in the same place in the list of
  // bad envelopes is not.
  auto listed = nm::parse_relay_list_envelope(R"({"ok":true,"data":[],"error":null} )");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->ok && listed->data && listed->data->empty());
  auto failed = nm::parse_stored_envelope(R"({"ok":false,"data":null,"error":{"code":"X","message":"y"}})");
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(!failed->ok && !failed->data && failed->error && failed->error->code == "X");
  auto no_data = nm::parse_stored_envelope(R"({"ok":true,"data":null,"error":null})");
  ASSERT_TRUE(no_data.ok());
  // A successful envelope may still hold no data, so ok alone does not allow a caller to
  // dereference data.
  EXPECT_FALSE(no_data->data);
  // The array form is read by position as ok, data, error. All three places are needed: the
  // two-element array below is refused.
  auto stored = nm::parse_stored_envelope(R"([true,{"stored":false},null])");
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->data->stored);
  for (const char* bad : {R"({"ok":true,"data":null,"error":null}x)", R"({"ok":true,"extra":1})",
                          R"({"ok":true,"ok":true})", R"({"data":null})", R"({"ok":"true"})",
                          R"({"ok":false,"error":{"code":"X"}})", R"({"ok":true,"data":{"stored":true,"more":1}})",
                          R"([true,null])"})
    EXPECT_FALSE(nm::parse_stored_envelope(bad).ok()) << bad;
  // Five channels in one list, or twelve messages in one channel, are more than the service keeps.
  std::string five = R"({"ok":true,"data":[)";
  for (int i = 0; i < 5; ++i)
    five += std::string(i ? "," : "") + R"({"id":"a","computer_id":"c","connection_id":"n","mode":"handshake","expires_at":"2026-12-27T00:00:00Z","messages":null})";
  EXPECT_FALSE(nm::parse_relay_list_envelope(five + "]}").ok());
}

TEST(NumericService, ChannelRecordsFollowTheMessageRules) {
  using M = records::RelayMessage;
  // The index counts per sender while the sequence counts across both, so viewer 1 goes with
  // sequence 1 and desktop 1 with sequence 2.
  EXPECT_TRUE(nm::validate_relay(relay("handshake", {M{"viewer", 1, frame(1)}, M{"desktop", 1, frame(2)}}), "d-1", kConn, true).ok());
  auto listed = relay("handshake", {});
  // A missing list differs from an empty one: with false as the last argument the list must be
  // absent, with true it must hold messages.
  listed.messages.reset();
  EXPECT_TRUE(nm::validate_relay(listed, "d-1", kConn, false).ok());
  // A recovery message need not be an encoded frame.
  EXPECT_TRUE(nm::validate_relay(relay("recovery", {M{"viewer", 1, "anything"}}), "d-1", kConn, true).ok());

  std::vector<std::pair<records::Relay, bool>> refused = {
      {relay("handshake", {M{"viewer", 1, frame(1)}}), false},                       // a listed channel with a list
      {relay("handshake", {}), true},                                               // no phone message
      {relay("handshake", {M{"desktop", 1, frame(2)}}), true},                      // only desktop messages
      {relay("handshake", {M{"viewer", 2, frame(1)}}), true},                       // index out of step
      {relay("handshake", {M{"viewer", 1, frame(3)}}), true},                       // sequence out of step
      {relay("recovery", {M{"viewer", 1, "a"}, M{"viewer", 2, "b"}}), true},         // two recovery requests
      {relay("relay", {M{"viewer", 1, frame(1)}}), true},                           // unknown mode
      {relay("handshake", {M{"phone", 1, frame(1)}}), true},                        // unknown sender
      {relay("recovery", {M{"viewer", 1, std::string(10924, 'A')}}), true},          // wire too long
  };
  std::vector<M> seven;
  // Index and sequence stay in step here, from 1 with 1 up to 7 with 13, so the refusal comes from
  // the length of the run and not from a mismatch.
  for (int i = 1; i <= 7; ++i) seven.push_back(M{"viewer", static_cast<std::uint8_t>(i), frame(2 * i - 1)});
  refused.push_back({relay("handshake", seven), true});
  for (const auto& [r, with] : refused) EXPECT_EQ(err_of(nm::validate_relay(r, "d-1", kConn, with)), nm::kInvalidTransport);

  // Apart from its id this record is like the accepted recovery record, so the two refusals below
  // come from the upper-case and the all-zero id.
  auto upper = relay("recovery", {M{"viewer", 1, "a"}});
  upper.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_FALSE(nm::validate_relay(upper, "d-1", kConn, true).ok());
  upper.id = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(nm::validate_relay(upper, "d-1", kConn, true).ok());
  EXPECT_FALSE(nm::validate_relay(relay("recovery", {M{"viewer", 1, "a"}}), "d-2", kConn, true).ok());
  EXPECT_FALSE(nm::validate_relay(relay("recovery", {M{"viewer", 1, "a"}}), "d-1", "other", true).ok());
  // The third group of this id starts with 1, that of kId with 4, so channel ids are not limited
  // to version 4 UUIDs.
  EXPECT_TRUE(nm::valid_channel_id(kConn));
}

}  // namespace
