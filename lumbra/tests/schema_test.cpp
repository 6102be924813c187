/*
 * Pins down how schemas are built, searched, compared and read from JSON, and how the options of
 * each field type are read and written back. Most tests are tables: a row holds an input and the
 * result or error message it must give, and one loop runs them all. Option rows go from JSON text
 * through a reader into a struct and back to text, so the output shows which defaults were filled
 * in. Many messages are compared word for word, so rewording one breaks its row.
 */
#include <gtest/gtest.h>

#include "lumbra/base/fault.h"
#include "lumbra/src/schema/schema.h"

using namespace lumbra;

namespace {
// The text must be valid JSON, since a parse error is not handled here. The error rows below are
// well formed and wrong only in shape or content.
json::Value parse(const std::string& t) { return std::move(json::parse(t)).value(); }
template <class F>
std::string read_error(F reader, const std::string& text) {
  auto r = reader(parse(text));
  return r.ok() ? "<ok>" : r.error().message;
}
std::string roundtrip_text(const json::Value& v) { return json::write(v); }
}  // namespace

TEST(Schema, BuilderIdsLookupsAndEquality) {
  SchemaBuilder b;
  EXPECT_EQ(b.add_text_field("a", {}), 0u);
  EXPECT_EQ(b.add_text_field("b", {}), 1u);
  EXPECT_EQ(b.add_text_field("c", {}), 2u);
  EXPECT_THROW(b.add_text_field("a", {}), InternalFault);
  // The throw is repeated because EXPECT_THROW cannot look at the message. The refused adds leave
  // the builder usable: the schema built next still finds b at id 1.
  try {
    b.add_text_field("a", {});
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "Field already exists in schema a");
  }
  Schema s = std::move(b).build();
  EXPECT_EQ(*s.get_field("b"), 1u);
  EXPECT_EQ(s.get_field("B").error().display(), "The field does not exist: 'B'");
  // A name may not be empty or start with a dash, but a dash further on is accepted.
  EXPECT_THROW(FieldEntry::new_text("", {}), InternalFault);
  EXPECT_THROW(FieldEntry::new_text("-x", {}), InternalFault);
  EXPECT_NO_THROW(FieldEntry::new_text("x-", {}));

  SchemaBuilder b2, b3;
  b2.add_text_field("a", {});
  b2.add_text_field("b", {});
  b3.add_text_field("b", {});
  b3.add_text_field("a", {});
  SchemaBuilder b4;
  b4.add_text_field("a", {});
  b4.add_text_field("b", {});
  Schema s2 = std::move(b2).build(), s3 = std::move(b3).build(), s4 = std::move(b4).build();
  // Field ids follow the order of adding, so the same names in another order make a different
  // schema.
  EXPECT_TRUE(s2 == s4);
  EXPECT_FALSE(s2 == s3);
  EXPECT_EQ(roundtrip_text(Schema().to_json()), "[]");
}

TEST(Schema, FindField) {
  auto make = [](std::initializer_list<const char*> names) {
    SchemaBuilder b;
    for (const char* n : names) b.add_text_field(n, {});
    return std::move(b).build();
  };
  Schema a = make({"a"});
  Schema ab = make({"a", "a.b"});
  Schema dotted = make({"a.b"});
  // A path gives a field and the rest of the path after it. The longest field name that ends at a
  // dot wins: with a and a.b present, a.b.c gives field 1 and c, while a.x falls back to field 0
  // and x. A backslash keeps a dot inside the name, so a\.b.c finds the field a.b with c left
  // over. A trailing dot leaves an empty rest.
  struct Case {
    const Schema* s;
    const char* path;
    std::optional<std::pair<Field, std::string>> want;
  } cases[] = {
      {&a, "a", {{0, ""}}},        {&a, "a.b.c", {{0, "b.c"}}},   {&a, "a.", {{0, ""}}},
      {&a, "b.c", std::nullopt},   {&ab, "a.b.c", {{1, "c"}}},    {&ab, "a.x", {{0, "x"}}},
      {&dotted, "a\\.b.c", {{0, "c"}}}, {&a, "a\\", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.s->find_field(c.path);
    // Stopping here on a mismatch keeps the code below from reading an empty expected value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.path;
      EXPECT_EQ(std::string(got->second), c.want->second) << c.path;
    }
  }
}

