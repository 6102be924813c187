/*
 * Pins the JSON reader and writer to exact results: decoded field values, full error texts with
 * line and column, and written output byte for byte. Small structs stand for the shapes under
 * test, and each is tied to the library by a `json_record` or `json_enum` overload that returns
 * its field or variant table. The templates `read`, `read_value` and `write` work from those
 * tables, so a test calls them with just a type and a text or value. The last test feeds randomly
 * edited text through read, write and read again.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_value.h"

namespace jt {
namespace json = tessaro_lib::support::json;

enum class Kind { Alpha, Beta, Gamma };
// The unnamed pointer parameter only selects the overload by type. The table is a function-local
// static, so it is built once on first use and the returned reference stays valid for later calls.
const json::EnumSpec<Kind>& json_enum(const Kind*) {
  static const json::EnumSpec<Kind> s{"Kind", {{Kind::Alpha, "alpha"}, {Kind::Beta, "beta"}, {Kind::Gamma, "gamma"}}};
  return s;
}

struct Point {
  std::uint32_t x = 0;
  float y = 0;
};
// Both fields are required. The order of the `req` calls is also the positional order of the array
// form, so `[1,2]` means x = 1, y = 2.
const json::RecordSpec<Point>& json_record(const Point*) {
  static const auto s = json::record<Point>("Point").req("x", &Point::x).req("y", &Point::y).build();
  return s;
}

struct Rec {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  Kind kind = Kind::Alpha;
  float score = 0;
  std::optional<std::string> note;
  std::vector<Point> points;
};
// Field order here fixes both the array form and the order in which keys are written; moving a
// line changes the expected texts below. The defaults for `kind` and `score` differ on purpose
// from the member initializers (Beta against Alpha, 1.5 against 0), so a test can tell that a
// left-out field took its value from this table.
const json::RecordSpec<Rec>& json_record(const Rec*) {
  static const auto s = json::record<Rec>("Rec")
                            .req("id", &Rec::id)
                            .req("name", &Rec::name)
                            .opt("tags", &Rec::tags)
                            .opt("kind", &Rec::kind, Kind::Beta)
                            .opt("score", &Rec::score, 1.5f)
                            .req("note", &Rec::note)
                            .opt("points", &Rec::points)
                            .build();
  return s;
}

struct AllDefault {
  bool a = false;
  std::int32_t b = 7;
};
// With no required field, both `{}` and `[]` are complete inputs for this record.
const json::RecordSpec<AllDefault>& json_record(const AllDefault*) {
  static const auto s = json::record<AllDefault>("AllDefault").opt("a", &AllDefault::a).opt("b", &AllDefault::b, 7).build();
  return s;
}

struct Six {
  std::string a, b, c, d;
  bool e = false;
  std::string f;
};
// The table name "Grant" differs from the C++ type name, which shows that error texts take the
// name given to `record`.
const json::RecordSpec<Six>& json_record(const Six*) {
  static const auto s = json::record<Six>("Grant")
                            .req("a", &Six::a)
                            .req("b", &Six::b)
                            .req("c", &Six::c)
                            .req("d", &Six::d)
                            .opt("e", &Six::e)
                            .req("f", &Six::f)
                            .build();
  return s;
}

struct Strict {
  std::int8_t a = 0;
  std::string b;
};
// `deny_unknown` turns a key outside the table into an error; the other records here skip such
// keys. The one-byte field makes the integer limits easy to reach.
const json::RecordSpec<Strict>& json_record(const Strict*) {
  static const auto s = json::record<Strict>("Strict").req("a", &Strict::a).opt("b", &Strict::b).deny_unknown().build();
  return s;
}

struct One {
  std::array<std::array<float, 2>, 4> bbox{};
};
// Nested fixed-size arrays: the outer one needs exactly four elements and each inner one exactly
// two, unlike the vectors in `Rec`.
const json::RecordSpec<One>& json_record(const One*) {
  static const auto s = json::record<One>("One").req("bbox", &One::bbox).build();
  return s;
}

struct Case {
  // Input handed to the reader as it stands.
  const char* text;
  // The whole expected message, position included, compared for equality.
  const char* error;
};

TEST(JsonRecordRead, ReadsObjectsArraysAndDefaults) {
  // Keys come in another order than the table's, and the unknown `junk` and `zz` are skipped along
  // with everything nested in them. Blanks around the document are accepted.
  auto r = json::read<Rec>(R"( {"name":"n","junk":{"x":[1,{"y":null}]},"id":5,"note":null,"zz":3.5,"kind":"gamma"} )");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, 5u);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->kind, Kind::Gamma);
  EXPECT_EQ(r->score, 1.5f);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->tags.empty());

  // Optional fields may be left out altogether; the array form fills defaults after its end.
  auto a = json::read<Rec>(R"([9,"x",["t"],"alpha",2,"hi",[[1,2],{"y":3,"x":4}]])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a->score, 2.0f);
  EXPECT_EQ(a->note, std::optional<std::string>("hi"));
  ASSERT_EQ(a->points.size(), 2u);
  // The second point is in object form inside an array-form record, with y before x: keys are
  // matched by name, so x is 4 and not 3.
  EXPECT_EQ(a->points[1].x, 4u);
  EXPECT_EQ(a->points[1].y, 3.0f);

  auto d = json::read<AllDefault>("[]");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->b, 7);
  auto d2 = json::read<AllDefault>("{}\n\t ");
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(d2->b, 7);

  // `note` is declared with `req`, yet an object may omit it because its type is `std::optional`;
  // it is then empty. The array form is stricter, as the rejection cases show.
  auto missing_note = json::read<Rec>(R"({"id":1,"name":"x"})");
  ASSERT_TRUE(missing_note.ok()) << missing_note.error();
  EXPECT_EQ(missing_note->kind, Kind::Beta);
}

TEST(JsonRecordRead, RejectionTexts) {
  const Case cases[] = {
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"name\": \"x\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":1,"name":"a","id":1})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":"7","name":"a"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"id":1,"name":"a","kind":"delta"})",
       "unknown variant `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 column 33"},
      {R"({"id":1,"name":"a","kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 27"},
      {R"({"id":1,"name":"a","score":true})", "invalid type: boolean `true`, expected f32 at line 1 column 31"},
      {R"({"id":1,"name":"a","points":[{"x":1}]})", "missing field `y` at line 1 column 36"},
      {R"({"id":1,"name":"a","points":[{"x":4294967296,"y":1}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"("rec")", "invalid type: string \"rec\", expected struct Rec at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Rec with 7 elements at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct Rec with 7 elements at line 1 column 3"},
      // An optional<> field without a default may be left out of an object, not of an array.
      {R"([1,"a",[],"beta",1])", "invalid length 5, expected struct Rec with 7 elements at line 1 column 19"},
      {R"([1,"a",[],"beta",1,null,[],8])", "trailing characters at line 1 column 28"},
      {R"({"id":1,"name":"a"} {})", "trailing characters at line 1 column 21"},
      {R"({"id":1,"name":"a"}x)", "trailing characters at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":1,)", "EOF while parsing an object at line 1 column 8"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id":1 "name":"a"})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id":1,"name":"a",})", "trailing comma at line 1 column 20"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":1, 5:1})", "key must be a string at line 1 column 10"},
      {R"([1,"a",])", "trailing comma at line 1 column 8"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"id":"ab)", "EOF while parsing a string at line 1 column 9"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":-012})", "invalid number at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Rec>(c.text);
    // A fatal assertion, so the error is not asked of a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecordRead, ArrayFormCountsDefaultsAndNamesTheRecord) {
  // Four elements are given but the length reported is 5: the optional `e` is filled by default
  // and counted, and the required `f` is the one found missing. Column 17 is the closing bracket.
  auto r = json::read<Six>(R"(["a","b","c","d"])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid length 5, expected struct Grant with 6 elements at line 1 column 17");

  // The outermost brackets are the record in array form, the next pair is `bbox` itself. It holds
  // three of its four pairs when it closes at column 20.
  auto one = json::read<One>(R"([[[1,2],[3,4],[5,6]]])");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), "invalid length 3, expected an array of length 4 at line 1 column 20");
  // Too many elements give a different message from too few: the reader has its four pairs and
  // expects the end, so column 34, where the fifth pair opens, is reported as trailing characters.
  auto five = json::read<One>(R"({"bbox":[[1,2],[3,4],[5,6],[7,8],[9,9]]})");
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error(), "trailing characters at line 1 column 34");
  auto pair = json::read<One>(R"({"bbox":[[1,2],[3],[5,6],[7,8]]})");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error(), "invalid length 1, expected an array of length 2 at line 1 column 18");
  auto ok = json::read<One>(R"({"bbox":[[1,2.5],[3,4],[5,6],[7,8]]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->bbox[0][1], 2.5f);
}

TEST(JsonRecordRead, StrictRecordsAndIntegerWidths) {
  // An unknown key is refused at its closing quote, before its value. A number's spelling decides
  // its type: `1e2` is a floating point although its value is whole, and so is `-0`, whose sign an
  // integer could not keep. 128 and -129 lie one step outside the i8 range.
  const Case cases[] = {
      {R"({"a":1,"c":2})", "unknown field `c`, expected `a` or `b` at line 1 column 10"},
      {R"({"a":128})", "invalid value: integer `128`, expected i8 at line 1 column 8"},
      {R"({"a":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 9"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected i8 at line 1 column 7"},
      {R"({"a":1e2})", "invalid type: floating point `100.0`, expected i8 at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto r = json::read<Strict>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The lowest i8 value itself must still be accepted.
  auto neg = json::read<Strict>(R"({"a":-128})");
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->a, -128);
}

TEST(JsonRecordRead, DepthLimit) {
  // The enclosing object is one level, so `depth - 1` brackets bring the total to `depth`. They
  // sit under the unknown key `x`, which shows that the limit holds for skipped values too.
  auto nest = [](int depth) {
    std::string s = R"({"id":1,"name":"a","x":)";
    for (int k = 0; k < depth - 1; ++k) s += '[';
    for (int k = 0; k < depth - 1; ++k) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(json::read<Rec>(nest(128)).ok());
  auto deep = json::read<Rec>(nest(129));
  ASSERT_FALSE(deep.ok());
  // The text before the brackets is 23 bytes long, and the 128th bracket opens level 129: 23 + 128
  // = 151.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 151");
}

TEST(JsonRecordRead, StringsAndEscapes) {
  auto r = json::read<Rec>(R"({"id":1,"name":"a\"\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "a\"\xc3\xa9\xf0\x9f\x98\x80\n");
  // The raw newline stands in a string given for the integer field `id`. The control character is
  // reported rather than the wrong type, so the string is checked before its type is judged.
  auto bad = json::read<Rec>("{\"id\":\"a\nb\",\"name\":\"x\"}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("control character"), std::string::npos) << bad.error();
}

TEST(JsonWrite, EscapesWhereverTheyStand) {
  // Plain text goes out in runs: an escape first, last, alone or next to another must not lose
  // or repeat a byte of the text around it.
  const struct {
    // Only the quote, the backslash and bytes below 0x20 appear escaped in these cases; 0x7f and
    // the UTF-8 bytes go out unchanged. Control characters without a short form use four hex
    // digits, as 0x1f does.
    std::string text, written;
  } cases[] = {
      {"", R"("")"},
      {"plain/path name.txt", R"("plain/path name.txt")"},
      {"\"", R"("\"")"},
      {"\nlead", R"("\nlead")"},
      {"trail\t", R"("trail\t")"},
      {"a\b\f\r\\b", R"("a\b\f\r\\b")"},
      {"x\x1f\x7f", "\"x\\u001f\x7f\""},
      {"\xe4\xb8\xad\"\xe6\x96\x87", "\"\xe4\xb8\xad\\\"\xe6\x96\x87\""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string checks that `write_string` appends and leaves earlier
    // output alone.
    std::string out = "[";
    json::write_string(out, c.text);
    EXPECT_EQ(out, "[" + c.written) << c.text;
  }
}

TEST(JsonRecordRead, FromDomValueHasNoPosition) {
  auto v = nlohmann::json::parse(R"({"id":1})");
  // A parsed value no longer knows where it stood in the text, so the message ends without a line
  // and column.
  auto r = json::read_value<Rec>(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `name`");
  // A whole number is accepted for a float field: -2 becomes -2.0f.
  auto ok = json::read_value<Rec>(nlohmann::json::parse(R"({"id":1,"name":"q","score":-2})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->score, -2.0f);
}

TEST(JsonWrite, KeyOrderNullsAndEnums) {
  Rec r;
  // The largest u64; it would lose digits if it passed through a double on the way out.
  r.id = 18446744073709551615ull;
  r.name = "q\"\\\x01/é";
  r.kind = Kind::Gamma;
  r.score = 0.1f;
  r.points = {{3, 2.5f}};
  // Empty `tags` and the unset `note` are written as `[]` and `null`, not left out. The slash and
  // the é are not escaped.
  EXPECT_EQ(json::write(r),
            R"({"id":18446744073709551615,"name":"q\"\\\u0001/é","tags":[],"kind":"gamma","score":0.1,"note":null,)"
            R"("points":[{"x":3,"y":2.5}]})");
  auto back = json::read<Rec>(json::write(r));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->name, r.name);
  // Exact float equality is intended: the short text "0.1" must read back as the very same float.
  EXPECT_EQ(back->score, r.score);
}

TEST(JsonWrite, FloatForms) {
  struct F {
    float f;
    const char* text;
  };
  // Each float gets the shortest digits that identify it at 32 bits, so 0.1f is not spelled out as
  // the longer double it widens to. Whole values keep a ".0", and negative zero keeps its sign.
  const F f32s[] = {{0.1f, "0.1"},   {1.0f, "1.0"},          {-0.0f, "-0.0"},        {3.4028235e38f, "3.4028235e38"},
                    {1e-7f, "1e-7"}, {0.000123f, "0.000123"}, {16777216.f, "16777216.0"}, {1.17549435e-38f, "1.1754944e-38"},
                    {1e13f, "1e13"}, {123456.78f, "123456.78"}};
  for (const F& c : f32s) EXPECT_EQ(json::format_f32(c.f), c.text);
  struct D {
    double d;
    const char* text;
  };
  // These cases bracket the switch to exponent form: 1e15 is written in full but 1e16 is not, and
  // 0.00001 in full but 1e-6 is not. JSON has no infinity, so it becomes `null`.
  const D f64s[] = {{0.1, "0.1"},
                    {0.30000000000000004, "0.30000000000000004"},
                    {1e16, "1e16"},
                    {1e15, "1000000000000000.0"},
                    {1.5e300, "1.5e300"},
                    {1e-5, "0.00001"},
                    {1e-6, "1e-6"},
                    {-2.5, "-2.5"},
                    {std::numeric_limits<double>::infinity(), "null"}};
  for (const D& c : f64s) EXPECT_EQ(json::format_f64(c.d), c.text);
  // Elements of a float vector must use the 32-bit form; widened to double first, 0.2f would come
  // out with many more digits.
  EXPECT_EQ(json::write(std::vector<float>{0.2f, 7.0f}), "[0.2,7.0]");
}

TEST(JsonWrite, RawValuesAndSortedDump) {
  auto raw = json::read<std::vector<json::RawValue>>(R"([ {"b": [1, 2.50], "a": null} , "x" ])");
  ASSERT_TRUE(raw.ok()) << raw.error();
  // A raw value loses only the blanks between tokens: key order stays b, a and `2.50` keeps its
  // trailing zero.
  EXPECT_EQ((*raw)[0].text, R"({"b":[1,2.50],"a":null})");
  EXPECT_EQ(json::write(*raw), R"([{"b":[1,2.50],"a":null},"x"])");
  // Keys sort by byte value at every level, so the capital `B` (0x42) comes before `a` (0x61).
  EXPECT_EQ(json::dump_sorted(nlohmann::json::parse(R"({"b":1,"a":{"d":1.0,"c":[true]},"B":"é"})")),
            R"({"B":"é","a":{"c":[true],"d":1.0},"b":1})");
}

}  // namespace jt

namespace jt {
// Damaged input must come back as an error (never a crash or a hang); whatever reads must
// write and read back to the same text.
TEST(JsonRecordRead, MutatedInputNeverBreaksTheReader) {
  // Sets every field of `Rec` and uses both forms of a point, so that edits can hit each kind of
  // value.
  const std::string base =
      R"({"id":12,"name":"n\u00e9","tags":["a","b"],"kind":"beta","score":0.5,"note":null,"points":[[1,2],{"x":3,"y":4}]})";
  // A fixed seed makes every run try the same inputs, so a failure can be repeated. It must not be
  // zero: the shifts and xors below would then yield zero for ever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Mostly bytes with a meaning in JSON, to keep many edits close to valid text, plus a raw
  // newline and two bytes that break UTF-8. Picks use `sizeof alphabet - 1` to leave out the
  // terminating NUL.
  const char alphabet[] = "{}[]\":,\\-0123456789.eE+ntrufalsx \n\xff\xc3";
  int ok = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // The range includes the end of the string, where an insert is valid; erasing and replacing
      // skip that position. The added 1 also keeps the divisor above zero.
      const std::size_t at = next() % (s.size() + 1);
      switch (next() % 3) {
        case 0:
          if (at < s.size()) s.erase(at, 1 + next() % 3);
          break;
        case 1: s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
        default:
          if (at < s.size()) s[at] = alphabet[next() % (sizeof alphabet - 1)];
      }
    }
    auto r = json::read<Rec>(s);
    if (!r.ok()) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << s << " -> " << r.error();
      continue;
    }
    ++ok;
    const std::string w = json::write(*r);
    auto again = json::read<Rec>(w);
    ASSERT_TRUE(again.ok()) << w;
    // The first written text is the reference, not `s`, because `s` may hold blanks, unknown keys
    // or left-out defaults that writing does not reproduce.
    EXPECT_EQ(json::write(*again), w);
  }
  // Without this the test could pass with every input rejected and the round trip never tried.
  EXPECT_GT(ok, 0);
}
}  // namespace jt
