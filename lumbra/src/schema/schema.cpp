/*
 * Names and queries the kinds of field, builds schemas from them, and converts schemas to and from
 * JSON. A field's kind is the index of its options variant, and the tables and switches here all
 * work from that index. SchemaBuilder numbers entries by position while a map from name to id
 * refuses duplicates; build() then moves both into one constant block that copies of the Schema
 * share. from_json fills the same builder, so array order decides the ids, and to_json writes in
 * id order, which keeps ids stable across a round trip.
 */
#include "lumbra/src/schema/schema.h"

#include "lumbra/base/fault.h"

namespace lumbra {

namespace {
// The three tables are indexed by position in FieldType::Options, which is also the numeric value
// of Type, so a change of order must be made in all of them: index 3 has to mean "f64", "F64" and
// 'f' together. These tags are what JSON schemas contain.
constexpr std::string_view kTags[] = {"text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
constexpr std::string_view kVariants[] = {"Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};
// These letters must stay the same set as the mask in is_valid_type_code, because ValueBytes::typ
// tests the mask and then dereferences the result of type_from_code.
constexpr char kCodes[] = {'s', 'u', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p'};
}  // namespace

char type_code(Type t) { return kCodes[static_cast<int>(t)]; }
// Inverse of type_code by linear search: 'f' matches at i = 3 and gives F64, while a byte outside
// the table, such as 'a', gives nullopt.
std::optional<Type> type_from_code(uint8_t code) {
  for (int i = 0; i < 10; ++i)
    if (static_cast<uint8_t>(kCodes[i]) == code) return static_cast<Type>(i);
  return std::nullopt;
}
// Differs from variant_name at index 8: rendered terms say "Json", the debug text of a field type
// says "JsonObject".
std::string_view type_name(Type t) {
  static constexpr std::string_view n[] = {"Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr"};
  return n[static_cast<int>(t)];
}

std::string_view FieldType::json_tag() const { return kTags[index()]; }
std::string_view FieldType::variant_name() const { return kVariants[index()]; }

// Four alternatives share the type NumericOptions, so std::get has to select by index, not by
// type. The pointer refers into this object and is null for the non-numeric kinds.
const NumericOptions* FieldType::numeric() const {
  switch (index()) {
    case 1: return &std::get<1>(options);
    case 2: return &std::get<2>(options);
    case 3: return &std::get<3>(options);
    case 4: return &std::get<4>(options);
    default: return nullptr;
  }
}

std::string FieldType::debug() const {
  std::string inner = std::visit([](const auto& o) { return o.debug(); }, options);
  return std::string(variant_name()) + "(" + inner + ")";
}

// The empty test must come first, since name[0] is read after it. Just the first character
// matters: "-a" is refused, "a-b" is accepted.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name[0] != '-'; }

static void check_name(const std::string& n) {
  if (!is_valid_field_name(n)) internal_fault("assertion failed: is_valid_field_name(&field_name)");
}
FieldEntry FieldEntry::new_text(std::string name, TextOptions o) {
  check_name(name);
  return {std::move(name), FieldType::str(std::move(o))};
}
FieldEntry FieldEntry::new_u64(std::string name, NumericOptions o) {
  check_name(name);
  return {std::move(name), FieldType::u64(o)};
}
FieldEntry FieldEntry::new_i64(std::string name, NumericOptions o) {
  check_name(name);
  return {std::move(name), FieldType::i64(o)};
}

// The default branch serves indexes 1 to 4, where numeric() is not null. A new non-numeric kind
// needs its own case, or that branch would dereference null. Facets count as indexed whatever
// their options hold.
bool FieldEntry::is_indexed() const {
  const auto& o = type_.options;
  switch (o.index()) {
    case 0: return std::get<0>(o).indexing.has_value();
    case 5: return std::get<5>(o).indexed;
    case 6: return true;
    case 7: return std::get<7>(o).indexed;
    case 8: return std::get<8>(o).indexing.has_value();
    case 9: return std::get<9>(o).indexed;
    default: return type_.numeric()->indexed;
  }
}

// Text keeps its fieldnorms flag inside the optional indexing record, so a text field without
// indexing has none. Facet and JSON fields report none even when indexed.
bool FieldEntry::has_fieldnorms() const {
  const auto& o = type_.options;
  switch (o.index()) {
    case 0: return std::get<0>(o).indexing && std::get<0>(o).indexing->fieldnorms;
    case 5: return std::get<5>(o).indexed && std::get<5>(o).fieldnorms;
    case 6: return false;
    case 7: return std::get<7>(o).fieldnorms;
    case 8: return false;
    case 9: return std::get<9>(o).fieldnorms;
    default: return type_.numeric()->indexed && type_.numeric()->fieldnorms;
  }
}

bool FieldEntry::is_fast() const {
  const auto& o = type_.options;
  switch (o.index()) {
    case 0: return std::get<0>(o).fast.is_enabled();
    case 5: return std::get<5>(o).fast;
    case 6: return true;
    case 7: return std::get<7>(o).fast;
    case 8: return std::get<8>(o).fast.is_enabled();
    case 9: return std::get<9>(o).fast;
    default: return type_.numeric()->fast;
  }
}

// Relies on each options type having a stored member; a new alternative without one fails to
// compile here.
bool FieldEntry::is_stored() const {
  return std::visit([](const auto& o) { return o.stored; }, type_.options);
}

// Text and JSON fields carry their own record setting inside the optional indexing part. The other
// kinds have no such setting, so being indexed is enough to yield Basic.
std::optional<RecordOption> FieldEntry::index_record_option() const {
  const auto& o = type_.options;
  if (o.index() == 0) {
    const auto& i = std::get<0>(o).indexing;
    return i ? std::optional<RecordOption>(i->record) : std::nullopt;
  }
  if (o.index() == 8) {
    const auto& i = std::get<8>(o).indexing;
    return i ? std::optional<RecordOption>(i->record) : std::nullopt;
  }
  return is_indexed() ? std::optional<RecordOption>(RecordOption::Basic) : std::nullopt;
}

std::string FieldEntry::debug() const {
  return "FieldEntry { name: " + quote_text(name_) + ", field_type: " + type_.debug() + " }";
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  // Copied before the entry is moved away, because the failure message still needs the name.
  std::string name = entry.name();
  auto id = try_add_field(std::move(entry));
  if (!id) internal_fault("Field already exists in schema " + name);
  return *id;
}

std::optional<Field> SchemaBuilder::try_add_field(FieldEntry entry) {
  // The id is the position the entry is about to take, so the third accepted field gets 2. It must
  // be read before the push_back.
  Field id = static_cast<Field>(fields_.size());
  // The map insert comes first: when the name is taken, emplace changes nothing and fields_ is
  // still untouched, so map and vector stay in step.
  if (!map_.emplace(entry.name(), id).second) return std::nullopt;
  fields_.push_back(std::move(entry));
  return id;
}

// Callable on an rvalue only, as it empties the builder. The block is filled while still mutable
// and becomes const when assigned to inner_.
Schema SchemaBuilder::build() && {
  Schema s;
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->map = std::move(map_);
  s.inner_ = std::move(inner);
  return s;
}

// An empty block is allocated instead of leaving a null pointer, because the accessors dereference
// inner_ without a check.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

LResult<Field> Schema::get_field(std::string_view name) const {
  auto it = inner_->map.find(std::string(name));
  if (it == inner_->map.end()) return fail(LumbraError(LumbraError::FieldNotFound{std::string(name)}));
  return it->second;
}

const FieldEntry& Schema::get_field_entry(Field f) const {
  if (f >= inner_->fields.size()) {
    internal_fault("index out of bounds: the len is " + std::to_string(inner_->fields.size()) +
                   " but the index is " + std::to_string(f));
  }
  return inner_->fields[f];
}

std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  const auto& map = inner_->map;
  // A whole-path match wins over any split, so a field named "a.b" is found before field "a" with
  // rest "b". The rest is an empty view at the end of path; returned rests point into the caller's
  // text, which must outlive them.
  if (auto it = map.find(std::string(path)); it != map.end()) return std::make_pair(it->second, path.substr(path.size()));
  std::vector<size_t> dots;
  for (size_t i = 0; i < path.size(); ++i) {
    // A backslash hides the character after it, so in "a\.b.c" the dot at 2 is skipped and just
    // the one at 4 is a split point.
    if (path[i] == '\\') {
      if (i + 1 >= path.size()) break;
      ++i;
      continue;
    }
    if (path[i] == '.') dots.push_back(i);
  }
  // Going from the last dot back makes the longest prefix win: for "a.b.c" it tries "a.b" with
  // rest "c", then "a" with rest "b.c".
  for (auto p = dots.rbegin(); p != dots.rend(); ++p) {
    std::string_view prefix = path.substr(0, *p);
    std::string_view rest = path.substr(*p + 1);
    if (auto it = map.find(std::string(prefix)); it != map.end()) return std::make_pair(it->second, rest);
    // The prefix as written did not match, so it is split into path segments and rejoined with
    // plain dots for a second lookup.
    auto segs = split_json_path(prefix);
    std::string joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (i) joined.push_back('.');
      joined += segs[i];
    }
    if (auto it = map.find(joined); it != map.end()) return std::make_pair(it->second, rest);
  }
  return std::nullopt;
}

json::Value Schema::to_json() const {
  json::Value arr = json::Value::array();
  for (const auto& f : inner_->fields) {
    json::Value e = json::Value::object();
    e.push("name", json::Value::string(f.name()));
    e.push("type", json::Value::string(std::string(f.field_type().json_tag())));
    // The lumbra:: qualifier is needed, since a bare to_json would find this member function and
    // hide the free overloads.
    e.push("options", std::visit([](const auto& o) { return lumbra::to_json(o); }, f.field_type().options));
    arr.items().push_back(std::move(e));
  }
  return arr;
}

namespace {
// Expects an index below 10, as read_type_tag delivers; the default branch takes what is left as
// an IP address. Kinds 1 to 4 share one reader and differ just in the variant slot they are put
// in.
json::JResult<FieldType> read_options(size_t type_index, const json::Value& v) {
  switch (type_index) {
    case 0: {
      LUMBRA_TRY_ASSIGN(auto o, read_text_options(v));
      return FieldType::str(std::move(o));
    }
    case 1:
    case 2:
    case 3:
    case 4: {
      LUMBRA_TRY_ASSIGN(auto o, read_numeric_options(v));
      switch (type_index) {
        case 1: return FieldType::u64(o);
        case 2: return FieldType::i64(o);
        case 3: return FieldType::f64(o);
        default: return FieldType::boolean(o);
      }
    }
    case 5: {
      LUMBRA_TRY_ASSIGN(auto o, read_date_options(v));
      return FieldType::date(o);
    }
    case 6: {
      LUMBRA_TRY_ASSIGN(auto o, read_facet_options(v));
      return FieldType::facet(o);
    }
    case 7: {
      LUMBRA_TRY_ASSIGN(auto o, read_bytes_options(v));
      return FieldType::bytes(o);
    }
    case 8: {
      LUMBRA_TRY_ASSIGN(auto o, read_json_object_options(v));
      return FieldType::json_object(std::move(o));
    }
    default: {
      LUMBRA_TRY_ASSIGN(auto o, read_ip_addr_options(v));
      return FieldType::ip_addr(o);
    }
  }
}

// Accepts a kind as its index or its tag, so 4 and "bool" both give 4. The number 10 is already
// out of range.
json::JResult<size_t> read_type_tag(const json::Value& v) {
  if (v.type() == json::Value::Type::UInt) {
    if (v.as_uint() >= 10) {
      return fail(json::invalid_value("integer `" + std::to_string(v.as_uint()) + "`", "variant index 0 <= i < 10", v));
    }
    return static_cast<size_t>(v.as_uint());
  }
  if (v.is_string()) {
    for (size_t i = 0; i < 10; ++i)
      if (kTags[i] == v.as_string()) return i;
    return fail(json::unknown_variant(v.as_string(), kTags, v));
  }
  return fail(json::invalid_type(v, "variant identifier"));
}

json::JResult<FieldEntry> read_entry(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct FieldEntry"));
  static constexpr json::FieldSpec keys[] = {{"name", true}, {"type", true}, {"options", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct FieldEntry", keys, "struct FieldEntry with 3 elements"));
  LUMBRA_TRY_ASSIGN(std::string name, json::read_string(*s[0]));
  // The kind has to be known before the options, because it selects their reader. Indexes into s
  // follow the order of keys, not of the JSON text.
  LUMBRA_TRY_ASSIGN(size_t type_index, read_type_tag(*s[1]));
  LUMBRA_TRY_ASSIGN(FieldType type, read_options(type_index, *s[2]));
  return FieldEntry(std::move(name), std::move(type));
}
}  // namespace

json::JResult<Schema> Schema::from_json(const json::Value& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "struct Schema"));
  SchemaBuilder b;
  for (const auto& item : v.items()) {
    LUMBRA_TRY_ASSIGN(FieldEntry e, read_entry(item));
    std::string name = e.name();
    // Uses the checked insert so that a duplicate in the input becomes an error tied to its item;
    // add_field would stop with a fault instead.
    if (!b.try_add_field(std::move(e))) {
      return fail(json::custom("Field already exists in schema " + name, item));
    }
  }
  return std::move(b).build();
}

}  // namespace lumbra
