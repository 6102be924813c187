/*
 * Checks the byte format of stored documents in both directions: values are encoded and compared
 * with fixed bytes, and hand-built bytes are decoded and compared with values or error texts. A
 * document is a count followed by its values, each written as a four-byte little-endian field
 * number, a one-byte type code and a payload. Counts and text lengths carry seven bits per byte,
 * with the high bit set on the last one, so 0x81 means one. The decoder also takes a format
 * version, which changes how dates are read.
 */
#include <gtest/gtest.h>

#include "lumbra/base/binary.h"
#include "lumbra/src/store/stored_doc.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
// Field numbers follow the order of the add calls, so "f0" is field 0. The fields are declared as
// text, yet the tests store numbers, arrays and objects in them, because the type code written
// comes from the value and not from the schema.
Schema all_stored(size_t n) {
  SchemaBuilder b;
  for (size_t i = 0; i < n; ++i) {
    TextOptions o;
    o.stored = true;
    b.add_text_field("f" + std::to_string(i), o);
  }
  return std::move(b).build();
}
// Gives the type code and payload without the document count or field number. The tests put those
// five bytes in front themselves when they need a whole document.
Bytes value_bytes(const OwnedValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_stored_value(v, out).ok());
  return out;
}
// Takes the octets in network order, most significant first. The stored form is the reverse, so
// ::1 is written with its 1 directly after the type code.
IpAddr ip(std::initializer_list<int> octets) {
  IpAddr a{};
  size_t i = 0;
  for (int o : octets) a[i++] = static_cast<uint8_t>(o);
  return a;
}
// Returns "<ok>" when decoding succeeds, so a test can compare against an exact message or just
// require that the result differs from "<ok>".
std::string decode_error(const Bytes& bytes, uint32_t version = 2) {
  auto r = decode_stored_doc(bytes, version);
  return r.ok() ? "<ok>" : LumbraError(r.error()).display();
}
}  // namespace

TEST(StoredDoc, GoldenDocuments) {
  Schema schema = all_stored(4);
  Bytes out;
  ASSERT_TRUE(encode_stored_doc(schema, StoredDoc{}, out).ok());
  EXPECT_EQ(out, Bytes{0x80});

  out.clear();
  ASSERT_TRUE(encode_stored_doc(schema, StoredDoc{{1, OwnedValue("ab")}}, out).ok());
  // One value, field 1 in four bytes, type code 0 for text, length 2 as 0x82, then "ab".
  EXPECT_EQ(out, (Bytes{0x81, 1, 0, 0, 0, 0x00, 0x82, 0x61, 0x62}));

  out.clear();
  ASSERT_TRUE(encode_stored_doc(schema, StoredDoc{{3, OwnedValue(uint64_t{1})}}, out).ok());
  EXPECT_EQ(out, (Bytes{0x81, 3, 0, 0, 0, 0x01, 1, 0, 0, 0, 0, 0, 0, 0}));

  // Values of fields that are not stored are neither written nor counted.
  SchemaBuilder sb;
  sb.add_text_field("plain", TextOptions{});
  TextOptions st;
  st.stored = true;
  sb.add_text_field("kept", st);
  Schema mixed = std::move(sb).build();
  out.clear();
  // Three values go in, but field 0 is not stored, so the count written first must be 2 (0x82).
  // The two values of field 1 come back separately and in their original order.
  ASSERT_TRUE(encode_stored_doc(mixed, StoredDoc{{0, OwnedValue("x")}, {1, OwnedValue("y")}, {1, OwnedValue("z")}}, out).ok());
  EXPECT_EQ(out[0], 0x82);
  auto back = decode_stored_doc(out, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (StoredDoc{{1, OwnedValue("y")}, {1, OwnedValue("z")}}));
}

