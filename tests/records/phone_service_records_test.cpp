// The records read from the web service's phone endpoints: sessions, ICE, relays.
#include <gtest/gtest.h>

#include "auth/access_session.h"
#include "records/mobile_access.h"

namespace {

using namespace tessaro_lib;
namespace rec = records;
using mobile_runtime::read_access_session;
using mobile_runtime::read_mobile_session_list;

constexpr const char* kFive = R"("id":"s","user_id":"u","viewer_device_id":"v","computer_id":"c","connection_id":"k")";

std::string session(const std::string& extra = "") { return std::string("{") + kFive + extra + "}"; }

// The first part of a reader's failure (positions left out).
template <class R>
std::string failure(const R& r) {
  if (r.ok()) return "ok";
  const auto& e = r.error();
  return e.substr(0, e.find(" at line"));
}

TEST(PhoneServiceRecords, ASessionTakesDefaultsRefusesNullsAndRepeatsAndSkipsOtherKeys) {
  auto s = read_access_session(session());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->connection_id, "k");
  EXPECT_EQ(s->offer_sdp, "");
  EXPECT_EQ(s->security_protocol, 0);
  EXPECT_FALSE(s->peer->authenticated);

  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {session(R"(,"security_protocol":2,"x":{"y":[1,{"z":null}]})"), "ok"},
      {R"({"id":"s","user_id":"u","computer_id":"c","connection_id":"k"})", "missing field `viewer_device_id`"},
      {R"({"id":"s","viewer_device_id":"v","connection_id":"k"})", "missing field `user_id`"},
      {session(R"(,"pairing_id":null)"), "invalid type: null, expected a string"},
      {session(R"(,"security_protocol":"2")"), "invalid type: string \"2\", expected u8"},
      {session(R"(,"security_protocol":256)"), "invalid value: integer `256`, expected u8"},
      {session(R"(,"offer_sdp":"a","offer_sdp":"b")"), "duplicate field `offer_sdp`"},
      {R"(["s","u","v","c","k"])", "ok"},
      {R"(["s","u","v","c"])", "invalid length 4, expected struct Session with 13 elements"},
      {R"(["s","u","v","c","k","","","",0,"","","","",""])", "trailing characters"},
      {R"("s")", "invalid type: string \"s\", expected struct Session"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_access_session(c.text)), c.expected) << c.text;

  // Every read has its own peer slot.
  auto a = read_access_session(session());
  auto b = read_access_session(session());
  EXPECT_NE(a->peer.get(), b->peer.get());
}

TEST(PhoneServiceRecords, ListsStopAtTheirLimits) {
  auto list = [](int n, const std::string& one) {
    std::string t = "[";
    for (int k = 0; k < n; ++k) t += (k ? "," : "") + one;
    return t + "]";
  };
  EXPECT_EQ(read_mobile_session_list(list(4, session()))->size(), 4u);
  EXPECT_EQ(failure(read_mobile_session_list(list(5, session()))), "too many mobile sessions");
  EXPECT_EQ(failure(read_mobile_session_list(session())), "invalid type: map, expected at most 4 mobile sessions");

  const std::string relay_head = R"({"id":"r","computer_id":"c","connection_id":"k","mode":"m","expires_at":"2026-01-01T12:00:00+02:00")";
  const std::string msg = R"({"sender":"viewer","index":255,"wire":"w"})";
  auto relay = [&](const std::string& tail) { return relay_head + tail + "}"; };
  auto r = rec::read_relay(relay(""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->messages);
  EXPECT_EQ(r->expires_at, 1767261600);  // 10:00 UTC
  EXPECT_FALSE(rec::read_relay(relay(R"(,"messages":null)"))->messages);
  EXPECT_EQ(rec::read_relay(relay(R"(,"messages":[])"))->messages->size(), 0u);
  EXPECT_EQ(rec::read_relay(relay(",\"messages\":" + list(11, msg)))->messages->size(), 11u);
  EXPECT_EQ(failure(rec::read_relay(relay(",\"messages\":" + list(12, msg)))), "numeric item limit");
  EXPECT_EQ(rec::read_relay_list(list(4, relay("")))->size(), 4u);
  EXPECT_EQ(failure(rec::read_relay_list(list(5, relay("")))), "numeric item limit");
}

TEST(PhoneServiceRecords, RelayRecordsRefuseOtherKeysAndBadValues) {
  const std::string head = R"({"id":"r","computer_id":"c","connection_id":"k","mode":"m",)";
  struct Case {
    std::string text;
    bool ok;
  } relays[] = {
      {head + R"("expires_at":"2026-01-01T10:00:00Z"})", true},
      {head + R"("expires_at":1767261600})", false},
      {head + R"("expires_at":"yesterday"})", false},
      {head + R"("expires_at":"2026-01-01T10:00:00Z","extra":1})", false},
      {head + R"("expires_at":"2026-01-01T10:00:00Z","messages":[{"sender":"a","index":-1,"wire":"w"}]})", false},
      {head + R"("expires_at":"2026-01-01T10:00:00Z","messages":[{"sender":"a","index":256,"wire":"w"}]})", false},
      {head + R"("expires_at":"2026-01-01T10:00:00Z","messages":[{"sender":"a","index":1.0,"wire":"w"}]})", false},
      {head + R"("expires_at":"2026-01-01T10:00:00Z","messages":[{"sender":"a","index":1,"wire":"w","x":0}]})", false},
  };
  for (const auto& c : relays) EXPECT_EQ(rec::read_relay(c.text).ok(), c.ok) << c.text;

  EXPECT_TRUE(rec::read_stored_relay(R"({"stored":true})")->stored);
  EXPECT_FALSE(rec::read_stored_relay(R"({"stored":true,"x":1})").ok());
  EXPECT_FALSE(rec::read_stored_relay(R"({"stored":null})").ok());
  EXPECT_EQ(rec::read_api_error(R"({"code":"C","message":"m"})")->code, "C");
  EXPECT_EQ(failure(rec::read_api_error(R"({"code":"C","message":"m","x":1})")).rfind("unknown field `x`", 0), 0u);
}

TEST(PhoneServiceRecords, IceServersNeedUrlsAsAList) {
  auto ice = rec::read_ice(R"({"ice_servers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p","x":{}}]})");
  ASSERT_TRUE(ice.ok()) << ice.error();
  ASSERT_EQ(ice->ice_servers.size(), 2u);
  EXPECT_EQ(ice->ice_servers[0].username, "");
  EXPECT_EQ(ice->ice_servers[1].credential, "p");
  EXPECT_TRUE(rec::read_ice(R"({"ice_servers":[]})")->ice_servers.empty());
  EXPECT_EQ(failure(rec::read_ice("{}")), "missing field `ice_servers`");
  EXPECT_FALSE(rec::read_ice(R"({"ice_servers":[{"urls":"stun:a"}]})").ok());
}

}  // namespace
