// Column types, their file codes, categories and the numerical type a column settles on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::columns {

// The first three values must keep the numbering of NumericalType, since conversions between the
// two are plain casts. A new type also needs the upper bound in column_type_from_code raised.
enum class ColumnType : uint8_t { I64 = 0, U64 = 1, F64 = 2, Bytes = 3, Str = 4, Bool = 5, IpAddr = 6, DateTime = 7 };
// The three numerical types share one category, so these numbers differ from the ColumnType codes:
// Bytes is 1 here and 3 there.
enum class ColumnTypeCategory : uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };
enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

inline uint8_t column_type_code(ColumnType t) { return static_cast<uint8_t>(t); }
std::optional<ColumnType> column_type_from_code(uint8_t code);
std::string_view column_type_name(ColumnType t);
ColumnTypeCategory column_type_category(ColumnType t);
std::optional<NumericalType> column_numerical_type(ColumnType t);
inline ColumnType numerical_column_type(NumericalType t) { return static_cast<ColumnType>(static_cast<uint8_t>(t)); }
std::optional<NumericalType> numerical_type_from_code(uint8_t code);
std::string_view numerical_type_name(NumericalType t);

// A tagged union: type says which member may be read, and the from_ functions set both together.
struct NumericalValue {
  NumericalType type = NumericalType::I64;
  union {
    int64_t i64;
    uint64_t u64;
    double f64;
  };
  NumericalValue() : i64(0) {}
  static NumericalValue from_i64(int64_t v) { NumericalValue n; n.type = NumericalType::I64; n.i64 = v; return n; }
  static NumericalValue from_u64(uint64_t v) { NumericalValue n; n.type = NumericalType::U64; n.u64 = v; return n; }
  static NumericalValue from_f64(double v) { NumericalValue n; n.type = NumericalType::F64; n.f64 = v; return n; }
  // "I64(-3)", "U64(7)", "F64(1.5)"
  std::string debug() const;
};

// Converts a recorded value to the column's numerical type.
NumericalValue coerce(NumericalValue v, NumericalType to);

// Tracks which numerical types can still represent the values seen. F64 needs no flag because it
// is accepted until another type is forced.
class CompatibleNumericalTypes {
 public:
  void accept_value(NumericalValue v);
  bool is_type_accepted(NumericalType t) const;
  // Requires is_type_accepted(t).
  void force(NumericalType t);
  NumericalType to_numerical_type() const;
  bool is_forced() const { return forced_; }

 private:
  bool forced_ = false;
  // Meaningful only while forced_ is true.
  NumericalType forced_type_ = NumericalType::I64;
  // Both flags start true, as no value has ruled anything out, and are only ever cleared.
  bool all_i64_ = true;
  bool all_u64_ = true;
};

}  // namespace lumbra::columns
