// Decoding and classification of text-like files.
#include <gtest/gtest.h>

#include "ext_registry.h"
#include "scanner/parsers/comment_extractor.h"
#include "scanner/text_classifier.h"
#include "support/charset.h"

using namespace tessaro_lib::scanner;
namespace tc = text_classifier;

namespace {

ContentOutcome classify(const std::string& bytes, const std::string& ext) {
  auto r = tc::classify_text(bytes, ext);
  EXPECT_TRUE(r.ok()) << ext << ": " << r.describe();
  return r.ok() ? r.outcome() : ContentOutcome{};
}

std::string utf16le(const std::string& ascii) {
  std::string o;
  for (char c : ascii) o += c, o += '\0';
  return o;
}

TEST(Classifier, OutcomesByContentAndExtension) {
  const std::string log_lines =
      "2024-05-01 12:00:01 [INFO] started\n2024-05-01 12:00:02 [INFO] ready\n2024-05-01 12:00:03 [WARN] slow\n"
      "2024-05-01 12:00:04 [INFO] next\n2024-05-01 12:00:05 [ERROR] failed\n2024-05-01 12:00:06 [INFO] done\n";
  std::string binary(600, 'a');
  binary[10] = binary[20] = binary[30] = '\0';
  struct Case {
    std::string bytes, ext;
    ContentOutcome expect;
  } cases[] = {
      {"", "txt", ContentOutcome::empty(ContentKind::PlainText, EmptyReason::EmptyFile)},
      {"  \n\t\n", "txt", ContentOutcome::empty(ContentKind::PlainText, EmptyReason::EmptyFile)},
      {"\xEF\xBB\xBF", "md", ContentOutcome::empty(ContentKind::PlainText, EmptyReason::EmptyFile)},
      {"some readable text", "log", ContentOutcome::empty(ContentKind::Log, EmptyReason::LogPolicy)},
      {std::string(64, '\0'), "log", ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike)},
      {binary, "txt", ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike)},
      {utf16le("hello"), "txt", ContentOutcome::skipped(ContentKind::BinaryLike, SkipReason::BinaryLike)},
      {utf16le("hello hello hello"), "txt", ContentOutcome::indexed(ContentKind::PlainText, "hello hello hello")},
      {log_lines, "txt", ContentOutcome::empty(ContentKind::Log, EmptyReason::LogPolicy)},
      {"<html><body><p>Hello</p><p>World</p><br><b>x</b>y</body></html>", "HTML",
       ContentOutcome::indexed(ContentKind::Html, "Hello World xy")},
      {"<head><title>t</title><style>p{}</style></head>", "htm", ContentOutcome::empty(ContentKind::Html, EmptyReason::NoVisibleText)},
      {"[1, 2, 3]", "json", ContentOutcome::empty(ContentKind::Config, EmptyReason::ConfigNoIndexableKeys)},
      {"{\"server\": {\"port\": 8080, \"hosts\": [\"a\"]}, \"12345\": 1}", "json",
       ContentOutcome::indexed(ContentKind::Config, "hosts\nport\nserver\n")},
      {"[database]\nhost = localhost\n; the main host\n", "ini",
       ContentOutcome::indexed(ContentKind::Config, "database\nhost\nthe main host\n")},
      {"<root><item/><item-list></item-list><?xml?><!-- note --></root>", "xml",
       ContentOutcome::indexed(ContentKind::Config, "item\nitem-list\nroot\nnote\n")},
      {"int x; // a short note", "c", ContentOutcome::empty(ContentKind::SourceCode, EmptyReason::CodeNoComments)},
      {"/* This module parses the configuration file */\nint a;\nint b;\n", "c",
       ContentOutcome::indexed(ContentKind::SourceCode, "This module parses the configuration file")},
  };
  for (auto& c : cases) EXPECT_EQ(classify(c.bytes, c.ext), c.expect) << c.ext << " " << c.bytes.substr(0, 40);
}

