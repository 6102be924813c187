/*
 * Checks that Chinese characters become toneless pinyin joined without separators, while other
 * text is only lower-cased.
 */
#include "pinyin/pinyin.h"

#include <gtest/gtest.h>

using tessaro_lib::scanner::to_pinyin_text;

TEST(Pinyin, PlainReadingsJoinedAndLowerCased) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Report-2024.DOCX", "report-2024.docx"},
      {"中文Doc.txt", "zhongwendoc.txt"},
      {"C:\\资料\\会议.md", "c:\\ziliao\\huiyi.md"},
      {"/home/用户/绿色", "/home/yonghu/lüse"},
      {"ΣΑΣ", "σας"},  // full lower-casing with the final sigma
      {"日本語テキスト", "ribenyuテキスト"},  // kana have no reading and stay
  };
  // The input is printed on failure, as all cases share this line.
  for (auto& c : cases) EXPECT_EQ(to_pinyin_text(c.in), c.out) << c.in;
}

TEST(Pinyin, TableLookups) {
  EXPECT_EQ(*tessaro_lib::pinyin::plain_reading(0x4E2D), "zhong");
  EXPECT_EQ(*tessaro_lib::pinyin::plain_reading(0x3400), "qiu");  // first block, extension A
  EXPECT_FALSE(tessaro_lib::pinyin::plain_reading('a').has_value());
  // ASCII and the highest code point have no reading, so callers must test before dereferencing.
  EXPECT_FALSE(tessaro_lib::pinyin::plain_reading(0x10FFFF).has_value());
}
