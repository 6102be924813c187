#include <gtest/gtest.h>

#include "records/feedback.h"
#include "records/platform_values.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(FeedbackInput, ReadsAndRejections) {
  auto min = json::read<rec::FeedbackSubmitInput>(
      R"({"clientSubmissionId":"c","feedbackType":"bug","description":"d","includeDiagnostics":false,"diagnosticArtifactId":null,"captcha":null,"honeypot":null})");
  ASSERT_TRUE(min.ok()) << min.error();
  EXPECT_FALSE(min->captcha.has_value());
  EXPECT_TRUE(min->images.empty());
  auto full = json::read<rec::FeedbackSubmitInput>(
      R"(["c","bug","d",true,"a1",["tok",1,2.5,300,150],{"name":"hp","value":""},[{"artifactId":"i1"}]])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->captcha->y, 2.5);
  EXPECT_EQ(full->images[0].artifact_id, "i1");

  struct C {
    const char* text;
    const char* error;
  };
  const C cases[] = {
      {R"({"clientSubmissionId":"c","includeDiagnostics":true})", "missing field `feedbackType` at line 1 column 52"},
      {R"({"clientSubmissionId":"c","feedback_type":"b","description":"d","includeDiagnostics":true})",
       "missing field `feedbackType` at line 1 column 90"},
      {R"({"clientSubmissionId":"c","feedbackType":"b","feedbackType":"b"})", "duplicate field `feedbackType` at line 1 column 59"},
      {R"({"clientSubmissionId":"c","feedbackType":"b","description":"d","includeDiagnostics":true,"images":null})",
       "invalid type: null, expected a sequence at line 1 column 102"},
      {R"({"clientSubmissionId":"c","feedbackType":"b","description":"d","includeDiagnostics":true,"images":[{}]})",
       "missing field `artifactId` at line 1 column 101"},
      {R"({"clientSubmissionId":"c","feedbackType":"b","description":"d","includeDiagnostics":true,"captcha":"x"})",
       "invalid type: string \"x\", expected struct AuthCaptchaInput at line 1 column 102"},
      {R"({"clientSubmissionId":1})", "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"clientSubmissionId":"c","feedbackType":"b","description":"d","includeDiagnostics":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 89"},
  };
  for (const C& c : cases) {
    auto r = json::read<rec::FeedbackSubmitInput>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PlatformValues, RegistryTextAndDxcoreErrors) {
  auto utf16 = [](std::u16string s) {
    std::string b;
    for (char16_t c : s) {
      b += static_cast<char>(c & 0xff);
      b += static_cast<char>(c >> 8);
    }
    return b;
  };
  EXPECT_EQ(rec::decode_registry_text(rec::kRegSz, utf16(u"C:\\Program Files\\Vornix")), "C:\\Program Files\\Vornix");
  EXPECT_EQ(rec::decode_registry_text(rec::kRegSz, utf16(std::u16string(u"D:\\V\0\0", 5))), "D:\\V");
  EXPECT_EQ(rec::decode_registry_text(rec::kRegSz, ""), "");
  EXPECT_EQ(rec::decode_registry_text(rec::kRegExpandSz, utf16(u"%LOCALAPPDATA%\\V")), "%LOCALAPPDATA%\\V");
  EXPECT_EQ(rec::decode_registry_text(rec::kRegMultiSz, utf16(std::u16string(u"a\0b\0\0", 5))), "a\nb");
  EXPECT_EQ(rec::decode_registry_text(4 /* REG_DWORD */, "\x01\x00\x00\x00"), std::nullopt);

  const unsigned char luid[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(rec::luid_from_bytes(luid), 8589934593ull);
  EXPECT_EQ(rec::dxcore_property_error(0, "Unspecified error\r\n", 0x80004005u),
            "DXCore property 0: Unspecified error (0x80004005)");
  EXPECT_EQ(rec::dxcore_property_error(11, "", 0x80004005u), "DXCore property 11: 0x80004005");
}