TEST(Schema, JsonReadingOfEntries) {
  // Keys may come in any order and the unknown comment key is skipped. A type may be given by
  // number, here 3 for F64, or by name. Field norms are left out for f and follow its indexed
  // flag.
  auto s = Schema::from_json(parse(
      R"([{"options":{"indexed":true,"stored":false},"type":3,"name":"f","comment":"x"},{"name":"t","type":"text","options":{}}])"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->get_field_entry(0).field_type().value_type(), Type::F64);
  EXPECT_TRUE(s->get_field_entry(0).is_indexed());
  EXPECT_TRUE(s->get_field_entry(0).has_fieldnorms());
  EXPECT_FALSE(s->get_field_entry(1).is_indexed());

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "invalid type: map, expected struct Schema"},
      {"[1]", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([{"name":"a","type":10,"options":{}}])", "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"([{"name":"a","type":"string","options":{}}])", "unknown variant `string`, expected one of `text`"},
      {R"([{"name":"a","options":{}}])", "missing field `type`"},
      {R"([{"name":"a","name":"b","type":"text","options":{}}])", "duplicate field `name`"},
      // A stored schema that repeats a name is refused, never a stop.
      {R"([{"name":"a","type":"text","options":{}},{"name":"a","type":"text","options":{}}])",
       "Field already exists in schema a"},
  };
  for (const auto& c : cases) {
    auto r = Schema::from_json(parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start of the message is compared, so a row may leave out what follows, such as the
    // rest of a list of variants.
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.text << " -> " << r.error().message;
  }
}

TEST(FieldOptions, ReadingDefaultsAndWriting) {
  struct Case {
    // A plain function pointer is enough because the readers below are lambdas without captures.
    json::JResult<json::Value> (*fn)(const std::string&);
    std::string in;
    std::string out;  // written back; empty means an error is expected
    std::string error;
  };
  // Text options can all be left out, but null is accepted only for indexing. A record is a name
  // or a map with a single key whose value is null or empty. A repeated known key is an error,
  // while a repeated unknown one is ignored. Each bad form of fast gives the same message, as it
  // is tried as a flag and as a tokenizer map.
  auto text = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_text_options(parse(t)));
    return to_json(o);
  };
  // Field norms that are missing or null take the value of indexed. An array is read in the order
  // indexed, fieldnorms, fast, stored, coerce; the last may be missing, but a sixth element is
  // refused.
  auto num = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_numeric_options(parse(t)));
    return to_json(o);
  };
  // Unlike the numeric reader, this one requires fieldnorms and all five array elements. A missing
  // precision becomes seconds, but null is refused.
  auto date = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_date_options(parse(t)));
    return to_json(o);
  };
  // A missing indexing is written back as null, where text options leave the key out.
  auto jobj = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_json_object_options(parse(t)));
    return to_json(o);
  };
  auto bytes = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_bytes_options(parse(t)));
    return to_json(o);
  };
  // Here coerce is an unknown key, so it is dropped and does not come back in the output.
  auto ip = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_ip_addr_options(parse(t)));
    return to_json(o);
  };
  auto facet = [](const std::string& t) -> json::JResult<json::Value> {
    LUMBRA_TRY_ASSIGN(auto o, read_facet_options(parse(t)));
    return to_json(o);
  };
  Case cases[] = {
      {text, "{}", R"({"stored":false,"fast":false})", ""},
      {text, "[]", R"({"stored":false,"fast":false})", ""},
      {text, R"({"indexing":{}})",
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})", ""},
      {text, R"({"indexing":null,"coerce":true})", R"({"stored":false,"fast":false,"coerce":true})", ""},
      {text, R"({"fast":{"with_tokenizer":"raw","extra":1}})", R"({"stored":false,"fast":{"with_tokenizer":"raw"}})", ""},
      {text, R"({"indexing":{"record":{"freq":null}}})",
       R"({"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})", ""},
      {text, R"({"indexing":{"record":{"freq":{}}}})",
       R"({"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})", ""},
      {text, R"({"stored":null})", "", "invalid type: null, expected a boolean"},
      {text, R"({"stored":true,"stored":true})", "", "duplicate field `stored`"},
      {text, R"({"other":1,"other":2})", R"({"stored":false,"fast":false})", ""},
      {text, R"({"indexing":{"fieldnorms":null}})", "", "invalid type: null, expected a boolean"},
      {text, R"({"indexing":{"tokenizer":null}})", "", "invalid type: null, expected a string"},
      {text, R"({"indexing":{"record":null}})", "", "invalid type: null, expected string or map"},
      {text, R"({"indexing":{"record":"Basic"}})", "", "unknown variant `Basic`, expected one of `basic`, `freq`, `position`"},
      {text, R"({"indexing":{"record":{}}})", "", "invalid value: map, expected map with a single key"},
      {text, R"({"indexing":{"record":{"freq":1}}})", "", "invalid type: integer `1`, expected unit"},
      {text, R"({"fast":"raw"})", "", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {text, R"({"fast":null})", "", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {text, R"({"fast":{}})", "", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {text, R"({"fast":{"with_tokenizer":3}})", "", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {text, "5", "", "invalid type: integer `5`, expected struct TextOptions"},
      {num, R"({"indexed":true,"stored":false})", R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})", ""},
      {num, R"({"indexed":false,"fieldnorms":null,"stored":true})",
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":true})", ""},
      {num, "[true,true,false,true,false]", R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})", ""},
      {num, "[true,null,false,true]", R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})", ""},
      {num, "[true,true,false,true,false,1]", "", "invalid length 6, expected 5 elements in sequence"},
      {num, R"({"indexed":true})", "", "missing field `stored`"},
      {date, R"({"indexed":true,"fieldnorms":false,"stored":true})",
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":true,"precision":"seconds"})", ""},
      {date, R"({"indexed":true,"stored":true})", "", "missing field `fieldnorms`"},
      {date, "[true]", "", "invalid length 1, expected struct DateOptions with 5 elements"},
      {date, R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":null})", "",
       "invalid type: null, expected string or map"},
      {jobj, R"({"stored":true,"fast":false})",
       R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})", ""},
      {jobj, R"({"stored":true})", "", "missing field `fast`"},
      {jobj, "[true]", "", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {bytes, R"({"indexed":true,"stored":true})", "", "missing field `fast`"},
      {ip, R"({"coerce":true,"fast":true,"stored":true,"indexed":true,"fieldnorms":false})",
       R"({"fast":true,"stored":true,"indexed":true,"fieldnorms":false})", ""},
      {ip, R"({"indexed":true})", "", "missing field `fast`"},
      {facet, "[true]", R"({"stored":true})", ""},
      {facet, "[true,false]", "", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto r = c.fn(c.in);
    // Written options are never empty text, so an empty out can mark the error rows.
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << " -> " << r.error().message;
      // Comparing the text also fixes the order of the keys and which ones are left out.
      EXPECT_EQ(json::write(*r), c.out) << c.in;
    }
  }
}

