/*
 * Checks how field names are turned into column names and opened as typed fast columns. A schema
 * with plain, text and JSON fields is paired with a two-row column file written by hand, and the
 * readers opened over both are then asked for matching, mistyped, missing and nested names. The
 * schema decides how a name is resolved, while the file decides which column types can be found.
 */
#include "lumbra/columns/columnar_writer.h"
#include "lumbra/src/fastfield/readers.h"
#include "test_util.h"

using namespace lumbra;
using namespace lumbra::columns;
using lumbra::fastfield::FastFieldReaders;

TEST(FastFieldReaders, ResolveAndOpen) {
  auto b = Schema::builder();
  NumericOptions fast;
  fast.fast = true;
  b.add_u64_field("file_id", fast);
  b.add_u64_field("slow", NumericOptions{});
  TextOptions text;
  text.fast = FastFieldTextOptions::enabled(true);
  b.add_text_field("name", text);
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::enabled(true);
  json.expand_dots_enabled = true;
  b.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  Schema schema = std::move(b).build();

  ColumnarWriter w;
  // Declared as U64 before its values so that the u64 lookup below finds that type. attrs.color.r
  // is not declared and comes back as I64.
  w.record_column_type("file_id", ColumnType::U64, false);
  w.record_numerical(0, "file_id", NumericalValue::from_u64(42));
  w.record_numerical(1, "file_id", NumericalValue::from_u64(43));
  w.record_str(0, "name", "alpha");
  // 0x01 separates the path steps. The literals are split because a hex escape takes in all hex
  // digits that follow, and the c of color is one.
  w.record_numerical(1, "attrs\x01" "color\x01" "r", NumericalValue::from_i64(7));
  w.record_numerical(0, "attrs\x01" "n", NumericalValue::from_i64(-1));
  w.record_column_type("attrs\x01" "n2", ColumnType::U64, false);
  w.record_numerical(0, "attrs\x01" "n2", NumericalValue::from_u64(5));
  std::vector<uint8_t> bytes;
  VecWriter vw(&bytes);
  ASSERT_TRUE(w.serialize(2, vw).ok());
  auto ffr = FastFieldReaders::open(FileSlice(OwnedBytes(bytes)), schema);
  ASSERT_TRUE(ffr.ok());
  const FastFieldReaders& ff = *ffr;

  auto id = ff.u64("file_id");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->first(0), 42u);
  EXPECT_EQ(id->first(1), 43u);

  auto slow = ff.u64("slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), LumbraError::Kind::InvalidArgument);
  EXPECT_NE(slow.error().display().find("Field \"slow\" is not configured as fast field"), std::string::npos);
  // A name absent from the schema and a fast field of another type give the same error, unlike
  // slow, which exists but is not fast.
  for (const char* missing : {"nothing", "name"}) {
    auto r = ff.u64(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumbraError::Kind::SchemaError);
    EXPECT_NE(r.error().display().find(std::string("Field `") + missing +
                                       "` is missing or is not configured as a fast field."),
              std::string::npos);
  }
  // Here a wrong type is a successful but empty result, not an error as with u64.
  EXPECT_FALSE(ff.str("file_id")->has_value());
  EXPECT_FALSE(ff.bytes("name")->has_value());
  auto name = ff.str("name");
  ASSERT_TRUE(name.ok() && name->has_value());
  std::string s;
  EXPECT_TRUE(*(*name)->ord_to_str(0, s));
  EXPECT_EQ(s, "alpha");
  // A dotted name on a plain field gives nothing; on the JSON field it reaches the path column.
  EXPECT_FALSE(ff.resolve_field("file_id.x")->has_value());
  EXPECT_EQ(*ff.resolve_field("attrs.color.r"), std::optional<std::string>("attrs\x01" "color\x01" "r"));
  // With dot expansion on, even an escaped dot splits the path; with it off, the dot stays in the
  // name.
  EXPECT_EQ(fastfield::encode_column_name("attrs", "color\\.r", true), "attrs\x01" "color\x01" "r");
  EXPECT_EQ(fastfield::encode_column_name("attrs", "color\\.r", false), "attrs\x01" "color.r");
  auto jcol = ff.u64_lenient("attrs.color.r");
  ASSERT_TRUE(jcol.ok() && jcol->has_value());
  EXPECT_EQ((*jcol)->second, ColumnType::I64);
  // The lenient reader returns raw u64 values, so the signed 7 appears in its mapped form.
  EXPECT_EQ((*jcol)->first.first(1), MapU64ToI64::inverse(7));
  // Allowed types filter the handles.
  auto only_u64 = ff.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::U64}, "attrs.n");
  ASSERT_TRUE(only_u64.ok());
  EXPECT_FALSE(only_u64->has_value());
  auto i64 = ff.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::I64}, "attrs.n");
  ASSERT_TRUE(i64.ok() && i64->has_value());
  EXPECT_EQ((*i64)->second, ColumnType::I64);
}
