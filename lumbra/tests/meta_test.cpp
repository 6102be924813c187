/*
 * Pins the JSON text of index metadata and the behaviour of the segment objects behind it. Text
 * goes through serialize_index_meta and comes back through deserialize_index_meta, which also
 * takes the inventory that the segments it reads are registered in. One test fixes the exact
 * bytes, another a round trip with segments, and a table fixes which texts are accepted and how
 * the error of a refused one begins. The remaining tests cover refused input leaving the inventory
 * empty, the text forms of segment ids, and how long the inventory lists a segment.
 */
#include <gtest/gtest.h>

#include "lumbra/base/fault.h"
#include "lumbra/src/core/index_meta.h"

using namespace lumbra;

namespace {
// The golden text below spells this schema out, so a change to a field, an option or the order of
// the add calls has to be made there too.
Schema sample_schema() {
  SchemaBuilder b;
  TextOptions title;
  title.stored = true;
  title.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_text_field("title", title);
  b.add_u64_field("id", NumericOptions{true, true, true, true, false});
  return std::move(b).build();
}
// Both arguments are pasted in unescaped, so they must already be JSON; this also lets a case pass
// in duplicate keys or values of the wrong type.
std::string meta_text(const std::string& segments, const std::string& settings = "{}") {
  return "{\"index_settings\":" + settings + ",\"segments\":" + segments + ",\"schema\":[],\"opstamp\":3}";
}
// Each call gets its own inventory, so cases that reuse one segment id cannot affect each other.
std::string error_of(const std::string& text) {
  auto inv = SegmentMetaInventory::create();
  auto r = deserialize_index_meta(text, *inv);
  return r.ok() ? "<ok>" : r.error().message;
}
}  // namespace

TEST(IndexMeta, GoldenNewIndex) {
  IndexMeta meta = IndexMeta::with_schema(sample_schema());
  const char* expected = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "title",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "id",
      "type": "u64",
      "options": {
        "indexed": true,
        "fieldnorms": true,
        "fast": true,
        "stored": true
      }
    }
  ],
  "opstamp": 0
}
)";
  // The match is byte for byte: key order, two-space indentation and the newline after the last
  // brace all count.
  EXPECT_EQ(serialize_index_meta(meta), expected);
  auto inv = SegmentMetaInventory::create();
  auto back = deserialize_index_meta(expected, *inv);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->index_settings, IndexSettings{});
  // The golden text has no key for this setting, so true is both what the writer leaves out and
  // what the reader fills in.
  EXPECT_TRUE(back->index_settings.docstore_compress_dedicated_thread);
  EXPECT_TRUE(back->schema == meta.schema);
  EXPECT_FALSE(back->payload.has_value());
}

TEST(IndexMeta, SegmentsDeletesAndPayloadRoundTrip) {
  auto inv = SegmentMetaInventory::create();
  IndexMeta meta = IndexMeta::with_schema(Schema(), IndexSettings{Compressor::None, false, 1000});
  SegmentMeta fresh = inv->new_segment_meta(SegmentId::generate_random(), 0);
  // The first number is the count of deleted documents, 2 of 10; the second, 42, is the opstamp
  // that ends up in the delete file's name, checked below as ".42.del".
  SegmentMeta seg = fresh.with_max_doc(10).with_delete_meta(2, 42);
  meta.segments.push_back(seg);
  meta.segments.push_back(inv->new_segment_meta(SegmentId::generate_random(), 5));
  meta.opstamp = 77;
  meta.payload = "tab\there \"q\" \x01";
  std::string text = serialize_index_meta(meta);
  EXPECT_NE(text.find("\"docstore_compression\": \"none\",\n    \"docstore_compress_dedicated_thread\": false,\n"
                      "    \"docstore_blocksize\": 1000"),
            std::string::npos);
  EXPECT_NE(text.find("\"payload\": \"tab\\there \\\"q\\\" \\u0001\""), std::string::npos);
  // The second segment has no deletes, which is written as an explicit null, whereas an absent
  // payload is left out altogether.
  EXPECT_NE(text.find("\"deletes\": null"), std::string::npos);
  auto back = deserialize_index_meta(text, *inv);
  ASSERT_TRUE(back.ok()) << back.error().display();
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[0].inner(), seg.inner());
  EXPECT_EQ(back->payload, meta.payload);
  EXPECT_EQ(back->index_settings, meta.index_settings);
  EXPECT_EQ(seg.relative_path(SegmentComponent::Delete), seg.id().uuid_string() + ".42.del");
  // A segment without deletes still lists a delete file name, with opstamp 0.
  EXPECT_EQ(back->segments[1].list_files().count(back->segments[1].id().uuid_string() + ".0.del"), 1u);
  EXPECT_EQ(back->segments[1].list_files().size(), 7u);
}

