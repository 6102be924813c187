// Terms: a field and a type-coded, order-preserving byte form of one value. The bytes after the
// type code are the term dictionary key. Index-side encodings are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumbra/base/datetime.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/schema/value.h"

namespace lumbra {

// The set of valid type codes as one mask over (code - 'b').
inline bool is_valid_type_code(uint8_t code) {
  return code >= 0x62 && code <= 0x75 && ((0xA61D5u >> (code - 0x62)) & 1);
}

uint64_t i64_to_u64(int64_t v);
int64_t u64_to_i64(uint64_t v);
// Dates enter the inverted index truncated to whole seconds (toward zero).
DateTime date_for_term(DateTime d);

// A type code followed by value bytes, without a field.
class ValueBytes {
 public:
  explicit ValueBytes(std::span<const uint8_t> bytes) : b_(bytes) {}
  // InternalFault "The term has an invalid type code" on a bad first byte.
  Type typ() const;
  std::span<const uint8_t> value_bytes() const { return b_.subspan(1); }
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::optional<std::string_view> as_str() const;
  std::optional<Facet> as_facet() const;
  std::optional<std::span<const uint8_t>> as_bytes() const;
  std::optional<IpAddr> as_ip_addr() const;
  std::optional<std::string> json_path() const;
  std::optional<Type> json_value_type() const;
  std::vector<uint8_t> json_value_bytes() const;
  // "type=U64, 42"; nullopt when a JSON path is not UTF-8.
  std::optional<std::string> render() const;

 private:
  std::optional<uint64_t> fixed8(Type t) const;
  std::span<const uint8_t> b_;
};

class Term {
 public:
  Term(Field field, std::vector<uint8_t> serialized) : field_(field), bytes_(std::move(serialized)) {}
  static Term from_field_u64(Field f, uint64_t v);
  static Term from_field_i64(Field f, int64_t v);
  static Term from_field_f64(Field f, double v);
  static Term from_field_bool(Field f, bool v);
  static Term from_field_date(Field f, DateTime v);
  static Term from_field_text(Field f, std::string_view text);
  static Term from_facet(Field f, const Facet& facet);
  static Term from_field_bytes(Field f, std::span<const uint8_t> bytes);
  static Term from_field_ip_addr(Field f, const IpAddr& ip);
  // Json term: path segments joined by 0x01, 0x00, then a typed inner value (type code + bytes).
  static Term from_json_path(Field f, std::string_view path, const Term& inner_value);

  Field field() const { return field_; }
  const std::vector<uint8_t>& serialized_term() const { return bytes_; }
  ValueBytes value() const { return ValueBytes(bytes_); }
  Type typ() const { return value().typ(); }
  std::span<const uint8_t> serialized_value_bytes() const { return value().value_bytes(); }
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend auto operator<=>(const Term& a, const Term& b) {
    if (a.field_ != b.field_) return a.field_ <=> b.field_;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  Field field_;
  std::vector<uint8_t> bytes_;
};

// The field's name, and for a JSON term "." and its raw path.
std::string schema_term_name(const Schema& schema, const Term& term);

// The segment writer's reusable term buffer: field (u32 BE) then the value bytes, no type code.
class IndexingTerm {
 public:
  IndexingTerm() : buf_(4, 0) {}
  void set_field(Field f);
  void set_u64(uint64_t v);
  void set_i64(int64_t v) { set_u64(i64_to_u64(v)); }
  void set_f64(double v);
  void set_bool(bool b) { set_u64(b ? 1 : 0); }
  void set_date(DateTime d) { set_i64(date_for_term(d).into_timestamp_nanos()); }
  void set_bytes(std::span<const uint8_t> b);
  void set_ip_addr(const IpAddr& ip);
  void append_bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void truncate_value_bytes(size_t n);
  bool is_empty() const { return buf_.size() == 4; }
  const std::vector<uint8_t>& serialized() const { return buf_; }
  std::span<const uint8_t> value_bytes() const { return std::span<const uint8_t>(buf_).subspan(4); }

 private:
  void clear_value() { buf_.resize(4); }
  std::vector<uint8_t> buf_;
};

}  // namespace lumbra