// Pages that write their letters as references, as editors and exports of older sites do, are
// found by the letters the reader sees.
TEST(Classifier, CharacterReferencesOfAPageReadAsTheirCharacters) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>&#20013;&#25991;&#x6587;&#X5B57;</p>", "中文文字"},
      {"<p>caf&eacute; &copy; &euro;5 &hellip; &mdash; &apos;x&apos;</p>", "café © €5 … — 'x'"},
      {"<p>Tom&amp;Jerry &lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b</p>", "Tom&Jerry <b> \"q\" 's' a b"},
      {"<p>&amp;lt; stays one reference</p>", "&lt; stays one reference"},
      {"<p>&#150; &#153;</p>", "– ™"},  // as the Windows code page that wrote them
      {"<p>&#0; &#xD800; &#1114112; &#12a; &nosuch; &amp &</p>", "&#0; &#xD800; &#1114112; &#12a; &nosuch; &amp &"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.html, "html").text, c.text) << c.html;
}

TEST(Classifier, AShortPageIsReadInTheCharsetItDeclares) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<html><head><meta charset=\"shift_jis\"></head><body><p>\x8E\x91\x97\xBF\x82\xC5\x82\xB7</p></body></html>", "資料です"},
      {"<html><head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=euc-kr\"></head>"
       "<body>\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4</body></html>",
       "안녕하세요"},
      // "iso-8859-1" is read as Windows-1252, as browsers do.
      {"<meta charset='iso-8859-1'><p>Se\xF1or na\xEFve \x93q\x94</p>", "Señor naïve “q”"},
      // A label no converter knows, or one the bytes do not fit, leaves the page to the detector.
      {"<meta charset=x-no-such><p>\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7</p>", "你好世界"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.html, "html").text, c.text) << c.html;
}

// A page's source broken into lines inside Chinese or Japanese text keeps its words whole; a block
// or a line tag, Latin text and Korean still part them.
TEST(Classifier, APagesLineBreakInsideChineseTextPartsNoWord) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>主要来自华东地\n    区的新客户</p>", "主要来自华东地区的新客户"},
      {"<p>四半期の売上\r\nデータ</p>", "四半期の売上データ"},
      {"<p>华东</p>\n<p>地区</p>", "华东 地区"},
      {"华东<br>\n地区 东<b>西</b>", "华东 地区 东西"},
      {"华东 地区", "华东 地区"},
      {"revenue\ngrowth 增长\nrate 한국어\n문장", "revenue growth 增长 rate 한국어 문장"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.html, "html").text, c.text) << c.html;
}

