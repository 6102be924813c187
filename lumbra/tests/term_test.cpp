/*
 * Checks how terms turn values into bytes that sort like the values themselves, and how those
 * bytes are read back and printed. A serialized term is a type byte and a value; its field number
 * is kept beside it. A JSON term nests a path, a zero byte and a second typed value inside its own
 * value. The same file covers the path writer and splitter that produce such paths, and the
 * indexing term, which puts the field number in front and has no type byte.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lumbra/base/fault.h"
#include "lumbra/base/json_path_writer.h"
#include "lumbra/src/schema/term.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
// Drops the leading type byte and leaves just the value bytes.
Bytes vb(const Term& t) {
  auto s = t.serialized_value_bytes();
  return {s.begin(), s.end()};
}
// Big-endian, matching the order in which terms store their numbers.
Bytes hex8(uint64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
}  // namespace

TEST(Term, GoldenValueBytes) {
  Term u = Term::from_field_u64(3, 1);
  EXPECT_EQ(u.serialized_term(), (Bytes{0x75, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(u.field(), 3u);
  EXPECT_EQ(u.debug(), "Term(field=3, type=U64, 1)");
  // Signed integers have their sign bit flipped, so -1 becomes 0x7FFFFFFFFFFFFFFF and sorts just
  // below 0. Dates are first cut to whole seconds toward zero: 1.5 s becomes 1,000,000,000 ns and
  // -1.5 s becomes -1,000,000,000 ns.
  struct Case {
    Term t;
    uint64_t bytes;
  } cases[] = {
      {Term::from_field_i64(0, -1), 0x7FFFFFFFFFFFFFFFull},
      {Term::from_field_i64(0, 0), 0x8000000000000000ull},
      {Term::from_field_i64(0, 1), 0x8000000000000001ull},
      {Term::from_field_i64(0, INT64_MIN), 0},
      {Term::from_field_i64(0, INT64_MAX), ~0ull},
      {Term::from_field_f64(0, 0.0), 0x8000000000000000ull},
      {Term::from_field_f64(0, -0.0), 0x7FFFFFFFFFFFFFFFull},
      {Term::from_field_f64(0, 1.0), 0xBFF0000000000000ull},
      {Term::from_field_f64(0, -1.0), 0x400FFFFFFFFFFFFFull},
      {Term::from_field_f64(0, INFINITY), 0xFFF0000000000000ull},
      {Term::from_field_f64(0, -INFINITY), 0x000FFFFFFFFFFFFFull},
      {Term::from_field_bool(0, true), 1},
      {Term::from_field_date(0, DateTime::from_timestamp_nanos(1500000000)), 0x8000000000000000ull + 1000000000},
      {Term::from_field_date(0, DateTime::from_timestamp_nanos(-1500000000)),
       0x8000000000000000ull - 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(vb(c.t), hex8(c.bytes)) << c.t.debug();
  // Floats decode back with their sign.
  for (double d : {0.0, -0.0, 1.0, -1.0, 2.5e300, -3e-310}) {
    double back = *Term::from_field_f64(0, d).value().as_f64();
    // The sign is compared separately because -0.0 == 0.0 holds, so the equality check below would
    // miss a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(d));
    EXPECT_EQ(back, d);
  }
  EXPECT_EQ(Term::from_field_bool(0, true).serialized_term()[0], 0x6F);
}

TEST(Term, AccessorsAndRendering) {
  EXPECT_FALSE(Term::from_field_text(0, "x").value().as_u64());
  // Five value bytes where a U64 needs eight: the accessor returns nothing instead of reading past
  // the end. An unknown type byte, as in the next term, throws instead.
  Term cut(0, Bytes{0x75, 0, 0, 0, 0, 5});
  EXPECT_FALSE(cut.value().as_u64());
  Term bad(0, Bytes{0x63, 1});
  EXPECT_THROW(bad.typ(), InternalFault);
  // 0xFF is not valid UTF-8, so the text is left out of the output and nothing is thrown.
  EXPECT_EQ(Term(0, Bytes{0x73, 0xFF}).debug(), "Term(field=0, type=Str, )");
  EXPECT_EQ(Term::from_field_text(1, "a\"b").debug(), "Term(field=1, type=Str, \"a\\\"b\")");
  EXPECT_EQ(Term::from_field_f64(0, 0.5).debug(), "Term(field=0, type=F64, 0.5)");
  EXPECT_EQ(Term::from_field_f64(0, 1.0).debug(), "Term(field=0, type=F64, 1.0)");
  EXPECT_EQ(Term::from_field_f64(0, 1e16).debug(), "Term(field=0, type=F64, 1e16)");
  EXPECT_EQ(Term::from_field_f64(0, 1.5e-5).debug(), "Term(field=0, type=F64, 1.5e-5)");
  EXPECT_EQ(Term::from_field_bytes(0, Bytes{1, 2, 3}).debug(), "Term(field=0, type=Bytes, [1, 2, 3])");
  IpAddr one{};
  one[15] = 1;
  EXPECT_EQ(Term::from_field_ip_addr(0, one).debug(), "Term(field=0, type=IpAddr, ::1)");
  EXPECT_EQ(Term::from_facet(0, Facet::from_segments({"a", "b"})).debug(), "Term(field=0, type=Facet, Facet(/a/b))");

  JsonPathWriter w;
  w.push("a");
  w.push("b");
  // The inner term supplies just its type and value. Its field 0 is dropped and the result belongs
  // to field 2.
  Term j = Term::from_json_path(2, w.as_str(), Term::from_field_u64(0, 7));
  EXPECT_EQ(j.debug(), "Term(field=2, type=Json, path=a.b, type=U64, 7)");
  // Reads as type 'j', path "a\x01b", a zero byte ending the path, type 's', then the text "x".
  Term js(0, Bytes{0x6A, 0x61, 0x01, 0x62, 0x00, 0x73, 0x78});
  EXPECT_EQ(*js.value().json_path(), "a\x01" "b");
  EXPECT_EQ(*js.value().json_value_type(), Type::Str);
  EXPECT_EQ(js.value().json_value_bytes(), Bytes{0x78});
  // With no zero byte to end the path, what follows the type byte is returned whole.
  EXPECT_EQ(Term(0, Bytes{0x6A, 0x61}).value().json_value_bytes(), Bytes{0x61});
  EXPECT_EQ(Term::from_field_u64(0, 9).value().json_value_bytes(), hex8(9));
  SchemaBuilder sb;
  sb.add_field(FieldEntry("attrs", FieldType::json_object({})));
  Schema schema = std::move(sb).build();
  // The path separator 0x01 stays as it is here, while debug() prints it as a dot.
  EXPECT_EQ(schema_term_name(schema, Term(0, Bytes{0x6A, 0x61, 0x01, 0x62, 0x00, 0x73})), "attrs.a\x01" "b");
}

TEST(JsonPath, WriterSplitAndColumnNames) {
  JsonPathWriter w;
  w.set_expand_dots(true);
  w.push("a.b");
  // The literal is split because a hex escape takes every hex digit after it, so "\x01b" would be
  // the single byte 0x1B.
  EXPECT_EQ(w.as_str(), "a\x01" "b");
  JsonPathWriter off;
  off.push("a.b");
  EXPECT_EQ(off.as_str(), "a.b");
  JsonPathWriter x;
  x.set_expand_dots(true);
  x.push("x");
  x.push("y.z");
  EXPECT_EQ(x.as_str(), "x\x01y\x01z");
  // One pop undoes one push, so "y.z" goes as a whole although it was expanded into two segments.
  // Popping an empty writer, as happens below, changes nothing.
  x.pop();
  EXPECT_EQ(x.as_str(), "x");
  x.pop();
  x.pop();
  EXPECT_EQ(x.as_str(), "");
  using V = std::vector<std::string>;
  EXPECT_EQ(split_json_path("a.b"), (V{"a", "b"}));
  EXPECT_EQ(split_json_path("a\\.b.c"), (V{"a.b", "c"}));
  EXPECT_EQ(split_json_path(""), (V{""}));
  EXPECT_EQ(split_json_path("a."), (V{"a", ""}));
  EXPECT_EQ(split_json_path("a\\\\b\\"), (V{"a\\b"}));
  // The dot in the field name stays. With dots expanded, even the escaped dot in the path becomes
  // a separator.
  EXPECT_EQ(encode_column_name("my.field", "a\\.b.c", true), "my.field\x01" "a\x01" "b\x01" "c");
}

TEST(IndexingTerm, Layout) {
  IndexingTerm t;
  EXPECT_TRUE(t.is_empty());
  t.set_field(1);
  t.set_u64(5);
  EXPECT_EQ(t.serialized(), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}));
  t.truncate_value_bytes(3);
  EXPECT_EQ(t.value_bytes().size(), 3u);
  // Truncating to more than the current length leaves the value alone. Setting a field afterwards
  // discards the value, so the field has to be set before the value.
  t.truncate_value_bytes(10);
  EXPECT_EQ(t.value_bytes().size(), 3u);
  t.set_field(0x01020304);
  EXPECT_TRUE(t.is_empty());
  EXPECT_EQ(t.serialized(), (Bytes{1, 2, 3, 4}));
  t.set_date(DateTime::from_timestamp_nanos(1500000000));
  EXPECT_EQ(t.value_bytes()[7], static_cast<uint8_t>((0x8000000000000000ull + 1000000000) & 0xFF));
}
