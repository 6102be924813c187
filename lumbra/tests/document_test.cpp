/*
 * Pins the byte layout of compact documents, then the value conversions and JSON flattening built
 * around them. The layout tests compare node data and entries with literal bytes, so a change of
 * format fails even when writing and reading still agree. The round-trip test feeds one list of
 * pairs through the compact form and the stored encoder.
 */
#include <gtest/gtest.h>

#include "lumbra/base/fault.h"
#include "lumbra/src/schema/compact_doc.h"
#include "lumbra/src/store/stored_doc.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
// Cuts out the i-th 7-byte entry: i = 1 gives bytes 7 to 13. The range is not checked, so d must
// hold more than i entries.
Bytes entry(size_t i, const CompactDoc& d) {
  return {d.entry_bytes().begin() + static_cast<std::ptrdiff_t>(7 * i),
          d.entry_bytes().begin() + static_cast<std::ptrdiff_t>(7 * i + 7)};
}
}  // namespace

TEST(CompactDoc, GoldenNodesAndEntries) {
  CompactDoc empty;
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_FALSE(empty.get_first(0).has_value());

  CompactDoc u;
  u.add_u64(1, 5);
  EXPECT_EQ(u.node_data(), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entry(0, u), (Bytes{1, 0, 2, 0, 0, 0, 0}));

  CompactDoc t;
  t.add_text(0, "ab");
  EXPECT_EQ(t.node_data(), (Bytes{0x82, 0x61, 0x62}));
  EXPECT_EQ(entry(0, t), (Bytes{0, 0, 1, 0, 0, 0, 0}));

  CompactDoc b;
  // A bool and a null live wholly in their entries and leave the node data empty. The true shows
  // as the 1 after the type code.
  b.add_field_value(4, OwnedValue(true));
  b.add_field_value(4, OwnedValue::null());
  EXPECT_TRUE(b.node_data().empty());
  EXPECT_EQ(entry(0, b), (Bytes{4, 0, 9, 1, 0, 0, 0}));
  EXPECT_EQ(entry(1, b), (Bytes{4, 0, 0, 0, 0, 0, 0}));

  CompactDoc arr;
  arr.add_field_value(0, OwnedValue(OwnedValue::Array{OwnedValue(uint64_t{1}), OwnedValue("x")}));
  // Children are written before the list that refers to them: 8 bytes for the integer and 2 for
  // the text put the list at offset 10, the value its entry holds.
  EXPECT_EQ(arr.node_data(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x78, 0x84, 0x02, 0x80, 0x01, 0x88}));
  EXPECT_EQ(entry(0, arr), (Bytes{0, 0, 12, 10, 0, 0, 0}));

  CompactDoc obj;
  obj.add_field_value(0, OwnedValue(ObjectEntries{{"k", OwnedValue(true)}}));
  // The key takes two bytes and the bool none, so the object starts at offset 2.
  EXPECT_EQ(obj.node_data(), (Bytes{0x81, 0x6B, 0x84, 0x01, 0x80, 0x09, 0x81}));
  EXPECT_EQ(entry(0, obj), (Bytes{0, 0, 11, 2, 0, 0, 0}));

  CompactDoc ip;
  IpAddr one{};
  // The last address byte comes out first, so the 16 bytes are stored in reverse order.
  one[15] = 1;
  ip.add_field_value(0, OwnedValue(one));
  EXPECT_EQ(ip.node_data(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  CompactDoc wide;
  // An entry has two bytes for the field, so 65535 is the largest that fits; 65536 must throw, not
  // wrap to 0.
  EXPECT_NO_THROW(wide.add_u64(65535, 1));
  EXPECT_THROW(wide.add_u64(65536, 1), InternalFault);
}

TEST(CompactDoc, ValuesReadBackAndStoreIdentically) {
  PreTokenizedString pre{"a b", {{0, 1, 0, "a", 1}, {2, 3, 1, "b", 1}}};
  std::vector<std::pair<Field, OwnedValue>> pairs{
      {0, OwnedValue("text")},
      {1, OwnedValue(int64_t{-9})},
      {1, OwnedValue(2.5)},
      {2, OwnedValue(ObjectEntries{{"z", OwnedValue(OwnedValue::Array{OwnedValue::null(), OwnedValue(false)})},
                                   {"a", OwnedValue(DateTime::from_timestamp_nanos(-5))}})},
      {3, OwnedValue(pre)},
      {3, OwnedValue(Facet::from_segments({"x", "y"}))},
      {3, OwnedValue(OwnedValue::Bytes{9, 8})},
  };
  CompactDoc d = CompactDoc::from_stored(pairs);
  // Compared as vectors, so order counts, including that of repeated fields 1 and 3.
  EXPECT_EQ(d.to_owned_pairs(), pairs);
  EXPECT_EQ(*d.get_first(1)->as_i64(), -9);
  // Object keys keep insertion order: z stays ahead of a.
  EXPECT_EQ(d.get_first(2)->object_entries()[0].first, "z");
  SchemaBuilder sb;
  // The pairs use fields 0 to 3, hence four fields. All are text fields, yet encoding accepts the
  // numbers, date and object too.
  for (int i = 0; i < 4; ++i) {
    TextOptions o;
    o.stored = true;
    sb.add_text_field("f" + std::to_string(i), o);
  }
  Schema schema = std::move(sb).build();
  Bytes from_owned, from_compact;
  ASSERT_TRUE(encode_stored_doc(schema, pairs, from_owned).ok());
  ASSERT_TRUE(encode_stored_doc(schema, d, from_compact).ok());
  EXPECT_EQ(from_owned, from_compact);
}

TEST(Values, JsonConversionFacetsDatesAndTokens) {
  // Dereferences the parse result, so text must be valid JSON.
  auto conv = [](const char* text) { return OwnedValue::from_json_value(*json::parse(text)); };
  EXPECT_EQ(conv("5"), OwnedValue(int64_t{5}));
  // This is 2^63, one above the int64_t maximum, so the value turns unsigned.
  EXPECT_EQ(conv("9223372036854775808"), OwnedValue(uint64_t{9223372036854775808ull}));
  EXPECT_EQ(conv("-3"), OwnedValue(int64_t{-3}));
  EXPECT_EQ(conv("1.0"), OwnedValue(1.0));
  // The offset is applied: 01:00 at +01:00 equals midnight UTC. A string becomes a date only if
  // all of it parses, as the two x cases below show.
  EXPECT_EQ(conv("\"2024-01-01T01:00:00+01:00\""), OwnedValue(*parse_rfc3339("2024-01-01T00:00:00Z")));
  EXPECT_EQ(conv("2024"), OwnedValue(int64_t{2024}));
  EXPECT_EQ(conv("\"2024x\""), OwnedValue("2024x"));
  EXPECT_EQ(conv("\"x2024-01-01T00:00:00Z\""), OwnedValue("x2024-01-01T00:00:00Z"));

  // The explicit length 3 keeps the zero byte; without it the literal would end after a.
  EXPECT_EQ(Facet::from_segments({"a", "b"}).encoded(), std::string("a\0b", 3));
  EXPECT_EQ(Facet::from_segments({"a", "b"}).to_text(), "/a/b");
  EXPECT_EQ(Facet::from_segments({"a/b"}).to_text(), "/a\\/b");
  EXPECT_EQ(Facet::root().to_text(), "/");

  auto tr = [](int64_t n, DateTimePrecision p) { return truncate(DateTime::from_timestamp_nanos(n), p).into_timestamp_nanos(); };
  EXPECT_EQ(tr(1234567891, DateTimePrecision::Seconds), 1000000000);
  EXPECT_EQ(tr(1234567891, DateTimePrecision::Milliseconds), 1234000000);
  EXPECT_EQ(tr(1234567891, DateTimePrecision::Microseconds), 1234567000);
  EXPECT_EQ(tr(1234567891, DateTimePrecision::Nanoseconds), 1234567891);
  // Truncation goes toward zero, so the negative time gives -1 second, not -2.
  EXPECT_EQ(tr(-1234567891, DateTimePrecision::Seconds), -1000000000);

  PreTokenizedString p{"hi", {{0, 2, 0, "hi", 1}}};
  EXPECT_EQ(p.to_json_text(),
            "{\"text\":\"hi\",\"tokens\":[{\"offset_from\":0,\"offset_to\":2,\"position\":0,\"text\":\"hi\","
            "\"position_length\":1}]}");
  EXPECT_EQ(*PreTokenizedString::from_json_text(p.to_json_text()), p);
  EXPECT_EQ(PreTokenizedString::from_json_text("{\"text\":\"hi\"}").error().message(),
            "Failed to parse string data as PreTokenizedString.");
  PreTokenizedStream s(p);
  // The stream starts before its first token, so reading one ahead of any advance throws.
  EXPECT_THROW(s.token(), InternalFault);
  std::vector<std::string> seen;
  s.process([&](const Token& t) { seen.push_back(t.text); });
  EXPECT_EQ(seen, std::vector<std::string>{"hi"});
  EXPECT_FALSE(s.advance());
}

TEST(Values, JsonFlattening) {
  std::vector<std::pair<std::string, OwnedValue>> seen;
  auto collect = [&](const std::string& p, const OwnedValue& v) { seen.emplace_back(p, v); };
  OwnedValue v(ObjectEntries{
      {"a", OwnedValue(ObjectEntries{{"b", OwnedValue("x")}})},
      {"a.b", OwnedValue(uint64_t{1})},
      {std::string("bad\0key", 7), OwnedValue("hidden")},
      {"list", OwnedValue(OwnedValue::Array{OwnedValue("p"), OwnedValue(OwnedValue::Array{OwnedValue("q")}),
                                            OwnedValue::null()})},
  });
  JsonPathWriter off;
  walk_json_value(v, off, collect);
  // Four leaves remain: the null and the key with a zero byte yield nothing, and the nested array
  // adds q under the same path as p.
  ASSERT_EQ(seen.size(), 4u);
  // The literal is split because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(seen[0].first, "a\x01" "b");
  EXPECT_EQ(seen[1].first, "a.b");
  EXPECT_EQ(seen[2].first, "list");
  EXPECT_EQ(seen[3], (std::pair<std::string, OwnedValue>{"list", OwnedValue("q")}));
  seen.clear();
  JsonPathWriter on;
  on.set_expand_dots(true);
  walk_json_value(v, on, collect);
  // With dots expanded, the key a.b gets the same path as b nested in a.
  EXPECT_EQ(seen[1].first, "a\x01" "b");
  seen.clear();
  JsonPathWriter top;
  walk_json_value(OwnedValue("leaf"), top, collect);
  EXPECT_EQ(seen[0].first, "");
}
