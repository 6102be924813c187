#include <gtest/gtest.h>

#include "records/mobile_access.h"
#include "records/pretokenized.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(GrantRecord, FormsDefaultsAndRejections) {
  auto g = json::read<rec::Grant>(R"({"userId":"u","deviceId":"d","serverBaseUrl":"https://s","enabled":true,"directories":[{"id":-1,"path":"/p"}],"v":2})");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_TRUE(g->allow_server_relay);
  EXPECT_EQ(json::write(*g),
            R"({"userId":"u","deviceId":"d","serverBaseUrl":"https://s","enabled":true,"allowServerRelay":true,)"
            R"("directories":[{"id":-1,"path":"/p"}]})");
  auto arr = json::read<rec::Grant>(R"(["u","d","s",true,false,[]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(*arr, (rec::Grant{"u", "d", "s", true, false, {}}));

  struct C {
    const char* text;
    const char* error;
  };
  const C cases[] = {
      {R"(["u","d","s",true])", "invalid length 5, expected struct Grant with 6 elements at line 1 column 18"},
      {R"(["u","d","s",true,true])", "invalid length 5, expected struct Grant with 6 elements at line 1 column 23"},
      {R"({"userId":"u","deviceId":"d","serverBaseUrl":"s","enabled":true,"directories":null})",
       "invalid type: null, expected a sequence at line 1 column 82"},
      {R"({"userId":"u","deviceId":"d","serverBaseUrl":"s","enabled":true,"directories":[{"id":7.0,"path":"p"}]})",
       "invalid type: floating point `7.0`, expected i64 at line 1 column 88"},
      {R"({"userId":"u","deviceId":"d","serverBaseUrl":"s","enabled":true,"directories":[{"id":9223372036854775808,"path":"p"}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 104"},
      {R"({"userId":"u","userId":"u"})", "duplicate field `userId` at line 1 column 22"},
      {R"({"deviceId":"d"})", "missing field `userId` at line 1 column 16"},
      {R"(true)", "invalid type: boolean `true`, expected struct Grant at line 1 column 4"},
  };
  for (const C& c : cases) {
    auto r = json::read<rec::Grant>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(GrantRecord, MessageKindTag) {
  EXPECT_EQ(json::read<rec::MessageKind>(R"( "hello_v2")").value_or(rec::MessageKind::Hello), rec::MessageKind::HelloV2);
  auto bad = json::read<rec::MessageKind>(R"("Hello")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "unknown variant `Hello`, expected one of `display_profile`, `hello`, `hello_v2`, `search`, `download`, "
            "`download_ready`, `download_cancel`, `download_complete`, `read_text` at line 1 column 7");
  auto num = json::read<rec::MessageKind>("3");
  ASSERT_FALSE(num.ok());
  EXPECT_EQ(num.error(), "invalid type: integer `3`, expected variant identifier at line 1 column 1");
}

TEST(PreTokenized, ReadWriteAndRejections) {
  auto empty = rec::read_pretokenized(R"({"text":"","tokens":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(rec::write_pretokenized(*empty), R"({"text":"","tokens":[]})");
  auto a = rec::read_pretokenized(R"({"text":"ab","tokens":[[0,99,0,"ab",1],{"offset_from":0,"offset_to":2,"position":1,"text":"b","position_length":1,"kind":"w"}]})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->tokens[0].offset_to, 99u);
  EXPECT_EQ(rec::write_pretokenized(*a),
            R"({"text":"ab","tokens":[{"offset_from":0,"offset_to":99,"position":0,"text":"ab","position_length":1},)"
            R"({"offset_from":0,"offset_to":2,"position":1,"text":"b","position_length":1}]})");
  auto missing = rec::read_pretokenized(R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `position_length` at line 1 column 77");
  auto short_arr = rec::read_pretokenized(R"(["a",[[0,1,0,"a"]]])");
  ASSERT_FALSE(short_arr.ok());
  EXPECT_EQ(short_arr.error(), "invalid length 4, expected struct Token with 5 elements at line 1 column 17");
  EXPECT_FALSE(rec::read_pretokenized(R"({"text":"a","tokens":{}})").ok());
  EXPECT_FALSE(rec::read_pretokenized(R"({"text":"a","tokens":[[-1,1,0,"a",1]]})").ok());
}
