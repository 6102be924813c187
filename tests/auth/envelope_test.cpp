// The answer envelope: status and body to payload or coded text, hostile bodies included.
#include <gtest/gtest.h>

#include <string>

#include "auth/envelope.h"
#include "records/answers.h"

using namespace tessaro_lib;
using auth::Payload;

namespace {

struct Case {
  const char* name;
  int status;
  std::string body;
  Payload payload;
  std::string want;  // the payload text, or "!" + the error text
};

// The captcha record as the service sends it.
const std::string kChallenge =
    R"({"tile_y":42,"captcha_token":"t","image":"i","tile":"l","image_width":320,"image_height":160,"expires_in":120,"honeypot_name":"website"})";

support::Status read_challenge(std::string_view text) {
  auto r = records::read_service_captcha_challenge(text);
  if (!r) return std::move(r).take_error();
  return {};
}

TEST(Envelope, TurnsStatusAndBodyIntoPayloadOrOneCodedText) {
  const std::string deep_skip = "{\"ok\":true,\"x\":" + std::string(200000, '[') + std::string(200000, ']') +
                                ",\"data\":1}";
  const std::string deep_data = "{\"ok\":true,\"data\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string deep_ok = "{\"ok\":true,\"data\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::vector<Case> cases = {
      {"payload", 200, R"({"ok":true,"data":{"a":1}})", Payload::Value, R"({"a":1})"},
      {"payload wins over a 500", 500, R"({"ok":true,"data":[]})", Payload::Value, "[]"},
      {"false is a payload", 200, R"({"data":false,"ok":true})", Payload::Value, "false"},
      {"array form", 200, R"([true,{"a":1},null])", Payload::Value, R"({"a":1})"},
      {"two-element array", 200, R"([true,1])", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"no data", 200, R"({"ok":true})", Payload::Value, "!EMPTY_RESPONSE"},
      {"null data", 200, R"({"ok":true,"data":null})", Payload::Value, "!EMPTY_RESPONSE"},
      {"service error", 401, R"({"ok":false,"error":{"message":"m","code":"UNAUTHORIZED","x":[1]}})", Payload::Value,
       "!UNAUTHORIZED|m"},
      {"error as array", 400, R"({"ok":false,"error":["X","y"]})", Payload::Value, "!X|y"},
      {"empty code", 400, R"({"ok":false,"error":{"code":"","message":"m"}})", Payload::Value, "!|m"},
      {"ok false, no error", 200, R"({"ok":false,"error":null})", Payload::Value, "!HTTP_200|request failed"},
      {"error without message", 200, R"({"ok":true,"data":1,"error":{"code":"X"}})", Payload::Value,
       "!INVALID_RESPONSE|invalid response envelope"},
      {"html 404", 404, "<html>no</html>", Payload::Value, "!HTTP_404|request failed"},
      {"empty 204", 204, "", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"empty 502", 502, "  ", Payload::Value, "!HTTP_502|request failed"},
      {"199 is outside", 199, "x", Payload::Value, "!HTTP_199|request failed"},
      {"300 is outside", 300, "x", Payload::Value, "!HTTP_300|request failed"},
      {"repeated ok", 200, R"({"ok":true,"ok":true,"data":1})", Payload::Value,
       "!INVALID_RESPONSE|invalid response envelope"},
      {"OK in capitals", 200, R"({"OK":true,"data":1})", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"ok as text", 200, R"({"ok":"true","data":1})", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"byte-order mark", 200, "\xEF\xBB\xBF{\"ok\":true,\"data\":1}", Payload::Value,
       "!INVALID_RESPONSE|invalid response envelope"},
      {"trailing byte", 200, R"({"ok":true,"data":1}x)", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"cut", 200, R"({"ok":true,"data":{"a")", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"top-level string", 200, R"("ok")", Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"invalid UTF-8 in a skipped member", 200, "{\"ok\":true,\"z\":\"\xFF\",\"data\":1}", Payload::Value,
       "!INVALID_RESPONSE|invalid response envelope"},
      {"lone surrogate", 200, R"({"ok":true,"data":"\udc00"})", Payload::Value,
       "!INVALID_RESPONSE|invalid response envelope"},
      {"skipped member of any depth", 200, deep_skip, Payload::Value, "1"},
      {"data at the depth limit", 200, deep_ok, Payload::Value, deep_ok.substr(18, deep_ok.size() - 19)},
      {"data beyond the depth limit", 200, deep_data, Payload::Value, "!INVALID_RESPONSE|invalid response envelope"},
      {"malformed data fails whatever ok says", 500, R"({"ok":false,"data":{"tile_y":1},"error":{"code":"A","message":"b"}})",
       Payload::Record, "!HTTP_500|request failed"},
  };
  for (const auto& c : cases) {
    auto r = auth::parse_api_response(c.status, c.body, c.payload,
                                      c.payload == Payload::Record ? read_challenge : nullptr);
    const std::string got = r.ok() ? *r : "!" + r.error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Envelope, ARecordSkipsUnknownMembersOfAnyDepth) {
  const std::string hint = "\"hint\":" + std::string(100000, '[') + std::string(100000, ']') + ",";
  const std::string body = "{\"ok\":true,\"data\":{" + hint + kChallenge.substr(1) + "}";
  records::AuthCaptchaChallenge got;
  auto r = auth::parse_api_response(200, body, Payload::Record, [&](std::string_view text) -> support::Status {
    auto ch = records::read_service_captcha_challenge(text);
    if (!ch) return std::move(ch).take_error();
    got = *ch;
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(got.tile_y, 42);
  EXPECT_EQ(got.honeypot_name, "website");
  // A known member with a deep value still fails the record.
  const std::string bad = "{\"ok\":true,\"data\":" + kChallenge.substr(0, kChallenge.size() - 1) + ",\"tile_y\":" +
                          std::string(50, '[') + std::string(50, ']') + "}}";
  EXPECT_EQ(auth::parse_api_response(200, bad, Payload::Record, read_challenge).error(),
            "INVALID_RESPONSE|invalid response envelope");
}

TEST(Envelope, ReadsTheCodeOnlyErrorOfTheActivityReport) {
  auto r = auth::read_api_response(R"({"ok":false,"error":{"code":"RATE","message":"skipped"}})", Payload::Value, {}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->error->code, "RATE");
  EXPECT_FALSE(r->error->message);
  EXPECT_TRUE(auth::read_api_response(R"({"ok":false,"error":["RATE"]})", Payload::Value, {}, true).ok());
}

}  // namespace