// Objects may also be given as arrays, by position. The outer array needs all 5 elements, so a
// missing payload must be written as null, and the settings stand second there although the writer
// puts them first; the settings array itself may be short, as ["none"] shows. The max_doc of
// 4294967296 is 2^32, one more than a u32 holds.
TEST(IndexMeta, ReadingRules) {
  const std::string id = "\"1f0c3a9e-0000-4000-8000-000000000001\"";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{\"segments\":[],\"schema\":[],\"opstamp\":1}", ""},
      {meta_text("[]", "{\"docstore_blocksize\":1000}"), ""},
      {meta_text("[]", "null"), "invalid type: null, expected struct IndexSettings"},
      {meta_text("[]", "{\"docstore_compression\":\"zstd\"}"),
       "unsupported variant `zstd`, zstd compression is not available in this build"},
      {meta_text("[]", "{\"docstore_compression\":\"zstd(level=3)\"}"),
       "unsupported variant `zstd`, zstd compression is not available in this build"},
      {meta_text("[]", "{\"docstore_compression\":\"LZ4\"}"), "unknown variant `LZ4`, expected one of `none`, `lz4`"},
      {meta_text("[{\"segment_id\":" + id + ",\"max_doc\":1}]"), ""},
      {meta_text("[{\"segment_id\":" + id + ",\"max_doc\":1,\"deletes\":null}]"), ""},
      {meta_text("[{\"segment_id\":" + id + "}]"), "missing field `max_doc`"},
      {meta_text("[{\"segment_id\":5,\"max_doc\":1}]"), "invalid type: integer `5`, expected a formatted UUID string"},
      {meta_text("[{\"segment_id\":\"xyz\",\"max_doc\":1}]"), "UUID parsing failed: "},
      {meta_text("[{\"segment_id\":" + id + ",\"max_doc\":1,\"max_doc\":1}]"), "duplicate field `max_doc`"},
      {meta_text("[{\"segment_id\":" + id + ",\"max_doc\":-1}]"), "invalid value: integer `-1`, expected u32"},
      {meta_text("[{\"segment_id\":" + id + ",\"max_doc\":4294967296}]"), "invalid value"},
      {meta_text("[[" + id + ",1]]"), "invalid length 2, expected struct InnerSegmentMeta with 3 elements"},
      {meta_text("[]") + " \t\n\r", ""},
      {meta_text("[]") + " {}", "trailing characters"},
      {meta_text("[]") + ",", "trailing characters"},
      {"[[],{},[],0]", "invalid length 4, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[],[\"none\"],[],0,null]", ""},
      {"\"x\"", "invalid type: string \"x\", expected struct UntrackedIndexMeta"},
  };
  for (const auto& c : cases) {
    std::string e = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(e, "<ok>") << c.text;
    } else {
      // With start position 0, rfind can match only at the front, so the table holds prefixes:
      // "invalid value" accepts whatever detail follows. A text that was wrongly accepted yields
      // "<ok>" and fails here.
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.text << " -> " << e;
    }
  }
}

TEST(IndexMeta, RefusedTextRegistersNothing) {
  auto inv = SegmentMetaInventory::create();
  std::string id = "\"1f0c3a9e-0000-4000-8000-000000000001\"";
  // The segment itself is well formed and the stray "x" comes after the closing brace, so the
  // refusal comes from text that follows a complete segment.
  auto r = deserialize_index_meta(meta_text("[{\"segment_id\":" + id + ",\"max_doc\":1}]") + "x", *inv);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(inv->all().empty());
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_GT(r.error().column, 1u);
}

TEST(SegmentId, TextFormsAndParsing) {
  auto id = SegmentId::parse("1f0c3a9e-1234-4abc-8def-0123456789ab");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->uuid_string(), "1f0c3a9e12344abc8def0123456789ab");
  EXPECT_EQ(id->short_string(), "1f0c3a9e");
  EXPECT_EQ(id->debug(), "Seg(\"1f0c3a9e\")");
  for (const char* form : {"1F0C3A9E12344ABC8DEF0123456789AB", "{1f0c3a9e-1234-4abc-8def-0123456789ab}",
                           "urn:uuid:1f0c3a9e-1234-4abc-8def-0123456789ab"}) {
    auto other = SegmentId::parse(form);
    ASSERT_TRUE(other.ok()) << form;
    EXPECT_EQ(*other, *id);
    EXPECT_EQ(other->meta_string(), "1f0c3a9e-1234-4abc-8def-0123456789ab");
  }
  EXPECT_FALSE(SegmentId::parse("1f0c3a9e-1234-4abc-8def-0123456789ag").ok());
  SegmentId r = SegmentId::generate_random();
  // A random UUID carries version 4 in the high half of byte 6 and the variant in the top two bits
  // of byte 8; the mask 0xC0 keeps those two bits, which must be binary 10, hence 0x80.
  EXPECT_EQ(r.bytes()[6] >> 4, 4);
  EXPECT_EQ(r.bytes()[8] & 0xC0, 0x80);
  EXPECT_NE(r, SegmentId::generate_random());
}

TEST(SegmentMeta, InventoryAndCallerErrors) {
  auto inv = SegmentMetaInventory::create();
  {
    SegmentMeta a = inv->new_segment_meta(SegmentId::generate_random(), 0);
    // Setting max_doc makes a further segment meta and leaves a in place, so the inventory lists
    // two.
    SegmentMeta b = a.with_max_doc(3);
    EXPECT_EQ(inv->all().size(), 2u);
    EXPECT_THROW(b.with_max_doc(4), InternalFault);
    // Deletes may equal max_doc but not exceed it: 4 of 3 throws, while 3 of 3 leaves 0 documents.
    EXPECT_THROW(b.with_delete_meta(4, 1), InternalFault);
    EXPECT_EQ(b.with_delete_meta(3, 1).num_docs(), 0u);
  }
  // The inventory does not keep segments alive: once a and b go out of scope, it lists nothing.
  EXPECT_TRUE(inv->all().empty());
}