TEST(FieldOptions, CombineAndPredicates) {
  using F = FastFieldTextOptions;
  // The left side wins if it names a tokenizer; a left side that is merely disabled gives way to
  // the right.
  EXPECT_EQ(F::combine(F::with_tokenizer("a"), F::with_tokenizer("b")), F::with_tokenizer("a"));
  EXPECT_EQ(F::combine(F::enabled(false), F::with_tokenizer("b")), F::with_tokenizer("b"));
  EXPECT_EQ(F::combine(F::enabled(true), F::enabled(false)), F::enabled(true));
  TextOptions kw = TextOptions::keyword();
  EXPECT_EQ(kw.indexing->tokenizer, "raw");
  EXPECT_TRUE(kw.combine_stored().stored);
  // A facet counts as indexed and fast even with empty options, but has no field norms.
  FieldEntry facet("f", FieldType::facet({}));
  EXPECT_TRUE(facet.is_indexed());
  EXPECT_TRUE(facet.is_fast());
  EXPECT_FALSE(facet.has_fieldnorms());
  // A JSON field with indexing has no field norms, although the same default indexing gives them
  // to a text field.
  FieldEntry j("j", FieldType::json_object({false, TextFieldIndexing{}, F::enabled(true), false}));
  EXPECT_TRUE(j.is_indexed());
  EXPECT_FALSE(j.has_fieldnorms());
  EXPECT_TRUE(j.is_fast());
  // Options built directly keep fieldnorms false beside indexed true; only the JSON reader derives
  // one from the other.
  EXPECT_EQ(FieldEntry("n", FieldType::u64({true, false, false, false, false})).debug(),
            "FieldEntry { name: \"n\", field_type: U64(NumericOptions { indexed: true, fieldnorms: false, fast: false, "
            "stored: false, coerce: false }) }");
}
