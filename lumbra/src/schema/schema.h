// The schema: fields by id (their position), each with a name and a typed options record.
// Immutable and shared once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lumbra/base/json_path_writer.h"
#include "lumbra/src/common/error.h"
#include "lumbra/src/common/json.h"
#include "lumbra/src/schema/options.h"

namespace lumbra {

using Field = uint32_t;

// The value type of a field, as terms and columns describe values; the code is its term byte.
enum class Type : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, Json, IpAddr };
char type_code(Type t);
std::optional<Type> type_from_code(uint8_t code);
std::string_view type_name(Type t);

struct FieldType {
  using Options = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions, DateOptions,
                               FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;
  Options options;

  static FieldType str(TextOptions o) { return {Options(std::in_place_index<0>, std::move(o))}; }
  static FieldType u64(NumericOptions o) { return {Options(std::in_place_index<1>, o)}; }
  static FieldType i64(NumericOptions o) { return {Options(std::in_place_index<2>, o)}; }
  static FieldType f64(NumericOptions o) { return {Options(std::in_place_index<3>, o)}; }
  static FieldType boolean(NumericOptions o) { return {Options(std::in_place_index<4>, o)}; }
  static FieldType date(DateOptions o) { return {Options(std::in_place_index<5>, o)}; }
  static FieldType facet(FacetOptions o) { return {Options(std::in_place_index<6>, o)}; }
  static FieldType bytes(BytesOptions o) { return {Options(std::in_place_index<7>, o)}; }
  static FieldType json_object(JsonObjectOptions o) { return {Options(std::in_place_index<8>, std::move(o))}; }
  static FieldType ip_addr(IpAddrOptions o) { return {Options(std::in_place_index<9>, o)}; }

  size_t index() const { return options.index(); }
  Type value_type() const { return static_cast<Type>(options.index()); }
  std::string_view json_tag() const;
  // Str, U64, ...
  std::string_view variant_name() const;
  const NumericOptions* numeric() const;
  friend bool operator==(const FieldType&, const FieldType&) = default;
  std::string debug() const;
};

bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType type) : name_(std::move(name)), type_(std::move(type)) {}
  // These check the name and stop with an InternalFault on an invalid one.
  static FieldEntry new_text(std::string name, TextOptions o);
  static FieldEntry new_u64(std::string name, NumericOptions o);
  static FieldEntry new_i64(std::string name, NumericOptions o);

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }
  bool is_indexed() const;
  bool has_fieldnorms() const;
  bool is_fast() const;
  bool is_stored() const;
  // Postings record of an indexed field (Basic for non-text types), none when not indexed.
  std::optional<RecordOption> index_record_option() const;
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
  std::string debug() const;

 private:
  std::string name_;
  FieldType type_;
};

class Schema;

class SchemaBuilder {
 public:
  // A repeated name is a caller error: InternalFault "Field already exists in schema NAME".
  Field add_field(FieldEntry entry);
  // The checked form used when reading stored schemas.
  std::optional<Field> try_add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions o) { return add_field(FieldEntry::new_text(std::move(name), std::move(o))); }
  Field add_u64_field(std::string name, NumericOptions o) { return add_field(FieldEntry::new_u64(std::move(name), o)); }
  Field add_i64_field(std::string name, NumericOptions o) { return add_field(FieldEntry::new_i64(std::move(name), o)); }
  Schema build() &&;

 private:
  friend class Schema;
  std::vector<FieldEntry> fields_;
  std::unordered_map<std::string, Field> map_;
};

class Schema {
 public:
  Schema();  // empty schema
  static SchemaBuilder builder() { return {}; }

  LResult<Field> get_field(std::string_view name) const;
  // The field named by a prefix of `path` and the rest after the dot (longest prefix wins).
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view path) const;
  const FieldEntry& get_field_entry(Field f) const;
  const std::string& get_field_name(Field f) const { return get_field_entry(f).name(); }
  const std::vector<FieldEntry>& fields() const { return inner_->fields; }
  size_t num_fields() const { return inner_->fields.size(); }

  friend bool operator==(const Schema& a, const Schema& b) {
    return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
  }

  json::Value to_json() const;
  // Reads the JSON array; a repeated field name is refused as an error (never a stop).
  static json::JResult<Schema> from_json(const json::Value& v);

 private:
  struct Inner {
    std::vector<FieldEntry> fields;
    std::unordered_map<std::string, Field> map;
  };
  friend class SchemaBuilder;
  std::shared_ptr<const Inner> inner_;
};


}  // namespace lumbra