TEST(Classifier, DecodeErrorsCarryTheirTexts) {
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {"\xEF\xBB\xBFgood \xFF bad", "invalid utf-8 sequence of 1 bytes from index 5"},
      {std::string("\xFF\xFE", 2) + std::string("a\0\x00\xDC", 4), "invalid utf-16: lone surrogate found"},
  };
  for (auto& c : cases) {
    auto r = tc::classify_text(c.bytes, "txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ExtractError::Kind::Decode);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A trailing lone high surrogate is dropped; a UTF-8 file cut mid-character keeps what came before.
  EXPECT_EQ(classify(std::string("\xFF\xFEh\0i\0\x00\xD8", 8), "txt").text, "hi");
  EXPECT_EQ(classify("caf\xC3", "md").text, "caf");
}

TEST(Classifier, ADamagedCharacterInALongTextCostsOnlyThatCharacter) {
  std::u16string words;
  for (int i = 0; i < 40; ++i) words += u"meeting notes on the quarterly budget ";
  const std::u16string damaged = words.substr(0, 600) + char16_t(0xDC00) + words.substr(600) + u"zanzibar";
  auto utf16 = [](const std::u16string& s, bool le) {
    std::string out = le ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char16_t c : s) {
      const char lo = char(c & 0xFF), hi = char(c >> 8);
      out += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  for (bool le : {true, false}) {
    const std::string text = classify(utf16(damaged, le), "txt").text;
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << le;  // U+FFFD where the unit was
    EXPECT_NE(text.find("zanzibar"), std::string::npos) << le;
    // Without its mark (found by the shape of its bytes), the same.
    EXPECT_NE(classify(utf16(damaged, le).substr(2), "txt").text.find("zanzibar"), std::string::npos) << le;
  }
  std::string utf8 = "\xEF\xBB\xBF";
  for (int i = 0; i < 40; ++i) utf8 += "meeting notes on the quarterly budget ";
  utf8.insert(700, "\xFF");
  EXPECT_NE(classify(utf8 + "zanzibar", "txt").text.find("zanzibar"), std::string::npos);
  // Damage past 1 % of the text is still an error (the short cases above).
}

TEST(Classifier, LegacyEncodingsFallBackToGb18030) {
  // "中文内容" in GB18030 (also valid GBK), without a mark.
  EXPECT_EQ(classify("\xD6\xD0\xCE\xC4\xC4\xDA\xC8\xDD", "md").text, "中文内容");
}

TEST(Classifier, LegacyTextsKeepTheirLetters) {
  // The detector names Korean "UHC" and Romanian "ISO-8859-16", which ICU has no converter for,
  // and takes a few Chinese characters for a single-byte code page: none of them may come out as
  // other letters. Latin and Cyrillic texts keep their code pages.
  const std::string korean = "\xC7\xD1\xB1\xB9\xBE\xEE \xC5\xD8\xBD\xBA\xC6\xAE \xC6\xC4\xC0\xCF\xC0\xD4\xB4\xCF\xB4\xD9. "
                             "\xBC\xAD\xBF\xEF \xC8\xB8\xC0\xC7 \xC0\xDA\xB7\xE1. ";
  const std::string romanian = "\xAA" "edin\xFE" "a consiliului jude\xFE" "ean, \xEE" "nv\xE3\xFE\xE3m\xE2ntul \xBA" "i s\xE3n\xE3tatea. ";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {korean + korean, "한국어 텍스트 파일입니다. 서울 회의 자료. 한국어 텍스트 파일입니다. 서울 회의 자료. "},
      {romanian + romanian, "Ședința consiliului județean, învățământul și sănătatea. Ședința consiliului județean, învățământul și sănătatea. "},
      {"\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7\n", "你好世界\n"},  // GBK, guessed Greek by the detector
      {"Caf\xE9 cr\xE8me\n", "Café crème\n"},
      {"Gr\xF6\xDF" "e: 42, Stra\xDF" "e Nr. 5\n", "Größe: 42, Straße Nr. 5\n"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0\n", "Привет мир\n"},  // Windows-1251
      {"\xCF\xF0\xE8\xE2\xE5\xF2\r\n", "Привет\r\n"},                // byte pairs that GB2312 also has
      // Big5 and Shift_JIS notes, guessed Windows-1252 or nothing by the detector, and Latin words
      // whose accented letter and the ASCII one after it are a character of each.
      {"\xB7|\xC4\xB3\xAC\xF6\xADn\r\n", "會議紀要\r\n"},
      {"\x93\x8C\x8B\x9E\r\n", "東京\r\n"},
      {"\xC5sa\r\n", "Åsa\r\n"},
      {"Le c\x9Cur a ses raisons\r\n", "Le cœur a ses raisons\r\n"},
      // Short Western words, guessed as DOS Central European, Nordic, old Mac or Vietnamese code
      // pages by the detector.
      {"se\xF1or\r\n", "señor\r\n"},
      {"na\xEFve\r\n", "naïve\r\n"},
      {"fa\xE7" "ade\r\n", "façade\r\n"},
      {"\xD6sterreich for\xEAt\r\n", "Österreich forêt\r\n"},  // guessed Mac Central European
      {"na\xEFve est\xE1\r\n", "naïve está\r\n"},            // and VISCII
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.bytes, "md").text, c.text) << c.text;
  auto d = tessaro_lib::support::charset::decode("\xA4\xAA\xBA\xDE\xFF", "iso-8859-16");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "€ȘșȚÿ");
  EXPECT_EQ(d->replacements, 0u);
}

TEST(Classifier, TableTest) {
  std::string three, two, quoted;
  for (int i = 0; i < 10; ++i) {
    three += "name" + std::to_string(i) + ",age,city\n";
    two += "key,value\n";
    quoted += "\"a,b\",c\n";
  }
  EXPECT_EQ(classify(three, "txt").kind, ContentKind::TableText);
  EXPECT_EQ(classify(two, "txt").kind, ContentKind::PlainText);
  EXPECT_TRUE(tc::looks_like_table(quoted, "csv"));
  EXPECT_EQ(tc::split_fields("\"a,b\",c", ',')->size(), 2u);
  EXPECT_FALSE(tc::split_fields("\"open,c", ','));
}

