// The phone's data-channel messages: the frame limits and the strict decoding rules.
#include <gtest/gtest.h>

#include <string>

#include "mobile_access/messages.h"

namespace messages_test {

using namespace tessaro_lib::mobile_runtime;
using tessaro_lib::mobile_download::content_type_for_extension;

// Turns the result into one string, "ok" or the error text, so that accepted and refused frames
// fit in the same table. The text flag is false for a binary frame.
std::string outcome(const std::string& frame, bool text = true) {
  auto r = accept_frame(text, frame);
  return r.ok() ? "ok" : r.error();
}

// Members may come in any order, but a repeated or unknown one is refused, even when the repeat is
// equal or the extra value is null. Empty strings pass, and so does white space after the object,
// while a second value after it does not.
TEST(PhoneMessages, EveryRuleOfTheDecoder) {
  const std::string inv(kInvalidMessage);
  // The members shared by the search rows, without a comma at either end, so that a row can place
  // them before or after its type.
  const std::string search = R"("request_id":"r","query":"q","mode":"mixed")";
  // The number rows hold both sides of each limit. A page goes up to 4294967295, the largest
  // 32-bit value, and an offset up to 18446744073709551615, the largest 64-bit one; one more is
  // refused. A page written as 1.0 or 1e3 is refused too, although its value is whole.
  struct Case {
    std::string frame;
    std::string expected;
  } cases[] = {
      {R"({"type":"search",)" + search + R"(,"page":0})", "ok"},
      {R"({"page":0,)" + search + R"(,"type":"search"})", "ok"},
      {R"({"type":"search",)" + search + R"(,"page":4294967295})", "ok"},
      {R"({"type":"search",)" + search + R"(,"page":-1})", inv},
      {R"({"type":"search",)" + search + R"(,"page":1.5})", inv},
      {R"({"type":"search",)" + search + R"(,"page":1.0})", inv},
      {R"({"type":"search",)" + search + R"(,"page":1e3})", inv},
      {R"({"type":"search",)" + search + R"(,"page":"1"})", inv},
      {R"({"type":"search",)" + search + R"(,"page":4294967296})", inv},
      {R"({"type":"search","request_id":"r","query":"q","mode":"MIXED","page":0})", inv},
      {R"({"type":"search","request_id":"r","query":"q","mode":null,"page":0})", inv},
      {R"({"type":"Search",)" + search + R"(,"page":0})", inv},
      {R"({)" + search + R"(,"page":0})", inv},
      {R"({"type":"search","type":"search",)" + search + R"(,"page":0})", inv},
      {R"({"type":"search",)" + search + R"(,"page":0,"page":0})", inv},
      {R"({"type":"search",)" + search + R"(,"page":0,"extra":null})", inv},
      {R"({"type":"search","request_id":null,"query":"q","mode":"mixed","page":0})", inv},
      {R"({"type":"read_text","request_id":"r","result_id":"x","offset":18446744073709551615,"version":"v"})", "ok"},
      {R"({"type":"read_text","request_id":"r","result_id":"x","offset":18446744073709551616,"version":"v"})", inv},
      {R"({"type":"hello","session_id":"s","proof":"p"})", "ok"},
      {R"({"type":"hello","session_id":"s","proof":"p","auth":"a"})", inv},
      {R"({"type":"hello_v2","session_id":"s","proof":"p"})", inv},
      {R"({"type":"download","transfer_id":"","download_ref":""})", "ok"},
      {R"({"type":"download_cancel","transfer_id":"t"})" "\n\n", "ok"},
      {R"({"type":"download_cancel","transfer_id":"t"} {})", inv},
      {R"(["download_cancel","t"])", inv},
      {"{\"type\":\"download_cancel\",\"transfer_id\":\"\xff\"}", inv},  // not UTF-8
      {std::string("{\"type\":\"download_cancel\",\"transfer_id\":\"a\0b\"}", 42), inv},  // a raw NUL
      {std::string(127, '[') + std::string(127, ']'), inv},  // not an object
      {"", inv},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.frame), c.expected) << c.frame;

  // The members stand in another order than the fields of Search, so this shows that values are
  // placed by name. It also covers the second search mode, which the table leaves out.
  auto m = accept_frame(true, R"({"type":"search","page":7,"mode":"name_only","query":"q","request_id":"r"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Search>(*m), (Search{"r", "q", SearchMode::NameOnly, 7}));
}

TEST(PhoneMessages, FrameAndBusinessLimitsAndNesting) {
  const std::string cancel = R"({"type":"download_cancel","transfer_id":"t"})";
  // Spaces after the object do not change its meaning, so only the length decides the outcome. The
  // size must not be below the message's own length, or the unsigned subtraction wraps around.
  auto padded = [](std::string m, std::size_t size) { return m + std::string(size - m.size(), ' '); };
  // A binary frame gets the size error at only ten bytes, so this refusal comes from its kind and
  // not from its length.
  EXPECT_EQ(outcome("0123456789", false), kFrameTooLarge);
  EXPECT_EQ(outcome(padded(cancel, 4096)), "ok");
  // Messages other than the hello have a lower limit of their own: 4096 bytes still pass, and 4097
  // give an error different from that of the frame limit.
  EXPECT_EQ(outcome(padded(cancel, 4097)), kBusinessTooLarge);
  // Left open inside the auth string, so each use must add the closing quote and brace.
  const std::string hello = R"({"type":"hello_v2","session_id":"s","proof":"p","auth":")";
  // The 2 taken off is for the closing quote and brace, which makes the frame exactly 20000 bytes.
  // That is far above 4096, yet it passes, as the lower limit does not hold for hello_v2.
  EXPECT_EQ(outcome(hello + std::string(20000 - hello.size() - 2, 'a') + "\"}"), "ok");
  // The frame limit is inclusive: 24576 bytes pass and one more is refused.
  EXPECT_EQ(outcome(padded(hello + "a\"}", 24576)), "ok");
  EXPECT_EQ(outcome(padded(hello + "a\"}", 24577)), kFrameTooLarge);
  // Nesting can only stand in a member no variant has: refused at any depth, 128 levels by the
  // depth rule itself.
  auto nested = [&](int levels) {
    // The object itself is the first level, so 127 levels are the object and 126 arrays. Fewer
    // than 2 would leave the member without a value.
    std::string v = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return R"({"type":"download_cancel","transfer_id":"t","x":)" + v + "}";
  };
  EXPECT_EQ(outcome(nested(127)), kInvalidMessage);
  // Goes to the decoder directly, past the frame checks.
  EXPECT_EQ(decode_message(nested(128)).error(), kInvalidMessage);
}

TEST(PhoneMessages, ContentTypeByTheLastExtension) {
  // Case does not matter and only the part after the last dot counts: "x.tar.gz" is looked up as
  // gz and falls back to the general type. A name without a dot is looked up whole, so "pdf" is
  // found and "README" is not.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.PDF", "application/pdf"},
               {"notes.TXT", "text/plain"},
               {"x.tar.gz", "application/octet-stream"},
               {"ends.", "application/octet-stream"},
               {"pdf", "application/pdf"},
               {"README", "application/octet-stream"},
               {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
               {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
               {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for_extension(c.name), c.type) << c.name;
}

}  // namespace messages_test
