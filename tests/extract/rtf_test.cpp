// Rich Text Format documents give the text a reader sees.
#include <gtest/gtest.h>

#include "helpers.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/rtf.h"
#include "scanner/text_classifier.h"

using namespace tessaro_lib::scanner;
using parsers::rtf_to_text;

namespace {

// The opening of a document as WordPad writes it, with the code page and fonts given.
std::string wordpad(const std::string& codepage, const std::string& fonts, const std::string& body) {
  return "{\\rtf1\\ansi\\ansicpg" + codepage + "\\deff0\\nouicompat\\deflang1033{\\fonttbl" + fonts +
         "}\r\n{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 " +
         body + "\\par\r\n}\r\n";
}

TEST(Rtf, DocumentsGiveTheirTextInEveryCodePage) {
  struct Case {
    const char* what;
    std::string rtf;
    const char* text;
  } cases[] = {
      {"accents in the document's code page",
       wordpad("1252", "{\\f0\\fnil\\fcharset0 Calibri;}", "Caf\\'e9 soci\\'e9t\\'e9\\par J\\'fcrgen M\\'fcller \\'93quoted\\'94"),
       "Café société\nJürgen Müller \u201Cquoted\u201D"},
      {"Chinese as double-byte escapes of the GBK code page",
       wordpad("936", "{\\f0\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}",
               "\\'b2\\'c6\\'ce\\'f1\\'b2\\'bf\\'c3\\'c5\\'bd\\'ab\\'d3\\'da\\'cf\\'c2\\'d6\\'dc"),
       "财务部门将于下周"},
      // The font's character set decides, not the document's code page.
      {"Japanese in a Shift_JIS font of a Western document",
       wordpad("1252", "{\\f0\\fnil\\fcharset0 Calibri;}{\\f1\\fnil\\fcharset128 MS Gothic;}",
               "Tokyo {\\f1 \\'93\\'8c\\'8b\\'9e} office"),
       "Tokyo 東京 office"},
      {"Unicode escapes with their fallbacks skipped, a pair of surrogates, TextEdit's \\uc0",
       "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2709{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n\\f0\\fs24 \\uc1\\u20013?\\u25991?"
       " \\u-10179?\\u-8704? \\uc2 \\u8364\\'80\\'80 x \\uc0 the \\u8220 quarterly\\u8221  invoice\\\n next}",
       "中文 \U0001F600 € x the \u201Cquarterly\u201D invoice\nnext"},
      {"escapes that spell a byte-order mark are characters", "{\\rtf1\\ansi\\ansicpg1252 \\'ff\\'feAB \\'ef\\'bb\\'bf}",
       "\u00FF\u00FEAB \u00EF\u00BB\u00BF"},
      {"tables, tabs, breaks, hyphens and symbols",
       "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\trowd\\cellx1000\\cellx2000 Name\\cell Value\\cell\\row "
       "a\\tab b\\line c\\~d well\\_known op\\-tional \\{braces\\} back\\\\slash\\emdash x\\endash y\\bullet\\lquote q\\rquote}",
       "Name\tValue\na\tb\nc\u00A0d well-known optional {braces} back\\slash\u2014x\u2013y\u2022\u2018q\u2019"},
      {"tables, pictures, fields and hidden destinations leave only what is shown",
       "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;}{\\stylesheet{\\s1 heading 1;}}"
       "{\\info{\\title Secret title}{\\author Someone}}{\\*\\unknownthing hidden words}"
       "Before {\\pict\\pngblip 89504e470d0a1a0a} {\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt link text}} "
       "{\\*\\bkmkstart mark}after {\\object{\\*\\objdata 0102}{\\result result text}}\\bin4 {\\}}x}",
       "Before  link text after result textx"},
  };
  for (const Case& c : cases) {
    auto t = rtf_to_text(c.rtf);
    ASSERT_TRUE(t) << c.what;
    EXPECT_EQ(*t, c.text) << c.what;
  }
}

TEST(Rtf, DamagedDocumentsGiveWhatTheyHold) {
  // Cut off inside a group and inside an escape.
  EXPECT_EQ(rtf_to_text("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}Half a docu{\\b ment\\'e"), "Half a document");
  // More groups closed than opened, a bad escape, an unknown code page, control words too long.
  EXPECT_EQ(rtf_to_text("{\\rtf1\\ansi\\ansicpg99999}}} one \\'zz two \\'e9 " + std::string(100, 'w') + "}"),
            "one zz two é " + std::string(100, 'w'));
  EXPECT_EQ(rtf_to_text("{\\rtf1\\" + std::string(100, 'a') + " text}"), std::string(68, 'a') + " text");
  // Only markup: no text.
  EXPECT_FALSE(rtf_to_text("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;}\\pard\\par\\par}"));
  // Nesting deeper than the reader keeps stays bounded and keeps the words.
  const std::string deep = "{\\rtf1 " + std::string(200000, '{') + "deep" + std::string(200000, '}') + " end}";
  EXPECT_EQ(rtf_to_text(deep), "deep end");
  const std::string hidden_deep = "{\\rtf1 {\\info " + std::string(10000, '{') + "x" + std::string(10000, '}') + "} shown}";
  EXPECT_EQ(rtf_to_text(hidden_deep), "shown");
}

TEST(Rtf, AnRtfFileIsIndexedByItsText) {
  auto r = text_classifier::classify_text(wordpad("936", "{\\f0\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}",
                                                  "\\'d6\\'d0\\'ce\\'c4 report"),
                                          "RTF");
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << r.describe();
  EXPECT_EQ(r.outcome().text, "中文 report");
  // A file named .rtf that holds plain text stays plain text; markup alone has nothing to index.
  r = text_classifier::classify_text("just notes, not rtf", "rtf");
  ASSERT_TRUE(r.ok() && r.outcome().is_indexed());
  EXPECT_EQ(r.outcome().text, "just notes, not rtf");
  r = text_classifier::classify_text("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\par}", "rtf");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.outcome(), ContentOutcome::empty(ContentKind::PlainText, EmptyReason::NoVisibleText));
}

// Through the whole extraction, and the one the search inside a file reads: an .rtf file, and an
// RTF document named .doc, as programs that export "Word documents" write them.
TEST(Rtf, FilesGiveTheirTextUnderEitherName) {
  vx_test::TempDir dir;
  const std::string rtf = wordpad("1252", "{\\f0\\fnil\\fcharset0 Calibri;}", "Caf\\'e9 notes\\par second line");
  for (const char* name : {"notes.rtf", "export.doc"}) {
    const auto path = dir.write(name, rtf);
    auto r = vx_test::extract_file(path);
    ASSERT_TRUE(r.ok() && r.outcome().is_indexed()) << name << ": " << r.describe();
    EXPECT_EQ(r.outcome().text, "Café notes\nsecond line") << name;
    EXPECT_EQ(parsers::extract_text_legacy(path, rtf.size()), "Café notes\nsecond line") << name;
  }
  // A .doc that is some other text is still refused.
  auto r = vx_test::extract_file(dir.write("plain.doc", "just some words in a file named doc"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.outcome(), ContentOutcome::skipped(ContentKind::Unsupported, SkipReason::UnsupportedDisguisedFormat));
}

}  // namespace
