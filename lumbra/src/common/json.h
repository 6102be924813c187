// A small JSON DOM for the engine's records (meta file, schema, options, footers, managed list):
// object members keep their order and repeats (so readers can refuse a key given twice),
// integers keep all 64 bits, values remember where they start for error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbra/base/result.h"

namespace lumbra::json {

struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "message at line L column C" (without a position when line is 0).
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string debug() const;
};

template <class T>
using JResult = Result<T, Error>;

class Value {
 public:
  enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value uint(uint64_t u);
  static Value integer(int64_t i);  // negative numbers; non-negative become UInt
  static Value number(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_number() const { return type_ == Type::UInt || type_ == Type::Int || type_ == Type::Float; }

  bool as_bool() const { return b_; }
  uint64_t as_uint() const { return u_; }
  int64_t as_int() const { return i_; }
  double as_double() const;
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // First member with this key.
  const Value* find(std::string_view key) const;
  Value& push(std::string key, Value v) {
    members_.emplace_back(std::move(key), std::move(v));
    return members_.back().second;
  }

  size_t line = 0;
  size_t column = 0;

  // How the "invalid type" texts show a found value: `null`, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string unexpected() const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses one value; only spaces, tabs, CR and LF may follow ("trailing characters" otherwise).
JResult<Value> parse(std::string_view text, size_t max_depth = 128);
// Parses one value from the front of text and reports how many bytes it took.
JResult<Value> parse_prefix(std::string_view text, size_t& consumed, size_t max_depth = 128);

// Compact: no blanks. Pretty: two-space indentation, ": " after keys, "[]" for empty arrays.
std::string write(const Value& v, bool pretty = false);
std::string escape_string(std::string_view s);

// Error texts of the record readers.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected, const Value& at);
Error invalid_length(size_t len, std::string_view expected, const Value& at);
Error missing_field(std::string_view key, const Value& at);
Error duplicate_field(std::string_view key, const Value& at);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, const Value& at);
Error custom(std::string message, const Value& at);

struct FieldSpec {
  std::string_view key;
  bool required;
};

// Reads a record given as an object (keys in any order, unknown keys skipped, a known key twice
// refused) or as an array of its values in declared order. Returns one slot per key, null when
// absent. `struct_name` is e.g. "struct DateOptions"; `array_text` e.g. "struct DateOptions with
// 5 elements". With array_needs_all, the array form must hold every value.
JResult<std::vector<const Value*>> read_record(const Value& v, std::string_view struct_name,
                                               std::span<const FieldSpec> keys, std::string_view array_text,
                                               bool array_needs_all = false);

// Typed value readers with the standard texts.
JResult<bool> read_bool(const Value& v);
JResult<std::string> read_string(const Value& v);
JResult<uint64_t> read_u64(const Value& v);
JResult<uint32_t> read_u32(const Value& v);
// A unit enumeration given as a string or a one-key map whose value is null or {}.
JResult<size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names);

}  // namespace lumbra::json