TEST(Classifier, CodeInATextFileGivesItsComments) {
  std::string code = "// Computes the totals of every order line in one pass\n";
  for (int i = 0; i < 10; ++i) code += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
  auto o = classify(code, "txt");
  EXPECT_EQ(o.kind, ContentKind::SourceCode);
  EXPECT_EQ(o.text, "Computes the totals of every order line in one pass");
  EXPECT_EQ(classify("```\n" + code, "txt").kind, ContentKind::PlainText);
}

TEST(Classifier, CodeLikeTextWithoutCommentsKeepsItsText) {
  // Prose with examples in braces: more than a third of its lines look like code.
  const std::string doc =
      "Motorola CPCAP PMIC device tree binding\n"
      "Required properties:\n"
      "- compatible: one of the supported names;\n"
      "- reg: the chip select;\n"
      "Example:\n"
      "cpcap: pmic@0 {\n"
      "    compatible = \"motorola,cpcap\";\n"
      "    reg = <0>;\n"
      "};\n";
  EXPECT_EQ(classify(doc, "txt"), ContentOutcome::indexed(ContentKind::PlainText, doc));
  std::string bare;
  for (int i = 0; i < 10; ++i) bare += "f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
  EXPECT_EQ(classify(bare, "txt"), ContentOutcome::indexed(ContentKind::PlainText, bare));
  // A code file by its extension keeps its comments-only rule.
  EXPECT_EQ(classify(bare, "js"), ContentOutcome::empty(ContentKind::SourceCode, EmptyReason::CodeNoComments));
}

TEST(Classifier, ProseAroundCodeKeepsItsTextThoughTheCodeHasComments) {
  // A binding document: a third of its lines are the example, whose two comments were all that
  // reached the index.
  const std::string doc =
      "* UCTL SATA controller glue\n"
      "UCTL is the bridge unit between the I/O interconnect (an internal bus)\n"
      "and the SATA AHCI host controller (UAHC). It performs the following functions:\n"
      "\t- provides interfaces for the applications to access the UAHC AHCI\n"
      "\t  registers on the CN71XX I/O space.\n"
      "Example:\n"
      "\tuctl@118006c000000 {\n"
      "\t\tcompatible = \"cavium,octeon-7130-sata-uctl\";\n"
      "\t\tranges; /* Direct mapping */\n"
      "\t\tdma-ranges;\n"
      "\t\tinterrupt-parent = <&cibsata>;\n"
      "\t\tinterrupts = <2 4>; /* Bit: 2, level */\n"
      "\t};\n";
  EXPECT_EQ(classify(doc, "txt"), ContentOutcome::indexed(ContentKind::PlainText, doc));
  // Running text in a script without spaces counts as well.
  const std::string zh =
      "控制器的说明文档如下所示\n这个单元连接内部总线和主机控制器\n它提供访问寄存器的接口和命令表\n"
      "node {\n  a = <1>; /* the address of the first register */\n  b = <2>;\n  c = <3>;\n  d = <4>;\n  e = <5>;\n};\n";
  EXPECT_EQ(classify(zh, "txt").kind, ContentKind::PlainText);
  // Code whose comments read as sentences stays code: comment lines are no running text.
  std::string code = "// Computes the totals of every order line in one pass\n"
                     "# and keeps them for the report that is printed later\n";
  for (int i = 0; i < 10; ++i) code += "function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
  code += "return the total of every line here\n";
  EXPECT_EQ(classify(code, "txt").kind, ContentKind::SourceCode);
}

TEST(Classifier, ANoteOfKeysAndValuesKeepsItsValues) {
  // Written down by hand: the name in it is what the note is searched by.
  const std::string contact =
      "Name: Johnathan Smithers\nPhone: 555-1234\nEmail: jsmithers@example.com\nAddress: 12 Bakerloo Street\n"
      "Notes: met at the Hamburg conference\n";
  const std::string wifi = "network = CoffeeHouseGuest;\npassword = hunter2secret;\nrouter = Netgearish;\n"
                           "location = upstairs office;\nchannel = 11;\n";
  for (const std::string& note : {contact, wifi})
    EXPECT_EQ(classify(note, "txt"), ContentOutcome::indexed(ContentKind::PlainText, note)) << note;
  // A configuration file by its extension keeps its keys-only rule, and so does JSON in a text file.
  EXPECT_EQ(classify(wifi, "ini").kind, ContentKind::Config);
  EXPECT_EQ(classify(R"({"server": {"host": "example.org", "port": 8080}})", "txt"),
            ContentOutcome::indexed(ContentKind::Config, "host\nport\nserver\n"));
}