TEST(StoredDoc, GoldenValues) {
  struct Case {
    OwnedValue v;
    Bytes bytes;
  } cases[] = {
      {OwnedValue(0.0), {6, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {OwnedValue(-0.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {OwnedValue(1.0), {6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue(-1.0), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue(OwnedValue::Array{}), {0x0C, 0x80}},
      {OwnedValue(ObjectEntries{}), {0x0D, 0x80}},
      {OwnedValue::null(), {0x0B}},
      {OwnedValue(true), {0x09, 0x01}},
      {OwnedValue(ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
       {0x0A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(ip({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
       {0x0A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB8, 0x0D, 0x01, 0x20}},
  };
  // The encoded bytes are compared first, then decoded as the single value of field 0, so an
  // encoder and a decoder that share the same mistake cannot pass together.
  for (const auto& c : cases) {
    EXPECT_EQ(value_bytes(c.v), c.bytes) << c.v.debug();
    Bytes doc{0x81, 0, 0, 0, 0};
    doc.insert(doc.end(), c.bytes.begin(), c.bytes.end());
    auto back = decode_stored_doc(doc, 2);
    ASSERT_TRUE(back.ok()) << c.v.debug();
    EXPECT_EQ((*back)[0].second, c.v);
  }
  ObjectEntries one{{"k", OwnedValue(true)}};
  // Byte 0 is the type code and byte 1 the count. Keys and values count separately, so one entry
  // gives 2, not 1.
  EXPECT_EQ(value_bytes(OwnedValue(one))[1], 0x82);
  // Floats keep their order as unsigned words.
  EXPECT_LT(f64_to_u64(-2.5), f64_to_u64(-1.0));
  // A positive float has its sign bit flipped and a negative one has its whole word inverted. That
  // puts -0.0 at 0x7FFFFFFFFFFFFFFF, directly below 0.0 at 0x8000000000000000.
  EXPECT_LT(f64_to_u64(-0.0), f64_to_u64(0.0));
  EXPECT_LT(f64_to_u64(1.0), f64_to_u64(1e300));
}

TEST(StoredDoc, RichDocumentRoundTrips) {
  Schema schema = all_stored(3);
  PreTokenizedString pre{"hello world", {{0, 5, 0, "hello", 1}, {6, 11, 1, "world", 1}}};
  // Field 2 repeats with four different types, and the object lists "b" before "a", so the
  // comparison at the end also covers the order of values and entries. The timestamp is not a
  // whole number of microseconds, so losing the nanoseconds would show.
  StoredDoc doc{
      {0, OwnedValue(OwnedValue::Array{OwnedValue("t"), OwnedValue(uint64_t{7}), OwnedValue::null()})},
      {1, OwnedValue(ObjectEntries{{"b", OwnedValue(int64_t{-3})}, {"a", OwnedValue(ObjectEntries{{"c", OwnedValue(2.5)}})}})},
      {2, OwnedValue(pre)},
      {2, OwnedValue(DateTime::from_timestamp_nanos(1234567890123))},
      {2, OwnedValue(Facet::from_segments({"a", "b"}))},
      {2, OwnedValue(OwnedValue::Bytes{0, 255, 3})},
  };
  Bytes out;
  ASSERT_TRUE(encode_stored_doc(schema, doc, out).ok());
  auto back = decode_stored_doc(out, 2);
  ASSERT_TRUE(back.ok()) << LumbraError(back.error()).display();
  EXPECT_EQ(*back, doc);
}

TEST(StoredDoc, VersionOneDatesAreMicroseconds) {
  Bytes doc{0x81, 0, 0, 0, 0, 5};
  put_i64_le(doc, 1000000);
  // The same eight bytes hold 1,000,000. Version 1 reads them as microseconds, giving
  // 1,000,000,000 ns, while version 2 takes them as nanoseconds unchanged.
  EXPECT_EQ(std::get<DateTime>((*decode_stored_doc(doc, 1))[0].second.v).into_timestamp_nanos(), 1000000000);
  EXPECT_EQ(std::get<DateTime>((*decode_stored_doc(doc, 2))[0].second.v).into_timestamp_nanos(), 1000000);
}

TEST(StoredDoc, LegacyJsonObject) {
  std::string json = "{\"n\":5,\"when\":\"2024-01-01T01:00:00+01:00\",\"s\":\"2024x\"}";
  // Type code 8 is followed by raw JSON text with no length in front of it.
  Bytes doc{0x81, 0, 0, 0, 0, 8};
  doc.insert(doc.end(), json.begin(), json.end());
  auto back = decode_stored_doc(doc, 2);
  ASSERT_TRUE(back.ok()) << LumbraError(back.error()).display();
  const auto& obj = std::get<ObjectEntries>((*back)[0].second.v);
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].second, OwnedValue(int64_t{5}));
  // A string that parses as an RFC 3339 date becomes a date and is normalized to UTC, so 01:00 at
  // +01:00 turns into 00:00Z. "2024x" starts like a date but does not parse, and stays text.
  EXPECT_EQ(std::get<DateTime>(obj[1].second.v).to_rfc3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(obj[2].second, OwnedValue("2024x"));
  Bytes bad{0x81, 0, 0, 0, 0, 8, '{', '"'};
  EXPECT_EQ(decode_error(bad).rfind("Deserialize error: ", 0), 0u);
}

TEST(StoredDoc, DamagedBytesAreErrors) {
  struct Case {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{0x81, 0, 0, 0, 0, 14}, "Deserialize error: The value could not be read: No field type is associated with code 14"},
      {{0x81, 0, 0, 0, 0, 9, 2},
       "Deserialize error: The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{0x81, 0, 0, 0, 0, 7, 1}, "Deserialize error: The value could not be read: No extended field type is associated with code 1"},
      {{0x81, 0, 0, 0, 0, 0x0D, 0x84, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0, 0x81, 'k', 0x0B},
       "Deserialize error: Type Mismatch: Expected String but found U64"},
      {{0x81, 0, 0}, "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {{0x01}, "Deserialize error: The value could not be read: Reach end of buffer while reading VInt"},
      {{0x81, 0, 0, 0, 0, 1, 1, 2}, "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 0, 0, 0, 0x85, 'a'}, "Deserialize error: The value could not be read: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text);
  // Damage with no defined text still fails cleanly: odd object count, huge counts, bad UTF-8,
  // wide field numbers, and nesting deep enough to exhaust a recursive reader.
  EXPECT_NE(decode_error({0x81, 0, 0, 0, 0, 0x0D, 0x83, 0, 0x81, 'k', 0x0B}), "<ok>");
  // The count decodes to more than 2^35 values with no bytes behind it, so the decoder has to fail
  // on the missing data and not reserve memory for the count first.
  EXPECT_NE(decode_error({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}), "<ok>");
  EXPECT_NE(decode_error({0x81, 0, 0, 0, 0, 0x0C, 0x7F, 0x7F, 0x7F, 0x81}), "<ok>");
  EXPECT_NE(decode_error({0x81, 0, 0, 0, 0, 0, 0x81, 0xFF}), "<ok>");
  // The field number is 0x00010000, or 65536, the first that does not fit in 16 bits.
  EXPECT_NE(decode_error({0x81, 0, 0, 1, 0, 0x0B}), "<ok>");
  // Each pair of bytes opens an array with one element, and a single null closes the chain. The
  // bytes are well formed throughout, so the depth itself is what must be refused.
  Bytes deep{0x81, 0, 0, 0, 0};
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x0C);
    deep.push_back(0x81);
  }
  deep.push_back(0x0B);
  EXPECT_NE(decode_error(deep), "<ok>");
}
