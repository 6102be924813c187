/*
 * Converts the field option records to and from JSON and renders them as debug text. The record
 * readers hand json::read_record a key table and get back slots in table order, which they decode
 * by index; the first failure leaves the reader through LUMBRA_TRY_ASSIGN. The to_json overloads
 * push keys in the order the persistent format fixes, and what they leave out is what the readers
 * fill in with the same value. Name tables indexed by enum value serve both directions, so their
 * order has to follow the enums in the header.
 */
#include "lumbra/src/schema/options.h"

#include "lumbra/base/io_error.h"

namespace lumbra {

using json::FieldSpec;
using json::JResult;
using json::Value;

namespace {
// The position is the enum value: read_unit_enum yields an index that is cast straight to
// RecordOption, and record_option_json indexes the other way. Reordering the names would change
// the meaning of schemas already written.
constexpr std::string_view kRecordNames[] = {"basic", "freq", "position"};
// Tied to DateTimePrecision by position in the same way, for precision_json and read_date_options.
constexpr std::string_view kPrecisionNames[] = {"seconds", "milliseconds", "microseconds", "nanoseconds"};
const char* b(bool v) { return v ? "true" : "false"; }
}  // namespace

std::string_view record_option_json(RecordOption r) { return kRecordNames[static_cast<int>(r)]; }
std::string_view precision_json(DateTimePrecision p) { return kPrecisionNames[static_cast<int>(p)]; }

// A tokenizer beats a plain flag, and a's tokenizer beats b's. With no tokenizer on either side
// the flags are ORed, so enabled(false) with enabled(true) gives enabled(true), while
// enabled(true) with a "raw" tokenizer gives the tokenizer.
FastFieldTextOptions FastFieldTextOptions::combine(const FastFieldTextOptions& a, const FastFieldTextOptions& b) {
  if (a.tokenizer()) return a;
  if (b.tokenizer()) return b;
  return enabled(std::get<0>(a.v).enabled || std::get<0>(b.v).enabled);
}

TextOptions TextOptions::combine_stored() const {
  TextOptions o = *this;
  o.stored = true;
  // Combining with enabled(false) changes nothing: a tokenizer is returned as it is, and a flag
  // ORed with false keeps its value.
  o.fast = FastFieldTextOptions::combine(fast, FastFieldTextOptions::enabled(false));
  return o;
}

TextOptions TextOptions::keyword() {
  TextOptions o;
  // Record option and field norms keep their member defaults, Basic and true, so changing those
  // defaults changes keyword fields too. The field is neither stored nor fast.
  TextFieldIndexing i;
  i.tokenizer = "raw";
  o.indexing = i;
  return o;
}

// ---- debug texts ----
static const char* record_variant(RecordOption r) {
  switch (r) {
    case RecordOption::Basic: return "Basic";
    case RecordOption::WithFreqs: return "WithFreqs";
    default: return "WithFreqsAndPositions";
  }
}
static const char* precision_variant(DateTimePrecision p) {
  // Indexed by enum value like kPrecisionNames, but these are the capitalized names for debug
  // text, not the JSON ones.
  static const char* n[] = {"Seconds", "Milliseconds", "Microseconds", "Nanoseconds"};
  return n[static_cast<int>(p)];
}
static std::string opt_indexing(const std::optional<TextFieldIndexing>& i) {
  return i ? "Some(" + i->debug() + ")" : "None";
}

std::string TextFieldIndexing::debug() const {
  return std::string("TextFieldIndexing { record: ") + record_variant(record) + ", fieldnorms: " + b(fieldnorms) +
         ", tokenizer: TokenizerName(" + quote_text(tokenizer) + ") }";
}
std::string FastFieldTextOptions::debug() const {
  if (auto* t = tokenizer()) return "EnabledWithTokenizer { with_tokenizer: TokenizerName(" + quote_text(*t) + ") }";
  // With tokenizer() null the variant holds IsEnabled, so get<0> cannot throw.
  return std::string("IsEnabled(") + b(std::get<0>(v).enabled) + ")";
}
std::string TextOptions::debug() const {
  return "TextOptions { indexing: " + opt_indexing(indexing) + ", stored: " + b(stored) + ", fast: " + fast.debug() +
         ", coerce: " + b(coerce) + " }";
}
std::string JsonObjectOptions::debug() const {
  return std::string("JsonObjectOptions { stored: ") + b(stored) + ", indexing: " + opt_indexing(indexing) +
         ", fast: " + fast.debug() + ", expand_dots_enabled: " + b(expand_dots_enabled) + " }";
}
std::string NumericOptions::debug() const {
  return std::string("NumericOptions { indexed: ") + b(indexed) + ", fieldnorms: " + b(fieldnorms) +
         ", fast: " + b(fast) + ", stored: " + b(stored) + ", coerce: " + b(coerce) + " }";
}
std::string DateOptions::debug() const {
  return std::string("DateOptions { indexed: ") + b(indexed) + ", fieldnorms: " + b(fieldnorms) + ", fast: " + b(fast) +
         ", stored: " + b(stored) + ", precision: " + precision_variant(precision) + " }";
}
std::string BytesOptions::debug() const {
  return std::string("BytesOptions { indexed: ") + b(indexed) + ", fieldnorms: " + b(fieldnorms) +
         ", fast: " + b(fast) + ", stored: " + b(stored) + " }";
}
std::string FacetOptions::debug() const { return std::string("FacetOptions { stored: ") + b(stored) + " }"; }
std::string IpAddrOptions::debug() const {
  return std::string("IpAddrOptions { fast: ") + b(fast) + ", stored: " + b(stored) + ", indexed: " + b(indexed) +
         ", fieldnorms: " + b(fieldnorms) + " }";
}

// ---- reading ----
namespace {
// A flag slot: absent gives the default.
JResult<bool> flag(const Value* v, bool dflt) {
  // Just a missing slot takes the default. A null is a present value here and goes on to
  // read_bool, unlike in opt_flag.
  if (!v) return dflt;
  return json::read_bool(*v);
}
// A flag slot where null also means absent.
JResult<std::optional<bool>> opt_flag(const Value* v) {
  // An empty optional is a success, not an error; it lets the caller tell "not given" from an
  // explicit false and choose the default itself.
  if (!v || v->is_null()) return std::optional<bool>();
  LUMBRA_TRY_ASSIGN(bool x, json::read_bool(*v));
  return std::optional<bool>(x);
}
JResult<std::optional<TextFieldIndexing>> opt_indexing_value(const Value* v) {
  // Missing and null both mean "not indexed". TextOptions leaves the key out and JsonObjectOptions
  // writes null, and both forms come back through here.
  if (!v || v->is_null()) return std::optional<TextFieldIndexing>();
  LUMBRA_TRY_ASSIGN(TextFieldIndexing i, read_text_field_indexing(*v));
  return std::optional<TextFieldIndexing>(std::move(i));
}
}  // namespace

JResult<TextFieldIndexing> read_text_field_indexing(const Value& v) {
  // Each entry is a key and whether it must be present. The order sets the slot numbers used
  // below, so a key added in the middle shifts every later index.
  static constexpr FieldSpec keys[] = {{"record", false}, {"fieldnorms", false}, {"tokenizer", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct TextFieldIndexing", keys, "struct TextFieldIndexing with 3 elements"));
  TextFieldIndexing out;
  // Without the key, out.record stays at its member default, Basic.
  if (s[0]) {
    LUMBRA_TRY_ASSIGN(size_t r, json::read_unit_enum(*s[0], kRecordNames));
    out.record = static_cast<RecordOption>(r);
  }
  LUMBRA_TRY_ASSIGN(out.fieldnorms, flag(s[1], true));
  if (s[2]) {
    LUMBRA_TRY_ASSIGN(out.tokenizer, json::read_string(*s[2]));
  }
  return out;
}

// Accepts either a bool or an object with one "with_tokenizer" string. Other members are ignored,
// so {"with_tokenizer": "raw", "x": 1} is read as the "raw" tokenizer, while {} or a non-string
// name falls through to the error.
JResult<FastFieldTextOptions> read_fast_text(const Value& v) {
  if (v.is_bool()) return FastFieldTextOptions::enabled(v.as_bool());
  if (v.is_object()) {
    const Value* tok = nullptr;
    bool twice = false;
    for (const auto& m : v.members()) {
      if (m.first == "with_tokenizer") {
        // A repeated key is remembered and refused after the loop, instead of letting the last one
        // win.
        if (tok) twice = true;
        tok = &m.second;
      }
    }
    if (tok && !twice && tok->is_string()) return FastFieldTextOptions::with_tokenizer(tok->as_string());
  }
  return fail(json::custom("data did not match any variant of untagged enum FastFieldTextOptions", v));
}

JResult<TextOptions> read_text_options(const Value& v) {
  // No key is required, so an empty object gives the default record: not indexed, not stored, not
  // fast, no coercion.
  static constexpr FieldSpec keys[] = {{"indexing", false}, {"stored", false}, {"fast", false}, {"coerce", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct TextOptions", keys, "struct TextOptions with 4 elements"));
  TextOptions out;
  LUMBRA_TRY_ASSIGN(out.indexing, opt_indexing_value(s[0]));
  LUMBRA_TRY_ASSIGN(out.stored, flag(s[1], false));
  if (s[2]) {
    LUMBRA_TRY_ASSIGN(out.fast, read_fast_text(*s[2]));
  }
  LUMBRA_TRY_ASSIGN(out.coerce, flag(s[3], false));
  return out;
}

JResult<JsonObjectOptions> read_json_object_options(const Value& v) {
  // In the array form "indexing" must be given (null for absent).
  static constexpr FieldSpec obj_keys[] = {{"stored", true}, {"indexing", false}, {"fast", true}, {"expand_dots_enabled", false}};
  // Same order as obj_keys, so the slot numbers below hold for both forms; the two tables differ
  // just in whether "indexing" is required.
  static constexpr FieldSpec arr_keys[] = {{"stored", true}, {"indexing", true}, {"fast", true}, {"expand_dots_enabled", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct JsonObjectOptions", v.is_array() ? std::span<const FieldSpec>(arr_keys) : std::span<const FieldSpec>(obj_keys),
                                            "struct JsonObjectOptions with 4 elements"));
  JsonObjectOptions out;
  // "stored" and "fast" are marked required in both tables, which is why slots 0 and 2 are
  // dereferenced without a null test.
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[0]));
  LUMBRA_TRY_ASSIGN(out.indexing, opt_indexing_value(s[1]));
  LUMBRA_TRY_ASSIGN(out.fast, read_fast_text(*s[2]));
  LUMBRA_TRY_ASSIGN(out.expand_dots_enabled, flag(s[3], false));
  return out;
}

JResult<NumericOptions> read_numeric_options(const Value& v) {
  static constexpr FieldSpec keys[] = {
      {"indexed", true}, {"fieldnorms", false}, {"fast", false}, {"stored", true}, {"coerce", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct NumericOptionsDeser", keys, "struct NumericOptionsDeser with 5 elements"));
  NumericOptions out;
  LUMBRA_TRY_ASSIGN(out.indexed, json::read_bool(*s[0]));
  // Kept as an optional, because the default is not a constant but depends on "indexed".
  LUMBRA_TRY_ASSIGN(auto norms, opt_flag(s[1]));
  LUMBRA_TRY_ASSIGN(out.fast, flag(s[2], false));
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[3]));
  LUMBRA_TRY_ASSIGN(out.coerce, flag(s[4], false));
  // Field norms follow "indexed" when missing or null: {"indexed": true, "stored": false} turns
  // them on, and an explicit false keeps them off. This has to come after out.indexed is read.
  out.fieldnorms = norms.value_or(out.indexed);
  return out;
}

JResult<DateOptions> read_date_options(const Value& v) {
  static constexpr FieldSpec keys[] = {
      {"indexed", true}, {"fieldnorms", true}, {"fast", false}, {"stored", true}, {"precision", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct DateOptions", keys, "struct DateOptions with 5 elements"));
  DateOptions out;
  LUMBRA_TRY_ASSIGN(out.indexed, json::read_bool(*s[0]));
  LUMBRA_TRY_ASSIGN(out.fieldnorms, json::read_bool(*s[1]));
  LUMBRA_TRY_ASSIGN(out.fast, flag(s[2], false));
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[3]));
  // A missing precision leaves the member default, Seconds.
  if (s[4]) {
    LUMBRA_TRY_ASSIGN(size_t p, json::read_unit_enum(*s[4], kPrecisionNames));
    out.precision = static_cast<DateTimePrecision>(p);
  }
  return out;
}

JResult<BytesOptions> read_bytes_options(const Value& v) {
  // "fast" is required here, though optional for numeric and date fields.
  static constexpr FieldSpec keys[] = {{"indexed", true}, {"fieldnorms", false}, {"fast", true}, {"stored", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct BytesOptionsDeser", keys, "struct BytesOptionsDeser with 4 elements"));
  BytesOptions out;
  LUMBRA_TRY_ASSIGN(out.indexed, json::read_bool(*s[0]));
  LUMBRA_TRY_ASSIGN(auto norms, opt_flag(s[1]));
  LUMBRA_TRY_ASSIGN(out.fast, json::read_bool(*s[2]));
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[3]));
  // Same rule as for numeric fields: missing or null norms take the value of "indexed".
  out.fieldnorms = norms.value_or(out.indexed);
  return out;
}

JResult<FacetOptions> read_facet_options(const Value& v) {
  static constexpr FieldSpec keys[] = {{"stored", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct FacetOptions", keys, "struct FacetOptions with 1 element"));
  FacetOptions out;
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[0]));
  return out;
}

JResult<IpAddrOptions> read_ip_addr_options(const Value& v) {
  // This record starts with "fast" and "stored", not "indexed"; the slot numbers below and the
  // writer follow that order.
  static constexpr FieldSpec keys[] = {{"fast", true}, {"stored", true}, {"indexed", true}, {"fieldnorms", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct IpAddrOptions", keys, "struct IpAddrOptions with 4 elements"));
  IpAddrOptions out;
  LUMBRA_TRY_ASSIGN(out.fast, json::read_bool(*s[0]));
  LUMBRA_TRY_ASSIGN(out.stored, json::read_bool(*s[1]));
  LUMBRA_TRY_ASSIGN(out.indexed, json::read_bool(*s[2]));
  LUMBRA_TRY_ASSIGN(out.fieldnorms, json::read_bool(*s[3]));
  return out;
}

// ---- writing ----
Value to_json(const TextFieldIndexing& o) {
  Value v = Value::object();
  v.push("record", Value::string(std::string(record_option_json(o.record))));
  v.push("fieldnorms", Value::boolean(o.fieldnorms));
  v.push("tokenizer", Value::string(o.tokenizer));
  return v;
}
// Mirrors read_fast_text: a plain flag becomes a bare bool, a tokenizer an object with one member.
Value to_json(const FastFieldTextOptions& o) {
  if (auto* t = o.tokenizer()) {
    Value v = Value::object();
    v.push("with_tokenizer", Value::string(*t));
    return v;
  }
  return Value::boolean(std::get<0>(o.v).enabled);
}
Value to_json(const TextOptions& o) {
  Value v = Value::object();
  // Left out when the field is not indexed; read_text_options turns the missing key back into an
  // empty optional.
  if (o.indexing) v.push("indexing", to_json(*o.indexing));
  v.push("stored", Value::boolean(o.stored));
  v.push("fast", to_json(o.fast));
  // Written just when true, since the reader takes a missing key as false.
  if (o.coerce) v.push("coerce", Value::boolean(true));
  return v;
}
Value to_json(const JsonObjectOptions& o) {
  Value v = Value::object();
  v.push("stored", Value::boolean(o.stored));
  // Here an absent indexing is written as null and the key stays, unlike in TextOptions.
  v.push("indexing", o.indexing ? to_json(*o.indexing) : Value::null());
  v.push("fast", to_json(o.fast));
  v.push("expand_dots_enabled", Value::boolean(o.expand_dots_enabled));
  return v;
}
Value to_json(const NumericOptions& o) {
  Value v = Value::object();
  v.push("indexed", Value::boolean(o.indexed));
  // Written even when equal to "indexed". If it were dropped, a record with indexed true and
  // fieldnorms false would be read back with norms on.
  v.push("fieldnorms", Value::boolean(o.fieldnorms));
  v.push("fast", Value::boolean(o.fast));
  v.push("stored", Value::boolean(o.stored));
  if (o.coerce) v.push("coerce", Value::boolean(true));
  return v;
}
Value to_json(const DateOptions& o) {
  Value v = Value::object();
  v.push("indexed", Value::boolean(o.indexed));
  // The date reader requires this key, so it cannot be left out.
  v.push("fieldnorms", Value::boolean(o.fieldnorms));
  v.push("fast", Value::boolean(o.fast));
  v.push("stored", Value::boolean(o.stored));
  // Written for Seconds too, although the reader would supply that default.
  v.push("precision", Value::string(std::string(precision_json(o.precision))));
  return v;
}
Value to_json(const BytesOptions& o) {
  Value v = Value::object();
  v.push("indexed", Value::boolean(o.indexed));
  // Needed for the same reason as in the numeric record: a missing key would be read as the value
  // of "indexed".
  v.push("fieldnorms", Value::boolean(o.fieldnorms));
  v.push("fast", Value::boolean(o.fast));
  v.push("stored", Value::boolean(o.stored));
  return v;
}
Value to_json(const FacetOptions& o) {
  Value v = Value::object();
  v.push("stored", Value::boolean(o.stored));
  return v;
}
Value to_json(const IpAddrOptions& o) {
  // The push order repeats the key table of read_ip_addr_options.
  Value v = Value::object();
  v.push("fast", Value::boolean(o.fast));
  v.push("stored", Value::boolean(o.stored));
  v.push("indexed", Value::boolean(o.indexed));
  v.push("fieldnorms", Value::boolean(o.fieldnorms));
  return v;
}

}  // namespace lumbra