TEST(Classifier, KeysAreIndexable) {
  for (const char* k : {"x1", "名称", "server.port", "a-b"}) EXPECT_TRUE(tc::is_indexable_key(k)) << k;
  for (const char* k : {"a", "12345", "--", "./", "my key", "123e4567-e89b-12d3-a456-426614174000"})
    EXPECT_FALSE(tc::is_indexable_key(k)) << k;
  EXPECT_EQ(tc::config_line_key("name:", true), "name");
  EXPECT_FALSE(tc::config_line_key("name=", true));
}

TEST(Classifier, DeeplyNestedJsonIsHandledWithoutRecursion) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_EQ(classify(deep, "json"), ContentOutcome::empty(ContentKind::Config, EmptyReason::ConfigNoIndexableKeys));
}

TEST(Classifier, RegistryTagsMakeSourceCode) {
  tessaro_lib::ext_registry::replace_cache({{"txt", {"txt", "text", "ft_source_code"}}});
  EXPECT_TRUE(tc::is_source_code_ext("txt"));
  EXPECT_EQ(classify("plain words only", "txt"), ContentOutcome::empty(ContentKind::SourceCode, EmptyReason::CodeNoComments));
  tessaro_lib::ext_registry::replace_cache({});
  EXPECT_FALSE(tc::is_source_code_ext("txt"));
}

TEST(CommentExtractor, Families) {
  namespace ce = comment_extractor;
  EXPECT_FALSE(ce::extract_comments("x = \"// not a comment at all, it is a string\"", "js"));
  EXPECT_EQ(ce::extract_comments("\"\"\"Module docstring that is long enough to count.\"\"\"\nx = 1\n", "py"),
            "Module docstring that is long enough to count.");
  EXPECT_FALSE(ce::extract_comments("x = \"\"\"Assigned text that is long enough to count.\"\"\"\n", "py"));
  EXPECT_EQ(ce::extract_comments("-- selects every open order of a customer\nSELECT 1;\n", "sql"),
            "selects every open order of a customer");
  EXPECT_FALSE(ce::extract_comments("/* a block comment long enough to count */", "sql"));
  EXPECT_EQ(ce::extract_comments("let s = r#\"// inside\"#; // a raw string does not hide this\n", "rs"),
            "a raw string does not hide this");
  EXPECT_EQ(ce::extract_comments("=begin\nthe documentation block of this script\n=end\n", "rb"),
            "the documentation block of this script");
  EXPECT_FALSE(ce::extract_comments("# a comment long enough to be indexed ok", "PY"));
}

// The lexer reads bytes: characters of several bytes pass whole, in comments, after an escape and
// as white space before a docstring, and bytes that are not UTF-8 come out as U+FFFD.
TEST(CommentExtractor, TextOfSeveralBytes) {
  namespace ce = comment_extractor;
  const struct {
    const char* ext;
    std::string text;
    std::optional<std::string> comments;
  } cases[] = {
      {"js", "s = \"\\\u4e2d\"; // \u6ce8\u91ca comment that is long enough here\n",
       "\u6ce8\u91ca comment that is long enough here"},
      {"py", "\u3000\"\"\"A docstring after an ideographic space, long enough.\"\"\"\n",
       "A docstring after an ideographic space, long enough."},
      {"c", "// bad byte \xff in a comment that is long enough\n", "bad byte \ufffd in a comment that is long enough"},
      {"rb", "x = 1\n=begin\nthe documentation block of this script\n=end", "the documentation block of this script\n=end"},
      {"py", "# a comment that is long enough to count here\nx = '''\u00e9\u00e9", "a comment that is long enough to count here"},
      {"html", "<p>caf\u00e9</p><!-- a markup comment, long enough to count -->", "a markup comment, long enough to count"},
  };
  for (const auto& c : cases) EXPECT_EQ(ce::extract_comments(c.text, c.ext), c.comments) << c.ext << ": " << c.text;
}

}  // namespace
