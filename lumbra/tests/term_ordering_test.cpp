/*
 * Checks the sort orders used for terms: JSON paths by their bytes, term entries by field, then
 * ordered path, then value bytes, and dictionary keys by their bytes. JSON terms carry a path
 * number given out before sorting, and a table replaces it with the path's place in sorted order
 * before entries are compared.
 */
#include <gtest/gtest.h>

#include "lumbra/base/fault.h"
#include "lumbra/src/common/term_ordering.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

namespace {
// Field and path numbers are written big-endian, so comparing bytes gives the same result as
// comparing numbers. The path number is added just for JSON fields.
Bytes key(uint32_t field, std::initializer_list<uint8_t> rest, std::optional<uint32_t> path = std::nullopt) {
  Bytes k{static_cast<uint8_t>(field >> 24), static_cast<uint8_t>(field >> 16), static_cast<uint8_t>(field >> 8),
          static_cast<uint8_t>(field)};
  if (path) {
    for (int i = 3; i >= 0; --i) k.push_back(static_cast<uint8_t>(*path >> (8 * i)));
  }
  k.insert(k.end(), rest);
  return k;
}
}  // namespace

TEST(TermOrdering, PathsGetBytewiseOrderedIds) {
  std::vector<PathIdPair> paths{{"b", 0}, {"a\x01z", 1}, {"a", 2}, {"\xC3\xA9", 3}};
  // "b" moves from 0 to place 2 and "a" from 2 to place 0. The path starting with 0xC3 must come
  // last, which holds only if bytes compare as unsigned.
  EXPECT_EQ(ordered_path_ids(paths), (std::vector<uint32_t>{2, 1, 0, 3}));
  EXPECT_EQ(ordered_paths(paths), (std::vector<std::string>{"a", "a\x01z", "b", "\xC3\xA9"}));
  EXPECT_TRUE(ordered_path_ids({}).empty());
}

TEST(TermOrdering, TermListSortsByFieldPathAndBytes) {
  SchemaBuilder sb;
  for (int i = 0; i < 11; ++i) sb.add_text_field("t" + std::to_string(i), {});
  sb.add_field(FieldEntry("json", FieldType::json_object({})));  // field 11
  Schema schema = std::move(sb).build();
  std::vector<Bytes> keys{
      key(10, {0x61}),          key(2, {0x61, 0x62, 0x64}), key(2, {0x61, 0x62}), key(2, {0x61, 0x62, 0x63}),
      key(2, {0x80}),           key(2, {0x7F}),             key(11, {0x61}, 1),   key(11, {0x61}, 0),
      key(11, {0x60}, 1),
  };
  std::vector<ArenaTerm> terms;
  for (uint32_t i = 0; i < keys.size(); ++i) terms.push_back({keys[i], i});
  // Unordered path 0 is "z", path 1 is "m": path 1 comes first.
  std::vector<uint32_t> table{1, 0};
  auto entries = collect_term_entries(terms, schema, table);
  ASSERT_EQ(entries.size(), keys.size());
  sort_term_entries(entries);
  std::vector<uint32_t> order;
  for (const auto& e : entries) order.push_back(e.addr);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1, 5, 4, 0, 8, 6, 7}));
  EXPECT_EQ(entries[6].ordered_path_id, 0u);
  EXPECT_EQ(entries.back().ordered_path_id, 1u);
  EXPECT_TRUE(collect_term_entries({}, schema, {}).empty());
  // This key ends right after the field number. A JSON term needs four more bytes for its path
  // number, so collecting it throws.
  Bytes short_json = key(11, {});
  std::vector<ArenaTerm> bad{{short_json, 0}};
  EXPECT_THROW(collect_term_entries(bad, schema, table), InternalFault);
}

TEST(TermOrdering, DictionaryKeysAndSegmentOrdinals) {
  std::vector<std::pair<Bytes, int>> keys{{{0x62}, 0}, {{0x61, 0x00}, 1}, {{0x61}, 2}, {{0xFF}, 3}};
  sort_dictionary_keys(keys);
  EXPECT_EQ(keys[0].second, 2);
  EXPECT_EQ(keys[1].second, 1);
  EXPECT_EQ(keys[3].second, 3);
  std::vector<std::pair<uint64_t, uint64_t>> segs{{3, 7}, {0, 9}, {3, 1}};
  order_segment_term_ordinals(segs);
  // Just the first number is compared. The two pairs starting with 3 keep their input order, 7
  // before 1.
  EXPECT_EQ(segs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 9}, {3, 7}, {3, 1}}));
}
